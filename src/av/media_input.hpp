// The rules every outside media path meets before FFmpeg reads it, in-process through the door
// (av_backend) or as an ffmpeg / ffprobe child: which demuxers may read it and how the path is
// named to them. One home, so the probe, the decoder and every child agree on what is media.
// Header only: the loadable module builds from it without the rest of the program.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace marlow::av {

// Demuxers that read one self-contained file: media containers and elementary streams.
// Playlists, manifests and concatenation scripts (hls, dash, concat, imf) and image sequences
// are left out whatever a file's name says, because they open further files or addresses named
// inside the one given, and a media file is outside input. Only demuxer names: LATM is read by
// "loas" ("latm" names a muxer and would match nothing).
inline constexpr const char* CONTAINER_WHITELIST =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpeg,mpegts,mpegvideo,mxf,mp3,wav,w64,aac,aiff,flac,ogg,"
    "caf,asf,flv,dv,gxf,nut,ivf,m4v,h264,hevc,mjpeg,ac3,eac3,dts,truehd,amr,wv,ape,tta,rm,"
    "au,tak,voc,mpc,mpc8,shn,dsf,ircam,sox,gsm,xwma,mlp,loas,oma";

// The path as FFmpeg is given it: the file protocol and the absolute path, so that no part of a
// name ("-i", "pipe:1", "http:x") is ever read as an option or another protocol. The path as
// given when the current folder cannot be read.
inline std::string file_url(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  return "file:" + absolute.string();
}

}  // namespace marlow::av
