# The signed tree of a release as the updater reads it, and the recovery of an apply.
brevindal_add_test(NAME updater_bundle_tree_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_bundle_tree_test.cpp
                   LIBS updater_lib QT_MAIN core)
brevindal_add_test(NAME updater_apply_journal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_apply_journal_test.cpp
                   LIBS updater_lib QT_MAIN core)
