/*
 * Turns interleaved float frames into the energies that the integrated loudness, the range and the
 * per-second loudness are read from. Input is cut wherever a 100 ms block, a second or the ring of
 * recent energies ends, so one filter run never crosses such an edge. Each run adds unweighted
 * energy per measured channel to a running sum; closing a block moves the sums into a 30-slot
 * ring, from which the gating lists are fed. Channel weights are applied only when energies are
 * read back. Integrated loudness and range are computed from the lists on request and change no
 * state.
 */
#include "sonoprobe/loudness_meter.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>

namespace marlow::sonoprobe {
namespace {

using Doubles2 = double __attribute__((vector_size(16)));
using Doubles4 = double __attribute__((vector_size(32)));

// Energies below this (-70 LUFS) never enter the gating lists.
const double ABSOLUTE_GATE = std::pow(10.0, (-70.0 + 0.691) / 10.0);
// As energy ratios these are 0.1 (10 LU below the mean) and 0.01 (20 LU below), so they multiply a
// mean energy directly.
const double RELATIVE_GATE = std::pow(10.0, -10.0 / 10.0);
const double RANGE_GATE = std::pow(10.0, -20.0 / 10.0);

double loudness_of(double energy) { return 10 * (std::log(energy) / std::log(10.0)) - 0.691; }

// The K-weighting filter (a high shelf and a high-pass as one fourth-order section) over `n`
// frames of N channels side by side in the lanes of V: lane l reads src[i * stride + lanes[l]]. The
// state and each lane's running energy are carried in and out. Each frame's arithmetic is
// libebur128's, in its order (no fused multiply-add), so the filtered samples are its samples bit
// for bit. With `energies`, every frame's energy per lane is also written there, N values a frame.
template <std::size_t N, typename V>
void k_filter(const float* src, std::size_t stride, const std::size_t* lanes, std::size_t n, const double* b,
              const double* a, double (*state)[4], double* acc, double* energies) {
  // One channel runs in a two-lane vector and three in a four-lane one. The spare lane is fed
  // zeros, so it stays zero if its state and sum start at zero.
  constexpr std::size_t WIDTH = sizeof(V) / sizeof(double);
  static_assert(N <= WIDTH);
  V v1, v2, v3, v4, sum;
  // The copies take sizeof(V) bytes, so a two-lane filter uses just the first two of the four
  // doubles in each state row, and the arrays need no vector alignment.
  std::memcpy(&v1, state[0], sizeof v1);
  std::memcpy(&v2, state[1], sizeof v2);
  std::memcpy(&v3, state[2], sizeof v3);
  std::memcpy(&v4, state[3], sizeof v4);
  std::memcpy(&sum, acc, sizeof sum);
  const V a1 = V{} + a[1], a2 = V{} + a[2], a3 = V{} + a[3], a4 = V{} + a[4];
  const V b0 = V{} + b[0], b1 = V{} + b[1], b2 = V{} + b[2], b3 = V{} + b[3], b4 = V{} + b[4];
  std::size_t at[N];
  for (std::size_t l = 0; l < N; ++l) at[l] = lanes[l];
  for (std::size_t i = 0; i < n; ++i) {
    V x = {};
    const float* frame = src + i * stride;
    for (std::size_t l = 0; l < N; ++l) {
      const float s = frame[at[l]];
      x[l] = std::fabs(s) <= FLT_MAX ? static_cast<double>(s) : 0.0;  // NaN and infinities: silence
    }
    // The recursion runs first and the output is taken from its values, so one set of four delays
    // serves both polynomials. a[0] is not used: the coefficients must come normalised to a[0] =
    // 1.
    const V v0 = x - a1 * v1 - a2 * v2 - a3 * v3 - a4 * v4;
    const V y = b0 * v0 + b1 * v1 + b2 * v2 + b3 * v3 + b4 * v4;
    v4 = v3;
    v3 = v2;
    v2 = v1;
    v1 = v0;
    const V e = y * y;
    sum += e;
    if (energies)
      for (std::size_t l = 0; l < N; ++l) energies[i * N + l] = e[l];
  }
  std::memcpy(state[0], &v1, sizeof v1);
  std::memcpy(state[1], &v2, sizeof v2);
  std::memcpy(state[2], &v3, sizeof v3);
  std::memcpy(state[3], &v4, sizeof v4);
  std::memcpy(acc, &sum, sizeof sum);
}

using KFilter = void (*)(const float*, std::size_t, const std::size_t*, std::size_t, const double*, const double*,
                         double (*)[4], double*, double*);
// Indexed by channel count minus one, so a group must hold one to four channels.
constexpr KFilter K_FILTERS[] = {k_filter<1, Doubles2>, k_filter<2, Doubles2>, k_filter<3, Doubles4>,
                                 k_filter<4, Doubles4>};

}  // namespace

LoudnessMeter::LoudnessMeter(const std::vector<double>& weights, int rate, std::uint64_t history_ms)
    : channels_(static_cast<int>(weights.size())), rate_(static_cast<std::uint64_t>(rate)) {
  // Rounded to the nearest frame: 44100 Hz gives 4410, and 11025 Hz gives 1103, so there ten
  // blocks (11030 frames) overrun the second by 5.
  per_100ms_ = (rate_ + 5) / 10;
  window_frames_ = rate_ * 3;
  // Rounded up to whole blocks: at 11025 Hz 33075 becomes 33090, exactly 30 blocks. At 15 Hz a
  // block is 2 frames and 45 becomes 46, too short for the 60 frames of 30 blocks.
  if (window_frames_ % per_100ms_ != 0) window_frames_ += per_100ms_ - window_frames_ % per_100ms_;
  short_term_fits_ = 30 * per_100ms_ <= window_frames_;
  seconds_on_blocks_ = rate_ % per_100ms_ == 0;
  // The floor of 3 s leaves room for at least 30 gating blocks and one 3 s window, so neither
  // limit can be zero.
  history_ms = std::max<std::uint64_t>(history_ms, 3000);
  gating_max_ = static_cast<std::size_t>(history_ms / 100);
  windows_max_ = static_cast<std::size_t>(history_ms / 3000);

  for (std::size_t c = 0; c < weights.size(); ++c) {
    if (weights[c] == 0.0) continue;
    active_.push_back(c);
    weight_.push_back(weights[c]);
  }
  // Six measured channels become groups of four and two. With no measured channel there is no
  // group, and the energies read later are zero.
  for (std::size_t first = 0; first < active_.size(); first += LANES) {
    Group g;
    g.first = first;
    g.count = std::min(LANES, active_.size() - first);
    groups_.push_back(g);
  }
  partial_.assign(active_.size(), 0.0);
  blocks_.assign(30 * active_.size(), 0.0);
  if (short_term_fits_ && !seconds_on_blocks_) recent_.assign(30 * per_100ms_ * active_.size(), 0.0);

  // The high shelf at 1682 Hz (+4 dB) and the high-pass at 38 Hz, designed for the rate by the
  // bilinear transform and multiplied into one section.
  double f0 = 1681.974450955533;
  const double G = 3.999843853973347;
  double Q = 0.7071752369554196;
  // The tangent pre-warps the corner frequency, so the bilinear transform puts it at f0 for this
  // sampling rate.
  double K = std::tan(std::numbers::pi * f0 / static_cast<double>(rate_));
  const double Vh = std::pow(10.0, G / 20.0);
  const double Vb = std::pow(Vh, 0.4996667741545416);
  double pb[3] = {0.0, 0.0, 0.0};
  double pa[3] = {1.0, 0.0, 0.0};
  const double rb[3] = {1.0, -2.0, 1.0};
  double ra[3] = {1.0, 0.0, 0.0};
  const double a0 = 1.0 + K / Q + K * K;
  pb[0] = (Vh + Vb * K / Q + K * K) / a0;
  pb[1] = 2.0 * (K * K - Vh) / a0;
  pb[2] = (Vh - Vb * K / Q + K * K) / a0;
  pa[1] = 2.0 * (K * K - 1.0) / a0;
  pa[2] = (1.0 - K / Q + K * K) / a0;
  f0 = 38.13547087602444;
  Q = 0.5003270373238773;
  K = std::tan(std::numbers::pi * f0 / static_cast<double>(rate_));
  ra[1] = 2.0 * (K * K - 1.0) / (1.0 + K / Q + K * K);
  ra[2] = (1.0 - K / Q + K * K) / (1.0 + K / Q + K * K);
  // Multiplying two second-order sections is a convolution of their coefficients. Both
  // denominators start with 1, so a_[0] is 1, as the filter's recursion requires.
  b_[0] = pb[0] * rb[0];
  b_[1] = pb[0] * rb[1] + pb[1] * rb[0];
  b_[2] = pb[0] * rb[2] + pb[1] * rb[1] + pb[2] * rb[0];
  b_[3] = pb[1] * rb[2] + pb[2] * rb[1];
  b_[4] = pb[2] * rb[2];
  a_[0] = pa[0] * ra[0];
  a_[1] = pa[0] * ra[1] + pa[1] * ra[0];
  a_[2] = pa[0] * ra[2] + pa[1] * ra[1] + pa[2] * ra[0];
  a_[3] = pa[1] * ra[2] + pa[2] * ra[1];
  a_[4] = pa[2] * ra[2];
}

// A trailing incomplete frame is dropped by the division. Calls may be of any length, since filter
// state, sums and counters carry over.
void LoudnessMeter::add(std::span<const float> interleaved) {
  const auto channels = static_cast<std::size_t>(channels_);
  const std::size_t frames = interleaved.size() / channels;
  for (std::size_t at = 0; at < frames;) {
    // Up to the end of the 100 ms block, of the second and of the ring of recent energies.
    std::uint64_t n = std::min<std::uint64_t>(frames - at, per_100ms_ - in_block_);
    // Each limit is at least 1, because every counter is reset or wrapped as soon as it reaches
    // its end; the loop therefore always advances.
    n = std::min(n, rate_ - in_second_);
    if (!recent_.empty()) n = std::min<std::uint64_t>(n, recent_.size() / active_.size() - recent_at_);
    run(interleaved.data() + at * channels, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
    in_block_ += n;
    in_second_ += n;
    // The block is closed before the second: where both end on the same frame, the second's
    // loudness needs this block already in the ring.
    if (in_block_ == per_100ms_) sub_block_done();
    if (in_second_ == rate_) second_done();
  }
}

void LoudnessMeter::run(const float* frames, std::size_t n) {
  const auto channels = static_cast<std::size_t>(channels_);
  const std::size_t measured = active_.size();
  std::vector<double> scratch;
  for (Group& g : groups_) {
    double* energies = nullptr;
    if (!recent_.empty()) {
      scratch.resize(n * g.count);
      energies = scratch.data();
    }
    double acc[LANES];
    // Spare lanes start at zero, and only the group's own lanes are copied back.
    for (std::size_t l = 0; l < LANES; ++l) acc[l] = l < g.count ? partial_[g.first + l] : 0.0;
    K_FILTERS[g.count - 1](frames, channels, active_.data() + g.first, n, b_, a_, g.v, acc, energies);
    for (std::size_t l = 0; l < g.count; ++l) partial_[g.first + l] = acc[l];
    if (energies)
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t l = 0; l < g.count; ++l)
          recent_[(recent_at_ + i) * measured + g.first + l] = energies[i * g.count + l];
  }
  // Moved once, after the groups: they all write their lanes into the same n frames of the ring.
  if (!recent_.empty()) recent_at_ = (recent_at_ + n) % (recent_.size() / measured);
}

void LoudnessMeter::sub_block_done() {
  const std::size_t measured = active_.size();
  const std::size_t slot = static_cast<std::size_t>(blocks_done_ % 30);
  std::copy(partial_.begin(), partial_.end(), blocks_.begin() + static_cast<std::ptrdiff_t>(slot * measured));
  std::fill(partial_.begin(), partial_.end(), 0.0);
  ++blocks_done_;
  in_block_ = 0;
  // A state that has decayed below the smallest normal double is silence; kept, it would slow
  // every later step down.
  for (Group& g : groups_)
    for (auto& lane : g.v)
      for (double& v : lane)
        if (std::fabs(v) < DBL_MIN) v = 0.0;

  auto keep = [](std::deque<double>& list, std::size_t most, double energy) {
    // An energy equal to the gate is kept. A full list drops its oldest entry, which limits the
    // history.
    if (energy < ABSOLUTE_GATE || most == 0) return;
    if (list.size() == most) list.pop_front();
    list.push_back(energy);
  };
  // The first 400 ms block comes after four sums and another follows every 100 ms, so neighbours
  // share 300 ms.
  if (blocks_done_ >= 4) keep(gating_, gating_max_, energy_of_last(4));
  // A 3 s block every second once 3 s have passed, for the range.
  if (blocks_done_ >= 30 && (blocks_done_ - 30) % 10 == 0 && short_term_fits_)
    keep(windows_, windows_max_, energy_of_last(30));
}

void LoudnessMeter::second_done() {
  in_second_ = 0;
  // One entry is appended per second, empty or not, so index i stands for second i + 1.
  const std::size_t second = short_term_.size() + 1;
  if (second < 3 || !short_term_fits_) {
    short_term_.push_back(std::nullopt);
    return;
  }
  double energy = 0;
  if (seconds_on_blocks_) {
    energy = energy_of_last(30);
  } else if (!recent_.empty()) {
    const std::size_t measured = active_.size();
    // The ring holds 30 blocks, which may be slightly over 3 s: at 11025 Hz, second 3 has 33075
    // frames and 15 of the initial zeros are still averaged in. The order of summing ignores where
    // the ring starts.
    const std::size_t frames = recent_.size() / measured;
    for (std::size_t m = 0; m < measured; ++m) {
      double sum = 0;
      for (std::size_t i = 0; i < frames; ++i) sum += recent_[i * measured + m];
      energy += sum * weight_[m];
    }
    energy /= static_cast<double>(frames);
  }
  short_term_.push_back(energy <= 0 ? -HUGE_VAL : loudness_of(energy));
}

// Needs count between 1 and 30 and at least that many finished blocks; otherwise the unsigned
// subtraction would wrap.
double LoudnessMeter::energy_of_last(std::size_t count) const {
  const std::size_t measured = active_.size();
  double energy = 0;
  for (std::size_t m = 0; m < measured; ++m) {
    double sum = 0;
    for (std::size_t k = count; k > 0; --k) {
      // Oldest first: with 32 blocks done and a count of 4, the slots are 28, 29, 0 and 1.
      const auto slot = static_cast<std::size_t>((blocks_done_ - k) % 30);
      sum += blocks_[slot * measured + m];
    }
    energy += sum * weight_[m];
  }
  return energy / static_cast<double>(count * per_100ms_);
}

// Two passes: the mean of the list sets the relative gate, then only blocks at or above it are
// averaged. Energies 1, 1 and 0.01 have mean 0.67 and gate 0.067, so the third is left out and the
// result is -0.691.
double LoudnessMeter::integrated() const {
  if (gating_.empty()) return -HUGE_VAL;
  double threshold = 0;
  for (double z : gating_) threshold += z;
  threshold = threshold / static_cast<double>(gating_.size()) * RELATIVE_GATE;
  double sum = 0;
  std::size_t above = 0;
  for (double z : gating_) {
    if (z < threshold) continue;
    sum += z;
    ++above;
  }
  if (above == 0) return -HUGE_VAL;
  return loudness_of(sum / static_cast<double>(above));
}

double LoudnessMeter::range() const {
  if (windows_.empty()) return 0.0;
  // Sorted in a copy, because windows_ must stay in arrival order for its oldest entry to be
  // dropped first.
  std::vector<double> sorted(windows_.begin(), windows_.end());
  std::sort(sorted.begin(), sorted.end());
  double power = 0;
  for (double z : sorted) power += z;
  power /= static_cast<double>(sorted.size());
  const double gate = RANGE_GATE * power;
  const auto first = std::lower_bound(sorted.begin(), sorted.end(), gate);
  const auto kept = static_cast<std::size_t>(sorted.end() - first);
  if (kept == 0) return 0.0;
  // Adding 0.5 before truncation picks the nearest rank: with 21 kept, index 19 is the high value
  // and 2 the low. A single window gives index 0 twice, hence a range of 0.
  const double high = first[static_cast<std::ptrdiff_t>(static_cast<double>(kept - 1) * 0.95 + 0.5)];
  const double low = first[static_cast<std::ptrdiff_t>(static_cast<double>(kept - 1) * 0.1 + 0.5)];
  return loudness_of(high) - loudness_of(low);
}

}  // namespace marlow::sonoprobe
