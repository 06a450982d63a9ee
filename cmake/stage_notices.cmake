# Stages the licence notices of what Marlow ships or links into NOTICE_DIR: one <name>.txt per
# library, copied from the terms Debian keeps in /usr/share/doc/<package>/copyright, and a README
# naming each file and the package it came from. Run at build time (cmake -P) so the notices
# follow the packages installed on the building machine. SOURCE_NOTICES, when given, is a folder
# of notices kept with the sources, copied beside them.
#
# Each entry is "<name>|<package glob>"; the first matching package folder is used.
set(NOTICE_SOURCES
  "nlohmann-json|nlohmann-json3-dev"
  "spdlog|libspdlog1*"
  "fmt|libfmt[0-9]*"
  "asio|libasio-dev"
  "curl|libcurl4"
  "openssl|libssl3"
  "ffmpeg|libavformat[0-9]*"
  "x264|libx264-[0-9]*"
  "libebur128|libebur128-1"
  "fftw3|libfftw3-double3"
  "icu|libicu[0-9]*"
  "re2|libre2-[0-9]*"
  "libsodium|libsodium2[0-9]"
  "libarchive|libarchive1[0-9]"
  "cpp-httplib|libcpp-httplib0*"
  "gtk3|libgtk-3-0"
  "webkit2gtk|libwebkit2gtk-4.1-0"
  "libnotify|libnotify4"
  "libsecret|libsecret-1-0"
  "opencv|libopencv-core4[0-9]*"
)

if(NOT NOTICE_DIR)
  message(FATAL_ERROR "stage_notices: NOTICE_DIR is not set")
endif()
file(MAKE_DIRECTORY "${NOTICE_DIR}")

set(readme "Licence notices of the libraries Marlow ships or links.\n")
string(APPEND readme "Each file holds the terms as the Debian package named beside it states them.\n\n")
foreach(entry IN LISTS NOTICE_SOURCES)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 pattern)
  file(GLOB found LIST_DIRECTORIES false "/usr/share/doc/${pattern}/copyright")
  list(SORT found)
  if(found)
    list(GET found 0 source)
    get_filename_component(package_dir "${source}" DIRECTORY)
    get_filename_component(package "${package_dir}" NAME)
    file(COPY_FILE "${source}" "${NOTICE_DIR}/${name}.txt" ONLY_IF_DIFFERENT)
    string(APPEND readme "${name}.txt  (Debian package ${package})\n")
  else()
    message(WARNING "stage_notices: no licence terms found for ${name} (/usr/share/doc/${pattern})")
  endif()
endforeach()
# Notices kept with the sources (the interface fonts of the program's pages, the person
# segmentation model), copied as they are.
if(SOURCE_NOTICES)
  file(GLOB kept LIST_DIRECTORIES false "${SOURCE_NOTICES}/*")
  list(SORT kept)
  if(kept)
    string(APPEND readme "\nKept with the sources (the fonts of the program's own pages, the person segmentation model):\n")
  endif()
  foreach(source IN LISTS kept)
    get_filename_component(name "${source}" NAME)
    file(COPY_FILE "${source}" "${NOTICE_DIR}/${name}" ONLY_IF_DIFFERENT)
    string(APPEND readme "${name}\n")
  endforeach()
endif()
file(WRITE "${NOTICE_DIR}/README.new" "${readme}")
file(COPY_FILE "${NOTICE_DIR}/README.new" "${NOTICE_DIR}/README" ONLY_IF_DIFFERENT)
file(REMOVE "${NOTICE_DIR}/README.new")
