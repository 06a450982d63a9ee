// Song boundaries: a 24 kHz spectral stream (2048-point spectra every 512 samples) kept as two
// descriptions per pooled second (harmony as a chroma vector, rhythm as the autocorrelation of
// onset strength over 8 s); a checkerboard novelty over each marks where the sound before differs
// from the sound after, and peaks the sound classes call mostly music become candidates.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/json.hpp"
#include "sonoprobe/classes.hpp"
#include "sound/fft.hpp"
#include "sound/signal.hpp"

namespace marlow::sonoprobe {

using namespace marlow::sound;

inline constexpr int SR2 = 24000;
inline constexpr int NS = 2048;
inline constexpr int NH = 512;
inline constexpr double FPS = double(SR2) / NH;  // 46.875 spectra per second
inline constexpr int POOL = 47;                  // spectra per pooled frame (about 1 s)
inline constexpr int RHYTHM_W = 375;             // 8 s of spectra
inline constexpr int LAG_MIN = 15;               // 180 beats per minute
inline constexpr int LAG_END = 40;               // below 70 beats per minute (exclusive)
inline constexpr int NOV_K = 16;
inline constexpr int NOV_DISTANCE = 30;
inline constexpr double NOV_HEIGHT = 0.5;
inline constexpr double MUSIC_GATE_S = 16;
inline constexpr int MEL_BANDS = 40;

using Chroma = std::array<double, 12>;

// Checkerboard-kernel novelty of a sequence of equal-length vectors, scaled to a maximum of 1.
std::vector<double> novelty(std::vector<std::vector<double>> vectors, int half_width);
// Local maxima at least `height` high, thinned so that no two kept lie closer than `distance`
// (the higher one, or of equal ones the later, wins); in increasing order.
std::vector<int> find_peaks(const std::vector<double>& x, int distance, double height);

// Peaks of the averaged novelty curve that the sound classes around them call mostly music:
// the "candidates" list.
core::Json song_candidates(const std::vector<double>& curve, const std::vector<Slot>& slots);

class SongBoundaries {
 public:
  SongBoundaries();
  void feed(std::span<const float> block48k);
  void finish();

  // After decoding: the "song_boundaries" object; the novelty curve stays for the debug output.
  core::Json result(const std::vector<Slot>& slots);
  const std::vector<double>& novelty_curve() const { return curve_; }

 private:
  struct MelBand {
    std::size_t lo;
    std::vector<double> w;
  };
  void feed_24k(const std::vector<float>& samples);
  void spectrum_frame(std::span<const float> x);

  Decimator dec24_;
  Framer frames_;
  std::vector<double> window_;
  double scale_;
  std::vector<MelBand> mel_;
  std::vector<int> chroma_of_;
  std::unique_ptr<RealFft> fft_;
  std::vector<double> power_;

  std::optional<std::vector<double>> mel_prev_;
  std::vector<double> onset_;
  std::vector<Chroma> chroma_frames_;
  std::vector<Chroma> chroma_pooled_;
  std::vector<double> curve_;
};

}  // namespace marlow::sonoprobe
