// The names exports take: what the page suggests made safe, and a free name beside what is there.
#include "export/exports.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "export/exports_paths.hpp"

namespace marlow::exports {

namespace {

// The stem cut on a character boundary so that stem + tail fits in a file name.
std::string fitted(std::string_view stem, std::string_view tail) {
  if (stem.size() + tail.size() <= NAME_MAX_BYTES) return std::string(stem) + std::string(tail);
  if (tail.size() >= NAME_MAX_BYTES) {
    std::string all = std::string(stem) + std::string(tail);
    return all.substr(0, core::char_boundary_floor(all, NAME_MAX_BYTES));
  }
  return std::string(stem.substr(0, core::char_boundary_floor(stem, NAME_MAX_BYTES - tail.size()))) + std::string(tail);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string without(std::string_view valid, bool (*drop)(char32_t)) {
  std::string out;
  for (char32_t c : core::utf8_code_points(valid).value_or(std::u32string()))
    if (!drop(c)) core::append_utf8(out, c);
  return out;
}

}  // namespace

// ---- names -----------------------------------------------------------------------------

std::string safe_name(std::string_view suggested, std::string_view ext) {
  // Every pass below is linear; megabytes from a page still cost only this much of them.
  if (suggested.size() > SUGGESTION_CAP_BYTES) suggested.remove_prefix(suggested.size() - SUGGESTION_CAP_BYTES);
  if (ext.size() > SUGGESTION_CAP_BYTES) ext = ext.substr(0, SUGGESTION_CAP_BYTES);
  std::string text = core::to_valid_utf8(suggested);
  if (auto cut = text.find_last_of("/\\"); cut != std::string::npos) text.erase(0, cut + 1);
  text = without(text, is_control);
  text.erase(0, text.find_first_not_of('.') == std::string::npos ? text.size() : text.find_first_not_of('.'));
  std::string name(core::trim_unicode(text));
  if (name.empty()) name = FALLBACK_STEM;

  // The extension is the page's too: a separator in it would put the file in another folder.
  std::string e = without(core::to_valid_utf8(ext), [](char32_t c) { return is_control(c) || c == '/' || c == '\\'; });
  e.erase(0, std::min(e.find_first_not_of('.'), e.size()));
  const std::string suffix = "." + e;
  const std::string lower = core::ascii_lower(name), lower_suffix = core::ascii_lower(suffix);
  const bool has_it = lower.size() >= lower_suffix.size() &&
                      lower.compare(lower.size() - lower_suffix.size(), lower_suffix.size(), lower_suffix) == 0;
  if (has_it)
    return fitted(std::string_view(name).substr(0, name.size() - suffix.size()),
                  name.substr(name.size() - suffix.size()));
  return fitted(name, suffix);
}

fs::path non_colliding(const fs::path& folder, std::string_view name) {
  const fs::path direct = folder / fs::path(std::string(name));
  if (!occupied(direct)) return direct;
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  std::string stem(has_ext ? name.substr(0, dot) : name);
  if (stem.empty() || !core::is_valid_utf8(stem)) stem = FALLBACK_STEM;
  std::string suffix;
  if (has_ext && core::is_valid_utf8(name.substr(dot + 1))) suffix = "." + std::string(name.substr(dot + 1));
  for (int n = 1; n <= 999; ++n) {
    fs::path candidate = folder / fitted(stem, fmt::format(" ({}){}", n, suffix));
    if (!occupied(candidate)) return candidate;
  }
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return folder / fitted(stem, fmt::format("-{}{}", secs < 0 ? 0 : secs, suffix));
}

}  // namespace marlow::exports
