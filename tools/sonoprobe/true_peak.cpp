#include "sonoprobe/true_peak.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace marlow::sonoprobe {
namespace {

constexpr unsigned TAPS = 49;
// Coefficients this small are left out of the filter (the sinc's zeros).
constexpr double NEGLIGIBLE = 0.000001;

// The oversampling factor at a rate: 4x below 96 kHz, 2x below 192 kHz, none above.
int factor_at(int rate) { return rate < 96000 ? 4 : rate < 192000 ? 2 : 1; }

using Floats4 = float __attribute__((vector_size(16)));
using Doubles4 = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Doubles4 widened(const float* p) {
  Floats4 f;
  std::memcpy(&f, p, sizeof f);
  return __builtin_convertvector(f, Doubles4);
}

// Each lane's magnitude, as a float, where it is the larger.
[[gnu::always_inline]] inline Floats4 larger_magnitude(Floats4 m, Doubles4 sums) {
  Floats4 v = __builtin_convertvector(sums, Floats4);
  v = v < 0 ? -v : v;
  return m > v ? m : v;
}

// The largest magnitude among floor and the outputs of one phase of the filter over a block, each
// output first rounded to a float as the oversampled signal is kept. Output n is the sum over the
// taps, in their order, of coeff * x[n - delay], where x[n] is line[history + n]: the sums of
// sixteen frames run side by side in registers, each in the order the scalar filter adds it.
// Sixteen outputs are not computed where they cannot reach the largest so far: no output exceeds
// `gain` (the sum of the taps' magnitudes) times the largest input magnitude it reads, and the
// margin covers the rounding of the sums. Built for AVX2 too (no fused multiply-add: each product
// is rounded as in the scalar sum).
__attribute__((target_clones("avx2", "default"))) float phase_peak(const float* line, std::size_t history,
                                                                   std::size_t frames, const double* coeffs,
                                                                   const std::size_t* delays, std::size_t taps,
                                                                   double gain, float floor) {
  constexpr double ROUNDING_MARGIN = 1.0 + 1e-9;
  float m = floor;
  std::size_t n = 0;
  for (; n + 16 <= frames; n += 16) {
    // The inputs these sixteen outputs read: line[n] to line[history + n + 15].
    const std::size_t span = history + 16;
    Floats4 w4 = {};
    std::size_t k = 0;
    for (; k + 4 <= span; k += 4) {
      Floats4 v;
      std::memcpy(&v, line + n + k, sizeof v);
      v = v < 0 ? -v : v;
      w4 = w4 > v ? w4 : v;
    }
    float widest = std::max(std::max(w4[0], w4[1]), std::max(w4[2], w4[3]));
    for (; k < span; ++k) widest = std::max(widest, std::fabs(line[n + k]));
    if (static_cast<double>(widest) * gain * ROUNDING_MARGIN <= static_cast<double>(m)) continue;

    Doubles4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (std::size_t t = 0; t < taps; ++t) {
      const Doubles4 c = Doubles4{} + coeffs[t];
      const float* x = line + history + n - delays[t];
      a0 += widened(x) * c;
      a1 += widened(x + 4) * c;
      a2 += widened(x + 8) * c;
      a3 += widened(x + 12) * c;
    }
    const Floats4 m4 =
        larger_magnitude(larger_magnitude(larger_magnitude(larger_magnitude(Floats4{} + m, a0), a1), a2), a3);
    m = std::max(std::max(m4[0], m4[1]), std::max(m4[2], m4[3]));
  }
  for (; n < frames; ++n) {
    double acc = 0.0;
    for (std::size_t t = 0; t < taps; ++t) acc += static_cast<double>(line[history + n - delays[t]]) * coeffs[t];
    m = std::max(m, std::fabs(static_cast<float>(acc)));
  }
  return m;
}

}  // namespace

TruePeakMeter::TruePeakMeter(int channels, int rate)
    : channels_(channels),
      factor_(factor_at(rate)),
      lines_(static_cast<std::size_t>(channels)),
      true_peak_(static_cast<std::size_t>(channels), 0.0),
      sample_peak_(static_cast<std::size_t>(channels), 0.0) {
  if (factor_ > 1) {
    const auto factor = static_cast<unsigned>(factor_);
    phases_.resize(factor);
    for (unsigned j = 0; j < TAPS; ++j) {
      const double m = static_cast<double>(j) - static_cast<double>(TAPS - 1) / 2.0;
      double c = 1.0;
      if (std::fabs(m) > NEGLIGIBLE) c = std::sin(m * std::numbers::pi / factor) / (m * std::numbers::pi / factor);
      c *= 0.5 * (1 - std::cos(2 * std::numbers::pi * j / (TAPS - 1)));  // Hann window
      if (std::fabs(c) > NEGLIGIBLE) {
        phases_[j % factor].coeffs.push_back(c);
        phases_[j % factor].delays.push_back(j / factor);
        phases_[j % factor].gain += std::fabs(c);
      }
    }
    history_ = (TAPS + factor - 1) / factor - 1;
  }
  for (auto& line : lines_) line.assign(history_, 0.0f);
}

void TruePeakMeter::add(std::span<const float> interleaved) {
  const auto channels = static_cast<std::size_t>(channels_);
  const std::size_t frames = interleaved.size() / channels;
  if (frames == 0) return;
  for (std::size_t c = 0; c < channels; ++c) {
    auto& line = lines_[c];
    line.resize(history_ + frames);
    float sample_max = 0.0f;
    for (std::size_t n = 0; n < frames; ++n) {
      const float x = interleaved[n * channels + c];
      line[history_ + n] = x;
      sample_max = std::max(sample_max, std::fabs(x));
    }
    sample_peak_[c] = std::max(sample_peak_[c], static_cast<double>(sample_max));
    for (const auto& phase : phases_) {
      // Every peak so far is a float's value, so the largest is one too.
      const auto floor = static_cast<float>(std::max(true_peak_[c], sample_peak_[c]));
      const float m = phase_peak(line.data(), history_, frames, phase.coeffs.data(), phase.delays.data(),
                                 phase.coeffs.size(), phase.gain, floor);
      true_peak_[c] = std::max(true_peak_[c], static_cast<double>(m));
    }
    // The last history_ frames open the next block's line.
    std::copy(line.end() - static_cast<std::ptrdiff_t>(history_), line.end(), line.begin());
    line.resize(history_);
  }
}

double TruePeakMeter::peak(int channel) const {
  const auto c = static_cast<std::size_t>(channel);
  return std::max(true_peak_[c], sample_peak_[c]);
}

}  // namespace marlow::sonoprobe
