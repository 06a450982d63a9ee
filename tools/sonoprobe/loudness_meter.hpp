// The EBU R128 loudness of a stream of interleaved float frames: integrated loudness, loudness
// range and the short-term loudness at each whole second. The K-weighting filter, its coefficients
// and the gating are libebur128's (integrated and range over the same lists of 400 ms and 3 s
// blocks, the same absolute and relative gates, the same percentiles), so the numbers are
// libebur128's to the rounding of a sum: each channel's weighted energy is summed once per 100 ms,
// and every 400 ms gating block and 3 s window adds up those sums instead of summing its samples
// afresh. The filter runs up to four channels side by side in one vector register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace marlow::sonoprobe {

class LoudnessMeter {
 public:
  // `weights`: one per channel, 0 leaving the channel out (low-frequency effects), 1.41 for the
  // side and rear channels, 1 for the rest; at least one and `rate` positive (the caller bounds
  // both). The lists the integrated loudness and the range are gated over keep the blocks of the
  // last `history_ms` of sound (at least 3 s), as libebur128's maximum history does.
  LoudnessMeter(const std::vector<double>& weights, int rate, std::uint64_t history_ms);

  // Takes frames of channels() samples each; a non-finite sample is measured as silence.
  void add(std::span<const float> interleaved);

  int channels() const { return channels_; }
  // One value per whole second from the first: the loudness of the 3 s up to it (minus infinity
  // for none); nothing at seconds 1 and 2, or where the rate is too low for the meter's 3 s
  // window.
  const std::vector<std::optional<double>>& short_term() const { return short_term_; }
  // LUFS; minus infinity while no block passes the absolute gate.
  double integrated() const;
  // LU; 0 while no 3 s block passes the absolute gate.
  double range() const;

 private:
  static constexpr std::size_t LANES = 4;
  struct Group {            // up to LANES measured channels, filtered side by side
    std::size_t first = 0;  // index in active_
    std::size_t count = 0;
    double v[4][LANES]{};  // the filter's state: the last four values of its recursion per lane
  };

  void run(const float* frames, std::size_t n);
  void sub_block_done();
  void second_done();
  // The weighted energy per frame of the last `count` 100 ms sums.
  double energy_of_last(std::size_t count) const;

  int channels_;
  std::uint64_t rate_;
  std::uint64_t per_100ms_;          // frames in 100 ms, as libebur128 counts them
  std::uint64_t window_frames_;      // frames of libebur128's 3 s buffer
  bool short_term_fits_;             // 30 blocks of 100 ms fit in that buffer
  bool seconds_on_blocks_;           // every whole second ends a 100 ms block
  std::vector<std::size_t> active_;  // measured channels
  std::vector<double> weight_;       // per measured channel
  std::vector<Group> groups_;
  double b_[5]{}, a_[5]{};

  std::vector<double> partial_;  // per measured channel: energy of the 100 ms block so far
  std::vector<double> blocks_;   // the last 30 blocks' energies, block-major, a ring
  std::uint64_t blocks_done_ = 0;
  std::uint64_t in_block_ = 0;   // frames of the current 100 ms block
  std::uint64_t in_second_ = 0;  // frames of the current second
  // Where a second may end inside a 100 ms block: every filtered frame's energy of the last 3 s,
  // per measured channel, a ring (zeros before the stream).
  std::vector<double> recent_;
  std::size_t recent_at_ = 0;

  std::deque<double> gating_;   // energies of the 400 ms blocks above the absolute gate
  std::deque<double> windows_;  // energies of the 3 s blocks above it, one a second
  std::size_t gating_max_, windows_max_;
  std::vector<std::optional<double>> short_term_;
};

}  // namespace marlow::sonoprobe
