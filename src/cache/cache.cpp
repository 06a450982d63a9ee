/*
 * Names and creates the cache folder, derives file names for cached items, walks and deletes
 * folder trees, and answers a page's request to read a cached file. Walking and deleting work from
 * open folder descriptors with names relative to them, and do not follow links found below the
 * starting folder. A read passes through the path rule for the calling window, then a check of the
 * resolved path against the cache root, then a capped read, and leaves as base64. No state is kept
 * between calls; what passes from function to function is descriptors, whose ownership decides who
 * closes them.
 */
#include "cache/cache.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "core/caller.hpp"
#include "core/file_io.hpp"
#include "core/json_record.hpp"
#include "core/encoding.hpp"
#include "core/hashing.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "cache/kept_originals.hpp"

namespace marlow::cache {
namespace {

// One text for each refusal of the path rule, so a page cannot tell a missing cache from a file
// that lies elsewhere.
constexpr std::string_view NOT_CACHED_MEDIA = "not a cached media file";

std::string sys_error(int e) { return std::error_code(e, std::generic_category()).message(); }

using core::path_parts;

// Depth-first walk that keeps one folder open per level. It holds references to the two callbacks,
// so it must not outlive the call that received them.
class Walker {
 public:
  Walker(const WalkSkip& skip, const WalkVisit& visit) : skip_(skip), visit_(visit) {}

  // Takes ownership of the folder's descriptor; `depth` is that of the folder's items.
  void enter(int fd, int depth) {
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    while (dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      struct stat st {};
      // A link is described as itself, not as its target. An entry that vanished since it was
      // listed is passed over.
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const WalkItem item{fd, name, st, depth};
      // Asked before the kind is looked at, so skipping a folder leaves out everything below it.
      if (skip_ && skip_(item)) continue;
      if (S_ISDIR(st.st_mode)) {
        // Items of the starting folder have depth 1, so the deepest items visited have depth
        // MAX_WALK_DEPTH; a folder at that depth is not entered.
        if (depth >= MAX_WALK_DEPTH) continue;
        // O_NOFOLLOW matters even after the stat above: a folder swapped for a link in between
        // fails to open instead of leading the walk elsewhere.
        int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) enter(sub, depth + 1);
        continue;
      }
      // Receives whatever is not a folder, links and FIFOs included; callbacks that want regular
      // files must check the mode.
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
  // Names are copied out before anything is deleted, because removing entries while readdir is
  // under way may disturb the listing.
  std::vector<std::pair<std::string, bool>> items;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Some file systems report no type, so false means "not known to be a folder", and the unlink
    // below finds out.
    items.emplace_back(e->d_name, e->d_type == DT_DIR);
  }
  for (const auto& [name, looks_dir] : items) {
    if (!looks_dir && ::unlinkat(fd, name.c_str(), 0) == 0) continue;
    // Unlinking a folder gives EISDIR on Linux and EPERM elsewhere; both go on to the folder
    // route, other errors leave the item.
    if (!looks_dir && errno != EISDIR && errno != EPERM) continue;
    if (depth >= MAX_WALK_DEPTH) continue;
    int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      // Not a folder after all (a link, or replaced meanwhile): remove the name itself.
      if (errno == ENOTDIR || errno == ELOOP) ::unlinkat(fd, name.c_str(), 0);
      continue;
    }
    // The call closes `sub`. If something stayed inside, removing the folder fails, and so does
    // each removal above it, up to the result of remove_at.
    empty_folder(sub, depth + 1);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(d);
}

}  // namespace

// ------------------------------------------------------------------------- roots

core::Result<fs::path> app_data_dir() {
  if (auto dir = core::app_data_dir()) return *dir;
  return core::err(core::app_data_dir_unavailable());
}

// Only names the folder; cache_root also creates it.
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

core::Result<fs::path> cache_root(const fs::path& data_dir) {
  return make_root(cache_root_path(data_dir), "cache dir");
}

core::Result<fs::path> cache_root() {
  return with_data_dir([](const fs::path& data) { return cache_root(data); });
}

// ------------------------------------------------------------------------- names

std::string hash_key(std::string_view key) {
  // The first 8 bytes of the digest, giving 16 hex digits.
  core::Digest d = core::sha256(key);
  return core::hex_encode(d.data(), 8);
}

// Yields 1 to 8 characters from a-z and 0-9, so the result can go straight into a file name.
// Characters outside letters and digits are dropped, not replaced: "/a/track.M-P3" gives "mp3",
// "/x.abcdefghij" gives "abcdefgh", and "/a/track." falls back to "bin".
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
  // Compares whole parts, not text, so "/d/cache2/x" is not below "/d/cache". The root is not
  // below itself, which lets callers index the part that follows the root.
  auto p = path_parts(path), r = path_parts(root);
  if (p.size() <= r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

core::Status main_window_media_path(const fs::path& data_dir, const core::Caller& caller, const fs::path& path) {
  // The window does not make a remote page any less remote: the editor's origin in the Studio
  // or Trimhall window is held to the same rule as in the main window.
  const auto page = core::parse_url(caller.page_url);
  const bool remote = page && (page->scheme == "http" || page->scheme == "https");
  if (caller.label != core::MAIN_WINDOW_LABEL && !remote) return {};
  std::error_code ec;
  const fs::path root = fs::canonical(cache_root_path(data_dir), ec);
  if (ec) return core::err(std::string(NOT_CACHED_MEDIA));
  // Asked about the path as given, before links are resolved: a link whose target lies outside the
  // cache would fail the check below.
  if (kept_originals::is_bound_link(root, path)) return {};
  const fs::path canon = fs::canonical(path, ec);
  if (ec || !lies_below(canon, root)) return core::err(std::string(NOT_CACHED_MEDIA));
  // The first folder under the root: for root "/d/cache" and file "/d/cache/x/y.bin" this is "x".
  // lies_below has ensured that the part exists.
  const std::string first = path_parts(canon)[path_parts(root).size()].string();
  for (auto folder : MEDIA_FOLDERS)
    if (first == folder) return {};
  return core::err(std::string(NOT_CACHED_MEDIA));
}

// ------------------------------------------------------------------------- walks

void walk_files(const fs::path& folder, const WalkSkip& skip, const WalkVisit& visit) {
  // Opened without O_NOFOLLOW, so the starting folder may itself be a link. A folder that cannot
  // be opened gives no visits and no error.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) Walker(skip, visit).enter(fd, 1);
}

void walk_files_at(int dirfd, const WalkSkip& skip, const WalkVisit& visit) {
  // Opens the folder anew instead of duplicating the descriptor: a duplicate would share the
  // caller's reading position.
  walk_files_in(DirFd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), skip, visit);
}

void walk_files_in(DirFd folder, const WalkSkip& skip, const WalkVisit& visit) {
  // release() hands the descriptor to the walk, which closes it; keeping it in DirFd would close
  // it twice.
  if (folder) Walker(skip, visit).enter(folder.release(), 1);
}

// True only if this call removed the name, so a missing one gives false. After false for a folder,
// part of its contents may already be gone.
bool remove_at(int dirfd, const char* name) {
  struct stat st {};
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

// A link as the last part is removed itself, but links among the folders leading to it are
// followed.
bool remove_tree(const fs::path& path) { return remove_at(AT_FDCWD, path.c_str()); }

bool remove_below(const fs::path& root, const fs::path& path) {
  if (!lies_below(path, root)) return false;
  const auto p = path_parts(path);
  const auto r = path_parts(root);
  fs::path between;
  // Collects the folders strictly between root and name: "/d/cache/a/b/c" under "/d/cache" gives
  // "a/b", with "c" as the name.
  for (std::size_t i = r.size(); i + 1 < p.size(); ++i) between /= p[i];
  const std::string name = p.back().string();
  // A path ending in ".." can pass the comparison of parts and yet name a folder above the one
  // intended.
  if (name == "." || name == "..") return false;
  DirFd top = open_dir(root);
  if (!top) return false;
  if (between.empty()) return remove_at(top.get(), name.c_str());
  DirFd parent = open_dir_below(top.get(), between);
  return parent && remove_at(parent.get(), name.c_str());
}

// ------------------------------------------------------------------------- records

core::Result<core::Json> parse_record(std::string_view text) {
  // Only the record's own members are watched: values kept as written may repeat a key inside.
  auto parsed = core::record::parse(text, core::MAX_JSON_DEPTH, core::record::Repeats::TopLevel);
  if (!parsed) return core::err(parsed.error().message);
  return std::move(*parsed);
}

// ------------------------------------------------------------------------- commands

core::Json ReadResult::to_json() const {
  core::Json j = core::Json::object();
  j["b64"] = b64;
  // The size of the file itself, not of the longer base64 text.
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
  // Messages carry the path as the page gave it, not the resolved one.
  auto failed = [&](const std::string& why) { return core::err(fmt::format("read {}: {}", shown, why)); };
  // Non-blocking open: a FIFO planted in the cache must not hang the blocking pool.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed(sys_error(errno));
  struct stat st {};
  // Checks the opened descriptor, not the path, so the answer concerns the very file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string why = S_ISDIR(st.st_mode) ? sys_error(EISDIR) : "not a regular file";
    ::close(fd);
    return failed(why);
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap)));
  std::vector<char> buf(1 << 20);
  while (out.size() <= cap) {
    // Asks for up to one byte past the cap to tell a full file from a longer one. With a cap of 10
    // and 10 bytes held it asks for 1: end of file accepts, an eleventh byte ends the loop and
    // refuses.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), cap + 1 - out.size()));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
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

core::Result<ReadResult> cache_read_file_capped(const fs::path& data_dir, const core::Caller& caller,
                                                const std::string& path, std::uint64_t cap) {
  // Comes before cache_root, so a refused caller does not cause the folder to be created.
  if (auto rule = main_window_media_path(data_dir, caller, path); !rule) return core::err(rule.error());
  auto root = cache_root(data_dir);
  if (!root) return core::err(root.error());
  std::error_code ec;
  const fs::path canon_root = fs::canonical(*root, ec);
  if (ec) return core::err(fmt::format("canonicalize root: {}", ec.message()));
  const fs::path canon = fs::canonical(path, ec);
  if (ec) return core::err(fmt::format("canonicalize {}: {}", path, ec.message()));
  // Applies to windows exempt from the rule above too. The root itself passes here but is refused
  // later as a folder.
  if (canon != canon_root && !lies_below(canon, canon_root)) return core::err("path is outside the cache directory");
  struct stat st {};
  // Refuses a large file before reading any of it. A failed stat is left for read_capped to
  // report.
  if (::stat(canon.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > cap)
    return core::err(too_large(static_cast<std::uint64_t>(st.st_size), cap));
  auto bytes = read_capped(canon, path, cap);
  if (!bytes) return core::err(bytes.error());
  return ReadResult{core::base64_encode(*bytes), bytes->size()};
}

core::Result<ReadResult> cache_read_file(const fs::path& data_dir, const core::Caller& caller,
                                         const std::string& path) {
  return cache_read_file_capped(data_dir, caller, path, BRIDGE_READ_CAP_BYTES);
}

namespace command {

core::Result<ReadResult> cache_read_file(const core::Caller& caller, const std::string& path) {
  return with_data_dir([&](const fs::path& data) {
    // The `cache::` is needed: inside this namespace the bare name finds only the two-argument
    // command itself.
    return finished_or("read join", [&] { return cache::cache_read_file(data, caller, path); });
  });
}

}  // namespace command

}  // namespace marlow::cache
