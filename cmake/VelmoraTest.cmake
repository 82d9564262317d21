# velmora_add_test(<name> SOURCES <files...> LIBS <targets...> [XVFB] [DBUS] [TIMEOUT <s>] [LABELS <l...>])
#
# Builds one QtTest executable and registers it with CTest. Tests run offscreen
# by default; XVFB runs the test under its own Xvfb server (xvfb-run -a) and
# DBUS inside its own session bus (dbus-run-session). Every test gets its own
# HOME and XDG folders so tests never see each other's (or the user's) files
# and can run in parallel.
function(velmora_add_test name)
  cmake_parse_arguments(T "XVFB;DBUS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # Every test may use the shared helpers of tests/support (velmora_test/...).
  target_link_libraries(${name} PRIVATE Qt6::Test velmora_test_support ${T_LIBS})
  set(cmd $<TARGET_FILE:${name}>)
  set(platform offscreen)
  if(T_DBUS)
    set(cmd dbus-run-session -- ${cmd})
  endif()
  if(T_XVFB)
    set(cmd xvfb-run -a -s "-screen 0 1920x1080x24" ${cmd})
    set(platform xcb)
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-env ${name} ${cmd})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=${platform};VELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELMORA_BINARY_DIR=${CMAKE_BINARY_DIR}"
    LABELS "${T_LABELS}")
endfunction()

# Adds every direct subfolder of the current source folder that has a
# CMakeLists.txt, so each owner of a folder only edits its own list.
macro(velmora_add_subfolders)
  file(GLOB _velmora_subs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _velmora_subs)
  foreach(_sub ${_velmora_subs})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_sub} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_sub}/CMakeLists.txt)
      add_subdirectory(${_sub})
    endif()
  endforeach()
endmacro()
