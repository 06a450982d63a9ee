// The Studio's waveform peaks of a local file: decoded once in this process (the page would have
// to hold the whole file and its decoded sound), answered in the audio cache's peaks record.
#pragma once

#include <cstdint>
#include <string>

#include "cache/audio_cache.hpp"
#include "core/result.hpp"

namespace marlow::studio {

// The peaks of the regular file at `path`, `peak_count` buckets a channel. Refuses a path that is
// not absolute or holds a NUL byte, a last part that is a link, what is not a regular file when
// opened (a folder, a FIFO, a device), or a count outside what the audio cache computes. The file
// is opened once, without waiting, and the decoder reads what was opened.
core::Result<audio_cache::PeaksResult> studio_peaks(const std::string& path, std::uint64_t peak_count);

}  // namespace marlow::studio
