// Reading jobs: the page starts a reading of a registered local file, polls it and stops it. Each
// reading is a row of a process-wide registry keyed by (project id, token), a job task that waits
// for the heavy-analysis lock holding no worker, and a blocking run that does the work. The run is
// handed in (RunReading) so that the job's order of states, events and locks stands on its own.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::readings {

inline constexpr std::string_view STAGE = "editor-reading";
inline constexpr std::string_view GATE_REFUSAL = "local reading: only the main window, on this build's own origin";
inline constexpr std::string_view NO_PLACE = "local reading: no place to keep readings on this computer";
inline constexpr std::string_view INVALID_IDS = "local reading: invalid project or media id";
inline constexpr std::string_view NO_SUCH_FILE = "local reading: no such file";
inline constexpr std::string_view STOPPED_UNEXPECTEDLY = "the reading stopped unexpectedly";

// Finished rows are dropped before an insert once the registry holds more than this many rows.
inline constexpr std::size_t PRUNE_ABOVE = 511;

// Only the window labelled "main" on this build's own origin; the answer is the data folder.
core::Result<std::filesystem::path> data_dir_for(const core::Caller& caller);
// Project (and media) ids of 1 to 64 of A-Z, a-z, 0-9, "-", "_"; else INVALID_IDS.
core::Status check_ids(std::string_view project_id, std::optional<std::string_view> media_id = std::nullopt);
// Exactly 32 hexadecimal characters of either case; else NO_SUCH_FILE.
core::Status check_token(std::string_view token);

struct Key {
  std::string project_id;
  std::string token;
  auto operator<=>(const Key&) const = default;
};

struct Job {
  std::vector<std::string> waiting_media;
  std::optional<std::string> track;
  std::optional<std::string> source_sha256;
  std::optional<std::string> error;
  std::string state = "queued";
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t i = 0;
  std::uint64_t n = 12;
};

// "queued", "hashing", "reading" and "held".
bool running(std::string_view state);

// The registry, locked for as long as the value lives. Never held across a child, a file read or
// an event send.
struct Jobs {
  std::unique_lock<std::mutex> guard;
  std::map<Key, Job>& rows;
};
Jobs jobs();

// The answer of start and the body of status: camelCase keys in a fixed order.
core::Json job_row(const Key& key, const Job& job, const core::Json* tracks);

// A report of the run applied to its row ("track", "hashing", "held"); a key without a row is
// left alone.
void job_progress(const Key& key, const core::Json& report);
// The payload as it goes out: objects lose "note" and "error", carry the stage, token and
// project id, and say "progress" when they name no phase.
core::Json event_of(const Key& key, core::Json payload);

// The names of what a status answer says is measured, from the tools present under the resources
// root's "sidecar" folder.
core::Json measurements(const std::filesystem::path& resources);

// What a blocking run gets and gives back.
struct RunInput {
  std::string project_id;
  std::string token;
  std::filesystem::path file;
  std::filesystem::path data;
  std::filesystem::path resources;
  std::string speech_model;
  std::filesystem::path cache_root;
  bool force = false;
  std::function<bool()> keep_going;
  std::function<void(const core::Json&)> progress;
  std::function<void(const std::string&)> hash_sink;
  // A run that waits for the machine to rest gives the heavy-analysis lock back meanwhile and
  // queues for it again before its next track (both blocking-thread calls; none: kept).
  std::function<void()> yield_lock;
  std::function<void()> regain_lock;
};
struct Outcome {
  bool cancelled = false;
  bool stored = false;
  core::Json document;  // the reading document of a done run
};
struct RunAnswer {
  core::Result<Outcome> outcome = Outcome{};
  std::vector<std::pair<std::string, std::string>> bound;  // (project id, media id) written from it
};
using RunReading = std::function<RunAnswer(const RunInput&)>;

// What the commands stand on; the shell fills it from this machine, tests from theirs.
struct Setting {
  std::filesystem::path data;
  std::function<core::Result<std::filesystem::path>()> cache_root;
  std::filesystem::path resources;
  std::string speech_model;
  // The registered file of a token, or the media library's own refusal sentence.
  std::function<core::Result<std::string>(const std::string& project_id, const std::string& token)> resolve;
  std::function<void(const core::Json&)> emit;  // "native-progress" payloads; failures ignored
  std::function<void(const std::string& project_id, const std::string& media_id)> announce;
  RunReading run;
};

// The command bodies after the gate.
core::Result<core::Json> start_in(std::shared_ptr<const Setting> setting, const std::string& project_id,
                                  const std::string& token, bool force);
core::Result<core::Json> status_in(const Setting& setting, const std::string& project_id, const std::string& token);
core::Result<core::Json> cancel_in(const std::string& project_id, const std::optional<std::string>& token);

}  // namespace marlow::readings
