# Harnesses of the updater's parsers: versions, manifests, arguments, download names, zip and delta patches,
# bundle trees and apply journals.
set(fuzz_updater_dir "${CMAKE_CURRENT_SOURCE_DIR}/updater")
foreach(name fuzz_version_compare fuzz_update_manifest fuzz_argument_parser fuzz_download_name fuzz_zip_extract
             fuzz_delta_index fuzz_approx_delta fuzz_bundle_tree fuzz_apply_journal)
  brevindal_add_fuzzer(NAME ${name} SOURCES "${fuzz_updater_dir}/${name}.cpp" LIBS updater_core)
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/runtime")
endforeach()
