// The blocking body of a reading: the file's verdict and hash, the stored reading reused track by
// track, the missing tracks read in a fixed order (the measured tracks one spine call each, but
// the picture tracks due together in one; the facts filler once, pixelprobe last), a save after
// each step, the hold gate before each read, and a stop whenever the job is cancelled. What it
// reads with comes in as RunTools, so that the order and the rules stand on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "facts/track_runs.hpp"
#include "readings/reading_jobs.hpp"

namespace marlow::readings {

inline constexpr std::string_view NO_MEDIA_READER = "the media reader is missing from this build";
inline constexpr std::string_view UNREADABLE = "the file could not be read";
inline constexpr std::string_view NOT_KEPT = "the reading could not be kept";
inline constexpr std::string_view NO_AUDIO = "the file has no audio";
inline constexpr std::string_view NO_PICTURE = "the file has no picture";

// What the ingest preflight says of the file, as far as a reading needs it.
struct Verdict {
  bool ok = false;
  bool has_audio = false;
  bool has_video = false;
  std::optional<std::string> refusal;
  std::optional<std::string> refusal_code;  // "probe_missing" when ffprobe could not run
  std::optional<std::int64_t> duration_ms;
  core::Json shape;  // the page facts of the verdict
};

// The facts filler's call: all of its tracks at once.
struct FillRequest {
  bool has_sound = false;
  bool has_picture = false;
  std::string sound_reason;
  std::string picture_reason;
  std::function<bool()> keep_going;
  std::function<void(const core::Json&)> progress;
};
struct FillAnswer {
  bool cancelled = false;
  core::Json entries = core::Json::object();  // {track: entry}
};

struct RunTools {
  std::function<Verdict(const std::filesystem::path& file)> preflight;
  // (lower-case SHA-256, byte length) of the file, or a sentence.
  std::function<core::Result<std::pair<std::string, std::uint64_t>>(const std::filesystem::path& file)> source_sha;
  // One analyzer over the file through the analysis spine: the analysis document, or a sentence.
  std::function<core::Result<std::string>(const std::string& track, const std::optional<std::string>& shots_seed,
                                          const std::function<bool()>& keep_going,
                                          const std::function<void(const core::Json&)>& progress)>
      analyze;
  // Several picture tracks over the file in one spine call, from one decode of it: the analysis
  // document, or a sentence. Without it each track is its own `analyze` call.
  std::function<core::Result<std::string>(
      const std::vector<std::string>& tracks, const std::optional<std::string>& shots_seed,
      const std::function<bool()>& keep_going, const std::function<void(const core::Json&)>& progress)>
      analyze_together;
  std::function<FillAnswer(const FillRequest&)> fill;
  // True while this machine should do no heavy work (an export, heat, a power-saver profile).
  std::function<bool()> hold;
  std::chrono::milliseconds hold_step{500};
  // How many reads may run at once: above one, pixelprobe (the last track to land, and reading
  // nothing the others find) is read beside the rest of the run from its start.
  std::function<unsigned()> side_by_side = [] { return 1u; };
};

// What the ingest preflight with this ffprobe says of the file.
Verdict preflight_with(const std::string& ffprobe, const std::filesystem::path& file);

// The facts filler over the file: every track the facts record runs, in one run_tracks call
// with its own skip rules and parameters; a stop answers cancelled.
FillAnswer facts_fill(const RunInput& in, const FillRequest& request, const facts::Spine& spine = facts::real_spine);

// This machine's tools: the preflight with the ffprobe found for the media library, the hash
// memo under the cache root, one spine call per analyzer with the facts record's parameters (the
// picture tracks due together in one call, from one decode), the facts filler and the hold test
// of the planner's eyes.
RunTools machine_tools(const RunInput& in);

// The run: a failure sentence, or done (stored or freshly saved) or cancelled.
core::Result<Outcome> run_reading(const RunInput& in, const RunTools& tools);

// Binding a reading into project media's facts, as the body needs it: one waiting media ("written"
// when it wrote the media's facts; "kept", "pending" or a failure otherwise), and the pairs of the
// reading's "bound" list whose facts it wrote again.
struct Binder {
  std::function<core::Result<std::string>(const std::filesystem::path& data, const std::string& sha256,
                                          const std::string& project_id, const std::string& media_id)>
      bind;
  std::function<std::vector<std::pair<std::string, std::string>>(const std::filesystem::path& data,
                                                                 const std::string& sha256)>
      bind_remembered;
};

// The blocking body of a job: the run, then for a done reading the waiting media of the job's row
// and the remembered pairs bound before the row settles. The pairs written go back for announcing.
RunAnswer reading_body(const RunInput& in, const RunTools& tools, const Binder& binder);

}  // namespace marlow::readings
