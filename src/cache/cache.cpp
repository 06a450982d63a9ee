#include "cache/cache.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

#include <fmt/format.h>

#include "account/crash_reports.hpp"
#include "core/file_io.hpp"
#include "core/encoding.hpp"
#include "core/hashing.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "media/local_originals.hpp"

namespace marlow::cache {
namespace {

constexpr std::string_view LOG_TARGET = "marlow_desktop_lib::cache";
constexpr std::string_view NOT_CACHED_MEDIA = "not a cached media file";

std::string sys_error(int e) { return std::error_code(e, std::generic_category()).message(); }

// The path's parts the way a reader of it means them: no empty parts from doubled or trailing
// slashes, no "." except in front.
std::vector<fs::path> parts_of(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (part.empty()) continue;
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

bool is_root_part(const fs::path& part) { return part.has_root_directory() && part.relative_path().empty(); }

// The folder a target lies in; nothing for the file-system root and the empty path. A bare
// name lies in the empty (current) folder.
std::optional<fs::path> parent_of(const fs::path& target) {
  auto parts = parts_of(target);
  if (parts.empty() || (parts.size() == 1 && is_root_part(parts[0]))) return std::nullopt;
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  return parent;
}

// The target's own name, when it has one that is valid UTF-8.
std::optional<std::string> file_name_of(const fs::path& target) {
  auto parts = parts_of(target);
  if (parts.empty()) return std::nullopt;
  const fs::path& last = parts.back();
  if (is_root_part(last) || last == "." || last == "..") return std::nullopt;
  std::string name = last.string();
  if (!core::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::uint64_t next_random() {
  thread_local std::mt19937_64 gen = [] {
    std::string seed = core::random_bytes(8);
    std::uint64_t s = 0;
    std::memcpy(&s, seed.data(), sizeof s);
    return std::mt19937_64(s);
  }();
  return gen();
}

class Walker {
 public:
  Walker(const WalkSkip& skip, const WalkVisit& visit) : skip_(skip), visit_(visit) {}

  // Takes ownership of the folder's descriptor; `depth` is that of the folder's items.
  void enter(int fd, int depth) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    while (dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      struct stat st{};
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const WalkItem item{fd, name, st, depth};
      if (skip_ && skip_(item)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (depth >= MAX_WALK_DEPTH) continue;
        int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) enter(sub, depth + 1);
        continue;
      }
      visit_(item);
    }
    ::closedir(d);
  }

 private:
  const WalkSkip& skip_;
  const WalkVisit& visit_;
};

// Empties the open folder without following any link below it; takes ownership of `fd`.
// Folders deeper than a walk goes are left (and so are the folders above them).
void empty_folder(int fd, int depth) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::pair<std::string, bool>> items;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    items.emplace_back(e->d_name, e->d_type == DT_DIR);
  }
  for (const auto& [name, looks_dir] : items) {
    if (!looks_dir && ::unlinkat(fd, name.c_str(), 0) == 0) continue;
    if (!looks_dir && errno != EISDIR && errno != EPERM) continue;
    if (depth >= MAX_WALK_DEPTH) continue;
    int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      // Not a folder after all (a link, or replaced meanwhile): remove the name itself.
      if (errno == ENOTDIR || errno == ELOOP) ::unlinkat(fd, name.c_str(), 0);
      continue;
    }
    empty_folder(sub, depth + 1);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(d);
}

}  // namespace

// ------------------------------------------------------------------------- roots

core::Result<fs::path> app_data_dir() {
  if (auto dir = core::app_data_dir()) return *dir;
  return core::err(crash_reports::app_data_dir_unavailable());
}

fs::path cache_root_path(const fs::path& data_dir) { return data_dir / "cache"; }

core::Result<fs::path> cache_root_path() {
  return with_data_dir([](const fs::path& data) -> core::Result<fs::path> { return cache_root_path(data); });
}

core::Result<fs::path> make_root(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::err(fmt::format("create {} {}: {}", what, dir.string(), ec.message()));
  return dir;
}

core::Result<fs::path> cache_root(const fs::path& data_dir) { return make_root(cache_root_path(data_dir), "cache dir"); }

core::Result<fs::path> cache_root() {
  return with_data_dir([](const fs::path& data) { return cache_root(data); });
}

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

core::Status ensure_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::err(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  return {};
}

// ------------------------------------------------------------------------- writing

fs::path tmp_beside(const fs::path& target) {
  std::string name = file_name_of(target).value_or("cache.tmp");
  std::uint64_t r = next_random();
  std::string tmp = fmt::format(".{}.{}.{:016x}.tmp", name, ::getpid(), r);
  return parent_of(target).value_or(fs::path()) / tmp;
}

core::Status atomic_write(const fs::path& target, std::string_view bytes, WriteOptions options) {
  auto parent = parent_of(target);
  auto name = file_name_of(target);
  if (!parent) return core::err("atomic_write: no parent");
  if (auto made = ensure_dir(*parent); !made) return made;
  DirFd dir = open_dir(parent->empty() ? fs::path(".") : *parent);
  if (!dir) return core::err(fmt::format("write {}: {}", tmp_beside(target).string(), sys_error(errno)));
  // A name that is not valid UTF-8 is still written under its own bytes.
  return atomic_write_at(dir.get(), *parent, name.value_or(parts_of(target).back().string()), bytes, options);
}

core::Status atomic_write_at(int dirfd, const fs::path& shown, const std::string& name, std::string_view bytes,
                             WriteOptions options) {
  const fs::path target = shown / name;
  const fs::path tmp = tmp_beside(target);
  const std::string tmp_name = tmp.filename().string();
  int fd = ::openat(dirfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd < 0) return core::err(fmt::format("write {}: {}", tmp.string(), sys_error(errno)));
  // The data must be on disk before the rename publishes it: otherwise a crash of the machine
  // can leave the new name on an empty or partial file.
  bool ok = core::write_all(fd, bytes) == 0 && ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlinkat(dirfd, tmp_name.c_str(), 0);
    return core::err(fmt::format("write {}: {}", tmp.string(), sys_error(e)));
  }
  if (::renameat(dirfd, tmp_name.c_str(), dirfd, name.c_str()) != 0) {
    e = errno;
    ::unlinkat(dirfd, tmp_name.c_str(), 0);
    return core::err(fmt::format("rename {} -> {}: {}", tmp.string(), target.string(), sys_error(e)));
  }
  if (options.sync_folder && ::fsync(dirfd) != 0) {
    // The new document is in place and readable; only its survival of a power cut is in doubt,
    // and the caller can do nothing better about it than we can.
    core::log(LOG_TARGET, core::Level::Warn, "atomic_write: could not flush folder {}: {}", shown.string(),
              sys_error(errno));
  }
  return {};
}

// ------------------------------------------------------------------------- names

std::string hash_key(std::string_view key) {
  core::Digest d = core::sha256(key);
  return core::hex_encode(d.data(), 8);
}

std::string safe_extension_from_url(std::string_view address) {
  auto url = core::parse_url(address);
  if (!url || url->path.empty() || url->path.front() != '/') return "bin";
  std::string_view segment = url->path;
  segment.remove_prefix(segment.rfind('/') + 1);
  auto dot = segment.rfind('.');
  if (dot == std::string_view::npos) return "bin";
  std::string ext;
  for (char c : segment.substr(dot + 1)) {
    if (ext.size() == 8) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ext += c;
    else if (c >= 'A' && c <= 'Z') ext += static_cast<char>(c - 'A' + 'a');
  }
  return ext.empty() ? "bin" : ext;
}

// ------------------------------------------------------------------------- path rule

bool lies_below(const fs::path& path, const fs::path& root) {
  auto p = parts_of(path), r = parts_of(root);
  if (p.size() <= r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

core::Status main_window_media_path(const fs::path& data_dir, std::string_view window_label, const fs::path& path) {
  if (window_label != "main") return {};
  std::error_code ec;
  const fs::path root = fs::canonical(cache_root_path(data_dir), ec);
  if (ec) return core::err(std::string(NOT_CACHED_MEDIA));
  if (local_originals::is_bound_link(root, path)) return {};
  const fs::path canon = fs::canonical(path, ec);
  if (ec || !lies_below(canon, root)) return core::err(std::string(NOT_CACHED_MEDIA));
  const std::string first = parts_of(canon)[parts_of(root).size()].string();
  for (auto folder : MEDIA_FOLDERS)
    if (first == folder) return {};
  return core::err(std::string(NOT_CACHED_MEDIA));
}

// ------------------------------------------------------------------------- walks

void walk_files(const fs::path& folder, const WalkSkip& skip, const WalkVisit& visit) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) Walker(skip, visit).enter(fd, 1);
}

void walk_files_at(int dirfd, const WalkSkip& skip, const WalkVisit& visit) {
  walk_files_in(DirFd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), skip, visit);
}

void walk_files_in(DirFd folder, const WalkSkip& skip, const WalkVisit& visit) {
  if (folder) Walker(skip, visit).enter(folder.release(), 1);
}

bool remove_at(int dirfd, const char* name) {
  struct stat st{};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(dirfd, name, 0) == 0;
    return false;
  }
  empty_folder(fd, 1);
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

bool remove_tree(const fs::path& path) { return remove_at(AT_FDCWD, path.c_str()); }

bool remove_below(const fs::path& root, const fs::path& path) {
  if (!lies_below(path, root)) return false;
  const auto p = parts_of(path);
  const auto r = parts_of(root);
  fs::path between;
  for (std::size_t i = r.size(); i + 1 < p.size(); ++i) between /= p[i];
  const std::string name = p.back().string();
  if (name == "." || name == "..") return false;
  DirFd top = open_dir(root);
  if (!top) return false;
  if (between.empty()) return remove_at(top.get(), name.c_str());
  DirFd parent = open_dir_below(top.get(), between);
  return parent && remove_at(parent.get(), name.c_str());
}

// ------------------------------------------------------------------------- records

core::Result<core::Json> parse_record(std::string_view text) {
  std::optional<std::string> duplicate;
  std::unordered_set<std::string> seen;
  auto watch = [&](int depth, core::Json::parse_event_t event, core::Json& parsed) {
    if (event == core::Json::parse_event_t::key && depth == 1 && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  try {
    core::Json value = core::Json::parse(text, watch);
    if (duplicate) return core::err(fmt::format("duplicate field `{}`", *duplicate));
    return value;
  } catch (const core::Json::exception& e) {
    return core::err(e.what());
  }
}

// ------------------------------------------------------------------------- measuring

core::Json CacheStatus::to_json() const {
  core::Json j = core::Json::object();
  j["bytes"] = bytes;
  j["files"] = files;
  j["ceiling_bytes"] = ceiling_bytes;
  if (!classes.empty()) j["classes"] = cache_tree::class_lines_json(classes);
  return j;
}

CacheStatus dir_stats(const fs::path& folder) {
  CacheStatus s;
  walk_files(folder, nullptr, [&](const WalkItem& item) {
    s.bytes += static_cast<std::uint64_t>(item.st.st_size);
    s.files += 1;
  });
  return s;
}

// ------------------------------------------------------------------------- commands

core::Json ReadResult::to_json() const {
  core::Json j = core::Json::object();
  j["b64"] = b64;
  j["bytes"] = bytes;
  return j;
}

namespace {

std::string too_large(std::uint64_t size, std::uint64_t cap) {
  return fmt::format("file too large to read over IPC: {} bytes (cap {})", size, cap);
}

// Reads at most `cap` bytes of a regular file; a file that turns out longer (it may grow after
// its size was looked at) is refused rather than cut short.
core::Result<std::string> read_capped(const fs::path& file, const std::string& shown, std::uint64_t cap) {
  auto failed = [&](const std::string& why) { return core::err(fmt::format("read {}: {}", shown, why)); };
  // Non-blocking open: a FIFO planted in the cache must not hang the blocking pool.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed(sys_error(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string why = S_ISDIR(st.st_mode) ? sys_error(EISDIR) : "not a regular file";
    ::close(fd);
    return failed(why);
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap)));
  std::vector<char> buf(1 << 20);
  while (out.size() <= cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), cap + 1 - out.size()));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return failed(sys_error(e));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > cap)
    return core::err(too_large(std::max<std::uint64_t>(out.size(), static_cast<std::uint64_t>(st.st_size)), cap));
  return out;
}

}  // namespace

core::Result<ReadResult> cache_read_file_capped(const fs::path& data_dir, std::string_view window_label,
                                                const std::string& path, std::uint64_t cap) {
  if (auto rule = main_window_media_path(data_dir, window_label, path); !rule) return core::err(rule.error());
  auto root = cache_root(data_dir);
  if (!root) return core::err(root.error());
  std::error_code ec;
  const fs::path canon_root = fs::canonical(*root, ec);
  if (ec) return core::err(fmt::format("canonicalize root: {}", ec.message()));
  const fs::path canon = fs::canonical(path, ec);
  if (ec) return core::err(fmt::format("canonicalize {}: {}", path, ec.message()));
  if (canon != canon_root && !lies_below(canon, canon_root)) return core::err("path is outside the cache directory");
  struct stat st{};
  if (::stat(canon.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > cap)
    return core::err(too_large(static_cast<std::uint64_t>(st.st_size), cap));
  auto bytes = read_capped(canon, path, cap);
  if (!bytes) return core::err(bytes.error());
  return ReadResult{core::base64_encode(*bytes), bytes->size()};
}

core::Result<ReadResult> cache_read_file(const fs::path& data_dir, std::string_view window_label,
                                         const std::string& path) {
  return cache_read_file_capped(data_dir, window_label, path, BRIDGE_READ_CAP_BYTES);
}

core::Result<CacheStatus> cache_status(const fs::path& data_dir) {
  auto root = cache_root(data_dir);
  if (!root) return core::err(root.error());
  const cache_tree::Census census = cache_tree::survey(*root, std::nullopt);
  CacheStatus s;
  s.bytes = census.bytes;
  s.files = census.files;
  s.ceiling_bytes = STATUS_CEILING_BYTES;
  s.classes = census.classes(STATUS_CEILING_BYTES);
  return s;
}

namespace command {

core::Result<ReadResult> cache_read_file(const crash_reports::Caller& caller, const std::string& path) {
  return with_data_dir([&](const fs::path& data) {
    return finished_or("read join", [&] { return cache::cache_read_file(data, caller.label, path); });
  });
}

core::Result<CacheStatus> cache_status() {
  return with_data_dir([](const fs::path& data) { return cache::cache_status(data); });
}

}  // namespace command

}  // namespace marlow::cache
