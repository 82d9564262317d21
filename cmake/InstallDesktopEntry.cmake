# Run by `cmake --install` (see client/host/CMakeLists.txt): writes the
# applications-menu entry with the program's path under the prefix the
# install really uses (`--prefix` may differ from the configured one).
#
# In:  VELMORA_DESKTOP_TEMPLATE (the .desktop.in), VELMORA_DESKTOP_DESTINATION
#      (folder under the prefix), CMAKE_INSTALL_PREFIX.

set(_program "${CMAKE_INSTALL_PREFIX}/bin/velmora")
# The Exec key's own quoting: inside double quotes, `"`, `` ` ``, `$` and
# `\` take a backslash; then every backslash is doubled, as in any string
# value of a desktop entry. TryExec is a plain string value.
string(REPLACE "\\" "\\\\" _quoted "${_program}")
string(REPLACE "\"" "\\\"" _quoted "${_quoted}")
string(REPLACE "`" "\\`" _quoted "${_quoted}")
string(REPLACE "$" "\\$" _quoted "${_quoted}")
string(REPLACE "\\" "\\\\" _quoted "${_quoted}")
set(VELMORA_DESKTOP_EXEC "\"${_quoted}\"")
string(REPLACE "\\" "\\\\" VELMORA_DESKTOP_TRYEXEC "${_program}")

set(_destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VELMORA_DESKTOP_DESTINATION}")
configure_file("${VELMORA_DESKTOP_TEMPLATE}" "${_destination}/com.velmora.app.desktop" @ONLY)
message(STATUS "Installing: ${_destination}/com.velmora.app.desktop")
