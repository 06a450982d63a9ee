// The export EDL the Studio page writes for a whole-program export, and the choice of engine
// for it: the native render handles only the plainest program (one source file at its own size,
// no punch-ins, no captions, no black, a mixed WAV); everything else goes to the ffmpeg sidecar.
// The source's frame rate plays no part: both engines pick each frame by the source's timestamps,
// a variable-rate recording's too.
// Also the placement rule both native routes share: segments laid end to end on the program
// timeline, small timing errors absorbed, overlaps trimmed from the later segment's head.
//
// Pure: the switch reads the environment, file existence is the caller's predicate.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "export/program_edl.hpp"

namespace marlow::export_route {

using Reframe = program_edl::Reframe;
using Seg = program_edl::RouteSeg;

// The largest export EDL text read; a page's document stays far below it.
inline constexpr std::size_t MAX_TEXT_BYTES = 32u << 20;

struct Edl {
  std::int64_t w = 0;
  std::int64_t h = 0;
  double fps = 0;
  std::vector<Seg> video;
  std::optional<std::string> audio_wav;
  double duration_s = 0;
  std::size_t captions = 0;  // only counted
  std::optional<std::string> caption_preset;
  std::optional<std::int64_t> source_w;
  std::optional<std::int64_t> source_h;
  std::optional<std::int64_t> source_rotation;
};

// The strict reader: a key twice, a required key missing, a value of the wrong type, a fraction
// where an integer belongs, a number out of range (1e400) or a short record array refuses the
// whole document. Unknown keys ("a_head_s", "a_tail_s", ...) are skipped.
core::Result<Edl> read_edl(std::string_view text);

// MARLOW_NATIVE_EXPORT: "0", "no", "off" or "false" (trimmed, any case) turn the native route
// off; anything else, unset included, leaves it on.
bool native_enabled();
bool native_enabled_value(const std::optional<std::string>& value);

struct PlacementItem {
  enum class Kind { Gap, Clip };
  Kind kind = Kind::Clip;
  double length_s = 0;   // Gap
  double src_in_s = 0;   // Clip
  double src_out_s = 0;  // Clip
  static PlacementItem gap(double length) { return {Kind::Gap, length, 0, 0}; }
  static PlacementItem clip(double in, double out) { return {Kind::Clip, 0, in, out}; }
  bool is_clip() const { return kind == Kind::Clip; }
  bool operator==(const PlacementItem&) const = default;
};

struct PlacementPlan {
  std::vector<PlacementItem> items;
  std::uint32_t overlaps_trimmed = 0;
  std::uint32_t segments_dropped = 0;
};

struct NativePlan {
  std::string video_path;
  std::string mixed_wav;
  std::vector<PlacementItem> placement;
  std::uint32_t overlaps_trimmed = 0;
  std::uint32_t segments_dropped = 0;
  std::uint32_t clip_count = 0;
  double duration_s = 0;
};

// Halves away from zero.
double round_ms(double seconds);

// Segments in placement order, the program length and the frame rate: the timeline.
PlacementPlan plan_placement(const std::vector<Seg>& segs, double total_s, double fps);

// The native plan, or the first reason the document belongs to the sidecar.
using Decision = std::variant<NativePlan, std::string>;
Decision decide(const Edl& edl, bool enabled, const std::function<bool(const std::string&)>& is_file);

}  // namespace marlow::export_route
