# Update-server addresses: deployment settings, replaceable at build time by a cache
# variable of the same name and, in development and test builds only
# (BREVINDAL_RUNTIME_OVERRIDES, see the root CMakeLists.txt), at run time by BREVINDAL_<NAME>.
brevindal_deployment_setting(updater_core UPDATE_BASE_URL_MAC "http://update.brevindal.example/client/brevindal-mac/")
brevindal_deployment_setting(updater_core UPDATE_BASE_URL_WINDOWS "http://update.brevindal.example/client/brevindal-pc/")
brevindal_deployment_setting(updater_core HOTFIX_UPDATE_BASE_URL_WINDOWS_TEST
                             "https://update.brevindal.example/client/brevindal-pc/hotfix/")
# Base64 Ed25519 public key of the update publisher; empty: files are checked by digest only.
brevindal_deployment_setting(updater_core UPDATE_PUBLIC_KEY "")
if(BREVINDAL_RUNTIME_OVERRIDES)
  target_compile_definitions(updater_core PRIVATE BREVINDAL_RUNTIME_OVERRIDES=1)
endif()
