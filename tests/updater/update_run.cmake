# The update run as a class, without a window or a server: its transitions (checked against
# the README's diagram), its paths, the check and decision on local manifests.
brevindal_add_test(NAME updater_update_run_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/updater_update_run_test.cpp"
  LIBS updater_core QT_MAIN core)

# A Qt Widgets header in a file of the core or the publisher fails the build; the check
# itself is shown to fail on such a file.
file(WRITE "${CMAKE_BINARY_DIR}/test-home/updater_no_widgets_check/sources.txt"
     "${CMAKE_CURRENT_LIST_DIR}/data/no_widgets/includes_a_label.h")
add_test(NAME updater_no_widgets_check_test
  COMMAND "${CMAKE_COMMAND}" "-DWIDGETS_DIR=${BREVINDAL_QT_WIDGETS_DIR}"
          "-DLIST_FILE=${CMAKE_BINARY_DIR}/test-home/updater_no_widgets_check/sources.txt"
          -P "${BREVINDAL_NO_WIDGETS_SCRIPT}")
set_tests_properties(updater_no_widgets_check_test PROPERTIES
  TIMEOUT 60 PASS_REGULAR_EXPRESSION "includes_a_label.h: #include QLabel")
