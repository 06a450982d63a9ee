/*
 * Turns a filter shape, frequency, Q and gain into five coefficients, then applies them to samples
 * one at a time. Each output depends on the two inputs and two outputs before it, held in the
 * section itself, so samples must arrive in order and separate signals need separate sections.
 * Retuning swaps the coefficients and leaves that history alone.
 */
#include "dsp/biquad.hpp"

#include <cmath>
#include <numbers>

namespace marlow::dsp::biquad {

FilterType filter_type_from_str(std::string_view text) {
  if (text == "highpass") return FilterType::Highpass;
  if (text == "bandpass") return FilterType::Bandpass;
  if (text == "lowshelf") return FilterType::Lowshelf;
  if (text == "highshelf") return FilterType::Highshelf;
  if (text == "peaking") return FilterType::Peaking;
  if (text == "notch") return FilterType::Notch;
  if (text == "allpass") return FilterType::Allpass;
  return FilterType::Lowpass;
}

Biquad Biquad::make(FilterType type, double freq_hz, double q, double gain_db, double rate) {
  constexpr double MIN_HZ = 0.001;
  const double top = rate / 2 - 1;
  // Written as negated comparisons so that a NaN rate also ends up here.
  if (!(rate > 0) || !(top >= MIN_HZ)) return Biquad{};
  // NaN is tested apart because std::max would hand it straight back as its first argument.
  const double f = std::isnan(freq_hz) ? MIN_HZ : std::min(std::max(freq_hz, MIN_HZ), top);
  const double w0 = 2 * std::numbers::pi * f / rate;
  const double cw = std::cos(w0);
  const double sw = std::sin(w0);
  // The square root of the linear gain: a peaking filter reaches A * A at its centre, so +12 dB
  // gives A of about 1.995 and a gain of about 3.98.
  const double A = std::pow(10.0, gain_db / 40);
  // Keeps a Q at or near zero from dividing by zero below.
  const double two_q = std::fabs(q) < 1e-6 ? 2e-6 : 2 * q;
  const double alpha = sw / two_q;
  const double sa = 2 * std::sqrt(A) * alpha;
  double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
  switch (type) {
    case FilterType::Lowpass:
      b0 = (1 - cw) / 2, b1 = 1 - cw, b2 = (1 - cw) / 2, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
      break;
    case FilterType::Highpass:
      b0 = (1 + cw) / 2, b1 = -(1 + cw), b2 = (1 + cw) / 2, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
      break;
    case FilterType::Bandpass: b0 = alpha, b1 = 0, b2 = -alpha, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha; break;
    case FilterType::Notch: b0 = 1, b1 = -2 * cw, b2 = 1, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha; break;
    case FilterType::Allpass:
      // The numerator is the denominator reversed, so only phase changes, not level.
      b0 = 1 - alpha, b1 = -2 * cw, b2 = 1 + alpha, a0 = 1 + alpha, a1 = -2 * cw, a2 = 1 - alpha;
      break;
    case FilterType::Peaking:
      b0 = 1 + alpha * A, b1 = -2 * cw, b2 = 1 - alpha * A, a0 = 1 + alpha / A, a1 = -2 * cw, a2 = 1 - alpha / A;
      break;
    case FilterType::Lowshelf:
      b0 = A * ((A + 1) - (A - 1) * cw + sa);
      b1 = 2 * A * ((A - 1) - (A + 1) * cw);
      b2 = A * ((A + 1) - (A - 1) * cw - sa);
      a0 = (A + 1) + (A - 1) * cw + sa;
      a1 = -2 * ((A - 1) + (A + 1) * cw);
      a2 = (A + 1) + (A - 1) * cw - sa;
      break;
    case FilterType::Highshelf:
      b0 = A * ((A + 1) + (A - 1) * cw + sa);
      b1 = -2 * A * ((A - 1) + (A + 1) * cw);
      b2 = A * ((A + 1) + (A - 1) * cw - sa);
      a0 = (A + 1) - (A - 1) * cw + sa;
      a1 = 2 * ((A - 1) - (A + 1) * cw);
      a2 = (A + 1) - (A - 1) * cw - sa;
      break;
  }
  Biquad s;
  s.b0 = b0 / a0, s.b1 = b1 / a0, s.b2 = b2 / a0, s.a1 = a1 / a0, s.a2 = a2 / a0;
  return s;
}

void Biquad::retune(const Biquad& c) { b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2; }

double Biquad::step(double x) {
  const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
  // Older values move first; otherwise x2 and y2 would receive the new sample.
  x2 = x1, x1 = x, y2 = y1, y1 = y;
  return y;
}

void Biquad::run(float* samples, std::size_t n) {
  // Only the stored sample is rounded to float; the feedback keeps the double, and the next block
  // continues from it.
  for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(step(samples[i]));
}

}  // namespace marlow::dsp::biquad
