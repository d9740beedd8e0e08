# brevindal_forbid_widgets(target): the build of `target` fails when one of its C++ sources
# includes a Qt Widgets header (any name of Qt's QtWidgets include folder, or QtWidgets/...).
# Libraries without a window (the updater's core, the publisher) keep to Qt Core and Network.
set(BREVINDAL_NO_WIDGETS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/check_no_widgets.cmake" CACHE INTERNAL "")
foreach(dir ${Qt5Widgets_INCLUDE_DIRS})
  if(dir MATCHES "/QtWidgets/?$")
    set(BREVINDAL_QT_WIDGETS_DIR "${dir}" CACHE INTERNAL "")
  endif()
endforeach()
if(NOT BREVINDAL_QT_WIDGETS_DIR)
  message(FATAL_ERROR "Qt Widgets include folder not found in Qt5Widgets_INCLUDE_DIRS: ${Qt5Widgets_INCLUDE_DIRS}")
endif()

function(brevindal_forbid_widgets target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(files "")
  foreach(source ${sources})
    if(source MATCHES "\\.(c|cc|cpp|h|hpp)$")
      if(NOT IS_ABSOLUTE "${source}")
        set(source "${dir}/${source}")
      endif()
      list(APPEND files "${source}")
    endif()
  endforeach()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_no_widgets_sources.txt")
  file(WRITE "${list_file}" "${files}")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}_no_widgets.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DWIDGETS_DIR=${BREVINDAL_QT_WIDGETS_DIR}" "-DLIST_FILE=${list_file}"
            "-DSTAMP=${stamp}" -P "${BREVINDAL_NO_WIDGETS_SCRIPT}"
    DEPENDS ${files} "${list_file}" "${BREVINDAL_NO_WIDGETS_SCRIPT}"
    COMMENT "${target}: no Qt Widgets header" VERBATIM)
  add_custom_target(${target}_no_widgets DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_no_widgets)
endfunction()
