// The loudness facts: the file's first audio stream decoded in process through the FFmpeg
// libraries (opened as decode.hpp opens every file: the file protocol and the media demuxers
// only), turned into interleaved floats by libswresample and measured by libebur128 (EBU R128:
// integrated loudness, loudness range, true peak, short-term loudness at each whole second) on a
// thread of its own beside the decoding of the other measures. Memory is bounded: the meter keeps
// one number per 100 ms block for the gating, at most a day of them. The pass never fails: a file
// that does not open, holds no audio or cannot be measured leaves every value null.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <ebur128.h>

#include "core/json.hpp"
#include "sonoprobe/block_pipeline.hpp"

namespace marlow::sonoprobe {

// Where EBU R128's absolute gate sits. Short-term values at or below it are "no sound" and written
// as null; an integrated loudness with no block above it is written as the gate itself, as
// ffmpeg's meter always wrote it.
inline constexpr double GATE_LUFS = -70.0;
inline constexpr double SHORT_TERM_FLOOR_LUFS = GATE_LUFS;
// Short-term loudness is read over this window; a second before the first full one has no value.
inline constexpr int SHORT_TERM_WINDOW_S = 3;
// Streams with more channels are not measured (every value null): the meter holds three seconds
// of doubles per channel (1.1 MB at 48 kHz), and 22.2 sound has 24.
inline constexpr int MAX_CHANNELS = 32;
// The meter gates over the blocks of at most this much sound, the last of a longer stream (a day
// of blocks is some 28 MB).
inline constexpr unsigned long MAX_HISTORY_S = 24UL * 3600;
// Rates the meter runs at as they come; a stream outside them is resampled to sound::SR.
inline constexpr int MIN_METER_RATE = 8000;
inline constexpr int MAX_METER_RATE = 384000;

// What the meter read, before rounding; nothing where it read nothing.
struct LoudnessReading {
  std::vector<std::optional<double>> short_term;  // one per whole second from 1 s
  std::optional<double> integrated, range, peak;  // LUFS, LU, dBTP

  // The "loudness" object: values to one decimal (halves away from zero), non-finite ones null,
  // short-term values at or below the floor null.
  core::Json result() const;
};

// The value object with every measure null (no meter, or a file that gave nothing to measure).
core::Json default_loudness();

// The EBU R128 meter of one stream: interleaved float frames in, the reading out. Non-finite
// samples are measured as the silence they stand for (one NaN would otherwise poison the meter's
// filters for the rest of the file). Two libebur128 states take every frame, each on a thread of
// its own a few pieces behind the caller: one for the loudness, one for the true peak, whose 4x
// interpolation costs three times the rest.
class LoudnessMeter {
 public:
  // `kinds` holds one libebur128 channel kind per channel (meter_channel below); nothing when the
  // count or the rate is out of range or the meter cannot be set up.
  static std::unique_ptr<LoudnessMeter> open(const std::vector<int>& kinds, int rate);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  int channels() const { return channels_; }
  int rate() const { return rate_; }
  // Takes `frames` frames of channels() samples each; may rewrite non-finite samples to 0.
  void add(float* interleaved, std::size_t frames);
  // Waits until both states have taken every frame added; the reading. Nothing may be added after.
  LoudnessReading finish();

 private:
  struct StateCloser {
    void operator()(ebur128_state* s) const { ebur128_destroy(&s); }
  };
  using State = std::unique_ptr<ebur128_state, StateCloser>;

  LoudnessMeter(State loudness, State peak, int channels, int rate);
  void hand_over();
  void take_loudness(std::span<const float> piece);
  void take_peak(std::span<const float> piece);

  State loudness_, peak_;
  int channels_;
  int rate_;
  std::int64_t frames_ = 0;  // taken by the loudness state (its thread only, until finish)
  std::vector<std::optional<double>> short_term_;  // likewise
  std::atomic<bool> failed_{false};
  std::vector<float> piece_;  // frames gathered for the next hand-over
  std::unique_ptr<BlockPipeline> lanes_;  // last, so its threads end before the states go
};

// The libebur128 channel kind of an FFmpeg channel: low-frequency effects count for nothing, the
// side and rear channels weigh 1.41 (+1.5 dB), every other channel 1.0.
int meter_channel(int av_channel);

// Measures a file whole: the "loudness" object. `stop`, when set, ends the reading at the next
// packet (or while FFmpeg waits on the file) and what was read so far is answered.
core::Json measure_loudness(const std::string& path, const std::atomic<bool>* stop = nullptr);

// One pass over a file on a thread of its own, started before the other measures' decoding so
// both run side by side. Destroying it before wait() stops the reading and joins the thread.
class LoudnessPass {
 public:
  explicit LoudnessPass(const std::string& path);
  ~LoudnessPass();
  LoudnessPass(const LoudnessPass&) = delete;
  LoudnessPass& operator=(const LoudnessPass&) = delete;

  // Waits for the reading to end; the "loudness" object.
  core::Json wait();
  // Ends the reading at the next packet; wait() then answers what was read so far.
  void cancel();

 private:
  std::atomic<bool> stop_{false};
  core::Json result_;
  std::thread thread_;
  bool done_ = false;
};

}  // namespace marlow::sonoprobe
