// Mains hum: the stream brought down to 2 kHz, cut into 2 s windows, and in each the prominence
// of the first six harmonics of 50 Hz and of 60 Hz over their neighbourhood. Windows where the
// fundamental and the second or third harmonic stand out, three or more in a row, are hum.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "core/json.hpp"
#include "sound/fft.hpp"
#include "sound/signal.hpp"

namespace marlow::sonoprobe {

using namespace marlow::sound;

inline constexpr int HUM_FS = 2000;
inline constexpr int HUM_N = 4000;         // samples per window (2 s)
inline constexpr int HUM_NFFT = 8000;      // bin k lies at 0.25 k Hz
inline constexpr double HUM_K1_DB = 18;    // fundamental
inline constexpr double HUM_K23_DB = 8;    // second or third harmonic
inline constexpr int HUM_MIN_WINDOWS = 3;  // 6 s
inline constexpr std::array<int, 2> MAINS_HZ{50, 60};
inline constexpr int HUM_HARMONICS = 6;

using HumRow = std::array<double, HUM_HARMONICS>;

// Prominence in dB of each harmonic of `mains` given the power of every bin 0 .. HUM_NFFT/2:
// peak power within 1 Hz of the harmonic over the median power 3-12 Hz either side.
HumRow hum_prominences(std::span<const double> power, int mains);

class HumDetector {
 public:
  HumDetector();
  void feed(std::span<const float> block48k);
  void finish();

  // Rows per analysed window, for 50 Hz (index 0) and 60 Hz (index 1).
  const std::array<std::vector<HumRow>, 2>& prominences() const { return prom_; }
  core::Json result() const;

 private:
  void feed_2k(const std::vector<float>& samples);
  void window(std::span<const float> x);

  Decimator dec1_;
  Decimator dec2_;
  std::vector<double> hann_;
  Framer windows_;
  std::unique_ptr<RealFft> fft_;
  std::vector<double> power_;
  std::array<std::vector<HumRow>, 2> prom_;
};

}  // namespace marlow::sonoprobe
