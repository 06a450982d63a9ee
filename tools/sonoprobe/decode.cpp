#include "sonoprobe/decode.hpp"

#include "av/ffmpeg_input.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

namespace marlow::sonoprobe {

static_assert(std::endian::native == std::endian::little, "f32le is read in place");

std::vector<std::string> decode_args(const std::string& media_url) {
  return {"-nostdin",
          "-v",
          "error",
          "-protocol_whitelist",
          std::string(ffmpeg_input::PROTOCOL_WHITELIST),
          "-format_whitelist",
          std::string(ffmpeg_input::CONTAINER_WHITELIST),
          "-i",
          media_url,
          "-vn",
          "-map",
          "0:a:0",
          "-ac",
          "1",
          "-ar",
          "48000",
          "-f",
          "f32le",
          "pipe:1"};
}

void PcmReader::append(std::string_view bytes, std::vector<float>& out) {
  std::string joined;
  if (!rest_.empty()) {
    joined = rest_ + std::string(bytes);
    bytes = joined;
  }
  const std::size_t whole = bytes.size() / 4;
  if (whole > 0) {
    const std::size_t at = out.size();
    out.resize(at + whole);
    std::memcpy(out.data() + at, bytes.data(), whole * 4);
    // A damaged or crafted file can decode to NaN or infinity. One such sample would poison every
    // filter state after it and index the level histogram out of range, so it counts as silence.
    for (std::size_t i = at; i < out.size(); ++i)
      if (!std::isfinite(out[i])) out[i] = 0.0f;
  }
  rest_.assign(bytes.substr(whole * 4));
}

ffmpeg_ptr::FormatPtr open_input(const std::string& media_url, const AVIOInterruptCB* interrupt) {
  // A damaged file makes FFmpeg write a line per broken packet; the tool's standard error is kept
  // for its own few words.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  ffmpeg_ptr::FormatPtr format(avformat_alloc_context());
  if (!format) return nullptr;
  if (interrupt) format->interrupt_callback = *interrupt;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", std::string(ffmpeg_input::PROTOCOL_WHITELIST).c_str(), 0);
  av_dict_set(&opts, "format_whitelist", std::string(ffmpeg_input::CONTAINER_WHITELIST).c_str(), 0);
  AVFormatContext* raw = format.release();
  const int rc = avformat_open_input(&raw, media_url.c_str(), nullptr, &opts);  // frees the context on failure
  av_dict_free(&opts);
  if (rc < 0) return nullptr;
  format.reset(raw);
  // Stream info may fail on a damaged file; the stream list from the header still says enough.
  (void)avformat_find_stream_info(raw, nullptr);
  return format;
}

int first_audio_stream(const AVFormatContext& format) {
  for (unsigned i = 0; i < format.nb_streams; ++i)
    if (format.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
  return -1;
}

AudioPresence probe_audio(const std::string& media_url) {
  const auto format = open_input(media_url);
  if (!format) return AudioPresence::Unreadable;
  return first_audio_stream(*format) < 0 ? AudioPresence::Absent : AudioPresence::Present;
}

}  // namespace marlow::sonoprobe
