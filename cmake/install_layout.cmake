# Run by `cmake --install`: the links of an installed tree and the desktop entry, once the
# release folder is in place. `current` is replaced by renaming a fresh link over it, so an
# install over a running one never leaves it without a whole release.
#   <prefix>/lib/com.fenwick.marlow/current -> releases/<version>
#   <prefix>/bin/marlow-desktop -> ../lib/com.fenwick.marlow/current/bin/marlow-desktop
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
# the installed prefix (without DESTDIR, where the tree will live).
set(MARLOW_LAUNCHER "${CMAKE_INSTALL_PREFIX}/bin/marlow-desktop")
set(MARLOW_WM_CLASS "${MARLOW_APP_ID}")
configure_file("${MARLOW_DESKTOP_TEMPLATE}" "${_prefix}/share/applications/${MARLOW_APP_ID}.desktop" @ONLY)
message(STATUS "Installing: ${_prefix}/share/applications/${MARLOW_APP_ID}.desktop")

# What `make uninstall` removes: exactly what this install put down.
file(WRITE "${_root}/installed-files.txt"
     "share/applications/${MARLOW_APP_ID}.desktop\n"
     "share/icons/hicolor/scalable/apps/${MARLOW_APP_ID}.svg\n"
     "bin/marlow-desktop\n"
     "lib/${MARLOW_APP_ID}\n")
