#include "media/local_originals.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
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

std::mutex& jobs_lock() {
  static std::mutex* m = new std::mutex();  // never destroyed: encodes may still end at exit
  return *m;
}
std::map<std::string, SmallJob, std::less<>>& jobs() {
  static auto* table = new std::map<std::string, SmallJob, std::less<>>();
  return *table;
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

// ---- paths ----

// ---- paths ----

fs::path small_path(const fs::path& root, std::string_view media_id) { return media_dir(root, media_id) / SMALL; }

// ---- the store ----

Refusal refuse(std::string code, std::string field, std::string_view sentence) {
  return editor_local::refuse(std::move(code), std::move(field), sentence);
}

core::Result<fs::path, Refusal> root_of() {
  auto root = cache::cache_root();
  if (!root) return core::Err{refuse("cache_unavailable", "", "this Mac has no place to keep clips")};
  return std::move(*root);
}

std::optional<Refusal> check_media(std::string_view media_id) {
  if (valid_media_id(media_id)) return std::nullopt;
  return refuse("bad_id", "media_id", "media_id is not 1 to 64 of A-Z, a-z, 0-9, - and _");
}

void forget_keys(const fs::path& root, const Bound& r) {
  for (const auto& key : r.keys) {
    const fs::path file = key_file(root, key);
    auto named = core::read_regular_file(file, 64);
    // A key taken over by another media since stays with it.
    if (named && *named == r.media_id) ::unlink(file.c_str());
  }
}

core::Result<Bound, Refusal> bind_in(const fs::path& root, const std::string& media_id, const std::string& path,
                                     std::uint64_t bytes, std::uint64_t mtime, std::uint64_t dev, std::uint64_t ino,
                                     const std::vector<std::string>& keys) {
  if (auto bad = check_media(media_id)) return core::Err{*bad};
  Bound r{media_id, path, bytes, mtime, dev, ino, link_ext(path), {}};
  for (std::size_t i = 0; i < keys.size() && i < MAX_KEYS; ++i) r.keys.push_back(keys[i]);
  if (auto code = still_there(r))
    return core::Err{refuse(*code, "token", *code == "file_changed" ? CHANGED : MOVED)};

  forget_small_job(media_id);
  if (auto previous = read_record(root, media_id)) forget_keys(root, *previous);
  const fs::path dir = media_dir(root, media_id);
  // Never descends through the old link: the user's file stays as it is.
  cache::remove_tree(dir);
  if (!cache::ensure_dir(dir) || !cache::ensure_dir(originals_dir(root) / KEYS_FOLDER))
    return core::Err{refuse("cache_unavailable", "", "this Mac has no room to keep the clip's place")};
  std::error_code ec;
  fs::create_symlink(path, link_path(root, r), ec);
  if (ec) return core::Err{refuse("cache_unavailable", "", "this Mac could not keep the clip's place")};
  if (!core::is_valid_utf8(path) ||
      !cache::atomic_write(dir / RECORD, core::dump_compact(r.to_json()), {.sync_folder = true}))
    return core::Err{refuse("cache_unavailable", "", "the clip's place could not be written")};
  for (const auto& key : r.keys) (void)cache::atomic_write(key_file(root, key), media_id, {.sync_folder = true});
  core::log(LOG_TARGET, core::Level::Info, "kept the original of media {} ({} keys)", media_id, r.keys.size());
  return r;
}

void forget_in(const fs::path& root, const std::string& media_id) {
  forget_small_job(media_id);
  if (auto r = read_record(root, media_id)) forget_keys(root, *r);
  if (valid_media_id(media_id)) cache::remove_tree(media_dir(root, media_id));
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
    if (valid_media_id(id) && ::stat(small_path(*root, id).c_str(), &st) == 0) small = static_cast<std::uint64_t>(st.st_size);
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
