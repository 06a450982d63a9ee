/*
 * Stores media once per content, finds it again by key or address, and holds the cache to a size
 * ceiling. Storing moves a finished file to a path made from its digest, then writes small alias
 * files that lead to it; a lookup reads the key's alias, then the address's, and stamps the blob
 * it finds. Upkeep surveys the root once into a census, sorts the entries by last use and evicts
 * first by class budget, then by the whole ceiling. At launch the older layout is migrated before
 * the eviction, and bakes are stopped before a clear.
 */
#include "cache/cache_tree.hpp"

#include "cache/audio_bakes.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "core/file_io.hpp"
#include "core/hashing.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace marlow::cache_tree {
namespace {

constexpr std::string_view LOG_TARGET = "marlow_desktop_lib::cache_tree";
constexpr std::string_view LAUNCH_LOG_TARGET = "marlow_desktop_lib";
constexpr std::string_view SOURCE_PREFIX = "source.";
constexpr std::string_view ACCESSED_MARKER = ".accessed";

std::string sys_error(int e) { return std::error_code(e, std::generic_category()).message(); }

bool is_tmp_name(std::string_view name) { return name.ends_with(".tmp"); }

// Follows links, so a link to a folder answers true; is_own_folder is the check that refuses one.
bool is_dir_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileTime mtime_of(const struct stat& st) { return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

// The listing of a folder, in the file system's order; nothing when it cannot be listed.
std::vector<fs::path> list_dir(const fs::path& dir) {
  // The whole listing is gathered before it is returned, so callers may rename or remove items
  // while they loop over it.
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

// The size of a stored file that counts as content: a file (links followed), not empty.
std::optional<std::uint64_t> present_size(const fs::path& file) {
  struct stat st {};
  // An empty file counts as absent, so adopt_file replaces it and resolve drops the alias that
  // leads to it.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Records a use of the blob: eviction orders entries by their newest modification time.
void touch_marker(const fs::path& blob_folder) {
  const fs::path marker = blob_folder / ACCESSED_MARKER;
  // The marker stays empty and so adds nothing to the entry's bytes; only its time matters. The
  // null passed to futimens sets that time to now even when the marker already existed.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ::futimens(fd, nullptr);
  ::close(fd);
}

// The first two characters of the digest name the shard, so 3fa9... goes to 3f. Shorter text goes
// to 00, and so does text whose third byte is a UTF-8 continuation byte, because the cut would
// split a character: for the bytes 61 C3 A9 the test gives A9 & C0 = 80.
std::string shard_of(std::string_view digest) {
  if (digest.size() < 2) return "00";
  if (digest.size() > 2 && (static_cast<unsigned char>(digest[2]) & 0xC0) == 0x80) return "00";
  return std::string(digest.substr(0, 2));
}

// Copies under a temporary name in the destination's folder, flushes and renames, so that a
// copy cut short never sits under the content's name.
core::Status copy_into_place(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::err(sys_error(errno));
  const fs::path tmp = cache::tmp_beside(to);
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return core::err(sys_error(e));
  }
  std::vector<char> buf(1 << 20);
  int e = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = errno;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked: of a block of 1000 with 600 taken, the next turn
    // writes the remaining 400 from offset 600.
    for (ssize_t done = 0; done < n && e == 0;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) e = errno;
      else done += w;
    }
    if (e) break;
  }
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // content that never reached the disk.
  if (e == 0 && ::fsync(out) != 0) e = errno;
  if (::close(out) != 0 && e == 0) e = errno;
  ::close(in);
  if (e == 0 && ::rename(tmp.c_str(), to.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(tmp.c_str());
    return core::err(sys_error(e));
  }
  return {};
}

// Empty text must fail too: blob_dir would turn an empty digest into the shard folder 00 itself.
bool is_lower_hex(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// ================================================================= store

std::string Alias::to_text() const {
  core::Json j = core::Json::object();
  j["digest"] = digest;
  j["ext"] = ext;
  if (key) j["key"] = *key;
  if (url_id) j["url_id"] = *url_id;
  return core::dump_compact(j);
}

std::string_view via_name(Via via) {
  switch (via) {
    case Via::Key: return "key";
    case Via::Url: return "url";
    case Via::Legacy: return "legacy";
  }
  return "key";
}

fs::path blob_dir(const fs::path& root, std::string_view digest) {
  return root / "blobs" / shard_of(digest) / std::string(digest);
}

fs::path blob_file(const fs::path& root, std::string_view digest, std::string_view ext) {
  return blob_dir(root, digest) / (std::string(SOURCE_PREFIX) + std::string(ext));
}

// After a failed hash the file is probed again for read access to choose the first word of the
// error: "read" when it can be opened, "open" when it cannot.
core::Result<std::string> sha256_file(const fs::path& file) {
  auto hex = core::sha256_file_hex(file);
  if (hex) return hex;
  const bool opens = ::access(file.c_str(), R_OK) == 0;
  return core::err(fmt::format("{} {}", opens ? "read" : "open", hex.error()));
}

// Makes a finished file the stored copy for its digest and tells whether it was new. The digest is
// not computed again here, so the caller must pass the one of this very file. On an error the
// finished file is still at its old path.
core::Result<Adopted> adopt_file(const fs::path& root, const fs::path& finished, std::string_view digest,
                                 std::string_view ext) {
  const fs::path dir = blob_dir(root, digest);
  const fs::path file = blob_file(root, digest, ext);
  // The content is already stored under this extension: the second copy is dropped and the result
  // is not fresh, which migrate_once counts as folded. The same digest with another extension has
  // another file name and does not match here.
  if (present_size(file)) {
    std::error_code ec;
    fs::remove(finished, ec);
    touch_marker(dir);
    return Adopted{file, false};
  }
  if (auto made = cache::ensure_dir(dir); !made) return core::err(made.error());
  // A rename fails across file systems, for one; the copy then takes over, and the finished file
  // is removed only once the copy is in place.
  if (::rename(finished.c_str(), file.c_str()) != 0) {
    if (auto copied = copy_into_place(finished, file); !copied)
      return core::err(fmt::format("copy into blob {}: {}", file.string(), copied.error()));
    std::error_code ec;
    fs::remove(finished, ec);
  }
  touch_marker(dir);
  return Adopted{file, true};
}

// Builds the identity from scheme, host, port and path alone, so addresses that differ only in
// other parts, such as a query, share one alias. An address that does not parse stands for itself
// unchanged.
std::string url_identity(std::string_view address) {
  auto url = core::parse_url(address);
  if (!url) return std::string(address);
  std::string id = url->scheme + "://" + url->host;
  if (url->port) id += fmt::format(":{}", *url->port);
  return id + url->path;
}

fs::path key_alias_path(const fs::path& root, std::string_view key) {
  return root / "alias" / "key" / (cache::hash_key(key) + ".json");
}

fs::path url_alias_path(const fs::path& root, std::string_view address) {
  return root / "alias" / "url" / (cache::hash_key(url_identity(address)) + ".json");
}

core::Status write_alias(const fs::path& path, const Alias& alias) {
  return cache::atomic_write(path, alias.to_text());
}

namespace {

std::optional<Alias> parse_alias(std::string_view bytes) {
  namespace rec = core::record;
  static const rec::Field<Alias> FIELDS[] = {
      rec::field("digest", &Alias::digest, rec::text, true),
      rec::field("ext", &Alias::ext, rec::text, true),
      rec::field("key", &Alias::key, rec::nullable(rec::text)),
      rec::field("url_id", &Alias::url_id, rec::nullable(rec::text)),
  };
  auto doc = cache::parse_record(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  Alias a;
  if (!rec::read(*doc, FIELDS, a, rec::Shape{.what = "an alias"})) return std::nullopt;
  // The digest and extension become a path inside the cache: an alias that would lead
  // elsewhere is no alias.
  if (!is_lower_hex(a.digest) || a.ext.find('/') != std::string::npos || a.ext.find('\0') != std::string::npos)
    return std::nullopt;
  return a;
}

}  // namespace

std::optional<Alias> read_alias(const fs::path& path) {
  auto bytes = core::read_file(path);
  if (!bytes) return std::nullopt;
  return parse_alias(*bytes);
}

// Writes the key's alias first and then the address's. When the second write fails the error is
// returned but the first alias stays, and it already leads to the blob.
core::Status record(const fs::path& root, std::string_view key, std::string_view address, std::string_view digest,
                    std::string_view ext) {
  const std::string id = url_identity(address);
  Alias by_key{std::string(digest), std::string(ext), std::string(key), id};
  if (auto w = write_alias(key_alias_path(root, key), by_key); !w) return w;
  Alias by_url{std::string(digest), std::string(ext), std::nullopt, id};
  return write_alias(root / "alias" / "url" / (cache::hash_key(id) + ".json"), by_url);
}

// Looks for a stored blob by key, then by address identity. An alias that reads but leads to no
// usable file is removed on the way; one that does not parse is left for a later write or for
// drop_dangling_aliases.
std::optional<Resolved> resolve(const fs::path& root, std::string_view key, std::string_view address) {
  const fs::path key_path = key_alias_path(root, key);
  std::error_code ec;
  if (auto a = read_alias(key_path)) {
    const fs::path file = blob_file(root, a->digest, a->ext);
    if (auto size = present_size(file)) {
      touch_marker(blob_dir(root, a->digest));
      return Resolved{file, a->digest, *size, Via::Key};
    }
    fs::remove(key_path, ec);
  }
  const std::string id = url_identity(address);
  const fs::path url_path = root / "alias" / "url" / (cache::hash_key(id) + ".json");
  // A hit here also writes an alias for the key, so the next lookup by that key ends at the first
  // step; a failure of that write does not change the answer.
  if (auto a = read_alias(url_path)) {
    const fs::path file = blob_file(root, a->digest, a->ext);
    if (auto size = present_size(file)) {
      touch_marker(blob_dir(root, a->digest));
      (void)write_alias(key_path, Alias{a->digest, a->ext, std::string(key), id});
      return Resolved{file, a->digest, *size, Via::Url};
    }
    fs::remove(url_path, ec);
  }
  return std::nullopt;
}

// Takes the first match in the file system's order. Repeated prefixes are stripped from the
// extension, so source.source.mp4 gives mp4 and the blob gets the name source.mp4.
std::optional<std::pair<fs::path, std::string>> legacy_source_file(const fs::path& legacy_dir) {
  for (const fs::path& p : list_dir(legacy_dir)) {
    std::string name = p.filename().string();
    if (!name.starts_with(SOURCE_PREFIX) || !present_size(p)) continue;
    std::string_view ext = name;
    while (ext.starts_with(SOURCE_PREFIX)) ext.remove_prefix(SOURCE_PREFIX.size());
    return std::make_pair(p, std::string(ext));
  }
  return std::nullopt;
}

// Moves the peaks files beside the blob. Other names stay behind, and both callers then remove the
// old folder with them.
void move_derived(const fs::path& from, const fs::path& to) {
  for (const fs::path& p : list_dir(from)) {
    const std::string name = p.filename().string();
    if (!core::is_valid_utf8(name) || !name.starts_with("peaks-") || !name.ends_with(".json")) continue;
    struct stat st {};
    if (::lstat((to / name).c_str(), &st) == 0) continue;
    if (!cache::ensure_dir(to)) continue;
    std::error_code ec;
    fs::rename(p, to / name, ec);
  }
}

namespace {

// A folder of the older layout that is really ours: a link there may lead to the user's own
// files, which must never be moved into the cache (and later evicted with it).
bool is_own_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Brings one key's folder of the older layout into the blob store when that key is asked for. The
// steps depend on their order: the digest is taken while the file is still at its old path, and
// the peaks are moved out before the folder is removed.
std::optional<Resolved> adopt_legacy(const fs::path& root, std::string_view key, std::string_view address) {
  const fs::path legacy = root / "sources" / cache::hash_key(key);
  if (!is_own_folder(root / "sources") || !is_own_folder(legacy)) return std::nullopt;
  auto found = legacy_source_file(legacy);
  if (!found) return std::nullopt;
  auto digest = sha256_file(found->first);
  if (!digest) return std::nullopt;
  auto adopted = adopt_file(root, found->first, *digest, found->second);
  if (!adopted) return std::nullopt;
  move_derived(legacy, blob_dir(root, *digest));
  cache::remove_tree(legacy);
  if (!record(root, key, address, *digest, found->second)) return std::nullopt;
  auto size = present_size(adopted->blob_file);
  if (!size) return std::nullopt;
  return Resolved{adopted->blob_file, *digest, *size, Via::Legacy};
}

// Goes once through the older layout. Two folders with the same 10 bytes and extension give
// scanned 2, bytes_seen 20, moved 1 with 10 bytes and folded 1 with 10 bytes. A folder that cannot
// be read or adopted is passed over and the marker is still written; adopt_legacy can take that
// folder later, when its key is asked for.
MigrationReport migrate_once(const fs::path& root) {
  MigrationReport report;
  const fs::path alias_dir = root / "alias";
  const fs::path marker = alias_dir / MIGRATION_MARKER;
  struct stat st {};
  // The marker sits in the alias folder, so clear removes it too and the next launch pass goes
  // through the older layout again.
  if (::lstat(marker.c_str(), &st) == 0) {
    report.already_done = true;
    return report;
  }
  const fs::path sources = root / "sources";
  if (is_own_folder(sources)) {
    std::vector<fs::path> folders;
    for (const fs::path& p : list_dir(sources))
      if (is_dir_following(p)) folders.push_back(p);
    // Sorted by name so that, among duplicates, which folder is moved and which are folded does
    // not depend on the listing order.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const fs::path& folder : folders) {
      report.scanned += 1;
      const std::string name = folder.filename().string();
      if (!core::is_valid_utf8(name) || !is_own_folder(folder)) continue;
      auto found = legacy_source_file(folder);
      if (!found) continue;
      struct stat fst {};
      const std::uint64_t size = ::stat(found->first.c_str(), &fst) == 0 ? static_cast<std::uint64_t>(fst.st_size) : 0;
      report.bytes_seen += size;
      auto digest = sha256_file(found->first);
      if (!digest) continue;
      auto adopted = adopt_file(root, found->first, *digest, found->second);
      if (!adopted) continue;
      if (adopted->fresh) {
        report.moved += 1;
        report.bytes_moved += size;
      } else {
        report.folded += 1;
        report.bytes_folded += size;
      }
      move_derived(folder, blob_dir(root, *digest));
      cache::remove_tree(folder);
      // The folder's name is the key's hash: the alias lands where key_alias_path looks.
      (void)write_alias(alias_dir / "key" / (name + ".json"),
                        Alias{*digest, found->second, std::nullopt, std::nullopt});
    }
    ::rmdir(sources.c_str());
  }
  (void)cache::atomic_write(marker, "v1");
  return report;
}

// ================================================================= upkeep

std::string_view class_name(Class c) {
  switch (c) {
    case Class::Sources: return "sources";
    case Class::Bakes: return "bakes";
    case Class::Videos: return "videos";
    case Class::KvDerived: return "kv-derived";
    case Class::Protected: return "protected";
  }
  return "protected";
}

// Cuts the ceiling into shares that add up to 1: a ceiling of 1000 gives 700, 150, 50, 100 and 0
// in table order. The enum's value is the index, so a change to the order of Class needs the same
// change in this table.
std::uint64_t class_budget(Class c, std::uint64_t ceiling) {
  static constexpr double SHARES[] = {0.7, 0.15, 0.05, 0.1, 0.0};
  return static_cast<std::uint64_t>(SHARES[static_cast<int>(c)] * static_cast<double>(ceiling));
}

// Without a wish the highest ceiling applies. A wish outside the range is moved to the nearest
// bound, and enforce reports that as clamped.
std::uint64_t clamp_ceiling(std::optional<std::uint64_t> asked) {
  if (!asked) return CEILING_MAX_BYTES;
  return std::clamp(*asked, CEILING_MIN_BYTES, CEILING_MAX_BYTES);
}

FileTime now_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return FileTime{ts.tv_sec, ts.tv_nsec};
}

// Counts whole seconds elapsed, with one borrowed when the nanoseconds run backwards: from 100 s
// 900 ns to 102 s 100 ns is 102 - 100 - 1 = 1. A time in the future is never abandoned, so a clock
// set back does not cost a write in progress.
bool is_abandoned(FileTime mtime, FileTime now) {
  if (mtime > now) return false;
  std::int64_t whole = now.sec - mtime.sec - (now.nsec < mtime.nsec ? 1 : 0);
  return whole >= ABANDONED_AFTER_SECONDS;
}

core::Json ClassLine::to_json() const {
  core::Json j = core::Json::object();
  j["class"] = cls;
  j["bytes"] = bytes;
  j["entries"] = entries;
  j["ceiling_bytes"] = ceiling_bytes;
  j["protected"] = is_protected;
  return j;
}

core::Json class_lines_json(const std::vector<ClassLine>& rows) {
  core::Json out = core::Json::array();
  for (const auto& row : rows) out.push_back(row.to_json());
  return out;
}

core::Json EnforceReport::to_json() const {
  core::Json j = core::Json::object();
  j["evicted_entries"] = evicted_entries;
  j["freed_bytes"] = freed_bytes;
  j["remaining_bytes"] = remaining_bytes;
  j["protected_bytes"] = protected_bytes;
  j["ceiling_bytes"] = ceiling_bytes;
  j["requested_bytes"] = requested_bytes ? core::Json(*requested_bytes) : core::Json(nullptr);
  j["clamped"] = clamped;
  j["classes"] = class_lines_json(classes);
  return j;
}

core::Json ClearReport::to_json() const {
  core::Json j = core::Json::object();
  j["freed_bytes"] = freed_bytes;
  j["kept_bytes"] = kept_bytes;
  j["kept_namespaces"] = kept_namespaces;
  return j;
}

namespace {

// O_NOFOLLOW makes the open fail on a link, so an item swapped for a link after its fstatat is
// still not followed. It covers the last name only, which is why folders are opened one level at a
// time from their parent's descriptor.
constexpr int NOFOLLOW_DIR = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct FolderMeasure {
  std::uint64_t bytes = 0;
  FileTime newest;
  bool busy = false;  // an item directly inside is being written
};

// The names of an open folder, in the file system's order, without "." and "..".
std::vector<std::string> names_in(int dirfd) {
  std::vector<std::string> out;
  // Opens a second descriptor for the same folder: closedir closes this one while the caller's
  // stays open, and each listing starts at the beginning.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

bool is_protected_namespace(std::string_view name) {
  return std::find(PROTECTED_NAMESPACES.begin(), PROTECTED_NAMESPACES.end(), name) != PROTECTED_NAMESPACES.end();
}

// One pass over the cache root gives everything upkeep and the status need: the totals of
// every item, the entries of each class with their size, last use and whether a write is in
// progress in them, and (when sweeping) the abandoned writes removed on the way. Nothing is
// reached through a link: a link where one of our folders belongs is counted as a file of its
// own size when measuring, and removed when sweeping.
class Survey {
 public:
  // A time given means sweeping as of that moment; none means measuring only. The root is kept by
  // reference and must outlive the object, and run hands the census out by move, so one object
  // serves one run.
  Survey(const fs::path& root, std::optional<FileTime> sweep_now) : root_(root), now_(sweep_now) {}

  Census run() {
    cache::DirFd top = cache::open_dir(root_);
    if (!top) return std::move(census_);
    std::vector<std::string> names = names_in(top.get());
    // The class folders first, in a fixed order (eviction breaks ties of age by this order).
    static constexpr std::string_view ORDER[] = {"tmp", "blobs", "sources", "bakes", "videos", "kv", "alias"};
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      auto rank = [](const std::string& n) {
        return std::find(std::begin(ORDER), std::end(ORDER), n) - std::begin(ORDER);
      };
      return rank(a) < rank(b);
    });
    for (const std::string& name : names) top_item(top.get(), name);
    if (sweeping()) ::unlinkat(top.get(), "sources", AT_REMOVEDIR);  // only when empty
    return std::move(census_);
  }

 private:
  bool sweeping() const { return now_.has_value(); }

  void count(const struct stat& st) {
    census_.bytes += static_cast<std::uint64_t>(st.st_size);
    census_.files += 1;
  }

  // Removes an abandoned write of ours; true when it is gone (it then counts nowhere).
  bool reap(int dirfd, const char* name, const struct stat& st) {
    if (!sweeping() || !S_ISREG(st.st_mode)) return false;
    const std::string_view n = name;
    // Takes a hidden .tmp name or the bake's own temporary name; a file such as notes.tmp is left
    // by this function however old it is.
    const bool ours = (n.starts_with(".") && is_tmp_name(n)) || n == "baked.wav.tmp";
    if (!ours || !is_abandoned(mtime_of(st), *now_) || ::unlinkat(dirfd, name, 0) != 0) return false;
    census_.reaped_bytes += static_cast<std::uint64_t>(st.st_size);
    return true;
  }

  // A link where one of our folders belongs: never followed; gone after a sweep.
  bool stray_link(int dirfd, const std::string& name, const fs::path& where, const struct stat& st) {
    if (!S_ISLNK(st.st_mode)) return false;
    if (!sweeping()) {
      count(st);
      return true;
    }
    if (::unlinkat(dirfd, name.c_str(), 0) == 0)
      core::log(LOG_TARGET, core::Level::Warn, "cache: removed a link where a folder belongs: {}",
                core::to_valid_utf8((where / name).string()));
    return true;
  }

  // A folder whose items count in the totals only.
  void plain(cache::DirFd fd) {
    // reap serves as the skip test: a file it removes is left out of the count, and when measuring
    // it accepts nothing.
    cache::walk_files_in(
        std::move(fd), [&](const cache::WalkItem& i) { return reap(i.dir_fd, i.name, i.st); },
        [&](const cache::WalkItem& i) { count(i.st); });
  }
  void plain_at(int dirfd, const char* name) { plain(cache::DirFd(::openat(dirfd, name, NOFOLLOW_DIR))); }

  // An entry folder: its bytes and newest time leave writes in progress out (".tmp" items, with
  // all below them); one directly inside makes the entry busy.
  FolderMeasure entry_folder(cache::DirFd fd) {
    // Say an entry holds a source of 100 bytes and a fresh .x.tmp of 30: the totals grow by 130,
    // the entry measures 100 and is busy, so eviction passes it by.
    FolderMeasure m;
    auto skip = [&](const cache::WalkItem& i) {
      // Reaping comes before the busy test, so an abandoned write removed in this sweep no longer
      // shields its entry.
      if (reap(i.dir_fd, i.name, i.st)) return true;
      if (!is_tmp_name(i.name)) return false;
      if (i.depth == 1) m.busy = true;
      // A temporary folder is counted by a walk of its own, because the true returned below keeps
      // the outer walk out of it.
      if (S_ISDIR(i.st.st_mode)) plain_at(i.dir_fd, i.name);
      else count(i.st);
      return true;
    };
    cache::walk_files_in(std::move(fd), skip, [&](const cache::WalkItem& i) {
      count(i.st);
      m.bytes += static_cast<std::uint64_t>(i.st.st_size);
      // The newest file decides, so the fresh .accessed marker of a used blob makes the whole
      // entry young.
      m.newest = std::max(m.newest, mtime_of(i.st));
    });
    return m;
  }

  // Items of a class folder (or a shard of one): each folder is an entry. Folders of the older
  // layout (`legacy`) that hold nothing worth keeping go first.
  void entries_in(int dirfd, const fs::path& where, Class cls, bool legacy = false) {
    for (const std::string& name : names_in(dirfd)) {
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode) && sweeping()) {
        // Counted as an entry given up, so the sweep's answer shows it.
        if (::unlinkat(dirfd, name.c_str(), 0) == 0) {
          census_.stray_entries += 1;
          census_.stray_bytes += static_cast<std::uint64_t>(st.st_size);
        }
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        count(st);
        continue;
      }
      cache::DirFd sub(::openat(dirfd, name.c_str(), NOFOLLOW_DIR));
      if (!sub) continue;
      // Tried before the measuring, since entry_folder could reap the same files one by one and
      // leave the empty folder behind.
      if (legacy && sweeping() && reap_legacy(dirfd, name, sub.get())) continue;
      FolderMeasure m = entry_folder(std::move(sub));
      census_.entries.push_back(Entry{where / name, m.newest, m.bytes, true, m.busy, cls});
    }
  }

  // A folder of the older layout left with nothing, or with nothing but abandoned writes, goes.
  bool reap_legacy(int sources_fd, const std::string& name, int fd) {
    // Reads now_ without a check, so it may be called only while sweeping. One child that is not
    // an abandoned temporary file is enough to keep the whole folder.
    std::uint64_t bytes = 0;
    bool abandoned = true;
    const auto children = names_in(fd);
    for (const std::string& c : children) {
      struct stat st {};
      if (!is_tmp_name(c) || ::fstatat(fd, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          !is_abandoned(mtime_of(st), *now_)) {
        abandoned = false;
        break;
      }
      bytes += static_cast<std::uint64_t>(st.st_size);
    }
    // AT_REMOVEDIR removes the folder only if it is still empty, so a file that arrived after the
    // listing is kept.
    if (children.empty()) {
      ::unlinkat(sources_fd, name.c_str(), AT_REMOVEDIR);
      return true;
    }
    if (!abandoned || !cache::remove_at(sources_fd, name.c_str())) return false;
    census_.reaped_bytes += bytes;
    return true;
  }

  void namespaces_in(int kv_fd, const fs::path& where) {
    for (const std::string& ns : names_in(kv_fd)) {
      struct stat st {};
      if (::fstatat(kv_fd, ns.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || stray_link(kv_fd, ns, where, st)) continue;
      if (!S_ISDIR(st.st_mode)) {
        count(st);
        continue;
      }
      cache::DirFd sub(::openat(kv_fd, ns.c_str(), NOFOLLOW_DIR));
      if (!sub) continue;
      // The namespace's name decides for all its files. Each file then becomes an entry with its
      // own time, so derived records are evicted one by one.
      const Class cls = is_protected_namespace(core::to_valid_utf8(ns)) ? Class::Protected : Class::KvDerived;
      for (const std::string& name : names_in(sub.get())) {
        struct stat est {};
        if (::fstatat(sub.get(), name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0 || reap(sub.get(), name.c_str(), est))
          continue;
        if (S_ISDIR(est.st_mode)) {
          plain_at(sub.get(), name.c_str());
          continue;
        }
        count(est);
        census_.entries.push_back(Entry{where / ns / name, mtime_of(est), static_cast<std::uint64_t>(est.st_size),
                                        false, is_tmp_name(name), cls});
      }
    }
  }

  // Kept originals only count, never evicted. Their folders are opened by name below the store,
  // so a link in the place of ".keys" or a media folder, or in place of a key file, is removed
  // by a sweep. A media folder's own "source.<ext>" link is the kept original itself and stays.
  void kept_originals(int store_fd, const fs::path& where) {
    for (const std::string& name : names_in(store_fd)) {
      struct stat st {};
      if (::fstatat(store_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || stray_link(store_fd, name, where, st))
        continue;
      if (!S_ISDIR(st.st_mode)) {
        if (!reap(store_fd, name.c_str(), st)) count(st);
        continue;
      }
      cache::DirFd sub(::openat(store_fd, name.c_str(), NOFOLLOW_DIR));
      if (!sub) continue;
      if (name != ".keys") {
        plain(std::move(sub));
        continue;
      }
      for (const std::string& key : names_in(sub.get())) {
        struct stat kst {};
        if (::fstatat(sub.get(), key.c_str(), &kst, AT_SYMLINK_NOFOLLOW) != 0 ||
            stray_link(sub.get(), key, where / name, kst))
          continue;
        if (S_ISDIR(kst.st_mode)) plain_at(sub.get(), key.c_str());
        else if (!reap(sub.get(), key.c_str(), kst)) count(kst);
      }
    }
  }

  // Downloads in flight that nobody finished go whole; the rest only counts.
  void tmp_items(int tmp_fd) {
    for (const std::string& name : names_in(tmp_fd)) {
      struct stat st {};
      if (::fstatat(tmp_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // The item's own time decides, also for a whole folder. A younger item goes on to be
      // counted, with reap still looking at the files inside it.
      if (sweeping() && is_abandoned(mtime_of(st), *now_)) {
        if (cache::remove_at(tmp_fd, name.c_str())) census_.reaped_bytes += static_cast<std::uint64_t>(st.st_size);
        continue;
      }
      if (S_ISDIR(st.st_mode)) plain_at(tmp_fd, name.c_str());
      else if (!reap(tmp_fd, name.c_str(), st)) count(st);
    }
  }

  void top_item(int top, const std::string& name) {
    struct stat st {};
    if (::fstatat(top, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // Only under these names is a link taken for a misplaced folder; a link under another name is
    // counted like a file and stays.
    const bool ours = name == "tmp" || name == "blobs" || name == "sources" || name == "bakes" || name == "videos" ||
                      name == "kv" || name == "alias" || name == "local-originals";
    if (ours && stray_link(top, name, root_, st)) return;
    if (!S_ISDIR(st.st_mode)) {
      if (!reap(top, name.c_str(), st)) count(st);
      return;
    }
    cache::DirFd sub(::openat(top, name.c_str(), NOFOLLOW_DIR));
    if (!sub) return;
    const fs::path where = root_ / name;
    if (name == "tmp") {
      tmp_items(sub.get());
    } else if (name == "blobs") {
      for (const std::string& shard : names_in(sub.get())) {
        struct stat sst {};
        if (::fstatat(sub.get(), shard.c_str(), &sst, AT_SYMLINK_NOFOLLOW) != 0 ||
            stray_link(sub.get(), shard, where, sst))
          continue;
        if (!S_ISDIR(sst.st_mode)) {
          count(sst);
          continue;
        }
        cache::DirFd shard_fd(::openat(sub.get(), shard.c_str(), NOFOLLOW_DIR));
        if (shard_fd) entries_in(shard_fd.get(), where / shard, Class::Sources);
      }
    } else if (name == "sources") {
      entries_in(sub.get(), where, Class::Sources, true);
    } else if (name == "bakes") {
      entries_in(sub.get(), where, Class::Bakes);
    } else if (name == "videos") {
      entries_in(sub.get(), where, Class::Videos);
    } else if (name == "kv") {
      namespaces_in(sub.get(), where);
    } else if (name == "local-originals") {
      kept_originals(sub.get(), where);
    } else if (name == "alias") {
      FolderMeasure m = entry_folder(std::move(sub));
      // The whole alias folder is one entry, both busy and protected, so that no eviction takes
      // it; enforce trims the aliases inside it after an eviction.
      if (m.bytes > 0) census_.entries.push_back(Entry{where, m.newest, m.bytes, true, true, Class::Protected});
    } else {
      // Folders without a class, person-cutouts among them, add to the totals but to no class
      // line, and are not evicted.
      plain(std::move(sub));
    }
  }

  const fs::path& root_;
  std::optional<FileTime> now_;
  Census census_;
};

std::vector<ClassLine> class_lines(const std::vector<Entry>& entries, const std::vector<bool>* alive,
                                   std::uint64_t ceiling) {
  // The rows are laid out by CLASSES and then indexed by the enum's value, so the two orders must
  // agree. A null alive counts each entry; enforce passes its flags to leave the evicted ones out.
  std::vector<ClassLine> rows;
  for (Class c : CLASSES)
    rows.push_back(ClassLine{std::string(class_name(c)), 0, 0, class_budget(c, ceiling), c == Class::Protected});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (alive && !(*alive)[i]) continue;
    auto& row = rows[static_cast<int>(entries[i].cls)];
    row.bytes += entries[i].bytes;
    row.entries += 1;
  }
  return rows;
}

}  // namespace

// Without a time this changes nothing on disk; with one it removes abandoned writes and stray
// links as it counts.
Census survey(const fs::path& root, std::optional<FileTime> sweep_now) { return Survey(root, sweep_now).run(); }

std::pair<std::uint64_t, FileTime> dir_size_and_mtime(const fs::path& folder) {
  std::uint64_t bytes = 0;
  FileTime newest;
  // Temporary items are left out with everything below them, as in an entry's own measure. The
  // walk visits no folders, so a folder's own time has no say.
  cache::walk_files(
      folder, [](const cache::WalkItem& i) { return is_tmp_name(i.name); },
      [&](const cache::WalkItem& i) {
        bytes += static_cast<std::uint64_t>(i.st.st_size);
        newest = std::max(newest, mtime_of(i.st));
      });
  return {bytes, newest};
}

std::vector<ClassLine> measure_against(const fs::path& root, std::uint64_t ceiling) {
  return class_lines(survey(root, std::nullopt).entries, nullptr, ceiling);
}

std::vector<ClassLine> Census::classes(std::uint64_t ceiling) const { return class_lines(entries, nullptr, ceiling); }

bool remove_entry(const fs::path& root, const Entry& entry) {
  if (entry.cls == Class::Protected) return false;
  return cache::remove_below(root, entry.path);
}

namespace {

// The order in which classes give way: sources first, derived files after.
constexpr Class EVICTION_ORDER[] = {Class::Sources, Class::Videos, Class::Bakes, Class::KvDerived};

// The working state of one enforce. alive runs parallel to entries, and entries are not erased, so
// an index stays valid throughout. total falls as entries go and is shared by both rounds of
// eviction.
struct Sweep {
  const fs::path& root;
  std::vector<Entry> entries;
  std::vector<bool> alive;
  std::uint64_t total = 0;
  std::uint64_t evicted = 0;
  std::uint64_t evicted_bytes = 0;

  std::uint64_t class_bytes(Class c) const {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (alive[i] && entries[i].cls == c) sum += entries[i].bytes;
    return sum;
  }

  // Walks the list once, oldest first, evicting entries of the class while `over` holds.
  template <typename Over>
  void evict_class(Class c, std::uint64_t& class_size, Over over) {
    // class_size is the variable that over reads in the first round, so each removal brings the
    // loop nearer its end. With a budget of 700 and entries of 400, 350 and 200 bytes, oldest
    // first, 950 is over, the 400 goes, and 550 ends the loop.
    for (std::size_t i = 0; i < entries.size() && over(); ++i) {
      const Entry& e = entries[i];
      // Busy entries and ones that could not be removed stay alive and counted, so the loop goes
      // on to younger entries to make up for them.
      if (!alive[i] || e.cls != c || e.busy || !remove_entry(root, e)) continue;
      alive[i] = false;
      evicted += 1;
      evicted_bytes += e.bytes;
      // The sizes are unsigned; min keeps the subtraction from wrapping below zero.
      class_size -= std::min(class_size, e.bytes);
      total -= std::min(total, e.bytes);
    }
  }
};

// Aliases whose blob went with this sweep (or that no longer read) are dropped; the bytes of
// the alias files removed.
std::uint64_t drop_dangling_aliases(const fs::path& root) {
  std::uint64_t dropped = 0;
  cache::DirFd top = cache::open_dir(root);
  if (!top) return 0;
  for (const char* kind : {"key", "url"}) {
    cache::DirFd dir = cache::open_dir_below(top.get(), fs::path("alias") / kind);
    if (!dir) continue;
    for (const std::string& name : names_in(dir.get())) {
      if (fs::path(name).extension() != ".json") continue;
      auto bytes = core::read_file_at(dir.get(), name);
      std::optional<Alias> a = bytes ? parse_alias(*bytes) : std::nullopt;
      if (a && present_size(blob_file(root, a->digest, a->ext))) continue;
      struct stat st {};
      // Looked up before the unlink because the size is needed afterwards, and a folder with such
      // a name is left alone.
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
          ::unlinkat(dir.get(), name.c_str(), 0) == 0 && !is_tmp_name(name))
        dropped += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return dropped;
}

}  // namespace

EnforceReport enforce(const fs::path& root, std::optional<std::uint64_t> asked) {
  return enforce(root, asked, now_time());
}

EnforceReport enforce(const fs::path& root, std::optional<std::uint64_t> asked, FileTime now) {
  EnforceReport report;
  report.ceiling_bytes = clamp_ceiling(asked);
  report.requested_bytes = asked;
  report.clamped = asked && *asked != report.ceiling_bytes;

  Census census = survey(root, now);
  Sweep sweep{root, std::move(census.entries), {}, 0, 0, 0};
  // Oldest first, as evict_class expects; entries of the same time keep the survey's order. The
  // alive flags go by index, so they are set up only after this sort.
  std::stable_sort(sweep.entries.begin(), sweep.entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  sweep.alive.assign(sweep.entries.size(), true);
  // total covers entries only, so folders without a class do not weigh against the ceiling.
  for (const Entry& e : sweep.entries) {
    sweep.total += e.bytes;
    if (e.cls == Class::Protected) report.protected_bytes += e.bytes;
  }

  // First round: each class is brought within its own share, even when the cache as a whole is
  // under the ceiling.
  for (Class c : EVICTION_ORDER) {
    std::uint64_t size = sweep.class_bytes(c);
    const std::uint64_t budget = class_budget(c, report.ceiling_bytes);
    sweep.evict_class(c, size, [&] { return size > budget; });
  }
  // Second round: the shares add up to the ceiling, so it is still exceeded only when protected
  // entries, or ones that could not be evicted, take up the room. Sources give way first, even
  // when they are within their budget.
  for (Class c : EVICTION_ORDER) {
    std::uint64_t size = sweep.class_bytes(c);
    sweep.evict_class(c, size, [&] { return sweep.total > report.ceiling_bytes; });
  }
  if (sweep.evicted_bytes > 0) {
    // The alias folder is one entry: what the drop took from it leaves its class line.
    std::uint64_t dropped = drop_dangling_aliases(root);
    const fs::path alias = root / "alias";
    for (std::size_t i = 0; i < sweep.entries.size() && dropped > 0; ++i) {
      Entry& e = sweep.entries[i];
      if (!sweep.alive[i] || e.path != alias) continue;
      // Held to the entry's measured bytes, as more aliases may have been written since the
      // survey.
      const std::uint64_t cut = std::min(dropped, e.bytes);
      e.bytes -= cut;
      if (e.bytes == 0) sweep.alive[i] = false;
    }
  }

  // Stray links count as evicted, so a sweep that removed nothing else can still make this more
  // than zero and bring out the callers' log line.
  report.evicted_entries = sweep.evicted + census.stray_entries;
  report.freed_bytes = census.reaped_bytes + census.stray_bytes + sweep.evicted_bytes;
  report.remaining_bytes = sweep.total;
  report.classes = class_lines(sweep.entries, &sweep.alive, report.ceiling_bytes);
  return report;
}

// Removes the media, alias and tmp folders whole, whatever their age, then the namespaces that are
// not on the keep list. Folders it does not name, local-originals among them, stay.
ClearReport clear(const fs::path& root) {
  ClearReport report;
  cache::DirFd top = cache::open_dir(root);
  if (!top) return report;
  // Links where these folders belong go as links; what they point at is neither counted nor touched.
  auto folder_bytes = [](int dirfd, const char* name) -> std::optional<std::uint64_t> {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // Zero and not an empty answer: the link is still to be removed, whereas an empty answer makes
    // the loops leave the name alone.
    if (S_ISLNK(st.st_mode)) return 0;
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    cache::DirFd sub(::openat(dirfd, name, NOFOLLOW_DIR));
    if (!sub) return std::nullopt;
    std::uint64_t bytes = 0;
    cache::walk_files_at(
        sub.get(), [](const cache::WalkItem& i) { return is_tmp_name(i.name); },
        [&](const cache::WalkItem& i) { bytes += static_cast<std::uint64_t>(i.st.st_size); });
    return bytes;
  };
  for (const char* name : {"blobs", "sources", "bakes", "videos", "alias", "tmp", "person-cutouts"}) {
    // Measured first, since nothing is left to measure afterwards, and added only when the removal
    // succeeded.
    const auto bytes = folder_bytes(top.get(), name);
    if (bytes && cache::remove_at(top.get(), name)) report.freed_bytes += *bytes;
  }
  // With a link of this name gone, the open below finds no folder and the loop runs over an empty
  // list.
  struct stat kst {};
  if (::fstatat(top.get(), "kv", &kst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(kst.st_mode))
    ::unlinkat(top.get(), "kv", 0);
  cache::DirFd kv = cache::open_dir_below(top.get(), "kv");
  for (const std::string& ns : kv ? names_in(kv.get()) : std::vector<std::string>()) {
    const auto bytes = folder_bytes(kv.get(), ns.c_str());
    if (!bytes) continue;
    const std::string name = core::to_valid_utf8(ns);
    struct stat st {};
    // Looked at again because folder_bytes answers 0 both for a link and for an empty folder; a
    // link under a kept name is removed, not kept.
    const bool link = ::fstatat(kv.get(), ns.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    const bool keeps =
        std::find(CLEAR_KEEPS_NAMESPACES.begin(), CLEAR_KEEPS_NAMESPACES.end(), name) != CLEAR_KEEPS_NAMESPACES.end();
    if (keeps && !link) {
      report.kept_bytes += *bytes;
      report.kept_namespaces.push_back(name);
    } else if (cache::remove_at(kv.get(), ns.c_str())) {
      report.freed_bytes += *bytes;
    }
  }
  std::sort(report.kept_namespaces.begin(), report.kept_namespaces.end());
  return report;
}

// Hands the sweep to the blocking pool and does not wait for it. Without a cache folder there is
// nothing to sweep, and none is created.
void enforce_after_pass(const fs::path& data_dir) {
  const fs::path root = cache::cache_root_path(data_dir);
  if (!is_dir_following(root)) return;
  // The work holds its own copy of root, since it may run after this function has returned.
  core::runtime().spawn_blocking([root] {
    EnforceReport r = enforce(root, std::nullopt);
    if (r.evicted_entries > 0)
      core::log(LOG_TARGET, core::Level::Info, "cache: pass boundary evicted {} entries, freed {} bytes, {} under {}",
                r.evicted_entries, r.freed_bytes, r.remaining_bytes, r.ceiling_bytes);
  });
}

void launch_cache_pass(const fs::path& data_dir) {
  const fs::path root = cache::cache_root_path(data_dir);
  if (!is_dir_following(root)) return;
  // Migration comes first, so sources of the older layout are weighed as blobs, with duplicates
  // already folded, before an entry is evicted.
  MigrationReport m = migrate_once(root);
  if (m.folded > 0)
    core::log(LAUNCH_LOG_TARGET, core::Level::Info, "cache: folded {} duplicate source entries, reclaimed {} bytes",
              m.folded, m.bytes_folded);
  EnforceReport r = enforce(root, std::nullopt);
  if (r.evicted_entries > 0)
    core::log(LAUNCH_LOG_TARGET, core::Level::Info, "cache: evicted {} entries, freed {} bytes, {} remaining under {}",
              r.evicted_entries, r.freed_bytes, r.remaining_bytes, r.ceiling_bytes);
}

// cache_root creates a missing root, so a cache not used yet gives a report with nothing evicted
// and not an error.
core::Result<EnforceReport> cache_enforce_limit(const fs::path& data_dir, std::optional<std::uint64_t> max_bytes) {
  auto root = cache::cache_root(data_dir);
  if (!root) return core::err(root.error());
  return enforce(*root, max_bytes);
}

core::Result<ClearReport> cache_clear(const fs::path& data_dir) {
  auto root = cache::cache_root(data_dir);
  if (!root) return core::err(root.error());
  // A bake rendering now would write into the folder being cleared: it stops first.
  audio_cache::stop_bakes();
  return clear(*root);
}

namespace command {

core::Result<EnforceReport> cache_enforce_limit(std::optional<std::uint64_t> max_bytes) {
  return cache::with_data_dir([&](const fs::path& data) {
    return cache::finished_or("evict join error", [&] { return cache_tree::cache_enforce_limit(data, max_bytes); });
  });
}

core::Result<ClearReport> cache_clear() {
  return cache::with_data_dir([](const fs::path& data) {
    // data is captured by reference, which holds because finished_or runs the work before it
    // returns.
    return cache::finished_or("clear join", [&] { return cache_tree::cache_clear(data); });
  });
}

}  // namespace command

}  // namespace marlow::cache_tree
