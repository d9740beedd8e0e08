# Tests of the updater program: argument parser, window, update runs against our file
# service, and the program itself as a process.

# Fixed single-instance scopes would collide between two build trees testing at once.
string(MD5 updater_scope_tag "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${updater_scope_tag}" 0 8 updater_scope_tag)
add_library(updater_program_testsupport STATIC
  "${CMAKE_CURRENT_LIST_DIR}/UpdaterTestSupport.cpp" "${CMAKE_CURRENT_LIST_DIR}/UpdaterTestSupport.h")
target_include_directories(updater_program_testsupport PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
target_link_libraries(updater_program_testsupport PUBLIC updater_window Qt5::Test)

brevindal_add_test(NAME updater_argument_parser_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/updater_argument_parser_test.cpp"
  LIBS updater_core)

brevindal_add_test(NAME updater_window_test QT_MAIN gui
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/updater_window_test.cpp"
  LIBS updater_program_testsupport
  ENVIRONMENT "BREVINDAL_INSTANCE_SCOPE=updater_window_test_${updater_scope_tag}")

brevindal_add_test(NAME updater_run_test QT_MAIN gui
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/updater_run_test.cpp"
  LIBS updater_program_testsupport
  TIMEOUT 600
  ENVIRONMENT "BREVINDAL_INSTANCE_SCOPE=updater_run_test_${updater_scope_tag}")
add_dependencies(updater_run_test publish_patch brevindal_file_service)

brevindal_add_test(NAME updater_program_test QT_MAIN gui
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/updater_program_test.cpp"
  LIBS updater_program_testsupport
  TIMEOUT 600)
add_dependencies(updater_program_test brevindal_updater main_client_standin publish_patch brevindal_file_service)

brevindal_add_test(NAME updater_command_line_test QT_MAIN core
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/updater_command_line_test.cpp"
  LIBS client_runtime
  TIMEOUT 300)
add_dependencies(updater_command_line_test brevindal_updater main_client_standin)

brevindal_add_test(NAME updater_log_test QT_MAIN core
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/updater_log_test.cpp"
  LIBS client_runtime)
add_dependencies(updater_log_test brevindal_updater)
