# The upload engine's parsers of outside input: upload.json, Base64/hex/digests, the content
# range of chunk answers, and whole service answers replayed through the engine's transport seam.
add_library(engine_fuzz_support STATIC
  "${CMAKE_CURRENT_LIST_DIR}/engine/fuzz_engine_support.cpp" "${CMAKE_CURRENT_LIST_DIR}/engine/fuzz_engine_support.h")
target_include_directories(engine_fuzz_support PUBLIC "${CMAKE_CURRENT_LIST_DIR}/engine")

foreach(harness fuzz_engine_config fuzz_engine_codec fuzz_engine_content_range fuzz_engine_answers)
  brevindal_add_fuzzer(NAME ${harness}
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/engine/${harness}.cpp"
    LIBS upload_engine engine_fuzz_support OpenSSL::Crypto)
endforeach()
