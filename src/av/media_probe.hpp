// What a media file's container states about itself, read in-process with the FFmpeg libraries
// under the same rules as the audio decoder: only the file protocol, only demuxers that read one
// self-contained file, FIFOs and devices refused.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace marlow::media_probe {

// Demuxers that read one self-contained file. Playlist and concatenation formats (hls, concat,
// dash, image sequences) are left out on purpose: they open further files named inside the one
// given, and a media file is outside input.
inline constexpr const char* ALLOWED_DEMUXERS =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,ogg,caf,wav,w64,aiff,mp3,flac,aac,ac3,eac3,dts,truehd,"
    "mpeg,mpegts,avi,asf,flv,au,amr,ape,wv,tta,tak,voc,mpc,mpc8,shn,dsf,nut,ircam,sox,gsm,rm,xwma,"
    "mlp,loas,latm,oma,mxf";

// "open: {}" unless the path names a regular file (links followed).
core::Status check_regular_file(const std::filesystem::path& absolute);

// The container's duration in seconds; nothing when it states none. "open: {}" / "probe: {}"
// ("probe: " also when the media module cannot be loaded).
core::Result<std::optional<double>> duration_s(const std::filesystem::path& path);

}  // namespace marlow::media_probe
