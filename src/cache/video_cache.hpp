// Video thumbnails: one still picture per page key, made with an ffmpeg frame grab and kept as
// "<cache>/videos/<hash_key(key)>/thumbnail.png"; later requests answer the kept file. The
// working folder ".thumb-tmp" beside it lives only while ffmpeg runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/caller.hpp"
#include "cache/audio_cache.hpp"
#include "core/result.hpp"

namespace marlow::video_cache {

namespace fs = std::filesystem;

inline constexpr std::uint32_t THUMB_MIN_PX = 64;
inline constexpr std::uint32_t THUMB_MAX_PX = 2048;
inline constexpr std::uint32_t THUMB_DEFAULT_PX = 512;
// Frames the grab looks at to pick a representative one (not a black or faded first frame).
inline constexpr int THUMB_CANDIDATE_FRAMES = 50;

fs::path video_dir(const fs::path& root, std::string_view key);
// The longest side asked for, clamped; the default without one.
std::uint32_t thumb_size(std::optional<std::uint32_t> asked);
// The ffmpeg arguments of one grab (without the program).
std::vector<std::string> grab_args(const fs::path& video, const fs::path& out_png, std::uint32_t size);

// The command's body with the data folder and the ffmpeg program given (tests).
core::Result<audio_cache::SourceResult> thumbnail_for(const fs::path& data_dir, const fs::path& ffmpeg,
                                                      const core::Caller& caller, std::string_view key,
                                                      const std::string& video_path, std::optional<std::uint32_t> size);

namespace command {
core::Result<audio_cache::SourceResult> cache_get_video_thumbnail(const core::Caller& caller, const std::string& key,
                                                                  const std::string& video_path,
                                                                  std::optional<std::uint32_t> size);
}  // namespace command

}  // namespace marlow::video_cache
