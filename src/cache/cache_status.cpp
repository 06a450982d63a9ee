/*
 * Answers how much the cache holds, either by walking one folder or from a measuring survey of the
 * whole root that also splits the bytes into classes, and turns the result into JSON.
 */
#include "cache/cache_status.hpp"

#include <optional>

#include "cache/cache.hpp"

namespace marlow::cache {

core::Json CacheStatus::to_json() const {
  core::Json j = core::Json::object();
  j["bytes"] = bytes;
  j["files"] = files;
  j["ceiling_bytes"] = ceiling_bytes;
  // Left out for a result of dir_stats, which fills no classes.
  if (!classes.empty()) j["classes"] = cache_tree::class_lines_json(classes);
  return j;
}

CacheStatus dir_stats(const fs::path& folder) {
  CacheStatus s;
  walk_files(folder, nullptr, [&](const WalkItem& item) {
    s.bytes += static_cast<std::uint64_t>(item.st.st_size);
    s.files += 1;
  });
  return s;
}

core::Result<CacheStatus> cache_status(const fs::path& data_dir) {
  auto root = cache_root(data_dir);
  if (!root) return core::err(root.error());
  // No sweep time is passed, so the survey measures and removes nothing.
  const cache_tree::Census census = cache_tree::survey(*root, std::nullopt);
  CacheStatus s;
  s.bytes = census.bytes;
  s.files = census.files;
  s.ceiling_bytes = STATUS_CEILING_BYTES;
  s.classes = census.classes(STATUS_CEILING_BYTES);
  return s;
}

namespace command {

core::Result<CacheStatus> cache_status() {
  return with_data_dir([](const fs::path& data) { return cache::cache_status(data); });
}

}  // namespace command

}  // namespace marlow::cache
