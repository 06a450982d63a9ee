/*
 * Keeps a ledger of exports as one JSON document and hands out single-use tokens for the places
 * new exports go. init sets the ledger folder and has to run first, since without it recording
 * does nothing. export_destination picks a path and mints a token for it, and take redeems that
 * token. record adds an entry and attach_sidecars extends it, so they go in that order; both
 * change the file through rewrite, one read-change-write under a lock. export_list and
 * export_reveal read the ledger back. Tokens live in memory and end with the process.
 */
#include "export/exports.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "cache/cache_tree.hpp"
#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/wall_clock.hpp"
#include "platform/panel_wait.hpp"
#include "platform/desktop/downloads_folder.hpp"

namespace marlow::exports {

// Held by rewrite from opening the folder to the end of the write. The mutex is not recursive, so
// a change callback must not start another rewrite.
std::mutex WRITE_LOCK;

namespace {

using core::Json;

// How deep a ledger nests: the document, its entries, an entry, its sidecars.
constexpr std::size_t MAX_DEPTH = 8;

// The order is part of the format: a position here is the index ledger_field switches on and the
// place of the value when the document is an array.
constexpr const char* LEDGER_KEYS[] = {"v", "last_dir", "entries"};
// Positions match the cases of entry_field and the array form of an entry. The required keys must
// stay in front, because decode_entry checks the first ENTRY_REQUIRED of them.
constexpr const char* ENTRY_KEYS[] = {"id",    "kind",   "name",       "path",     "dir",   "bytes",
                                      "at_ms", "engine", "duration_s", "sidecars", "chosen"};
constexpr std::size_t ENTRY_REQUIRED = 7;  // id .. at_ms

std::mutex ROOT_LOCK;
// Empty until init finds a data folder. Guarded by ROOT_LOCK; root() gives out copies, so the lock
// is not held during file work.
std::optional<fs::path> ROOT;

std::mutex DESTS_LOCK;
// The caller must hold DESTS_LOCK for as long as it uses the returned reference.
std::map<std::string, Destination>& dests() {
  static std::map<std::string, Destination> table;
  return table;
}

std::string sys_error(int e) { return std::error_code(e, std::generic_category()).message(); }
// Makes a path fit for JSON. A path with invalid UTF-8 comes out as different text, which no
// longer names the same file.
std::string text_of(const fs::path& p) { return core::to_valid_utf8(p.string()); }

// ---- reading back ----------------------------------------------------------------------

std::optional<std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<std::uint64_t> read_count(const Json& v) {
  auto n = core::read_u64(v);
  if (!n) return std::nullopt;
  return *n;
}

// Field i of an entry (in key order) from a value; false when the value has the wrong type.
bool entry_field(Entry& e, std::size_t i, const Json& v) {
  switch (i) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4: {
      auto s = read_text(v);
      if (!s) return false;
      // Listed in the order of the first five ENTRY_KEYS, since i indexes both.
      std::string* fields[] = {&e.id, &e.kind, &e.name, &e.path, &e.dir};
      *fields[i] = std::move(*s);
      return true;
    }
    case 5:
    case 6: {
      auto n = read_count(v);
      if (!n) return false;
      (i == 5 ? e.bytes : e.at_ms) = *n;
      return true;
    }
    case 7:
      // Null reads the same as a missing key, here and for the duration.
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      e.engine = v.get<std::string>();
      return true;
    case 8:
      if (v.is_null()) return true;
      // A number too large for a double reads as infinity: not a length.
      if (!v.is_number() || !std::isfinite(v.get<double>())) return false;
      e.duration_s = v.get<double>();
      return true;
    case 9:
      if (!v.is_array()) return false;
      for (const auto& s : v) {
        if (!s.is_string()) return false;
        e.sidecars.push_back(s.get<std::string>());
      }
      return true;
    case 10:
      if (!v.is_boolean()) return false;
      e.chosen = v.get<bool>();
      return true;
  }
  return false;
}

std::optional<Entry> decode_entry(const Json& j) {
  Entry e;
  if (j.is_array()) {
    // The array form gives values by position: seven reach from id to at_ms, up to four more fill
    // the optional fields, and any other length is refused.
    if (j.size() < ENTRY_REQUIRED || j.size() > std::size(ENTRY_KEYS)) return std::nullopt;
    for (std::size_t i = 0; i < j.size(); ++i)
      if (!entry_field(e, i, j[i])) return std::nullopt;
    return e;
  }
  if (!j.is_object()) return std::nullopt;
  bool seen[std::size(ENTRY_KEYS)] = {};
  // The object form takes keys in any order and skips unknown ones, so an entry with extra keys
  // from another writer still reads.
  for (const auto& [key, value] : j.items()) {
    for (std::size_t i = 0; i < std::size(ENTRY_KEYS); ++i) {
      if (key != ENTRY_KEYS[i]) continue;
      if (!entry_field(e, i, value)) return std::nullopt;
      seen[i] = true;
    }
  }
  // Only the leading keys must have been seen; the optional ones keep their defaults when absent.
  for (std::size_t i = 0; i < ENTRY_REQUIRED; ++i)
    if (!seen[i]) return std::nullopt;
  return e;
}

bool ledger_field(Ledger& l, std::size_t i, const Json& v) {
  switch (i) {
    case 0: {
      auto n = read_count(v);
      // Checked before the cast, which would otherwise silently drop the high bits of a larger
      // number.
      if (!n || *n > UINT32_MAX) return false;
      l.v = static_cast<std::uint32_t>(*n);
      return true;
    }
    case 1:
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      l.last_dir = v.get<std::string>();
      return true;
    case 2:
      if (!v.is_array()) return false;
      for (const auto& item : v) {
        auto e = decode_entry(item);
        // One unreadable entry refuses the whole ledger, which rewrite then sets aside instead of
        // writing it back with that entry gone.
        if (!e) return false;
        l.entries.push_back(std::move(*e));
      }
      return true;
  }
  return false;
}

// The parser keeps the last of two equal keys; the ledger refuses them.
std::optional<Json> parse_without_duplicates(std::string_view text) {
  auto j = core::parse_json_unique(text, MAX_DEPTH);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// Missing and Damaged both come with an empty ledger. They are kept apart because rewrite moves a
// damaged file aside, while a missing one leaves nothing to keep.
enum class Found { Missing, Valid, Damaged };
struct ReadBack {
  Ledger ledger;
  Found found = Found::Missing;
};

ReadBack read_in(int dirfd) {
  struct stat st{};
  // The link itself is examined, not its target. Only ENOENT means there is no ledger yet; any
  // other failure counts as damage, since a file may well be there.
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
  // A folder given as "a/b/" has an empty last part; dropping the slash makes "b" the name opened
  // below "a".
  const fs::path f = folder_of(folder);
  fs::path parent = f.parent_path();
  // A single relative name such as "exports" has an empty parent path, which stands for the
  // current folder.
  if (parent.empty()) parent = ".";
  if (create) {
    std::error_code ec;
    // The error is not looked at here: if the parent could not be made, opening it next fails and
    // the caller reports that.
    fs::create_directories(parent, ec);
  }
  cache::DirFd up = cache::open_dir(parent);
  if (!up) return up;
  return cache::open_dir_below(up.get(), f.filename(), create);
}

core::Status write_in(int dirfd, const fs::path& folder, const Ledger& ledger) {
  std::string text;
  // encode replaces invalid UTF-8 rather than throwing, so this is for other failures, such as
  // running out of memory.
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
  // A second descriptor, because fdopendir takes ownership of the one it gets and closedir closes
  // it, while the caller goes on using dirfd.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  const std::string prefix = std::string(".") + LEDGER_FILE + ".";
  const auto now = cache_tree::now_time();
  // Names are copied and unlinked after the scan: d_name may be overwritten by the next readdir,
  // and the folder does not change while it is being read.
  std::vector<std::string> old;
  std::size_t seen = 0;
  while (const dirent* e = ::readdir(d)) {
    // The count takes in every directory entry, matching or not, so a crowded folder cannot hold
    // up a rewrite.
    if (++seen > LOOK_AT) break;
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    struct stat st{};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (cache_tree::is_abandoned({st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, now)) old.emplace_back(name);
  }
  ::closedir(d);
  // A failed unlink is ignored; the file stays and a later rewrite can try again.
  for (const auto& name : old) ::unlinkat(dirfd, name.c_str(), 0);
}

// One read-change-write of the ledger under WRITE_LOCK. `change` answers false to leave the
// file as it is. A ledger that could not be read goes aside first, so the rewrite loses nothing.
template <typename Change>
void rewrite(const fs::path& folder, Change&& change) {
  // Taken before the read, so two rewrites in this process cannot both start from the same old
  // ledger and lose one of the changes.
  std::lock_guard lock(WRITE_LOCK);
  cache::DirFd dir = open_ledger_dir(folder, true);
  if (!dir) {
    core::log(LOG_TARGET, core::Level::Error, "[exports] exports dir: {}", sys_error(errno));
    return;
  }
  reap_abandoned_writes(dir.get());
  ReadBack back = read_in(dir.get());
  // The change sees an empty ledger when the file was missing or damaged. If it answers false, a
  // damaged file also stays where it is.
  if (!change(back.ledger)) return;
  // Every rewrite stores the format this writer writes, whatever was read (a new or damaged
  // ledger reads as 0).
  back.ledger.v = LEDGER_VERSION;
  if (back.found == Found::Damaged) {
    const std::string aside = fmt::format("{}.damaged-{}", LEDGER_FILE, core::now_ms());
    // The rename has to come before write_in, which puts the new document under the same name.
    // Both names are relative to the open folder.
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

bool occupied(const fs::path& p) {
  struct stat st{};
  // lstat, so a symbolic link whose target is gone still counts as taken.
  return ::lstat(p.c_str(), &st) == 0;
}

// The stem cut on a character boundary so that stem + tail fits in a file name.
std::string fitted(std::string_view stem, std::string_view tail) {
  if (stem.size() + tail.size() <= NAME_MAX_BYTES) return std::string(stem) + std::string(tail);
  // The tail alone fills the name, so there is no room to keep for the stem, and the unsigned
  // subtraction below would wrap for a longer tail. The joined text is cut instead.
  if (tail.size() >= NAME_MAX_BYTES) {
    std::string all = std::string(stem) + std::string(tail);
    return all.substr(0, core::char_boundary_floor(all, NAME_MAX_BYTES));
  }
  // The stem gives way and the tail stays whole. With a limit of 10, "recording" and ".mp4" leave
  // six bytes for the stem and make "record.mp4".
  return std::string(stem.substr(0, core::char_boundary_floor(stem, NAME_MAX_BYTES - tail.size()))) +
         std::string(tail);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string without(std::string_view valid, bool (*drop)(char32_t)) {
  std::string out;
  // Text that is not valid UTF-8 yields an empty result, so callers pass it through to_valid_utf8
  // first.
  for (char32_t c : core::utf8_code_points(valid).value_or(std::u32string()))
    if (!drop(c)) core::append_utf8(out, c);
  return out;
}

}  // namespace

// ---- the document ----------------------------------------------------------------------

std::string encode(const Ledger& ledger) {
  Json doc = Json::object();
  doc["v"] = ledger.v;
  // Absent optional values are left out rather than written as null; decode accepts either.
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
    if (e.duration_s && std::isfinite(*e.duration_s)) j["duration_s"] = *e.duration_s;
    j["sidecars"] = e.sidecars;
    j["chosen"] = e.chosen;
    entries.push_back(std::move(j));
  }
  doc["entries"] = std::move(entries);
  // Indented by two, with non-ASCII characters written as they are. The replace handler swaps
  // invalid UTF-8 for the replacement character, where the default one would throw.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<Ledger> decode(std::string_view text) {
  auto j = parse_without_duplicates(text);
  if (!j) return std::nullopt;
  Ledger l;
  // The array form may be shorter than the key list, but not longer. No top-level key is required,
  // so an empty array or object decodes to an empty ledger.
  if (j->is_array()) {
    if (j->size() > std::size(LEDGER_KEYS)) return std::nullopt;
    for (std::size_t i = 0; i < j->size(); ++i)
      if (!ledger_field(l, i, (*j)[i])) return std::nullopt;
    return l;
  }
  if (!j->is_object()) return std::nullopt;
  // Unknown keys are skipped, while a known key with a value of the wrong type refuses the
  // document.
  for (const auto& [key, value] : j->items()) {
    for (std::size_t i = 0; i < std::size(LEDGER_KEYS); ++i)
      if (key == LEDGER_KEYS[i] && !ledger_field(l, i, value)) return std::nullopt;
  }
  return l;
}

// ---- the ledger folder -----------------------------------------------------------------

void init() {
  auto data = cache::app_data_dir();
  std::lock_guard lock(ROOT_LOCK);
  if (data) {
    ROOT = *data / FOLDER;
    return;
  }
  // A later failing call also clears a folder set earlier, so the list is then off for record,
  // remember_dir and attach_sidecars alike.
  ROOT.reset();
  core::log(LOG_TARGET, core::Level::Warn, "[exports] no app data dir ({}); the exports list is disabled",
            data.error());
}

std::optional<fs::path> root() {
  std::lock_guard lock(ROOT_LOCK);
  return ROOT;
}

Ledger read_at(const fs::path& folder) {
  // Opened without creating anything. A missing folder, a missing file and a damaged one all read
  // as an empty ledger, so a caller cannot tell them apart.
  cache::DirFd dir = open_ledger_dir(folder, false);
  if (!dir) return {};
  return read_in(dir.get()).ledger;
}

core::Status write_at(const fs::path& folder, const Ledger& ledger) {
  cache::DirFd dir = open_ledger_dir(folder, true);
  if (!dir) return core::err(fmt::format("exports dir: {}", sys_error(errno)));
  // The ledger is stored as given, its version included, whereas rewrite sets the version itself.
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
  // An empty or invalid file name falls back to the text of the whole path, so the entry still has
  // something to show.
  e.name = !file.empty() && core::is_valid_utf8(file) ? file : e.path;
  e.dir = text_of(path.parent_path());
  struct stat st{};
  // Zero stands for a file that could not be examined; export_list shows the current size instead
  // once the file can be.
  e.bytes = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  e.at_ms = core::now_ms();
  e.engine = std::move(engine);
  if (duration_s && std::isfinite(*duration_s)) e.duration_s = duration_s;
  e.chosen = chosen;
  rewrite(folder, [&](Ledger& l) {
    // Moving the entry is fine because rewrite calls the change at most once.
    l.entries.push_back(std::move(e));
    // New entries go to the back, so the oldest are at the front and are dropped first. A ledger
    // read with more than KEEP entries is cut down to KEEP in one go.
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
    // default_dir offers this folder as the start of the next export.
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
    // Only files that exist now are attached; the rest are passed over without an error.
    if (!fs::is_regular_file(given, ec)) continue;
    const std::string file = fs::path(given).filename().string();
    names.push_back(!file.empty() && core::is_valid_utf8(file) ? file : given);
  }
  // With nothing to attach, the ledger is neither opened nor rewritten.
  if (names.empty()) return;
  const std::string wanted = text_of(export_path);  // as record wrote it
  rewrite(*r, [&](Ledger& l) {
    // Searched from the newest, since the same path may have been exported several times and the
    // sidecars belong to the latest run.
    for (auto it = l.entries.rbegin(); it != l.entries.rend(); ++it) {
      if (it->path != wanted) continue;
      // Names already listed are skipped, so attaching the same files twice adds nothing.
      for (const auto& n : names)
        if (std::find(it->sidecars.begin(), it->sidecars.end(), n) == it->sidecars.end()) it->sidecars.push_back(n);
      return true;
    }
    // No entry has this path, so the file is left untouched.
    return false;
  });
}

// ---- tokens ----------------------------------------------------------------------------

std::string new_id() { return core::hex_encode(core::random_bytes(8)); }

std::string mint(const fs::path& path, bool confirmed) {
  // Two ids of eight random bytes each make a token of 32 hex digits.
  std::string token = new_id() + new_id();
  std::lock_guard lock(DESTS_LOCK);
  auto& table = dests();
  // Keeps the table bounded when tokens are minted but never taken. Clearing drops every
  // outstanding token, and take then answers TOKEN_GONE for them.
  if (table.size() > TOKEN_LIMIT) table.clear();
  table[token] = Destination{path, confirmed};
  return token;
}

core::Result<std::optional<Destination>> take(const std::optional<std::string>& token) {
  // No token, or a blank one, is a success without a destination; only a token that is given but
  // unknown is an error.
  if (!token || token->empty() || core::is_unicode_whitespace_only(*token)) return std::optional<Destination>();
  std::lock_guard lock(DESTS_LOCK);
  auto& table = dests();
  auto it = table.find(*token);
  if (it == table.end()) return core::err(std::string(TOKEN_GONE));
  // Moved out before the erase, which destroys the table's value. Erasing makes the token good for
  // one use: a second take fails.
  Destination d = std::move(it->second);
  table.erase(it);
  return std::optional<Destination>(std::move(d));
}

std::size_t outstanding() {
  std::lock_guard lock(DESTS_LOCK);
  return dests().size();
}

// ---- names -----------------------------------------------------------------------------

std::string safe_name(std::string_view suggested, std::string_view ext) {
  // Every pass below is linear; megabytes from a page still cost only this much of them.
  if (suggested.size() > SUGGESTION_CAP_BYTES) suggested.remove_prefix(suggested.size() - SUGGESTION_CAP_BYTES);
  // The suggestion above keeps its end, where the last path part and the extension are; the
  // extension keeps its start.
  if (ext.size() > SUGGESTION_CAP_BYTES) ext = ext.substr(0, SUGGESTION_CAP_BYTES);
  // The byte cut above may have split a character, so the text is made valid only afterwards.
  std::string text = core::to_valid_utf8(suggested);
  // Both kinds of slash count as separators, whatever the platform: "a/b\c.mp4" leaves "c.mp4".
  if (auto cut = text.find_last_of("/\\"); cut != std::string::npos) text.erase(0, cut + 1);
  text = without(text, is_control);
  // A name made only of dots, such as "..", becomes empty here and gets the fallback stem below.
  text.erase(0, text.find_first_not_of('.') == std::string::npos ? text.size() : text.find_first_not_of('.'));
  std::string name(core::trim_unicode(text));
  if (name.empty()) name = FALLBACK_STEM;

  // The extension is the page's too: a separator in it would put the file in another folder.
  std::string e = without(core::to_valid_utf8(ext), [](char32_t c) { return is_control(c) || c == '/' || c == '\\'; });
  // "mp4" and ".mp4" both end up as "mp4", so the dot added next is the only one.
  e.erase(0, std::min(e.find_first_not_of('.'), e.size()));
  const std::string suffix = "." + e;
  // Compared without regard to ASCII case, so "Clip.MP4" asked for as mp4 stays as it is and does
  // not become "Clip.MP4.mp4".
  const std::string lower = core::ascii_lower(name), lower_suffix = core::ascii_lower(suffix);
  const bool has_it = lower.size() >= lower_suffix.size() &&
                      lower.compare(lower.size() - lower_suffix.size(), lower_suffix.size(), lower_suffix) == 0;
  // Split and joined again so that a name too long loses bytes from its stem and keeps the
  // extension in its own spelling.
  if (has_it) return fitted(std::string_view(name).substr(0, name.size() - suffix.size()), name.substr(name.size() - suffix.size()));
  return fitted(name, suffix);
}

fs::path non_colliding(const fs::path& folder, std::string_view name) {
  const fs::path direct = folder / fs::path(std::string(name));
  if (!occupied(direct)) return direct;
  const std::size_t dot = name.rfind('.');
  // A dot at the very front starts no extension, so the whole of ".notes" is the stem.
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  std::string stem(has_ext ? name.substr(0, dot) : name);
  if (stem.empty() || !core::is_valid_utf8(stem)) stem = FALLBACK_STEM;
  std::string suffix;
  if (has_ext && core::is_valid_utf8(name.substr(dot + 1))) suffix = "." + std::string(name.substr(dot + 1));
  for (int n = 1; n <= 999; ++n) {
    // A taken "take.mp4" leads to "take (1).mp4", then "take (2).mp4". The number is part of the
    // tail, so shortening a long stem cannot cut it off and repeat a name.
    fs::path candidate = folder / fitted(stem, fmt::format(" ({}){}", n, suffix));
    if (!occupied(candidate)) return candidate;
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // With all 999 numbers taken, the seconds since the epoch go into the name instead; a clock set
  // before the epoch gives 0.
  return folder / fitted(stem, fmt::format("-{}{}", secs < 0 ? 0 : secs, suffix));
}

core::Result<fs::path> default_dir() {
  if (auto r = root()) {
    Ledger l = read_at(*r);
    std::error_code ec;
    // The remembered folder may have been deleted or unmounted since; then the downloads folder is
    // used, and the ledger keeps its value.
    if (l.last_dir && !l.last_dir->empty() && fs::is_directory(*l.last_dir, ec)) return fs::path(*l.last_dir);
  }
  auto downloads = platform::desktop::downloads_folder();
  if (!downloads) return core::err(std::string(NO_DOWNLOADS));
  return *downloads;
}

// ---- the Save panel --------------------------------------------------------------------

core::Result<std::optional<fs::path>> save_panel(platform::Webshell& shell, const std::string& parent_label,
                                                 std::string_view message, const fs::path& folder,
                                                 std::string_view name) {
  platform::FilePanelSpec spec;
  spec.mode = platform::FilePanelSpec::Mode::Save;
  spec.parent_label = parent_label;
  spec.title = std::string(message);
  spec.directory = folder.string();
  spec.file_name = std::string(name);
  auto paths = platform::wait_for_file_panel(shell, spec, PANEL_UNANSWERED);
  if (!paths) return core::err(paths.error());
  // No path is a cancelled panel, which is a success with an empty optional; errors come back
  // separately above.
  if (paths->empty() || paths->front().empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(paths->front()));
}

// ---- the commands ----------------------------------------------------------------------

core::Result<std::string> export_destination(platform::Webshell& shell, const core::Caller& caller,
                                             const std::string& mode, const std::string& suggested_name,
                                             const std::string& ext) {
  const std::string name = safe_name(suggested_name, ext);
  auto start = default_dir();
  if (!start) return core::err(start.error());

  // An invalid byte stops the trim, and such a word is never "auto" anyway.
  const bool asked = core::trim_unicode(mode) != "auto";
  fs::path chosen;
  if (!asked) {
    // Nobody is asked here, so an existing file is never chosen for replacing.
    chosen = non_colliding(*start, name);
  } else {
    auto picked = save_panel(shell, caller.label, PANEL_MESSAGE, *start, name);
    if (!picked) return core::err(picked.error());
    // Cancelling is an ordinary answer, not an error: no token is minted and the remembered folder
    // stays.
    if (!*picked) return core::dump_compact(Json{{"cancelled", true}, {"ok", false}});
    chosen = **picked;
  }

  // The extension is forced on the chosen name. The panel confirmed replacing the path it
  // answered, not the one the extension makes of it: a file already there keeps its place.
  const fs::path folder = chosen.parent_path();
  fs::path final_path = chosen;
  if (!folder.empty()) {
    const std::string fixed = safe_name(chosen.filename().string(), ext);
    final_path = folder / fixed;
    // If the user picks "take" and "take.mp4" exists, the result is "take (1).mp4". A chosen name
    // that needed no change is kept even when taken, because the panel asked about it.
    if (final_path != chosen && occupied(final_path)) final_path = non_colliding(folder, fixed);
  }
  // Stored with the token, so whoever takes it knows whether this very path came from the panel.
  const bool confirmed = asked && final_path == chosen;

  const std::string dir_text = text_of(folder);
  // Only a folder picked in the panel moves the default; an automatic export leaves it alone.
  if (asked && !dir_text.empty()) remember_dir(folder);
  const std::string token = mint(final_path, confirmed);
  Json out = Json::object();
  out["asked"] = asked;
  out["dir"] = dir_text;
  out["name"] = text_of(final_path.filename());
  out["ok"] = true;
  // This is text for display and may differ from a path with invalid UTF-8; the exact path is held
  // under the token.
  out["path"] = text_of(final_path);
  out["token"] = token;
  return core::dump_compact(out);
}

std::string export_list() {
  Ledger l;
  if (auto r = root()) l = read_at(*r);
  Json out = Json::object();
  auto downloads = core::xdg_user_dir("DOWNLOAD");
  out["downloads"] = downloads ? Json(text_of(*downloads)) : Json(nullptr);
  Json entries = Json::array();
  // The ledger has the oldest first; the list shows the newest first.
  for (auto it = l.entries.rbegin(); it != l.entries.rend(); ++it) {
    struct stat st{};
    const bool exists = ::stat(it->path.c_str(), &st) == 0;
    Json j = Json::object();
    j["at_ms"] = it->at_ms;
    // The current size wins over the recorded one, which is used only when the file can no longer
    // be examined.
    j["bytes"] = exists ? static_cast<std::uint64_t>(st.st_size) : it->bytes;
    j["chosen"] = it->chosen;
    j["dir"] = it->dir;
    // Unlike in the ledger file, the optional keys are always present here and are null when
    // unset. The full path is not sent; export_reveal finds it again from the id.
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

core::Result<bool> export_reveal(platform::Webshell& shell, const std::string& id) {
  auto r = root();
  if (!r) return core::err(std::string(NO_LEDGER));
  const Ledger l = read_at(*r);
  // The caller gives only an id, so the path to be shown always comes from the ledger.
  const auto it = std::find_if(l.entries.begin(), l.entries.end(), [&](const Entry& e) { return e.id == id; });
  if (it == l.entries.end()) return core::err(std::string(NOT_LISTED));
  struct stat st{};
  // A listed file that is gone answers false, not an error, which keeps it apart from an unknown
  // id or a file manager that failed.
  if (::stat(it->path.c_str(), &st) != 0) return false;
  // Shown is said only when it was: a desktop with no file manager and nothing to open the folder
  // says why.
  if (auto failed = platform::desktop::reveal_and_wait(shell, it->path))
    return core::err(fmt::format("the file manager did not open: {}", *failed));
  return true;
}

}  // namespace marlow::exports
