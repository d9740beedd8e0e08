# The log upload queue, the driver's headers, and the program end to end with real
# processes (log uploader, stand-in main client, file service).
if(TARGET log_uploader_lib)
  brevindal_add_test(NAME log_upload_record_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/LogUploadRecordTest.cpp"
    LIBS log_uploader_lib QT_MAIN core)
endif()
if(TARGET brevindal_loguploader)
  brevindal_add_test(NAME uploader_headers_test
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/UploaderHeadersTest.cpp"
    LIBS log_uploader_lib QT_MAIN core)
endif()
