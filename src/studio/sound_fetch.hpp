// The guarded fetch of a sound chosen by a sound pass: the sound's own id as the cache key,
// https only, answered as the sound service's JSON text (never a rejection), with the traffic
// this call moved written into the answer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace marlow::studio {

// The body of `sound_fetch_to_cache` with the cache root's failure given (tests pass a root).
std::string sound_fetch_in(const std::filesystem::path* root, std::string_view root_error, std::string_view key,
                           std::string_view url);

// The page command: always a compact JSON object as text.
std::string sound_fetch_to_cache(const std::string& key, const std::string& url);

}  // namespace marlow::studio
