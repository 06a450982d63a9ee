// The registry of the user's media files for this run: files become known to the editor page
// only by opaque tokens, per project, never by path. Owns the process-wide store (at most 512
// files of all projects, nothing on disk), the checks every local media command makes first
// (the caller, the project id), the check of one file for registration (media type, stamp,
// fingerprint, ingest verdict), the recheck of a registered file before any use, ranged reads,
// and the commands editor_local_list, editor_local_release and editor_local_read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/refusal.hpp"
#include "core/result.hpp"
#include "av/ingest_preflight.hpp"
#include "platform/webshell.hpp"

namespace marlow::editor_local {

using Refusal = core::Refusal;

// Every refusal's sentence begins with this.
inline constexpr std::string_view PREFIX = "local media: ";
inline constexpr std::size_t MAX_ENTRIES = 512;
// The fingerprint reads this much from each end of a file, never more.
inline constexpr std::uint64_t FINGERPRINT_SPAN = 262'144;
// The most one editor_local_read answers.
inline constexpr std::uint64_t READ_CAP = 2'097'152;
inline constexpr std::string_view FINGERPRINT_TAG = "marlow-local-media-v1\n";

struct Stamp {
  std::uint64_t bytes = 0;
  std::uint64_t modified_ms = 0;
  bool operator==(const Stamp&) const = default;
};

struct NewFile {
  std::string path;  // resolved: absolute, no links, no "." or ".."
  std::string name;  // the last component as given, for the page
  std::string fingerprint;
  core::Json facts;
  std::string kind;  // "video" or "audio"
  std::string content_type;
  std::uint64_t bytes = 0;
  std::uint64_t modified_ms = 0;
  std::int64_t dev = 0;
  std::uint64_t ino = 0;
};

struct Entry : NewFile {
  std::string token;
  std::string project_id;
  std::uint64_t seq = 0;
};

struct NotAdded {
  std::string name;
  std::string code;
  std::string sentence;  // without a prefix
};

// The registry. Callers of register_file, list, release and find_any hold lock() around them.
class Store {
 public:
  std::string register_file(const std::string& project_id, NewFile file);
  std::vector<Entry> list(const std::string& project_id) const;
  std::size_t release(const std::string& project_id, const std::vector<std::string>& tokens);
  std::optional<Entry> find_any(std::string_view token) const;
  std::size_t size() const { return entries_.size(); }
  std::mutex& lock() { return lock_; }

 private:
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t next_seq_ = 0;
  std::mutex lock_;
};

// The one registry of the process, created empty on first use.
Store& global_store();

// ---- the shared checks ----
Refusal refuse(std::string code, std::string field, std::string_view sentence);
std::optional<Refusal> allowed(const core::Caller& caller);
std::optional<Refusal> check_project(std::string_view project_id);
// Runs file work and answers its result; work that stops abnormally is the refusal "failed".
template <typename T>
core::Result<T, Refusal> blocking(const std::function<core::Result<T, Refusal>()>& work);

// ---- lookups and rechecks ----
core::Result<Entry, Refusal> find(const std::string& project_id, std::string_view token);
core::Json row(const Entry& entry);
// The page's address of a registered file: on the loopback twin once it runs (media elements
// play it), else on the scheme.
std::string media_url(std::string_view token);

// An open read-only file descriptor, closed when dropped.
class OpenFile {
 public:
  explicit OpenFile(int fd = -1) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }

 private:
  int fd_;
};

core::Result<OpenFile, Refusal> open_checked(const Entry& entry, const std::string& field);
// Exactly n bytes at offset, or the system's reason (also when the file ends first).
core::Result<std::string> read_span(const OpenFile& file, std::uint64_t offset, std::uint64_t n);
struct ForReading {
  std::string path;
  std::string fingerprint;
};
core::Result<ForReading, Refusal> path_for_reading(const std::string& project_id, std::string_view token);

// ---- checking one file ----
std::optional<std::string> media_type(std::string_view extension);
std::optional<Stamp> stamp_of(const struct stat& st);
core::Json page_facts(const ingest_preflight::IngestVerdict& verdict);
// SHA-256 of the tag, the stamp, and the head and tail with their lengths.
std::string fingerprint(const Stamp& stamp, std::string_view head, std::string_view tail);
std::variant<NewFile, NotAdded> probe_one(const std::string& path, const std::string& ffprobe,
                                          const ingest_preflight::ProbeOptions& options = {});

// ---- commands ----
core::Result<core::Json, Refusal> editor_local_list(const core::Caller& caller, const std::string& project_id);
core::Result<core::Json, Refusal> editor_local_release(const core::Caller& caller, const std::string& project_id,
                                                       const std::vector<std::string>& tokens);
core::Result<core::Json, Refusal> editor_local_read(const core::Caller& caller, const std::string& project_id,
                                                    const std::string& token, std::uint64_t offset,
                                                    std::uint64_t length);

// ---- drops and batches ----
// One file as the page describes a drop: its name, size and modification time.
struct Claim {
  std::string name;
  std::uint64_t size = 0;
  double last_modified = 0;  // milliseconds since 1970, as the page's File object says

  // {"name", "size", "lastModified"}: all three required, lastModified any JSON number.
  static core::Result<Claim> from_json(const core::Json& j);
};
// What the main window's drop handler recorded: the dropped paths, the drop's number (it rises
// with every drop, standing in for a pasteboard change count) and whether it landed on the window.
struct DragNow {
  std::vector<std::string> paths;
  std::int64_t change_count = 0;
  bool over_main_window = false;
};
// Lets each drop be claimed once, and a drop older than the program's start never.
class ClaimGate {
 public:
  void seed(std::int64_t change_count);
  // The paths this claim may use: the drag's when it is new and over the main window, else none.
  std::vector<std::string> take(const DragNow& drag);

 private:
  std::mutex lock_;
  std::optional<std::int64_t> last_;
};
ClaimGate& claim_gate();

// The drops the main window really received. Its native drop handler records each one (the
// page's own drop events go on as before); the number rises with every drop.
void note_drop(std::vector<std::string> paths);
// The last drop the main window received; none yet: no paths, number 0, not over the window.
DragNow drag_now();
// At start-up, once the main window exists: its drops are recorded from now on, and the gate
// holds the drop number of this moment. Drops on other windows go to `others` when given.
void seed_claim_gate(platform::Webshell& shell, platform::FileDropHandler others = {});

inline constexpr std::size_t MAX_CLAIMS = 64;
inline constexpr std::size_t MAX_PICKED = 64;
inline constexpr const char* PICK_MESSAGE = "Choose video and audio to add";
// True while a pick shows or waits for the Open panel.
extern std::atomic<bool> PANEL_SHOWING;

inline constexpr std::size_t MAX_CANDIDATES = 5'000;
inline constexpr int MAX_FOLDER_DEPTH = 7;
inline constexpr std::uint64_t CLAIM_SLACK_MS = 2'000;
inline constexpr std::size_t BATCH_THREADS = 6;

// Dropped files as they are, dropped folders walked (seven levels, hidden entries and links
// inside them skipped), at most `limit` paths.
std::vector<std::string> expand_candidates(const std::vector<std::string>& dropped, std::size_t limit);
// One optional path per claim: an exact match of name, size and time (within 2 s) first, else the
// only unused file of that size, time and extension. Each file serves one claim at most.
std::vector<std::optional<std::string>> match_claims(const std::vector<std::string>& candidates,
                                                     const std::vector<Claim>& claims);
core::Json not_added_row(const NotAdded& n);
// Checks the paths six at a time, then registers the batch under one hold of the lock.
std::vector<core::Json> register_paths(Store& store, const std::string& project_id,
                                       const std::vector<std::string>& paths, const std::string& ffprobe,
                                       const ingest_preflight::ProbeOptions& options = {});
core::Json register_known(const std::string& project_id, const std::string& path);

// The page's claims of the files just dropped on the main window: one row per claim, in order.
core::Result<core::Json, Refusal> editor_local_claim_drop(const core::Caller& caller, const std::string& project_id,
                                                          const std::vector<Claim>& files);
// The Open panel, one at a time; the chosen files registered in the panel's order.
core::Result<core::Json, Refusal> editor_local_pick(platform::Webshell& shell, const core::Caller& caller,
                                                    const std::string& project_id);

// ---- files the program itself wrote ----
// What an export answers: the written path alone, or with upload_token/_bytes/_content_type/
// _duration_ms filled from the entry when one is given and null otherwise.
core::Json export_answer(const std::string& path, bool upload_keys, const std::optional<Entry>& entry);
// Registers a file an export just wrote (modified no earlier than 2 s before the export began).
std::variant<Entry, NotAdded> register_export(Store& store, const std::string& project_id, const std::string& path,
                                              std::uint64_t started_ms, const std::string& ffprobe,
                                              const ingest_preflight::ProbeOptions& options = {});
// The export commands' answer, registering the file for the project when one is asked for. Best
// effort: it never fails, and anything that stops the registration leaves the upload keys null.
core::Json export_answer_for(const std::optional<std::string>& upload_project_id, const core::Caller& caller,
                             const std::string& path, std::uint64_t started_ms);

// ---- template body ----
template <typename T>
core::Result<T, Refusal> blocking(const std::function<core::Result<T, Refusal>()>& work) {
  try {
    return work();
  } catch (...) {
    return core::Err{refuse("failed", "", "the work stopped before it finished")};
  }
}

}  // namespace marlow::editor_local
