# Engine network side: credential and address fallback, chunked upload protocol,
# metadata query, and end-to-end runs against our file service on loopback.
add_library(upload_engine_net_testsupport STATIC
  "${CMAKE_CURRENT_LIST_DIR}/net_scripted_server.cpp" "${CMAKE_CURRENT_LIST_DIR}/net_scripted_server.h"
  "${CMAKE_CURRENT_LIST_DIR}/net_engine_support.cpp" "${CMAKE_CURRENT_LIST_DIR}/net_engine_support.h")
target_include_directories(upload_engine_net_testsupport PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
target_link_libraries(upload_engine_net_testsupport PUBLIC upload_engine brevindal_testsupport GTest::gtest)

# The address fallback goes to fixed ports of 127.0.0.1; tests that may reach them hold this lock.
set(BREVINDAL_FALLBACK_PORTS_LOCK "brevindal_fallback_ports_9501_11001_23620")

brevindal_add_test(NAME engine_credential_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_credential_test.cpp" LIBS upload_engine_net_testsupport)
set_tests_properties(engine_credential_test PROPERTIES RESOURCE_LOCK "${BREVINDAL_FALLBACK_PORTS_LOCK}")

brevindal_add_test(NAME engine_protocol_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_protocol_test.cpp" LIBS upload_engine_net_testsupport)

brevindal_add_test(NAME engine_fetch_file_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_fetch_file_test.cpp" LIBS upload_engine_net_testsupport)

# Against our file service, started by each test on loopback.
brevindal_add_test(NAME engine_end_to_end_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_end_to_end_test.cpp" LIBS upload_engine_net_testsupport)
add_dependencies(engine_end_to_end_test brevindal_file_service)

brevindal_add_test(NAME engine_fallback_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_fallback_test.cpp" LIBS upload_engine_net_testsupport)
add_dependencies(engine_fallback_test brevindal_file_service)
set_tests_properties(engine_fallback_test PROPERTIES RESOURCE_LOCK "${BREVINDAL_FALLBACK_PORTS_LOCK}")

# The engine in a process of its own, for the restart test.
add_executable(net_upload_host "${CMAKE_CURRENT_LIST_DIR}/net_upload_host.cpp")
target_link_libraries(net_upload_host PRIVATE upload_engine)
brevindal_add_test(NAME engine_resume_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_resume_test.cpp" LIBS upload_engine_net_testsupport)
target_compile_definitions(engine_resume_test PRIVATE "NET_UPLOAD_HOST=\"$<TARGET_FILE:net_upload_host>\"")
add_dependencies(engine_resume_test brevindal_file_service net_upload_host)

brevindal_add_test(NAME engine_answer_bounds_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_answer_bounds_test.cpp" LIBS upload_engine_net_testsupport)

brevindal_add_test(NAME engine_retry_after_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_retry_after_test.cpp" LIBS upload_engine_net_testsupport)

brevindal_add_test(NAME engine_completion_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_completion_test.cpp" LIBS upload_engine_net_testsupport)

brevindal_add_test(NAME engine_failure_policy_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_failure_policy_test.cpp" LIBS upload_engine_net_testsupport)
