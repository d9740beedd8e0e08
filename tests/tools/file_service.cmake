# Our file service, driven over loopback through its command line.
brevindal_add_test(NAME file_service_test
  SOURCES file_service_test.cpp
  LIBS PkgConfig::HTTPLIB CURL::libcurl OpenSSL::Crypto
  TIMEOUT 240)
add_dependencies(file_service_test brevindal_file_service)

brevindal_add_test(NAME file_service_parts_test
  SOURCES file_service_parts_test.cpp
  LIBS file_service_lib)

brevindal_add_test(NAME file_service_command_line_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/file_service_command_line_test.cpp")
add_dependencies(file_service_command_line_test brevindal_file_service)

brevindal_add_test(NAME file_service_unavailable_test
  SOURCES file_service_unavailable_test.cpp
  LIBS CURL::libcurl)
add_dependencies(file_service_unavailable_test brevindal_file_service)
