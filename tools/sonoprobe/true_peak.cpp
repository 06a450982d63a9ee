#include "sonoprobe/true_peak.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace marlow::sonoprobe {
namespace {

constexpr unsigned TAPS = 49;
// Coefficients this small are left out of the filter (the sinc's zeros).
constexpr double NEGLIGIBLE = 0.000001;

// The oversampling factor at a rate: 4x below 96 kHz, 2x below 192 kHz, none above.
int factor_at(int rate) { return rate < 96000 ? 4 : rate < 192000 ? 2 : 1; }

// One output phase of the filter over a block: acc[n] = sum over the taps, in their order, of
// coeff * x[n - delay], where x[n] is line[history + n]. Built for AVX2 too, where four frames'
// sums share a register (no fused multiply-add: each product is rounded as in the scalar sum).
__attribute__((target_clones("avx2", "default"))) void run_phase(const float* line, std::size_t history, std::size_t frames,
                                                                 const double* coeffs, const std::size_t* delays,
                                                                 std::size_t taps, double* acc) {
  for (std::size_t n = 0; n < frames; ++n) acc[n] = 0.0;
  for (std::size_t t = 0; t < taps; ++t) {
    const double c = coeffs[t];
    const float* x = line + history - delays[t];
    for (std::size_t n = 0; n < frames; ++n) acc[n] += static_cast<double>(x[n]) * c;
  }
}

// The largest magnitude of the sums, each first rounded to a float as the oversampled signal is
// kept.
__attribute__((target_clones("avx2", "default"))) float largest_magnitude(const double* acc, std::size_t frames) {
  float m = 0.0f;
  for (std::size_t n = 0; n < frames; ++n) m = std::max(m, std::fabs(static_cast<float>(acc[n])));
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
  acc_.resize(frames);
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
      run_phase(line.data(), history_, frames, phase.coeffs.data(), phase.delays.data(), phase.coeffs.size(), acc_.data());
      true_peak_[c] = std::max(true_peak_[c], static_cast<double>(largest_magnitude(acc_.data(), frames)));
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
