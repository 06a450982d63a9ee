// The front end of the native export and the time plans of its renders, all pure: the page's
// clips text reduced to one source file and its clips (or a refusal the user can read), the
// clips laid on the program timeline, the placement turned into whole frames of the source (on
// a nominal grid for a cut of one source, on the source's own frame grid and phase for the
// Studio plan), and the export session's time budget.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "av/compose_job.hpp"
#include "core/result.hpp"
#include "export/export_route.hpp"
#include "export/program_edl.hpp"

namespace marlow::export_encode {

inline constexpr std::string_view NO_CLIPS = "no clips to export";
inline constexpr std::string_view NO_VARIANT = "data did not match any variant of untagged enum ClipsPayload";
inline constexpr std::string_view MULTI_SOURCE_TEXT =
    "multi-source timeline: the native exporter renders one source file, and rendering this one from a single file "
    "would ship a silently wrong cut. Export it on the server, or open it in Studio.";
inline constexpr std::string_view NO_LOCAL_SOURCE_TEXT =
    "this timeline cannot be exported natively: no-local-source (a clip's source file is not on this computer, and "
    "rendering it from another clip's file would ship a silently wrong cut)";
inline constexpr std::string_view NO_PICTURE = "this timeline produced no renderable picture";
inline constexpr std::string_view PLAN_NO_PICTURE = "plan produced no renderable picture";
inline constexpr std::string_view BLACK_GAPS =
    "native export cannot render black gaps; this timeline belongs on the ffmpeg path";
// The longest program a native export renders: a plan past it is a mistake, never a film.
inline constexpr double MAX_PROGRAM_S = 24.0 * 3600.0;
inline constexpr std::string_view TOO_LONG = "this timeline is longer than 24 hours; the native export stops there";

// The page's clips text: a whole Program EDL, else a bare list of native clips.
struct ClipsPayload {
  std::optional<program_edl::ProgramEdl> program;
  std::vector<program_edl::NativeClip> native;
};
// A JSON syntax error comes back as the parser words it; valid JSON of neither shape is NO_VARIANT.
core::Result<ClipsPayload> read_payload(std::string_view text);

struct ReadProgram {
  std::string video_path;
  std::vector<program_edl::NativeClip> clips;
  std::vector<std::string> dropped;  // what the native shape could not carry
  double fps = 30;
  std::vector<std::string> problems;  // the program's own problems, only to be logged
};
// `problems`, when given, hears the program's own problems as soon as they are found: before any
// refusal of the program, so they are read first, in the order found.
core::Result<ReadProgram> read_program(std::string_view clips_json, const std::string& source_path,
                                       const std::function<void(const std::vector<std::string>&)>& problems = {});

// The clips as route segments of the one file, placed up to the latest clip end.
std::vector<export_route::PlacementItem> plan_native(const ReadProgram& program);

// The export session's budget: ten times the program's length, within 10 minutes and 2 hours,
// counted in 100 ms polls; the sound-only export has 10 minutes flat.
struct Budget {
  std::int64_t polls = 6000;
  std::int64_t minutes() const { return polls / 600; }
  double seconds() const { return static_cast<double>(polls) / 10.0; }
};
Budget export_budget(double program_s);
inline constexpr Budget M4A_BUDGET{6000};
std::string timed_out_text(const Budget& budget);

// A placement as whole frames of the source.
struct FramePlan {
  std::vector<av_compose::Insert> inserts;
  int tb_num = 1;  // the inserts' start ticks
  int tb_den = 1;
  int frame_num = 1;  // one output frame in seconds
  int frame_den = 30;
  std::int64_t frames = 0;
  double seconds = 0;
};

// The rate a variable-rate source is cut at: it has no frame grid of its own, so the programme's
// rate, 30 where the route knows none.
double variable_source_fps(double programme_fps);

// The rate a constant-rate source is cut at: the rate it is worked at (av_compose::worked_rate: a
// phone's 30 whose frames scatter about 1/30 s is 30, not their average's 29.999), else its
// average; 0 when it states none.
double steady_fps(const av_compose::MediaFacts& facts);

// The cut of one source: frames of the source's nominal rate (30 when it states none), every
// clip's and gap's edges placed on the programme clock and rounded once there (a clip that rounds
// to nothing is skipped), each output frame showing the source frame nearest the instant the edit
// puts there, black for gaps and for any part of a clip before its source's first frame.
// NO_PICTURE without any clip frame. A `variable` rate source is cut at
// variable_source_fps(`programme_fps`), each output frame taking the source at the very instant
// the edit puts there (its frame then found by timestamps), the sound from that same instant.
core::Result<FramePlan> frames_for_cut(const std::vector<export_route::PlacementItem>& items, double nominal_fps,
                                       bool source_sound, bool variable = false, double programme_fps = 0);

// The refusal of a clip that begins at or past its source's end (`source_s`, 0 when unknown):
// rendered, it would be a frozen picture and silence.
std::optional<std::string> clip_past_end(const std::vector<export_route::PlacementItem>& items, double source_s);

// The Studio plan: on the source's own frame grid (its shortest frame, else 1000 ticks at the
// nominal rate) with its first frame's phase, the running total rounded so that clip errors do
// not add up, each clip from the source frame nearest where the programme clock puts it (black
// before the source's first frame). BLACK_GAPS for any gap, PLAN_NO_PICTURE without a frame.
// A variable-rate source has no grid: it is cut as frames_for_cut cuts one, at the programme's rate.
core::Result<FramePlan> frames_for_plan(const std::vector<export_route::PlacementItem>& items,
                                        const av_compose::MediaFacts& facts, double programme_fps = 0);

}  // namespace marlow::export_encode
