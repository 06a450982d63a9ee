#include "clip_workspace/render_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/desktop/downloads_folder.hpp"

namespace marlow::clip_workspace {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;

namespace {

// What numbering adds to a name at most: " (999)".
constexpr std::size_t NUMBER_BYTES = 6;
// The shortest name the cut leaves: one byte of stem and ".mp4".
constexpr std::size_t MIN_NAME_BYTES = 5;

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool ends_with_mp4(std::string_view name) {
  return name.size() >= 4 && core::ascii_lower(name.substr(name.size() - 4)) == ".mp4";
}

// The name split at its last dot; a name whose only dot leads is all stem, with ".mp4".
std::pair<std::string, std::string> stem_and_ext(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ".mp4"};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

}  // namespace

std::string out_file_name(std::string_view requested, std::size_t max_bytes) {
  const std::string text = core::to_valid_utf8(requested);
  std::string_view last = text;
  if (const auto cut = last.find_last_of("/\\"); cut != std::string_view::npos) last = last.substr(cut + 1);
  std::string name;
  for (char32_t cp : core::utf8_code_points(last).value_or(std::u32string{})) {
    if (!is_control(cp)) core::append_utf8(name, cp);
  }
  const auto first = name.find_first_not_of('.');
  name.erase(0, first == std::string::npos ? name.size() : first);
  name = std::string(core::trim_unicode(name));
  if (name.empty()) return DEFAULT_OUT_NAME;
  if (!ends_with_mp4(name)) name += ".mp4";
  max_bytes = std::max(max_bytes, MIN_NAME_BYTES);
  if (name.size() > max_bytes) {
    // A page may send megabytes: keep the start of the stem and the extension's own spelling.
    const std::string ext = name.substr(name.size() - 4);
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
    name = std::string(stem.substr(0, core::char_boundary_floor(stem, max_bytes - ext.size()))) + ext;
  }
  return name;
}

fs::path out_candidate(const fs::path& folder, std::string_view name, int n) {
  if (n == 0) return folder / std::string(name);
  const auto [stem, ext] = stem_and_ext(name);
  return folder / fmt::format("{} ({}){}", stem, n, ext);
}

core::Result<fs::path> resolve_out_path_in(const fs::path& folder, std::string_view requested) {
  const std::string name = out_file_name(requested);
  for (int n = 0; n < desktop::CANDIDATES; ++n) {
    const fs::path candidate = out_candidate(folder, name, n);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    // Only a name nothing occupies is free: a folder that cannot be read hides what it holds.
    if (errno == ENOENT) return candidate;
    return core::err(fmt::format("Could not check {}: {}", core::glance(candidate.string(), 4096),
                                 std::error_code(errno, std::generic_category()).message()));
  }
  return core::err(std::string(desktop::ALL_TAKEN));
}

core::Result<fs::path> resolve_out_path(std::string_view requested) {
  auto folder = desktop::downloads_folder();
  if (!folder) return core::err(std::string(desktop::NO_DOWNLOADS_FOLDER));
  return resolve_out_path_in(*folder, requested);
}

core::Result<desktop::CreatedFile> claim_out_path_in(const fs::path& folder, std::string_view requested,
                                                     const desktop::SiblingForms& siblings) {
  // Room for " (999)" and for the longest hidden name a renderer makes of the claimed one.
  const std::size_t beside = NUMBER_BYTES + desktop::sibling_bytes(siblings);
  if (beside + MIN_NAME_BYTES > desktop::NAME_BYTES_MAX)
    return core::err(std::string("the render's own files beside the clip leave no room for its name"));
  const std::string name = out_file_name(requested, std::min(OUT_NAME_MAX, desktop::NAME_BYTES_MAX - beside));
  return desktop::create_first_free(
      desktop::CANDIDATES, [&](int n) { return out_candidate(folder, name, n); }, desktop::ALL_TAKEN);
}

core::Result<desktop::CreatedFile> claim_out_path(std::string_view requested) {
  auto folder = desktop::downloads_folder();
  if (!folder) return core::err(std::string(desktop::NO_DOWNLOADS_FOLDER));
  return claim_out_path_in(*folder, requested);
}

}  // namespace marlow::clip_workspace
