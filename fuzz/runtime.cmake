# Harnesses of the client runtime's readers: locale tables and the server environment file.
set(fuzz_runtime_dir "${CMAKE_CURRENT_SOURCE_DIR}/runtime")
foreach(name fuzz_locale_table fuzz_server_config)
  brevindal_add_fuzzer(NAME ${name} SOURCES "${fuzz_runtime_dir}/${name}.cpp" LIBS client_runtime)
  target_include_directories(${name} PRIVATE "${fuzz_runtime_dir}")
endforeach()
