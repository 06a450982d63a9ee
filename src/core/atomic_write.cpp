#include "core/atomic_write.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace marlow::core {
namespace {

namespace fs = std::filesystem;

// The writer's log lines have always carried the cache's target; log readers match on it.
constexpr std::string_view LOG_TARGET = "marlow_desktop_lib::cache";

std::string sys_error(int e) { return std::error_code(e, std::generic_category()).message(); }

bool is_root_part(const fs::path& part) { return part.has_root_directory() && part.relative_path().empty(); }

// The folder a target lies in; nothing for the file-system root and the empty path. A bare
// name lies in the empty (current) folder.
std::optional<fs::path> parent_of(const fs::path& target) {
  auto parts = path_parts(target);
  if (parts.empty() || (parts.size() == 1 && is_root_part(parts[0]))) return std::nullopt;
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  return parent;
}

// The target's own name, when it has one that is valid UTF-8.
std::optional<std::string> file_name_of(const fs::path& target) {
  auto parts = path_parts(target);
  if (parts.empty()) return std::nullopt;
  const fs::path& last = parts.back();
  if (is_root_part(last) || last == "." || last == "..") return std::nullopt;
  std::string name = last.string();
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::uint64_t next_random() {
  thread_local std::mt19937_64 gen = [] {
    std::string seed = random_bytes(8);
    std::uint64_t s = 0;
    std::memcpy(&s, seed.data(), sizeof s);
    return std::mt19937_64(s);
  }();
  return gen();
}

}  // namespace

Status ensure_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  return {};
}

fs::path tmp_beside(const fs::path& target) {
  std::string name = file_name_of(target).value_or("cache.tmp");
  std::uint64_t r = next_random();
  std::string tmp = fmt::format(".{}.{}.{:016x}.tmp", name, ::getpid(), r);
  return parent_of(target).value_or(fs::path()) / tmp;
}

Status atomic_write(const fs::path& target, std::string_view bytes, WriteOptions options) {
  auto parent = parent_of(target);
  auto name = file_name_of(target);
  if (!parent) return err("atomic_write: no parent");
  if (auto made = ensure_dir(*parent); !made) return made;
  const fs::path folder = parent->empty() ? fs::path(".") : *parent;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return err(fmt::format("write {}: {}", tmp_beside(target).string(), sys_error(errno)));
  // A name that is not valid UTF-8 is still written under its own bytes.
  Status written = atomic_write_at(dir, *parent, name.value_or(path_parts(target).back().string()), bytes, options);
  ::close(dir);
  return written;
}

Status atomic_write_at(int dirfd, const fs::path& shown, const std::string& name, std::string_view bytes,
                       WriteOptions options) {
  const fs::path target = shown / name;
  const fs::path tmp = tmp_beside(target);
  const std::string tmp_name = tmp.filename().string();
  int fd = ::openat(dirfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd < 0) return err(fmt::format("write {}: {}", tmp.string(), sys_error(errno)));
  // The data must be on disk before the rename publishes it: otherwise a crash of the machine
  // can leave the new name on an empty or partial file.
  bool ok = write_all(fd, bytes) == 0 && ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlinkat(dirfd, tmp_name.c_str(), 0);
    return err(fmt::format("write {}: {}", tmp.string(), sys_error(e)));
  }
  if (::renameat(dirfd, tmp_name.c_str(), dirfd, name.c_str()) != 0) {
    e = errno;
    ::unlinkat(dirfd, tmp_name.c_str(), 0);
    return err(fmt::format("rename {} -> {}: {}", tmp.string(), target.string(), sys_error(e)));
  }
  if (options.sync_folder && ::fsync(dirfd) != 0) {
    // The new document is in place and readable; only its survival of a power cut is in doubt,
    // and the caller can do nothing better about it than we can.
    log(LOG_TARGET, Level::Warn, "atomic_write: could not flush folder {}: {}", shown.string(), sys_error(errno));
  }
  return {};
}

}  // namespace marlow::core
