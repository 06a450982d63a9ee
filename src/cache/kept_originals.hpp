// The kept originals' folder under the cache root, as the cache reads it: "local-originals/
// <media id>/" with "bound.json" (the record) and the "source.<ext>" link to the user's file, and
// "local-originals/.keys/<sha256(key)>" naming a media id per page key. Owns the layout, the
// record's form and reading, and the two questions the cache asks of it (which kept original a
// page key names; whether a path is a kept original's link). Binding, forgetting, the small
// copies and the commands are local_originals' (media). Nothing here writes, or reads through
// the link: the user's file is only looked at with stat.
//
// Why here and not in media: the cache stands below every module whose files it stores, so what it
// needs from them sits on its floor or lower. Media handing these reads to the cache at start-up
// would make the cache's answers depend on start-up order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "core/dir_fd.hpp"
#include "core/json.hpp"

namespace marlow::kept_originals {

namespace fs = std::filesystem;

inline constexpr std::string_view FOLDER = "local-originals";
inline constexpr std::string_view KEYS_FOLDER = ".keys";
inline constexpr std::string_view RECORD = "bound.json";
// A record is a few hundred bytes; anything far larger is not one of ours.
inline constexpr std::size_t RECORD_CAP = 64 * 1024;

// The record of one kept original, as "bound.json" holds it (keys in this order).
struct Bound {
  std::string media_id;
  std::string path;  // the user's file as registered (resolved, absolute)
  std::uint64_t bytes = 0;
  std::uint64_t mtime_ms = 0;
  std::uint64_t dev = 0;  // [dev, ino] = [0, 0]: no identity recorded
  std::uint64_t ino = 0;
  std::string ext;
  std::vector<std::string> keys;

  core::Json to_json() const;
};

// ---- paths (none touches the disk) ----
fs::path originals_dir(const fs::path& cache_root);
fs::path media_dir(const fs::path& cache_root, std::string_view media_id);
fs::path link_path(const fs::path& cache_root, const Bound& record);
fs::path key_file(const fs::path& cache_root, std::string_view key);

// ---- the record ----
bool valid_media_id(std::string_view media_id);
// The extension the link is named with: 1 to 8 ASCII letters and digits, lower-cased; else "mov".
std::string link_ext(const std::string& path);
// The store's folders are opened from the cache root one part at a time, never through a link:
// a link where "local-originals", ".keys" or a media folder belongs leads outside the cache.
// `rel` below "local-originals" (empty: the store itself); closed when any part is missing.
core::DirFd open_store(const fs::path& cache_root, const fs::path& rel = {});
// The record in an open media folder, when it is one of ours and names `media_id`.
std::optional<Bound> record_in(int media_fd, std::string_view media_id);
std::optional<Bound> read_record(const fs::path& cache_root, std::string_view media_id);
// Nothing while the user's file matches the record; else "file_missing" or "file_changed".
std::optional<std::string> still_there(const Bound& record);
std::uint64_t mtime_ms(const struct stat& st);

// ---- lookups for the cache ----
// The kept original named by a page key: its link (never the user's path) and recorded size.
std::optional<std::pair<fs::path, std::uint64_t>> source_for_key(const fs::path& cache_root, std::string_view key);
// True only for the "source.<ext>" link of a kept original under the given canonical root.
bool is_bound_link(const fs::path& canonical_root, const fs::path& path);

}  // namespace marlow::kept_originals
