#include "media/local_originals.hpp"

namespace marlow::local_originals {

bool is_bound_link(const std::filesystem::path&, const std::filesystem::path&) {
  // Kept originals are not built yet, so no path is a bound link. Answering false only makes
  // the cache's path rule stricter: such a link is then refused like any other outside path.
  return false;
}

std::optional<std::pair<std::filesystem::path, std::uint64_t>> source_for_key(const std::filesystem::path&,
                                                                              std::string_view) {
  // No original is registered under a key until kept originals are built: the cached-source
  // lookups go on to the blob store, as they do for any key without one.
  return std::nullopt;
}

}  // namespace marlow::local_originals
