// What the export renderer is asked to make, as plain data both sides of the media door share:
// a picture cut from one source file (whole frames from a start time, black spans), the source's
// own sound under its cuts, a mixed sound laid from the start, and the file to write. The
// renderer itself (FFmpeg) lives behind av_module; this header carries no FFmpeg type.
#pragma once

#include <array>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "av/frame_rate.hpp"

namespace marlow::av_compose {

// What a media file states about its first picture and sound streams.
struct MediaFacts {
  bool video = false;
  bool audio = false;
  int width = 0;
  int height = 0;
  // The picture stream's time base and, in its ticks, the shortest frame (the smallest packet
  // duration among the first packets; 0 when none is stated) and the first presented time.
  int tb_num = 0;
  int tb_den = 1;
  std::int64_t min_frame_ticks = 0;
  // The frame a constant-rate picture is laid out on, in ticks (frame_rate::grid_frame: the
  // shortest, unless the frames scatter about their usual length); 0 when none is known.
  std::int64_t grid_frame_ticks = 0;
  std::optional<std::int64_t> first_pts;
  double nominal_fps = 0;      // the stream's average rate; 0 when unstated
  bool variable_rate = false;  // its frames last different lengths (a phone's recording)
  double video_s = 0;          // the picture stream's length; 0 when unstated
  double duration_s = 0;       // the container's length (for sound files, the sound's); 0 unstated
  int sample_rate = 0;         // the first sound stream's rate; 0 when there is none
  // The picture stream's display matrix (nine values, 16.16 fixed point in the first two
  // columns), when the file states one.
  bool has_display_matrix = false;
  std::array<std::int32_t, 9> display_matrix{};
};

// The rate a picture is worked at where that is not its stated average (frame_rate::worked_rate):
// a variable-rate one's standard rate, a constant-rate one's whose frames scatter about their grid.
inline std::optional<frame_rate::Rate> worked_rate(const MediaFacts& f) {
  return frame_rate::worked_rate(f.variable_rate, f.nominal_fps, f.min_frame_ticks, f.grid_frame_ticks, f.tb_num,
                                 f.tb_den);
}

// ---- a picture composed on a canvas from several files on two layers

// (x, y) → (a·x + c·y + tx, b·x + d·y + ty), as six values a, b, c, d, tx, ty.
using Affine6 = std::array<double, 6>;

// One picture's frames on the output timeline: output frame `first` + j shows the source frame
// nearest to `source_start_s` + j × `step_s` (a step other than one output frame retimes).
struct LayerPicture {
  std::string source;  // absolute
  std::int64_t first = 0;
  std::int64_t frames = 0;
  double source_start_s = 0;
  double step_s = 0;
};

// One picture drawn over a run of output frames: its transform (decoded pixels to canvas pixels)
// and opacity run linearly from `from` at frame `first` to `to` at frame `first` + `frames`.
// With `matte`, the canvas rectangle under the matte transform is painted black at the same
// opacity first, so a letterboxed picture fades with its bars.
struct LayerSpan {
  std::size_t picture = 0;  // index into Layers::pictures
  std::int64_t first = 0;
  std::int64_t frames = 0;
  Affine6 from{1, 0, 0, 1, 0, 0};
  Affine6 to{1, 0, 0, 1, 0, 0};
  double opacity_from = 1;
  double opacity_to = 1;
  bool matte = false;
  Affine6 matte_from{1, 0, 0, 1, 0, 0};
  Affine6 matte_to{1, 0, 0, 1, 0, 0};
};

// Spans are drawn in their order over black, frame by frame (the bottom layer's first).
struct Layers {
  int width = 0;  // even, at least 2
  int height = 0;
  std::int64_t frames = 0;  // the program's length in output frames
  std::vector<LayerPicture> pictures;
  std::vector<LayerSpan> spans;
};

// One span of the picture, in output frames.
struct Insert {
  bool black = false;
  // Output frame n of the span shows the source at `start` (ticks of Job::tb) + n output frames,
  // sampled by timestamps (the frame on screen half a source frame later, so a time that misses
  // the source's own clock by a tick or two still finds its frame); when the source ends first,
  // its last frame is held. The source's own sound starts at `start` itself.
  std::int64_t start = 0;
  std::int64_t frames = 0;
  bool sound = false;  // the source's own sound plays under this span
};

enum class Container { Mp4, M4a };

struct Job {
  Container container = Container::Mp4;
  std::string source;  // absolute; the picture's file (empty: sound only, or layers)
  Layers layers;       // used when it has frames: the picture composed from several files
  std::vector<Insert> inserts;
  int tb_num = 1;  // Insert::start's ticks
  int tb_den = 1;
  int frame_num = 1;  // one output frame, in seconds
  int frame_den = 30;
  std::string wav;                      // absolute; the mixed sound from 0, or empty
  double wav_limit_s = -1;              // play no more of it than this; negative: no limit
  double wav_from_s = 0;                // with layers: where in its file that sound starts (a film's own sound);
                                        // before 0, the time before the file's start is silent
  bool sound_track = true;              // false: the output has no sound stream at all
  int sample_rate = 0;                  // the sound's rate; 0: 48 kHz
  std::string output;                   // absolute; written whole, created or truncated
  double budget_s = 600;                // the run stops with TimedOut past this much wall time
  double stall_s = 0;                   // with layers: ... or when no picture is written for this long (0: no limit)
  std::function<void(float)> progress;  // 0..1, at most every 100 ms
  std::string x264_preset;              // the H.264 encoder's speed preset ("veryfast", ...); empty: its own default
  const std::atomic<bool>* stop = nullptr;  // once true, the run ends Cancelled at its next step
};

struct Rendered {
  std::int64_t frames = 0;  // pictures written
  double seconds = 0;       // the program's length
};

struct Failure {
  enum class Kind { Session, Failed, TimedOut, Cancelled };
  Kind kind = Kind::Failed;
  std::string detail;
};

}  // namespace marlow::av_compose
