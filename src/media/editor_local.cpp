/*
 * Turns paths of video and audio files on this computer into tokens a page can use, and serves
 * lists, bytes and facts by token. Paths come from a drop, the Open panel or an export; probe_one
 * resolves, stamps, fingerprints and probes each one, and the result is registered in one
 * in-memory Store shared by all projects. Store methods take no lock themselves, so callers hold
 * store.lock() around them and do the slow file work outside it. Opening by token goes through
 * open_checked, which refuses a file that no longer matches its entry. Commands check the caller
 * first, then the project id, then do their work.
 */
#include "media/editor_local.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <dirent.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "account/crash_reports.hpp"
#include "core/encoding.hpp"
#include "core/file_time.hpp"
#include "core/hashing.hpp"
#include "core/text.hpp"
#include "jobs/editor_multicam.hpp"
#include "media/media_listener.hpp"
#include "runtime/resources.hpp"
#include "runtime/runtime_health.hpp"

namespace marlow::editor_local {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Goes with the code file_missing, while the next sentence goes with file_changed. open_checked
// picks between them: nothing usable at the path is missing, a different or altered file there is
// changed.
constexpr std::string_view MOVED = "the file is no longer where it was on this computer; add it again";
constexpr std::string_view CHANGED = "the file changed on disk since it was added; add it again";

struct MediaType {
  std::string_view ext;
  std::string_view type;
};
// Extensions are written in lower case without the dot, because media_type compares them exactly
// and extension_of lowers what it is given. An entry here only lets a file through to the probe;
// probe_one still refuses it if no picture or sound is found.
constexpr MediaType MEDIA_TYPES[] = {
    {"mp4", "video/mp4"},        {"m4v", "video/x-m4v"}, {"mov", "video/quicktime"}, {"qt", "video/quicktime"},
    {"mkv", "video/x-matroska"}, {"webm", "video/webm"}, {"avi", "video/x-msvideo"}, {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},       {"ts", "video/mp2t"},   {"m2ts", "video/mp2t"},     {"mts", "video/mp2t"},
    {"mxf", "application/mxf"},  {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},       {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},        {"aif", "audio/aiff"},  {"aiff", "audio/aiff"},     {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},        {"oga", "audio/ogg"},   {"opus", "audio/opus"},     {"caf", "audio/x-caf"},
};

// Every link and every "." and ".." resolved; nothing when any component cannot be.
std::optional<std::string> resolve(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // With a null buffer realpath allocates the result itself, so it has to be given back with free
  // once it is copied.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// File names on disk can hold any bytes, but the name ends up in JSON, so it is made valid UTF-8
// here. The result is for showing and comparing, not for opening the file.
std::string given_name(const std::string& path) { return core::to_valid_utf8(fs::path(path).filename().string()); }

std::string extension_of(const std::string& resolved) {
  const std::string file = fs::path(resolved).filename().string();
  const std::size_t dot = file.rfind('.');
  // A leading dot names a hidden file; it has no extension.
  if (dot == std::string::npos || dot == 0) return "";
  // Only the last dot counts: "take.1.MP4" gives "mp4", and "take." gives an empty extension,
  // which matches no media type.
  return core::ascii_lower(file.substr(dot + 1));
}

// Opens without blocking on a FIFO a name might lead to, and never becomes a controlling tty.
int open_read_only(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// The sentence is not a compile-time constant, hence fmt::runtime; a malformed one would throw
// when it is used. The value goes in as an argument, so braces in a file name are shown as they
// are and not read as a placeholder.
std::string fill(std::string_view sentence, std::string_view value) {
  return fmt::format(fmt::runtime(sentence), value);
}

NotAdded not_added(const std::string& name, std::string code, std::string_view sentence) {
  return NotAdded{name, std::move(code), fill(sentence, name)};
}

// Writes the number lowest byte first whatever the machine's own order, so equal values always
// hash alike. For example 258 goes in as 2, 1 and six zero bytes.
void le64(core::Sha256& h, std::uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  h.update(b, 8);
}

}  // namespace

// ---- the store ----

std::string Store::register_file(const std::string& project_id, NewFile file) {
  // Call with the store's lock held. The sequence number is taken for a repeat as well as for a
  // new file, so adding a file again makes it the newest, both in list order and for eviction.
  const std::uint64_t s = ++next_seq_;
  for (auto& [token, e] : entries_) {
    if (e.project_id == project_id && e.path == file.path) {
      // Only the NewFile part is replaced: the token and project stay, so a page still holding the
      // old token now reaches the fresh stamp and facts. Paths are already resolved by probe_one,
      // so two links to one file share a token within a project.
      static_cast<NewFile&>(e) = std::move(file);
      e.seq = s;
      return token;
    }
  }
  // The limit counts entries of all projects together, and the entry with the lowest sequence
  // number goes first, whichever project it belongs to. Its token is then unknown to later
  // lookups.
  while (entries_.size() >= MAX_ENTRIES) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
    entries_.erase(oldest);
  }
  std::string token;
  // An id already in the map is drawn again, since emplace below would otherwise leave the
  // existing entry in place and hand its token to a second file.
  do token = editor_multicam::new_id();
  while (entries_.count(token));
  Entry e;
  static_cast<NewFile&>(e) = std::move(file);
  e.token = token;
  e.project_id = project_id;
  e.seq = s;
  entries_.emplace(token, std::move(e));
  return token;
}

std::vector<Entry> Store::list(const std::string& project_id) const {
  std::vector<Entry> out;
  for (const auto& [token, e] : entries_)
    if (e.project_id == project_id) out.push_back(e);
  // The map is not kept in order of adding, so the copies are sorted by sequence number, oldest
  // first. They are copies, which lets the caller drop the lock before using them.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
  return out;
}

std::size_t Store::release(const std::string& project_id, const std::vector<std::string>& tokens) {
  std::size_t removed = 0;
  for (const auto& t : tokens) {
    auto it = entries_.find(t);
    // A token of another project is passed over without an error, as is an unknown one. A token
    // listed twice counts once, because the entry is gone the second time.
    if (it != entries_.end() && it->second.project_id == project_id) {
      entries_.erase(it);
      ++removed;
    }
  }
  return removed;
}

// Does not look at the project: a caller that got the token from a page has to compare project_id
// itself, as find does. The entry is returned by value, so it stays usable after the lock is
// released.
std::optional<Entry> Store::find_any(std::string_view token) const {
  if (!editor_multicam::valid_token(token)) return std::nullopt;
  auto it = entries_.find(std::string(token));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Store& global_store() {
  static Store* store = new Store();  // never destroyed: commands may still run at exit
  return *store;
}

// ---- the shared checks ----

Refusal refuse(std::string code, std::string field, std::string_view sentence) {
  return core::refuse(PREFIX, std::move(code), std::move(field), sentence);
}

// Reads the other way round from its name: an empty result means the caller may go on, and a value
// is the refusal to return. check_project works the same way.
std::optional<Refusal> allowed(const core::Caller& caller) {
  if (crash_reports::caller_allowed(caller)) return std::nullopt;
  return refuse("not_main_window", "", core::NOT_MAIN_WINDOW);
}

std::optional<Refusal> check_project(std::string_view id) {
  // Letters and digits are tested by range, so the locale has no say. The 64 is counted in bytes,
  // and an empty id is refused.
  const bool ok = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (ok) return std::nullopt;
  return refuse("bad_id", "project_id", "project_id is not 1 to 64 of A-Z, a-z, 0-9, - and _");
}

// ---- lookups and rechecks ----

core::Result<Entry, Refusal> find(const std::string& project_id, std::string_view token) {
  if (!editor_multicam::valid_token(token))
    return core::Err{refuse("bad_token", "token", "token is not a token this computer gave out")};
  Store& store = global_store();
  std::optional<Entry> e;
  {
    // The lock covers only the copy; the checks that follow, and any file work by the caller, run
    // without it.
    std::lock_guard lock(store.lock());
    e = store.find_any(token);
  }
  // A token that belongs to another project gets the same answer as one that does not exist.
  if (!e || e->project_id != project_id)
    return core::Err{refuse("unknown_token", "token", "token is not a file added to this project in this session")};
  return std::move(*e);
}

// The loopback twin's address plays in audio and video elements; the scheme's serves the rest.
std::string media_url(std::string_view token) {
  if (auto twin = loopback_url(token)) return *twin;
  return fmt::format("marlow-media://localhost/{}", token);
}

// The page's view of an entry. It leaves out the path, the fingerprint and the device and inode
// numbers. The ok key tells it apart from a not_added_row in the same list.
Json row(const Entry& e) {
  Json j = Json::object();
  j["ok"] = true;
  j["token"] = e.token;
  j["name"] = e.name;
  j["bytes"] = e.bytes;
  j["modified_ms"] = e.modified_ms;
  j["kind"] = e.kind;
  j["content_type"] = e.content_type;
  j["url"] = media_url(e.token);
  j["facts"] = e.facts;
  return j;
}

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before the new one is taken, and the source is set to
    // -1 so that its destructor does not close the same number again. Assigning an empty OpenFile
    // is therefore how probe_one closes a file early.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens an entry's file only if it is still the one that was added. The field names the argument a
// refusal is about. On success the caller gets the open descriptor that was checked, so reading
// from it keeps to that file even if the name is later given to another.
core::Result<OpenFile, Refusal> open_checked(const Entry& entry, const std::string& field) {
  auto resolved = resolve(entry.path);
  if (!resolved) return core::Err{refuse("file_missing", field, MOVED)};
  // The stored path had its links resolved when the file was added, so resolving it again must
  // give the same text. A difference means that some part of the path has since become a link.
  if (*resolved != entry.path) return core::Err{refuse("file_changed", field, CHANGED)};
  // A FIFO or device put in the file's place must not be opened at all.
  struct stat pre {};
  if (::stat(resolved->c_str(), &pre) != 0 || !S_ISREG(pre.st_mode))
    return core::Err{refuse("file_missing", field, MOVED)};
  OpenFile file(open_read_only(*resolved));
  if (file.fd() < 0) return core::Err{refuse("file_missing", field, MOVED)};
  struct stat st {};
  // Asked of the open descriptor, not the path, because the name could have been given to another
  // file between the stat above and the open. Only this second answer is compared with the entry.
  if (::fstat(file.fd(), &st) != 0) return core::Err{refuse("file_missing", field, MOVED)};
  auto stamp = stamp_of(st);
  if (!stamp) return core::Err{refuse("file_missing", field, MOVED)};
  // Size and time catch a file edited in place; device and inode catch another file put under the
  // same name, even one with the same size and time.
  if (stamp->bytes != entry.bytes || stamp->modified_ms != entry.modified_ms ||
      static_cast<std::int64_t>(st.st_dev) != entry.dev || static_cast<std::uint64_t>(st.st_ino) != entry.ino)
    return core::Err{refuse("file_changed", field, CHANGED)};
  return file;
}

// Reads exactly n bytes or fails; a short result is never returned. The whole buffer is allocated
// up front, so callers bound n first: probe_one by FINGERPRINT_SPAN and editor_local_read by
// READ_CAP. With n at 0 nothing is read and the answer is an empty string.
core::Result<std::string> read_span(const OpenFile& file, std::uint64_t offset, std::uint64_t n) {
  // The second test subtracts instead of adding, so it cannot wrap: the first test has already
  // shown that offset is within the limit.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      n > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset)
    return core::err("the span lies past what a file can hold");
  std::string out(n, '\0');
  std::uint64_t done = 0;
  while (done < n) {
    // pread may return less than asked, so the loop goes on from where it stopped: for 10 bytes at
    // offset 100, a first answer of 4 is followed by a request for 6 at 104.
    const ssize_t got = ::pread(file.fd(), out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return core::err(std::strerror(errno));
    }
    if (got == 0) return core::err("the file ended early");
    done += static_cast<std::uint64_t>(got);
  }
  return out;
}

core::Result<ForReading, Refusal> path_for_reading(const std::string& project_id, std::string_view token) {
  auto e = find(project_id, token);
  if (!e) return core::Err{e.error()};
  // The file is opened only for its checks and closed again on return. The path handed out was
  // therefore right at the time of this call, and the reader opens it anew.
  auto f = open_checked(*e, "token");
  if (!f) return core::Err{f.error()};
  return ForReading{e->path, e->fingerprint};
}

// ---- checking one file ----

std::optional<std::string> media_type(std::string_view extension) {
  for (const auto& m : MEDIA_TYPES)
    if (m.ext == extension) return std::string(m.type);
  return std::nullopt;
}

// Nothing for a directory, device or other non-regular file, and nothing when the modification
// time cannot be given in milliseconds. The same function stamps a file when it is added and when
// it is rechecked, so the two compare exactly.
std::optional<Stamp> stamp_of(const struct stat& st) {
  const auto ms = core::modified_ms(st);
  if (!S_ISREG(st.st_mode) || !ms) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(st.st_size), *ms};
}

std::string fingerprint(const Stamp& stamp, std::string_view head, std::string_view tail) {
  core::Sha256 h;
  h.update(FINGERPRINT_TAG);
  le64(h, stamp.bytes);
  le64(h, stamp.modified_ms);
  // Each piece is preceded by its length, so that bytes moving from one to the other change the
  // hash: "ab" with "c" and "a" with "bc" would otherwise feed in the same bytes. Changing the
  // order or width of anything here changes every fingerprint.
  le64(h, head.size());
  h.update(head);
  le64(h, tail.size());
  h.update(tail);
  const auto d = h.finish();
  return core::hex_encode(d.data(), d.size());
}

Json page_facts(const ingest_preflight::IngestVerdict& v) {
  // An absent value becomes null instead of a left-out key, so the page finds the same keys for
  // every file. Without a video stream all the picture keys are null for the same reason.
  const auto opt = [](const auto& o) { return o ? Json(*o) : Json(nullptr); };
  Json j = Json::object();
  j["ok"] = v.ok;
  j["refusal_code"] = opt(v.refusal_code);
  j["container"] = opt(v.container);
  j["duration_ms"] = opt(v.duration_ms);
  j["picture_ends_ms"] = opt(v.picture_ends_ms);
  j["has_video"] = v.has_video;
  j["has_audio"] = v.has_audio;
  const auto* f = v.video ? &*v.video : nullptr;
  j["width"] = f ? Json(f->display_width) : Json(nullptr);
  j["height"] = f ? Json(f->display_height) : Json(nullptr);
  j["coded_width"] = f ? Json(f->coded_width) : Json(nullptr);
  j["coded_height"] = f ? Json(f->coded_height) : Json(nullptr);
  // The rotation key carries the effective value, and what the stream itself reports goes under
  // rotation_claimed.
  j["rotation"] = f ? Json(f->effective_rotation) : Json(nullptr);
  j["rotation_claimed"] = f ? Json(f->rotation) : Json(nullptr);
  j["fps_num"] = f ? opt(f->fps_num) : Json(nullptr);
  j["fps_den"] = f ? opt(f->fps_den) : Json(nullptr);
  // JSON has no way to write infinity or NaN, so a rate that is not finite is sent as null.
  j["fps"] = f && f->fps && std::isfinite(*f->fps) ? Json(*f->fps) : Json(nullptr);
  j["fps_plausible"] = f ? Json(f->fps_plausible) : Json(nullptr);
  j["vfr"] = f ? Json(f->vfr) : Json(nullptr);
  j["vfr_known"] = f ? Json(f->vfr_known) : Json(nullptr);
  j["video_codec"] = f ? opt(f->codec) : Json(nullptr);
  j["pix_fmt"] = f ? opt(f->pix_fmt) : Json(nullptr);
  j["bit_depth"] = f ? opt(f->bit_depth) : Json(nullptr);
  Json streams = Json::array();
  std::int64_t channels = 0;
  for (const auto& a : v.audio_streams) {
    Json s = Json::object();
    s["channels"] = opt(a.channels);
    s["layout"] = opt(a.channel_layout);
    s["sample_rate"] = opt(a.sample_rate);
    s["codec"] = opt(a.codec);
    s["bit_depth"] = opt(a.bit_depth);
    streams.push_back(std::move(s));
    // The sum over all streams, where one with an unknown channel count adds nothing. On overflow
    // the builtin has already stored the wrapped sum, so the next line puts the total at the
    // largest value instead.
    if (a.channels && !__builtin_add_overflow(channels, *a.channels, &channels)) continue;
    if (a.channels) channels = std::numeric_limits<std::int64_t>::max();
  }
  j["audio_streams"] = std::move(streams);
  j["channels"] = channels;
  Json notes = Json::array();
  for (const auto& n : v.notes) notes.push_back(n.code);
  j["notes"] = std::move(notes);
  return j;
}

// Checks one file and builds its entry without touching the store, so register_paths can run
// several at once. The cheap tests come first and the external probe last, after the file is known
// to be regular, readable and of a listed extension.
std::variant<NewFile, NotAdded> probe_one(const std::string& path, const std::string& ffprobe,
                                          const ingest_preflight::ProbeOptions& options) {
  // The name shown comes from the path as given, while the extension is taken from the resolved
  // one. A link "a" to "b.mp4" is shown as "a" and judged as mp4.
  const std::string name = given_name(path);
  auto resolved = resolve(path);
  if (!resolved) return not_added(name, "file_missing", "{} could not be found");
  auto type = media_type(extension_of(*resolved));
  if (!type) return not_added(name, "not_media", "{} is not a video or audio file Marlow plays");

  struct stat pre {};
  if (::stat(resolved->c_str(), &pre) != 0 || !S_ISREG(pre.st_mode))
    return not_added(name, "file_missing", "{} could not be found");
  OpenFile file(open_read_only(*resolved));
  struct stat st {};
  if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0) return not_added(name, "file_missing", "{} could not be found");
  auto stamp = stamp_of(st);
  if (!stamp) return not_added(name, "file_missing", "{} could not be found");

  const std::uint64_t h = std::min(stamp->bytes, FINGERPRINT_SPAN);
  // The tail takes only what the head left, so the two never overlap. A file of one and a half
  // spans gives a full head and half a span of tail; a file of one span or less gives an empty
  // tail.
  const std::uint64_t t = std::min(stamp->bytes - h, FINGERPRINT_SPAN);
  auto head = read_span(file, 0, h);
  auto tail = read_span(file, stamp->bytes - t, t);
  if (!head || !tail) return not_added(name, "unreadable", "{} could not be read");
  std::string print = fingerprint(*stamp, *head, *tail);
  // Closed before the probe, which is given the path and not this descriptor.
  file = OpenFile();

  const auto verdict = ingest_preflight::preflight_path(*resolved, ffprobe, options);
  if (!verdict.ok) {
    const std::string sentence = verdict.refusal.value_or("this file could not be read");
    return NotAdded{name, verdict.refusal_code.value_or("unreadable"),
                    editor_multicam::scrub(sentence, {{core::to_valid_utf8(*resolved), name}})};
  }
  if (!verdict.has_video && !verdict.has_audio)
    return not_added(name, "not_media", "{} has no picture and no sound in it");

  NewFile f;
  f.path = *resolved;
  f.name = name;
  f.fingerprint = std::move(print);
  f.facts = page_facts(verdict);
  f.kind = verdict.has_video ? "video" : "audio";
  f.content_type = *type;
  // Size, time, device and inode all come from the one fstat made before the bytes were read. A
  // write after that moment changes the stamp, and open_checked then refuses the entry.
  f.bytes = stamp->bytes;
  f.modified_ms = stamp->modified_ms;
  f.dev = static_cast<std::int64_t>(st.st_dev);
  f.ino = static_cast<std::uint64_t>(st.st_ino);
  return f;
}

// ---- drops and batches ----

void ClaimGate::seed(std::int64_t change_count) {
  // Marks the drop with this count as already taken, so only one recorded later can be claimed.
  std::lock_guard lock(lock_);
  last_ = change_count;
}

std::vector<std::string> ClaimGate::take(const DragNow& drag) {
  std::lock_guard lock(lock_);
  // Hands each drop out once: a second call with the same count gets an empty list. The count is
  // stored before the window is looked at, so a drop outside the main window is used up too.
  if (last_ && *last_ == drag.change_count) return {};
  last_ = drag.change_count;
  return drag.over_main_window ? drag.paths : std::vector<std::string>{};
}

ClaimGate& claim_gate() {
  static ClaimGate* gate = new ClaimGate();
  return *gate;
}

namespace {
std::mutex drops_mu;
DragNow last_drop;
}  // namespace

void note_drop(std::vector<std::string> paths) {
  std::lock_guard lock(drops_mu);
  // The new value is built from the old count before it is assigned. Raising the count on every
  // drop is what lets ClaimGate tell a repeat of the same files from the same drop asked for
  // twice.
  last_drop = DragNow{std::move(paths), last_drop.change_count + 1, true};
}

DragNow drag_now() {
  std::lock_guard lock(drops_mu);
  return last_drop;
}

void seed_claim_gate(platform::Webshell& shell, platform::FileDropHandler others) {
  // Drops on the main window are recorded and stop here; those on other windows go to the given
  // handler, if there is one. The seed afterwards puts a drop recorded before it out of reach of a
  // claim.
  shell.set_file_drop_handler([others = std::move(others)](const platform::FileDrop& drop) {
    if (drop.label == "main") note_drop(drop.paths);
    else if (others) others(drop);
  });
  claim_gate().seed(drag_now().change_count);
}

std::atomic<bool> PANEL_SHOWING{false};

core::Result<Claim> Claim::from_json(const core::Json& j) {
  if (!j.is_object()) return core::err("a dropped file is not an object");
  Claim c;
  for (const char* key : {"name", "size", "lastModified"})
    if (!j.contains(key)) return core::err(fmt::format("a dropped file has no `{}`", key));
  auto name = core::read_string(j["name"]);
  if (!name) return core::err("`name`: " + name.error());
  auto size = core::read_u64(j["size"]);
  if (!size) return core::err("`size`: " + size.error());
  if (!j["lastModified"].is_number()) return core::err("`lastModified` is not a number");
  c.name = std::move(*name);
  c.size = *size;
  // Any JSON number is accepted here, also a negative or fractional one. match_claims sorts out
  // values that cannot be a time.
  c.last_modified = j["lastModified"].get<double>();
  return c;
}

namespace {

// Collects regular files below a folder, depth first, until limit paths are in out. The dropped
// folder itself is depth 0. A folder that cannot be opened adds nothing and does not stop the
// rest.
void walk_folder(const std::string& folder, int depth, std::size_t limit, std::vector<std::string>& out) {
  if (depth >= MAX_FOLDER_DEPTH || out.size() >= limit) return;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> entries;
  // Bounded like the list itself: a folder of millions of names is read only so far.
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back(folder + (folder.ends_with('/') ? "" : "/") + std::string(name));
    if (entries.size() > 16 * MAX_CANDIDATES) break;
  }
  ::closedir(dir);
  // readdir gives names in no set order; sorting makes the files kept under the limit the same
  // from one walk of these names to the next.
  std::sort(entries.begin(), entries.end());
  for (const auto& path : entries) {
    if (out.size() >= limit) return;
    if (fs::path(path).filename().string().starts_with('.')) continue;
    struct stat st {};
    // lstat does not follow links, so a link inside the folder is neither a directory nor a
    // regular file here and is skipped. This also keeps the walk from going round in a loop of
    // links.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) walk_folder(path, depth + 1, limit, out);
    else if (S_ISREG(st.st_mode)) out.push_back(path);
  }
}

std::string last_component(const std::string& path) { return core::to_valid_utf8(fs::path(path).filename().string()); }

std::string extension_of_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return core::ascii_lower(name.substr(dot + 1));
}

// The larger value is always the one subtracted from, as an unsigned difference the other way
// round would wrap to a huge number.
bool near(std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= CLAIM_SLACK_MS; }

}  // namespace

std::vector<std::string> expand_candidates(const std::vector<std::string>& dropped, std::size_t limit) {
  std::vector<std::string> out;
  for (const auto& path : dropped) {
    if (out.size() >= limit) break;
    struct stat st {};
    // Unlike the walk inside a folder, this follows links, so a link dropped directly counts as
    // what it leads to. Its path is kept as dropped.
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) out.push_back(path);
    else if (S_ISDIR(st.st_mode)) walk_folder(path, 0, limit, out);
  }
  return out;
}

// Finds for each claim the dropped file it describes, and answers in the order of the claims, with
// nothing where none fits. Size must be equal and time within CLAIM_SLACK_MS, and a candidate
// serves one claim only.
std::vector<std::optional<std::string>> match_claims(const std::vector<std::string>& candidates,
                                                     const std::vector<Claim>& claims) {
  std::vector<std::optional<Stamp>> stamps;
  std::vector<std::string> names;
  for (const auto& c : candidates) {
    struct stat st {};
    stamps.push_back(::stat(c.c_str(), &st) == 0 ? stamp_of(st) : std::nullopt);
    names.push_back(last_component(c));
  }
  std::vector<bool> used(candidates.size(), false);
  std::vector<std::optional<std::string>> out;
  for (const auto& claim : claims) {
    // Keeps the cast below defined: a double that is negative, not finite or past the 64-bit range
    // (about 1.84e19) must not be converted to an unsigned integer.
    if (!std::isfinite(claim.last_modified) || claim.last_modified < 0 || claim.last_modified >= 1.8e19) {
      out.emplace_back();
      continue;
    }
    const auto m = static_cast<std::uint64_t>(claim.last_modified);
    const auto fits = [&](std::size_t i) {
      return !used[i] && stamps[i] && stamps[i]->bytes == claim.size && near(stamps[i]->modified_ms, m);
    };
    std::optional<std::size_t> hit;
    for (std::size_t i = 0; i < candidates.size() && !hit; ++i)
      if (fits(i) && names[i] == claim.name) hit = i;
    // Without an equal name, the extension may stand in, but only when it leaves a single choice.
    // A claim "clip.MOV" takes "clip-1.mov" if that is the one fitting mov file; with two of them
    // it stays unmatched, since either could be wrong.
    if (!hit) {
      const std::string ext = extension_of_name(claim.name);
      std::size_t count = 0, only = 0;
      for (std::size_t i = 0; i < candidates.size(); ++i)
        if (fits(i) && extension_of_name(names[i]) == ext) ++count, only = i;
      if (count == 1) hit = only;
    }
    if (hit) {
      used[*hit] = true;
      out.emplace_back(candidates[*hit]);
    } else {
      out.emplace_back();
    }
  }
  return out;
}

Json not_added_row(const NotAdded& n) {
  return Json{{"code", n.code}, {"name", n.name}, {"ok", false}, {"sentence", n.sentence}, {"token", nullptr}};
}

// Probes the paths in groups of at most BATCH_THREADS and registers the good ones. The answer has
// exactly one row per path, in the same order, and callers such as editor_local_claim_drop pair
// rows with files by that order.
std::vector<Json> register_paths(Store& store, const std::string& project_id, const std::vector<std::string>& paths,
                                 const std::string& ffprobe, const ingest_preflight::ProbeOptions& options) {
  // Each slot starts as a refusal, so a probe that throws still leaves a valid row. A thread
  // writes only its own slot and is joined before the slots are read, so they need no lock.
  std::vector<std::variant<NewFile, NotAdded>> results(paths.size(),
                                                       NotAdded{"", "unreadable", "this file could not be read"});
  for (std::size_t i = 0; i < paths.size(); ++i) std::get<NotAdded>(results[i]).name = last_component(paths[i]);
  for (std::size_t start = 0; start < paths.size(); start += BATCH_THREADS) {
    std::vector<std::thread> group;
    for (std::size_t i = start; i < std::min(paths.size(), start + BATCH_THREADS); ++i) {
      try {
        group.emplace_back([&, i] {
          try {
            results[i] = probe_one(paths[i], ffprobe, options);
          } catch (...) {
            // The row stays "unreadable".
          }
        });
      } catch (const std::system_error&) {
        // No thread: the file is checked here instead.
        try {
          results[i] = probe_one(paths[i], ffprobe, options);
        } catch (...) {
        }
      }
    }
    for (auto& t : group) t.join();
  }
  std::vector<Json> rows;
  // Taken only after all probes have ended, so other lookups do not wait for them. Registering in
  // the order of paths also gives the sequence numbers that order.
  std::lock_guard lock(store.lock());
  for (auto& r : results) {
    if (auto* f = std::get_if<NewFile>(&r)) {
      const std::string token = store.register_file(project_id, std::move(*f));
      auto e = store.find_any(token);
      rows.push_back(e ? row(*e) : Json(nullptr));
    } else {
      rows.push_back(not_added_row(std::get<NotAdded>(r)));
    }
  }
  return rows;
}

Json register_known(const std::string& project_id, const std::string& path) {
  const std::string ffprobe = runtime::resolve_tool(runtime::FFPROBE_VAR, "ffprobe");
  // One path always gives one row, so front has something to return; a refused file comes back as
  // a row with ok false.
  return register_paths(global_store(), project_id, {path}, ffprobe).front();
}

// ---- files the program itself wrote ----

// A file modified this long before its export began still counts as written by it (file system
// time stamps are coarse, and the clock may step).
constexpr std::uint64_t EXPORT_FRESHNESS_MS = 2'000;

// Without upload_keys the answer is just the path as a string. With them it is an object, whose
// upload keys are null when the file was not registered.
Json export_answer(const std::string& path, bool upload_keys, const std::optional<Entry>& entry) {
  if (!upload_keys) return Json(core::to_valid_utf8(path));
  Json j = Json::object();
  j["path"] = core::to_valid_utf8(path);
  j["upload_token"] = entry ? Json(entry->token) : Json(nullptr);
  j["upload_bytes"] = entry ? Json(entry->bytes) : Json(nullptr);
  j["upload_content_type"] = entry ? Json(entry->content_type) : Json(nullptr);
  Json duration = nullptr;
  if (entry && entry->facts.is_object()) {
    auto it = entry->facts.find("duration_ms");
    if (it != entry->facts.end() && it->is_number()) duration = *it;
  }
  j["upload_duration_ms"] = std::move(duration);
  return j;
}

std::variant<Entry, NotAdded> register_export(Store& store, const std::string& project_id, const std::string& path,
                                              std::uint64_t started_ms, const std::string& ffprobe,
                                              const ingest_preflight::ProbeOptions& options) {
  auto checked = probe_one(path, ffprobe, options);
  if (auto* refused = std::get_if<NotAdded>(&checked)) return std::move(*refused);
  NewFile& file = std::get<NewFile>(checked);
  std::uint64_t fresh_until = 0;
  if (__builtin_add_overflow(file.modified_ms, EXPORT_FRESHNESS_MS, &fresh_until))
    fresh_until = std::numeric_limits<std::uint64_t>::max();
  // Compares with the slack added to the file's time: for an export begun at 10000, a file
  // modified at 8000 passes and one at 7999 is refused. The sum is held at the maximum on
  // overflow, so a very late time cannot wrap and look old.
  if (fresh_until < started_ms)
    return NotAdded{file.name, "file_changed", "this file is not the one the export just wrote"};
  std::lock_guard lock(store.lock());
  const std::string token = store.register_file(project_id, std::move(file));
  if (auto entry = store.find_any(token)) return std::move(*entry);
  return NotAdded{given_name(path), "unreadable", "this file could not be read"};
}

Json export_answer_for(const std::optional<std::string>& upload_project_id, const core::Caller& caller,
                       const std::string& path, std::uint64_t started_ms) {
  if (!upload_project_id) return export_answer(path, false, std::nullopt);
  // A refused caller or project id does not fail the export, whose file is already written. The
  // answer still gives the path, with the upload keys null, and a failed registration below ends
  // the same way.
  if (allowed(caller) || check_project(*upload_project_id)) return export_answer(path, true, std::nullopt);
  const std::string ffprobe = runtime::resolve_tool(runtime::FFPROBE_VAR, "ffprobe");
  auto registered = blocking<Entry>([&]() -> core::Result<Entry, Refusal> {
    auto r = register_export(global_store(), *upload_project_id, path, started_ms, ffprobe);
    if (auto* entry = std::get_if<Entry>(&r)) return std::move(*entry);
    return core::Err{refuse(std::get<NotAdded>(r).code, "", std::get<NotAdded>(r).sentence)};
  });
  return export_answer(path, true, registered ? std::optional<Entry>(*registered) : std::nullopt);
}

// ---- commands ----

core::Result<Json, Refusal> editor_local_list(const core::Caller& caller, const std::string& project_id) {
  if (auto r = allowed(caller)) return core::Err{*r};
  if (auto r = check_project(project_id)) return core::Err{*r};
  return blocking<Json>([&]() -> core::Result<Json, Refusal> {
    Store& store = global_store();
    std::vector<Entry> entries;
    {
      std::lock_guard lock(store.lock());
      // The entries are copied under the lock and the files opened after it is released, so a slow
      // disk does not hold up other commands. A file that is gone or changed stays in the list,
      // with present false.
      entries = store.list(project_id);
    }
    Json files = Json::array();
    for (const auto& e : entries) {
      Json r = row(e);
      r["present"] = open_checked(e, "token").ok();
      files.push_back(std::move(r));
    }
    return Json{{"ok", true}, {"files", std::move(files)}};
  });
}

core::Result<Json, Refusal> editor_local_claim_drop(const core::Caller& caller, const std::string& project_id,
                                                    const std::vector<Claim>& files) {
  if (auto r = allowed(caller)) return core::Err{*r};
  if (auto r = check_project(project_id)) return core::Err{*r};
  if (files.empty() || files.size() > MAX_CLAIMS)
    return core::Err{refuse("bad_param", "files", fmt::format("files is not 1 to {} dropped files", MAX_CLAIMS))};
  // The drop is recorded as it lands, so it is read here without a trip to the main loop.
  const std::vector<std::string> dropped = claim_gate().take(drag_now());
  const std::string ffprobe = runtime::resolve_tool(runtime::FFPROBE_VAR, "ffprobe");
  return blocking<Json>([&]() -> core::Result<Json, Refusal> {
    const auto matches = match_claims(expand_candidates(dropped, MAX_CANDIDATES), files);
    std::vector<std::string> matched;
    for (const auto& m : matches)
      if (m) matched.push_back(*m);
    const auto rows = register_paths(global_store(), project_id, matched, ffprobe);
    Json out = Json::array();
    // The rows cover only matched files, so they need an index of their own. With three claims and
    // the second unmatched, the output is row 0, a not_dropped refusal, then row 1.
    std::size_t next = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (matches[i]) {
        out.push_back(rows.at(next++));
      } else {
        out.push_back(
            not_added_row({files[i].name, "not_dropped", "this file was not among the files just dropped on Marlow"}));
      }
    }
    return Json{{"files", std::move(out)}, {"ok", true}};
  });
}

core::Result<Json, Refusal> editor_local_pick(platform::Webshell& shell, const core::Caller& caller,
                                              const std::string& project_id) {
  if (auto r = allowed(caller)) return core::Err{*r};
  if (auto r = check_project(project_id)) return core::Err{*r};
  // exchange sets the flag and returns its old value in one step, so of two calls at once only one
  // goes on to show the panel. The flag is cleared as soon as the panel has answered, before the
  // files are probed.
  if (PANEL_SHOWING.exchange(true, std::memory_order_acq_rel))
    return core::Err{refuse("busy", "", "the Open panel is already showing")};
  auto chosen = runtime::open_panel(shell, PICK_MESSAGE, true);
  PANEL_SHOWING.store(false, std::memory_order_release);
  if (!chosen) return core::Err{refuse("picker_failed", "", "the Open panel could not be shown")};
  if (chosen->size() > MAX_PICKED)
    return core::Err{refuse("too_many", "", fmt::format("choose at most {} files at once", MAX_PICKED))};
  const std::string ffprobe = runtime::resolve_tool(runtime::FFPROBE_VAR, "ffprobe");
  return blocking<Json>([&]() -> core::Result<Json, Refusal> {
    Json rows = Json::array();
    for (auto& row : register_paths(global_store(), project_id, *chosen, ffprobe)) rows.push_back(std::move(row));
    // Read before rows is moved into the answer. Refused files have rows too, so an empty list
    // means that nothing was chosen.
    const bool cancelled = rows.empty();
    return Json{{"cancelled", cancelled}, {"files", std::move(rows)}, {"ok", true}};
  });
}

core::Result<Json, Refusal> editor_local_release(const core::Caller& caller, const std::string& project_id,
                                                 const std::vector<std::string>& tokens) {
  if (auto r = allowed(caller)) return core::Err{*r};
  if (auto r = check_project(project_id)) return core::Err{*r};
  Store& store = global_store();
  std::size_t released;
  {
    std::lock_guard lock(store.lock());
    released = store.release(project_id, tokens);
  }
  return Json{{"ok", true}, {"released", released}};
}

core::Result<Json, Refusal> editor_local_read(const core::Caller& caller, const std::string& project_id,
                                              const std::string& token, std::uint64_t offset, std::uint64_t length) {
  if (auto r = allowed(caller)) return core::Err{*r};
  if (auto r = check_project(project_id)) return core::Err{*r};
  auto found = find(project_id, token);
  if (!found) return core::Err{found.error()};
  const Entry& e = *found;
  return blocking<Json>([&]() -> core::Result<Json, Refusal> {
    // Must come before the subtraction below, which would wrap for a larger offset. An offset
    // equal to the size is allowed and gives zero bytes, so a page can read up to the end without
    // a special case.
    if (offset > e.bytes) return core::Err{refuse("bad_param", "offset", "offset is past the end of the file")};
    auto file = open_checked(e, "token");
    if (!file) return core::Err{file.error()};
    // The answer may be shorter than asked, and bytes tells the page how far to move on. For a
    // file of 1000 bytes, offset 900 and length 500 give 100, or READ_CAP if that is less.
    const std::uint64_t n = std::min({length, e.bytes - offset, READ_CAP});
    auto bytes = read_span(*file, offset, n);
    if (!bytes) return core::Err{refuse("file_changed", "token", "the file could not be read; add it again")};
    return Json{
        {"ok", true}, {"offset", offset}, {"bytes", n}, {"total", e.bytes}, {"b64", core::base64_encode(*bytes)}};
  });
}

}  // namespace marlow::editor_local
