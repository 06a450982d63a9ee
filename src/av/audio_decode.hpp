// The program's one streaming audio decoder over the FFmpeg libraries. Opens a local file (only
// FFmpeg's file protocol, the path given as "file:" plus its absolute form), picks the container's
// default audio stream, reports its rate, channels and stated length, and hands decoded sound to
// a callback as interleaved 32-bit floats (full scale 1.0) in pieces of a bounded number of
// frames, optionally resampled and mixed to another channel count. Memory stays bounded however
// long the file is; a packet the decoder finds malformed is skipped and counted, not fatal.
//
// Error texts start with the step that failed, so callers can answer them as they are:
//   "open: {}"          the file cannot be opened, or is not a regular file
//   "probe: {}"         no container FFmpeg recognises
//   "no default audio track"
//   "decoder: {}"       no decoder for the codec, it cannot be set up, or the media module
//                       (av_module) cannot be loaded
//   "next_packet: {}"   a read error other than end of input or an input/output error
//   "decode: {}"        a decode error other than malformed data
//   "resample: {}"      the converter cannot be set up for the decoded sound
//   "cancelled"         the cancellation flag was set
//   "stopped"           the sink asked to stop
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/result.hpp"

namespace marlow::audio_decode {

// The default piece: about 85 ms at 48 kHz.
inline constexpr std::size_t DEFAULT_PIECE_FRAMES = 4096;

struct Options {
  // 0 keeps the source's rate / channel count. Either one set converts every piece to it.
  int out_rate = 0;
  int out_channels = 0;
  // Upper bound of frames in one piece handed to the sink (at least 1).
  std::size_t piece_frames = DEFAULT_PIECE_FRAMES;
  // Checked between packets and while FFmpeg waits on the file.
  const std::atomic<bool>* cancel = nullptr;
};

// What the container and codec state about the chosen stream.
struct Format {
  int sample_rate = 0;  // 0 when not stated
  int channels = 0;     // of the stated channel layout; 0 when not stated
  bool layout_stated = false;
  // Frames of the stream as its header states them (a WAV's data size, an MP4's duration);
  // nothing when the container does not say.
  std::optional<std::uint64_t> frames;
  // The container's own duration estimate in seconds; nothing when it has none.
  std::optional<double> duration_s;
  int out_rate = 0;      // the rate pieces arrive at: Options::out_rate, else sample_rate
  int out_channels = 0;  // the channels pieces carry when fixed by Options; 0: as decoded
};

// One piece of decoded sound: `frames` x `channels` interleaved samples, valid only during the
// call. `channels` is the decoded buffer's own count unless Options fixes it. `rate` likewise.
struct Piece {
  const float* samples = nullptr;
  std::size_t frames = 0;
  int channels = 0;
  int rate = 0;
};

// Return false to stop decoding (run() then answers "stopped").
using Sink = std::function<bool(const Piece&)>;

struct Totals {
  std::uint64_t frames = 0;           // frames handed to the sink
  std::uint64_t skipped_packets = 0;  // malformed packets passed over
};

class Decoder {
 public:
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  static core::Result<Decoder> open(const std::filesystem::path& path, const Options& options = {});

  const Format& format() const;
  // Decodes the whole stream once, from the start, into the sink. Call once.
  core::Result<Totals> run(const Sink& sink);

 private:
  struct Impl;
  explicit Decoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marlow::audio_decode
