// The export renderer on FFmpeg's libraries (libavformat, libavcodec, libswscale,
// libswresample): one pass that decodes the asked frames and sound, mixes, encodes (libx264
// CRF 18 yuv420p at an even size, AAC 48 kHz) and writes one MP4 (+faststart) or M4A. Reached
// through the av_module door; inputs open as every in-process read does: "file:" + absolute
// path, the file protocol only, single-file demuxers only.
#pragma once

#include <filesystem>

#include "av/compose_job.hpp"
#include "core/result.hpp"

namespace marlow::av_compose {

// "probe: ..." when the file does not open as media.
core::Result<MediaFacts> probe(const std::filesystem::path& absolute);

core::Result<Rendered, Failure> render(const Job& job);

}  // namespace marlow::av_compose
