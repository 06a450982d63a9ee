#include "core/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace marlow::core {
namespace fs = std::filesystem;
namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_base(const char* var, const char* home_relative) {
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  return fs::path(home) / home_relative;
}

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  return fs::path(home);
}

const char* default_user_dir(std::string_view name) {
  if (name == "DOWNLOAD") return "Downloads";
  if (name == "DESKTOP") return "Desktop";
  if (name == "VIDEOS") return "Videos";
  if (name == "MUSIC") return "Music";
  if (name == "PICTURES") return "Pictures";
  if (name == "DOCUMENTS") return "Documents";
  return nullptr;
}

}  // namespace

std::optional<fs::path> exe_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<fs::path> resource_dir_for_exe(const fs::path& exe) {
  if (!exe.is_absolute()) return std::nullopt;
  fs::path bin = exe.parent_path();
  if (bin.empty() || bin == exe || bin == bin.root_path()) return std::nullopt;
  return bin.parent_path() / "lib" / "marlow" / "resources";
}

std::optional<fs::path> resource_dir() {
  auto exe = exe_path();
  if (!exe) return std::nullopt;
  return resource_dir_for_exe(*exe);
}

std::optional<fs::path> app_data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / APP_ID;
}

std::optional<fs::path> app_cache_dir() {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  return *base / APP_ID;
}

std::optional<fs::path> app_log_dir() {
  auto base = xdg_base("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / APP_ID / "logs";
}

std::optional<fs::path> xdg_user_dir(std::string_view name) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  // user-dirs.dirs lines read XDG_<NAME>_DIR="$HOME/Folder" or an absolute path.
  if (auto config = xdg_base("XDG_CONFIG_HOME", ".config")) {
    std::ifstream in(*config / "user-dirs.dirs");
    const std::string key = "XDG_" + std::string(name) + "_DIR=";
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(key)) continue;
      std::string value = line.substr(key.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.starts_with("$HOME/")) return *home / value.substr(6);
      if (value == "$HOME") return *home;
      if (!value.empty() && value.front() == '/') return fs::path(value);
    }
  }
  const char* fallback = default_user_dir(name);
  if (!fallback) return std::nullopt;
  return *home / fallback;
}

}  // namespace marlow::core
