// In-process audio perception: the sound of one media file as a normalised loudness envelope
// (46 ms RMS frames at half-window hops), onset times from the envelope's rises, and
// highlights (stretches that stay loud for about a second), best first. Two ways in, the same
// numbers out: the shared decoder streaming straight into the mixer and framer, or a 32-bit float
// WAV stream (an ffmpeg child's standard output) parsed as it arrives. Either way memory holds one
// window of mono samples and one value per hop, however long or wide the sound is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "analysis/facts_child.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::perception {

struct Highlight {
  double start = 0;
  double end = 0;
  float score = 0;
};

struct AudioPerception {
  std::uint32_t sample_rate = 0;
  double duration_s = 0;
  double hop_seconds = 0;
  std::vector<float> energy;
  std::vector<double> onsets;
  std::vector<Highlight> highlights;

  // Compact JSON, members in this order; floats and doubles in their shortest exact form, a
  // number that is not finite as null.
  std::string to_text() const;
  core::Json to_json() const;
};

struct FrameGeometry {
  std::size_t window = 0;
  std::size_t hop = 0;
  double hop_seconds = 0;
};
// window = max(round(max(rate, 1) x 0.046), 256), hop = window / 2.
FrameGeometry frame_geometry(std::uint64_t rate);

// RMS frames of a mono stream: frame k covers [k x hop, min(k x hop + window, N)).
class StreamingRms {
 public:
  StreamingRms(std::size_t window, std::size_t hop);
  void push(float sample);
  // Ends the stream: the frames that start before its end and are shorter than a window.
  void finish();
  std::vector<float>& frames() { return frames_; }

 private:
  void emit(std::size_t count);
  std::vector<float> pending_;
  std::vector<float> frames_;
  std::size_t window_;
  std::size_t hop_;
};

// Averages interleaved channels into the framer: the sum of a frame's samples times the
// reciprocal of the channel count, in single precision.
class MonoMixer {
 public:
  MonoMixer(StreamingRms& framer, std::uint32_t channels);
  void push(float sample);
  // A wider or narrower stream from here on (only between whole frames).
  void set_channels(std::uint32_t channels);
  void finish();
  std::uint64_t mono_samples() const { return mono_; }

 private:
  void end_frame();
  StreamingRms& framer_;
  std::uint32_t channels_;
  std::uint32_t taken_ = 0;
  std::uint64_t mono_ = 0;
  float reciprocal_;
  float sum_ = 0;
};

// Normalises the frame values by their peak (at least 1e-9) and finds the onsets in them.
std::pair<std::vector<float>, std::vector<double>> envelope_and_onsets(std::vector<float> frames, double hop_seconds);
std::vector<Highlight> compute_highlights(const std::vector<float>& envelope, double hop_seconds);

// The whole description from finished frames.
AudioPerception describe(std::uint32_t rate, std::uint64_t mono_samples, std::vector<float> frames);

// Decodes the file with the shared streaming decoder; the error is the decoder's sentence.
core::Result<AudioPerception> audio_perception(const std::filesystem::path& path);

// ---- The float WAV stream ---------------------------------------------------------------

struct WavStreamError {
  std::string message;
  bool ended_early = false;  // the stream ended during a fixed-size read
};

// A buffered reader that owns a descriptor (closed when the reader goes).
class StreamReader {
 public:
  static constexpr std::size_t CAPACITY = 65536;
  explicit StreamReader(int fd);
  StreamReader(StreamReader&& other) noexcept;
  StreamReader& operator=(StreamReader&&) = delete;
  ~StreamReader();

  // Buffered bytes first, then one read of at most `max` bytes; 0 at the end of the stream.
  core::Result<std::size_t, std::string> read_some(std::uint8_t* out, std::size_t max);

 private:
  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t at_ = 0;
  std::size_t len_ = 0;
};

// Reads exactly n bytes, naming them in the error ("the stream ended before {what}").
core::Result<std::vector<std::uint8_t>, WavStreamError> wav_read_exact(StreamReader& reader, std::size_t n,
                                                                       const std::string& what);

struct WavFormat {
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  std::uint32_t data_size = 0;  // 0xFFFFFFFF: until the end of the stream
};
// Walks the chunks up to the start of the samples.
core::Result<WavFormat, WavStreamError> read_float_wav_header(StreamReader& reader);

core::Result<AudioPerception, WavStreamError> audio_perception_from_wav_stream(StreamReader reader);

// The page command: the description of the file's sound, or the decoder's sentence.
core::Result<AudioPerception> analyze_audio_perception(const std::string& path);

}  // namespace marlow::perception

namespace marlow::perception_spine {

// The analyzer "audio_energy": in process first; when the decoder fails, the sound streamed as a
// float WAV from ffmpeg. Answers the payload text, or "audio_energy: {decoder}; {ffmpeg}".
core::Result<std::string> audio_energy(const std::filesystem::path& source, const Observer& observer);
// The ffmpeg half alone.
core::Result<perception::AudioPerception> demux_audio_energy_streamed(const std::filesystem::path& source);

}  // namespace marlow::perception_spine
