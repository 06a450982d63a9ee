#include "config/semver.hpp"

#include <charconv>

#include <fmt/format.h>

namespace marlow::semver {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

core::Result<std::uint64_t> number(std::string_view part, const char* what) {
  if (part.empty()) return core::err(fmt::format("empty {} version number", what));
  if (!is_digits(part)) return core::err(fmt::format("unexpected character in {} version number: \"{}\"", what, part));
  if (part.size() > 1 && part[0] == '0')
    return core::err(fmt::format("invalid leading zero in {} version number", what));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || p != part.data() + part.size())
    return core::err(fmt::format("value of {} version number exceeds u64", what));
  return v;
}

core::Result<std::vector<std::string>> identifiers(std::string_view text, bool pre) {
  std::vector<std::string> out;
  for (auto id : split_dots(text)) {
    const char* what = pre ? "pre-release" : "build metadata";
    if (id.empty()) return core::err(fmt::format("empty identifier segment in {}", what));
    if (!is_identifier(id)) return core::err(fmt::format("unexpected character in {} identifier \"{}\"", what, id));
    if (pre && is_digits(id) && id.size() > 1 && id[0] == '0')
      return core::err(fmt::format("invalid leading zero in pre-release identifier \"{}\"", id));
    out.emplace_back(id);
  }
  return out;
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

core::Result<Version> parse(std::string_view text) {
  if (text.empty()) return core::err("empty string, expected a semantic version");
  std::string_view core_part = text;
  std::string_view pre_part, build_part;
  bool has_pre = false, has_build = false;
  if (auto plus = core_part.find('+'); plus != std::string_view::npos) {
    build_part = core_part.substr(plus + 1);
    core_part = core_part.substr(0, plus);
    has_build = true;
  }
  if (auto dash = core_part.find('-'); dash != std::string_view::npos) {
    pre_part = core_part.substr(dash + 1);
    core_part = core_part.substr(0, dash);
    has_pre = true;
  }
  auto parts = split_dots(core_part);
  if (parts.size() < 3)
    return core::err(fmt::format("unexpected end of input in \"{}\", expected major.minor.patch", text));
  if (parts.size() > 3)
    return core::err(fmt::format("unexpected fourth number in \"{}\", expected major.minor.patch", text));
  Version v;
  auto major = number(parts[0], "major");
  if (!major) return core::err(major.error());
  auto minor = number(parts[1], "minor");
  if (!minor) return core::err(minor.error());
  auto patch = number(parts[2], "patch");
  if (!patch) return core::err(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    auto pre = identifiers(pre_part, true);
    if (!pre) return core::err(pre.error());
    v.pre = std::move(*pre);
  }
  if (has_build) {
    auto build = identifiers(build_part, false);
    if (!build) return core::err(build.error());
    v.build = std::move(*build);
  }
  return v;
}

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

}  // namespace marlow::semver
