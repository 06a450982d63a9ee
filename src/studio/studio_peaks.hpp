// The Studio's waveform peaks of a local file: decoded once in this process (the page would have
// to hold the whole file and its decoded sound), answered in the audio cache's peaks record.
#pragma once

#include <cstdint>
#include <string>

#include "cache/audio_cache.hpp"
#include "core/result.hpp"

namespace marlow::studio {

// The peaks of the regular file at `path`, `peak_count` buckets a channel. Refuses a path that is
// not absolute, not a regular file (a folder, a FIFO, a device), or a count outside what the audio
// cache computes.
core::Result<audio_cache::PeaksResult> studio_peaks(const std::string& path, std::uint64_t peak_count);

}  // namespace marlow::studio
