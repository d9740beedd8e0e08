# Shared build helpers: the bundle tree, deployment settings, test registration.

# Programs are laid out as on macOS so that bundle-relative paths hold on Linux too.
set(BREVINDAL_BUNDLE_NAME "Brevindal.app" CACHE STRING "Name of the application bundle folder")
set(BREVINDAL_BUNDLE_DIR "${CMAKE_BINARY_DIR}/${BREVINDAL_BUNDLE_NAME}")
set(BREVINDAL_BUNDLE_MACOS_DIR "${BREVINDAL_BUNDLE_DIR}/Contents/MacOS")
set(BREVINDAL_BUNDLE_RESOURCES_DIR "${BREVINDAL_BUNDLE_DIR}/Contents/Resources")
file(MAKE_DIRECTORY "${BREVINDAL_BUNDLE_MACOS_DIR}" "${BREVINDAL_BUNDLE_RESOURCES_DIR}")

# Places a program in <bundle>/Contents/MacOS.
function(brevindal_bundle_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${BREVINDAL_BUNDLE_MACOS_DIR}")
endfunction()

# A deployment constant (host, base URL, address): a cache variable of the same
# name replaces the built-in value at build time; the code reads the environment
# variable BREVINDAL_<NAME> at run time before falling back to the compiled value.
# The compiled value reaches the code as the macro BREVINDAL_DEFAULT_<NAME>.
function(brevindal_deployment_setting target name default)
  set(${name} "${default}" CACHE STRING "Deployment setting ${name} (run-time override: BREVINDAL_${name})")
  target_compile_definitions(${target} PRIVATE "BREVINDAL_DEFAULT_${name}=\"${${name}}\"")
endfunction()

# Instrumented builds (scripts/sanitize.sh) run several times slower.
set(BREVINDAL_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor applied to every test's timeout")

# One GoogleTest executable per unit, registered with CTest.
#   brevindal_add_test(NAME name SOURCES a.cpp ... LIBS lib ... [QT_MAIN core|gui] [TIMEOUT s] [LABELS l])
# Every test runs with its own HOME and XDG folders under the build tree, never the developer's.
function(brevindal_add_test)
  cmake_parse_arguments(T "" "NAME;QT_MAIN;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE "${CMAKE_SOURCE_DIR}/tests/support")
  if(T_QT_MAIN STREQUAL "gui")
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} brevindal_testsupport_gui)
  elseif(T_QT_MAIN STREQUAL "core")
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} brevindal_testsupport_core)
  else()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} brevindal_testsupport_main)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${BREVINDAL_TEST_TIMEOUT_SCALE}")
  set(home "${CMAKE_BINARY_DIR}/test-home/${T_NAME}")
  set_tests_properties(${T_NAME} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "HOME=${home};XDG_DATA_HOME=${home}/.local/share;XDG_CONFIG_HOME=${home}/.config;XDG_CACHE_HOME=${home}/.cache;QT_QPA_PLATFORM=offscreen;BREVINDAL_BUILD_DIR=${CMAKE_BINARY_DIR};BREVINDAL_SOURCE_DIR=${CMAKE_SOURCE_DIR};BREVINDAL_BUNDLE_DIR=${BREVINDAL_BUNDLE_DIR};${T_ENVIRONMENT}")
  file(MAKE_DIRECTORY "${home}/.local/share" "${home}/.config" "${home}/.cache")
endfunction()

# The bundle's installed version, read by the updater; tests and demos write their own.
set(BREVINDAL_BUNDLE_VERSION "1.0.0.0" CACHE STRING "Version written to the bundle's Contents/Resources/version")
file(CONFIGURE OUTPUT "${BREVINDAL_BUNDLE_RESOURCES_DIR}/version" CONTENT "${BREVINDAL_BUNDLE_VERSION}")
