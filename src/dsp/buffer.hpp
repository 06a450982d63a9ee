// Decoded sound for the offline effect chain: 32-bit float samples, one array per channel, handed
// on in pieces as it is read (stream_input) or held whole (decode_input), read from a ".wav" file (any case) by our own
// WAV reader (integer samples of up to 32 bits and 32-bit floats; errors "wav open: ..." and "wav sample: ..."; RF64
// and compressed sound in a WAV go to the decoder), from any other common audio or video file through the shared
// decoder, trimmed to a window in seconds, made a given channel count, and written as 16-bit stereo WAV (whole, or
// block by block with a WavWriter).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

// libsndfile's handle (sndfile.h).
typedef struct sf_private_tag SNDFILE;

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

// The frames [start, end) clip_secs keeps of a sound of `frames` frames at `rate`.
struct Window {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const Window&) const = default;
};
Window trim_window(std::uint64_t frames, std::uint32_t rate, bool has_end, double start_s, double end_s);

struct DecodeLimits {
  // The most frames held (0: MAX_SAMPLES over the channels kept). A sound whose stated length
  // is over it is refused before decoding; one that decodes past it (lengths lie) is stopped.
  std::uint64_t max_frames = 0;
  // Channels past this many are not kept (0: all).
  std::size_t max_channels = 0;
  // Stops the decode ("cancelled") once set.
  const std::atomic<bool>* cancel = nullptr;
};

// What a sound says of itself before its samples.
struct StreamFormat {
  std::uint32_t rate = 0;
  std::size_t channels = 0;             // the channels every piece carries (after max_channels)
  std::optional<std::uint64_t> frames;  // the stated length
  bool exact = false;                   // the stated length is the length (a WAV read here)
};
// Called once before the first piece; false stops there.
using FormatSink = std::function<bool(const StreamFormat&)>;
// One piece: `channels` arrays of `frames` samples, valid during the call; false stops there.
using PieceSink = std::function<bool(const float* const* channels, std::size_t frames)>;

// Reads a sound piece by piece with decode_input's bounds and errors, holding only a piece. A
// sink that stops the read is no error.
core::Status stream_input(const std::filesystem::path& path, const DecodeLimits& limits, const FormatSink& format,
                          const PieceSink& piece);

// The whole sound, held: stream_input into one array per channel.
core::Result<AudioBuf> decode_input(const std::filesystem::path& path, const DecodeLimits& limits = {});

// A 16-bit PCM stereo WAV written block by block through libsndfile, the samples rounded by
// to_pcm16: the header's lengths are filled in at the end.
// Errors "wav create: ...", "wav write: ...", "wav finalize: ...". A file left unfinished (a
// failure, or no finish()) is the caller's to remove.
class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  core::Status open(const std::filesystem::path& path, std::uint32_t rate);
  // Stereo frames; past what a WAV's 32-bit lengths can say: "wav create: sound too long for a
  // WAV file".
  core::Status write(const float* left, const float* right, std::size_t frames);
  core::Status finish();

 private:
  int fd_ = -1;
  SNDFILE* sf_ = nullptr;
  std::uint64_t frames_ = 0;
  std::vector<short> samples_;
};

// 16-bit PCM stereo at the buffer's rate; the buffer itself is left as it is. A set `cancel`
// stops the write between blocks ("cancelled"); the file is then the caller's to remove.
core::Status write_wav(const AudioBuf& buf, const std::filesystem::path& path,
                       const std::atomic<bool>* cancel = nullptr);

// One sample as a 16-bit value: clamped to -1..1, times 32767, rounded half away from zero;
// not a number gives 0.
std::int16_t to_pcm16(float sample);

}  // namespace marlow::dsp::buffer
