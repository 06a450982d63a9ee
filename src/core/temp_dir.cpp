#include "core/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/encoding.hpp"

namespace marlow::core {
namespace fs = std::filesystem;

Result<fs::path> private_temp_dir_in(const fs::path& parent) {
  fs::path dir = parent / fmt::format("marlow-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return err(fmt::format("temporary folder {}: {}", dir.string(), std::strerror(errno)));
  // Open without following a link, then judge what was opened, not the name.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return err(fmt::format("temporary folder {} is not a folder of ours (a link or a file)", dir.string()));
    return err(fmt::format("temporary folder {}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  if (rc == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) != 0) rc = ::fchmod(fd, 0700);
  ::close(fd);
  if (rc != 0) return err(fmt::format("temporary folder {}: {}", dir.string(), std::strerror(errno)));
  if (st.st_uid != ::getuid()) return err(fmt::format("temporary folder {} belongs to another user", dir.string()));
  return dir;
}

Result<fs::path> private_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  fs::path parent = (t && *t == '/') ? fs::path(t) : fs::path("/tmp");
  return private_temp_dir_in(parent);
}

Result<fs::path> make_temp_subdir(std::string_view prefix) {
  auto base = private_temp_dir();
  if (!base) return err(base.error());
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path p = *base / fmt::format("{}{}", prefix, hex_encode(random_bytes(8)));
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) return err(fmt::format("{}: {}", p.string(), std::strerror(errno)));
  }
  return err("could not make a temporary folder");
}

}  // namespace marlow::core
