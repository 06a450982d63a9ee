// The effect chain document (an ordered list of effects with parameters and automation
// curves), its automation curves, and the offline bake: decode, trim, make stereo, run the
// effects in order, write a 16-bit stereo WAV, block by block, so a bake's memory is the same
// for a minute or three hours of sound.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::dsp {

namespace automation {

struct Point {
  double time = 0;
  double value = 0;
};

struct Curve {
  std::vector<Point> points;  // sorted by time, never empty

  // Nothing when the value holds no usable curve. `decibels` turns every value into a gain.
  static std::optional<Curve> from_json(const core::Json& value, bool decibels);
  double value_at(double t) const;
};

// The value at t of points sorted by time (held at the ends, linear between).
double value_at(const std::vector<Point>& points, double t);

// value_at for times that mostly rise, as a render asks them: the search goes on from where the
// last one ended, so a pass over n samples costs n plus the points rather than n times the
// points. Every answer is exactly value_at's. A time earlier than the last starts over.
class Cursor {
 public:
  explicit Cursor(const std::vector<Point>& points) : points_(&points) {}
  double at(double t);

 private:
  const std::vector<Point>* points_;
  std::size_t index_ = 0;
  double last_ = 0;
};

// The points a curve value makes (what from_json would keep), without building them.
std::size_t point_count(const core::Json& value);

}  // namespace automation

struct EffectSpec {
  std::string effect;
  core::Json parameters;  // null when absent
  core::Json automation;  // null when absent
};

// "missing field `effect`", "duplicate field `effect`", or the JSON reader's message.
core::Result<std::vector<EffectSpec>> parse_chain(std::string_view text);

// A chain's own bounds: at most this many effects, and this many automation points over all
// of its curves (a dense curve counts its kept points).
inline constexpr std::size_t MAX_CHAIN_EFFECTS = 64;
inline constexpr std::size_t MAX_CHAIN_POINTS = 400'000;
// Nothing, or "chain: {n} effects, more than the 64 a chain may hold" /
// "chain: {n} automation points, more than the 400000 a chain may hold".
core::Status check_chain(const std::vector<EffectSpec>& chain);
// parse_chain, then check_chain; "chain json: {}" when the text does not read.
core::Status check_chain_json(std::string_view chain_json);

struct BakeLimits {
  // The most frames the decoded sound may hold (0: the decoder's own bound).
  std::uint64_t max_frames = 0;
  // Once set, the bake stops at its next check (while decoding, between effects, while
  // writing) and answers "bake cancelled".
  const std::atomic<bool>* cancel = nullptr;
  // The reverb's noise; nothing: drawn afresh for every bake.
  std::mt19937_64* noise = nullptr;
};

// The highest sample rate a bake takes: a reverb's response is its room's length at this rate.
inline constexpr std::uint32_t MAX_BAKE_RATE = 768'000;

// A sound whose rate is over MAX_BAKE_RATE: "decode: a sample rate of {} Hz, more than the
// 768000 a bake takes". A failed bake leaves nothing at `output`.
core::Status bake_chain_trimmed(const std::filesystem::path& input, const std::vector<EffectSpec>& chain,
                                const std::filesystem::path& output, std::optional<double> start_s,
                                std::optional<double> end_s, const BakeLimits& limits = {});
// The same from the chain's JSON text; an unreadable chain is "chain json: {}".
core::Status bake_chain_json_trimmed(const std::filesystem::path& input, std::string_view chain_json,
                                     const std::filesystem::path& output, std::optional<double> start_s,
                                     std::optional<double> end_s, const BakeLimits& limits = {});

inline constexpr std::string_view CANCELLED = "bake cancelled";

}  // namespace marlow::dsp
