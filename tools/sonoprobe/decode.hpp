// The decoding side of a run: the ffmpeg child's command line (first audio stream, mixed to mono,
// 48 kHz, raw 32-bit floats on a pipe), turning the pipe's bytes into samples across reads, and
// asking libavformat whether a file that gave no samples has an audio stream at all.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marlow::sonoprobe {

// ffmpeg's arguments after the program name.
std::vector<std::string> decode_args(const std::string& media_url);

// Little-endian IEEE floats from a byte stream read in arbitrary pieces: whole samples are
// appended to `out` (NaN and infinities as 0), the 1 to 3 bytes of an unfinished sample wait for
// the next piece.
class PcmReader {
 public:
  void append(std::string_view bytes, std::vector<float>& out);

 private:
  std::string rest_;
};

enum class AudioPresence {
  Present,     // the container opened and holds at least one audio stream
  Absent,      // the container opened and holds no audio stream
  Unreadable,  // the container could not be opened
};

// Only the file protocol is allowed, so a crafted file cannot make the probe open anything else.
AudioPresence probe_audio(const std::string& media_url);

}  // namespace marlow::sonoprobe
