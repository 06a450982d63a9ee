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
# The backend the paired session talks to: the maker's domain (every backend host lies under
# it), the hosted-sandbox suffix only the environment may name, and the backend each editor
# origin derives.
set(MARLOW_MAKER_DOMAIN "fenwick.app" CACHE STRING "The maker's domain; backend hosts lie under it")
set(MARLOW_SANDBOX_SUFFIX ".sandbox.fenwick.dev" CACHE STRING "Host suffix of hosted-sandbox backends (begins with a dot)")
# The public cloud-storage download host stem files may come from besides the backend's hosts.
set(MARLOW_CLOUD_STORAGE_HOST "storage.googleapis.com" CACHE STRING "The cloud-storage host stems archives may fetch from")
set(MARLOW_BACKEND_PRODUCTION "https://api.fenwick.app" CACHE STRING "Backend of the production editor origin")
set(MARLOW_BACKEND_ACCEPTANCE "https://acceptance.api.fenwick.app" CACHE STRING "Backend of the acceptance editor origin")
set(MARLOW_BACKEND_DEVELOPMENT "https://dev.api.fenwick.app" CACHE STRING "Backend of the development editor origin")
foreach(_backend ${MARLOW_BACKEND_PRODUCTION} ${MARLOW_BACKEND_ACCEPTANCE} ${MARLOW_BACKEND_DEVELOPMENT})
  string(REGEX MATCH "^https://([a-z0-9.-]+\\.)?${MARLOW_MAKER_DOMAIN}$" _ok "${_backend}")
  if(NOT _ok)
    message(FATAL_ERROR "backend ${_backend} must be https://<host under ${MARLOW_MAKER_DOMAIN}> with no port or path")
  endif()
endforeach()
string(REGEX MATCH "^\\.[a-z0-9.-]+$" _ok "${MARLOW_SANDBOX_SUFFIX}")
if(NOT _ok)
  message(FATAL_ERROR "MARLOW_SANDBOX_SUFFIX (${MARLOW_SANDBOX_SUFFIX}) must begin with a dot")
endif()
set(MARLOW_GOOGLE_ACCOUNTS_HOST "accounts.google.com" CACHE STRING "Host of Google's OAuth 2.0 authorization endpoint")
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
