// The effect chain as it ran before bakes streamed: every processor over the whole decoded
// sound held in memory, the reverb's two responses drawn from a given generator and convolved
// directly or by whole-length FFT blocks. The streamed chain must give the same sound. The
// parameters are read here by their own rule, and the fade's level is worked out here from its
// shapes, so that a fault in the program's reading or shapes shows as a difference.
#include "studio/dsp_whole_sound.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <optional>

#include <fftw3.h>
#include <fmt/format.h>

#include "dsp/biquad.hpp"
#include "dsp/effects.hpp"

namespace marlow::whole_sound {

namespace {

using dsp::automation::Curve;
using dsp::buffer::AudioBuf;
namespace automation = dsp::automation;
namespace biquad = dsp::biquad;

// Largest product of sound length and response length that convolve still does directly. At 48 kHz
// a 2.5 s response has 120000 taps, so the direct way serves sounds of at most 416 samples.
constexpr double DIRECT_CONVOLUTION_MAX_OPS = 5e7;
// Paired by index with EQ_KEYS: apply_eq reads the gain of band b under EQ_KEYS[b], so the two
// arrays must keep the same length and order.
constexpr double EQ_BANDS_HZ[] = {40, 160, 640, 2560, 10240};
constexpr const char* EQ_KEYS[] = {"band_40hz", "band_160hz", "band_640hz", "band_2560hz", "band_10240hz"};

// An empty result tells the effect to use its fixed parameter. Only gain_db asks for decibels;
// apply_gain multiplies samples by the cursor's values, so that curve has to yield linear factors.
std::optional<Curve> curve_of(const core::Json& automation, const char* key, bool decibels) {
  if (!automation.is_object() || !automation.contains(key)) return std::nullopt;
  return Curve::from_json(automation[key], decibels);
}

std::optional<automation::Cursor> cursor_of(const std::optional<Curve>& c) {
  if (!c) return std::nullopt;
  return automation::Cursor(c->points);
}

// A parameter: the JSON number at the key (NaN counts as missing), else the default, then clamped.
double number(const core::Json& params, const char* key, double fallback, double lo, double hi) {
  double v = fallback;
  if (params.is_object() && params.contains(key) && params[key].is_number()) {
    v = params[key].get<double>();
    // NaN has to be caught before the clamp, because comparisons with it are false and std::max
    // and std::min would hand it through.
    if (std::isnan(v)) v = fallback;
  }
  return std::min(std::max(v, lo), hi);
}

std::string text(const core::Json& params, const char* key, const char* fallback) {
  if (params.is_object() && params.contains(key) && params[key].is_string()) return params[key].get<std::string>();
  return fallback;
}

// The caller's generator, borrowed by run_chain and set only while a chain runs. It is one plain
// global, so chains must run one at a time, and apply_reverb needs run_chain around it.
std::mt19937_64* generator = nullptr;
// Scales the top 53 bits of one draw, as many as a double holds exactly, to a value of at least 0
// and below 1.
double uniform() { return static_cast<double>((*generator)() >> 11) * 0x1.0p-53; }

// FFTW's planner keeps global state, so making and destroying plans must not overlap between
// threads; executing a finished plan needs no lock.
std::mutex& fftw_planner() {
  static std::mutex m;
  return m;
}

double rounded_away(double v) { return std::round(v); }

}  // namespace

void apply_gain(AudioBuf& buf, const core::Json& params, const core::Json& automation) {
  if (auto c = curve_of(automation, "gain_db", true)) {
    for (auto& ch : buf.channels) {
      automation::Cursor gain(c->points);
      for (std::size_t n = 0; n < ch.size(); ++n) ch[n] = static_cast<float>(ch[n] * gain.at(double(n) / buf.rate));
    }
    return;
  }
  const double g = std::pow(10.0, number(params, "gain_db", 0, -120, 120) / 20);
  for (auto& ch : buf.channels) {
    for (auto& s : ch) s = static_cast<float>(s * g);
  }
}

// One fade's level (dB) at x, from 0 at its start to 1 at its end, going from level a to b. A
// "curve" is drawn through 51 evenly spaced points of its power shape and runs straight between
// them; any other shape runs straight from a to b. Above intensity 0.5 the level keeps near the
// lower of a and b for longer, below it near the higher.
double fade_shape_level(const std::string& shape, double x, double a, double b, double intensity) {
  if (shape != "curve") return a + (b - a) * x;
  const bool rising = a < b;
  auto at = [&](double u) {
    if (intensity > 0.5) {
      // p reaches 4 at intensity 1. Half-way through a rise from -120 to 0 dB, 0.5^4 = 0.0625 then
      // gives -112.5 dB; the falling form mirrors it and is also at -112.5 dB half-way down.
      const double p = 1 + 6 * (intensity - 0.5);
      return rising ? a + (b - a) * std::pow(u, p) : a + (b - a) * (1 - std::pow(1 - u, p));
    }
    // q is 1 at intensity 0.5, a straight line, and 5 at intensity 0. There a rise from -120 to 0
    // is already at about -15.5 dB half-way, and a fall from 0 to -120 still at -3.75 dB.
    const double q = 1 + 8 * (0.5 - intensity);
    return rising ? a + (b - a) * std::pow(u, 1 / q) : a + (b - a) * std::pow(u, q);
  };
  const double scaled = std::clamp(x, 0.0, 1.0) * 50;
  // The cap at 49 keeps x = 1 in the last segment, where the weight becomes 1 and the result is
  // the end level. For x = 0.33, scaled is 16.5, so the level lies midway between points 16 and
  // 17.
  const double k = std::min(std::floor(scaled), 49.0);
  const double lo = at(k / 50), hi = at((k + 1) / 50);
  return lo + (hi - lo) * (scaled - k);
}

// The fade, level by level: the fade-in over [0, i], the fade-out over [D - o, D], straight from
// the one's end level to the other's start level between them; with the fade-in off the sound
// starts at the fade-out's start level, with the fade-out off it keeps the fade-in's end level.
// A fade of no length, or with both sides off, leaves the sound as it is.
void apply_fade(AudioBuf& buf, const core::Json& params) {
  if (buf.rate == 0) return;
  const double d = static_cast<double>(buf.frames()) / buf.rate;
  if (d <= 0) return;
  const std::string in_type = text(params, "fadeInType", "off");
  const std::string out_type = text(params, "fadeOutType", "off");
  double i = number(params, "fadeInDuration", 0.5, 0, 10);
  double o = number(params, "fadeOutDuration", 0.5, 0, 10);
  // A short sound gives each fade at most a fifth of it; fades longer than the sound share it.
  if (d < 1) {
    i = std::min(i, d / 5);
    o = std::min(o, d / 5);
  }
  if (i + o > d) {
    // One factor for both keeps their proportion and lets them meet without overlapping: d = 4, i
    // = 3 and o = 5 give a share of 0.5, hence 1.5 and 2.5.
    const double share = d / (i + o);
    i *= share;
    o *= share;
  }
  const bool in_on = in_type != "off", out_on = out_type != "off";
  const bool has_in = in_on && i > 0, has_out = out_on && o > 0;
  // Past this return at least one fade runs, so at least one of the two anchors below is set.
  if (!has_in && !has_out) return;
  const double in_start = number(params, "fadeInStartLevel", -120, -120, 20);
  const double in_end = number(params, "fadeInEndLevel", 0, -120, 20);
  const double out_start = number(params, "fadeOutStartLevel", 0, -120, 20);
  const double out_end = number(params, "fadeOutEndLevel", -120, -120, 20);
  const double in_c = number(params, "fadeInCurveIntensity", 0.5, 0, 1);
  const double out_c = number(params, "fadeOutCurveIntensity", 0.5, 0, 1);
  // Where the level stands when neither fade is running: the end of what comes before and the
  // start of what comes after, when there is one.
  struct Anchor {
    double time, level;
  };
  std::optional<Anchor> before, after;
  // With the fade-in off both anchors carry out_start, with the fade-out off both carry in_end, so
  // the stretch between is flat. A side that is on but has no length sets no anchor, and the other
  // anchor's level holds up to the fade.
  if (has_in) before = Anchor{i, in_end};
  else if (!in_on) before = Anchor{0, out_start};
  if (has_out) after = Anchor{d - o, out_start};
  else if (!out_on) after = Anchor{d, in_end};
  auto level_at = [&](double t) {
    if (has_in && t <= i) return fade_shape_level(in_type, t / i, in_start, in_end, in_c);
    if (has_out && t >= d - o) return fade_shape_level(out_type, (t - (d - o)) / o, out_start, out_end, out_c);
    if (before && after) {
      // These two tests also settle anchors that stand at the same time, as when the fades share
      // the whole sound, so the division below is not reached with a zero span.
      if (t <= before->time) return before->level;
      if (t >= after->time) return after->level;
      return before->level + (after->level - before->level) * (t - before->time) / (after->time - before->time);
    }
    return before ? before->level : after->level;
  };
  for (std::size_t n = 0; n < buf.frames(); ++n) {
    const double gain = std::pow(10.0, level_at(double(n) / buf.rate) / 20);
    for (auto& ch : buf.channels) ch[n] = static_cast<float>(ch[n] * gain);
  }
}

// Takes two passes for each channel: the first builds the feedback line y, the second mixes its
// delayed samples into the sound. A single 1 with feedback 0.33 and mix 0.5 comes out as 0.5 at
// once, 0.5 after one lag and 0.165 after two.
void apply_delay(AudioBuf& buf, const core::Json& params, const core::Json& automation) {
  if (buf.rate == 0) return;
  const double time_s = number(params, "delayTime", 0.18, 0.001, 5);
  const double feedback = number(params, "feedback", 0.33, 0, 1);
  const double mix = number(params, "mix", 0.5, 0, 1);
  const auto time_c = curve_of(automation, "delayTime", false);
  const auto feedback_c = curve_of(automation, "feedback", false);
  const auto mix_c = curve_of(automation, "mix", false);
  auto at = [](std::optional<automation::Cursor>& c, double fixed, double t, double lo, double hi) {
    return c ? std::clamp(c->at(t), lo, hi) : fixed;
  };
  for (auto& x : buf.channels) {
    const std::size_t n_frames = x.size();
    std::vector<double> y(n_frames, 0.0);
    auto lag = [&](std::optional<automation::Cursor>& times, std::size_t n) {
      const double t = double(n) / buf.rate;
      return static_cast<std::size_t>(rounded_away(at(times, time_s, t, 0.001, 5) * buf.rate));
    };
    auto times = cursor_of(time_c);
    auto feedbacks = cursor_of(feedback_c);
    for (std::size_t n = 0; n < n_frames; ++n) {
      const std::size_t d = lag(times, n);
      const double f = at(feedbacks, feedback, double(n) / buf.rate, 0, 1);
      y[n] = x[n] + (n >= d ? f * y[n - d] : 0.0);
    }
    // The second pass starts again at time 0 and must find the same lags, so the time cursor is
    // renewed.
    times = cursor_of(time_c);
    auto mixes = cursor_of(mix_c);
    for (std::size_t n = 0; n < n_frames; ++n) {
      const std::size_t d = lag(times, n);
      const double m = at(mixes, mix, double(n) / buf.rate, 0, 1);
      x[n] = static_cast<float>((1 - m) * x[n] + (n >= d ? m * y[n - d] : 0.0));
    }
  }
}

std::vector<double> convolve_direct(const std::vector<float>& x, const std::vector<double>& h) {
  std::vector<double> w(x.size(), 0.0);
  for (std::size_t n = 0; n < x.size(); ++n) {
    const std::size_t top = std::min(n + 1, h.size());
    double s = 0;
    for (std::size_t j = 0; j < top; ++j) s += h[j] * x[n - j];
    w[n] = s;
  }
  return w;
}

// Overlap-add: each block of x is convolved with h by multiplying spectra, and the overlapping
// results are summed. As in convolve_direct, the tail past the end of x is dropped.
std::vector<double> convolve_fft(const std::vector<float>& x, const std::vector<double>& h) {
  const std::size_t n_out = x.size();
  std::vector<double> w(n_out, 0.0);
  if (n_out == 0 || h.empty()) return w;
  std::size_t size = 1;
  while (size < 2 * h.size()) size <<= 1;
  size = std::max<std::size_t>(size, 4096);
  // A block this long and the response convolve to exactly size samples, so the circular transform
  // does not wrap the tail onto the start. With 120000 taps, size is 262144 and block 142145.
  const std::size_t block = size - h.size() + 1;
  const std::size_t bins = size / 2 + 1;

  double* time = fftw_alloc_real(size);
  fftw_complex* hf = fftw_alloc_complex(bins);
  fftw_complex* xf = fftw_alloc_complex(bins);
  fftw_plan fwd_h, fwd_x, inv;
  {
    std::lock_guard lock(fftw_planner());
    fwd_h = fftw_plan_dft_r2c_1d(static_cast<int>(size), time, hf, FFTW_ESTIMATE);
    fwd_x = fftw_plan_dft_r2c_1d(static_cast<int>(size), time, xf, FFTW_ESTIMATE);
    inv = fftw_plan_dft_c2r_1d(static_cast<int>(size), xf, time, FFTW_ESTIMATE);
  }
  std::fill(time, time + size, 0.0);
  std::copy(h.begin(), h.end(), time);
  fftw_execute(fwd_h);
  for (std::size_t at = 0; at < n_out; at += block) {
    const std::size_t len = std::min(block, n_out - at);
    // The previous inverse transform left its output in this array, so the padding has to be
    // zeroed again for each block.
    std::fill(time, time + size, 0.0);
    for (std::size_t i = 0; i < len; ++i) time[i] = x[at + i];
    fftw_execute(fwd_x);
    for (std::size_t k = 0; k < bins; ++k) {
      const std::complex<double> p =
          std::complex<double>(xf[k][0], xf[k][1]) * std::complex<double>(hf[k][0], hf[k][1]);
      xf[k][0] = p.real();
      xf[k][1] = p.imag();
    }
    fftw_execute(inv);
    const std::size_t reach = std::min(size, n_out - at);
    // FFTW leaves a forward and inverse pair scaled by size, hence the division. Adding instead of
    // assigning joins this block's tail to the start of the next.
    for (std::size_t i = 0; i < reach; ++i) w[at + i] += time[i] / static_cast<double>(size);
  }
  {
    std::lock_guard lock(fftw_planner());
    fftw_destroy_plan(fwd_h);
    fftw_destroy_plan(fwd_x);
    fftw_destroy_plan(inv);
  }
  fftw_free(time);
  fftw_free(hf);
  fftw_free(xf);
  return w;
}

std::vector<double> convolve(const std::vector<float>& x, const std::vector<double>& h) {
  if (static_cast<double>(x.size()) * static_cast<double>(h.size()) <= DIRECT_CONVOLUTION_MAX_OPS) {
    return convolve_direct(x, h);
  }
  return convolve_fft(x, h);
}

// Builds two noise responses, scales them together and mixes their convolution with the sound.
// Draws go by channel, then tap, then reflection, so reordering the loops or dropping a draw
// changes the result for a given generator.
void apply_reverb(AudioBuf& buf, const core::Json& params) {
  const double room = number(params, "roomSize", 2.5, 0.1, 10);
  const double decay = number(params, "decayTime", 2, 0.5, 10);
  const double predelay = number(params, "predelay", 0.05, 0, 0.5);
  const double diffusion = number(params, "diffusion", 0.7, 0, 1);
  const double dry = number(params, "dryLevel", 0.5, 0, 1);
  const double wet = number(params, "wetLevel", 0.7, 0, 1);
  const auto len = static_cast<std::size_t>(room * buf.rate);
  // Returning before ensure_channels leaves the samples and the channel count untouched when the
  // response has no taps.
  if (len == 0) return;
  buf.ensure_channels(2);
  const double k = 6.907 / decay;
  const auto pre = static_cast<std::size_t>(predelay * buf.rate);
  std::vector<double> h[2] = {std::vector<double>(len, 0.0), std::vector<double>(len, 0.0)};
  for (int c = 0; c < 2; ++c) {
    for (std::size_t j = 0; j < len; ++j) {
      if (j <= pre) continue;
      const double g = static_cast<double>(j - pre) / buf.rate;
      double s = 0;
      for (int r = 0; r < 8; ++r) {
        // Reflection 7, for example, starts between 0.07 s and just under 0.09 s. This draw is
        // spent even when the next line skips the reflection.
        const double J = 0.01 * r + 0.02 * uniform();
        // Past this test j - pre exceeds J * rate, so g - J is positive and the exponential below
        // can only decay.
        if (j <= pre + static_cast<std::size_t>(J * buf.rate)) continue;
        s += (1 - 0.1 * r) * std::exp(-(g - J) * (k + 0.5 * r)) * (2 * uniform() - 1);
      }
      h[c][j] = std::exp(-g * k) * diffusion * s;
      if (c == 1) h[c][j] *= 0.8 + 0.4 * uniform();
    }
  }
  // Summed over both responses and divided out of both by one norm, which keeps the balance
  // between left and right.
  double energy = 0;
  for (const auto& resp : h) {
    for (double v : resp) energy += v * v;
  }
  // A predelay as long as the room, or a diffusion of 0, leaves every tap zero, and dividing would
  // give NaN.
  if (energy > 0) {
    const double norm = std::sqrt(energy);
    for (auto& resp : h) {
      for (double& v : resp) v /= norm;
    }
  }
  for (int c = 0; c < 2; ++c) {
    auto& x = buf.channels[c];
    const std::vector<double> w = convolve(x, h[c]);
    for (std::size_t n = 0; n < x.size(); ++n) x[n] = static_cast<float>(dry * x[n] + wet * w[n]);
  }
}

// Works out a gain reduction in dB from the loudest channel of each frame, smooths it and applies
// it to all channels alike, so their balance does not shift.
void apply_compressor(AudioBuf& buf, const core::Json& params) {
  const double threshold = number(params, "threshold_db", -30, -100, 0);
  const double knee = number(params, "knee", 5, 0, 40);
  const double ratio = number(params, "ratio", 8, 1, 20);
  const double attack = number(params, "attack", 0.07, 0, 1);
  const double release = number(params, "release", 0.1, 0, 1);
  const double a = attack > 0 && buf.rate > 0 ? std::exp(-1 / (attack * buf.rate)) : 0;
  const double r = release > 0 && buf.rate > 0 ? std::exp(-1 / (release * buf.rate)) : 0;
  double s = 0;
  const std::size_t n_frames = buf.frames();
  for (std::size_t n = 0; n < n_frames; ++n) {
    double peak = 0;
    for (const auto& ch : buf.channels) peak = std::max(peak, static_cast<double>(std::fabs(ch[n])));
    const double l = 20 * std::log10(std::max(peak, 1e-9));
    const double d = l - threshold;
    double g;
    if (knee > 0 && std::fabs(d) <= knee / 2) {
      // This bend is 0 at d = -knee / 2 and (1 / ratio - 1) * knee / 2 at the other edge, where it
      // meets the straight line below.
      g = (1 / ratio - 1) * (d + knee / 2) * (d + knee / 2) / (2 * knee);
    } else {
      // With ratio 8 and threshold -30, a level of -22 dB has d = 8 and g = -0.875 * 8 = -7 dB.
      g = (1 / ratio - 1) * std::max(d, 0.0);
    }
    // A target below the present value asks for more reduction and moves at the attack's pace,
    // otherwise at the release's.
    s = g + (s - g) * (g < s ? a : r);
    const double gain = std::pow(10.0, s / 20);
    for (auto& ch : buf.channels) ch[n] = static_cast<float>(ch[n] * gain);
  }
}

// Folds the side panned away from into the other instead of dropping it: at -1 left holds l + r
// and right is silent, at 0 both stay as they were, at 1 the roles are swapped.
void apply_pan(AudioBuf& buf, const core::Json& params, const core::Json& automation) {
  buf.ensure_channels(2);
  const double fixed = number(params, "pan_amount", 0, -1, 1);
  const auto c = curve_of(automation, "pan_amount", false);
  auto& left = buf.channels[0];
  auto& right = buf.channels[1];
  auto pans = cursor_of(c);
  for (std::size_t n = 0; n < left.size(); ++n) {
    const double p = pans ? std::clamp(pans->at(double(n) / buf.rate), -1.0, 1.0) : fixed;
    const double l = left[n];
    const double r = right[n];
    if (p <= 0) {
      const double th = (p + 1) * std::numbers::pi / 2;
      left[n] = static_cast<float>(l + r * std::cos(th));
      right[n] = static_cast<float>(r * std::sin(th));
    } else {
      const double th = p * std::numbers::pi / 2;
      left[n] = static_cast<float>(l * std::cos(th));
      right[n] = static_cast<float>(r + l * std::sin(th));
    }
  }
}

void apply_filter(AudioBuf& buf, const core::Json& params, const core::Json& automation) {
  const auto type = biquad::filter_type_from_str(text(params, "filterType", "lowpass"));
  const double cutoff = number(params, "cutoff_hz", 392, 10, 22050);
  const double q = number(params, "resonance", 1, 0.1, 30);
  const double gain = number(params, "gain_db", 0, -40, 40);
  const auto curve = curve_of(automation, "cutoff_hz", false);
  for (auto& ch : buf.channels) {
    biquad::Biquad s = biquad::Biquad::make(type, cutoff, q, gain, buf.rate);
    if (!curve) {
      s.run(ch.data(), ch.size());
      continue;
    }
    automation::Cursor cutoffs(curve->points);
    for (std::size_t n = 0; n < ch.size(); ++n) {
      const double f = std::clamp(cutoffs.at(double(n) / buf.rate), 10.0, 22050.0);
      // One filter goes on through the whole channel and takes a new design before each step; a
      // fresh filter at each sample would have no past to work from.
      s.retune(biquad::Biquad::make(type, f, q, gain, buf.rate));
      ch[n] = static_cast<float>(s.step(ch[n]));
    }
  }
}

void apply_eq(AudioBuf& buf, const core::Json& params) {
  for (auto& ch : buf.channels) {
    for (std::size_t b = 0; b < std::size(EQ_BANDS_HZ); ++b) {
      auto s = biquad::Biquad::make(biquad::FilterType::Peaking, EQ_BANDS_HZ[b], 1,
                                    number(params, EQ_KEYS[b], 0, -16, 16), buf.rate);
      s.run(ch.data(), ch.size());
    }
  }
}

void apply_smootheq(AudioBuf& buf, const core::Json& params) {
  for (auto& ch : buf.channels) {
    for (int band = 1; band <= 8; ++band) {
      const std::string active = fmt::format("band{}_active", band);
      // Only the JSON value true switches a band on; a missing flag or another value skips it.
      if (!params.is_object() || !params.contains(active) || params[active] != true) continue;
      const double f = number(params, fmt::format("band{}_frequency", band).c_str(), 1000, 20, 20000);
      const double g = number(params, fmt::format("band{}_gain", band).c_str(), 0, -16, 16);
      auto s = biquad::Biquad::make(biquad::FilterType::Peaking, f, 1, g, buf.rate);
      s.run(ch.data(), ch.size());
    }
  }
}

// Effects change buf in place, in chain order, and a name that matches no branch is passed over. A
// later reverb goes on with the generator where an earlier one stopped, and noise is left advanced
// for the caller.
void run_chain(AudioBuf& buf, const std::vector<dsp::EffectSpec>& chain, std::mt19937_64& noise) {
  generator = &noise;
  for (const auto& e : chain) {
    const core::Json& p = e.parameters;
    const core::Json& a = e.automation;
    if (e.effect == "gain") apply_gain(buf, p, a);
    else if (e.effect == "fade" || e.effect == "fadeinout") apply_fade(buf, p);
    else if (e.effect == "delay") apply_delay(buf, p, a);
    else if (e.effect == "filter") apply_filter(buf, p, a);
    else if (e.effect == "reverb") apply_reverb(buf, p);
    else if (e.effect == "eq") apply_eq(buf, p);
    else if (e.effect == "smootheq") apply_smootheq(buf, p);
    else if (e.effect == "compressor") apply_compressor(buf, p);
    else if (e.effect == "pan") apply_pan(buf, p, a);
  }
  generator = nullptr;
}

}  // namespace marlow::whole_sound
