// The loudness facts: the file's first audio stream decoded in process through the FFmpeg
// libraries (opened as decode.hpp opens every file: the file protocol and the media demuxers
// only) on a thread of its own beside the decoding of the other measures, turned into interleaved
// floats by libswresample and measured by our meters of libebur128's numbers (loudness_meter.hpp,
// true_peak.hpp: EBU R128 integrated loudness, loudness range, true peak, short-term loudness at
// each whole second) on two more. Memory is bounded: the meter keeps one number per 100 ms block
// for the gating, at most a day of them (6.6 MB). The pass never
// fails: a file that does not open, holds no audio or cannot be measured leaves every value null.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace marlow::sonoprobe {

// Where EBU R128's absolute gate sits. Short-term values at or below it are "no sound" and written
// as null; an integrated loudness with no block above it is written as the gate itself, as
// ffmpeg's meter always wrote it.
inline constexpr double GATE_LUFS = -70.0;
inline constexpr double SHORT_TERM_FLOOR_LUFS = GATE_LUFS;
// Short-term loudness is read over this window; a second before the first full one has no value.
inline constexpr int SHORT_TERM_WINDOW_S = 3;
// Streams with more channels are not measured (every value null): at rates where a second ends
// inside a 100 ms block the meter holds three seconds of doubles per channel (1.1 MB at 48 kHz),
// and 22.2 sound has 24.
inline constexpr int MAX_CHANNELS = 32;
// The meter gates over the blocks of at most this much sound, the last of a longer stream.
inline constexpr unsigned long MAX_HISTORY_S = 24UL * 3600;
// Streams the meter reads at their own rate, as ffmpeg's meter did: from libebur128's lowest rate
// up to where three seconds of doubles for every channel stay within 37 MB (32 channels at
// 48 kHz, stereo at 768 kHz). Any other stream is resampled to sound::SR.
inline constexpr int MIN_METER_RATE = 16;
inline constexpr long MAX_METER_SAMPLES_PER_S = 32L * 48000;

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
