// The chain's processors. Each runs over a sound handed to it in consecutive blocks of any
// length (a `Stage`, holding only the state its effect carries from one block to the next), or
// over a whole decoded buffer in place (the apply_* forms, which run the same stage). None
// fails: a missing or mistyped parameter takes its default, an out-of-range one is clamped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "dsp/buffer.hpp"
#include "dsp/chain.hpp"

namespace marlow::dsp::effects {

// The block a whole buffer or a bake is run in.
inline constexpr std::size_t BLOCK_FRAMES = 8192;

// The number at `key`, else the default, then clamped.
double number(const core::Json& params, const char* key, double fallback, double lo, double hi);

// What a stage knows of the sound before its first block.
struct SoundShape {
  std::uint32_t rate = 0;
  // Frames of the whole sound. Only the fade needs it (its levels are drawn over the sound's
  // duration); the reverb keeps no more of its response than can reach a sound this long.
  // Nothing when not known (the chain then holds no fade).
  std::optional<std::uint64_t> frames;
  // The reverb's noise; nothing: a generator of this thread seeded afresh.
  std::mt19937_64* noise = nullptr;
};

class Stage {
 public:
  virtual ~Stage() = default;
  // Frames [at, at + n) of the sound, `count` channels of them, changed in place. Blocks come
  // in order, each starting where the last ended, with the same channel count every time.
  virtual void run(float* const* channels, std::size_t count, std::size_t n, std::uint64_t at) = 0;
};

// Nothing for an effect name the chain passes over, and for an effect that leaves this sound
// as it is (a reverb whose room holds no sample, a fade of a sound without length).
std::unique_ptr<Stage> make_stage(const EffectSpec& effect, const SoundShape& shape);
// The effects that work on two channels (a sound of one is made stereo first).
bool wants_stereo(std::string_view effect);

void apply_gain(buffer::AudioBuf& buf, const core::Json& params, const core::Json& automation);
void apply_fade(buffer::AudioBuf& buf, const core::Json& params);
void apply_delay(buffer::AudioBuf& buf, const core::Json& params, const core::Json& automation);
void apply_reverb(buffer::AudioBuf& buf, const core::Json& params);
void apply_compressor(buffer::AudioBuf& buf, const core::Json& params);
void apply_pan(buffer::AudioBuf& buf, const core::Json& params, const core::Json& automation);
void apply_filter(buffer::AudioBuf& buf, const core::Json& params, const core::Json& automation);
void apply_eq(buffer::AudioBuf& buf, const core::Json& params);
void apply_smootheq(buffer::AudioBuf& buf, const core::Json& params);

// Appends the level points of one fade (seconds, dB).
void fade_curve(std::vector<automation::Point>& out, std::string_view shape, double t0, double t1, double a, double b,
                double c);

// A response convolved with a sound that arrives in blocks: uniformly partitioned overlap-save
// FFT convolution, the partitions' spectra made once and FFTW's plans made once per size for
// the process. Memory is a few times the response's length, whatever the sound's.
class Convolver {
 public:
  explicit Convolver(const std::vector<double>& response);
  ~Convolver();
  Convolver(const Convolver&) = delete;
  Convolver& operator=(const Convolver&) = delete;
  // The convolution's next n values, of the next n input samples.
  void run(const float* x, double* w, std::size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reverb's convolution, cut to the input's length: directly, and by partitioned FFTs (the
// same result up to rounding).
std::vector<double> convolve_direct(const std::vector<float>& x, const std::vector<double>& h);
std::vector<double> convolve_fft(const std::vector<float>& x, const std::vector<double>& h);

}  // namespace marlow::dsp::effects
