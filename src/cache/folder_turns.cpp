#include "cache/folder_turns.hpp"

#include <map>
#include <memory>
#include <string>

namespace marlow::folder_turns {

std::unique_lock<std::mutex> take(const std::filesystem::path& folder, std::string_view kind) {
  static std::mutex guard;
  // One small lock per folder and kind used in this run; they are few (one per key asked for).
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::mutex* m = nullptr;
  {
    std::lock_guard lock(guard);
    auto& slot = (*locks)[folder.string() + '\n' + std::string(kind)];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

}  // namespace marlow::folder_turns
