#include "account/machine.hpp"

#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/text.hpp"

namespace marlow::machine {
namespace {

constexpr const char* ZONEINFO = "/proc/zoneinfo";
constexpr std::uint64_t HALF_GIB = GIB / 2;
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

std::optional<std::string> read_file(const char* path) {
  auto text = core::read_file(path);
  if (!text) return std::nullopt;
  return std::move(text.value());
}

}  // namespace

core::Json MachineProfile::to_json() const {
  core::Json j = core::Json::object();
  j["ram_bytes"] = ram_bytes ? core::Json(*ram_bytes) : core::Json(nullptr);
  j["ram_gb"] = ram_gb ? core::Json(*ram_gb) : core::Json(nullptr);
  j["floor_gb"] = floor_gb;
  j["below_floor"] = below_floor;
  return j;
}

MachineProfile profile_for(std::optional<std::uint64_t> ram_bytes) {
  MachineProfile p;
  if (!ram_bytes || *ram_bytes == 0) return p;
  p.ram_bytes = *ram_bytes;
  // Nearest whole GiB without overflowing near the top of the range.
  p.ram_gb = *ram_bytes / GIB + (*ram_bytes % GIB >= HALF_GIB ? 1 : 0);
  p.below_floor = *ram_bytes < FLOOR_BYTES;
  return p;
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  const std::string valid = core::to_valid_utf8(text);
  std::string_view s = core::trim_unicode(valid);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return core::parse_decimal_u64(s);
}

std::optional<std::uint64_t> installed_bytes_from_zoneinfo(std::string_view zoneinfo, std::uint64_t page_size) {
  if (page_size == 0) return std::nullopt;
  std::uint64_t pages = 0;
  bool seen = false;
  std::istringstream lines{std::string(zoneinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value, rest;
    if (!(words >> key >> value) || key != "present" || (words >> rest)) continue;
    auto n = parse_u64_decimal(value);
    if (!n || *n > MAX - pages) return std::nullopt;
    pages += *n;
    seen = true;
  }
  if (!seen || pages == 0 || pages > MAX / page_size) return std::nullopt;
  return pages * page_size;
}

std::optional<std::uint64_t> physical_memory_bytes() {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  if (auto text = read_file(ZONEINFO)) {
    if (auto bytes = installed_bytes_from_zoneinfo(*text, static_cast<std::uint64_t>(page))) return bytes;
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return std::nullopt;
  if (static_cast<std::uint64_t>(pages) > MAX / static_cast<std::uint64_t>(page)) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

const MachineProfile& profile() {
  static const MachineProfile PROFILE = profile_for(physical_memory_bytes());
  return PROFILE;
}

std::string log_line(const MachineProfile& p) {
  return fmt::format("[machine] ram_gb={} floor_gb={} below_floor={}",
                     p.ram_gb ? fmt::format("{}", *p.ram_gb) : "unknown", p.floor_gb, p.below_floor ? "true" : "false");
}

core::Json machine_profile() { return profile().to_json(); }

}  // namespace marlow::machine
