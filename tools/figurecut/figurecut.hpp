// figurecut: a movie of the people in a video, or in a window of it: the matte (the people's mask
// as a grey picture) or, with --cutout, the people themselves over transparency. One output frame
// per slot of 1/fps: the source frame on screen in the middle of the slot, segmented, and the mask
// drawn or blended. The answer counts the frames written and the mean share the people cover.
//
// The movie is written to a hidden sibling of --out and renamed onto it only when whole; a run
// that fails or is stopped leaves nothing under the output name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/frame.hpp"
#include "picture/image.hpp"
#include "picture/person_segmenter.hpp"

namespace marlow::figurecut {

inline constexpr std::string_view USAGE = "--in and --out required";
inline constexpr std::string_view BAD_FPS = "--fps must be a whole number of frames per second, at least 1";
inline constexpr std::string_view NO_VIDEO = "no video track";
inline constexpr std::string_view BAD_SIZE = "bad dimensions/duration";
inline constexpr std::string_view WRITER_INIT = "writer init";
inline constexpr std::string_view NOTHING_WRITTEN = "no frame of the source could be read";

inline constexpr int FPS_DEFAULT = 30;
// Above this a rate only multiplies work: no camera the editor takes delivers more.
inline constexpr int FPS_MAX = 240;
// The largest movie written: beyond it a hostile aspect ratio would ask for frames of gigabytes,
// and neither encoder takes a side longer than this.
inline constexpr int SIDE_MAX = 8192;
// Frames handed to the segmenter for the matte are at most this long: its model works at 256.
inline constexpr double MATTE_GRAB_LONGEST = 512;

enum class Quality { Fast, Balanced, Accurate };
Quality quality_of(std::string_view text);

// The --fps text: "source" (the track's nominal rate rounded half away from zero) or a decimal
// integer; text that does not read gives 30. A rate below 1 or not finite is refused (nothing);
// anything above FPS_MAX is cut to it.
std::optional<int> fps_of(std::string_view text, double source_rate);
// The same check before the source is open: false when the text can never give a usable rate.
bool fps_text_usable(std::string_view text);

// A double as the window-empty sentence writes it: the shortest text that reads back, with ".0"
// after whole numbers (2.0, 12.5, 2.02).
std::string seconds_text(double v);

struct Window {
  std::int64_t from_ms = 0, to_ms = 0;
  std::int64_t slots = 0;        // frame slots to fill
  std::int64_t first_index = 0;  // the source slot nearest the window start
};
// From the optional --from / --to (seconds) on a source of `duration_s`; an error sentence when a
// window was asked for and holds less than one frame.
core::Result<Window> plan_window(std::optional<double> from, std::optional<double> to, double duration_s, int fps);
// The source time of slot j: the middle of source slot first_index + j.
double slot_time(const Window& w, std::int64_t j, int fps);

// The share of sampled mask bytes above 128, over every fourth row and column; nothing when no
// sample was taken.
std::optional<double> mask_coverage(const picture::Mask& mask);

// The mask scaled to width x height (bilinear) as a Gray picture.
picture::Image scaled_mask(const picture::Mask& mask, int width, int height);
// The same into `out`, whose buffer is kept when it already has the size (one per run, not one
// per frame).
void scale_mask_into(const picture::Mask& mask, int width, int height, picture::Image& out);
// The cut-out: the source colour with the mask as its alpha (straight alpha; colour cleared where
// the alpha is 0).
picture::Image cutout_frame(const picture::Image& source, const picture::Image& alpha);

// Where the movie is written until it is whole: a hidden name beside `out`.
std::string temp_sibling(const std::string& out);

using SegmenterSource = std::function<core::Result<std::unique_ptr<picture::PersonSegmenter>>()>;

struct Outcome {
  core::Json answer;
  int status = frame::EXIT_DONE;
};
// The whole run. `on_temp` is told the temporary path once it exists and again with "" once it is
// gone or renamed (the signal handler removes it when the run is stopped).
Outcome run(const frame::Frame& frame, const SegmenterSource& segmenters,
            const std::function<void(const std::string&)>& on_temp);

}  // namespace marlow::figurecut
