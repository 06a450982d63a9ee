// The background fills: the slow tracks of a facts record completed after the analyze command has
// answered: the five measured-facts tracks, the speakers track and the lexicon track. Each fill
// checks that the record still needs its track, runs the spine for that one analyzer (measured
// picture tracks due together share one call, and so one decode), and merges the entry under the
// merge turn. A fill never fails outward: every way out is one `Fill`. At most
// one fill of a given track of a given record runs at a time (the guard set). Once the program's
// exit hooks have begun, a fill merges nothing: a child the quit kill ended is not a finished
// analysis, and a failed entry written then would never be retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/spine_driver.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "facts/editor_facts.hpp"
#include "facts/track_runs.hpp"
#include "analysis/frame_describer.hpp"

namespace marlow::facts {

// The entry errors the fills read: a run its keep-going test stopped (the facts child's words),
// a source the facts could not read.
using perception_spine::FACTS_STOPPED;
inline constexpr std::string_view FACTS_UNREADABLE = "the facts could not read the source";
inline constexpr std::string_view SPEAKERS_UNREADABLE = "speakers could not read the source";

// The guard set: (record path, track) pairs whose fill runs now.
namespace filling {
// Takes the pair; false when it is taken already.
bool enter(const std::filesystem::path& record, std::string_view track);
void leave(const std::filesystem::path& record, std::string_view track);
bool running(const std::filesystem::path& record, std::string_view track);
}  // namespace filling

namespace one_fill {
// Holds a pair of the guard set for as long as it lives; gives it back on every way out.
class Running {
 public:
  // None when the pair is taken.
  static std::optional<Running> take(const std::filesystem::path& record, std::string_view track);
  Running(Running&& other) noexcept;
  Running& operator=(Running&&) = delete;
  Running(const Running&) = delete;
  ~Running();

 private:
  Running(std::filesystem::path record, std::string track) : record_(std::move(record)), track_(std::move(track)) {}
  std::filesystem::path record_;
  std::string track_;
  bool held_ = true;
};
}  // namespace one_fill

using Hold = std::optional<frame_describer::Hold>;
using SteadyClock = std::chrono::steady_clock;

// What a fill stands on. The program's are `real_fill_tools()`; tests answer with canned
// documents, a gate of their own and a clock they move.
struct FillTools {
  // One spine call with no parameters and no forcing; `seed` is the shots payload a shots-seeded
  // analyzer reads.
  std::function<core::Result<std::string>(const SpineContext&, const std::vector<std::string>& names, const Sink&,
                                          const perception_spine::RunOptions&, const std::optional<std::string>& seed)>
      spine;
  // The source's SHA-256 (memoised by the spine) and size.
  std::function<core::Result<std::pair<std::string, std::uint64_t>>(const std::filesystem::path& cache_root,
                                                                    const std::filesystem::path& source)>
      source_sha;
  // True while an export holds the speaker gate.
  std::function<bool()> speakers_paused;
  // The lexicon sidecar over a words text: its answer text and milliseconds, or a sentence.
  std::function<core::Result<std::pair<std::string, std::uint64_t>>(const std::filesystem::path& resources,
                                                                    std::string_view words)>
      lexicon;
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
  // The step of every wait (export pause, busy diarizer).
  std::chrono::milliseconds pause_step{250};
};
FillTools real_fill_tools();

// The spine call as the track runs make it, over the fills' seam.
Spine spine_of(const FillTools& tools);

struct FillPlace {
  std::filesystem::path resources;
  std::filesystem::path cache_root;
  std::filesystem::path record;
  std::optional<std::filesystem::path> source;
};

// One measured-facts track.
Fill fill_facts(const FillPlace& place, std::string_view track, const std::function<bool()>& still_current,
                const std::function<Hold()>& hold, const FillTools& tools = real_fill_tools());
// Measured-facts tracks due together for one record, from one spine call (so that the picture
// tracks among them are read from one decode of the file): each track checked, judged, merged and
// answered as its own fill would, one track's failure never taking the other's answer. The
// outcomes in the order of `tracks`; a track named twice runs once.
using TrackFills = std::vector<std::pair<std::string, Fill>>;
TrackFills fill_facts_together(const FillPlace& place, const std::vector<std::string>& tracks,
                               const std::function<bool()>& still_current, const std::function<Hold()>& hold,
                               const FillTools& tools = real_fill_tools());
// The speakers track: the diarization (waiting for a busy diarizer) and its word attribution.
Fill fill_speakers(const FillPlace& place, const std::function<bool()>& still_current,
                   const FillTools& tools = real_fill_tools());
// The lexicon of the record's transcript words.
Fill fill_lexicon(const std::filesystem::path& resources, const std::filesystem::path& record,
                  const FillTools& tools = real_fill_tools());

// The source still is the file the record was built from: its hash equals the record's
// "source_sha256" text. False without a source, a hash, or a readable file.
bool source_is_recorded(const FillTools& tools, const std::filesystem::path& cache_root,
                        const std::optional<std::filesystem::path>& source, const core::Json& record);

// Every merge of a fill: merge_track / merge_partial, but Stopped once the exit hooks have begun
// (asked again under the merge turn).
Fill merge_fill(const std::filesystem::path& path, std::string_view track, core::Json entry, Fits fits);
Fill merge_partial_fill(const std::filesystem::path& path, core::Json entry, Fits fits);

// Diarization attempts until one gives an entry: an export pause is waited out, a busy diarizer
// tried again; none when cancelled or no longer current.
std::optional<core::Json> speakers_track(const SpineContext& context, const core::Json& words,
                                         const std::function<bool()>& still_current, const Sink& sink,
                                         const FillTools& tools = real_fill_tools());

// The keep-going test of a measured-facts run: false once no longer current; the hold asked at
// most once a second (first a second after the run starts) and false once one is answered.
std::function<bool()> held_back_test(std::function<bool()> still_current, std::function<Hold()> hold,
                                     std::function<SteadyClock::time_point()> now);

}  // namespace marlow::facts
