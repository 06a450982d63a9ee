# Run by `cmake --install`: the links of an installed tree and the desktop entry, once the
# release folder is in place. `current` is replaced by renaming a fresh link over it, so an
# install over a running one never leaves it without a whole release.
#   <prefix>/lib/com.fenwick.marlow/current -> releases/<version>
#   <prefix>/bin/marlow-desktop -> ../lib/com.fenwick.marlow/current/bin/marlow-desktop
# A line end cannot be written into the desktop entry's Exec=: such a prefix is refused before
# anything is linked.
string(FIND "${CMAKE_INSTALL_PREFIX}" "\n" _nl)
string(FIND "${CMAKE_INSTALL_PREFIX}" "\r" _cr)
if(NOT _nl EQUAL -1 OR NOT _cr EQUAL -1)
  message(FATAL_ERROR "the install prefix holds a line end; a desktop entry cannot start a program there")
endif()
# Run alone (not after install_folders.cmake), it notes the folders it is about to make itself.
if(NOT DEFINED MARLOW_MADE_FOLDERS)
  include("${CMAKE_CURRENT_LIST_DIR}/install_folders.cmake")
endif()
set(_prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_root "${_prefix}/lib/${MARLOW_APP_ID}")
file(MAKE_DIRECTORY "${_prefix}/bin" "${_root}")

string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef _suffix)
set(_fresh "${_root}/.current-${_suffix}")
file(CREATE_LINK "releases/${MARLOW_VERSION}" "${_fresh}" SYMBOLIC)
file(RENAME "${_fresh}" "${_root}/current")
message(STATUS "Linking: ${_root}/current -> releases/${MARLOW_VERSION}")

set(_launcher "${_prefix}/bin/marlow-desktop")
if(EXISTS "${_launcher}" AND NOT IS_SYMLINK "${_launcher}")
  message(FATAL_ERROR "${_launcher} exists and is not the install's link; leaving it alone")
endif()
set(_fresh "${_prefix}/bin/.marlow-desktop-${_suffix}")
file(CREATE_LINK "../lib/${MARLOW_APP_ID}/current/bin/marlow-desktop" "${_fresh}" SYMBOLIC)
file(RENAME "${_fresh}" "${_launcher}")
message(STATUS "Linking: ${_launcher}")

# The desktop entry starts the absolute link, so it keeps working across updates; it names
# the installed prefix (without DESTDIR, where the tree will live). A prefix may hold spaces (a
# home folder with one, as the default prefix is under it) and other characters the launcher's
# command line reads: Exec= takes the path as one quoted argument, with `"`, `` ` ``, `$` and `\`
# escaped inside the quotes, then every `\` doubled again and a tab written `\t` as the value of
# a string, and `%` doubled so it is no field code; TryExec= is a plain string.
set(_path "${CMAKE_INSTALL_PREFIX}/bin/marlow-desktop")
string(REPLACE "\\" "\\\\" _quoted "${_path}")
string(REPLACE "\"" "\\\"" _quoted "${_quoted}")
string(REPLACE "`" "\\`" _quoted "${_quoted}")
string(REPLACE "$" "\\$" _quoted "${_quoted}")
string(REPLACE "\\" "\\\\" _quoted "\"${_quoted}\"")
string(REPLACE "\t" "\\t" _quoted "${_quoted}")
string(REPLACE "%" "%%" MARLOW_LAUNCHER "${_quoted}")
string(REPLACE "\\" "\\\\" MARLOW_TRY_EXEC "${_path}")
string(REPLACE "\t" "\\t" MARLOW_TRY_EXEC "${MARLOW_TRY_EXEC}")
set(MARLOW_WM_CLASS "${MARLOW_APP_ID}")
configure_file("${MARLOW_DESKTOP_TEMPLATE}" "${_prefix}/share/applications/${MARLOW_APP_ID}.desktop" @ONLY)
message(STATUS "Installing: ${_prefix}/share/applications/${MARLOW_APP_ID}.desktop")

# What `make uninstall` removes: exactly what this install put down, then the folders it made
# for it, once they are empty.
file(WRITE "${_root}/installed-files.txt"
     "share/applications/${MARLOW_APP_ID}.desktop\n"
     "share/icons/hicolor/scalable/apps/${MARLOW_APP_ID}.svg\n"
     "bin/marlow-desktop\n"
     "lib/${MARLOW_APP_ID}\n")
list(JOIN MARLOW_MADE_FOLDERS "\n" _made)
if(NOT _made STREQUAL "")
  string(APPEND _made "\n")
endif()
file(WRITE "${_root}/installed-folders.txt" "${_made}")
