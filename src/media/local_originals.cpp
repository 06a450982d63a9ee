/*
 * Keeps a folder per media id under the cache root that tells which of the user's files the media
 * came from, and answers the commands that bind, report, claim and forget it. A bind goes from the
 * registry entry to bind_in, which replaces the old folder whole and writes the link, the record
 * and the key files. Status and claim later read that record back and compare it with the file on
 * disk. One locked table of small-copy jobs is shared with the encoder; bind and forget drop a
 * media's row, which stops its encoder, before they touch its folder.
 */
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
// MOVED is the sentence for whatever code still_there gives other than "file_changed", which gets
// CHANGED.
constexpr std::string_view MOVED = "the file is no longer where it was on this computer; add it again";
constexpr std::string_view CHANGED = "the file changed on disk since it was added; add it again";
constexpr std::string_view NOT_BOUND = "this clip's file is not kept on this computer";
constexpr std::string_view UNWRITTEN = "the clip's place could not be written";

// Guards the table of jobs(). A std::mutex cannot be taken twice by one thread, so code that holds
// it must not call small_job, forget_small_job or stop_small_copies.
std::mutex& jobs_lock() {
  static std::mutex* m = new std::mutex();  // never destroyed: encodes may still end at exit
  return *m;
}
// std::less<> lets find take a string_view media id without building a string first.
std::map<std::string, SmallJob, std::less<>>& jobs() {
  static auto* table = new std::map<std::string, SmallJob, std::less<>>();
  return *table;
}

// A link where one of the store's folders belongs was never ours: it is removed (the link only,
// never what it points at) and logged. True when there was one.
bool drop_link(int parent, const fs::path& shown, const std::string& name) {
  // AT_SYMLINK_NOFOLLOW makes the call describe the link itself; without it a link to a folder
  // would look like a folder and stay.
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
  if (::unlinkat(parent, name.c_str(), 0) == 0)
    core::log(LOG_TARGET, core::Level::Warn, "removed a link where a folder belongs: {}",
              core::to_valid_utf8((shown / name).string()));
  // Also true when the unlink failed, so a caller that stops at a link stops in either case.
  return true;
}

// The folder `name` in an open folder, made when missing, a link in its place dropped first.
cache::DirFd own_folder(int parent, const fs::path& shown, const std::string& name) {
  drop_link(parent, shown, name);
  return cache::open_dir_below(parent, name, true);
}

// Each key file is named by the SHA-256 of its key, so a key with slashes or of great length still
// makes a plain file name. Its content is the media id the key stands for.
void forget_keys_in(int keys_fd, const Bound& r) {
  for (const auto& key : r.keys) {
    const std::string name = core::sha256_hex(key);
    // 64 bytes is the length of the longest media id that check_media describes.
    auto named = core::read_file_at(keys_fd, name, 64);
    // A key taken over by another media since stays with it.
    if (named && *named == r.media_id) ::unlinkat(keys_fd, name.c_str(), 0);
  }
}

// Runs the work and turns a thrown exception into a refusal with the given code; a refusal the
// work returns itself passes through unchanged. The work has ended when this returns, so it may
// capture the caller's locals by reference.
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

// ---- paths ----

fs::path small_path(const fs::path& root, std::string_view media_id) { return media_dir(root, media_id) / SMALL; }

// ---- the store ----

Refusal refuse(std::string code, std::string field, std::string_view sentence) {
  return editor_local::refuse(std::move(code), std::move(field), sentence);
}

core::Result<fs::path, Refusal> root_of() {
  auto root = cache::cache_root();
  if (!root) return core::Err{refuse("cache_unavailable", "", "this computer has no place to keep clips")};
  return std::move(*root);
}

std::optional<Refusal> check_media(std::string_view media_id) {
  if (valid_media_id(media_id)) return std::nullopt;
  return refuse("bad_id", "media_id", "media_id is not 1 to 64 of A-Z, a-z, 0-9, - and _");
}

void forget_keys(const fs::path& root, const Bound& r) {
  if (cache::DirFd keys = open_store(root, KEYS_FOLDER)) forget_keys_in(keys.get(), r);
}

// Judges the first MAX_KEYS keys, the same ones bind_in keeps. Of ten keys given, the last two are
// neither checked nor stored, and cause no refusal.
std::optional<Refusal> check_keys(const std::vector<std::string>& keys) {
  for (std::size_t i = 0; i < keys.size() && i < MAX_KEYS; ++i) {
    // The length counts bytes, not characters: 1,024 two-byte letters just fit in 2,048.
    if (keys[i].size() > MAX_KEY_BYTES)
      return refuse("bad_param", "keys", fmt::format("a key is longer than {} bytes", MAX_KEY_BYTES));
    if (!core::is_valid_utf8(keys[i])) return refuse("bad_param", "keys", "a key is not UTF-8 text");
  }
  return std::nullopt;
}

// Works in two halves: first the checks, which leave the store alone, then the replacement of the
// old binding. A failure in the second half does not bring the old binding back.
core::Result<Bound, Refusal> bind_in(const fs::path& root, const std::string& media_id, const std::string& path,
                                     std::uint64_t bytes, std::uint64_t mtime, std::uint64_t dev, std::uint64_t ino,
                                     const std::vector<std::string>& keys) {
  if (auto bad = check_media(media_id)) return core::Err{*bad};
  if (auto bad = check_keys(keys)) return core::Err{*bad};
  Bound r{media_id, path, bytes, mtime, dev, ino, link_ext(path), {}};
  for (std::size_t i = 0; i < keys.size() && i < MAX_KEYS; ++i) r.keys.push_back(keys[i]);
  // The file is compared with the values the caller passed in, so a file altered since it was
  // registered is not bound.
  if (auto code = still_there(r)) return core::Err{refuse(*code, "token", *code == "file_changed" ? CHANGED : MOVED)};
  // Everything that can refuse the new record is settled before the old binding is touched:
  // a path JSON cannot carry, or a record too long to be read back, leaves the old one whole.
  if (!core::is_valid_utf8(path)) return core::Err{refuse("cache_unavailable", "", UNWRITTEN)};
  const std::string text = core::dump_compact(r.to_json());
  if (text.size() > RECORD_CAP)
    return core::Err{refuse("bad_param", "keys", "the keys and the path are too long to keep together")};

  // Comes before the folder is removed, so that the old encode is told to stop before its output
  // folder goes.
  forget_small_job(media_id);
  const auto no_room = [] {
    return core::Err{refuse("cache_unavailable", "", "this computer has no room to keep the clip's place")};
  };
  cache::DirFd top = cache::open_dir(root);
  if (!top) return no_room();
  const fs::path store_shown = originals_dir(root);
  cache::DirFd store = own_folder(top.get(), root, std::string(FOLDER));
  if (!store) return no_room();
  cache::DirFd keys_fd = own_folder(store.get(), store_shown, std::string(KEYS_FOLDER));
  // The old keys are known only from the old record, so they must be let go before remove_at
  // deletes it. Otherwise a key missing from the new list would go on naming this media.
  if (cache::DirFd old = cache::open_dir_below(store.get(), media_id))
    if (auto previous = record_in(old.get(), media_id); previous && keys_fd) forget_keys_in(keys_fd.get(), *previous);
  // Removed below the store's own folder: an old link (or a link in the folder's place) goes
  // as a link, the user's file stays as it is.
  cache::remove_at(store.get(), media_id.c_str());
  // The folder starts empty, so symlinkat finds no older link in its way and no small copy of the
  // former file is left.
  cache::DirFd media = own_folder(store.get(), store_shown, media_id);
  if (!media || !keys_fd) return no_room();
  const std::string link_name = "source." + r.ext;
  if (::symlinkat(path.c_str(), media.get(), link_name.c_str()) != 0)
    return core::Err{refuse("cache_unavailable", "", "this computer could not keep the clip's place")};
  // Written after the link: a bind that ends between the two leaves a folder without a record.
  if (!cache::atomic_write_at(media.get(), media_dir(root, media_id), std::string(RECORD), text, {.sync_folder = true}))
    return core::Err{refuse("cache_unavailable", "", UNWRITTEN)};
  // A key that named another media now names this one. A failed write is passed over, since the
  // record already binds the file and a key is just another way to find it.
  for (const auto& key : r.keys)
    (void)cache::atomic_write_at(keys_fd.get(), store_shown / KEYS_FOLDER, core::sha256_hex(key), media_id,
                                 {.sync_folder = true});
  core::log(LOG_TARGET, core::Level::Info, "kept the original of media {} ({} keys)", media_id, r.keys.size());
  return r;
}

// Takes the job row first, then the key files, then the folder. The key files need the record
// inside the folder, so the last two steps cannot change places.
void forget_in(const fs::path& root, const std::string& media_id) {
  forget_small_job(media_id);
  // The id becomes a folder name below the store. A name such as ".keys" would mean the key folder
  // of all media; its dot is not among the allowed characters.
  if (!valid_media_id(media_id)) return;
  cache::DirFd top = cache::open_dir(root);
  const std::string folder(FOLDER);
  // With a link in the store's place there is no store of ours to clean, so the work ends here.
  if (!top || drop_link(top.get(), root, folder)) return;
  cache::DirFd store = cache::open_dir_below(top.get(), folder);
  if (!store) return;
  const fs::path shown = originals_dir(root);
  // Done before the key folder is opened below, so key files are not looked for behind a link.
  drop_link(store.get(), shown, std::string(KEYS_FOLDER));
  if (cache::DirFd media = cache::open_dir_below(store.get(), media_id)) {
    if (auto r = record_in(media.get(), media_id))
      if (cache::DirFd keys = cache::open_dir_below(store.get(), KEYS_FOLDER)) forget_keys_in(keys.get(), *r);
  }
  // A link in the media folder's place goes as a link.
  cache::remove_at(store.get(), media_id.c_str());
}

// ---- opening for an upload ----

core::Result<editor_local::OpenFile, std::string> open_small(const fs::path& root, std::string_view media_id) {
  if (!valid_media_id(media_id)) return core::Err{std::string("file_missing")};
  cache::DirFd media = open_store(root, media_id);
  if (!media) return core::Err{std::string("file_missing")};
  // O_NOFOLLOW refuses a link under this name, and O_NONBLOCK keeps a FIFO from holding up the
  // open. The flag is cleared again once the file proves regular.
  editor_local::OpenFile file(
      ::openat(media.get(), std::string(SMALL).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode))
    return core::Err{std::string("file_missing")};
  ::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

// Opens the recorded path rather than the link in the media folder. The answer is the open
// descriptor, so a later rename or replacement at that path does not change which file is read.
core::Result<editor_local::OpenFile, std::string> open_original(const Bound& r) {
  // A FIFO or device put in the file's place is opened without waiting and then refused.
  editor_local::OpenFile file(::open(r.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode))
    return core::Err{std::string("file_missing")};
  // The open file itself is judged against the record, so what is read is what was checked.
  if (static_cast<std::uint64_t>(st.st_size) != r.bytes || mtime_ms(st) != r.mtime_ms)
    return core::Err{std::string("file_changed")};
  // Device and inode both 0 mean none were recorded, and size and time alone decide. If either is
  // set, both must match: a copy with the same size and time but another inode is "file_changed".
  if ((r.dev != 0 || r.ino != 0) &&
      (static_cast<std::uint64_t>(st.st_dev) != r.dev || static_cast<std::uint64_t>(st.st_ino) != r.ino))
    return core::Err{std::string("file_changed")};
  ::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

// ---- the small-copy job table ----

std::optional<SmallJob> small_job(std::string_view media_id) {
  // The row is returned as a copy, so the caller reads it without the lock; it may be out of date
  // by then.
  std::lock_guard lock(jobs_lock());
  auto it = jobs().find(media_id);
  if (it == jobs().end()) return std::nullopt;
  return it->second;
}

// Stopping and erasing happen under one lock, so no other holder sees the row between them. An id
// without a row is no error.
void forget_small_job(std::string_view media_id) {
  std::lock_guard lock(jobs_lock());
  auto it = jobs().find(media_id);
  if (it == jobs().end()) return;
  // The encode reads a source that is being replaced or let go: stop it now rather than let it
  // run for an hour into a folder that is about to go.
  if (it->second.group > 1) core::signal_group(it->second.group, SIGKILL);
  jobs().erase(it);
}

// Unlike forget_small_job, this leaves the rows in place. Groups below 2 are skipped because kill
// treats them specially: 0 reaches the sender's own group, and -1 every process it may signal.
void stop_small_copies() {
  std::lock_guard lock(jobs_lock());
  for (const auto& [id, job] : jobs())
    if (job.group > 1) core::signal_group(job.group, SIGKILL);
}

namespace detail {
// Hands out the same mutex that the functions above lock; whoever uses small_jobs() must hold it.
std::mutex& small_jobs_lock() { return jobs_lock(); }
std::map<std::string, SmallJob, std::less<>>& small_jobs() { return jobs(); }
}  // namespace detail

// ---- commands ----

core::Result<Json, Refusal> editor_local_original_bind(const core::Caller& caller, const std::string& project_id,
                                                       const std::string& token, const std::string& media_id,
                                                       const std::optional<std::vector<std::string>>& keys) {
  if (auto no = editor_local::allowed(caller)) return core::Err{*no};
  if (auto bad = editor_local::check_project(project_id)) return core::Err{*bad};
  if (auto bad = check_media(media_id)) return core::Err{*bad};
  auto entry = editor_local::find(project_id, token);
  if (!entry) return core::Err{entry.error()};
  // The opened file serves as a check here and is not passed on; bind_in judges the path again
  // with still_there.
  if (auto opened = editor_local::open_checked(*entry, "token"); !opened) return core::Err{opened.error()};
  auto root = root_of();
  if (!root) return core::Err{root.error()};
  return guarded<Json>("cache_unavailable", "the bind stopped", [&]() -> core::Result<Json, Refusal> {
    // Keys left out count as an empty list: the media is bound, but no key leads to it.
    auto bound = bind_in(*root, media_id, entry->path, entry->bytes, entry->modified_ms,
                         static_cast<std::uint64_t>(entry->dev), entry->ino, keys.value_or(std::vector<std::string>{}));
    if (!bound) return core::Err{bound.error()};
    return Json{{"ok", true}, {"state", "bound"}};
  });
}

// Answers in the order asked, up to MAX_STATUS_IDS: of 300 ids the last 44 get no entry. A single
// clip's trouble shows in its state and does not refuse the whole call.
core::Result<Json, Refusal> editor_local_original_status(const core::Caller& caller,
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
      // No code means the file still matches its record. Without a record the state stays "none".
      state = !code ? "here" : *code == "file_changed" ? "changed" : "missing";
    }
    // Looked up apart from the state, so a clip can be "missing" and still report a small copy.
    // Null means no copy, which differs from a size of 0.
    Json small = nullptr;
    struct stat st {};
    cache::DirFd media = valid_media_id(id) ? open_store(*root, id) : cache::DirFd();
    // Only our own small copy counts: a link in its place is not one.
    if (media && ::fstatat(media.get(), std::string(SMALL).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      small = static_cast<std::uint64_t>(st.st_size);
    // Ids are not refused here when malformed, so the echoed id is made valid UTF-8 for the JSON
    // answer.
    clips.push_back(Json{{"media_id", core::to_valid_utf8(id)}, {"state", state}, {"small_bytes", small}});
  }
  return Json{{"ok", true}, {"clips", std::move(clips)}};
}

// Registers the kept file with the project again, from the recorded path, so the user need not
// pick it anew. The file must still match its record.
core::Result<Json, Refusal> editor_local_original_claim(const core::Caller& caller, const std::string& project_id,
                                                        const std::string& media_id) {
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

// Answers ok also when nothing was kept under the id, so repeating the call does no harm.
core::Result<Json, Refusal> editor_local_original_forget(const core::Caller& caller, const std::string& media_id) {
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
