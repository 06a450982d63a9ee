// How much memory this machine has, measured once per process and kept with the fixed floor the
// heavy local work is sized for (16 GB): the start-up log line and the page command
// `machine_profile` read the same profile. The size is the memory the kernel finds present (its
// own reservations included), as it is: a machine whose modules add up to 16 GB but whose
// firmware keeps part of them reads a little under 16 GiB and is below the floor, never rounded
// up past it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace marlow::machine {

inline constexpr std::uint64_t GIB = 1ull << 30;
inline constexpr std::uint64_t FLOOR_GB = 16;
inline constexpr std::uint64_t FLOOR_BYTES = FLOOR_GB * GIB;

struct MachineProfile {
  std::optional<std::uint64_t> ram_bytes;
  std::optional<std::uint64_t> ram_gb;  // rounded to the nearest whole GiB
  std::uint64_t floor_gb = FLOOR_GB;
  bool below_floor = false;  // the exact size against 16 GiB; false when unknown

  // {ram_bytes, ram_gb, floor_gb, below_floor}, nulls for an unknown size.
  core::Json to_json() const;
  bool operator==(const MachineProfile&) const = default;
};

// The profile of a memory size (nothing: unknown).
MachineProfile profile_for(std::optional<std::uint64_t> ram_bytes);

// An unsigned decimal after trimming white space: an optional "+", then at most 19 digits; a lone
// sign or any other character gives nothing.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// The memory /proc/zoneinfo describes: the pages present in every zone (reserved ones included)
// times the page size, exactly. What firmware and integrated graphics keep before the kernel
// starts is not in it. Nothing when no zone reports its pages.
std::optional<std::uint64_t> installed_bytes_from_zoneinfo(std::string_view zoneinfo, std::uint64_t page_size);

// /proc/zoneinfo as above; else the physical pages sysconf reports, exactly.
std::optional<std::uint64_t> physical_memory_bytes();

// The process-wide profile, measured on first use (concurrent first callers wait for the one
// measurement) and never again.
const MachineProfile& profile();

// "[machine] ram_gb={} floor_gb={} below_floor={}", "unknown" for an unknown size.
std::string log_line(const MachineProfile& profile);

// The page command `machine_profile`.
core::Json machine_profile();

}  // namespace marlow::machine
