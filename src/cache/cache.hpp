// The cache root and the file helpers every module writes through: the one document writer
// (`atomic_write`), folder creation, the short key hash, tree walks and removal that never
// descend through a link, and the path rule for what the main window may name. Also the page
// command `cache_read_file`; `cache_status` sits in cache_status.hpp, above the store it
// measures. Keeps no state; paths are worked out anew.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include <exception>

#include <fmt/format.h>

#include "core/atomic_write.hpp"
#include "core/caller.hpp"
#include "core/dir_fd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::cache {

namespace fs = std::filesystem;

// The only top-level folders of the cache root whose files the main window may name.
inline constexpr std::array<std::string_view, 5> MEDIA_FOLDERS = {"blobs", "sources", "bakes", "videos",
                                                                  "person-cutouts"};

// The most `cache_read_file` answers in one call. The answer travels whole as base64 inside a
// JSON string through the page bridge and sits in the page's memory as one string; beyond this
// the page should use the media scheme, which streams.
inline constexpr std::uint64_t BRIDGE_READ_CAP_BYTES = 256ull * 1024 * 1024;

// The application data folder, worked out afresh: "app_data_dir unavailable: {}" without one.
core::Result<fs::path> app_data_dir();

// Runs a command's body with the current user's data folder, or answers why there is none.
template <typename Body>
auto with_data_dir(Body&& body) -> decltype(body(fs::path())) {
  auto data = app_data_dir();
  if (!data) return core::err(data.error());
  return body(*data);
}

// Runs work whose failure to finish (an exception: memory, a broken invariant) must still answer
// the page, with "{what}: {reason}".
template <typename Work>
auto finished_or(std::string_view what, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    return core::err(fmt::format("{}: {}", what, e.what()));
  }
}

// <data>/cache without creating anything.
fs::path cache_root_path(const fs::path& data_dir);
core::Result<fs::path> cache_root_path();
// <data>/cache, created with its parents when missing.
core::Result<fs::path> cache_root(const fs::path& data_dir);
core::Result<fs::path> cache_root();

// A store's root folder with its parents; error "create {what} {dir}: {}".
core::Result<fs::path> make_root(const fs::path& dir, std::string_view what);

// The one document writer and its folder creation live in core (core/atomic_write.hpp); the
// cache names them too, as every module and test has always called them.
using core::atomic_write;
using core::atomic_write_at;
using core::ensure_dir;
using core::tmp_beside;
using core::WriteOptions;

// Folders held open and opened below one without crossing a link live in core
// (core/dir_fd.hpp); the cache names them too, as its stores and tests have always called them.
using core::DirFd;
using core::open_dir;
using core::open_dir_below;

// The first 8 bytes of the SHA-256 of the key, as 16 lower-case hex digits.
std::string hash_key(std::string_view key);

// 1 to 8 lower-case ASCII letters and digits from the last path segment of an address,
// "bin" when none can be taken.
std::string safe_extension_from_url(std::string_view address);

// Pages of the main window, and remote pages (the editor's origin) in any window, may only
// name media files inside the cache (or a kept original's link); the program's own pages in
// the other windows pass. The error is always "not a cached media file".
core::Status main_window_media_path(const fs::path& data_dir, const core::Caller& caller, const fs::path& path);

// ---- tree walks ----

// One item met by a walk: its folder (open), its name, its own metadata (a link is never
// followed), its depth (1 for the walked folder's own items).
struct WalkItem {
  int dir_fd;
  const char* name;
  const struct stat& st;
  int depth;
};

// Folders deeper than this below a walk's start are not walked (nor counted).
inline constexpr int MAX_WALK_DEPTH = 256;

// Items a walk leaves out, each with everything below it.
using WalkSkip = std::function<bool(const WalkItem&)>;
using WalkVisit = std::function<void(const WalkItem&)>;

// Visits every item below `folder` that is not a folder: files, links (never walked, whatever
// they point at) and anything else; folders are walked into, never through a link. Items that
// `skip` accepts are left out with everything below them. Folders that cannot be listed and
// items that cannot be read are passed over.
void walk_files(const fs::path& folder, const WalkSkip& skip, const WalkVisit& visit);
// The same over an open folder (the descriptor stays the caller's).
void walk_files_at(int dirfd, const WalkSkip& skip, const WalkVisit& visit);
// The same over an open folder that the walk takes over.
void walk_files_in(DirFd folder, const WalkSkip& skip, const WalkVisit& visit);

// Removes a file, a link (the link itself) or a folder with everything below it. Never descends
// through a link: a link met anywhere is removed as a link, its target untouched. True when
// the path is gone.
bool remove_tree(const fs::path& path);
// The same for a name in an open folder.
bool remove_at(int dirfd, const char* name);
// The same for a path below a trusted root, reached without crossing a link on the way: a path
// that leads through a link removes nothing. False for the root itself and paths outside it.
bool remove_below(const fs::path& root, const fs::path& path);

// True when `path` lies below `root` (component-wise, lexically) and is not the root itself.
bool lies_below(const fs::path& path, const fs::path& root);

// ---- records ----

// Parses a JSON document that must be an object or an array; an object must not repeat a
// member at its top level ("duplicate field `{}`").
core::Result<core::Json> parse_record(std::string_view text);

// ---- commands ----

struct ReadResult {
  std::string b64;
  std::uint64_t bytes = 0;

  core::Json to_json() const;
};

// Body of `cache_read_file` (run it on the blocking pool).
core::Result<ReadResult> cache_read_file(const fs::path& data_dir, const core::Caller& caller, const std::string& path);
// The same with the answer cap given (tests).
core::Result<ReadResult> cache_read_file_capped(const fs::path& data_dir, const core::Caller& caller,
                                                const std::string& path, std::uint64_t cap);

// The page commands, as the command table binds them: the calling page, the arguments.
namespace command {
core::Result<ReadResult> cache_read_file(const core::Caller& caller, const std::string& path);
}  // namespace command

}  // namespace marlow::cache
