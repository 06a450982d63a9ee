// What a media file's container states about itself, read in-process with the FFmpeg libraries
// under the same rules as the audio decoder: only the file protocol, only demuxers that read one
// self-contained file (av/ffmpeg_input), FIFOs and devices refused.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace marlow::media_probe {

// "open: {}" unless the path names a regular file (links followed).
core::Status check_regular_file(const std::filesystem::path& absolute);

// The container's duration in seconds; nothing when it states none. "open: {}" / "probe: {}"
// ("probe: " also when the media module cannot be loaded).
core::Result<std::optional<double>> duration_s(const std::filesystem::path& path);

}  // namespace marlow::media_probe
