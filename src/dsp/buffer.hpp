// Decoded sound held whole in memory for the offline effect chain: 32-bit float samples, one
// array per channel, read from any common audio or video file through the shared decoder,
// trimmed to a window in seconds, made a given channel count, and written as 16-bit stereo WAV.
#pragma once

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

core::Result<AudioBuf> decode_input(const std::filesystem::path& path);

// 16-bit PCM stereo at the buffer's rate; the buffer itself is left as it is.
core::Status write_wav(const AudioBuf& buf, const std::filesystem::path& path);

// One sample as a 16-bit value: clamped to -1..1, times 32767, rounded half away from zero;
// not a number gives 0.
std::int16_t to_pcm16(float sample);

}  // namespace marlow::dsp::buffer
