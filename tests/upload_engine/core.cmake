# Engine core: digests, configuration and logs, resume store, telemetry, worker.
add_library(upload_engine_core_testsupport STATIC
  "${CMAKE_CURRENT_LIST_DIR}/core_test_support.cpp" "${CMAKE_CURRENT_LIST_DIR}/core_test_support.h")
target_include_directories(upload_engine_core_testsupport PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
target_link_libraries(upload_engine_core_testsupport PUBLIC upload_engine brevindal_testsupport GTest::gtest)

brevindal_add_test(NAME engine_digest_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_digest_test.cpp" LIBS upload_engine)
brevindal_add_test(NAME engine_config_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_config_test.cpp" LIBS upload_engine_core_testsupport)
brevindal_add_test(NAME engine_upload_config_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_upload_config_test.cpp" LIBS upload_engine)
brevindal_add_test(NAME engine_store_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_store_test.cpp" LIBS upload_engine_core_testsupport)
brevindal_add_test(NAME engine_track_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_track_test.cpp" LIBS upload_engine)
brevindal_add_test(NAME engine_worker_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_worker_test.cpp" LIBS upload_engine_core_testsupport)
brevindal_add_test(NAME engine_backoff_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine_backoff_test.cpp" LIBS upload_engine_core_testsupport)
