#include "media/local_originals.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "core/child.hpp"
#include "core/file_io.hpp"
#include "core/hashing.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "media/editor_local.hpp"

namespace marlow::local_originals {
namespace {

using core::Json;

constexpr std::string_view LOG_TARGET = "marlow::local_originals";
constexpr std::string_view MOVED = "the file is no longer where it was on this Mac; add it again";
constexpr std::string_view CHANGED = "the file changed on disk since it was added; add it again";
constexpr std::string_view NOT_BOUND = "this clip's file is not kept on this Mac";
constexpr std::string_view UNWRITTEN = "the clip's place could not be written";
// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t RECORD_CAP = 64 * 1024;

bool ext_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool valid_ext(std::string_view ext) {
  return !ext.empty() && ext.size() <= 8 && std::all_of(ext.begin(), ext.end(), ext_char);
}

std::optional<std::uint64_t> u64_of(const Json& j) {
  auto v = core::read_u64(j);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<Bound> record_of(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"media_id", "path", "bytes", "mtime_ms", "file_id", "ext", "keys"})
    if (!j.contains(key)) return std::nullopt;
  Bound b;
  const Json& id = j["file_id"];
  if (!j["media_id"].is_string() || !j["path"].is_string() || !j["ext"].is_string() || !j["keys"].is_array() ||
      !id.is_array() || id.size() != 2)
    return std::nullopt;
  auto bytes = u64_of(j["bytes"]), mtime = u64_of(j["mtime_ms"]), dev = u64_of(id[0]), ino = u64_of(id[1]);
  if (!bytes || !mtime || !dev || !ino) return std::nullopt;
  b.media_id = j["media_id"].get<std::string>();
  b.path = j["path"].get<std::string>();
  b.ext = j["ext"].get<std::string>();
  // The extension names the link inside the media folder: a record that would point it
  // anywhere else is not one this program wrote.
  if (!valid_ext(b.ext)) return std::nullopt;
  for (const auto& k : j["keys"]) {
    if (!k.is_string()) return std::nullopt;
    b.keys.push_back(k.get<std::string>());
  }
  b.bytes = *bytes;
  b.mtime_ms = *mtime;
  b.dev = *dev;
  b.ino = *ino;
  return b;
}

std::mutex& jobs_lock() {
  static std::mutex* m = new std::mutex();  // never destroyed: encodes may still end at exit
  return *m;
}
std::map<std::string, SmallJob, std::less<>>& jobs() {
  static auto* table = new std::map<std::string, SmallJob, std::less<>>();
  return *table;
}

// The store's folders are opened from the cache root one part at a time, never through a link:
// a link where "local-originals", ".keys" or a media folder belongs leads outside the cache.
cache::DirFd open_store(const fs::path& root, const fs::path& rel = {}) {
  cache::DirFd top = cache::open_dir(root);
  if (!top) return top;
  return cache::open_dir_below(top.get(), fs::path(FOLDER) / rel);
}

// A link where one of the store's folders belongs was never ours: it is removed (the link only,
// never what it points at) and logged. True when there was one.
bool drop_link(int parent, const fs::path& shown, const std::string& name) {
  struct stat st{};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
  if (::unlinkat(parent, name.c_str(), 0) == 0)
    core::log(LOG_TARGET, core::Level::Warn, "removed a link where a folder belongs: {}",
              core::to_valid_utf8((shown / name).string()));
  return true;
}

// The folder `name` in an open folder, made when missing, a link in its place dropped first.
cache::DirFd own_folder(int parent, const fs::path& shown, const std::string& name) {
  drop_link(parent, shown, name);
  return cache::open_dir_below(parent, name, true);
}

std::optional<Bound> record_in(int media_fd, std::string_view media_id) {
  auto text = core::read_file_at(media_fd, RECORD, RECORD_CAP);
  if (!text) return std::nullopt;
  auto json = core::parse_json(*text);
  if (!json) return std::nullopt;
  auto record = record_of(*json);
  if (!record || record->media_id != media_id) return std::nullopt;
  return record;
}

void forget_keys_in(int keys_fd, const Bound& r) {
  for (const auto& key : r.keys) {
    const std::string name = core::sha256_hex(key);
    auto named = core::read_file_at(keys_fd, name, 64);
    // A key taken over by another media since stays with it.
    if (named && *named == r.media_id) ::unlinkat(keys_fd, name.c_str(), 0);
  }
}

template <typename T>
core::Result<T, Refusal> guarded(std::string code, std::string_view sentence,
                                 const std::function<core::Result<T, Refusal>()>& work) {
  try {
    return work();
  } catch (...) {
    return core::Err{refuse(std::move(code), "", sentence)};
  }
}

}  // namespace

Json Bound::to_json() const {
  Json j = Json::object();
  j["media_id"] = media_id;
  j["path"] = path;
  j["bytes"] = bytes;
  j["mtime_ms"] = mtime_ms;
  j["file_id"] = Json::array({dev, ino});
  j["ext"] = ext;
  j["keys"] = keys;
  return j;
}

// ---- paths ----

fs::path originals_dir(const fs::path& root) { return root / FOLDER; }
fs::path media_dir(const fs::path& root, std::string_view media_id) { return originals_dir(root) / media_id; }
fs::path link_path(const fs::path& root, const Bound& r) { return media_dir(root, r.media_id) / ("source." + r.ext); }
fs::path small_path(const fs::path& root, std::string_view media_id) { return media_dir(root, media_id) / SMALL; }
fs::path key_file(const fs::path& root, std::string_view key) {
  return originals_dir(root) / KEYS_FOLDER / core::sha256_hex(key);
}

// ---- the store ----

Refusal refuse(std::string code, std::string field, std::string_view sentence) {
  return editor_local::refuse(std::move(code), std::move(field), sentence);
}

core::Result<fs::path, Refusal> root_of() {
  auto root = cache::cache_root();
  if (!root) return core::Err{refuse("cache_unavailable", "", "this Mac has no place to keep clips")};
  return std::move(*root);
}

bool valid_media_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::optional<Refusal> check_media(std::string_view media_id) {
  if (valid_media_id(media_id)) return std::nullopt;
  return refuse("bad_id", "media_id", "media_id is not 1 to 64 of A-Z, a-z, 0-9, - and _");
}

std::string link_ext(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return "mov";
  const std::string ext = core::ascii_lower(name.substr(dot + 1));
  return valid_ext(ext) ? ext : "mov";
}

std::optional<Bound> read_record(const fs::path& root, std::string_view media_id) {
  if (!valid_media_id(media_id)) return std::nullopt;
  cache::DirFd media = open_store(root, media_id);
  if (!media) return std::nullopt;
  return record_in(media.get(), media_id);
}

std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::optional<std::string> still_there(const Bound& r) {
  struct stat st{};
  if (::stat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "file_missing";
  if (static_cast<std::uint64_t>(st.st_size) != r.bytes || mtime_ms(st) != r.mtime_ms) return "file_changed";
  if ((r.dev != 0 || r.ino != 0) &&
      (static_cast<std::uint64_t>(st.st_dev) != r.dev || static_cast<std::uint64_t>(st.st_ino) != r.ino))
    return "file_changed";
  return std::nullopt;
}

void forget_keys(const fs::path& root, const Bound& r) {
  if (cache::DirFd keys = open_store(root, KEYS_FOLDER)) forget_keys_in(keys.get(), r);
}

std::optional<Refusal> check_keys(const std::vector<std::string>& keys) {
  for (std::size_t i = 0; i < keys.size() && i < MAX_KEYS; ++i) {
    if (keys[i].size() > MAX_KEY_BYTES)
      return refuse("bad_param", "keys", fmt::format("a key is longer than {} bytes", MAX_KEY_BYTES));
    if (!core::is_valid_utf8(keys[i])) return refuse("bad_param", "keys", "a key is not UTF-8 text");
  }
  return std::nullopt;
}

core::Result<Bound, Refusal> bind_in(const fs::path& root, const std::string& media_id, const std::string& path,
                                     std::uint64_t bytes, std::uint64_t mtime, std::uint64_t dev, std::uint64_t ino,
                                     const std::vector<std::string>& keys) {
  if (auto bad = check_media(media_id)) return core::Err{*bad};
  if (auto bad = check_keys(keys)) return core::Err{*bad};
  Bound r{media_id, path, bytes, mtime, dev, ino, link_ext(path), {}};
  for (std::size_t i = 0; i < keys.size() && i < MAX_KEYS; ++i) r.keys.push_back(keys[i]);
  if (auto code = still_there(r))
    return core::Err{refuse(*code, "token", *code == "file_changed" ? CHANGED : MOVED)};
  // Everything that can refuse the new record is settled before the old binding is touched:
  // a path JSON cannot carry, or a record too long to be read back, leaves the old one whole.
  if (!core::is_valid_utf8(path)) return core::Err{refuse("cache_unavailable", "", UNWRITTEN)};
  const std::string text = core::dump_compact(r.to_json());
  if (text.size() > RECORD_CAP)
    return core::Err{refuse("bad_param", "keys", "the keys and the path are too long to keep together")};

  forget_small_job(media_id);
  const auto no_room = [] { return core::Err{refuse("cache_unavailable", "", "this Mac has no room to keep the clip's place")}; };
  cache::DirFd top = cache::open_dir(root);
  if (!top) return no_room();
  const fs::path store_shown = originals_dir(root);
  cache::DirFd store = own_folder(top.get(), root, std::string(FOLDER));
  if (!store) return no_room();
  cache::DirFd keys_fd = own_folder(store.get(), store_shown, std::string(KEYS_FOLDER));
  if (cache::DirFd old = cache::open_dir_below(store.get(), media_id))
    if (auto previous = record_in(old.get(), media_id); previous && keys_fd) forget_keys_in(keys_fd.get(), *previous);
  // Removed below the store's own folder: an old link (or a link in the folder's place) goes
  // as a link, the user's file stays as it is.
  cache::remove_at(store.get(), media_id.c_str());
  cache::DirFd media = own_folder(store.get(), store_shown, media_id);
  if (!media || !keys_fd) return no_room();
  const std::string link_name = "source." + r.ext;
  if (::symlinkat(path.c_str(), media.get(), link_name.c_str()) != 0)
    return core::Err{refuse("cache_unavailable", "", "this Mac could not keep the clip's place")};
  if (!cache::atomic_write_at(media.get(), media_dir(root, media_id), std::string(RECORD), text, {.sync_folder = true}))
    return core::Err{refuse("cache_unavailable", "", UNWRITTEN)};
  for (const auto& key : r.keys)
    (void)cache::atomic_write_at(keys_fd.get(), store_shown / KEYS_FOLDER, core::sha256_hex(key), media_id,
                                 {.sync_folder = true});
  core::log(LOG_TARGET, core::Level::Info, "kept the original of media {} ({} keys)", media_id, r.keys.size());
  return r;
}

void forget_in(const fs::path& root, const std::string& media_id) {
  forget_small_job(media_id);
  if (!valid_media_id(media_id)) return;
  cache::DirFd top = cache::open_dir(root);
  const std::string folder(FOLDER);
  if (!top || drop_link(top.get(), root, folder)) return;
  cache::DirFd store = cache::open_dir_below(top.get(), folder);
  if (!store) return;
  const fs::path shown = originals_dir(root);
  drop_link(store.get(), shown, std::string(KEYS_FOLDER));
  if (cache::DirFd media = cache::open_dir_below(store.get(), media_id)) {
    if (auto r = record_in(media.get(), media_id))
      if (cache::DirFd keys = cache::open_dir_below(store.get(), KEYS_FOLDER)) forget_keys_in(keys.get(), *r);
  }
  // A link in the media folder's place goes as a link.
  cache::remove_at(store.get(), media_id.c_str());
}

// ---- lookups for the cache ----

std::optional<std::pair<fs::path, std::uint64_t>> source_for_key(const fs::path& root, std::string_view key) {
  cache::DirFd keys = open_store(root, KEYS_FOLDER);
  if (!keys) return std::nullopt;
  auto named = core::read_file_at(keys.get(), core::sha256_hex(key), 64);
  if (!named || !valid_media_id(*named)) return std::nullopt;
  cache::DirFd media = open_store(root, *named);
  if (!media) return std::nullopt;
  auto r = record_in(media.get(), *named);
  if (!r || still_there(*r)) return std::nullopt;
  struct stat st{};
  if (::fstatat(media.get(), ("source." + r->ext).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
    return std::nullopt;
  return std::pair{link_path(root, *r), r->bytes};
}

core::Result<editor_local::OpenFile, std::string> open_small(const fs::path& root, std::string_view media_id) {
  if (!valid_media_id(media_id)) return core::Err{std::string("file_missing")};
  cache::DirFd media = open_store(root, media_id);
  if (!media) return core::Err{std::string("file_missing")};
  editor_local::OpenFile file(
      ::openat(media.get(), std::string(SMALL).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return core::Err{std::string("file_missing")};
  ::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

core::Result<editor_local::OpenFile, std::string> open_original(const Bound& r) {
  // A FIFO or device put in the file's place is opened without waiting and then refused.
  editor_local::OpenFile file(::open(r.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return core::Err{std::string("file_missing")};
  // The open file itself is judged against the record, so what is read is what was checked.
  if (static_cast<std::uint64_t>(st.st_size) != r.bytes || mtime_ms(st) != r.mtime_ms)
    return core::Err{std::string("file_changed")};
  if ((r.dev != 0 || r.ino != 0) &&
      (static_cast<std::uint64_t>(st.st_dev) != r.dev || static_cast<std::uint64_t>(st.st_ino) != r.ino))
    return core::Err{std::string("file_changed")};
  ::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

bool is_bound_link(const fs::path& canonical_root, const fs::path& path) {
  const std::string last = path.filename().string();
  if (last.empty() || last == "." || last == ".." || !core::is_valid_utf8(last)) return false;
  char* real = ::realpath(path.parent_path().c_str(), nullptr);
  if (!real) return false;
  const fs::path parent(real);
  std::free(real);
  if (parent.parent_path() != originals_dir(canonical_root)) return false;
  auto r = read_record(canonical_root, parent.filename().string());
  if (!r || last != "source." + r->ext) return false;
  struct stat st{};
  return ::lstat((parent / last).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// ---- the small-copy job table ----

std::optional<SmallJob> small_job(std::string_view media_id) {
  std::lock_guard lock(jobs_lock());
  auto it = jobs().find(media_id);
  if (it == jobs().end()) return std::nullopt;
  return it->second;
}

void forget_small_job(std::string_view media_id) {
  std::lock_guard lock(jobs_lock());
  auto it = jobs().find(media_id);
  if (it == jobs().end()) return;
  // The encode reads a source that is being replaced or let go: stop it now rather than let it
  // run for an hour into a folder that is about to go.
  if (it->second.group > 1) core::signal_group(it->second.group, SIGKILL);
  jobs().erase(it);
}

void stop_small_copies() {
  std::lock_guard lock(jobs_lock());
  for (const auto& [id, job] : jobs())
    if (job.group > 1) core::signal_group(job.group, SIGKILL);
}

namespace detail {
std::mutex& small_jobs_lock() { return jobs_lock(); }
std::map<std::string, SmallJob, std::less<>>& small_jobs() { return jobs(); }
}  // namespace detail

// ---- commands ----

core::Result<Json, Refusal> editor_local_original_bind(const crash_reports::Caller& caller, const std::string& project_id,
                                                       const std::string& token, const std::string& media_id,
                                                       const std::optional<std::vector<std::string>>& keys) {
  if (auto no = editor_local::allowed(caller)) return core::Err{*no};
  if (auto bad = editor_local::check_project(project_id)) return core::Err{*bad};
  if (auto bad = check_media(media_id)) return core::Err{*bad};
  auto entry = editor_local::find(project_id, token);
  if (!entry) return core::Err{entry.error()};
  if (auto opened = editor_local::open_checked(*entry, "token"); !opened) return core::Err{opened.error()};
  auto root = root_of();
  if (!root) return core::Err{root.error()};
  return guarded<Json>("cache_unavailable", "the bind stopped", [&]() -> core::Result<Json, Refusal> {
    auto bound = bind_in(*root, media_id, entry->path, entry->bytes, entry->modified_ms,
                         static_cast<std::uint64_t>(entry->dev), entry->ino, keys.value_or(std::vector<std::string>{}));
    if (!bound) return core::Err{bound.error()};
    return Json{{"ok", true}, {"state", "bound"}};
  });
}

core::Result<Json, Refusal> editor_local_original_status(const crash_reports::Caller& caller,
                                                         const std::vector<std::string>& media_ids) {
  if (auto no = editor_local::allowed(caller)) return core::Err{*no};
  auto root = root_of();
  if (!root) return core::Err{root.error()};
  Json clips = Json::array();
  for (std::size_t i = 0; i < media_ids.size() && i < MAX_STATUS_IDS; ++i) {
    const std::string& id = media_ids[i];
    std::string state = "none";
    if (auto r = read_record(*root, id)) {
      auto code = still_there(*r);
      state = !code ? "here" : *code == "file_changed" ? "changed" : "missing";
    }
    Json small = nullptr;
    struct stat st{};
    cache::DirFd media = valid_media_id(id) ? open_store(*root, id) : cache::DirFd();
    // Only our own small copy counts: a link in its place is not one.
    if (media && ::fstatat(media.get(), std::string(SMALL).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      small = static_cast<std::uint64_t>(st.st_size);
    clips.push_back(Json{{"media_id", core::to_valid_utf8(id)}, {"state", state}, {"small_bytes", small}});
  }
  return Json{{"ok", true}, {"clips", std::move(clips)}};
}

core::Result<Json, Refusal> editor_local_original_claim(const crash_reports::Caller& caller,
                                                        const std::string& project_id, const std::string& media_id) {
  if (auto no = editor_local::allowed(caller)) return core::Err{*no};
  if (auto bad = editor_local::check_project(project_id)) return core::Err{*bad};
  if (auto bad = check_media(media_id)) return core::Err{*bad};
  auto root = root_of();
  if (!root) return core::Err{root.error()};
  auto r = read_record(*root, media_id);
  if (!r) return core::Err{refuse("not_bound", "media_id", NOT_BOUND)};
  if (auto code = still_there(*r))
    return core::Err{refuse(*code, "media_id", *code == "file_changed" ? CHANGED : MOVED)};
  return guarded<Json>("unreadable", "the file could not be read", [&]() -> core::Result<Json, Refusal> {
    return editor_local::register_known(project_id, r->path);
  });
}

core::Result<Json, Refusal> editor_local_original_forget(const crash_reports::Caller& caller,
                                                         const std::string& media_id) {
  if (auto no = editor_local::allowed(caller)) return core::Err{*no};
  if (auto bad = check_media(media_id)) return core::Err{*bad};
  auto root = root_of();
  if (!root) return core::Err{root.error()};
  try {
    forget_in(*root, media_id);
  } catch (...) {
    // The answer is the same: what could be removed is gone, and a retry removes the rest.
  }
  return Json{{"ok", true}};
}

}  // namespace marlow::local_originals
