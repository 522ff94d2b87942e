# The configuration compiled into the program. Included from apps/teacher/CMakeLists.txt.
add_library(quill_app_config STATIC ${CMAKE_CURRENT_LIST_DIR}/app_config.cpp)
target_include_directories(quill_app_config PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(quill_app_config PUBLIC QUILL_SERVICE_ORIGIN="${QUILL_SERVICE_ORIGIN}")
target_link_libraries(quill_app_config PUBLIC quill_framework CURL::libcurl)
