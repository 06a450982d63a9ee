# Run by `cmake --install` before anything is put down (and by install_layout.cmake when that runs
# alone): which of the folders the install puts its files in it is about to make. Those, and only
# those, are what the uninstall may take away again once they are empty; a folder that was there
# before (a ~/.local/bin of the person's own) is never the install's. An install over an earlier
# one keeps the folders the earlier one made. The answer is MARLOW_MADE_FOLDERS, paths relative
# to the prefix; install_layout.cmake writes it down beside the installed files' list.
set(_prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_earlier "${_prefix}/lib/${MARLOW_APP_ID}/installed-folders.txt")
set(_made_before "")
if(EXISTS "${_earlier}" AND NOT IS_SYMLINK "${_earlier}")
  file(STRINGS "${_earlier}" _made_before)
endif()
set(MARLOW_MADE_FOLDERS "")
foreach(_folder bin lib share share/applications share/icons share/icons/hicolor share/icons/hicolor/scalable
                share/icons/hicolor/scalable/apps)
  list(FIND _made_before "${_folder}" _at)
  if(NOT IS_DIRECTORY "${_prefix}/${_folder}" OR NOT _at EQUAL -1)
    list(APPEND MARLOW_MADE_FOLDERS "${_folder}")
  endif()
endforeach()
