// The sound pass command: it checks that the program may talk to the sound target, posts the
// pass's nominations to the service's desktop route in small chunks (one request after another,
// each under its own time limit, shrinking when the service names a smaller batch limit and
// keeping what was answered when it stops answering partway), falls back to the project
// pipeline when the service has no desktop route, and turns every outcome into one answer: the
// compact JSON text of an object with "ok" and this call's traffic ("bytes"), keys in ascending
// byte order. After the command has read its arguments it never rejects.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "studio/sound_ledger.hpp"
#include "studio/sound_nomination.hpp"
#include "studio/sound_records.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::studio {

// The first chunk's size, the largest chunk, and each chunk request's time limit.
inline constexpr std::uint64_t CHUNK_START = 10;
inline constexpr std::uint64_t CHUNK_MOST = 200;
inline constexpr unsigned CHUNK_CLOCK_S = 150;
inline constexpr std::string_view V2_PATH = "/api/desktop/nominate-and-place/";

// {"nominations": [...], "project"?, "source"?, "pass"?, "v2_only"?} or the same as an array in
// that order (trailing optional members left out). `v2_only` may be missing but not null.
struct NominateArgs {
  std::vector<Nomination> nominations;
  std::optional<ProjectRef> project;
  std::optional<SourceRef> source;
  std::optional<std::string> pass;
  bool v2_only = false;

  static core::Result<NominateArgs> from_json(const core::Json& value);
};

// What a chunk, or the whole desktop route, came to: the service's result, the route missing on
// the service, or a refusal.
struct RouteOutcome {
  enum class Kind { Value, Absent, Refused };
  Kind kind = Kind::Absent;
  core::Json value;
  Refusal refusal;

  static RouteOutcome of(core::Json v) { return {Kind::Value, std::move(v), {}}; }
  static RouteOutcome absent() { return {}; }
  static RouteOutcome refused(Refusal r) { return {Kind::Refused, nullptr, std::move(r)}; }
};

// Where the chunk loop reports each answered chunk: {"answered", "chunk", "chunks", "matched", "total"}.
using ProgressSink = std::function<void(const core::Json&)>;

// One chunk, {"nominations": [...]}, posted within `clock_s`. 404 and 405 remember the route as
// missing and are absent; any other answer remembers it as present.
RouteOutcome nominate_v2_chunk(std::string_view base, const std::string& token, std::span<const Nomination> chunk,
                               unsigned clock_s);
// The whole pass in chunks of `start_size` (0 counts as 1, above CHUNK_MOST as CHUNK_MOST).
RouteOutcome nominate_v2(std::string_view base, const std::string& token, const std::vector<Nomination>& nominations,
                         std::uint64_t start_size, unsigned clock_s, const ProgressSink& progress);

// Folds a later chunk's answer into the merged result.
void merge_v2(core::Json& merged, const core::Json& next);
// Marks the merged result as stopped by a failed request, with a late pick for each of `rest`.
void stop_short(core::Json& merged, std::span<const Nomination> rest, const Refusal& why, std::uint64_t answered,
                std::uint64_t chunk_to, std::uint64_t total);
// The pick standing for a nomination that got no answer.
core::Json late_pick(const Nomination& n, std::string_view status);

// The answer text of the desktop route's outcome; nothing when the route is absent.
std::optional<std::string> v2_reply(const RouteOutcome& outcome, const Moved& start);

// The picks of the project pipeline's last progress answer, and its "existing_audio" (null when missing).
struct Processed {
  core::Json picks = core::Json::array();
  core::Json existing_audio;
};
Processed picks_from_processing(const core::Json& progress);

// The command: progress events go to every window of the shell as "sound-pass-progress".
std::string sound_nominate(platform::Webshell& shell, const NominateArgs& args);
// The same with progress going to `progress`.
std::string nominate(const NominateArgs& args, const ProgressSink& progress);

}  // namespace marlow::studio
