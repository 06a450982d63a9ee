// The effect chain document (an ordered list of effects with parameters and automation
// curves), its automation curves, and the offline bake: decode, trim, make stereo, run the
// effects in order, write a 16-bit stereo WAV.
#pragma once

#include <filesystem>
#include <optional>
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

}  // namespace automation

struct EffectSpec {
  std::string effect;
  core::Json parameters;  // null when absent
  core::Json automation;  // null when absent
};

// "missing field `effect`", "duplicate field `effect`", or the JSON reader's message.
core::Result<std::vector<EffectSpec>> parse_chain(std::string_view text);

core::Status bake_chain_trimmed(const std::filesystem::path& input, const std::vector<EffectSpec>& chain,
                                const std::filesystem::path& output, std::optional<double> start_s,
                                std::optional<double> end_s);
// The same from the chain's JSON text; an unreadable chain is "chain json: {}".
core::Status bake_chain_json_trimmed(const std::filesystem::path& input, std::string_view chain_json,
                                     const std::filesystem::path& output, std::optional<double> start_s,
                                     std::optional<double> end_s);

}  // namespace marlow::dsp
