# What a build says about itself: stamped into stage/lib/marlow/Info.plist and read back at run
# time by build_id. The three editor origins are build options; the stamped target must be one.
set(MARLOW_ORIGIN_PRODUCTION "https://editor.fenwick.app" CACHE STRING "Production editor origin")
set(MARLOW_ORIGIN_ACCEPTANCE "https://acceptance.editor.fenwick.app" CACHE STRING "Acceptance editor origin")
set(MARLOW_ORIGIN_DEVELOPMENT "https://dev.editor.fenwick.app" CACHE STRING "Development editor origin")
set(MARLOW_WEB_TARGET "${MARLOW_ORIGIN_PRODUCTION}" CACHE STRING "Editor origin the main window loads")
set(MARLOW_WEB_ENVIRONMENT "prod" CACHE STRING "Short name of the web environment")
set(MARLOW_UPDATE_CHANNEL "stable" CACHE STRING "Update channel: stable, staging, or empty for none")
set(MARLOW_API_BASE "https://api.fenwick.app" CACHE STRING "Backend origin")
set(MARLOW_UPDATE_ENDPOINT "https://releases.fenwick.app/updater/{{channel}}/{{target}}-{{arch}}/latest.json"
    CACHE STRING "Update feed URL")
set(MARLOW_UPDATE_BUCKET "releases.fenwick.app" CACHE STRING "Name of the release bucket the update feed lives in")
# Base64 of the minisign public-key file the releases are signed with. A build without one
# refuses every update it is offered (signatures are never skipped).
set(MARLOW_UPDATE_PUBKEY "" CACHE STRING "minisign public key of the update feed (base64 of the key file)")
set(MARLOW_TEST_BUILD OFF CACHE BOOL "Trust the test TLS certificate for the development origin")

set(_origins "${MARLOW_ORIGIN_PRODUCTION};${MARLOW_ORIGIN_ACCEPTANCE};${MARLOW_ORIGIN_DEVELOPMENT}")
if(NOT MARLOW_WEB_TARGET IN_LIST _origins)
  message(FATAL_ERROR "MARLOW_WEB_TARGET (${MARLOW_WEB_TARGET}) must be one of the editor origins: ${_origins}")
endif()

find_package(Git QUIET)
set(MARLOW_BUILD_COMMIT "unstamped")
set(MARLOW_BUILD_DIRTY "no")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _commit
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _commit)
    set(MARLOW_BUILD_COMMIT "${_commit}")
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _status ERROR_QUIET)
    if(_status)
      set(MARLOW_BUILD_DIRTY "yes")
    endif()
  endif()
endif()
