// The ledger: exports.json read back strictly, rewritten whole, and the two commands that show it.
#include "export/exports.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "cache/cache_tree.hpp"
#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/wall_clock.hpp"
#include "export/exports_paths.hpp"
#include "platform/desktop/downloads_folder.hpp"

namespace marlow::exports {

// A plain mutex, so it orders threads of this process and cannot be taken twice by one thread: a
// change passed to rewrite must not itself call record, remember_dir or attach_sidecars. Those
// fetch root() first, so ROOT_LOCK is already released when this one is taken.
std::mutex WRITE_LOCK;

namespace {

using core::Json;

// How deep a ledger nests: the document, its entries, an entry, its sidecars.
constexpr std::size_t MAX_DEPTH = 8;

// Guards ROOT, which init may set again while other threads ask for it; root() hands out a copy
// for that reason.
std::mutex ROOT_LOCK;
std::optional<fs::path> ROOT;

std::string sys_error(int e) { return std::error_code(e, std::generic_category()).message(); }

// ---- reading back ----------------------------------------------------------------------

namespace record = core::record;

// An entry's fields in the ledger's key order; id .. at_ms are required, and an entry written
// as an array gives at least those.
const record::Field<Entry> ENTRY_FIELDS[] = {
    record::field("id", &Entry::id, record::text, true),
    record::field("kind", &Entry::kind, record::text, true),
    record::field("name", &Entry::name, record::text, true),
    record::field("path", &Entry::path, record::text, true),
    record::field("dir", &Entry::dir, record::text, true),
    record::field("bytes", &Entry::bytes, record::u64, true),
    record::field("at_ms", &Entry::at_ms, record::u64, true),
    record::field("engine", &Entry::engine, record::nullable(record::text)),
    // A number too large for a double reads as infinity: not a length.
    record::field("duration_s", &Entry::duration_s, record::nullable(record::finite)),
    record::field("sidecars", &Entry::sidecars, record::text_list),
    record::field("chosen", &Entry::chosen, record::boolean),
};
constexpr record::Shape ENTRY_SHAPE{.what = "an entry", .positional = true};

// The first bad entry fails the whole list, and with it the whole ledger in decode; no entry is
// skipped singly. The number of entries is not limited here, record_at trims to KEEP when it next
// appends.
core::Status read_entries(const Json& v, std::vector<Entry>& out) {
  if (!v.is_array())
    return core::err(fmt::format("invalid type: {}, expected a sequence of entries", core::describe(v)));
  for (const auto& item : v) {
    Entry e;
    if (auto s = record::read(item, ENTRY_FIELDS, e, ENTRY_SHAPE); !s) return s;
    out.push_back(std::move(e));
  }
  return {};
}

// No field is marked required, so the text "{}" is a valid ledger with v 0, no last_dir and no
// entries, and is not set aside as damaged.
const record::Field<Ledger> LEDGER_FIELDS[] = {
    record::field("v", &Ledger::v, record::u32),
    record::field("last_dir", &Ledger::last_dir, record::nullable(record::text)),
    record::field("entries", &Ledger::entries, read_entries),
};
constexpr record::Shape LEDGER_SHAPE{.what = "a ledger", .positional = true};

// Missing is kept apart from Damaged because only a damaged ledger has a file that rewrite must
// move aside.
enum class Found { Missing, Valid, Damaged };
struct ReadBack {
  Ledger ledger;
  Found found = Found::Missing;
};

// The look at the name itself, without following a link, comes first to tell an absent ledger from
// one that is there but unusable. Only ENOENT is Missing; a failed read or an invalid text is
// Damaged. In both cases the ledger returned is the empty one.
ReadBack read_in(int dirfd) {
  struct stat st {};
  if (::fstatat(dirfd, LEDGER_FILE, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return {{}, errno == ENOENT ? Found::Missing : Found::Damaged};
  auto text = core::read_regular_file_at(dirfd, LEDGER_FILE, READ_CAP_BYTES);
  if (!text) return {{}, Found::Damaged};
  auto ledger = decode(*text);
  if (!ledger) return {{}, Found::Damaged};
  return {std::move(*ledger), Found::Valid};
}

// The ledger folder opened without crossing a link below its parent; with `create` the folder
// and its parents are made. errno tells why it failed.
fs::path folder_of(const fs::path& folder) { return folder.has_filename() ? folder : folder.parent_path(); }

cache::DirFd open_ledger_dir(const fs::path& folder, bool create) {
  // A path with a trailing slash has an empty file name, so "/d/exports/" is first turned into
  // "/d/exports"; otherwise there would be no last part to open below the parent.
  const fs::path f = folder_of(folder);
  fs::path parent = f.parent_path();
  if (parent.empty()) parent = ".";
  if (create) {
    std::error_code ec;
    // The error is not looked at here: if the parent is still absent, opening it below fails and
    // the caller gets that failure.
    fs::create_directories(parent, ec);
  }
  cache::DirFd up = cache::open_dir(parent);
  if (!up) return up;
  return cache::open_dir_below(up.get(), f.filename(), create);
}

// Any exception from the encoding becomes an "exports encode" error, so callers deal with a status
// only. The file is written relative to the open dirfd.
core::Status write_in(int dirfd, const fs::path& folder, const Ledger& ledger) {
  std::string text;
  try {
    text = encode(ledger);
  } catch (const std::exception& e) {
    return core::err(fmt::format("exports encode: {}", e.what()));
  }
  auto written = cache::atomic_write_at(dirfd, folder_of(folder), LEDGER_FILE, text, {.sync_folder = true});
  if (!written) return core::err(fmt::format("exports write: {}", written.error()));
  return {};
}

// A writer killed in the middle of its write leaves its temporary file beside the ledger; those
// old enough that no write can still be running go. Only our own regular files, and a bounded
// look at the folder.
void reap_abandoned_writes(int dirfd) {
  constexpr std::size_t LOOK_AT = 4096;
  // Opening "." gives a second descriptor for the same folder. closedir closes that one, and dirfd
  // stays open for the rest of the rewrite.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  const std::string prefix = std::string(".") + LEDGER_FILE + ".";
  const auto now = cache_tree::now_time();
  // Names are collected first and removed after the folder is closed, because removing entries
  // during readdir can change what it goes on to report. The copy is needed too: a name from
  // readdir may not outlive the next call.
  std::vector<std::string> old;
  std::size_t seen = 0;
  while (const dirent* e = ::readdir(d)) {
    if (++seen > LOOK_AT) break;
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (cache_tree::is_abandoned({st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, now)) old.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : old) ::unlinkat(dirfd, name.c_str(), 0);
}

// One read-change-write of the ledger under WRITE_LOCK. `change` answers false to leave the
// file as it is. A ledger that could not be read goes aside first, so the rewrite loses nothing.
template <typename Change>
void rewrite(const fs::path& folder, Change&& change) {
  // The lock covers reading as well as writing. If it were taken only for the write, two exports
  // ending together could both read the same ledger and the later write would drop the other's
  // record.
  std::lock_guard lock(WRITE_LOCK);
  cache::DirFd dir = open_ledger_dir(folder, true);
  if (!dir) {
    core::log(LOG_TARGET, core::Level::Error, "[exports] exports dir: {}", sys_error(errno));
    return;
  }
  reap_abandoned_writes(dir.get());
  ReadBack back = read_in(dir.get());
  // A false answer returns before anything is moved aside, so a damaged ledger also stays where it
  // is until a change is really going to be written.
  if (!change(back.ledger)) return;
  // Every rewrite stores the format this writer writes, whatever was read (a new or damaged
  // ledger reads as 0).
  back.ledger.v = LEDGER_VERSION;
  if (back.found == Found::Damaged) {
    const std::string aside = fmt::format("{}.damaged-{}", LEDGER_FILE, core::now_ms());
    // Both names are relative to the open folder, so the damaged file stays in it. This must come
    // before the write below, which replaces whatever has the ledger's name.
    if (::renameat(dir.get(), LEDGER_FILE, dir.get(), aside.c_str()) == 0) {
      core::log(LOG_TARGET, core::Level::Warn, "[exports] the ledger could not be read; kept as {}", aside);
    } else {
      core::log(LOG_TARGET, core::Level::Warn, "[exports] the ledger could not be read nor kept aside: {}",
                sys_error(errno));
    }
  }
  if (auto st = write_in(dir.get(), folder, back.ledger); !st)
    core::log(LOG_TARGET, core::Level::Error, "[exports] {}", st.error());
}

}  // namespace

// ---- the document ----------------------------------------------------------------------

std::string encode(const Ledger& ledger) {
  // An absent last_dir, engine or duration_s is left out rather than written as null; decode
  // accepts both forms.
  Json doc = Json::object();
  doc["v"] = ledger.v;
  if (ledger.last_dir) doc["last_dir"] = *ledger.last_dir;
  Json entries = Json::array();
  for (const auto& e : ledger.entries) {
    Json j = Json::object();
    j["id"] = e.id;
    j["kind"] = e.kind;
    j["name"] = e.name;
    j["path"] = e.path;
    j["dir"] = e.dir;
    j["bytes"] = e.bytes;
    j["at_ms"] = e.at_ms;
    if (e.engine) j["engine"] = *e.engine;
    // JSON has no infinity or NaN, so a duration that is not finite is omitted even when the Entry
    // did not come through record_at.
    if (e.duration_s && std::isfinite(*e.duration_s)) j["duration_s"] = *e.duration_s;
    j["sidecars"] = e.sidecars;
    j["chosen"] = e.chosen;
    entries.push_back(std::move(j));
  }
  doc["entries"] = std::move(entries);
  // With the replace handler invalid UTF-8 becomes the replacement character. The strict default
  // would throw, and one odd string would stop the whole ledger from being written.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<Ledger> decode(std::string_view text) {
  auto j = record::parse(text, MAX_DEPTH);
  if (!j) return std::nullopt;
  Ledger l;
  if (!record::read(*j, LEDGER_FIELDS, l, LEDGER_SHAPE)) return std::nullopt;
  return l;
}

// ---- the ledger folder -----------------------------------------------------------------

void init() {
  // Only the path is worked out here; the folder itself is made by the first rewrite.
  auto data = cache::app_data_dir();
  std::lock_guard lock(ROOT_LOCK);
  if (data) {
    ROOT = *data / FOLDER;
    return;
  }
  // Clears the folder of an earlier init, so that a later call without a data folder really
  // disables the ledger.
  ROOT.reset();
  core::log(LOG_TARGET, core::Level::Warn, "[exports] no app data dir ({}); the exports list is disabled",
            data.error());
}

std::optional<fs::path> root() {
  std::lock_guard lock(ROOT_LOCK);
  return ROOT;
}

// Missing and damaged look the same to the caller, both give the empty ledger. Nothing is created
// or moved aside on this path, as that is left to rewrite.
Ledger read_at(const fs::path& folder) {
  cache::DirFd dir = open_ledger_dir(folder, false);
  if (!dir) return {};
  return read_in(dir.get()).ledger;
}

// Unlike rewrite, this takes no lock, does not look at the ledger already there and stores
// ledger.v as given.
core::Status write_at(const fs::path& folder, const Ledger& ledger) {
  cache::DirFd dir = open_ledger_dir(folder, true);
  if (!dir) return core::err(fmt::format("exports dir: {}", sys_error(errno)));
  return write_in(dir.get(), folder, ledger);
}

// ---- rewrites --------------------------------------------------------------------------

void record_at(const fs::path& folder, std::string_view kind, const fs::path& path, std::optional<std::string> engine,
               std::optional<double> duration_s, bool chosen) {
  Entry e;
  e.id = new_id();
  e.kind = std::string(kind);
  e.path = text_of(path);
  const std::string file = path.filename().string();
  // A path ending in a slash has no file name, and a name that is not valid UTF-8 cannot be stored
  // as it is; both fall back to the whole path text.
  e.name = !file.empty() && core::is_valid_utf8(file) ? file : e.path;
  e.dir = text_of(path.parent_path());
  struct stat st {};
  // The size is taken when the record is made, so the export must be finished by then. If the file
  // cannot be examined the record is still kept, with 0 bytes.
  e.bytes = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  e.at_ms = core::now_ms();
  e.engine = std::move(engine);
  if (duration_s && std::isfinite(*duration_s)) e.duration_s = duration_s;
  e.chosen = chosen;
  // Moving e out is right only because rewrite calls the change at most once. If the folder cannot
  // be opened it is not called, and the record is dropped with a log line.
  rewrite(folder, [&](Ledger& l) {
    l.entries.push_back(std::move(e));
    // Normally 100 entries plus the new one drop a single entry. A file read back with 150 entries
    // becomes 151, and the oldest 51 go at once.
    if (l.entries.size() > KEEP)
      l.entries.erase(l.entries.begin(), l.entries.begin() + static_cast<std::ptrdiff_t>(l.entries.size() - KEEP));
    return true;
  });
}

void record(std::string_view kind, const fs::path& path, std::optional<std::string> engine,
            std::optional<double> duration_s, bool chosen) {
  if (auto r = root()) record_at(*r, kind, path, std::move(engine), duration_s, chosen);
}

void remember_dir(const fs::path& folder) {
  auto r = root();
  if (!r) return;
  const std::string text = text_of(folder);
  rewrite(*r, [&](Ledger& l) {
    l.last_dir = text;
    return true;
  });
}

void attach_sidecars(const fs::path& export_path, const std::vector<std::string>& sidecar_paths) {
  auto r = root();
  if (!r) return;
  std::vector<std::string> names;
  for (const auto& given : sidecar_paths) {
    if (core::is_unicode_whitespace_only(given)) continue;
    std::error_code ec;
    // A file that is absent or cannot be examined is passed over without an error, so sidecars
    // must be on disk before this call.
    if (!fs::is_regular_file(given, ec)) continue;
    const std::string file = fs::path(given).filename().string();
    names.push_back(!file.empty() && core::is_valid_utf8(file) ? file : given);
  }
  // With no usable name the ledger is neither read nor rewritten.
  if (names.empty()) return;
  const std::string wanted = text_of(export_path);  // as record wrote it
  rewrite(*r, [&](Ledger& l) {
    // Searched from the newest end: after two exports to the same path there are two records, and
    // only the later one gets the sidecars. If no record matches, the change answers false and the
    // file is left alone.
    for (auto it = l.entries.rbegin(); it != l.entries.rend(); ++it) {
      if (it->path != wanted) continue;
      for (const auto& n : names)
        if (std::find(it->sidecars.begin(), it->sidecars.end(), n) == it->sidecars.end()) it->sidecars.push_back(n);
      return true;
    }
    return false;
  });
}

// ---- the commands ----------------------------------------------------------------------

std::string export_list() {
  Ledger l;
  // With the ledger disabled the list is simply empty and ok is still true; only export_reveal
  // reports NO_LEDGER.
  if (auto r = root()) l = read_at(*r);
  Json out = Json::object();
  auto downloads = core::xdg_user_dir("DOWNLOAD");
  out["downloads"] = downloads ? Json(text_of(*downloads)) : Json(nullptr);
  Json entries = Json::array();
  // Entries are stored oldest first, so the reversed walk gives the page the newest first. Keys
  // are assigned in the alphabetical order the header promises; a new key belongs at its place in
  // that order.
  for (auto it = l.entries.rbegin(); it != l.entries.rend(); ++it) {
    struct stat st {};
    // Each file is looked at afresh for every listing. A file that grew shows its present size,
    // one that is gone shows the recorded size with exists false.
    const bool exists = ::stat(it->path.c_str(), &st) == 0;
    Json j = Json::object();
    j["at_ms"] = it->at_ms;
    j["bytes"] = exists ? static_cast<std::uint64_t>(st.st_size) : it->bytes;
    j["chosen"] = it->chosen;
    j["dir"] = it->dir;
    j["duration_s"] = it->duration_s ? Json(*it->duration_s) : Json(nullptr);
    j["engine"] = it->engine ? Json(*it->engine) : Json(nullptr);
    j["exists"] = exists;
    j["id"] = it->id;
    j["kind"] = it->kind;
    j["name"] = it->name;
    j["sidecars"] = it->sidecars;
    entries.push_back(std::move(j));
  }
  out["entries"] = std::move(entries);
  out["last_dir"] = l.last_dir ? Json(*l.last_dir) : Json(nullptr);
  out["ok"] = true;
  return core::dump_compact(out);
}

// The page gives an id, not a path, so only a path recorded in the ledger can be opened. False
// means the record is there but its file cannot be found; a disabled ledger, an unknown id and a
// failed file manager are errors.
core::Result<bool> export_reveal(platform::Webshell& shell, const std::string& id) {
  auto r = root();
  if (!r) return core::err(std::string(NO_LEDGER));
  const Ledger l = read_at(*r);
  const auto it = std::find_if(l.entries.begin(), l.entries.end(), [&](const Entry& e) { return e.id == id; });
  if (it == l.entries.end()) return core::err(std::string(NOT_LISTED));
  struct stat st {};
  if (::stat(it->path.c_str(), &st) != 0) return false;
  // Shown is said only when it was: a desktop with no file manager and nothing to open the folder
  // says why.
  if (auto failed = platform::desktop::reveal_and_wait(shell, it->path))
    return core::err(fmt::format("the file manager did not open: {}", *failed));
  return true;
}

}  // namespace marlow::exports
