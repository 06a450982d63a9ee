/*
 * Reduces audio blocks to lists of numbers, then turns those lists into JSON facts.
 * LevelFacts::feed appends to three histories whose indices stand for time, so blocks must arrive
 * in stream order. The free functions keep no state and work on finished histories; clipping also
 * needs the true peak from the loudness measurement.
 */
#include "sonoprobe/levels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace marlow::sonoprobe {

namespace {

using Doubles4 = double __attribute__((vector_size(32)));
using Int4 = std::int32_t __attribute__((vector_size(16)));

// Counts each sample into bin floor(|s| / peak * 40) of 40, the top bin taking the peak itself:
// four divisions at a time (each rounded as the scalar one), and the quotient, never negative,
// truncated to its floor.
__attribute__((target_clones("avx2", "default"))) void count_bins(const float* x, std::size_t n, double peak,
                                                                  double* bins) {
  std::size_t i = 0;
  const Doubles4 top = Doubles4{} + peak;
  for (; i + 4 <= n; i += 4) {
    Doubles4 v = {static_cast<double>(x[i]), static_cast<double>(x[i + 1]), static_cast<double>(x[i + 2]),
                  static_cast<double>(x[i + 3])};
    v = v < 0 ? -v : v;
    // peak must be above 0, which plateau's early return ensures. With peak 0.8, a sample of -0.5
    // gives 0.625 * 40 = 25, so bin 25; the peak itself gives 40 and is held to 39 below.
    const Int4 bin = __builtin_convertvector(v / top * 40.0, Int4);
    for (int k = 0; k < 4; ++k) bins[std::min(39, bin[k])] += 1;
  }
  for (; i < n; ++i) {
    const double v = std::fabs(static_cast<double>(x[i]));
    bins[std::min(39, static_cast<int>(v / peak * 40.0))] += 1;
  }
}

}  // namespace

double plateau(std::span<const float> block) {
  if (block.empty()) return 0.0;
  double peak = 0.0, sq = 0.0;
  for (float s : block) {
    const double v = std::fabs(static_cast<double>(s));
    peak = std::max(peak, v);
    sq += v * v;
  }
  const double rms = std::sqrt(sq / static_cast<double>(block.size()));
  // Quiet blocks score 0, which also keeps a zero peak out of the division in count_bins.
  if (peak < 0.1 || rms < 0.02) return 0.0;
  std::array<double, 40> bins{};
  count_bins(block.data(), block.size(), peak, bins.data());
  // One extra count per bin keeps the divisor below from being zero.
  for (double& b : bins) b += 1;
  double best = 0.0;
  // j - 8 is at least 6 and j + 5 at most 38, so the top bin, where the peak falls, is never read.
  for (int j = 14; j <= 33; ++j) {
    double m = bins[static_cast<std::size_t>(j)];
    for (int i = j + 1; i <= j + 5; ++i) m = std::min(m, bins[static_cast<std::size_t>(i)]);
    // m is the lowest of six neighbouring bins, so one tall bin cannot make a plateau. With m = 80
    // and 100 in the bin eight below j, the score is 0.8.
    if (m >= 40) best = std::max(best, m / bins[static_cast<std::size_t>(j - 8)]);
  }
  return best;
}

void LevelFacts::feed(std::span<const float> block) {
  auto raw = frames(block);
  rms_db_.insert(rms_db_.end(), raw.begin(), raw.end());
  const auto filtered = band_.filter(block);
  auto band = frames(std::span<const double>(filtered));
  band_db_.insert(band_db_.end(), band.begin(), band.end());
  // A shorter last block gets no score, so score i stands for the i-th full block.
  if (block.size() == static_cast<std::size_t>(BLOCK)) clip_score_.push_back(plateau(block));
}

core::Json dead_air(const std::vector<double>& rms_db) {
  std::vector<bool> flags;
  flags.reserve(rms_db.size());
  for (double v : rms_db) flags.push_back(v < DEAD_DB);
  core::Json spans = core::Json::array();
  // Frames 20 to 37 come back as a = 20, b = 38: exactly 18 frames, reported as 1000 to 1900 ms.
  for (auto [a, b] : runs(flags, DEAD_MIN_FRAMES))
    spans.push_back({{"t0_ms", std::int64_t{a} * HOP_MS}, {"t1_ms", std::int64_t{b} * HOP_MS}});
  return {{"confidence", "strict"},
          {"threshold_dbfs", static_cast<int>(DEAD_DB)},
          {"min_ms", DEAD_MIN_FRAMES * HOP_MS},
          {"spans", spans}};
}

core::Json clipping(const std::vector<double>& clip_score, const core::Json& true_peak) {
  // A null peak reports no clipping. The peak comes in rounded, so a measured -1.04 arrives as
  // -1.0 and passes.
  const bool ceiling = true_peak.is_number() && true_peak.get<double>() >= CLIP_MIN_TP;
  std::vector<bool> flags;
  for (double s : clip_score) flags.push_back(ceiling && s >= CLIP_SCORE);
  core::Json spans = core::Json::array();
  constexpr std::int64_t block_ms = BLOCK * 1000 / SR;
  for (auto [a, b] : runs(flags, 1)) {
    const double worst = *std::max_element(clip_score.begin() + a, clip_score.begin() + b);
    spans.push_back({{"t0_ms", a * block_ms}, {"t1_ms", b * block_ms}, {"score", r3(worst)}});
  }
  return {{"confidence", "hint"}, {"spans", spans}};
}

core::Json room_tone(const std::vector<double>& band_db, std::int64_t duration_ms,
                     const std::vector<std::int64_t>& cuts_ms) {
  std::vector<std::int64_t> bounds{0};
  for (auto c : cuts_ms)
    if (c < duration_ms) bounds.push_back(c);
  bounds.push_back(duration_ms);

  core::Json segments = core::Json::array();
  core::Json jumps = core::Json::array();
  std::optional<double> previous;
  bool have_previous_segment = false;
  const auto frame_count = static_cast<std::int64_t>(band_db.size());
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::int64_t u = bounds[i], v = bounds[i + 1];
    // Repeated cuts, or a cut at 0, give an empty stretch and no segment; the cuts are expected in
    // ascending order.
    if (u >= v) continue;
    const std::int64_t a = u / HOP_MS;
    // The duration may reach past the last level frame. A cut inside a frame gives that frame to
    // the later stretch: 1230 ms falls in frame 24.
    const std::int64_t b = std::min(v / HOP_MS, frame_count);
    std::optional<double> floor;
    if (a < b) floor = percentile(std::vector<double>(band_db.begin() + a, band_db.begin() + b), 5);
    segments.push_back(
        {{"t0_ms", u}, {"t1_ms", v}, {"floor_db", floor ? core::Json(r1(*floor)) : core::Json(nullptr)}});
    // The change is taken from unrounded floors, so it can differ by 0.1 from the difference of
    // the printed ones.
    if (have_previous_segment && floor && previous)
      jumps.push_back({{"t_ms", u}, {"delta_db", r1(*floor - *previous)}});
    // A stretch without a floor clears previous, so no jump is reported across it.
    previous = floor;
    have_previous_segment = true;
  }
  return {{"confidence", "hint"}, {"segments", segments}, {"jumps", jumps}};
}

}  // namespace marlow::sonoprobe
