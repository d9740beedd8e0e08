# The updater as a process killed at random moments of an apply (after program.cmake, whose
# support library it uses).
brevindal_add_test(NAME updater_kill_test QT_MAIN gui
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/updater_kill_test.cpp"
  LIBS updater_program_testsupport
  TIMEOUT 900)
add_dependencies(updater_kill_test brevindal_updater publish_patch brevindal_file_service)
