/*
 * Keeps a project's picked files and cuts in tokens.json, and derives from them the links and job
 * folders that the editing jobs use. Reads and writes go through directory handles and share
 * load_at, which tells an absent file from a damaged one and from one with a newer schema;
 * write_registry asks it again before replacing anything. Neither read_registry nor write_registry
 * takes REGISTRY_LOCK, so a caller that reads, changes and writes must hold it across all three
 * steps, as with_registry does. prune_by removes old job folders first and then the entries that
 * named them.
 */
#include "jobs/registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "core/file_io.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/wall_clock.hpp"
#include "jobs/job_table.hpp"
#include "av/ingest_preflight.hpp"

namespace marlow::editor_multicam {

// Guards the whole read, change and write of a registry, for all projects alike. It is not
// recursive: code already holding it must not call with_registry or prune_by.
std::mutex REGISTRY_LOCK;

namespace {

using core::Json;

constexpr const char* TOKENS_FILE = "tokens.json";

Refusal save_failed() {
  return refuse("save_failed", std::nullopt, "the picked files could not be saved on this computer");
}
Refusal too_many() {
  return refuse("too_many", std::nullopt,
                fmt::format("this project already holds {} picked files and cuts", MAX_REGISTRY_ENTRIES));
}

namespace rec = core::record;

// One entry from its object form or its array form (all nine values in key order).
core::Status read_entry(const Json& v, Entry& e) {
  // The order matters: the array form is matched by position, so moving a field or adding one in
  // the middle changes what stored arrays mean. The keys must stay equal to those Entry::to_json
  // writes.
  static const rec::Field<Entry> FIELDS[] = {
      rec::field("token", &Entry::token, rec::text, true),
      rec::field("kind", &Entry::kind, rec::text, true),
      rec::field("path", &Entry::path, rec::text, true),
      rec::field("name", &Entry::name, rec::text, true),
      rec::field("bytes", &Entry::bytes, rec::u64, true),
      rec::field("mtime_ms", &Entry::mtime_ms, rec::u64, true),
      rec::field("facts", &Entry::facts, rec::as_written, true),
      rec::field("job_id", &Entry::job_id, rec::nullable(rec::text)),
      rec::field("created_ms", &Entry::created_ms, rec::u64, true),
  };
  // The array form always writes the job, null or not.
  if (v.is_array() && v.size() != std::size(FIELDS))
    return core::err(fmt::format("invalid length {}, expected an entry", v.size()));
  return rec::read(v, FIELDS, e, rec::Shape{.what = "an entry", .positional = true});
}

// Fills a local list and moves it out at the end, so one bad entry fails the whole list and leaves
// the caller's vector as it was.
core::Status read_entries(const Json& v, std::vector<Entry>& out) {
  if (!v.is_array()) return core::err(fmt::format("invalid type: {}, expected a list of entries", core::describe(v)));
  std::vector<Entry> list;
  list.reserve(v.size());
  for (const auto& item : v) {
    Entry e;
    if (auto s = read_entry(item, e); !s) return s;
    list.push_back(std::move(e));
  }
  out = std::move(list);
  return {};
}

// The stored file as a whole. The default schema of 0 does not pass load_at's test for 1.
struct Document {
  std::uint64_t schema = 0;
  std::string kind;
  std::string project_id;
  std::vector<Entry> entries;
};

// The document from its object form or its array form (all four values in key order).
core::Status read_document(const Json& v, Document& doc) {
  static const rec::Field<Document> FIELDS[] = {
      rec::field("schema", &Document::schema, rec::u64, true),
      rec::field("kind", &Document::kind, rec::text, true),
      rec::field("project_id", &Document::project_id, rec::text, true),
      rec::field("entries", &Document::entries, read_entries, true),
  };
  return rec::read(v, FIELDS, doc, rec::Shape{.what = "a registry", .positional = true});
}

// What the folder's tokens.json holds and whether it read cleanly.
struct Loaded {
  std::vector<Entry> entries;
  bool present = false;  // something is there under the name
  bool clean = true;     // false: damaged, foreign, of another project or not a regular file
  // Set when the schema is 2 or more. clean stays false as well, so writers must test this field
  // first or they would treat a newer file as a damaged one.
  std::optional<Refusal> newer;
};

// Answers "absent" as not present but clean, which lets a first save go ahead. Once something is
// found, clean is false until the last check has passed, so every early return in between reports
// an unusable file.
Loaded load_at(int dirfd, std::string_view project_id) {
  Loaded out;
  struct stat st {};
  // The link itself is examined, not its target, so even a dangling link under this name counts as
  // present.
  if (::fstatat(dirfd, TOKENS_FILE, &st, AT_SYMLINK_NOFOLLOW) != 0) return out;
  out.present = true;
  out.clean = false;
  auto text = core::read_regular_file_at(dirfd, TOKENS_FILE, MAX_REGISTRY_BYTES);
  if (!text) return out;
  // A key written twice, at any depth, makes the document damaged: which was meant is a guess.
  auto doc = rec::parse(*text);
  if (!doc) return out;
  if (doc->is_object()) {
    // The schema is looked at before the full read because a newer layout may not fit the field
    // table, and would then pass for damage.
    if (auto it = doc->find("schema"); it != doc->end() && it->is_number_integer() && !it->is_number_float()) {
      // Unsigned values are compared as unsigned: 18446744073709551615 read as a signed number
      // would become -1 and miss the test.
      const bool big = it->is_number_unsigned() ? it->get<std::uint64_t>() >= 2 : it->get<std::int64_t>() >= 2;
      if (big) {
        out.newer = refuse("newer_registry", std::nullopt,
                           "the files picked for this project were saved by a newer version of Marlow");
        return out;
      }
    }
  }
  Document read;
  if (!read_document(*doc, read)) return out;
  // A well-formed document with another schema, kind or project is refused too, so entries copied
  // from another project's folder are not taken over.
  if (read.schema != 1 || read.kind != REGISTRY_KIND || read.project_id != project_id) return out;
  out.entries = std::move(read.entries);
  out.clean = true;
  return out;
}

// The project's multicam folder, from the data folder without crossing a link.
cache::DirFd open_multicam(const fs::path& data_dir, std::string_view project_id, bool create) {
  // Folders are made just for writers; a reader of a project without one gets an empty handle,
  // which read_registry takes as an empty list.
  if (create && !cache::ensure_dir(data_dir)) return cache::DirFd{};
  cache::DirFd data = cache::open_dir(data_dir);
  if (!data) return data;
  return cache::open_dir_below(data.get(), multicam_rel(project_id), create);
}

void log_stderr(std::string_view what, std::string_view detail) {
  // The text views need not end in a zero byte, hence the explicit length for what and the string
  // scrub returns for detail.
  std::fprintf(stderr, "[multicam] %.*s: %s\n", static_cast<int>(what.size()), what.data(), scrub(detail, {}).c_str());
}

}  // namespace

// job_id is written as null when there is none, so each stored entry has all nine keys.
Json Entry::to_json() const {
  return Json{{"token", token},
              {"kind", kind},
              {"path", path},
              {"name", name},
              {"bytes", bytes},
              {"mtime_ms", mtime_ms},
              {"facts", facts},
              {"job_id", job_id ? Json(*job_id) : Json(nullptr)},
              {"created_ms", created_ms}};
}

fs::path registry_path(const fs::path& data_dir, std::string_view project_id) {
  return multicam_dir(data_dir, project_id) / TOKENS_FILE;
}

// A missing folder, a missing file and a damaged file all give an empty list; a newer schema is
// the one refusal. A damaged file is not lost by a later save, because write_registry first moves
// it aside.
core::Result<std::vector<Entry>, Refusal> read_registry(const fs::path& data_dir, std::string_view project_id) {
  cache::DirFd dir = open_multicam(data_dir, project_id, false);
  if (!dir) return std::vector<Entry>{};
  Loaded loaded = load_at(dir.get(), project_id);
  if (loaded.newer) return core::Err{*loaded.newer};
  return std::move(loaded.entries);
}

// Replaces the whole file with the given entries, and does not check their number: the callers
// apply MAX_REGISTRY_ENTRIES.
core::Result<void, Refusal> write_registry(const fs::path& data_dir, std::string_view project_id,
                                           const std::vector<Entry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(e.to_json());
  const Json doc{
      {"schema", 1}, {"kind", REGISTRY_KIND}, {"project_id", std::string(project_id)}, {"entries", std::move(list)}};
  const std::string bytes = core::dump_compact(doc);
  cache::DirFd dir = open_multicam(data_dir, project_id, true);
  if (!dir) {
    log_stderr("registry save failed",
               fmt::format("open {}: {}", multicam_dir(data_dir, project_id).string(), std::strerror(errno)));
    return core::Err{save_failed()};
  }
  // Looks at the file again because read_registry did not tell the caller about damage. The newer
  // test must precede the damage test, as a newer file is also marked not clean.
  Loaded before = load_at(dir.get(), project_id);
  if (before.newer) return core::Err{*before.newer};
  if (before.present && !before.clean) {
    // The time in milliseconds keeps names apart, such as tokens.json.damaged-1700000000000, so
    // earlier copies stay. If the rename fails the save is refused, rather than overwriting
    // contents that may still be recoverable.
    const std::string aside = fmt::format("{}.damaged-{}", TOKENS_FILE, core::now_ms());
    if (::renameat(dir.get(), TOKENS_FILE, dir.get(), aside.c_str()) != 0) {
      log_stderr("registry save failed", fmt::format("keep the unreadable registry aside: {}", std::strerror(errno)));
      return core::Err{save_failed()};
    }
    core::log("multicam", core::Level::Warn, "an unreadable picked-files registry was kept aside as {}", aside);
  }
  if (auto st = cache::atomic_write_at(dir.get(), multicam_dir(data_dir, project_id), TOKENS_FILE, bytes); !st) {
    log_stderr("registry save failed", st.error());
    return core::Err{save_failed()};
  }
  return {};
}

// change edits the list in place and returns the answer for the caller. It runs with the lock
// held, so it must not take REGISTRY_LOCK itself, and its answer is dropped when the size check or
// the save fails.
core::Result<Json, Refusal> with_registry(const fs::path& data_dir, std::string_view project_id,
                                          const RegistryChange& change) {
  std::lock_guard lock(REGISTRY_LOCK);
  auto entries = read_registry(data_dir, project_id);
  if (!entries) return core::Err{entries.error()};
  Json answer = change(*entries);
  // Exactly MAX_REGISTRY_ENTRIES is still accepted. Going over returns before the write, so the
  // file keeps its former contents.
  if (entries->size() > MAX_REGISTRY_ENTRIES) return core::Err{too_many()};
  if (auto w = write_registry(data_dir, project_id, *entries); !w) return core::Err{w.error()};
  return answer;
}

// Tells a malformed token from a well-formed one this project does not hold; field names the
// request's argument in both refusals. The entry comes back as a copy, so it outlives the list.
core::Result<Entry, Refusal> lookup(const std::vector<Entry>& entries, std::string_view token, std::string_view field) {
  if (!valid_token(token))
    return core::Err{
        refuse("bad_token", std::string(field), fmt::format("{} is not a token this computer gave out", field))};
  for (const auto& e : entries)
    if (e.token == token) return e;
  return core::Err{refuse("unknown_token", std::string(field),
                          fmt::format("{} is not a file picked or made for this project", field))};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> stat(const fs::path& path) {
  struct stat st {};
  // Follows links and accepts regular files alone. A time before 1970 is refused because its
  // negative seconds would wrap to a huge unsigned number.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) return std::nullopt;
  // Whole milliseconds, rounded down: 5 s and 250,900,000 ns give 5250. The stored and fresh
  // values compare equal because both come from here.
  const std::uint64_t ms =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  return std::pair{static_cast<std::uint64_t>(st.st_size), ms};
}

// Writes the same keys whatever was found, with null for the unknown, so a default verdict gives a
// refused file the same shape as an accepted one.
Json facts_of(const ingest_preflight::IngestVerdict& v) {
  auto opt = [](const auto& o) { return o ? Json(*o) : Json(nullptr); };
  Json streams = Json::array();
  std::int64_t channels = 0;
  for (const auto& s : v.audio_streams) {
    streams.push_back(
        Json{{"channels", opt(s.channels)}, {"codec", opt(s.codec)}, {"sample_rate", opt(s.sample_rate)}});
    // Sums the streams that state a count: 2, unknown and 1 give 3, while all three keep a row in
    // audio_streams.
    if (s.channels) channels += *s.channels;
  }
  const auto* video = v.video ? &*v.video : nullptr;
  Json fps = nullptr;
  // JSON has no NaN or infinity, so a rate that is not finite stays null.
  if (video && video->fps && std::isfinite(*video->fps)) fps = *video->fps;
  return Json{{"audio_streams", std::move(streams)},
              {"channels", channels},
              {"container", opt(v.container)},
              {"duration_ms", opt(v.duration_ms)},
              {"fps", fps},
              {"fps_den", video ? opt(video->fps_den) : Json(nullptr)},
              {"fps_num", video ? opt(video->fps_num) : Json(nullptr)},
              {"has_audio", v.has_audio},
              {"has_video", v.has_video},
              {"height", video ? Json(video->display_height) : Json(nullptr)},
              {"ok", v.ok},
              {"vfr", video ? Json(video->vfr) : Json(nullptr)},
              {"width", video ? Json(video->display_width) : Json(nullptr)}};
}

// The name comes from the token, with the source's extension when that is short and plain:
// "Cam.MOV" gives token.mov, while "clip.", ".mov" and "a.backup" give the bare token. The same
// entry therefore maps to the same link each time.
fs::path link_path(const fs::path& data_dir, std::string_view project_id, const Entry& entry) {
  std::string_view path = entry.path;
  const auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string ext;
  if (auto dot = last.rfind('.'); dot != std::string_view::npos && dot != 0)
    ext = core::to_valid_utf8(last.substr(dot + 1));
  bool fits = !ext.empty() && ext.size() <= 5;
  // Lowercases before testing, so capitals pass; one character outside a-z and 0-9 drops the
  // extension altogether.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    fits = fits && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  }
  return multicam_dir(data_dir, project_id) / "links" / (fits ? entry.token + "." + ext : entry.token);
}

// Can be called repeatedly: a link that already points at the entry's path is kept, anything else
// under the name is replaced. The source itself is not checked, as a symbolic link can be made to
// a missing file.
core::Result<fs::path, Refusal> ensure_link(const fs::path& data_dir, std::string_view project_id, const Entry& entry) {
  const fs::path link = link_path(data_dir, project_id, entry);
  const std::string name = link.filename().string();
  const Refusal failed_here = refuse("save_failed", std::nullopt, "the cut could not be prepared on this computer");
  cache::DirFd mc = open_multicam(data_dir, project_id, true);
  if (!mc) return core::Err{failed_here};
  cache::DirFd links = cache::open_dir_below(mc.get(), "links", true);
  if (!links) return core::Err{failed_here};
  char target[4096];
  const ssize_t n = ::readlinkat(links.get(), name.c_str(), target, sizeof target);
  // readlinkat adds no zero byte and cuts long targets without an error. A result that fills the
  // buffer may be cut short, so it counts as no match and the link is made anew.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof target &&
      fs::path(std::string(target, static_cast<std::size_t>(n))) == fs::path(entry.path))
    return link;
  // symlinkat fails when the name is taken, so the old item has to go first. The removal's result
  // can be ignored because a leftover makes the next call fail.
  cache::remove_at(links.get(), name.c_str());
  if (::symlinkat(entry.path.c_str(), links.get(), name.c_str()) != 0) return core::Err{failed_here};
  return link;
}

// Accepts "L", "R" and C with one or two digits: "C1" and "C12" pass, "C" and "C123" do not.
bool valid_part(std::string_view t) {
  if (t == "L" || t == "R") return true;
  if (t.size() < 2 || t.size() > 3 || t[0] != 'C') return false;
  return std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers start at 1: "S1" is cameras[0], "M2" is mics[1] and "M2L" is mics[1] with part "L". The
// answer points into the caller's vectors, so they must outlive it and not be resized meanwhile.
std::optional<SourceOf> token_of(const std::vector<Entry>& cameras, const std::vector<Entry>& mics,
                                 std::string_view id) {
  if (id.empty() || (id[0] != 'M' && id[0] != 'S')) return std::nullopt;
  std::size_t i = 1;
  std::uint64_t n = 0;
  for (; i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i) {
    const unsigned d = static_cast<unsigned>(id[i] - '0');
    // Tests before multiplying, so n * 10 + d cannot pass the 64-bit maximum and wrap round to a
    // small, valid-looking index.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // No digits at all, or the number 0, which would make n - 1 wrap.
  if (i == 1 || n == 0) return std::nullopt;
  const std::string_view rest = id.substr(i);
  if (id[0] == 'M') {
    if (!rest.empty() && !valid_part(rest)) return std::nullopt;
    if (n > mics.size()) return std::nullopt;
    return SourceOf{&mics[n - 1], "mic", rest.empty() ? std::nullopt : std::optional<std::string>(rest)};
  }
  // A camera takes no part suffix, so "S1L" is refused even when camera 1 exists.
  if (!rest.empty() || n > cameras.size()) return std::nullopt;
  return SourceOf{&cameras[n - 1], "camera", std::nullopt};
}

// Builds names without touching the disk. The values fill JobPaths by position, so their order
// must follow its members; job.json is the record prune_by reads.
JobPaths job_paths(const fs::path& data_dir, std::string_view project_id, std::string_view job_id) {
  const fs::path dir = multicam_dir(data_dir, project_id) / "jobs" / std::string(job_id);
  return JobPaths{dir,
                  dir / "tmp",
                  dir / "program.json",
                  dir / "program.captions.json",
                  dir / "cut.mp4",
                  dir / "timeline.xml",
                  dir / "cut.upload.mp4",
                  dir / "job.json"};
}

// A folder with no readable kind falls under Cut, so it is counted and ages out with the cuts.
// "units" answers none, which leaves those folders to prune_units.
FamilyRule prune_jobs(std::size_t keep_sync, std::size_t keep_cut) {
  return [=](const std::optional<std::string>& kind) -> std::optional<std::pair<Family, std::size_t>> {
    if (kind == "sync") return std::pair{Family::Sync, keep_sync};
    if (kind == "units") return std::nullopt;
    return std::pair{Family::Cut, keep_cut};
  };
}

FamilyRule prune_units(std::size_t keep) {
  return [=](const std::optional<std::string>& kind) -> std::optional<std::pair<Family, std::size_t>> {
    if (kind == "units") return std::pair{Family::Units, keep};
    return std::nullopt;
  };
}

// Keeps the newest folders of each family the rule names, as many as it allows, and removes the
// rest. It takes REGISTRY_LOCK itself near the end, so the caller must not hold it.
void prune_by(const fs::path& data_dir, std::string_view project_id, const FamilyRule& rule) {
  cache::DirFd mc = open_multicam(data_dir, project_id, false);
  if (!mc) return;
  cache::DirFd jobs = cache::open_dir_below(mc.get(), "jobs");
  if (!jobs) return;
  // Running jobs are skipped in the listing, so they are neither removed nor counted against the
  // number to keep.
  const auto running_list = running_ids();
  const std::set<std::string> running(running_list.begin(), running_list.end());

  struct Kept {
    std::int64_t mtime_ms;
    std::string id;
    Family family;
    std::size_t keep;
  };
  std::vector<Kept> kept;
  {
    // closedir closes the descriptor it was given, and jobs is still needed for the removals, so
    // the listing works on a duplicate.
    const int listing_fd = ::dup(jobs.get());
    DIR* d = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (!d) {
      if (listing_fd >= 0) ::close(listing_fd);
      return;
    }
    while (dirent* ent = ::readdir(d)) {
      const std::string raw = ent->d_name;
      const std::string name = core::to_valid_utf8(raw);
      // A name changed by the UTF-8 repair no longer addresses its folder, so it is skipped.
      if (!valid_token(name) || running.count(name) || name != raw) continue;
      struct stat st {};
      // Only real folders are jobs: a link or a file under a token's name is left alone.
      if (::fstatat(jobs.get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_mtim.tv_sec < 0)
        continue;
      // Stays empty when the record is missing, too large, not an object or without a text kind;
      // the rule then decides what such a folder is.
      std::optional<std::string> kind;
      if (cache::DirFd job = cache::open_dir_below(jobs.get(), raw)) {
        if (auto text = core::read_regular_file_at(job.get(), "job.json", MAX_JOB_RECORD_BYTES))
          if (auto doc = core::parse_json(*text); doc && doc->is_object())
            if (auto it = doc->find("kind"); it != doc->end() && it->is_string()) kind = it->get<std::string>();
      }
      auto family = rule(kind);
      if (!family) continue;
      kept.push_back(Kept{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, name,
                          family->first, family->second});
    }
    ::closedir(d);
  }
  // Newest first, with equal times left in listing order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.mtime_ms > b.mtime_ms; });
  std::map<Family, std::size_t> seen;
  std::set<std::string> marked;
  // Counts within each family: with a keep of 2, the third newest cut is the first one marked,
  // however many syncs lie between. A keep of 0 marks them all.
  for (const auto& k : kept)
    if (++seen[k.family] > k.keep) marked.insert(k.id);
  if (marked.empty()) return;
  for (const auto& id : marked) cache::remove_at(jobs.get(), id.c_str());
  std::lock_guard lock(REGISTRY_LOCK);
  auto entries = read_registry(data_dir, project_id);
  if (!entries) return;
  // Entries without a job_id, or of a job that was kept, stay. The file is rewritten just when
  // something was dropped, and a failed save is not reported because pruning has no answer to
  // give.
  const auto dropped = std::erase_if(*entries, [&](const Entry& e) { return e.job_id && marked.count(*e.job_id); });
  if (dropped > 0 && entries->size() <= MAX_REGISTRY_ENTRIES) (void)write_registry(data_dir, project_id, *entries);
}

}  // namespace marlow::editor_multicam
