// The one verdict on whether a media file can be edited: ffprobe's stream and format facts read
// into refusals (a code and one sentence), notes (facts that change how the file is treated) and
// unknowns (facts the file does not state or that cannot be trusted), and for a picture a check
// that it lasts as long as the file claims. Keeps nothing between calls. Every ffprobe run reads
// the file only ("file:" plus its absolute path, the file and pipe protocols, media containers
// only: a playlist dressed as a video never makes it open what the playlist lists), and a run
// that hangs is killed after a generous deadline and worded as unreadable.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::ingest_preflight {

// How long one ffprobe run may take before it counts as hung. A probe of a local file takes
// well under a second; a slow network share or a sleeping disk can take tens.
inline constexpr std::chrono::milliseconds PROBE_DEADLINE{120'000};
// ffprobe's JSON for the most stream-laden real file is a few hundred KiB.
inline constexpr std::size_t PROBE_OUTPUT_CAP = 16u << 20;

struct Note {
  std::string code;
  std::string text;
  static Note make(std::string code, std::string text) { return Note{std::move(code), std::move(text)}; }
  core::Json to_json() const;
  bool operator==(const Note&) const = default;
};

struct VideoFacts {
  std::optional<std::string> codec;
  std::optional<core::Json> profile;
  std::optional<std::string> pix_fmt;
  std::optional<std::int64_t> bit_depth;
  std::int64_t coded_width = 0, coded_height = 0;
  std::int64_t display_width = 0, display_height = 0;
  std::int64_t rotation = 0;
  std::string rotation_source = "none";
  bool rotation_applied = false;
  std::int64_t effective_rotation = 0;
  std::optional<std::string> r_frame_rate, avg_frame_rate;
  std::optional<std::int64_t> fps_num, fps_den;
  std::optional<double> fps;
  bool vfr = false;
  bool vfr_known = false;
  bool fps_plausible = false;
  core::Json to_json() const;
};

// One sound stream.
struct Sonoprobe {
  std::optional<std::string> codec;
  std::optional<std::int64_t> sample_rate;
  std::optional<std::int64_t> channels;
  std::optional<std::string> channel_layout;
  std::optional<std::int64_t> bit_depth;
  std::optional<std::string> sample_fmt;
  core::Json to_json() const;
};

struct IngestVerdict {
  std::int64_t preflight_version = 1;
  bool ok = false;
  std::optional<std::string> path;
  std::string name;
  std::optional<std::int64_t> bytes;
  std::optional<std::string> refusal;
  std::optional<std::string> refusal_code;
  std::optional<std::string> container;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> picture_ends_ms;
  bool has_video = false;
  bool has_audio = false;
  std::optional<VideoFacts> video;
  std::optional<Sonoprobe> audio;
  std::vector<Sonoprobe> audio_streams;
  std::vector<Note> notes;
  std::vector<Note> unknowns;

  IngestVerdict& refuse(std::string code, std::string sentence);
  core::Json to_json() const;
  bool has_note(std::string_view code) const;
  bool has_unknown(std::string_view code) const;
};

// What preflight_path hands verdict_from_probe beside ffprobe's answer.
struct ProbeMeta {
  std::optional<std::int64_t> bytes;
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> reason;
  std::optional<std::string> code;
  bool ran = true;
  // The presentation times, in seconds, of the picture's first packets (frame_rate::FIRST_PACKETS
  // at most); empty when they were not read.
  std::vector<double> first_frames;
};

// How the children run; tests shorten the deadline.
struct ProbeOptions {
  std::chrono::milliseconds deadline = PROBE_DEADLINE;
};

// Never fails: every problem is a refusal inside the verdict. Blocks while ffprobe runs.
IngestVerdict preflight_path(const std::string& path, const std::string& ffprobe, const ProbeOptions& options = {});
IngestVerdict verdict_from_probe(const std::optional<core::Json>& probe, const ProbeMeta& meta);

// The picture frames showing at or after `seconds`: how many came back and the latest time among
// them. ffprobe starts decoding at the keyframe before the time asked for; frames that end before
// it say nothing about whether there is picture there, and are not counted. It reads up to
// PROBE_WINDOW_S past the time.
inline constexpr double PROBE_WINDOW_S = 2.0;
struct FrameProbe {
  std::size_t frames = 0;
  std::optional<double> last_pts;
};
// The presentation times, in seconds, of the first frame_rate::FIRST_PACKETS packets of stream
// `stream` (as ffprobe numbers it), in the order read.
core::Result<std::vector<double>> first_frames(const std::string& ffprobe, const std::string& path, std::int64_t stream,
                                               const ProbeOptions& options = {});
core::Result<FrameProbe> probe_from(const std::string& ffprobe, const std::string& path, double seconds,
                                    const ProbeOptions& options = {});

// The last step of the picture end check: a gap above 250 ms is noted, and one of at least a
// second and a tenth of a length the stream itself claims refuses the file.
void judge_picture_end(IngestVerdict& v, std::int64_t claimed_ms, std::int64_t found_ms, bool from_stream);

// ---- the small readers and writers, pure ----
std::optional<std::int64_t> int_of(const core::Json* v);
std::optional<std::string> str_of(const core::Json* v);
struct Rational {
  std::int64_t num = 0, den = 1;
  double value() const { return static_cast<double>(num) / static_cast<double>(den); }
};
std::optional<Rational> parse_rational(std::string_view text);
bool rate_opaque(const std::optional<std::string>& container);
bool is_cover_art(const core::Json& stream);
std::string fmt_deg(double v);
std::string ms_words(std::int64_t ms);
std::string group(std::int64_t n);
std::optional<std::int64_t> video_bit_depth(const core::Json& stream);
Sonoprobe sonoprobe(const core::Json& stream);

struct Rotation {
  std::string source = "none";
  std::int64_t rotation = 0;
  bool applied = false;
  double raw = 0;
};
Rotation read_rotation(const core::Json& stream);

// The reason ffprobe gives on failure: its last non-empty error line, without the "[ctx @ 0x..]"
// head and with the file's folder removed (also in the "file:" form it was given).
std::string failure_reason(std::string_view stderr_text, const std::string& path);

}  // namespace marlow::ingest_preflight
