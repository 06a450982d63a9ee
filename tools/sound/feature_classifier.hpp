// Our own sound classifier: no trained model, only measured features of the sound, combined by
// rules an audio engineer can read. Every 16 ms it measures a 64 ms frame at 16 kHz (level,
// spectral flatness, harmonicity and pitch, onset strength, impulsiveness, band shape, how much
// of the sound sits in one component and how much below 200 Hz); every half window (0.75 s by
// default) it sums up the last window (1.5 s) and scores speech, music and applause between 0 and 1. Where the features
// do not point clearly to one class, every score stays below one half, so the time line shows no label rather than a
// guess.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <optional>

#include "sound/sound_classifier.hpp"
#include "sound/fft.hpp"
#include "sound/signal.hpp"

namespace marlow::sound {

inline constexpr int FC_RATE = 16000;
inline constexpr int FC_FRAME = 1024;  // 64 ms
inline constexpr int FC_HOP = 256;     // 16 ms
inline constexpr int FC_BANDS = 20;

// What one frame measures.
struct FrameFeatures {
  double t = 0;              // centre, s
  double level_db = -200;    // mean square of the frame
  double flatness = 0;       // 0 tonal .. about 0.56 noise, 100 Hz - 6 kHz
  double harmonicity = 0;    // normalised autocorrelation peak at 70-400 Hz
  double pitch_hz = 0;       // the lag of that peak as a frequency
  double high_ratio = 0;     // share of power above 2 kHz
  double crest_db = 0;       // loudest 2 ms over the mean, within the hop
  double concentration = 0;  // share of the 60 Hz - 5 kHz power in its strongest component
  double low_share = 0;      // share of the power above 50 Hz that lies below 200 Hz
  std::array<double, FC_BANDS> bands_db{};
  double flux = 0;  // mean rise of the band levels since the previous frame, dB
};

// What one 1.5 s window sums up, and the three scores made from it.
struct WindowFeatures {
  double level_db = -200;
  double active = 0;         // share of frames within 35 dB of the loudest, above -60 dBFS
  double voiced = 0;         // share of active frames with clear periodicity
  double flatness = 0;       // median over active frames
  double dynamics_db = 0;    // spread of frame levels (90th - 10th percentile)
  double stability = 0;      // how alike the band shapes stay over 64 ms
  double pitch_glide = 0;    // median pitch change between voiced frames, semitones per frame
  double voiced_run_s = 0;   // mean length of voiced stretches
  double onset_rate = 0;     // onsets per second
  double crest_db = 0;       // median impulsiveness
  double high_ratio = 0;     // median share of power above 2 kHz
  double syllabic = 0;       // share of level modulation at 2-8 Hz
  double concentration = 0;  // median over active frames
  double low_share = 0;      // median over active frames
};

ClassRow score_window(double t, const WindowFeatures& w);

// Windows the rules were made for: below half a second a window holds too few frames for its rates
// and spreads to mean anything; beyond ten seconds one sound hides the next.
inline constexpr double FC_WINDOW_MIN_S = 0.5;
inline constexpr double FC_WINDOW_MAX_S = 10.0;

class FeatureClassifier final : public SoundClassifier {
 public:
  // Windows of window_s seconds, a new one every half window. Only windows between
  // FC_WINDOW_MIN_S and FC_WINDOW_MAX_S are accepted (see accepts_window).
  explicit FeatureClassifier(double window_s = SA_WIN);
  static bool accepts_window(double window_s);
  void feed(std::span<const float> block, std::int64_t position) override;
  void complete() override;
  std::vector<ClassRow> rows() const override { return rows_; }
  std::string name() const override;

 private:
  void feed_16k(const std::vector<float>& samples);
  void measure_frame(std::span<const float> x);
  void measure_spread(const std::vector<double>& power, FrameFeatures& f);
  void close_windows(bool at_end);
  WindowFeatures summarise(double t0, double t1) const;
  // The cosines and sines of the level envelope's transform over n frames, row k - 1 for
  // frequency k, made once per frame count.
  struct DftTable {
    std::size_t n = 0;
    std::vector<double> cos, sin;
  };
  const DftTable& dft_table(std::size_t n) const;

  double window_s_;
  double hop_s_;
  Decimator dec_;
  Framer framer_;
  std::vector<double> hann_;
  std::vector<double> window_acf_;
  std::unique_ptr<RealFft> fft_;
  std::unique_ptr<RealIfft> ifft_;
  std::int64_t frames_done_ = 0;
  std::int64_t samples_48k_ = 0;
  std::optional<std::array<double, FC_BANDS>> prev_bands_;
  std::array<std::pair<int, int>, FC_BANDS> band_bins_{};
  std::vector<std::pair<int, int>> flat_bins_;
  std::deque<FrameFeatures> frames_;
  std::vector<double> power_;  // the frame's power spectrum
  mutable std::deque<DftTable> dft_tables_;
  int next_window_ = 0;
  std::vector<ClassRow> rows_;
};

}  // namespace marlow::sound
