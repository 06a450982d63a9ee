// Decoded sound held whole in memory for the offline effect chain: 32-bit float samples, one
// array per channel, read from a ".wav" file (any case) by our own WAV reader (integer samples of
// up to 32 bits and 32-bit floats; errors "wav open: ..." and "wav sample: ..."; RF64 and
// compressed sound in a WAV go to the decoder), from any other common audio or video file through
// the shared decoder,
// trimmed to a window in seconds, made a given channel count, and written as 16-bit stereo WAV.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace marlow::dsp::buffer {

// The most samples (all channels together) one decode holds: 4 GiB of floats. A longer sound
// is refused rather than allowed to exhaust memory.
inline constexpr std::uint64_t MAX_SAMPLES = 1ull << 30;
inline constexpr std::uint32_t UNSTATED_RATE = 44100;

struct AudioBuf {
  std::vector<std::vector<float>> channels;  // every channel the same length
  std::uint32_t rate = 0;

  std::size_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
  // Copies of the first channel are added, channels past n dropped; no downmix.
  void ensure_channels(std::size_t n);
  // Keeps [start, end) in seconds; a window that is empty or starts past the sound keeps all.
  void clip_secs(bool has_end, double start_s, double end_s);
};

struct DecodeLimits {
  // The most frames held (0: MAX_SAMPLES over the channels kept). A sound whose stated length
  // is over it is refused before decoding; one that decodes past it (lengths lie) is stopped.
  std::uint64_t max_frames = 0;
  // Channels past this many are not kept (0: all).
  std::size_t max_channels = 0;
  // Stops the decode ("cancelled") once set.
  const std::atomic<bool>* cancel = nullptr;
};

core::Result<AudioBuf> decode_input(const std::filesystem::path& path, const DecodeLimits& limits = {});

// 16-bit PCM stereo at the buffer's rate; the buffer itself is left as it is. A set `cancel`
// stops the write between blocks ("cancelled"); the file is then the caller's to remove.
core::Status write_wav(const AudioBuf& buf, const std::filesystem::path& path,
                       const std::atomic<bool>* cancel = nullptr);

// One sample as a 16-bit value: clamped to -1..1, times 32767, rounded half away from zero;
// not a number gives 0.
std::int16_t to_pcm16(float sample);

}  // namespace marlow::dsp::buffer
