# Updater core: manifest and versions, downloads, unpacking and copying, the publisher.
brevindal_add_test(NAME updater_update_utility_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_update_utility_test.cpp
                   LIBS updater_core QT_MAIN core)
brevindal_add_test(NAME updater_file_utility_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_file_utility_test.cpp
                   LIBS updater_core QT_MAIN core)
brevindal_add_test(NAME updater_zip_utility_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_zip_utility_test.cpp
                   LIBS updater_core QT_MAIN core)
# Publishes many releases at the highest compression levels: minutes on a busy two-core machine.
brevindal_add_test(NAME updater_publish_patch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_publish_patch_test.cpp
                   LIBS updater_core publish_patch_lib QT_MAIN core TIMEOUT 900)
add_dependencies(updater_publish_patch_test publish_patch)
brevindal_add_test(NAME updater_http_transfer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_http_transfer_test.cpp
                   LIBS updater_core QT_MAIN core)
add_dependencies(updater_http_transfer_test brevindal_file_service)
brevindal_add_test(NAME updater_platform_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_platform_test.cpp
                   LIBS updater_core QT_MAIN core)
brevindal_add_test(NAME updater_delta_patch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_delta_patch_test.cpp
                   LIBS updater_core QT_MAIN core)
brevindal_add_test(NAME updater_approx_delta_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_approx_delta_test.cpp
                   LIBS updater_core QT_MAIN core)
