// The sequence plan: the document a page hands over to have a short cut rendered natively into
// one of four shapes (pictures from local files on two layers, zoom spans, focus keys, opacity
// ramps, captions with their look), its strict reader and its check; the timeline questions the
// framed render asks of a sound plan (canvas, slices, framing, focus); and the document of the
// caption pass that burns in what the native render cannot draw.
//
// Pure: no files, no state, no locks; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::sequence_render {

// The largest plan text read, and the most records of each kind one plan may hold: far above any
// page's plan, low enough that a hostile one cannot make the render's bookkeeping explode.
inline constexpr std::size_t MAX_TEXT_BYTES = 32u << 20;
inline constexpr std::size_t MAX_PICTURES = 10'000;
inline constexpr std::size_t MAX_RAMPS = 10'000;
inline constexpr std::size_t MAX_KEYS_PER_PICTURE = 1'000;  // zoom spans, and focus keys

// One zoom state: 1 is no zoom; tx and ty shift the zoomed picture, in canvas fractions.
struct Framing {
  double scale = 1;
  double tx = 0;
  double ty = 0;
  bool operator==(const Framing&) const = default;
};

// The framing moves from `from` at `start` to `to` at `end` (sequence seconds).
struct FramingSpan {
  double start = 0;
  double end = 0;
  Framing from;
  Framing to;
};

// The point to keep in view, 0 to 1 across the picture, from sequence second t.
struct FocusKey {
  double t = 0;
  double x = 0.5;
  double y = 0.5;
};

struct Segment {
  std::string path;
  double src_in = 0;  // source seconds
  double src_out = 0;
  double at = 0;           // sequence seconds
  double length = 0;       // the source span is fitted into this length
  std::uint8_t layer = 0;  // 0 bottom, 1 top
  std::vector<FramingSpan> zooms;
  std::vector<FocusKey> focus;
  std::optional<std::string> focus_motion;  // "step" holds each key; anything else moves linearly
};

struct Ramp {
  std::uint8_t layer = 0;
  double from = 1;
  double to = 1;
  double start = 0;
  double end = 0;
};

struct Plan {
  std::vector<Segment> segments;
  std::vector<Ramp> ramps;
  double duration = 0;
  core::Json captions = core::Json::array();
  std::optional<std::string> caption_size;
  std::optional<std::string> caption_position;
  std::optional<std::string> caption_preset;
  std::optional<std::string> caption_text;
  std::optional<std::string> caption_hot;
  std::optional<std::string> caption_case;
  std::optional<std::string> caption_font;
  core::Json overlays = core::Json::array();
  std::optional<core::Json> look;  // absent and null both read as none
  core::Json effects = core::Json::array();
  core::Json insets = core::Json::array();
  std::optional<std::string> aspect;
  std::optional<double> focus_x;
};

// The strict reader: a missing required key, a key given twice, a value of the wrong kind (a
// "layer" is an integer 0 to 255), a number beyond the double range or text that is not JSON
// refuses the whole plan. Records may be arrays of their values in declared order.
core::Result<Plan> read_plan(std::string_view text);

// The first thing wrong with a read plan, as a sentence the page can show; none when sound.
std::optional<std::string> validate(const Plan& plan);

// "9:16", "4:5", "1:1", "16:9" (exactly) as their ratio width : height.
std::optional<std::pair<double, double>> aspect_ratio(std::string_view aspect);

// Whether the plan holds anything only the caption pass draws: a caption, overlay, effect or
// inset, or a look.
bool needs_caption_pass(const Plan& plan);

// The canvas of a shape for the given source sizes (as the render shows them): the nominal size
// of the shape, or the largest even size of it that no source has to be enlarged for. None for
// an unknown shape.
std::optional<std::pair<double, double>> reframe_size(std::string_view aspect,
                                                      const std::vector<std::pair<double, double>>& sources);

struct Shown {
  std::size_t picture = 0;  // index into the plan's segments
  double opacity_start = 1;
  double opacity_end = 1;
  std::uint8_t layer = 0;
  bool operator==(const Shown&) const = default;
};

// A piece of the sequence within which the same pictures are shown and every transform and
// opacity runs in a straight line. `shown` is ordered by the pictures' start.
struct Slice {
  std::vector<Shown> shown;
  double start_s = 0;
  double end_s = 0;
};

// The slices of a sound plan, in time order; a slice without pictures shows black.
std::vector<Slice> slices(const Plan& plan);

// The zoom of a picture at the start and at the end of the slice a to b.
std::pair<Framing, Framing> framing_in(const Segment& picture, double a, double b);

struct Point {
  double x = 0.5;
  double y = 0.5;
  bool operator==(const Point&) const = default;
};

// The point of a picture to keep in view at sequence second t; `at_slice_start` tells which side
// of a slice asks, which matters at the instant of a key.
Point focus_at(const Plan& plan, const Segment& picture, bool at_slice_start, double t);

// The bounds of burnt-in captions, the caption pass's own (sidecar/export_timeline.mjs refuses
// past them in the same words): captions, words in one caption, characters in one caption, and
// word pictures (one per spoken word) in the whole export.
inline constexpr std::size_t MAX_CAPTIONS = 10000;
inline constexpr std::size_t MAX_CAPTION_WORDS = 64;
inline constexpr std::size_t MAX_CAPTION_CHARS = 500;
inline constexpr std::size_t MAX_CAPTION_STATES = 2000;
// The first bound the plan's captions pass, as the sentence the caption pass would refuse with;
// none within them. Checked before any picture is rendered.
std::optional<std::string> caption_bounds_problem(const Plan& plan);

// The export EDL of the caption pass for the natively rendered picture at `picture_path`.
core::Json caption_pass_edl(const Plan& plan, const std::string& picture_path, const std::string& wav_path,
                            double width, double height, double fps);

// The text when it is exactly six hexadecimal digits (either case, no "#"), else none.
std::optional<std::string> hex6(const std::optional<std::string>& text);

}  // namespace marlow::sequence_render
