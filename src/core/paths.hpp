// Where the program lives and keeps its files: the executable, the per-user data, cache and
// state folders (XDG), the application identifier.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace marlow::core {

inline constexpr const char* APP_ID = "com.fenwick.marlow";

// The running executable, as the kernel reports it.
std::optional<std::filesystem::path> exe_path();
// The install's resource folder, <exe>/../lib/marlow/resources (whether or not it exists), for
// an executable at `exe`; nothing when no such parent can be formed.
std::optional<std::filesystem::path> resource_dir_for_exe(const std::filesystem::path& exe);
// The same for the running executable.
std::optional<std::filesystem::path> resource_dir();
// $XDG_DATA_HOME/com.fenwick.marlow (default ~/.local/share/...); nothing without HOME.
std::optional<std::filesystem::path> app_data_dir();
// $XDG_CACHE_HOME/com.fenwick.marlow (default ~/.cache/...); nothing without HOME.
std::optional<std::filesystem::path> app_cache_dir();
// $XDG_STATE_HOME/com.fenwick.marlow/logs (default ~/.local/state/...).
std::optional<std::filesystem::path> app_log_dir();
// An XDG user folder ("DOWNLOAD", "DESKTOP", "VIDEOS", ...) as user-dirs.dirs in
// $XDG_CONFIG_HOME names it, else the usual folder under HOME ("Downloads", "Desktop",
// "Videos"); nothing without HOME. The folder need not exist.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view name);

}  // namespace marlow::core
