// The chain's processors: each changes a decoded buffer in place and never fails; a missing or
// mistyped parameter takes its default, an out-of-range one is clamped.
#pragma once

#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "dsp/buffer.hpp"
#include "dsp/chain.hpp"

namespace marlow::dsp::effects {

// The number at `key`, else the default, then clamped.
double number(const core::Json& params, const char* key, double fallback, double lo, double hi);

void apply_gain(buffer::AudioBuf& buf, const core::Json& params, const core::Json& automation);
void apply_fade(buffer::AudioBuf& buf, const core::Json& params);
void apply_delay(buffer::AudioBuf& buf, const core::Json& params, const core::Json& automation);
void apply_reverb(buffer::AudioBuf& buf, const core::Json& params);
void apply_compressor(buffer::AudioBuf& buf, const core::Json& params);
void apply_pan(buffer::AudioBuf& buf, const core::Json& params, const core::Json& automation);
void apply_filter(buffer::AudioBuf& buf, const core::Json& params, const core::Json& automation);
void apply_eq(buffer::AudioBuf& buf, const core::Json& params);
void apply_smootheq(buffer::AudioBuf& buf, const core::Json& params);

// Appends the level points of one fade (seconds, dB).
void fade_curve(std::vector<automation::Point>& out, std::string_view shape, double t0, double t1, double a, double b,
                double c);

// The reverb's convolution, cut to the input's length: directly, and by blocks of FFTs for
// long inputs (the same result up to rounding).
std::vector<double> convolve_direct(const std::vector<float>& x, const std::vector<double>& h);
std::vector<double> convolve_fft(const std::vector<float>& x, const std::vector<double>& h);
std::vector<double> convolve(const std::vector<float>& x, const std::vector<double>& h);

}  // namespace marlow::dsp::effects
