# Engine core: digests, configuration and logs, resume store, telemetry, worker.
add_library(upload_engine_core_testsupport STATIC
  "${CMAKE_CURRENT_LIST_DIR}/core_test_support.cpp" "${CMAKE_CURRENT_LIST_DIR}/core_test_support.h")
target_include_directories(upload_engine_core_testsupport PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
target_link_libraries(upload_engine_core_testsupport PUBLIC upload_engine brevindal_testsupport GTest::gtest)

brevindal_add_test(NAME test_engine_digest
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/test_engine_digest.cpp" LIBS upload_engine)
brevindal_add_test(NAME test_engine_config
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/test_engine_config.cpp" LIBS upload_engine_core_testsupport)
brevindal_add_test(NAME test_engine_store
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/test_engine_store.cpp" LIBS upload_engine_core_testsupport)
brevindal_add_test(NAME test_engine_track
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/test_engine_track.cpp" LIBS upload_engine)
brevindal_add_test(NAME test_engine_worker
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/test_engine_worker.cpp" LIBS upload_engine_core_testsupport)
