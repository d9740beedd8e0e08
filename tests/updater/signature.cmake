# The signed statement of published files, the version rules the publisher and the updater share.
brevindal_add_test(NAME updater_update_signature_test
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/updater_update_signature_test.cpp"
  LIBS updater_core QT_MAIN core)
