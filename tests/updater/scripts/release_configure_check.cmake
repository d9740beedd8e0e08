# Configures the tree as a release build (BREVINDAL_RUNTIME_OVERRIDES=OFF): without a
# public key it must fail, naming the option and the key; a key that is not Base64 too.
foreach(case "empty;" "not_base64;not a key!")
  list(GET case 0 name)
  list(LENGTH case n)
  set(key "")
  if(n GREATER 1)
    list(GET case 1 key)
  endif()
  set(dir "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${dir}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${dir}" -DBREVINDAL_RUNTIME_OVERRIDES=OFF
                          "-DUPDATE_PUBLIC_KEY=${key}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE_RECURSE "${dir}")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${name}: a release build configured without a usable public key")
  endif()
  if(NOT err MATCHES "BREVINDAL_RUNTIME_OVERRIDES" OR NOT err MATCHES "UPDATE_PUBLIC_KEY")
    message(FATAL_ERROR "${name}: the failure does not name the option and the key:\n${err}")
  endif()
  message(STATUS "${name}: refused as expected")
endforeach()
