# Client runtime: server environments, course-service list, locale tables, single instance.
# Deployment hosts for the address tests, set at run time so that the expected
# URLs do not depend on the build's settings.
set(runtime_test_hosts
  "BREVINDAL_DEV_SERVER_ADDRESS=10.9.8.7"
  "BREVINDAL_RD_SERVER_HOST=rd.t.brevindal.example"
  "BREVINDAL_PD_SERVER_HOST=api.t.brevindal.example"
  "BREVINDAL_PD_SERVER_ADDRESS=192.0.2.77"
  "BREVINDAL_ALIYUN_TEST_SERVER_HOST=cloudtest.t.brevindal.example"
  "BREVINDAL_HOME_PAGE_HOST_RD=www.rd.t.brevindal.example"
  "BREVINDAL_HOME_PAGE_HOST_PD=www.t.brevindal.example"
  "BREVINDAL_GAME_HOST_RD=game.rd.t.brevindal.example"
  "BREVINDAL_GAME_HOST_PD=game.t.brevindal.example"
  "BREVINDAL_CDN_HOST=cdn.t.brevindal.example")

brevindal_add_test(NAME client_runtime_available_server_config_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/client_runtime_available_server_config_test.cpp"
  LIBS client_runtime ENVIRONMENT "${runtime_test_hosts}")

brevindal_add_test(NAME client_runtime_server_config_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/client_runtime_server_config_test.cpp"
  LIBS client_runtime QT_MAIN core ENVIRONMENT "${runtime_test_hosts}")

# Without run-time overrides the build's deployment settings are used.
brevindal_add_test(NAME client_runtime_deployment_defaults_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/client_runtime_deployment_defaults_test.cpp"
  LIBS client_runtime QT_MAIN core)
target_compile_definitions(client_runtime_deployment_defaults_test PRIVATE
  "DEFAULT_PD_SERVER_HOST=\"${PD_SERVER_HOST}\""
  "DEFAULT_PD_SERVER_ADDRESS=\"${PD_SERVER_ADDRESS}\""
  "DEFAULT_DEV_SERVER_ADDRESS=\"${DEV_SERVER_ADDRESS}\"")

# The programs' locale tables are compiled straight into the test.
brevindal_add_test(NAME client_runtime_locale_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/client_runtime_locale_test.cpp"
          "${CMAKE_CURRENT_LIST_DIR}/../../log_uploader/Resources/log_uploader_locale.qrc"
          "${CMAKE_CURRENT_LIST_DIR}/../../updater/Resources/updater_locale.qrc"
  LIBS client_runtime QT_MAIN core)
set_target_properties(client_runtime_locale_test PROPERTIES AUTORCC ON)

# Child program for the single-instance tests with real processes.
add_executable(single_app_probe "${CMAKE_CURRENT_LIST_DIR}/single_app_probe.cpp")
target_link_libraries(single_app_probe PRIVATE client_runtime)

brevindal_add_test(NAME client_runtime_single_app_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/client_runtime_single_app_test.cpp"
  LIBS client_runtime Qt5::Network Qt5::Test QT_MAIN core TIMEOUT 240)
add_dependencies(client_runtime_single_app_test single_app_probe)
target_compile_definitions(client_runtime_single_app_test PRIVATE
  "SINGLE_APP_PROBE=\"$<TARGET_FILE:single_app_probe>\"")
