// What the cache holds, as the page asks with `cache_status`: bytes and files of the whole
// cache root and each class's share against the default ceiling, read from the store's census
// (cache_tree). Sits above cache_tree, which itself stands on cache's file helpers. Keeps no state.
//
// What lies on disk:
//   $XDG_DATA_HOME/com.fenwick.marlow/
//     kv/<namespace>/<hash_key(key)>.json    the pages' store, {"k":..,"v":..}; never under the cache ceiling
//     cache/                                 the cache root
//       blobs/<2 hex>/<sha256>/              one folder per content: source.<ext>, .accessed, peaks-*.json
//       alias/key|url/<hash_key>.json        page key / address identity -> digest; alias/.migrated-v1
//       sources/<hash_key>/                  the older per-key layout, only shrinks
//       bakes/ videos/ sprites/ tmp/ person-cutouts/
//       local-originals/<media id>/          bound.json, source.<ext> (a link to the user's file), small.mp4,
//                                            small.<n>.part.mp4 while make n encodes
//       local-originals/.keys/<sha256(key)>  the media id a page key names
//       kv/<namespace>/                      the analysis spine's records ("perception", ...)
// Every document is written by atomic_write: ".<name>.<pid>.<16 hex>.tmp" beside the target,
// flushed, renamed. The sweep reaps such leftovers after 6 hours and evicts whole entries, oldest
// modification time first; a folder holding a ".tmp" item is being written and is never evicted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "cache/cache_tree.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::cache {

namespace fs = std::filesystem;

// `cache_status` always measures against the default ceiling.
inline constexpr std::uint64_t STATUS_CEILING_BYTES = 5'368'709'120;

struct CacheStatus {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t ceiling_bytes = 0;
  std::vector<cache_tree::ClassLine> classes;

  core::Json to_json() const;
};

// Bytes and files of the tree below the folder. Links are never walked: a link counts as a file
// of its own size, whatever it points at. A folder that cannot be listed counts nothing.
CacheStatus dir_stats(const fs::path& folder);

// Body of `cache_status`.
core::Result<CacheStatus> cache_status(const fs::path& data_dir);

// The page command, as the command table binds it.
namespace command {
core::Result<CacheStatus> cache_status();
}  // namespace command

}  // namespace marlow::cache
