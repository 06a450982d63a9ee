#include "core/file_io.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace marlow::core {
namespace {

std::string reason(int e) { return std::error_code(e, std::generic_category()).message(); }

constexpr const char* TOO_LARGE = "the file is too large";

// Opens without blocking (opening a FIFO for reading waits for a writer otherwise), refuses
// anything but a regular file, then reads in blocking mode again, at most `max_bytes` (a file
// may grow while it is read).
Result<std::string> read_regular(int dirfd, const std::filesystem::path& name, int extra_flags,
                                 std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  if (fd < 0) return err(reason(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return err(reason(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(S_ISDIR(st.st_mode) ? reason(EISDIR) : std::string("not a regular file"));
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return err(TOO_LARGE);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(reason(e));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return err(TOO_LARGE);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) { return read_regular(AT_FDCWD, path, 0); }

Result<std::string> read_file_at(int dirfd, const std::filesystem::path& name, std::size_t max_bytes) {
  return read_regular(dirfd, name, O_NOFOLLOW, max_bytes);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_regular(AT_FDCWD, path, 0, max_bytes);
}

Result<std::string> read_regular_file_at(int dirfd, const std::filesystem::path& name, std::size_t max_bytes) {
  return read_regular(dirfd, name, O_NOFOLLOW, max_bytes);
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::vector<std::filesystem::path> path_parts(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : p) {
    if (part.empty()) continue;
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

int sync_folder(const std::filesystem::path& dir) {
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

}  // namespace marlow::core
