# The updater's security settings (update public key, update base URLs): replaceable at
# run time only in builds configured with BREVINDAL_RUNTIME_OVERRIDES; a release build
# (the option off) ignores the environment and refuses to configure without a key.

# This tree's build: the environment replaces the built-in values.
brevindal_add_test(NAME updater_security_settings_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/updater_security_settings_test.cpp"
  LIBS updater_core QT_MAIN core
  ENVIRONMENT "BREVINDAL_UPDATE_PUBLIC_KEY=ZW52aXJvbm1lbnQga2V5IGZyb20gdGhlIHRlc3QgMDA=;BREVINDAL_UPDATE_BASE_URL_MAC=http://127.0.0.1:9/from-env/")
target_compile_definitions(updater_security_settings_test PRIVATE
  EXPECT_RUNTIME_OVERRIDES=$<BOOL:${BREVINDAL_RUNTIME_OVERRIDES}>
  BUILT_IN_PUBLIC_KEY="${UPDATE_PUBLIC_KEY}" BUILT_IN_BASE_URL_MAC="${UPDATE_BASE_URL_MAC}")

# The settings compiled as a release build compiles them, with a key built in; the same
# environment must change nothing.
brevindal_add_test(NAME updater_security_settings_release_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/updater_security_settings_test.cpp" "${CMAKE_SOURCE_DIR}/updater/UpdateUtility.cpp"
  LIBS updater_core QT_MAIN core
  ENVIRONMENT "BREVINDAL_UPDATE_PUBLIC_KEY=ZW52aXJvbm1lbnQga2V5IGZyb20gdGhlIHRlc3QgMDA=;BREVINDAL_UPDATE_BASE_URL_MAC=http://127.0.0.1:9/from-env/")
target_compile_definitions(updater_security_settings_release_test PRIVATE
  EXPECT_RUNTIME_OVERRIDES=0
  BUILT_IN_PUBLIC_KEY="cmVsZWFzZSBrZXkgYnVpbHQgaW4gdGhlIHVwZGF0ZXIgMDA="
  BUILT_IN_BASE_URL_MAC="http://update.brevindal.example/client/brevindal-mac/"
  BREVINDAL_DEFAULT_UPDATE_PUBLIC_KEY="cmVsZWFzZSBrZXkgYnVpbHQgaW4gdGhlIHVwZGF0ZXIgMDA="
  BREVINDAL_DEFAULT_UPDATE_BASE_URL_MAC="http://update.brevindal.example/client/brevindal-mac/"
  BREVINDAL_DEFAULT_UPDATE_BASE_URL_WINDOWS="http://update.brevindal.example/client/brevindal-pc/"
  BREVINDAL_DEFAULT_HOTFIX_UPDATE_BASE_URL_WINDOWS_TEST="https://update.brevindal.example/client/brevindal-pc/hotfix/")

# Configuring a release build without a key stops at once, naming the option.
add_test(NAME updater_release_configure_test
  COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/test-home/updater_release_configure_test
          -P "${CMAKE_CURRENT_LIST_DIR}/scripts/release_configure_check.cmake")
set_tests_properties(updater_release_configure_test PROPERTIES TIMEOUT 120)
