/*
 * Pins the numeric behaviour of the sound library's filter design, streaming filters, level
 * frames, flag runs and rounding helpers. The streaming filters keep state between calls, so their
 * tests feed one signal both whole and in pieces and compare the results. The decimator is also
 * checked against a direct, stateless sum over the same taps, and needs finish() after the last
 * push to give up its remaining outputs. Noise comes from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "sound/signal.hpp"

using namespace marlow::sound;

namespace {
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// The decimator's definition written out: output n is the centred filtered value at n*q with
// zeros outside the stream.
std::vector<float> decimate_directly(const std::vector<float>& x, int q, const std::vector<double>& h) {
  // Signed 64-bit sizes matter here: k below goes negative near the start, and unsigned arithmetic
  // would wrap past the range check.
  const auto total = static_cast<std::int64_t>(x.size());
  const std::int64_t half = (static_cast<std::int64_t>(h.size()) - 1) / 2;
  std::vector<float> out;
  for (std::int64_t n = 0; n < (total + q - 1) / q; ++n) {
    double acc = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
      // With 81 taps half is 40, so for q = 4 output 2 is centred on sample 8 and k runs from 48
      // down to -32; terms outside the stream add nothing.
      const std::int64_t k = n * q + half - static_cast<std::int64_t>(i);
      if (k >= 0 && k < total) acc += h[i] * x[static_cast<std::size_t>(k)];
    }
    out.push_back(static_cast<float>(acc));
  }
  return out;
}
}  // namespace

TEST(SoundSignal, FirwinIsSymmetricWithUnitGain) {
  for (auto [n, cutoff, beta] :
       {std::tuple{81, 0.25, std::optional<double>{}}, std::tuple{121, 1.0 / 6, std::optional<double>{}},
        std::tuple{41, 0.5, std::optional<double>{5.0}}}) {
    auto h = firwin(n, cutoff, beta);
    ASSERT_EQ(h.size(), static_cast<std::size_t>(n));
    EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 1.0, 1e-12);
    // Mirrored taps make the delay exactly (n - 1) / 2 samples, which is what lets the decimator
    // centre its output.
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(h[static_cast<std::size_t>(i)], h[static_cast<std::size_t>(n - 1 - i)], 1e-15);
  }
  EXPECT_DOUBLE_EQ(bessel_i0(0), 1.0);
  EXPECT_NEAR(bessel_i0(1), 1.2660658777520082, 1e-15);
  EXPECT_NEAR(bessel_i0(5), 27.239871823604442, 1e-12);
}

TEST(SoundSignal, DecimatorYieldsTheCentredFilterWhateverThePushSizes) {
  const auto h = firwin(81, 0.25);
  Decimator short_one(4, h);
  const std::vector<float> ten(10, 1.0f);
  auto a = short_one.push(ten);
  auto b = short_one.finish();
  EXPECT_EQ(a.size() + b.size(), 3u);  // ceil(10/4), the last with zeros past the end

  const auto x = noise(5003, 7);
  auto run_in_pieces = [&](std::size_t piece) {
    Decimator d(4, h);
    std::vector<float> got;
    for (std::size_t at = 0; at < x.size(); at += piece) {
      // The last piece is cut to what is left: 5003 samples in pieces of 977 end with one of 118.
      auto out = d.push(std::span<const float>(x).subspan(at, std::min(piece, x.size() - at)));
      got.insert(got.end(), out.begin(), out.end());
    }
    auto tail = d.finish();
    got.insert(got.end(), tail.begin(), tail.end());
    return got;
  };
  const auto whole = run_in_pieces(x.size());
  const auto expected = decimate_directly(x, 4, h);
  ASSERT_EQ(whole.size(), expected.size());
  // The direct sum may add its terms in another order, so this comparison has a tolerance. The one
  // between piece sizes below has none: block boundaries must not change a single bit.
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(whole[i], expected[i], 1e-6) << i;
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{40}, std::size_t{977}})
    EXPECT_EQ(run_in_pieces(piece), whole) << "pushed " << piece << " at a time";
}

TEST(SoundSignal, BandpassStateRunsOnAcrossBlocks) {
  const auto x = noise(9000, 3);
  Bandpass whole, split;
  const auto all = whole.filter(x);
  // The split filter must carry its state from sample 4320 into 4321; starting afresh there would
  // show as a transient in the second part.
  auto first = split.filter(std::span<const float>(x).first(4321));
  auto second = split.filter(std::span<const float>(x).subspan(4321));
  first.insert(first.end(), second.begin(), second.end());
  ASSERT_EQ(first.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_DOUBLE_EQ(first[i], all[i]) << i;

  // It passes the middle of its band and stops what lies far outside it.
  auto gain_at = [](double hz) {
    Bandpass bp;
    std::vector<float> tone(48000);
    for (std::size_t n = 0; n < tone.size(); ++n) tone[n] = static_cast<float>(std::sin(2 * M_PI * hz * n / 48000.0));
    auto y = bp.filter(tone);
    double e = 0;
    // Skipping the first 24000 samples leaves out the filter's start-up. The rest holds whole
    // cycles of each tone tested, and a unit sine has mean square 0.5, so an unchanged tone gives
    // 0 dB.
    for (std::size_t n = 24000; n < y.size(); ++n) e += y[n] * y[n];
    return 10 * std::log10(e / 24000 / 0.5);
  };
  EXPECT_NEAR(gain_at(3000), 0.0, 0.5);
  EXPECT_LT(gain_at(100), -30.0);
  EXPECT_LT(gain_at(20000), -20.0);
}

TEST(SoundSignal, LevelFramesAreWholeHops) {
  // A hop is 2400 samples: 2399 give no frame, and 4900 give two with the last 100 dropped.
  EXPECT_TRUE(frames(std::span<const float>(std::vector<float>(2399, 0.5f))).empty());
  const std::vector<float> square(4800 + 100, 1.0f);
  const auto levels = frames(std::span<const float>(square));
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_DOUBLE_EQ(levels[0], 0.0);  // full scale reads 0 dB
  EXPECT_DOUBLE_EQ(frames(std::span<const float>(std::vector<float>(2400, 0.0f)))[0], -200.0);
}

TEST(SoundSignal, RunsOfFlags) {
  using Runs = std::vector<std::pair<int, int>>;
  // Runs are half-open [start, end) pairs, and the second argument is the shortest length kept:
  // {3, 4} is one flag long, so it goes at 2 and stays at 1.
  EXPECT_EQ(runs({true, true, false, true}, 2), (Runs{{0, 2}}));
  EXPECT_EQ(runs({true, true, false, true}, 1), (Runs{{0, 2}, {3, 4}}));
  EXPECT_EQ(runs({false, true, true, true}, 3), (Runs{{1, 4}}));  // a run at the end closes at the size
  EXPECT_EQ(runs({}, 1), Runs{});
}

TEST(SoundSignal, OrderStatisticsAndRounding) {
  // The input need not be sorted. Rank 0.05 * (3 - 1) = 0.1 lies between 1 and 2, and
  // interpolating gives 1.1.
  EXPECT_NEAR(*percentile({3, 1, 2}, 5), 1.1, 1e-12);
  EXPECT_EQ(percentile({7.5}, 5), 7.5);
  EXPECT_EQ(percentile({}, 5), std::nullopt);
  EXPECT_EQ(*percentile({1, 2, 3, 4}, 100), 4);
  EXPECT_EQ(median({5, 1, 3}), 3);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);

  EXPECT_DOUBLE_EQ(r1(-19.44), -19.4);
  EXPECT_DOUBLE_EQ(r1(6.25), 6.3);  // halves away from zero
  EXPECT_DOUBLE_EQ(r1(-0.55), -0.6);
  EXPECT_DOUBLE_EQ(r3(0.8), 0.8);
  // Plain rounding turns -0.4 into -0.0, which compares equal to 0.0, so only the sign bit can
  // show the difference.
  EXPECT_FALSE(std::signbit(r1(-0.04)));  // nothing rounds to a signed zero
  EXPECT_FALSE(std::signbit(r3(-0.0001)));
  EXPECT_EQ(round_ms(1124.5), 1125);
  EXPECT_EQ(round_ms(-0.5), -1);
  EXPECT_DOUBLE_EQ(db(0), -200);
}
