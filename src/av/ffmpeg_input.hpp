// How a file is handed to ffmpeg, ffprobe or the FFmpeg libraries: through the file protocol
// only, by its absolute path behind "file:", and read only by the demuxers of real media
// containers. A file's name says nothing here: an HLS playlist, a DASH manifest or an ffconcat
// script saved as "source.mp4" would otherwise open the other files it names (local ones
// included), and whatever they hold would come back as this file's pictures. The one home of
// these rules: the door (av_backend), the probe, every ffmpeg / ffprobe child run on a cached,
// fetched or page-named file, and the tools take them from here. Header only, so that the tools
// and the loadable module, which link no other media code, share it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace marlow::ffmpeg_input {

// The demuxers a run may use: media containers and elementary streams that read one
// self-contained file. Playlists, manifests and concatenation scripts (hls, dash, concat, imf)
// and image sequences are left out, because they open other files or addresses named inside
// them. Only demuxer names: LATM is read by "loas" ("latm" names a muxer and would match nothing).
inline constexpr std::string_view CONTAINER_WHITELIST =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpeg,mpegts,mpegvideo,mxf,mp3,wav,w64,aac,aiff,flac,ogg,"
    "caf,asf,flv,dv,gxf,nut,ivf,m4v,h264,hevc,mjpeg,ac3,eac3,dts,truehd,amr,wv,ape,tta,rm,"
    "au,tak,voc,mpc,mpc8,shn,dsf,ircam,sox,gsm,xwma,mlp,loas,oma";

// Single pictures, for the tools that take a still image as a picture of one frame. "image2" (which
// some JPEG files probe as) follows name patterns to other files unless its option
// STILL_IMAGE_PATTERN is set as given: a run that allows these must set it.
inline constexpr std::string_view STILL_IMAGE_DEMUXERS = "jpeg_pipe,png_pipe,webp_pipe,bmp_pipe,tiff_pipe,gif,image2";
inline constexpr std::pair<std::string_view, std::string_view> STILL_IMAGE_PATTERN = {"pattern_type", "none"};

inline std::string picture_whitelist() {
  return std::string(CONTAINER_WHITELIST) + "," + std::string(STILL_IMAGE_DEMUXERS);
}

inline constexpr std::string_view PROTOCOL_WHITELIST = "file";

// What the FFmpeg tools print when the file is of a kind left out above.
inline constexpr std::string_view REFUSED_MARK = "Format not on whitelist";

// The error for such a file, named by its last path component, whatever that name says it is.
inline std::string not_media(std::string_view name) {
  return "not media: " + std::string(name) + " is a playlist, a manifest or a list of other files";
}

// "file:" and the absolute path, so that no part of a name ("-i", "pipe:1", "http:x") is ever
// read as an option or another protocol (the path as given when it cannot be made absolute).
inline std::string file_url(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return "file:" + (ec ? path : abs).string();
}

// The input options of one ffmpeg or ffprobe run, ending with "-i" and the file's address.
inline std::vector<std::string> input_args(const std::filesystem::path& path) {
  return {"-protocol_whitelist",
          std::string(PROTOCOL_WHITELIST),
          "-format_whitelist",
          std::string(CONTAINER_WHITELIST),
          "-i",
          file_url(path)};
}

// True when a run's standard error says the file was refused as no media container.
inline bool refused(std::string_view stderr_text) { return stderr_text.find(REFUSED_MARK) != std::string_view::npos; }

}  // namespace marlow::ffmpeg_input
