/*
 * Turns one effect of a chain, a name with JSON parameters and automation, into a Stage that
 * changes float samples in place, block by block. make_stage reads the JSON once and builds the
 * stage, or gives null when there is nothing to run. Stages carry delay lines, filter memory or
 * smoothing from block to block, so one stage serves one sound, its blocks arrive in order from
 * frame 0, and `at` counts the frames before the block. The reverb convolves either directly or
 * through Convolver, which uses FFTW plans shared by the whole process. The apply_ functions drive
 * the same stages over a buffer held whole.
 */
#include "dsp/effects.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <utility>

#include <fftw3.h>
#include <fmt/format.h>

#include "dsp/biquad.hpp"

namespace marlow::dsp::effects {

namespace {

using automation::Curve;
using buffer::AudioBuf;

// Direct convolution is kept while it stays this cheap (multiply-adds over the whole sound);
// beyond, partitioned FFTs.
constexpr double DIRECT_CONVOLUTION_MAX_OPS = 5e7;
// Paired by index with EQ_KEYS: make_eq takes the centre frequency here and the gain under the key
// at the same place, so the two arrays must keep one length and one order.
constexpr double EQ_BANDS_HZ[] = {40, 160, 640, 2560, 10240};
constexpr const char* EQ_KEYS[] = {"band_40hz", "band_160hz", "band_640hz", "band_2560hz", "band_10240hz"};

// Nothing when the automation is no object, lacks the key or holds no usable curve; the stage then
// falls back on its fixed parameter.
std::optional<Curve> curve_of(const core::Json& automation, const char* key, bool decibels) {
  if (!automation.is_object() || !automation.contains(key)) return std::nullopt;
  return Curve::from_json(automation[key], decibels);
}

// A value of another JSON type counts as absent, so a malformed parameter gives the fallback
// rather than an exception.
std::string text(const core::Json& params, const char* key, const char* fallback) {
  if (params.is_object() && params.contains(key) && params[key].is_string()) return params[key].get<std::string>();
  return fallback;
}

// One uniform draw in [0, 1): the top 53 bits of a 64-bit draw.
double uniform(std::mt19937_64& gen) { return static_cast<double>(gen() >> 11) * 0x1.0p-53; }

// Used when the caller hands over no generator. Each thread seeds its own from two 32-bit draws on
// first use, so the draws need no lock.
std::mt19937_64& thread_noise() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  return gen;
}

// A value a curve gave, held to its range (a curve can give no number only where two enormous
// points meet; the low end is taken then).
double held(double v, double lo, double hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

// ---- FFTW plans, made once per size for the process (the planner is not thread-safe; plans
// run with new arrays from any thread).

struct Plans {
  fftw_plan forward = nullptr;  // real -> half spectrum, N points
  fftw_plan inverse = nullptr;  // half spectrum -> real (destroys its input)
};

// The lock covers the planning as well as the lookup, so two threads asking for a new size cannot
// run the planner together. The plans are returned by value: they are two pointers that stay valid
// for the life of the process.
Plans plans_for(std::size_t size) {
  static std::mutex m;
  // Never destroyed: a bake may still run on another thread while the process ends.
  static auto& made = *new std::map<std::size_t, Plans>;
  std::lock_guard lock(m);
  auto it = made.find(size);
  if (it != made.end()) return it->second;
  // These arrays serve the planning only. The plans later run on other arrays, which must have the
  // same alignment and be separate for input and output; that is why reals and spectrum allocate
  // through FFTW too.
  double* t = fftw_alloc_real(size);
  fftw_complex* f = fftw_alloc_complex(size / 2 + 1);
  Plans p;
  p.forward = fftw_plan_dft_r2c_1d(static_cast<int>(size), t, f, FFTW_ESTIMATE);
  p.inverse = fftw_plan_dft_c2r_1d(static_cast<int>(size), f, t, FFTW_ESTIMATE);
  fftw_free(t);
  fftw_free(f);
  made.emplace(size, p);
  return p;
}

template <typename T>
struct FftwFree {
  // Memory from FFTW's allocator has to go back through fftw_free; the default delete[] would not
  // match it.
  void operator()(T* p) const { fftw_free(p); }
};
using Reals = std::unique_ptr<double[], FftwFree<double>>;
using Spectrum = std::unique_ptr<fftw_complex[], FftwFree<fftw_complex>>;

// FFTW's allocator leaves memory unset, and the convolver counts on silence before the first
// block, so the array is zeroed here.
Reals reals(std::size_t n) {
  Reals r(fftw_alloc_real(n));
  std::fill(r.get(), r.get() + n, 0.0);
  return r;
}
Spectrum spectrum(std::size_t n) {
  Spectrum s(fftw_alloc_complex(n));
  std::memset(s.get(), 0, n * sizeof(fftw_complex));
  return s;
}

// The direct sum, for a sound arriving in blocks: the last samples the response reaches are
// kept before each block, and each output sums exactly the products the whole-sound sum did,
// in the same order.
class DirectConvolver {
 public:
  explicit DirectConvolver(std::vector<double> h) : h_(std::move(h)) {}
  // `at` is the frames of this sound already run. Blocks may be of different lengths, but must
  // follow one another, since line_ holds the samples just before this block.
  void run(const float* x, double* w, std::size_t n, std::uint64_t at) {
    // The oldest sample an output needs lies h_.size() - 1 back: a response of 4 samples keeps 3.
    // On the first call the resize fills these places with zeros.
    const std::size_t keep = h_.empty() ? 0 : h_.size() - 1;
    line_.resize(keep + n);
    std::copy(x, x + n, line_.begin() + static_cast<std::ptrdiff_t>(keep));
    for (std::size_t i = 0; i < n; ++i) {
      const float* now = line_.data() + keep + i;
      // Near the start, only products with samples that exist are summed: with at = 0, i = 1 and a
      // response of 4 samples, reach is 2, so h[0] and h[1] are used.
      const std::uint64_t reach = std::min<std::uint64_t>(at + i + 1, h_.size());
      double s = 0;
      for (std::size_t j = 0; j < reach; ++j) s += h_[j] * now[-static_cast<std::ptrdiff_t>(j)];
      w[i] = s;
    }
    // The newest `keep` samples move to the front for the next call. When the block is shorter
    // than `keep`, part of what moves is older history, which is still needed.
    std::copy(line_.end() - static_cast<std::ptrdiff_t>(keep), line_.end(), line_.begin());
    line_.resize(keep);
  }

 private:
  std::vector<double> h_;
  std::vector<float> line_;  // the last samples, then the block
};

}  // namespace

// ---- partitioned convolution

struct Convolver::Impl {
  std::size_t block = 0;  // B: samples per partition
  std::size_t size = 0;   // N = 2B
  std::size_t bins = 0;   // N/2 + 1
  std::size_t parts = 0;  // P
  // Copies of the shared plan pointers, so this object must not destroy them.
  Plans plans;
  std::vector<std::vector<double>> response;  // each partition's spectrum, interleaved re/im
  std::vector<std::vector<double>> past;      // the spectra of the last P-1 whole blocks, a ring
  std::size_t newest = 0;                     // the ring slot the next whole block goes into
  Reals window;                               // the previous block, then the current one
  Spectrum current;
  Spectrum sum;
  Reals out;
  // Interleaved re/im like `response`, and valid only while older_made is set.
  std::vector<double> older;  // the sum over the older blocks, made once per block
  bool older_made = false;
  std::size_t filled = 0;  // samples of the current block held so far
};

// A response of 48000 samples gives b = 4096, since 2048 * 16 is still below 48000; then size is
// 8192, bins 4097 and parts 12, the last partition padded with zeros. An empty response counts as
// one sample of zero, so there is always a partition 0 and the output is silence.
Convolver::Convolver(const std::vector<double>& response) : impl_(std::make_unique<Impl>()) {
  Impl& c = *impl_;
  const std::size_t length = std::max<std::size_t>(response.size(), 1);
  // Partitions of a sixteenth of the response, between 64 and 16384 samples: few enough that
  // the spectra's products stay cheap, small enough that an FFT's work is not mostly padding.
  std::size_t b = 64;
  while (b < 16384 && b * 16 < length) b <<= 1;
  c.block = b;
  c.size = 2 * b;
  c.bins = b + 1;
  c.parts = (length + b - 1) / b;
  c.plans = plans_for(c.size);
  c.window = reals(c.size);
  c.current = spectrum(c.bins);
  c.sum = spectrum(c.bins);
  c.out = reals(c.size);
  c.older.assign(2 * c.bins, 0.0);
  c.response.assign(c.parts, std::vector<double>(2 * c.bins));
  // One slot fewer than there are partitions, because partition 0 meets the current block, which
  // is not in the ring. With a single partition the ring is empty.
  c.past.assign(c.parts > 1 ? c.parts - 1 : 0, std::vector<double>(2 * c.bins, 0.0));
  for (std::size_t p = 0; p < c.parts; ++p) {
    // The window is borrowed as the transform's input here. It is cleared each time because the
    // last partition may be short, and its second half must stay zero so that each product is a
    // plain convolution over the half that run reads.
    std::fill(c.window.get(), c.window.get() + c.size, 0.0);
    const std::size_t from = p * b;
    const std::size_t to = std::min(response.size(), from + b);
    for (std::size_t i = from; i < to; ++i) c.window[i - from] = response[i];
    fftw_execute_dft_r2c(c.plans.forward, c.window.get(), c.current.get());
    for (std::size_t k = 0; k < c.bins; ++k) {
      c.response[p][2 * k] = c.current[k][0];
      c.response[p][2 * k + 1] = c.current[k][1];
    }
  }
  // The last partition's samples are still in the window; left there, they would sound as a block
  // before the first one.
  std::fill(c.window.get(), c.window.get() + c.size, 0.0);
}

Convolver::~Convolver() = default;

// Overlap-save: each transform covers the previous block and the current one, and the second half
// of the inverse is the output. It adds no delay and takes any n: a call that ends inside a block
// transforms the block as filled so far, and the next call transforms it again with more samples.
// Each such piece costs a forward and an inverse FFT, so many tiny calls are slow.
void Convolver::run(const float* x, double* w, std::size_t n) {
  Impl& c = *impl_;
  const std::size_t b = c.block;
  const double scale = 1.0 / static_cast<double>(c.size);
  while (n > 0) {
    // A piece never crosses a block's end, so the steps that close a block run exactly when it is
    // full.
    const std::size_t take = std::min(n, b - c.filled);
    for (std::size_t i = 0; i < take; ++i) c.window[b + c.filled + i] = x[i];
    if (!c.older_made) {
      // Blocks 1..P-1 back, with partitions 1..P-1: the same for every sample of this block.
      std::fill(c.older.begin(), c.older.end(), 0.0);
      const std::size_t ring = c.past.size();
      for (std::size_t p = 1; p < c.parts; ++p) {
        // The slot p blocks back. With a ring of 3 and newest = 1, p = 1 reads slot 0, p = 2 slot
        // 2 and p = 3 slot 1, the oldest, which the current block overwrites once it is full. With
        // one partition the loop does not run, so there is no modulo by zero.
        const std::vector<double>& xs = c.past[(c.newest + ring - p) % ring];
        const std::vector<double>& hs = c.response[p];
        double* acc = c.older.data();
        for (std::size_t k = 0; k < 2 * c.bins; k += 2) {
          // Complex multiply and add on interleaved pairs: real part first, then imaginary.
          acc[k] += xs[k] * hs[k] - xs[k + 1] * hs[k + 1];
          acc[k + 1] += xs[k] * hs[k + 1] + xs[k + 1] * hs[k];
        }
      }
      c.older_made = true;
    }
    // The current block so far (the rest of it zero): its outputs up to here are already final.
    fftw_execute_dft_r2c(c.plans.forward, c.window.get(), c.current.get());
    const std::vector<double>& h0 = c.response[0];
    for (std::size_t k = 0; k < c.bins; ++k) {
      const double xr = c.current[k][0], xi = c.current[k][1];
      // Partition 0 is added into a separate array, because `older` is needed again if the block
      // takes more pieces, and the inverse transform destroys its input.
      c.sum[k][0] = c.older[2 * k] + xr * h0[2 * k] - xi * h0[2 * k + 1];
      c.sum[k][1] = c.older[2 * k + 1] + xr * h0[2 * k + 1] + xi * h0[2 * k];
    }
    fftw_execute_dft_c2r(c.plans.inverse, c.sum.get(), c.out.get());
    // The first half of the inverse is wrapped around by the circular convolution and is dropped.
    // FFTW does not normalise, so a forward and inverse pair multiplies by the size, which `scale`
    // undoes.
    for (std::size_t i = 0; i < take; ++i) w[i] = c.out[b + c.filled + i] * scale;
    c.filled += take;
    x += take;
    w += take;
    n -= take;
    // The block is whole, so the last forward transform already holds its final spectrum, and that
    // is kept rather than computed again.
    if (c.filled == b) {
      if (!c.past.empty()) {
        std::vector<double>& slot = c.past[c.newest];
        for (std::size_t k = 0; k < c.bins; ++k) {
          slot[2 * k] = c.current[k][0];
          slot[2 * k + 1] = c.current[k][1];
        }
        // The slot just written becomes p = 1 for the next block, and the index now points at the
        // oldest.
        c.newest = (c.newest + 1) % c.past.size();
      }
      // The full block becomes the previous one. The second half is then zeroed, as a partly
      // filled block relies on silence after its last sample.
      std::copy(c.window.get() + b, c.window.get() + c.size, c.window.get());
      std::fill(c.window.get() + b, c.window.get() + c.size, 0.0);
      c.filled = 0;
      c.older_made = false;
    }
  }
}

// The output is as long as the input: the tail the response would add past the end is cut. For
// example w[2] with a response of 2 samples is h[0] * x[2] + h[1] * x[1]. An empty response gives
// zeros.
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

// The same sum as convolve_direct up to rounding. A fresh Convolver is made per call, so nothing
// carries over from an earlier sound.
std::vector<double> convolve_fft(const std::vector<float>& x, const std::vector<double>& h) {
  std::vector<double> w(x.size(), 0.0);
  if (x.empty() || h.empty()) return w;
  Convolver conv(h);
  for (std::size_t at = 0; at < x.size(); at += BLOCK_FRAMES) {
    conv.run(x.data() + at, w.data() + at, std::min(BLOCK_FRAMES, x.size() - at));
  }
  return w;
}

// A missing key, another JSON type or NaN gives the fallback; an infinity ends at the nearer
// bound. The clamp comes last, so every result lies in lo..hi: a mix of 1.7 held to 0..1 gives 1.
double number(const core::Json& params, const char* key, double fallback, double lo, double hi) {
  double v = fallback;
  if (params.is_object() && params.contains(key) && params[key].is_number()) v = params[key].get<double>();
  if (std::isnan(v)) v = fallback;
  return std::clamp(v, lo, hi);
}

// Appends the points of one fade from level a at t0 to level b at t1. Shapes other than "curve"
// give the two ends, a straight line. An intensity c of 0.5 also gives a straight line, since q is
// then 1.
void fade_curve(std::vector<automation::Point>& out, std::string_view shape, double t0, double t1, double a, double b,
                double c) {
  if (shape != "curve") {
    out.push_back({t0, a});
    out.push_back({t1, b});
    return;
  }
  const bool rising = a < b;
  // Both ends are included, so the curve meets a and b exactly: 51 points for 50 steps.
  for (int k = 0; k <= 50; ++k) {
    const double x = k / 50.0;
    double level;
    // Above 0.5 both directions spend more time near the quiet end. With c = 1, p is 4: halfway, a
    // rise from -120 to 0 has gone 0.0625 of the way, to -112.5, and a fall from 0 to -120 has
    // gone 0.9375, also to -112.5.
    if (c > 0.5) {
      const double p = 1 + 6 * (c - 0.5);
      level = rising ? a + (b - a) * std::pow(x, p) : a + (b - a) * (1 - std::pow(1 - x, p));
    } else {
      // Below 0.5 both directions stay near the loud end. With c = 0, q is 5: halfway, a rise from
      // -120 to 0 is at about -15.5 and a fall from 0 to -120 at -3.75.
      const double q = 1 + 8 * (0.5 - c);
      level = rising ? a + (b - a) * std::pow(x, 1 / q) : a + (b - a) * std::pow(x, q);
    }
    out.push_back({t0 + (t1 - t0) * x, level});
  }
}

namespace {

// Each stage below does per block what its effect did over the whole sound, sample for sample
// in the same arithmetic; a value that depends only on the time (a curve's, a fade's level) is
// worked out once per frame and used for every channel.

class Gain final : public Stage {
 public:
  // A usable curve replaces the fixed gain entirely. Its values were turned into gains when it was
  // read, so run multiplies by them directly and interpolates between gains, not between decibels.
  Gain(const core::Json& params, const core::Json& automation, std::uint32_t rate)
      : curve_(curve_of(automation, "gain_db", true)),
        fixed_(std::pow(10.0, number(params, "gain_db", 0, -120, 120) / 20)),
        rate_(rate) {}
  void run(float* const* ch, std::size_t count, std::size_t n, std::uint64_t at) override {
    if (curve_) {
      if (!cursor_) cursor_.emplace(curve_->points);
      for (std::size_t i = 0; i < n; ++i) {
        // The time comes from the frame's place in the sound rather than from a running sum, so it
        // does not drift and does not depend on how the sound was cut into blocks.
        const double g = cursor_->at(double(at + i) / rate_);
        for (std::size_t c = 0; c < count; ++c) ch[c][i] = static_cast<float>(ch[c][i] * g);
      }
      return;
    }
    for (std::size_t c = 0; c < count; ++c) {
      for (std::size_t i = 0; i < n; ++i) ch[c][i] = static_cast<float>(ch[c][i] * fixed_);
    }
  }

 private:
  // The cursor points into this curve's points, so the curve must stay in place and unchanged
  // while the stage runs.
  std::optional<Curve> curve_;
  std::optional<automation::Cursor> cursor_;
  double fixed_;
  std::uint32_t rate_;
};

// The fade's levels are drawn over the sound's whole duration (the middle runs from the
// fade-in's end level to the fade-out's start level), so it is the one effect that needs the
// sound's length before its first block: the length, not the sound, is all it holds.
class Fade final : public Stage {
 public:
  Fade(std::vector<automation::Point> points, std::uint32_t rate)
      : points_(std::move(points)), levels_(points_), rate_(rate) {}
  void run(float* const* ch, std::size_t count, std::size_t n, std::uint64_t at) override {
    for (std::size_t i = 0; i < n; ++i) {
      // Levels are interpolated in decibels and only then made a gain, so a straight fade is even
      // in dB, not in amplitude.
      const double level = levels_.at(double(at + i) / rate_);
      const double g = std::pow(10.0, level / 20);
      for (std::size_t c = 0; c < count; ++c) ch[c][i] = static_cast<float>(ch[c][i] * g);
    }
  }

 private:
  // levels_ points at this member, not at the constructor's argument, which has been moved from;
  // the vector has to stay put for as long as the cursor is used.
  std::vector<automation::Point> points_;
  automation::Cursor levels_;
  std::uint32_t rate_;
};

// Null, meaning the sound stays as it is, when the length is unknown, the sound is empty, or
// neither fade is on with a duration above zero.
std::unique_ptr<Stage> make_fade(const core::Json& params, const SoundShape& shape) {
  if (shape.rate == 0 || !shape.frames) return nullptr;
  const double d = static_cast<double>(*shape.frames) / shape.rate;
  if (d <= 0) return nullptr;
  const std::string in_type = text(params, "fadeInType", "off");
  const std::string out_type = text(params, "fadeOutType", "off");
  double i = number(params, "fadeInDuration", 0.5, 0, 10);
  double o = number(params, "fadeOutDuration", 0.5, 0, 10);
  // Under one second each fade takes at most a fifth of the sound: at d = 0.5 the default 0.5 s
  // becomes 0.1 s.
  if (d < 1) {
    i = std::min(i, 0.2 * d);
    o = std::min(o, 0.2 * d);
  }
  // Fades that would overlap are shrunk in proportion until they meet: 10 s and 6 s in an 8 s
  // sound give k = 0.5, so 5 s and 3 s.
  if (i + o > d) {
    const double k = d / (i + o);
    i *= k;
    o *= k;
  }
  const double in_start = number(params, "fadeInStartLevel", -120, -120, 20);
  const double in_end = number(params, "fadeInEndLevel", 0, -120, 20);
  const double out_start = number(params, "fadeOutStartLevel", 0, -120, 20);
  const double out_end = number(params, "fadeOutEndLevel", -120, -120, 20);
  std::vector<automation::Point> pts;
  if (i > 0 && in_type != "off") {
    fade_curve(pts, in_type, 0, i, in_start, in_end, number(params, "fadeInCurveIntensity", 0.5, 0, 1));
  }
  if (o > 0 && out_type != "off") {
    fade_curve(pts, out_type, d - o, d, out_start, out_end, number(params, "fadeOutCurveIntensity", 0.5, 0, 1));
  }
  if (pts.empty()) return nullptr;  // a level of 0 dB throughout
  // With only one fade on, its inner level holds for the rest of the sound: a lone fade-out that
  // starts at -6 dB keeps everything before it at -6 dB.
  if (in_type == "off" && out_type != "off") pts.insert(pts.begin(), {0, out_start});
  if (in_type != "off" && out_type == "off") pts.push_back({d, in_end});
  // The cursor needs rising times. When the fades were shrunk to meet, rounding can put d - o just
  // before i; the stable sort keeps the fade-in's point first where the times are equal.
  std::stable_sort(pts.begin(), pts.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  return std::make_unique<Fade>(std::move(pts), shape.rate);
}

// A feedback delay: y[n] = x[n] + f y[n-d], out = (1-m) x + m y[n-d]. The delay is at most
// 5 s, so each channel keeps that much of y (less while the sound is shorter).
class Delay final : public Stage {
 public:
  // A parameter with a usable curve is taken from the curve for every frame, held to the same
  // range as its fixed value.
  Delay(const core::Json& params, const core::Json& automation, std::uint32_t rate)
      : time_s_(number(params, "delayTime", 0.18, 0.001, 5)),
        feedback_(number(params, "feedback", 0.33, 0, 1)),
        mix_(number(params, "mix", 0.5, 0, 1)),
        time_c_(curve_of(automation, "delayTime", false)),
        feedback_c_(curve_of(automation, "feedback", false)),
        mix_c_(curve_of(automation, "mix", false)),
        rate_(rate),
        span_(static_cast<std::size_t>(std::round(5.0 * rate)) + 1) {
    if (time_c_) times_.emplace(time_c_->points);
    if (feedback_c_) feedbacks_.emplace(feedback_c_->points);
    if (mix_c_) mixes_.emplace(mix_c_->points);
  }
  // An impulse of 1 with feedback 0.5 and mix 0.5 gives 0.5 at once, 0.5 after one delay and 0.25
  // after two: y is 1, then 0.5, and the output takes half of the y one delay back. A feedback of
  // 1 repeats without dying away.
  void run(float* const* ch, std::size_t count, std::size_t n, std::uint64_t at) override {
    if (ys_.size() < count) ys_.resize(count);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t k = at + i;
      const double t = double(k) / rate_;
      const double secs = times_ ? held(times_->at(t), 0.001, 5) : time_s_;
      // `held` keeps secs a number of at most 5, so the cast is defined and d never exceeds span_
      // - 1, the furthest back the ring reaches.
      const auto d = static_cast<std::size_t>(std::round(secs * rate_));
      const double f = feedbacks_ ? std::clamp(feedbacks_->at(t), 0.0, 1.0) : feedback_;
      const double m = mixes_ ? std::clamp(mixes_->at(t), 0.0, 1.0) : mix_;
      for (std::size_t c = 0; c < count; ++c) {
        std::vector<double>& y = ys_[c];
        const float x = ch[c][i];
        // y[k - d] for d = 0 is y[k] itself, not yet made: 0, as the whole-sound pass had it.
        const double back = k >= d && d > 0 ? y[(k - d) % span_] : 0.0;
        // The delayed value is read before y[k] is stored. With d at most span_ - 1 it has not
        // been overwritten yet.
        const double yk = x + (k >= d ? f * back : 0.0);
        // The line grows one value per frame until it is span_ long, then wraps. The push puts
        // y[k] at index k only because frames arrive from 0 without a gap.
        if (k < span_) y.push_back(yk);
        else y[k % span_] = yk;
        // y[k] is stored by now, so at d = 0 this reads yk, which equals x, and the sample passes
        // unchanged. Before the first repeat only the dry share is heard.
        ch[c][i] = static_cast<float>((1 - m) * x + (k >= d ? m * y[(k - d) % span_] : 0.0));
      }
    }
  }

 private:
  double time_s_, feedback_, mix_;
  std::optional<Curve> time_c_, feedback_c_, mix_c_;
  std::optional<automation::Cursor> times_, feedbacks_, mixes_;
  std::uint32_t rate_;
  // The longest delay in samples plus one, as y[k] and y[k - d] must both fit: at 48000 Hz, 240001
  // values for a delay of 240000.
  std::size_t span_;
  std::vector<std::vector<double>> ys_;  // per channel, y[k] at k % span_
};

// The reverb: two noise responses (left, right) of the room's length, decaying, normalised to
// unit energy together, convolved with the sound and mixed with it. Each channel holds its
// response and the convolution's state, never the sound.
class Reverb final : public Stage {
 public:
  // `len` is the room's length in samples. The whole response is drawn here, so the generator is
  // not touched once blocks are running.
  Reverb(const core::Json& params, const SoundShape& shape, std::size_t len)
      : dry_(number(params, "dryLevel", 0.5, 0, 1)), wet_(number(params, "wetLevel", 0.7, 0, 1)) {
    const double decay = number(params, "decayTime", 2, 0.5, 10);
    const double predelay = number(params, "predelay", 0.05, 0, 0.5);
    const double diffusion = number(params, "diffusion", 0.7, 0, 1);
    std::mt19937_64& gen = shape.noise != nullptr ? *shape.noise : thread_noise();
    const double rate = shape.rate;
    const double k = 6.907 / decay;
    // Samples up to and including `pre` stay zero: 0.05 s at 48000 Hz is 2400, so the response
    // begins at 2401. A predelay longer than the room leaves it all zero.
    const auto pre = static_cast<std::size_t>(predelay * rate);
    std::vector<double> h[2] = {std::vector<double>(len, 0.0), std::vector<double>(len, 0.0)};
    for (int c = 0; c < 2; ++c) {
      for (std::size_t j = 0; j < len; ++j) {
        if (j <= pre) continue;
        const double g = static_cast<double>(j - pre) / rate;
        double s = 0;
        for (int r = 0; r < 8; ++r) {
          // One draw places each reflection, 0.01 * r to 0.01 * r + 0.02 s after the predelay, and
          // a second one, made only if it has arrived, gives its sign and size. The same seed and
          // parameters repeat the response only while this order of draws is kept.
          const double J = 0.01 * r + 0.02 * uniform(gen);
          if (j <= pre + static_cast<std::size_t>(J * rate)) continue;
          s += (1 - 0.1 * r) * std::exp(-(g - J) * (k + 0.5 * r)) * (2 * uniform(gen) - 1);
        }
        // This decay comes on top of the one inside the sum, so the slowest part, r = 0, falls
        // roughly as exp(-2 * g * k).
        h[c][j] = std::exp(-g * k) * diffusion * s;
        // The second channel gets a further random factor of 0.8 to 1.2 per sample, and with it
        // one more draw.
        if (c == 1) h[c][j] *= 0.8 + 0.4 * uniform(gen);
      }
    }
    double energy = 0;
    for (const auto& resp : h) {
      for (double v : resp) energy += v * v;
    }
    // A response that is all zero is left so rather than divided by zero. One norm for both
    // channels keeps the balance between them.
    if (energy > 0) {
      const double norm = std::sqrt(energy);
      for (auto& resp : h) {
        for (double& v : resp) v /= norm;
      }
    }
    // The direct sum while it is cheap for the whole sound (exact as it always was), else FFTs.
    direct_ =
        shape.frames && static_cast<double>(*shape.frames) * static_cast<double>(len) <= DIRECT_CONVOLUTION_MAX_OPS;
    // The cut comes after the normalising, so the samples that remain have the values they would
    // have for a longer sound. An unknown length leaves the response whole and goes through the
    // FFTs.
    for (int c = 0; c < 2; ++c) {
      // No output reaches further back than the sound is long.
      if (shape.frames && *shape.frames < len)
        h[c].resize(static_cast<std::size_t>(std::max<std::uint64_t>(*shape.frames, 1)));
      if (direct_) directs_.emplace_back(std::move(h[c]));
      else ffts_.push_back(std::make_unique<Convolver>(h[c]));
    }
  }
  // Works on channels 0 and 1 whatever the count says, so the caller must provide both.
  void run(float* const* ch, std::size_t, std::size_t n, std::uint64_t at) override {
    w_.resize(n);
    for (std::size_t c = 0; c < 2; ++c) {
      // The wet signal goes into w_ first, because the mix below needs the dry samples and then
      // overwrites them. Each channel has its own convolver, as the history inside belongs to one
      // channel.
      if (direct_) directs_[c].run(ch[c], w_.data(), n, at);
      else ffts_[c]->run(ch[c], w_.data(), n);
      for (std::size_t i = 0; i < n; ++i) ch[c][i] = static_cast<float>(dry_ * ch[c][i] + wet_ * w_[i]);
    }
  }

 private:
  double dry_, wet_;
  bool direct_ = false;
  std::vector<DirectConvolver> directs_;
  std::vector<std::unique_ptr<Convolver>> ffts_;
  std::vector<double> w_;
};

std::unique_ptr<Stage> make_reverb(const core::Json& params, const SoundShape& shape) {
  const double room = number(params, "roomSize", 2.5, 0.1, 10);
  // Zero when the rate is 0, which gives null and leaves the sound dry.
  const auto len = static_cast<std::size_t>(room * shape.rate);
  if (len == 0) return nullptr;
  return std::make_unique<Reverb>(params, shape, len);
}

// One gain for all channels, from the loudest sample of each frame, so the stereo image does not
// shift. The reduction is worked out and smoothed in decibels: at the defaults, threshold -30 and
// ratio 8, a peak of 1 is 30 dB over and settles at -0.875 * 30 = -26.25 dB.
class Compressor final : public Stage {
 public:
  Compressor(const core::Json& params, std::uint32_t rate)
      : threshold_(number(params, "threshold_db", -30, -100, 0)),
        knee_(number(params, "knee", 5, 0, 40)),
        ratio_(number(params, "ratio", 8, 1, 20)) {
    const double attack = number(params, "attack", 0.07, 0, 1);
    const double release = number(params, "release", 0.1, 0, 1);
    // The share of the old reduction kept per frame. A time of 0 gives 0, so the gain follows at
    // once and nothing is divided by zero.
    a_ = attack > 0 && rate > 0 ? std::exp(-1 / (attack * rate)) : 0;
    r_ = release > 0 && rate > 0 ? std::exp(-1 / (release * rate)) : 0;
  }
  void run(float* const* ch, std::size_t count, std::size_t n, std::uint64_t) override {
    for (std::size_t i = 0; i < n; ++i) {
      double peak = 0;
      for (std::size_t c = 0; c < count; ++c) peak = std::max(peak, static_cast<double>(std::fabs(ch[c][i])));
      // The floor gives silence a finite level, -180 dB, which is below any threshold and knee
      // allowed here.
      const double l = 20 * std::log10(std::max(peak, 1e-9));
      const double d = l - threshold_;
      double g;
      // A parabola joins the flat part to the slope: 0 at the knee's lower edge, and (1 / ratio -
      // 1) * knee / 2 at its upper edge, where the straight line gives the same. At d = 0 with
      // knee 5 and ratio 8 it is about -0.55 dB. A knee of 0 must skip this, since it divides by
      // the knee.
      if (knee_ > 0 && std::fabs(d) <= knee_ / 2) {
        g = (1 / ratio_ - 1) * (d + knee_ / 2) * (d + knee_ / 2) / (2 * knee_);
      } else {
        g = (1 / ratio_ - 1) * std::max(d, 0.0);
      }
      // A target below the present value means more reduction, so the attack applies; otherwise
      // the release does. s_ starts at 0 dB and carries over between blocks.
      s_ = g + (s_ - g) * (g < s_ ? a_ : r_);
      const double gain = std::pow(10.0, s_ / 20);
      for (std::size_t c = 0; c < count; ++c) ch[c][i] = static_cast<float>(ch[c][i] * gain);
    }
  }

 private:
  double threshold_, knee_, ratio_, a_ = 0, r_ = 0, s_ = 0;
};

class Pan final : public Stage {
 public:
  Pan(const core::Json& params, const core::Json& automation, std::uint32_t rate)
      : fixed_(number(params, "pan_amount", 0, -1, 1)), curve_(curve_of(automation, "pan_amount", false)), rate_(rate) {
    if (curve_) pans_.emplace(curve_->points);
  }
  // Moves one side into the other instead of only lowering it. At p = 0 nothing changes, at -1 the
  // left holds l + r and the right is silent, and at -0.5 the left is l + 0.707 r and the right
  // 0.707 r. The receiving side can exceed 1.
  void run(float* const* ch, std::size_t, std::size_t n, std::uint64_t at) override {
    float* left = ch[0];
    float* right = ch[1];
    for (std::size_t i = 0; i < n; ++i) {
      const double p = pans_ ? std::clamp(pans_->at(double(at + i) / rate_), -1.0, 1.0) : fixed_;
      // Both inputs are copied first, since the second output still needs what the first one
      // overwrites.
      const double l = left[i];
      const double r = right[i];
      if (p <= 0) {
        const double th = (p + 1) * std::numbers::pi / 2;
        left[i] = static_cast<float>(l + r * std::cos(th));
        right[i] = static_cast<float>(r * std::sin(th));
      } else {
        const double th = p * std::numbers::pi / 2;
        left[i] = static_cast<float>(l * std::cos(th));
        right[i] = static_cast<float>(r + l * std::sin(th));
      }
    }
  }

 private:
  double fixed_;
  std::optional<Curve> curve_;
  std::optional<automation::Cursor> pans_;
  std::uint32_t rate_;
};

class Filter final : public Stage {
 public:
  Filter(const core::Json& params, const core::Json& automation, std::uint32_t rate)
      : type_(biquad::filter_type_from_str(text(params, "filterType", "lowpass"))),
        q_(number(params, "resonance", 1, 0.1, 30)),
        gain_(number(params, "gain_db", 0, -40, 40)),
        rate_(rate),
        first_(biquad::Biquad::make(type_, number(params, "cutoff_hz", 392, 10, 22050), q_, gain_, rate)),
        curve_(curve_of(automation, "cutoff_hz", false)) {
    if (curve_) cutoffs_.emplace(curve_->points);
  }
  void run(float* const* ch, std::size_t count, std::size_t n, std::uint64_t at) override {
    // Each channel gets its own copy of the section made from the fixed cutoff, so filter state is
    // not shared between channels.
    if (sections_.size() < count) sections_.resize(count, first_);
    if (!cutoffs_) {
      for (std::size_t c = 0; c < count; ++c) sections_[c].run(ch[c], n);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double f = std::clamp(cutoffs_->at(double(at + i) / rate_), 10.0, 22050.0);
      // The coefficients depend only on time, so they are made once per frame and given to every
      // channel's section; this is still far more work than the fixed cutoff.
      const biquad::Biquad tuned = biquad::Biquad::make(type_, f, q_, gain_, rate_);
      for (std::size_t c = 0; c < count; ++c) {
        sections_[c].retune(tuned);
        ch[c][i] = static_cast<float>(sections_[c].step(ch[c][i]));
      }
    }
  }

 private:
  // type_, q_, gain_ and rate_ must stay declared before first_: members are initialised in this
  // order, and first_ is made from the three above it.
  biquad::FilterType type_;
  double q_, gain_;
  std::uint32_t rate_;
  biquad::Biquad first_;
  std::optional<Curve> curve_;
  std::optional<automation::Cursor> cutoffs_;
  std::vector<biquad::Biquad> sections_;  // per channel
};

// Peaking sections in series, each channel through every section in turn.
class Sections final : public Stage {
 public:
  explicit Sections(std::vector<biquad::Biquad> bands) : bands_(std::move(bands)) {}
  void run(float* const* ch, std::size_t count, std::size_t n, std::uint64_t) override {
    // Every channel gets a full copy of the bands on the first block; bands_ itself is a template
    // and is never run.
    if (state_.size() < count) state_.resize(count, bands_);
    for (std::size_t c = 0; c < count; ++c) {
      for (auto& s : state_[c]) s.run(ch[c], n);
    }
  }

 private:
  std::vector<biquad::Biquad> bands_;
  std::vector<std::vector<biquad::Biquad>> state_;
};

// All five sections are always made, a missing band as one with a gain of 0 dB, so this never
// gives null.
std::unique_ptr<Stage> make_eq(const core::Json& params, std::uint32_t rate) {
  std::vector<biquad::Biquad> bands;
  for (std::size_t b = 0; b < std::size(EQ_BANDS_HZ); ++b) {
    bands.push_back(biquad::Biquad::make(biquad::FilterType::Peaking, EQ_BANDS_HZ[b], 1,
                                         number(params, EQ_KEYS[b], 0, -16, 16), rate));
  }
  return std::make_unique<Sections>(std::move(bands));
}

std::unique_ptr<Stage> make_smootheq(const core::Json& params, std::uint32_t rate) {
  std::vector<biquad::Biquad> bands;
  for (int band = 1; band <= 8; ++band) {
    const std::string active = fmt::format("band{}_active", band);
    // Only a JSON true switches a band on; 1 or "true" does not. The key is checked first because
    // reading an absent key of a const object is not allowed.
    if (!params.is_object() || !params.contains(active) || params[active] != true) continue;
    const double f = number(params, fmt::format("band{}_frequency", band).c_str(), 1000, 20, 20000);
    const double g = number(params, fmt::format("band{}_gain", band).c_str(), 0, -16, 16);
    bands.push_back(biquad::Biquad::make(biquad::FilterType::Peaking, f, 1, g, rate));
  }
  if (bands.empty()) return nullptr;
  return std::make_unique<Sections>(std::move(bands));
}

// `from` is passed as the frame position, so curves and delay lines see one unbroken sound. The
// last block may be shorter.
void run_whole(AudioBuf& buf, Stage& stage) {
  const std::size_t frames = buf.frames();
  std::vector<float*> at(buf.channels.size());
  for (std::size_t from = 0; from < frames; from += BLOCK_FRAMES) {
    for (std::size_t c = 0; c < at.size(); ++c) at[c] = buf.channels[c].data() + from;
    stage.run(at.data(), at.size(), std::min(BLOCK_FRAMES, frames - from), from);
  }
}

void apply(AudioBuf& buf, std::string_view name, const core::Json& params, const core::Json& automation) {
  const EffectSpec spec{std::string(name), params, automation};
  auto stage = make_stage(spec, {buf.rate, buf.frames(), nullptr});
  if (!stage) return;
  // This comes after the stage is known to exist, so an effect with nothing to do does not widen
  // the buffer, and before run_whole, which takes its pointers from the channels present.
  if (wants_stereo(name)) buf.ensure_channels(2);
  run_whole(buf, *stage);
}

}  // namespace

// The stages for these two index channel 1 directly; another stage that does so has to be named
// here.
bool wants_stereo(std::string_view effect) { return effect == "reverb" || effect == "pan"; }

// Null for an unknown name as well as for an effect with nothing to do; callers skip it and the
// sound passes through. Stages copy what they need, so `e` and `shape` may go once this returns.
std::unique_ptr<Stage> make_stage(const EffectSpec& e, const SoundShape& shape) {
  const core::Json& p = e.parameters;
  const core::Json& a = e.automation;
  if (e.effect == "gain") return std::make_unique<Gain>(p, a, shape.rate);
  // Both names must agree with is_fade in the bake: a fade it does not recognise could be made
  // without a length, and would then be null.
  if (e.effect == "fade" || e.effect == "fadeinout") return make_fade(p, shape);
  if (e.effect == "delay") return shape.rate == 0 ? nullptr : std::make_unique<Delay>(p, a, shape.rate);
  if (e.effect == "filter") return std::make_unique<Filter>(p, a, shape.rate);
  if (e.effect == "reverb") return make_reverb(p, shape);
  if (e.effect == "eq") return make_eq(p, shape.rate);
  if (e.effect == "smootheq") return make_smootheq(p, shape.rate);
  if (e.effect == "compressor") return std::make_unique<Compressor>(p, shape.rate);
  if (e.effect == "pan") return std::make_unique<Pan>(p, a, shape.rate);
  return nullptr;
}

void apply_gain(AudioBuf& buf, const core::Json& params, const core::Json& automation) {
  apply(buf, "gain", params, automation);
}
// The nullptr becomes a JSON null, which is no object, so no curve is looked for.
void apply_fade(AudioBuf& buf, const core::Json& params) { apply(buf, "fade", params, nullptr); }
void apply_delay(AudioBuf& buf, const core::Json& params, const core::Json& automation) {
  apply(buf, "delay", params, automation);
}
void apply_reverb(AudioBuf& buf, const core::Json& params) { apply(buf, "reverb", params, nullptr); }
void apply_compressor(AudioBuf& buf, const core::Json& params) { apply(buf, "compressor", params, nullptr); }
void apply_pan(AudioBuf& buf, const core::Json& params, const core::Json& automation) {
  apply(buf, "pan", params, automation);
}
void apply_filter(AudioBuf& buf, const core::Json& params, const core::Json& automation) {
  apply(buf, "filter", params, automation);
}
void apply_eq(AudioBuf& buf, const core::Json& params) { apply(buf, "eq", params, nullptr); }
void apply_smootheq(AudioBuf& buf, const core::Json& params) { apply(buf, "smootheq", params, nullptr); }

}  // namespace marlow::dsp::effects
