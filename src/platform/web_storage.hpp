// Where the web engine keeps what it stores: its data (local storage, the editor's cookies and
// the rest of a site's data) under the program's data folder, its cache under the program's
// cache folder, never in folders named after the executable. The cookie store is a file of its
// own (SQLite, as the engine keeps it), readable by its owner only, so a sign-in to the editor
// outlives the run. Toolkit-free; the GTK backend hands these folders to the engine.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace marlow::platform::web_storage {

inline constexpr const char* FOLDER = "webkit";
inline constexpr const char* COOKIE_FILE = "cookies.sqlite";

struct Folders {
  std::filesystem::path data;     // <data folder>/webkit
  std::filesystem::path cache;    // <cache folder>/webkit
  std::filesystem::path cookies;  // <data folder>/webkit/cookies.sqlite
};

// The folders for the program's data and cache folders.
Folders folders_under(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir);
// The folders of this user (XDG data and cache homes); nothing without HOME.
std::optional<Folders> folders();

// Makes both folders (0700, the engine's own below them), reached from their parents without
// crossing a link, and the cookie file: a regular file of mode 0600, made empty when missing
// (an empty file is an empty store) and narrowed to 0600 when it was wider. Anything else where
// one of them belongs (a link, a folder, a pipe, a device) is refused with a sentence, and the
// engine then keeps nothing on disk.
core::Status prepare(const Folders& folders);

}  // namespace marlow::platform::web_storage
