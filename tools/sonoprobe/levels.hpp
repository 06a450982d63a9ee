// Level facts gathered block by block while the file decodes: 50 ms levels of the raw signal and
// of the 1-8 kHz band, and a clip score per full 2 s block; after decoding they become the
// "dead_air", "clipping" and "room_tone" objects.
#pragma once

#include <span>
#include <vector>

#include "core/json.hpp"
#include "sound/signal.hpp"

namespace marlow::sonoprobe {

using namespace marlow::sound;

inline constexpr double DEAD_DB = -55.0;     // dead-air level, dBFS (strictly below)
inline constexpr int DEAD_MIN_FRAMES = 18;   // 900 ms
inline constexpr double CLIP_SCORE = 0.7;    // block score that may count as clipped
inline constexpr double CLIP_MIN_TP = -1.0;  // true peak (dBTP) from which clipping is reported

// The clip score of one 2 s block: how flat the amplitude histogram stays high up towards the
// peak, against the level eight bins below.
double plateau(std::span<const float> block);

// Runs of 50 ms frames strictly below DEAD_DB lasting DEAD_MIN_FRAMES or more.
core::Json dead_air(const std::vector<double>& rms_db);
// true_peak: the loudness object's "true_peak_dbtp" (a number already rounded, or null); below
// CLIP_MIN_TP no block counts, whatever its score.
core::Json clipping(const std::vector<double>& clip_score, const core::Json& true_peak);
// The noise floor (5th percentile of the band levels) of each stretch between 0, the cuts below
// the duration, and the duration; and the change of floor at each cut.
core::Json room_tone(const std::vector<double>& band_db, std::int64_t duration_ms,
                     const std::vector<std::int64_t>& cuts_ms);

class LevelFacts {
 public:
  void feed(std::span<const float> block);

  const std::vector<double>& rms_db() const { return rms_db_; }
  const std::vector<double>& band_db() const { return band_db_; }
  const std::vector<double>& clip_score() const { return clip_score_; }

 private:
  Bandpass band_;
  std::vector<double> rms_db_;
  std::vector<double> band_db_;
  std::vector<double> clip_score_;
};

}  // namespace marlow::sonoprobe
