/*
 * Finds likely song changes in two stages. While sound is fed, each spectrum appends one onset
 * strength and one chroma vector, and every 47 chroma vectors are averaged into a pooled frame.
 * After the stream is finished, the result step builds a rhythm row for each pooled frame, runs
 * the novelty measure over rhythm and harmony separately, averages the two curves, and keeps the
 * peaks whose surroundings are at least half music. The onset list and the pooled frames share one
 * time base, so each spectrum must add to both sides.
 */
#include "sonoprobe/song.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace marlow::sonoprobe {
namespace {

constexpr int BINS = NS / 2 + 1;
constexpr int RHYTHM_HALF = RHYTHM_W / 2;  // 187
constexpr int LAGS = LAG_END - LAG_MIN;    // 25
// Mel scale from 30 Hz to 11000 Hz, 40 bands, so 42 edges evenly spaced in mel.
constexpr double MEL_LO = 47.29340817558667;
constexpr double MEL_SPAN = 3126.6194892187063;

}  // namespace

// Takes the vectors by value because it centres and normalises them in place. All must be as long
// as the first; an empty sequence gives an empty curve.
std::vector<double> novelty(std::vector<std::vector<double>> v, int k_half) {
  const std::size_t n = v.size();
  if (n == 0) return {};
  const std::size_t dim = v[0].size();
  // Without removing the mean, non-negative vectors such as chroma would all look alike, and
  // cross-similarity could never turn negative.
  for (std::size_t i = 0; i < dim; ++i) {
    double mean = 0;
    for (const auto& x : v) mean += x[i];
    mean /= static_cast<double>(n);
    for (auto& x : v) x[i] -= mean;
  }
  for (auto& x : v) {
    double len = 0;
    for (double c : x) len += c * c;
    // The small term keeps an all-zero vector at zero instead of dividing by zero.
    len = std::sqrt(len) + 1e-9;
    for (double& c : x) c /= len;
  }
  const int width = 2 * k_half;
  std::vector<double> g(static_cast<std::size_t>(width));
  // For a half width of 16 the 32 weights are centred on 15.5, between the two halves, so both
  // sides weigh the same.
  const double centre = (width - 1) / 2.0, spread = k_half / 2.0;
  for (int j = 0; j < width; ++j) {
    const double z = (j - centre) / spread;
    g[static_cast<std::size_t>(j)] = std::exp(-0.5 * z * z);
  }
  auto dot = [&](std::size_t a, std::size_t b) {
    double s = 0;
    for (std::size_t i = 0; i < dim; ++i) s += v[a][i] * v[b][i];
    return s;
  };
  std::vector<double> out(n);
  const auto sn = static_cast<std::int64_t>(n);
  for (std::int64_t j = 0; j < sn; ++j) {
    double s = 0;
    for (int k = 0; k < width; ++k) {
      // Offsets below k_half are frames before j; j itself opens the second half. A peak at j
      // therefore marks a change at the start of frame j.
      const std::int64_t a = j - k_half + k;
      if (a < 0 || a >= sn) continue;
      for (int l = 0; l < width; ++l) {
        const std::int64_t b = j - k_half + l;
        if (b < 0 || b >= sn) continue;
        // Pairs on the same side of j add their similarity and pairs across it subtract theirs. In
        // unchanging sound the quadrants cancel; where both sides are uniform but opposite, every
        // pair adds.
        const double sign = ((k < k_half) != (l < k_half)) ? -1.0 : 1.0;
        s += sign * g[static_cast<std::size_t>(k)] * g[static_cast<std::size_t>(l)] *
             dot(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
      }
    }
    out[static_cast<std::size_t>(j)] = std::max(s, 0.0);
  }
  // The small term keeps an all-zero curve at zero; otherwise the maximum lands just under 1.
  const double top = *std::max_element(out.begin(), out.end()) + 1e-9;
  for (double& x : out) x /= top;
  return out;
}

std::vector<int> find_peaks(const std::vector<double>& x, int distance, double height) {
  const int n = static_cast<int>(x.size());
  std::vector<int> peaks;
  int i = 1;
  // The first and last points cannot be peaks, since a peak needs a lower neighbour on both sides.
  while (i < n - 1) {
    if (x[static_cast<std::size_t>(i - 1)] < x[static_cast<std::size_t>(i)]) {
      int a = i + 1;
      while (a < n - 1 && x[static_cast<std::size_t>(a)] == x[static_cast<std::size_t>(i)]) ++a;
      if (x[static_cast<std::size_t>(a)] < x[static_cast<std::size_t>(i)]) {
        // A flat top counts once, at its middle rounded down: for 0, 2, 2, 2, 0 the peak is index
        // 2, and for 0, 2, 2, 0 it is index 1.
        peaks.push_back((i + a - 1) / 2);
        i = a;
      }
    }
    ++i;
  }
  std::erase_if(peaks, [&](int p) { return x[static_cast<std::size_t>(p)] < height; });

  std::vector<std::size_t> order(peaks.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorted upwards and walked backwards, so the highest peak goes first; the stable sort makes the
  // later of two equal peaks go before the earlier.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return x[static_cast<std::size_t>(peaks[a])] < x[static_cast<std::size_t>(peaks[b])];
  });
  std::vector<bool> keep(peaks.size(), true);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::size_t at = *it;
    // A peak already removed removes nothing itself. With distance 30 and peaks at 10, 35 and 60
    // of heights 0.9, 0.6 and 0.8, the first drops the second and the third stays.
    if (!keep[at]) continue;
    for (std::size_t j = at; j-- > 0;) {
      if (peaks[at] - peaks[j] >= distance) break;
      keep[j] = false;
    }
    for (std::size_t j = at + 1; j < peaks.size(); ++j) {
      if (peaks[j] - peaks[at] >= distance) break;
      keep[j] = false;
    }
  }
  std::vector<int> out;
  for (std::size_t j = 0; j < peaks.size(); ++j)
    if (keep[j]) out.push_back(peaks[j]);
  return out;
}

SongBoundaries::SongBoundaries()
    : dec24_(2, firwin(41, 0.5, 5.0)), frames_(NS, NH), fft_(std::make_unique<RealFft>(NS)), power_(BINS) {
  window_.resize(NS);
  double sum = 0;
  for (int n = 0; n < NS; ++n) {
    // Stored as a 32-bit float like the samples it multiplies.
    const float w = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / NS));
    window_[static_cast<std::size_t>(n)] = w;
    sum += w;
  }
  // Dividing by the window's sum makes spectrum amplitudes independent of the window's length and
  // shape.
  scale_ = 1.0 / sum;

  std::vector<double> freqs(BINS);
  // Bins lie 11.71875 Hz apart, from 0 to 12000 Hz.
  for (int k = 0; k < BINS; ++k) freqs[static_cast<std::size_t>(k)] = double(SR2) * k / NS;
  std::vector<double> edges(MEL_BANDS + 2);
  for (int i = 0; i < MEL_BANDS + 2; ++i) {
    const double m = MEL_LO + i * MEL_SPAN / (MEL_BANDS + 1);
    edges[static_cast<std::size_t>(i)] = 700.0 * (std::pow(10.0, m / 2595.0) - 1.0);
  }
  // Each band is a triangle rising from edge b to edge b + 1 and falling to edge b + 2, so
  // neighbouring bands overlap. Only the run of non-zero weights is stored.
  for (int b = 0; b < MEL_BANDS; ++b) {
    const double lo = edges[static_cast<std::size_t>(b)], c = edges[static_cast<std::size_t>(b + 1)],
                 hi = edges[static_cast<std::size_t>(b + 2)];
    MelBand band{0, {}};
    int first = -1, last = -1;
    std::vector<double> w(BINS);
    for (int k = 0; k < BINS; ++k) {
      const double f = freqs[static_cast<std::size_t>(k)];
      w[static_cast<std::size_t>(k)] = std::max(0.0, std::min((f - lo) / (c - lo), (hi - f) / (hi - c)));
      if (w[static_cast<std::size_t>(k)] > 0) {
        if (first < 0) first = k;
        last = k;
      }
    }
    if (first >= 0) {
      band.lo = static_cast<std::size_t>(first);
      band.w.assign(w.begin() + first, w.begin() + last + 1);
    }
    mel_.push_back(std::move(band));
  }
  chroma_of_.resize(BINS, -1);
  for (int k = 0; k < BINS; ++k) {
    const double f = freqs[static_cast<std::size_t>(k)];
    if (f > 60.0 && f < 5000.0) {
      const auto n = static_cast<int>(std::nearbyint(12.0 * std::log2(f / 440.0)));  // ties to even
      // Semitones are counted from 440 Hz, so class 0 is A. The remainder of a negative count is
      // negative, hence the added 12: 261.6 Hz is -9 semitones and becomes class 3. Bins outside
      // the range keep -1 and are skipped.
      chroma_of_[static_cast<std::size_t>(k)] = ((n % 12) + 12) % 12;
    }
  }
}

void SongBoundaries::feed(std::span<const float> block48k) { feed_24k(dec24_.push(block48k)); }

// Must run before the result is taken, so that the samples the decimator returns at its end are
// analysed too.
void SongBoundaries::finish() { feed_24k(dec24_.finish()); }

void SongBoundaries::feed_24k(const std::vector<float>& samples) {
  frames_.push(samples, [&](std::span<const float> x) { spectrum_frame(x); });
}

void SongBoundaries::spectrum_frame(std::span<const float> x) {
  auto in = fft_->input();
  for (int n = 0; n < NS; ++n)
    in[static_cast<std::size_t>(n)] =
        static_cast<double>(static_cast<float>(x[static_cast<std::size_t>(n)] * window_[static_cast<std::size_t>(n)]));
  auto spectrum = fft_->transform();
  for (int k = 0; k < BINS; ++k)
    power_[static_cast<std::size_t>(k)] = std::norm(spectrum[static_cast<std::size_t>(k)] * scale_);

  std::vector<double> levels(MEL_BANDS);
  for (int b = 0; b < MEL_BANDS; ++b) {
    const MelBand& band = mel_[static_cast<std::size_t>(b)];
    double e = 0;
    for (std::size_t j = 0; j < band.w.size() && band.lo + j < static_cast<std::size_t>(BINS); ++j)
      e += band.w[j] * power_[band.lo + j];
    levels[static_cast<std::size_t>(b)] = db(e);
  }
  // Only rises count, averaged over the bands: two bands up by 10 with none of the others rising
  // give 0.5. The first spectrum has no predecessor and stores 0, which keeps the list aligned
  // with the spectra.
  double onset = 0;
  if (mel_prev_) {
    for (int b = 0; b < MEL_BANDS; ++b)
      onset += std::max(levels[static_cast<std::size_t>(b)] - (*mel_prev_)[static_cast<std::size_t>(b)], 0.0);
    onset /= MEL_BANDS;
  }
  onset_.push_back(onset);
  mel_prev_ = std::move(levels);

  Chroma chroma{};
  for (int k = 0; k < BINS; ++k) {
    const int c = chroma_of_[static_cast<std::size_t>(k)];
    if (c >= 0) chroma[static_cast<std::size_t>(c)] += power_[static_cast<std::size_t>(k)];
  }
  // Dividing by the total leaves each class's share of the power, so loudness drops out; the small
  // term covers silence.
  const double total = std::accumulate(chroma.begin(), chroma.end(), 0.0) + 1e-12;
  for (double& v : chroma) v /= total;
  chroma_frames_.push_back(chroma);
  if (chroma_frames_.size() == POOL) {
    Chroma mean{};
    for (const auto& f : chroma_frames_)
      for (std::size_t i = 0; i < 12; ++i) mean[i] += f[i];
    for (double& v : mean) v /= POOL;
    chroma_pooled_.push_back(mean);
    chroma_frames_.clear();
  }
}

core::Json song_candidates(const std::vector<double>& curve, const std::vector<Slot>& slots) {
  core::Json candidates = core::Json::array();
  for (int p : find_peaks(curve, NOV_DISTANCE, NOV_HEIGHT)) {
    // A pooled frame lasts 47 / 46.875 s, so peak 30 lies at 30.08 s, not 30.
    const double t = POOL / FPS * p;  // start of pooled frame p, s
    int near = 0, music = 0;
    for (const Slot& s : slots) {
      const double mid = static_cast<double>(s.t0_ms + s.t1_ms) / 2000.0;
      if (std::fabs(mid - t) <= MUSIC_GATE_S) {
        ++near;
        if (s.label == SoundClass::Music) ++music;
      }
    }
    // Of 5 nearby slots 3 must be music. The test for none is needed because 0 >= 0 would
    // otherwise let a peak without any slot pass.
    if (near > 0 && 2 * music >= near)
      candidates.push_back({{"t_ms", round_ms(t * 1000.0)}, {"novelty", r3(curve[static_cast<std::size_t>(p)])}});
  }
  return candidates;
}

core::Json SongBoundaries::result(const std::vector<Slot>& slots) {
  core::Json candidates = core::Json::array();
  const std::size_t pool_n = std::min(onset_.size() / POOL, chroma_pooled_.size());
  curve_.clear();
  if (pool_n >= 1) {
    std::vector<std::vector<double>> rhythm;
    rhythm.reserve(pool_n);
    const auto onsets = static_cast<std::int64_t>(onset_.size());
    for (std::size_t u = 0; u < pool_n; ++u) {
      std::vector<double> row(LAGS, 0.0);
      // The middle spectrum of pooled frame u. The window around it is cut at the ends of the
      // stream: for u = 0 it covers at most spectra 0 to 209.
      const std::int64_t centre = 23 + POOL * static_cast<std::int64_t>(u);
      const std::int64_t lo = std::max<std::int64_t>(centre - RHYTHM_HALF, 0);
      const std::int64_t hi = std::min<std::int64_t>(centre + RHYTHM_HALF, onsets);
      // With less than half a window of onsets the row stays all zero, which happens only in short
      // streams.
      if (hi - lo >= RHYTHM_HALF) {
        std::vector<double> x(onset_.begin() + lo, onset_.begin() + hi);
        const double mean = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size());
        // Starts above zero so that a constant onset strength does not divide by zero.
        double energy = 1e-9;
        for (double& v : x) {
          v -= mean;
          energy += v * v;
        }
        if (LAG_END - 1 < static_cast<int>(x.size())) {
          for (int lag = LAG_MIN; lag < LAG_END; ++lag) {
            double s = 0;
            for (std::size_t i = 0; i + static_cast<std::size_t>(lag) < x.size(); ++i)
              s += x[i] * x[i + static_cast<std::size_t>(lag)];
            row[static_cast<std::size_t>(lag - LAG_MIN)] = s / energy;
          }
        }
      }
      rhythm.push_back(std::move(row));
    }
    std::vector<std::vector<double>> harmony;
    harmony.reserve(pool_n);
    for (std::size_t u = 0; u < pool_n; ++u) harmony.emplace_back(chroma_pooled_[u].begin(), chroma_pooled_[u].end());
    // Each curve is scaled to its own maximum before averaging, so harmony and rhythm count
    // equally, and the mean nears 1 only where both peak together.
    const auto h = novelty(std::move(harmony), NOV_K);
    const auto r = novelty(std::move(rhythm), NOV_K);
    const std::size_t len = std::min(h.size(), r.size());
    for (std::size_t j = 0; j < len; ++j) curve_.push_back((h[j] + r[j]) / 2.0);

    candidates = song_candidates(curve_, slots);
  }
  return {{"confidence", "hint"}, {"candidates", candidates}};
}

}  // namespace marlow::sonoprobe
