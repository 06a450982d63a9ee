// The foreground half of building a facts record: one local source through the analysis spine
// track by track, each answer turned into a track entry; tracks the file cannot have are
// skipped, the background tracks left to the fills. Also one diarization attempt and the
// attribution of transcript words to its speakers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "analysis/analyzer_runs.hpp"
#include "analysis/spine_driver.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "facts/editor_facts.hpp"

namespace marlow::facts {

using Sink = std::function<void(const core::Json&)>;

// The four texts every spine call of a run gets unchanged.
struct SpineContext {
  std::filesystem::path resources;
  std::filesystem::path cache_root;
  std::string speech_model;
  std::string source;
};

// One spine call: the answer document's text or a sentence. The run goes through this seam so
// that tests can answer with canned documents; the program's own is `real_spine`.
using Spine = std::function<core::Result<std::string>(const SpineContext&, const std::vector<std::string>& names,
                                                      const perception_spine::ParamsByAnalyzer& params,
                                                      const Sink& sink, const perception_spine::RunOptions& options)>;
core::Result<std::string> real_spine(const SpineContext& context, const std::vector<std::string>& names,
                                     const perception_spine::ParamsByAnalyzer& params, const Sink& sink,
                                     const perception_spine::RunOptions& options);

// One spine call on a thread of its own, beside the rest of a run: started once, its answer taken
// once (waiting for it). Dropping it stops the call (its keep-going test turns false) and waits.
class Beside {
 public:
  using Call = std::function<core::Result<std::string>(const std::function<bool()>& keep_going)>;
  Beside() = default;
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    dropped_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // `keep_going` is asked by the call's children, with this one's own end.
  void start(Call call, std::function<bool()> keep_going) {
    thread_ = std::thread([this, call = std::move(call), keep_going = std::move(keep_going)] {
      answer_ = call([this, &keep_going] { return !dropped_ && keep_going(); });
    });
  }
  bool started() const { return thread_.joinable(); }
  core::Result<std::string> take() {
    thread_.join();
    return std::move(answer_);
  }

 private:
  std::atomic<bool> dropped_{false};
  core::Result<std::string> answer_ = core::err(std::string("not read"));
  std::thread thread_;
};

// {"transcribe": {"lang": "en"}}, with every call of a run.
perception_spine::ParamsByAnalyzer spine_params();

inline constexpr std::string_view DESCRIPTIONS_DEFERRED = "descriptions deferred: filled in the background";
inline constexpr std::string_view SPEAKERS_CANCELLED = "speakers cancelled";
inline constexpr std::string_view SPEAKERS_BUSY = "speakers deferred: the diarizer is busy";
inline constexpr std::string_view SPEAKERS_PAUSED = "speakers paused for an export";

struct Ran {
  std::optional<std::string> transcript_doc;  // kept only when its transcribe entry is "ok"
  Tracks tracks;
};
struct Cancelled {};

struct RunInput {
  SpineContext context;
  bool has_audio = false;
  bool has_video = false;
  std::string no_audio_reason = "the file has no audio";
  std::string no_picture_reason = "the file has no picture";
  // The shots' decode of the picture also reads the picture facts and the motion facts (one
  // decode for the three); those two are kept in the analysis cache only, where their fills find
  // them, and their progress is not passed on.
  bool picture_facts_with_shots = false;
  // How many reads may run at once: above one (with the picture facts read with the shots), that
  // decode runs beside the sound tracks from the start; its progress is passed on in the shots'
  // place, as if it had run there.
  unsigned side_by_side = 1;
  // pixelprobe, which the fills read after the run and which needs nothing the run finds. When
  // this keep-going test is given, above one read at a time and with a picture, it is read from
  // the start on a thread of its own that outlives the run and ends when the test says so; its
  // record is kept in the analysis cache, where the fill takes it (or waits for it while it is
  // being made), and the run's answer is not held back for it. One such read at a time in the
  // process: a run that meets one going leaves its own to its fill.
  std::function<bool()> pixelprobe_ahead;
};

// Reads of pixelprobe started ahead of their fills that have not ended yet.
std::size_t reads_ahead();

// The thirteen tracks in order; the keep-going test is asked before each, and a false answer
// ends the run with nothing. Progress: {"i","n":8,"phase":"track","stage":"editor-analyze",
// "track"} before each track that runs, then the spine's own events.
std::variant<Ran, Cancelled> run_tracks(const RunInput& input, const std::function<bool()>& keep_going,
                                        const Sink& sink, const Spine& spine = real_spine);

// One diarization attempt: an entry (the "ok" one with its "words" rows), or paused (an export
// holds the diarizer), busy or cancelled.
enum class Attempt { Paused, Busy, Cancelled };
std::variant<core::Json, Attempt> speakers_try(const SpineContext& context, const core::Json& words,
                                               const perception_spine::RunOptions& options, const Sink& sink,
                                               const Spine& spine = real_spine);

// The speaker of each transcript word from the diarized segments of a speakers entry's data:
// rows {"basis":"model","id","speaker","status":"candidate"}.
core::Json speaker_words(const core::Json& data, const core::Json& words);

// A JSON number as whole milliseconds, truncated toward zero and held inside the signed 64-bit
// range (NaN and anything else read as 0).
std::int64_t whole_ms(const core::Json& value);

// The semantics entry gains "topics" or "topics_error" from the transcript's sentences.
void add_topics(core::Json& semantics, const core::Json& words);

}  // namespace marlow::facts
