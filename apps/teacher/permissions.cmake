# The permission catalogue and the main window's resolved access tables.
# Included from apps/teacher/CMakeLists.txt.
add_library(quill_permissions STATIC ${CMAKE_CURRENT_LIST_DIR}/permissions.cpp)
target_include_directories(quill_permissions PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quill_permissions PUBLIC quill_app_config quill_framework nlohmann_json::nlohmann_json)
