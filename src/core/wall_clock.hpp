// The wall clock as the stored records write it: whole milliseconds since the Unix epoch, never
// below zero (a clock set before 1970 reads 0 rather than wrapping into the far future).
#pragma once

#include <chrono>
#include <cstdint>

namespace marlow::core {

inline std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point at) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

inline std::uint64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

}  // namespace marlow::core
