// The foreground half of building a facts record: one local source through the analysis spine
// track by track, each answer turned into a track entry; tracks the file cannot have are
// skipped, the background tracks left to the fills. Also one diarization attempt and the
// attribution of transcript words to its speakers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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
};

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
