# The local demo publisher for newcomers (scripts/demo/run.sh). Not installed.
add_executable(kelvo-demo ${CMAKE_CURRENT_LIST_DIR}/demo.cpp ${CMAKE_CURRENT_LIST_DIR}/../../tests/support/http_server.cpp)
target_include_directories(kelvo-demo PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../tests)
target_link_libraries(kelvo-demo PRIVATE kelvo_app)
