# The log upload queue, the driver's headers, and the program end to end with real
# processes (log uploader, stand-in main client, file service).
if(TARGET log_uploader_lib)
  brevindal_add_test(NAME log_upload_record_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/log_upload_record_test.cpp"
    LIBS log_uploader_lib QT_MAIN core)
endif()
if(TARGET brevindal_loguploader)
  brevindal_add_test(NAME log_uploader_headers_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/log_uploader_headers_test.cpp"
    LIBS log_uploader_lib QT_MAIN core)
  brevindal_add_test(NAME log_uploader_driver_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/log_uploader_driver_test.cpp"
    LIBS log_uploader_lib upload_engine_net_testsupport QT_MAIN core)
  brevindal_add_test(NAME log_uploader_completion_proof_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/log_uploader_completion_proof_test.cpp"
    LIBS log_uploader_lib QT_MAIN core)
endif()
if(TARGET brevindal_loguploader)
  brevindal_add_test(NAME log_uploader_command_line_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/log_uploader_command_line_test.cpp")
  add_dependencies(log_uploader_command_line_test brevindal_loguploader)
endif()
if(TARGET brevindal_loguploader AND TARGET main_client_standin AND TARGET brevindal_file_service)
  # Real processes, each test in a scope and data folder of its own.
  foreach(program_test log_uploader_program_test log_uploader_crash_test)
    brevindal_add_test(NAME ${program_test}
      SOURCES "${CMAKE_CURRENT_LIST_DIR}/${program_test}.cpp"
              "${CMAKE_CURRENT_LIST_DIR}/ProgramFixture.cpp" "${CMAKE_CURRENT_LIST_DIR}/ProgramFixture.h"
      LIBS log_uploader_lib upload_engine_net_testsupport QT_MAIN core TIMEOUT 600)
    add_dependencies(${program_test} brevindal_loguploader main_client_standin brevindal_file_service)
  endforeach()
endif()
if(TARGET brevindal_loguploader AND TARGET main_client_standin AND TARGET brevindal_file_service)
  # Peers that are not our file service; one case listens on the fixed fallback ports.
  brevindal_add_test(NAME log_uploader_proof_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/log_uploader_proof_test.cpp"
            "${CMAKE_CURRENT_LIST_DIR}/ProgramFixture.cpp" "${CMAKE_CURRENT_LIST_DIR}/ProgramFixture.h"
    LIBS log_uploader_lib upload_engine_net_testsupport QT_MAIN core TIMEOUT 900)
  add_dependencies(log_uploader_proof_test brevindal_loguploader main_client_standin brevindal_file_service)
  set_tests_properties(log_uploader_proof_test PROPERTIES RESOURCE_LOCK "brevindal_fallback_ports_9501_11001_23620")
endif()
