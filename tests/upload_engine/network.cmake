# Engine network side: credential and address fallback, chunked upload protocol,
# metadata query, and end-to-end runs against our file service on loopback.
add_library(upload_engine_net_testsupport STATIC
  "${CMAKE_CURRENT_LIST_DIR}/net_scripted_server.cpp" "${CMAKE_CURRENT_LIST_DIR}/net_scripted_server.h"
  "${CMAKE_CURRENT_LIST_DIR}/net_engine_support.cpp" "${CMAKE_CURRENT_LIST_DIR}/net_engine_support.h")
target_include_directories(upload_engine_net_testsupport PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
target_link_libraries(upload_engine_net_testsupport PUBLIC upload_engine brevindal_testsupport GTest::gtest)

# The address fallback goes to fixed ports of 127.0.0.1; tests that may reach them hold this lock.
set(BREVINDAL_FALLBACK_PORTS_LOCK "brevindal_fallback_ports_9501_11001_23620")

brevindal_add_test(NAME test_net_credential
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/test_net_credential.cpp" LIBS upload_engine_net_testsupport)
set_tests_properties(test_net_credential PROPERTIES RESOURCE_LOCK "${BREVINDAL_FALLBACK_PORTS_LOCK}")

brevindal_add_test(NAME test_net_protocol
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/test_net_protocol.cpp" LIBS upload_engine_net_testsupport)

brevindal_add_test(NAME test_net_fetch_file
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/test_net_fetch_file.cpp" LIBS upload_engine_net_testsupport)

# Against our file service, started by each test on loopback.
brevindal_add_test(NAME test_net_end_to_end
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/test_net_end_to_end.cpp" LIBS upload_engine_net_testsupport)
add_dependencies(test_net_end_to_end brevindal_file_service)

brevindal_add_test(NAME test_net_fallback
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/test_net_fallback.cpp" LIBS upload_engine_net_testsupport)
add_dependencies(test_net_fallback brevindal_file_service)
set_tests_properties(test_net_fallback PROPERTIES RESOURCE_LOCK "${BREVINDAL_FALLBACK_PORTS_LOCK}")

# The engine in a process of its own, for the restart test.
add_executable(net_upload_host "${CMAKE_CURRENT_LIST_DIR}/net_upload_host.cpp")
target_link_libraries(net_upload_host PRIVATE upload_engine)
brevindal_add_test(NAME test_net_resume
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/test_net_resume.cpp" LIBS upload_engine_net_testsupport)
target_compile_definitions(test_net_resume PRIVATE "NET_UPLOAD_HOST=\"$<TARGET_FILE:net_upload_host>\"")
add_dependencies(test_net_resume brevindal_file_service net_upload_host)
