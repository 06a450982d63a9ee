// One second-order filter section (the Audio EQ Cookbook shapes) run in direct form I with
// 64-bit state over 32-bit samples: the building block of the chain's filter and equalisers.
#pragma once

#include <cstddef>
#include <string_view>

namespace marlow::dsp::biquad {

enum class FilterType { Lowpass, Highpass, Bandpass, Lowshelf, Highshelf, Peaking, Notch, Allpass };

// Exact, case-sensitive names; every other text is a low-pass.
FilterType filter_type_from_str(std::string_view text);

struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;  // divided by a0
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

  // The frequency is lowered to rate/2 - 1 (and raised to 0.001 Hz). At a rate too low for any
  // valid frequency (under about 2 Hz) the section passes the sound through unchanged.
  static Biquad make(FilterType type, double freq_hz, double q, double gain_db, double rate);

  // The same shape with new coefficients, the running state kept (automated cutoffs).
  void retune(const Biquad& coefficients);
  double step(double x);
  void run(float* samples, std::size_t n);
};

}  // namespace marlow::dsp::biquad
