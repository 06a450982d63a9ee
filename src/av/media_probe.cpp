#include "av/media_probe.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "av/av_module.hpp"

namespace marlow::media_probe {

namespace fs = std::filesystem;

core::Status check_regular_file(const fs::path& absolute) {
  // FIFOs, devices and folders are refused before FFmpeg sees them: a FIFO would block the
  // probe for ever and a device has no end.
  const int fd = ::open(absolute.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::err(fmt::format("open: {}", std::strerror(errno)));
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return core::err(std::string("open: not a regular file"));
  return {};
}

core::Result<std::optional<double>> duration_s(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return core::err(fmt::format("open: {}", ec.message()));
  if (auto ok = check_regular_file(absolute); !ok) return core::err(ok.error());
  auto av = av_module::table();
  if (!av) return core::err(fmt::format("probe: {}", av.error()));
  return (*av)->duration_s(absolute);
}

}  // namespace marlow::media_probe
