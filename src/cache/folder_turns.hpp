// Work that clears and refills a scratch folder of its own inside a cache folder (a sprite pass,
// a thumbnail run) takes turns per folder and kind within this process, so that one run never
// removes another's scratch files half way.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

namespace marlow::folder_turns {

// Blocks until no other holder of the same (folder, kind) is running; the turn ends with the lock.
std::unique_lock<std::mutex> take(const std::filesystem::path& folder, std::string_view kind);

}  // namespace marlow::folder_turns
