// A file's time as the pages read it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace marlow::core {

// When a file last changed, in whole milliseconds since 1970 (what a page's File object reads as
// its lastModified); none for a time before 1970.
inline std::optional<std::uint64_t> modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

}  // namespace marlow::core
