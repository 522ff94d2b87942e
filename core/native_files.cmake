# The file broker and what it stands on: the save path's file-system steps, the
# picked-file reader, the dialog service (interface, GTK backend, scripted double).
# Included from core/CMakeLists.txt after quill_core is defined.

add_library(quill_save_file STATIC
  ${PROJECT_SOURCE_DIR}/platform/save_file_posix.cpp
  ${PROJECT_SOURCE_DIR}/platform/picked_file_posix.cpp
)
target_include_directories(quill_save_file PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quill_save_file PUBLIC quill_platform)

# A save file system whose every step can be made to fail, for tests.
add_library(quill_save_file_testing STATIC ${PROJECT_SOURCE_DIR}/platform/save_file_faulty.cpp)
target_link_libraries(quill_save_file_testing PUBLIC quill_save_file)

add_library(quill_dialog STATIC ${PROJECT_SOURCE_DIR}/framework/dialog.cpp)
target_link_libraries(quill_dialog PUBLIC quill_framework)

add_library(quill_dialog_testing STATIC ${PROJECT_SOURCE_DIR}/framework/testing/scripted_dialog.cpp)
target_link_libraries(quill_dialog_testing PUBLIC quill_dialog)

add_library(quill_dialog_gtk STATIC ${PROJECT_SOURCE_DIR}/framework/gtk/gtk_dialog.cpp)
target_link_libraries(quill_dialog_gtk PUBLIC quill_dialog quill_framework_gtk PkgConfig::GTK)

add_library(quill_files STATIC
  ${CMAKE_CURRENT_LIST_DIR}/native_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_files_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_files_images.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_files_save.cpp
)
target_link_libraries(quill_files PUBLIC quill_core quill_dialog quill_save_file simdjson::simdjson OpenSSL::Crypto
  nlohmann_json::nlohmann_json)
# The save path is the hot loop of the broker; keep it optimised in every build.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/native_files_codec.cpp PROPERTIES COMPILE_OPTIONS "-O2")
