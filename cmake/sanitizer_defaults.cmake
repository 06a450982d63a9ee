# The sanitizers' settings compiled into every executable of a sanitized build (see
# sanitizer_defaults.cpp.in), so that no way of running a test depends on a script's environment.
# Included once every target exists.
file(READ ${PROJECT_SOURCE_DIR}/tests/lsan.supp MARLOW_LSAN_SUPPRESSIONS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp.in ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp @ONLY)
add_library(marlow_sanitizer_defaults OBJECT ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp)

function(marlow_executables_under dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    marlow_executables_under(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

marlow_executables_under(${PROJECT_SOURCE_DIR} marlow_sanitized_executables)
foreach(t IN LISTS marlow_sanitized_executables)
  target_sources(${t} PRIVATE $<TARGET_OBJECTS:marlow_sanitizer_defaults>)
endforeach()
