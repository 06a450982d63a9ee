#include "config/asset_scope.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/paths.hpp"

namespace marlow::asset_scope {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

std::optional<fs::path> expand(std::string_view pattern_folder) {
  if (pattern_folder.starts_with("$")) {
    auto slash = pattern_folder.find('/');
    auto base =
        variable_folder(pattern_folder.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    if (!base) return std::nullopt;
    if (slash == std::string_view::npos) return *base;
    return *base / fs::path(std::string(pattern_folder.substr(slash + 1)));
  }
  if (pattern_folder.empty() || pattern_folder.front() != '/') return std::nullopt;
  return fs::path(std::string(pattern_folder));
}

// The part of `file` below `folder`, or nothing when it is not below it.
std::optional<fs::path> below(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return std::nullopt;
  }
  fs::path rest;
  for (; f != file.end(); ++f) rest /= *f;
  if (rest.empty()) return std::nullopt;  // the folder itself is not a file below it
  return rest;
}

bool hidden_on_the_way(const fs::path& rest) {
  for (const auto& part : rest)
    if (part.string().starts_with(".")) return true;
  return false;
}

}  // namespace

std::optional<fs::path> variable_folder(std::string_view variable) {
  if (variable == "HOME") {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return std::nullopt;
    return fs::path(home);
  }
  if (variable == "TEMP") {
    std::error_code ec;
    fs::path t = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    return t;
  }
  if (variable == "DOWNLOAD") return core::xdg_user_dir("DOWNLOAD");
  if (variable == "DESKTOP") return core::xdg_user_dir("DESKTOP");
  if (variable == "MOVIE") return core::xdg_user_dir("VIDEOS");
  return std::nullopt;
}

Scope Scope::from_patterns(const std::vector<std::string>& patterns) {
  Scope s;
  for (const auto& p : patterns) {
    std::string_view text = p;
    const bool tree = text.ends_with("/**");
    if (tree) text.remove_suffix(3);
    auto folder = expand(text);
    if (!folder) continue;
    auto real = resolved(*folder);
    if (!real) continue;
    (tree ? s.folders_ : s.files_).push_back(*real);
  }
  return s;
}

core::Result<fs::path> Scope::admit(const fs::path& requested, bool local_page) const {
  if (!local_page) return core::err("the asset protocol serves the program's own pages only");
  if (!requested.is_absolute()) return core::err(fmt::format("not an absolute path: {}", requested.string()));
  auto real = resolved(requested);
  if (!real) return core::err(fmt::format("no such file: {}", requested.string()));
  for (const auto& f : files_)
    if (*real == f) return *real;
  for (const auto& folder : folders_) {
    auto rest = below(*real, folder);
    if (rest && !hidden_on_the_way(*rest)) return *real;
  }
  return core::err(fmt::format("outside the asset scope: {}", requested.string()));
}

}  // namespace marlow::asset_scope
