/*
 * Measures, window by window, how far the harmonics of each mains frequency rise above the
 * spectrum around them. Blocks pass through two decimators and a framer, and each window adds one
 * row per mains frequency to prom_, so a row's index gives its time. result() only reads those
 * rows, so finish() has to run first for the end of the stream to count.
 */
#include "sonoprobe/hum.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace marlow::sonoprobe {

// The bins read run from 153 (50 Hz, first harmonic) to 1487 (60 Hz, sixth), inside the 4001 of a
// full spectrum; indexing is unchecked, so other mains values must stay within it too.
HumRow hum_prominences(std::span<const double> power, int mains) {
  HumRow row{};
  std::vector<double> nb;
  for (int m = 1; m <= HUM_HARMONICS; ++m) {
    const int f = m * mains;
    // Bin k is at k/4 Hz: the peak bins lie strictly within 1 Hz of F (4F-3 .. 4F+3), the
    // neighbourhood strictly between 3 and 12 Hz away on either side (35 bins a side).
    double peak = 0.0;
    for (int k = 4 * f - 3; k <= 4 * f + 3; ++k) peak = std::max(peak, power[static_cast<std::size_t>(k)]);
    nb.clear();
    for (int k = 4 * f - 47; k <= 4 * f - 13; ++k) nb.push_back(power[static_cast<std::size_t>(k)]);
    for (int k = 4 * f + 13; k <= 4 * f + 47; ++k) nb.push_back(power[static_cast<std::size_t>(k)]);
    row[static_cast<std::size_t>(m - 1)] = db(peak) - db(median(nb));
  }
  return row;
}

HumDetector::HumDetector()
    : dec1_(4, firwin(81, 0.25)),
      dec2_(6, firwin(121, 1.0 / 6.0)),
      windows_(HUM_N, HUM_N),
      fft_(std::make_unique<RealFft>(HUM_NFFT)),
      power_(HUM_NFFT / 2 + 1) {
  hann_.resize(HUM_N);
  for (int n = 0; n < HUM_N; ++n)
    hann_[static_cast<std::size_t>(n)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (HUM_N - 1));
}

void HumDetector::feed(std::span<const float> block48k) { feed_2k(dec2_.push(dec1_.push(block48k))); }

void HumDetector::finish() {
  // The tail of dec1_ still has to pass through dec2_, so dec2_ is flushed last.
  feed_2k(dec2_.push(dec1_.finish()));
  feed_2k(dec2_.finish());
}

void HumDetector::feed_2k(const std::vector<float>& samples) {
  // Windows never overlap: window i covers the stream's seconds 2i to 2i + 2.
  windows_.push(samples, [&](std::span<const float> x) { window(x); });
}

void HumDetector::window(std::span<const float> x) {
  // The window zero-padded to HUM_NFFT points: its transform gives exactly the 0.25 Hz bins.
  auto in = fft_->input();
  for (int n = 0; n < HUM_N; ++n)
    in[static_cast<std::size_t>(n)] = x[static_cast<std::size_t>(n)] * hann_[static_cast<std::size_t>(n)];
  std::fill(in.begin() + HUM_N, in.end(), 0.0);
  auto spectrum = fft_->transform();
  for (std::size_t k = 0; k < spectrum.size(); ++k) power_[k] = std::norm(spectrum[k]);
  for (std::size_t i = 0; i < MAINS_HZ.size(); ++i) prom_[i].push_back(hum_prominences(power_, MAINS_HZ[i]));
}

core::Json HumDetector::result() const {
  struct Span {
    std::int64_t t0, t1;
    int hz;
    double k1;
  };
  std::vector<Span> spans;
  constexpr std::int64_t window_ms = HUM_N * 1000 / HUM_FS;
  for (std::size_t i = 0; i < MAINS_HZ.size(); ++i) {
    const auto& rows = prom_[i];
    std::vector<bool> flags;
    // A fundamental of 20 dB with harmonics of 9 and 3 dB passes on the 9; with 7 and 3 dB it does
    // not.
    for (const auto& r : rows) flags.push_back(r[0] >= HUM_K1_DB && std::max(r[1], r[2]) >= HUM_K23_DB);
    for (auto [a, b] : runs(flags, HUM_MIN_WINDOWS)) {
      double k1 = rows[static_cast<std::size_t>(a)][0];
      for (int w = a; w < b; ++w) k1 = std::max(k1, rows[static_cast<std::size_t>(w)][0]);
      // b is one past the last window: windows 2, 3 and 4 give a = 2, b = 5, so 4000 to 10000 ms.
      spans.push_back({a * window_ms, b * window_ms, MAINS_HZ[i], k1});
    }
  }
  // Spans were gathered per mains frequency; the stable sort leaves 50 Hz ahead of 60 Hz where
  // both start together.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.t0 < y.t0; });
  core::Json out = core::Json::array();
  for (const auto& s : spans) out.push_back({{"t0_ms", s.t0}, {"t1_ms", s.t1}, {"hz", s.hz}, {"k1_db", r1(s.k1)}});
  return {{"confidence", "strict"}, {"spans", out}};
}

}  // namespace marlow::sonoprobe
