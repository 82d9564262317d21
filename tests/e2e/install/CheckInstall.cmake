# Installs the build into PREFIX and checks the desktop entry and the icons.
# In: BUILD_DIR, PREFIX, VALIDATE (desktop-file-validate, or NOTFOUND).

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE installed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

set(entry "${PREFIX}/share/applications/com.velmora.app.desktop")
if(NOT EXISTS "${entry}")
  message(FATAL_ERROR "no desktop entry at ${entry}")
endif()
file(STRINGS "${entry}" lines)

function(expect_line line)
  list(FIND lines "${line}" found)
  if(found EQUAL -1)
    string(REPLACE ";" "\n" all "${lines}")
    message(FATAL_ERROR "the entry lacks the line [${line}]:\n${all}")
  endif()
endfunction()

# Exec names the installed program, quoted: the blank stays inside the quotes
# and the dollar sign is escaped (a backslash, doubled as in every value).
set(program "${PREFIX}/bin/velmora")
string(REPLACE "$" "\\\\$" exec "${program}")
expect_line("Exec=\"${exec}\"")
expect_line("TryExec=${program}")
expect_line("Icon=com.velmora.app")
expect_line("Type=Application")
expect_line("Name=Velmora")
# Docks tie the window to the entry by its WM_CLASS (tst_velmora_program
# compares the window's own).
expect_line("StartupWMClass=velmora")
if(NOT EXISTS "${program}")
  message(FATAL_ERROR "Exec names ${program}, which was not installed")
endif()

foreach(icon scalable/apps/com.velmora.app.svg 32x32/apps/com.velmora.app.png 72x72/apps/com.velmora.app.png
             96x96/apps/com.velmora.app.png 192x192/apps/com.velmora.app.png 512x512/apps/com.velmora.app.png)
  set(path "${PREFIX}/share/icons/hicolor/${icon}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "icon missing: ${path}")
  endif()
  file(SIZE "${path}" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "icon empty: ${path}")
  endif()
endforeach()
# A PNG of the size its folder names.
file(READ "${PREFIX}/share/icons/hicolor/512x512/apps/com.velmora.app.png" header LIMIT 24 HEX)
string(SUBSTRING "${header}" 0 16 signature)
string(SUBSTRING "${header}" 32 16 dimensions)
if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT dimensions STREQUAL "0000020000000200")
  message(FATAL_ERROR "the 512x512 icon is not a 512 x 512 PNG (${header})")
endif()

if(NOT VALIDATE)
  message(FATAL_ERROR "desktop-file-validate is missing (scripts/install-deps installs desktop-file-utils)")
endif()
execute_process(COMMAND "${VALIDATE}" "${entry}" RESULT_VARIABLE valid OUTPUT_VARIABLE report ERROR_VARIABLE report)
if(NOT valid EQUAL 0 OR report MATCHES "error")
  message(FATAL_ERROR "desktop-file-validate refused the entry:\n${report}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "desktop entry and icons installed as expected")
