#include "core/dir_fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marlow::core {
namespace fs = std::filesystem;

DirFd& DirFd::operator=(DirFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

DirFd open_dir(const fs::path& dir) { return DirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

DirFd open_dir_below(int dirfd, const fs::path& rel, bool create) {
  DirFd current(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& part : rel) {
    if (!current) return current;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.has_root_directory()) {
      errno = EINVAL;
      return DirFd();
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(current.get(), part.c_str(), flags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return DirFd();
      next = ::openat(current.get(), part.c_str(), flags);
    }
    current = DirFd(next);
  }
  return current;
}

}  // namespace marlow::core
