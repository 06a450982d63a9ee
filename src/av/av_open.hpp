// How the in-process readers (the decoder, the probe, the composition) open a file: through the
// file protocol only, by "file:" and its absolute path, with the demuxers of single-file media
// containers (ffmpeg_input's rules). Only for the files built into the FFmpeg module.
#pragma once

#include <filesystem>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "av/ffmpeg_input.hpp"

namespace marlow::av_open {

// avformat_open_input under those rules: 0, or FFmpeg's error code with *ctx freed and null. A
// context the caller allocated (for an interrupt callback) is used as it is.
inline int open_input(AVFormatContext** ctx, const std::filesystem::path& absolute) {
  AVDictionary* dict = nullptr;
  av_dict_set(&dict, "protocol_whitelist", std::string(ffmpeg_input::PROTOCOL_WHITELIST).c_str(), 0);
  av_dict_set(&dict, "format_whitelist", std::string(ffmpeg_input::CONTAINER_WHITELIST).c_str(), 0);
  const std::string url = ffmpeg_input::file_url(absolute);
  const int rc = avformat_open_input(ctx, url.c_str(), nullptr, &dict);
  av_dict_free(&dict);
  return rc;
}

}  // namespace marlow::av_open
