# Engine integrity: stored texts read with bounds, the bytes sent proven against the digest
# announced, answers that do not advance an upload, and a prompt shutdown.
brevindal_add_test(NAME engine_stored_headers_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_stored_headers_test.cpp" LIBS upload_engine_core_testsupport)

brevindal_add_test(NAME engine_sent_digest_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_sent_digest_test.cpp" LIBS upload_engine_net_testsupport)
add_dependencies(engine_sent_digest_test brevindal_file_service)

brevindal_add_test(NAME engine_held_range_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_held_range_test.cpp" LIBS upload_engine_net_testsupport)

brevindal_add_test(NAME engine_shutdown_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_shutdown_test.cpp" LIBS upload_engine_net_testsupport)
