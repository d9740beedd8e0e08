# The log uploader's reading of the file service's metadata answer: whether a listed file is the
# completed upload (its size and digest), before a crash report leaves the disk.
set(fuzz_log_uploader_dir "${CMAKE_CURRENT_SOURCE_DIR}/log_uploader")
brevindal_add_fuzzer(NAME fuzz_completion_proof
  SOURCES "${fuzz_log_uploader_dir}/fuzz_completion_proof.cpp"
          "${CMAKE_SOURCE_DIR}/log_uploader/CompletionProof.cpp" "${CMAKE_SOURCE_DIR}/log_uploader/CompletionProof.h"
  LIBS upload_engine Qt5::Core)
target_include_directories(fuzz_completion_proof PRIVATE "${CMAKE_SOURCE_DIR}/log_uploader")
