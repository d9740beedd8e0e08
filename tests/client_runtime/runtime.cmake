# Client runtime: server environments, course-service list, locale tables, single instance.
if(TARGET client_runtime)
  # Child program for the single-instance tests with real processes.
  add_executable(single_app_probe "${CMAKE_CURRENT_LIST_DIR}/single_app_probe.cpp")
  target_link_libraries(single_app_probe PRIVATE client_runtime)

  brevindal_add_test(NAME client_runtime_single_app_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/single_application_test.cpp"
    LIBS client_runtime Qt5::Network Qt5::Test QT_MAIN core TIMEOUT 240)
  add_dependencies(client_runtime_single_app_test single_app_probe)
  target_compile_definitions(client_runtime_single_app_test PRIVATE
    "SINGLE_APP_PROBE=\"$<TARGET_FILE:single_app_probe>\"")
endif()
