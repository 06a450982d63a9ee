// Kept originals: the user's own media files that the library keeps reachable from the cache
// root as "local-originals/<media id>/source.<ext>" links. Only the question the cache's path
// rule asks of them lives here so far.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace marlow::local_originals {

// True only for the "source.<ext>" link of a kept original bound under the given canonical
// cache root. Never fails: any doubt answers false.
bool is_bound_link(const std::filesystem::path& canonical_root, const std::filesystem::path& path);

// The kept original registered for a page key: its "source.<ext>" link and the original's
// recorded size. Never fails and changes nothing: any doubt answers nothing.
std::optional<std::pair<std::filesystem::path, std::uint64_t>> source_for_key(const std::filesystem::path& cache_root,
                                                                              std::string_view key);

}  // namespace marlow::local_originals
