# The signed tree of a release as the updater reads it.
brevindal_add_test(NAME updater_bundle_tree_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_bundle_tree_test.cpp
                   LIBS updater_lib QT_MAIN core)
