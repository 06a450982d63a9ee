// The decoding side of a run: the ffmpeg child's command line (first audio stream, mixed to mono,
// 48 kHz, raw 32-bit floats on a pipe), turning the pipe's bytes into samples across reads, and
// the one way the tool opens a file in process through libavformat (the loudness pass, and
// asking whether a file that gave no samples has an audio stream at all).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "av/ffmpeg_ptr.hpp"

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

// Opens "file:" + absolute path (see media_url) with the file protocol as the only one FFmpeg may
// open, also for anything the container names, and only the demuxers of single-file media
// containers, so a playlist or a concat script under a sound's name opens nothing it lists.
// `interrupt`, when given, is polled by FFmpeg while it waits on the file. Null when it does not
// open. The caller checks first that the path is a regular file: a FIFO would block the open.
ffmpeg_ptr::FormatPtr open_input(const std::string& media_url, const AVIOInterruptCB* interrupt = nullptr);

// The index of the file's first audio stream (ffmpeg's "0:a:0"); -1 when it has none.
int first_audio_stream(const AVFormatContext& format);

AudioPresence probe_audio(const std::string& media_url);

}  // namespace marlow::sonoprobe
