# The signed tree of a release as the updater reads it, the decisions of an entry that has one,
# and the recovery of an apply.
brevindal_add_test(NAME updater_bundle_tree_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_bundle_tree_test.cpp
                   LIBS updater_core QT_MAIN core)
brevindal_add_test(NAME updater_apply_journal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_apply_journal_test.cpp
                   LIBS updater_core QT_MAIN core)
brevindal_add_test(NAME updater_release_step_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_release_step_test.cpp
                   LIBS updater_core QT_MAIN core)
