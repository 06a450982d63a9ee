#include "studio/studio_peaks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace marlow::studio {

namespace {

// Closes the descriptor the decode reads through.
struct OpenFile {
  int fd = -1;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

core::Result<audio_cache::PeaksResult> studio_peaks(const std::string& path, std::uint64_t peak_count) {
  // A NUL would end the name the system reads early: another file than the one named.
  if (path.find('\0') != std::string::npos)
    return core::err(std::string("the file to draw has a NUL byte in its name"));
  const std::filesystem::path p(path);
  if (path.empty() || !p.is_absolute()) return core::err(std::string("the file to draw is not named by a full path"));
  // Opened once and judged by what was opened: a FIFO or a device renamed over the file after a
  // check by name would hold the decoder for ever, and a link could lead anywhere. Non-blocking,
  // so a FIFO opened here is seen, not waited on; a folder has no sound.
  OpenFile file(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno == ELOOP) return core::err(std::string("the file to draw is a link, not a regular file"));
    if (errno == ENOENT || errno == ENOTDIR) return core::err(std::string("the file to draw is not there any more"));
    if (errno == EISDIR) return core::err(std::string("the file to draw is not a regular file"));
    return core::err(fmt::format("the file to draw cannot be opened: {}", std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return core::err(std::string("the file to draw is not a regular file"));
  }
  // The decoder reads the file this descriptor holds, whatever its name names by then.
  return audio_cache::compute_peaks(fmt::format("/proc/self/fd/{}", file.fd), peak_count);
}

}  // namespace marlow::studio
