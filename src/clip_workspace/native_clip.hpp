// The native clip render, also reachable from the command line: `marlow-desktop ...
// --render-clip ...` hands every argument here and exits with the status returned. The request
// the page sends is read and checked here, and rendered in-process on the FFmpeg libraries: the
// window cut from the source, reframed onto the canvas by the framing plan (upright, scaled to
// cover, the crop gliding or stepping between keyframes), H.264 and AAC in MP4.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::native_clip {

inline constexpr const char* SCRATCH_FOLDER = "marlow-trimhall";
// The largest canvas side rendered; a larger one is refused before any work.
inline constexpr double MAX_CANVAS_SIDE = 8192;

struct TrackPoint {
  double t_ms = 0;  // from the window start
  double focus_x = 0.5;
  double focus_y = 0.5;
};

struct FastClipRequest {
  std::string src_path;
  double start_ms = 0;
  double end_ms = 0;
  std::string out_filename;
  double canvas_width = 1080;
  double canvas_height = 1920;
  std::vector<TrackPoint> track;
  std::optional<std::string> motion;
  bool scratch = false;
};

// Reads the page's request text; "bad fast-clip request: ..." for text that is no request
// (not JSON, too deep, a key twice, a required key missing, a value of the wrong type).
core::Result<FastClipRequest> read_request(std::string_view text);

// The canvas a request is rendered on: each side at least 16 and at most MAX_CANVAS_SIDE,
// rounded down to even.
struct Canvas {
  int width = 0;
  int height = 0;
};
// The command's checks in order: the source a regular file, the end after the start, the canvas
// size; the canvas to render on, or the sentence.
core::Result<Canvas> check_request(const FastClipRequest& request);

// <private temporary folder>/marlow-trimhall/<name made safe, ".mp4" unless it ends so>.
core::Result<std::filesystem::path> scratch_path(std::string_view requested);
core::Result<std::filesystem::path> scratch_path_in(const std::filesystem::path& temp_root, std::string_view requested);

// The largest track file the command line reads.
inline constexpr std::size_t MAX_TRACK_FILE = 16u << 20;

// The command line's request: "--src", "--out", "--start-ms", "--end-ms", "--track" (a JSON file
// with `keyframes`), "--motion"; each flag's value is the argument after its first occurrence
// (a flag that is the last argument counts as absent); times that do not read as finite numbers
// are 0; the canvas is 1080 x 1920. Sentences: "--src is required", "--out is required",
// "track file unusable: ...".
struct CliRequest {
  FastClipRequest request;
  std::string out;
};
core::Result<CliRequest> read_cli_args(const std::vector<std::string>& args);
// The points of a track document: the elements of `keyframes` (none when it is missing or no
// list), each with `t_ms` (else 0), `focus_x` and `focus_y` (else 0.5) when they are numbers.
std::vector<TrackPoint> track_points_of(const core::Json& doc);

// The line the command-line mode prints its answer after.
inline constexpr const char* CLI_MARKER = "__MARLOW_RENDER_CLIP__";
// Machine-read by the page and the ledger: it stays whatever does the work.
inline constexpr const char* ENGINE = "avfoundation";
inline constexpr std::size_t MAX_KEYFRAMES = 48;
// A render that writes no picture for this long is stopped.
inline constexpr double STALL_LIMIT_S = 60;

struct RenderOutcome {
  int width = 0;
  int height = 0;
  std::int64_t duration_ms = 0;
  std::size_t keyframes = 0;
};

// Renders the request's window of its source onto `canvas` (from check_request) into `out`: a
// hidden part file beside it is written and renamed over `out` when whole, so a failed render
// leaves whatever was there. `out` is refused when it is the source itself or something other
// than a regular file; a relative `out` is taken from the working folder. The window runs from
// start_ms to end_ms or the source's end, whichever comes first; a start before 0 keeps its
// length, black and silent up to the source's first instant. A window that shows 50 ms or less
// of the source fails with "clip window falls outside the source". The source's sound plays when
// it has any (a source without sound gives a clip without a sound track); sound that cannot be
// read only drops it. `progress` gets 0..1. The picture is
// encoded at QUICK_PRESET: this is the first clip a person waits for, and the finished render
// replaces it moments later. It stops ("native export cancelled") once `stop` (by default the
// process's, set by stop_renders) is true.
core::Result<RenderOutcome> render_native(const FastClipRequest& request, const Canvas& canvas,
                                          const std::filesystem::path& out,
                                          const std::function<void(float)>& progress = {},
                                          const std::atomic<bool>* stop = nullptr);
inline constexpr const char* QUICK_PRESET = "veryfast";
// The program is quitting: every render running or started from now on stops at its next step.
void stop_renders();
// The stage the command's progress is shown under ("native-progress").
inline constexpr const char* PROGRESS_STAGE = "quick cut";

// Where the command puts its clip and records it: the Downloads folder (a free name claimed
// there), the private temporary folder (for scratch renders) and the export ledger.
struct FastPlaces {
  core::Result<std::filesystem::path> downloads = core::err(std::string("no Downloads folder"));
  core::Result<std::filesystem::path> temp_root = core::err(std::string("no temporary folder"));
  std::function<void(const std::filesystem::path& out, double duration_s)> record;
  // The render's progress values ({stage, phase "start"}, {stage, pct}, then {stage, phase "done"
  // or "failed", ok, wall_ms, note}), for the pages as "native-progress".
  std::function<void(const core::Json&)> emit;
  const std::atomic<bool>* stop = nullptr;  // the process's stop when none
};
// The command `trimhall_render_clip_fast`: `req_json` read, checked and rendered inside an export
// scope, into a claimed free name in Downloads (removed again when the render fails, while it is
// still the empty file claimed) or, for a
// scratch render, the scratch folder (replacing a clip of that name, with no ledger record).
// Answers the result document as compact JSON text.
core::Result<std::string> render_clip_fast_in(const std::string& req_json, const FastPlaces& places);
core::Result<std::string> trimhall_render_clip_fast(platform::Webshell& shell, const std::string& req_json);

// All arguments, the program path first. Prints a newline, CLI_MARKER, a blank and the compact
// JSON answer; returns 0 when the clip was written, else 1.
int cli_render_clip(const std::vector<std::string>& args);

}  // namespace marlow::native_clip
