/*
 * Works out where the web engine's data, cache and cookies live and readies those places on disk.
 * The paths come from joining names only, so nothing is touched until prepare runs. It readies the
 * data folder first, because the cookie file is opened through that folder's descriptor, and the
 * first failure ends it with a sentence naming the path.
 */
#include "platform/web_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/dir_fd.hpp"
#include "core/paths.hpp"

namespace marlow::platform::web_storage {
namespace fs = std::filesystem;
namespace {

std::string failed(const fs::path& where, int error) {
  return fmt::format("{}: {}", where.string(), std::strerror(error));
}

// The folder made (with its missing parents) and opened without crossing a link at its own
// name; exactly 0700.
core::Result<core::DirFd> private_folder(const fs::path& dir) {
  std::error_code ec;
  // Makes only the parents by path; the last folder is left to the descriptor-based open below.
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return core::err(fmt::format("{}: {}", dir.parent_path().string(), ec.message()));
  core::DirFd parent = core::open_dir(dir.parent_path());
  if (!parent) return core::err(failed(dir.parent_path(), errno));
  core::DirFd folder = core::open_dir_below(parent.get(), dir.filename(), true);
  if (!folder) return core::err(failed(dir, errno));
  if (::fchmod(folder.get(), 0700) != 0) return core::err(failed(dir, errno));
  return folder;
}

}  // namespace

Folders folders_under(const fs::path& data_dir, const fs::path& cache_dir) {
  return {data_dir / FOLDER, cache_dir / FOLDER, data_dir / FOLDER / COOKIE_FILE};
}

std::optional<Folders> folders() {
  auto data = core::app_data_dir();
  auto cache = core::app_cache_dir();
  if (!data || !cache) return std::nullopt;
  return folders_under(*data, *cache);
}

core::Status prepare(const Folders& f) {
  auto data = private_folder(f.data);
  if (!data) return core::err(data.error());
  if (auto cache = private_folder(f.cache); !cache) return core::err(cache.error());
  // Never through a link, never waiting on a pipe; what is there must be a plain file.
  const std::string name = f.cookies.filename().string();
  // Without O_TRUNC, an existing store keeps its contents.
  const int fd = ::openat(data->get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return core::err(failed(f.cookies, errno));
  struct stat st {};
  // Keeps the first failure's errno, since close may overwrite it; EINVAL marks a non-regular
  // file. Any mode but 0600 is reset: 0644 loses its read bits for others, 0400 gains owner write.
  int error = 0;
  if (::fstat(fd, &st) != 0) error = errno;
  else if (!S_ISREG(st.st_mode)) error = EINVAL;
  else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) error = errno;
  ::close(fd);
  if (error == EINVAL) return core::err(f.cookies.string() + ": not a plain file");
  if (error) return core::err(failed(f.cookies, error));
  return {};
}

}  // namespace marlow::platform::web_storage
