/*
 * Sorts paths by the file type that stat reports, which follows links and opens nothing, and gets
 * the URL form from ffmpeg_input.
 */
#include "frame/media_input.hpp"
#include "av/ffmpeg_input.hpp"

#include <filesystem>
#include <sys/stat.h>

namespace marlow::frame {

std::optional<std::string> media_input_refusal(const std::string& path) {
  struct stat st {};
  // A failed lookup, such as a missing path or a dangling link, is no refusal here, while
  // is_regular_file answers false for it.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const char* what = nullptr;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: return std::nullopt;
    case S_IFDIR: what = "a folder"; break;
    case S_IFIFO: what = "a FIFO"; break;
    case S_IFCHR:
    case S_IFBLK: what = "a device"; break;
    case S_IFSOCK: what = "a socket"; break;
    default: what = "not a file"; break;
  }
  return std::string("the media is not a regular file: ") + what;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string media_url(const std::string& path) { return ffmpeg_input::file_url(path); }

}  // namespace marlow::frame
