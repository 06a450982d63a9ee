// One named analyzer over one local media file: which program starts with which arguments and
// environment, which scratch files are written first, which marker line carries the answer and
// what makes an answer acceptable. Every child leads a process group of its own, registered with
// the quit kill until its leader is reaped. Inputs a run needs are checked before anything starts
// or is written; an answer that says "ok": false is refused, whichever analyzer printed it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/facts_child.hpp"
#include "analysis/perception_spine.hpp"
#include "core/result.hpp"
#include "analysis/frame_describer.hpp"

namespace marlow::perception_spine {

namespace fs = std::filesystem;

// Read analyzers running now; raised for the whole of every read run.
extern std::atomic<std::uint32_t> READS;
// One more running read for the life of the object, whatever way its run ends.
struct ReadHold {
  ReadHold() { READS.fetch_add(1, std::memory_order_acq_rel); }
  ~ReadHold() { READS.fetch_sub(1, std::memory_order_acq_rel); }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;
};

bool always();

struct RunOptions {
  std::function<bool()> keep_going = always;
  std::shared_ptr<const frame_describer::Context> eyes;
  bool wait_for_speakers = true;
};

struct SourceContext {
  std::string sha256;
  fs::path cache_root;
  std::optional<std::string> shots;
};

// The sixteen analyzers, in the spine's order.
inline constexpr std::string_view ANALYZER_ORDER[] = {
    "conform_facts", "transcribe",    "prosody",      "audio_energy", "camwatch", "figurefollow",
    "speakers",      "sonoprobe",     "semantics",    "lexicon",      "read",     "shots",
    "pixelprobe",    "picture_facts", "motion_facts", "descriptions",
};

// The payload text (the marked JSON object as printed, trimmed) or one sentence.
core::Result<std::string> run_analyzer_while(const std::string& speech_model, const fs::path& resources,
                                             std::string_view name, const fs::path& source, const fs::path& scratch,
                                             const Params& params, const std::optional<std::string>& transcript,
                                             const std::optional<std::string>& energy, const SourceContext& ctx,
                                             const Observer& observer, const RunOptions& options);

// The picture tracks one decode of the file can serve together (picture_tracks.mjs).
bool shares_picture_decode(std::string_view name);

// The facts analyzers: a run of one of them stops when the caller's keep-going test turns false.
bool stops_when_asked(std::string_view name);

// Two or more of those tracks from one ffmpeg decode: each name's payload or sentence, judged as
// its own run would judge it, so one track's failure leaves the others' answers. A child that
// ends without a track's answer fails that track with how it ended. `shots_params` are the
// shots' (threshold); `ctx.shots`, when known, gives motion_facts its cuts unless the shots
// answered in the same run do.
std::map<std::string, core::Result<std::string>> run_picture_tracks(
    const fs::path& resources, const std::vector<std::string>& names, const fs::path& source, const fs::path& scratch,
    const Params& shots_params, const SourceContext& ctx, const Observer& observer, const RunOptions& options);

// The lexicon analyzer's body, in the given scratch folder.
core::Result<std::string> run_lexicon(const fs::path& resources, std::string_view transcript, const fs::path& scratch,
                                      const Observer& observer);
// A lexicon outside a spine run, in a scratch folder of its own: (payload, milliseconds).
core::Result<std::pair<std::string, std::uint64_t>> lexicon_from_transcript(const fs::path& resources,
                                                                            std::string_view transcript,
                                                                            const Observer& observer);

// The answer check of the facts analyzers: a marked object whose "ok" is true and whose member at
// the JSON pointer is an array.
core::Result<std::string> facts_answer(std::string_view out, std::string_view marker, std::string_view label,
                                       std::string_view pointer);

// The shots' cut times in whole milliseconds, above zero, ascending, without repeats, joined with
// ","; times that do not fit a signed 64-bit count are left out.
std::string cuts_arg(std::string_view shots);

}  // namespace marlow::perception_spine
