// Filter sections by what they do to frequencies: the magnitude of each shape's response where
// the cookbook fixes it, measured from the section's own coefficients, and a tone run through.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "dsp/biquad.hpp"

using namespace marlow::dsp::biquad;

namespace {

// Evaluates the section's transfer function on the unit circle, where z1 stands for a delay of one
// sample and z2 for two. At 12000 Hz and a rate of 48000 the angle is a quarter turn back, so z1
// is -i and z2 is -1. The 1.0 in the denominator means the coefficients are already divided by a0.
double gain_at(const Biquad& s, double hz, double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2 * std::numbers::pi * hz / rate);
  const std::complex<double> z2 = z1 * z1;
  return std::abs((s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2));
}

// A gain of exactly zero becomes minus infinity, which still passes the "less than -60" check
// below.
double db(double g) { return 20 * std::log10(g); }

// Text must match to the letter; wrong case, a trailing space or an unknown word gives a low-pass
// and not an error.
TEST(Biquad, ShapesAreReadExactly) {
  const std::vector<std::pair<std::string, FilterType>> rows = {
      {"lowpass", FilterType::Lowpass},   {"highpass", FilterType::Highpass},   {"bandpass", FilterType::Bandpass},
      {"lowshelf", FilterType::Lowshelf}, {"highshelf", FilterType::Highshelf}, {"peaking", FilterType::Peaking},
      {"notch", FilterType::Notch},       {"allpass", FilterType::Allpass},     {"HighPass", FilterType::Lowpass},
      {"", FilterType::Lowpass},          {"12", FilterType::Lowpass},          {"notch ", FilterType::Lowpass}};
  for (const auto& [text, type] : rows) EXPECT_EQ(filter_type_from_str(text), type) << text;
}

TEST(Biquad, EachShapeHasTheResponseTheCookbookGivesIt) {
  const double rate = 48000, f0 = 1000;
  struct Row {
    FilterType type;
    double gain_db;
    double hz;
    double expect_db;
  };
  // 1 Hz and 23999 Hz stand for the two ends of the band, as half the rate is 24000. An expected
  // -200 is a mark for "as good as silent" and not a level to reach. The band-pass at 1 Hz comes
  // closest to the limit: its gain is about 1/1000, just under -60 dB, so that limit can't be
  // tightened for every row.
  const Row rows[] = {
      {FilterType::Lowpass, 0, 1, 0},      {FilterType::Lowpass, 0, 23999, -200},
      {FilterType::Lowpass, 0, f0, 0},  // Q 1: +0 dB at the cutoff is |H| = Q
      {FilterType::Highpass, 0, 23999, 0}, {FilterType::Highpass, 0, f0, 0},
      {FilterType::Bandpass, 0, f0, 0},    {FilterType::Bandpass, 0, 1, -200},
      {FilterType::Notch, 0, f0, -200},    {FilterType::Notch, 0, 1, 0},
      {FilterType::Peaking, 6, f0, 6},     {FilterType::Peaking, -12, f0, -12},
      {FilterType::Peaking, 6, 1, 0},      {FilterType::Lowshelf, 9, 1, 9},
      {FilterType::Lowshelf, 9, 23999, 0}, {FilterType::Highshelf, -9, 23999, -9},
      {FilterType::Highshelf, -9, 1, 0},   {FilterType::Allpass, 0, 37, 0},
      {FilterType::Allpass, 0, f0, 0},     {FilterType::Allpass, 0, 20000, 0},
  };
  for (const auto& r : rows) {
    const Biquad s = Biquad::make(r.type, f0, 1.0, r.gain_db, rate);
    const double got = db(gain_at(s, r.hz, rate));
    if (r.expect_db <= -200) {
      EXPECT_LT(got, -60) << static_cast<int>(r.type) << " at " << r.hz;
    } else {
      EXPECT_NEAR(got, r.expect_db, 0.05) << static_cast<int>(r.type) << " at " << r.hz;
    }
  }
}

TEST(Biquad, FrequenciesAreHeldBelowNyquistAndTinyRatesPassThrough) {
  // 10240 Hz lies above half the rate, 8000. Equal coefficients for it and for 7999 show that both
  // are held to the same highest frequency.
  const Biquad above = Biquad::make(FilterType::Peaking, 10240, 1, 6, 16000);
  const Biquad top = Biquad::make(FilterType::Peaking, 7999, 1, 6, 16000);
  EXPECT_EQ(above.b0, top.b0);
  EXPECT_EQ(above.a1, top.a1);
  // A Q of zero would put a division by zero into the bandwidth term, so it has to be replaced
  // before the coefficients are worked out.
  const Biquad q0 = Biquad::make(FilterType::Lowpass, 1000, 0, 0, 48000);
  EXPECT_TRUE(std::isfinite(q0.b0) && std::isfinite(q0.a1) && std::isfinite(q0.a2));

  // At these rates no usable frequency is left, and the samples must come out unchanged. NaN has
  // its own place in the list because every ordering comparison with it is false, so a plain "rate
  // <= 2" would let it through.
  for (double rate : {0.0, 1.0, 2.0, -5.0, std::nan("")}) {
    Biquad s = Biquad::make(FilterType::Lowpass, 1000, 1, 0, rate);
    std::vector<float> x = {0.25f, -0.5f, 1.0f};
    s.run(x.data(), x.size());
    EXPECT_EQ(x, (std::vector<float>{0.25f, -0.5f, 1.0f})) << rate;
  }
}

TEST(Biquad, ALowPassQuietsAHighToneAndKeepsALowOne) {
  const double rate = 44100;
  // Builds a new section for each tone, so the filter memory of one run can't leak into the next.
  auto rms_after = [&](double hz) {
    Biquad s = Biquad::make(FilterType::Lowpass, 500, 0.707, 0, rate);
    std::vector<float> x(44100);
    for (std::size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / rate));
    s.run(x.data(), x.size());
    double sum = 0;
    // Leaves out the first 4410 samples, a tenth of a second, while the filter settles from
    // silence.
    for (std::size_t i = 4410; i < x.size(); ++i) sum += x[i] * x[i];
    return std::sqrt(sum / (x.size() - 4410));
  };
  // A sine of amplitude 0.5 has an RMS of 0.5/√2, about 0.354, and 50 Hz is far enough below the
  // cutoff to keep it. 8000 Hz is four octaves above 500; at 12 dB an octave that leaves about
  // 1/256, or 0.0014, well under the limit of 0.005.
  EXPECT_NEAR(rms_after(50), 0.5 / std::sqrt(2), 0.01);
  EXPECT_LT(rms_after(8000), 0.005);
}

}  // namespace
