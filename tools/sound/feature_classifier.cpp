#include "sound/feature_classifier.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace marlow::sound {
namespace {

constexpr int FFT_N = 2 * FC_FRAME;  // zero-padded: the autocorrelation comes out linear, not circular
constexpr int BINS = FFT_N / 2 + 1;
constexpr double BIN_HZ = double(FC_RATE) / FFT_N;  // 7.8125 Hz
constexpr int LAG_MIN = FC_RATE / 400;              // 400 Hz
constexpr int LAG_MAX = FC_RATE / 70;               // 70 Hz
constexpr double VOICED_ACF = 0.55;
constexpr double ACTIVE_FLOOR_DB = -60;
constexpr double ACTIVE_RANGE_DB = 35;
constexpr double SILENT_WINDOW_DB = -60;  // below this a window is not scored at all
constexpr double ONSET_DB = 4;
constexpr int STABILITY_LAG = 4;  // frames, 64 ms

double ramp(double x, double a, double b) { return std::clamp((x - a) / (b - a), 0.0, 1.0); }
double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

double median_of(std::vector<double> v) { return v.empty() ? 0.0 : median(std::move(v)); }

double correlation(const std::array<double, FC_BANDS>& a, const std::array<double, FC_BANDS>& b) {
  double ma = 0, mb = 0;
  for (int i = 0; i < FC_BANDS; ++i) ma += a[static_cast<std::size_t>(i)], mb += b[static_cast<std::size_t>(i)];
  ma /= FC_BANDS;
  mb /= FC_BANDS;
  double sab = 0, saa = 0, sbb = 0;
  for (int i = 0; i < FC_BANDS; ++i) {
    const double x = a[static_cast<std::size_t>(i)] - ma, y = b[static_cast<std::size_t>(i)] - mb;
    sab += x * y;
    saa += x * x;
    sbb += y * y;
  }
  return sab / (std::sqrt(saa * sbb) + 1e-12);
}

}  // namespace

ClassRow score_window(double t, const WindowFeatures& w) {
  ClassRow row;
  row.t = t;
  if (w.level_db < SILENT_WINDOW_DB || w.active <= 0) return row;  // nothing to tell

  // Each class has conditions it cannot do without (a soft gate) and evidence that adds up; the
  // gate keeps a class from being named on evidence that other sounds share (a steady tone is
  // tonal and stable but not music, steady hiss is flat but not applause).
  auto score = [](double gate, double evidence) { return gate * logistic(12 * (evidence - 0.55)); };

  // Speech: voicing that comes and goes in syllables, moving pitch, deep level modulation.
  const double speech_gate =
      ramp(w.voiced, 0.1, 0.25) * (1 - ramp(w.flatness, 0.4, 0.55)) * (1 - ramp(w.low_share, 0.85, 0.97));
  const double speech_evidence =
      ((1 - ramp(w.voiced, 0.85, 0.97)) + ramp(w.syllabic, 0.25, 0.55) + ramp(w.dynamics_db, 8, 18) +
       ramp(w.pitch_glide, 0.03, 0.15) + (1 - ramp(w.voiced_run_s, 0.35, 0.9))) /
      5.0;
  // Music: several tonal components in a spectrum that holds its shape, sound that keeps going
  // and moves (notes, chords or beats change).
  const double movement =
      std::max({ramp(w.onset_rate, 0.3, 1.3), ramp(w.dynamics_db, 2, 5), 1 - ramp(w.stability, 0.9, 0.99)});
  const double music_gate = (1 - ramp(w.flatness, 0.3, 0.45)) * (1 - ramp(w.concentration, 0.6, 0.85)) *
                            (1 - ramp(w.low_share, 0.85, 0.97)) * ramp(w.active, 0.5, 0.8) *
                            ramp(w.stability, 0.7, 0.85);
  const double music_evidence = (ramp(w.stability, 0.82, 0.95) + (1 - ramp(w.flatness, 0.15, 0.3)) +
                                 ramp(w.active, 0.8, 0.97) + movement + (1 - ramp(w.syllabic, 0.4, 0.7)) +
                                 std::max(ramp(w.voiced_run_s, 0.3, 0.8), 1 - ramp(w.pitch_glide, 0.02, 0.08))) /
                                6.0;
  // Applause: dense, broadband, impulsive noise without pitch.
  const double applause_gate =
      ramp(w.flatness, 0.4, 0.5) * ramp(w.crest_db, 2.0, 3.0) * (1 - ramp(w.voiced, 0.25, 0.45));
  const double applause_evidence =
      (ramp(w.onset_rate, 2, 8) + ramp(w.dynamics_db, 2, 6) + ramp(w.high_ratio, 0.15, 0.35) +
       ramp(w.active, 0.6, 0.9) + ramp(w.crest_db, 3, 5)) /
      5.0;

  row.speech = score(speech_gate, speech_evidence);
  row.music = score(music_gate, music_evidence);
  row.applause = score(applause_gate, applause_evidence);
  return row;
}

bool FeatureClassifier::accepts_window(double window_s) {
  return window_s >= FC_WINDOW_MIN_S && window_s <= FC_WINDOW_MAX_S;  // false for NaN too
}

FeatureClassifier::FeatureClassifier(double window_s)
    : window_s_(window_s),
      hop_s_(window_s * (1 - SA_OVERLAP)),
      dec_(3, firwin(61, 0.3, 6.0)),
      framer_(FC_FRAME, FC_HOP),
      fft_(std::make_unique<RealFft>(FFT_N)),
      ifft_(std::make_unique<RealIfft>(FFT_N)) {
  hann_.resize(FC_FRAME);
  for (int n = 0; n < FC_FRAME; ++n)
    hann_[static_cast<std::size_t>(n)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / FC_FRAME);
  // The window's own autocorrelation: dividing by it keeps a steady periodic sound near 1 at its
  // period however long the lag.
  window_acf_.resize(LAG_MAX + 1);
  for (int lag = 0; lag <= LAG_MAX; ++lag) {
    double s = 0;
    for (int n = 0; n + lag < FC_FRAME; ++n)
      s += hann_[static_cast<std::size_t>(n)] * hann_[static_cast<std::size_t>(n + lag)];
    window_acf_[static_cast<std::size_t>(lag)] = s;
  }
  for (int b = 0; b < FC_BANDS; ++b) {
    const double lo = 100.0 * std::pow(75.0, double(b) / FC_BANDS);
    const double hi = 100.0 * std::pow(75.0, double(b + 1) / FC_BANDS);
    const int k0 = static_cast<int>(std::ceil(lo / BIN_HZ));
    const int k1 = std::max(k0 + 1, static_cast<int>(std::ceil(hi / BIN_HZ)));
    band_bins_[static_cast<std::size_t>(b)] = {k0, k1};
  }
  for (double lo = 100; lo < 6000;) {
    const double hi = std::max(lo * std::pow(2.0, 1.0 / 3), lo + 125);
    flat_bins_.emplace_back(static_cast<int>(std::ceil(lo / BIN_HZ)),
                            static_cast<int>(std::ceil(std::min(hi, 6000.0) / BIN_HZ)));
    lo = hi;
  }
}

std::string FeatureClassifier::name() const { return "marlow.features.v1"; }

void FeatureClassifier::feed(std::span<const float> block, std::int64_t position) {
  samples_48k_ = position + static_cast<std::int64_t>(block.size());
  feed_16k(dec_.push(block));
  close_windows(false);
}

void FeatureClassifier::complete() {
  feed_16k(dec_.finish());
  close_windows(true);
}

void FeatureClassifier::feed_16k(const std::vector<float>& samples) {
  framer_.push(samples, [&](std::span<const float> x) { measure_frame(x); });
}

void FeatureClassifier::measure_frame(std::span<const float> x) {
  FrameFeatures f;
  f.t = (static_cast<double>(frames_done_) * FC_HOP + FC_FRAME / 2.0) / FC_RATE;
  ++frames_done_;

  double sq = 0;
  for (float v : x) sq += double(v) * v;
  f.level_db = db(sq / FC_FRAME);

  auto in = fft_->input();
  for (int n = 0; n < FC_FRAME; ++n)
    in[static_cast<std::size_t>(n)] = x[static_cast<std::size_t>(n)] * hann_[static_cast<std::size_t>(n)];
  std::fill(in.begin() + FC_FRAME, in.end(), 0.0);
  auto spec = fft_->transform();
  std::vector<double>& p = power_;
  p.resize(BINS);
  for (int k = 0; k < BINS; ++k) p[static_cast<std::size_t>(k)] = std::norm(spec[static_cast<std::size_t>(k)]);

  // Flatness band by band (about a third of an octave, at least 125 Hz wide), weighted by each
  // band's power: noise reads about 0.56 whatever its slope, partials of notes and voices near 0.
  double weighted = 0, weights = 0;
  for (auto [k0, k1] : flat_bins_) {
    double log_sum = 0, lin_sum = 0;
    for (int k = k0; k < k1; ++k) {
      const double v = p[static_cast<std::size_t>(k)] + 1e-20;
      log_sum += std::log(v);
      lin_sum += v;
    }
    const double n = k1 - k0;
    weighted += lin_sum * (std::exp(log_sum / n) / (lin_sum / n));
    weights += lin_sum;
  }
  f.flatness = weights > 1e-18 ? weighted / weights : 0;
  double high = 0, total = 0;
  for (int k = static_cast<int>(50 / BIN_HZ); k < BINS; ++k) {
    total += p[static_cast<std::size_t>(k)];
    if (k * BIN_HZ >= 2000) high += p[static_cast<std::size_t>(k)];
  }
  f.high_ratio = total > 0 ? high / total : 0;

  for (int b = 0; b < FC_BANDS; ++b) {
    auto [k0, k1] = band_bins_[static_cast<std::size_t>(b)];
    double s = 0;
    for (int k = k0; k < k1; ++k) s += p[static_cast<std::size_t>(k)];
    f.bands_db[static_cast<std::size_t>(b)] = db(s / (k1 - k0));
  }
  if (prev_bands_) {
    double rise = 0;
    for (int b = 0; b < FC_BANDS; ++b)
      rise += std::max(0.0, f.bands_db[static_cast<std::size_t>(b)] - (*prev_bands_)[static_cast<std::size_t>(b)]);
    f.flux = rise / FC_BANDS;
  }
  prev_bands_ = f.bands_db;

  // Autocorrelation as the inverse transform of the power spectrum, with everything below 100 Hz
  // left out so that a low hum or a kick does not pass for a voice (a voice's pitch still shows
  // through its harmonics).
  auto acf_in = ifft_->input();
  for (int k = 0; k < BINS; ++k)
    acf_in[static_cast<std::size_t>(k)] = k * BIN_HZ < 100 ? 0.0 : p[static_cast<std::size_t>(k)];
  auto r = ifft_->transform();
  if (r[0] > 1e-12) {
    double best = 0;
    int best_lag = 0;
    for (int lag = LAG_MIN; lag <= LAG_MAX; ++lag) {
      const double v =
          (r[static_cast<std::size_t>(lag)] / r[0]) / (window_acf_[static_cast<std::size_t>(lag)] / window_acf_[0]);
      if (v > best) best = v, best_lag = lag;
    }
    f.harmonicity = std::min(best, 1.0);
    f.pitch_hz = best_lag > 0 ? double(FC_RATE) / best_lag : 0;
  }

  // Impulsiveness of the frame's middle hop: its loudest 2 ms against its mean.
  constexpr int SUB = 32;
  double sub_max = 0, sub_sum = 0;
  const int start = FC_FRAME / 2 - FC_HOP / 2;
  for (int s = 0; s < FC_HOP / SUB; ++s) {
    double e = 0;
    for (int n = 0; n < SUB; ++n) {
      const double v = x[static_cast<std::size_t>(start + s * SUB + n)];
      e += v * v;
    }
    sub_max = std::max(sub_max, e);
    sub_sum += e;
  }
  f.crest_db = sub_sum > 1e-20 ? db(sub_max / (sub_sum / (FC_HOP / SUB))) : 0;

  measure_spread(p, f);
  frames_.push_back(f);
}

void FeatureClassifier::measure_spread(const std::vector<double>& p, FrameFeatures& f) {
  // How much of the power from 60 Hz to 5 kHz sits in the one strongest component (its bin and
  // the main lobe around it), and how much of the power from 50 Hz up lies below 200 Hz.
  const int k_lo = static_cast<int>(60 / BIN_HZ), k_hi = static_cast<int>(5000 / BIN_HZ);
  int top = k_lo;
  double range = 0;
  for (int k = k_lo; k < k_hi; ++k) {
    range += p[static_cast<std::size_t>(k)];
    if (p[static_cast<std::size_t>(k)] > p[static_cast<std::size_t>(top)]) top = k;
  }
  double lobe = 0;
  for (int k = std::max(k_lo, top - 4); k <= std::min(k_hi - 1, top + 4); ++k) lobe += p[static_cast<std::size_t>(k)];
  f.concentration = range > 1e-20 ? lobe / range : 1.0;
  double low = 0, all = 0;
  for (int k = static_cast<int>(50 / BIN_HZ); k < BINS; ++k) {
    all += p[static_cast<std::size_t>(k)];
    if (k * BIN_HZ < 200) low += p[static_cast<std::size_t>(k)];
  }
  f.low_share = all > 1e-20 ? low / all : 0;
}

WindowFeatures FeatureClassifier::summarise(double t0, double t1) const {
  std::vector<const FrameFeatures*> fr;
  for (const auto& f : frames_)
    if (f.t >= t0 && f.t < t1) fr.push_back(&f);
  WindowFeatures w;
  if (fr.empty()) return w;

  double power = 0, loudest = -200;
  std::vector<double> levels;
  for (const auto* f : fr) {
    power += std::pow(10.0, f->level_db / 10);
    loudest = std::max(loudest, f->level_db);
    levels.push_back(std::max(f->level_db, -100.0));
  }
  w.level_db = db(power / static_cast<double>(fr.size()));
  w.dynamics_db = *percentile(levels, 90) - *percentile(levels, 10);

  const double gate = std::max(ACTIVE_FLOOR_DB, loudest - ACTIVE_RANGE_DB);
  std::vector<bool> active(fr.size()), voiced(fr.size());
  std::vector<double> flat, crest, high, concentration, low;
  int n_active = 0, n_voiced = 0;
  for (std::size_t i = 0; i < fr.size(); ++i) {
    active[i] = fr[i]->level_db > gate;
    if (!active[i]) continue;
    ++n_active;
    voiced[i] = fr[i]->harmonicity >= VOICED_ACF;
    if (voiced[i]) ++n_voiced;
    flat.push_back(fr[i]->flatness);
    crest.push_back(fr[i]->crest_db);
    high.push_back(fr[i]->high_ratio);
    concentration.push_back(fr[i]->concentration);
    low.push_back(fr[i]->low_share);
  }
  w.active = double(n_active) / static_cast<double>(fr.size());
  if (n_active == 0) return w;
  w.voiced = double(n_voiced) / n_active;
  w.flatness = median_of(flat);
  w.crest_db = median_of(crest);
  w.high_ratio = median_of(high);
  w.concentration = median_of(concentration);
  w.low_share = median_of(low);

  std::vector<double> stab;
  for (std::size_t i = 0; i + STABILITY_LAG < fr.size(); ++i)
    if (active[i] && active[i + STABILITY_LAG])
      stab.push_back(correlation(fr[i]->bands_db, fr[i + STABILITY_LAG]->bands_db));
  w.stability = median_of(stab);

  std::vector<double> glide;
  int runs_count = 0, voiced_frames_in_runs = 0;
  for (std::size_t i = 0; i < fr.size(); ++i) {
    if (!voiced[i]) continue;
    ++voiced_frames_in_runs;
    if (i == 0 || !voiced[i - 1]) ++runs_count;
    if (i > 0 && voiced[i - 1]) {
      const double st = std::fabs(12.0 * std::log2(fr[i]->pitch_hz / fr[i - 1]->pitch_hz));
      if (st < 3) glide.push_back(st);  // bigger jumps are octave errors of the pitch pick, not glides
    }
  }
  w.pitch_glide = median_of(glide);
  w.voiced_run_s = runs_count > 0 ? double(voiced_frames_in_runs) / runs_count * FC_HOP / FC_RATE : 0;

  int onsets = 0;
  for (std::size_t i = 1; i + 1 < fr.size(); ++i)
    if (fr[i]->flux >= ONSET_DB && fr[i]->flux >= fr[i - 1]->flux && fr[i]->flux > fr[i + 1]->flux) ++onsets;
  w.onset_rate = onsets / (t1 - t0);

  // Level modulation: the share of the envelope's variance at syllable rates (2-8 Hz).
  const double frame_rate = double(FC_RATE) / FC_HOP;
  std::vector<double> env;
  for (double l : levels) env.push_back(std::max(l, loudest - 40));
  double mean = 0;
  for (double v : env) mean += v;
  mean /= static_cast<double>(env.size());
  double in_band = 0, all = 0;
  const std::size_t n = env.size();
  const DftTable& table = dft_table(n);
  for (std::size_t k = 1; k <= n / 2; ++k) {
    double re = 0, im = 0;
    const double* cos_row = table.cos.data() + (k - 1) * n;
    const double* sin_row = table.sin.data() + (k - 1) * n;
    for (std::size_t i = 0; i < n; ++i) {
      re += (env[i] - mean) * cos_row[i];
      im -= (env[i] - mean) * sin_row[i];
    }
    const double pw = re * re + im * im;
    const double hz = double(k) * frame_rate / double(n);
    all += pw;
    if (hz >= 2 && hz <= 8) in_band += pw;
  }
  w.syllabic = all > 1e-9 ? in_band / all : 0;
  return w;
}

const FeatureClassifier::DftTable& FeatureClassifier::dft_table(std::size_t n) const {
  for (const auto& t : dft_tables_)
    if (t.n == n) return t;
  // A window holds one of two frame counts or so; a few tables cover every window.
  if (dft_tables_.size() >= 4) dft_tables_.pop_front();
  DftTable t;
  t.n = n;
  for (std::size_t k = 1; k <= n / 2; ++k)
    for (std::size_t i = 0; i < n; ++i) {
      const double a = 2.0 * std::numbers::pi * double(k) * double(i) / double(n);
      t.cos.push_back(std::cos(a));
      t.sin.push_back(std::sin(a));
    }
  dft_tables_.push_back(std::move(t));
  return dft_tables_.back();
}

void FeatureClassifier::close_windows(bool at_end) {
  const double heard_s = double(samples_48k_) / SR;
  for (;;) {
    const double t0 = next_window_ * hop_s_;
    const double t1 = t0 + window_s_;
    // A window is scored once every frame centred in it has been measured, or at the end when at
    // least half of it holds sound.
    const double measured_to = frames_.empty() ? 0 : frames_.back().t;
    if (!at_end && measured_to < t1) break;
    if (at_end && t0 + hop_s_ > heard_s) break;
    rows_.push_back(score_window(t0, summarise(t0, t1)));
    ++next_window_;
    const double next_t0 = next_window_ * hop_s_;
    while (!frames_.empty() && frames_.front().t < next_t0) frames_.pop_front();
  }
}

}  // namespace marlow::sound
