# The stand-in main client as a process.
brevindal_add_test(NAME main_client_standin_command_line_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/main_client_standin_command_line_test.cpp")
add_dependencies(main_client_standin_command_line_test main_client_standin)
