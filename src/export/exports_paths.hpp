// What the ledger, the names and the destinations of exports share about paths (not for other
// modules).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/encoding.hpp"

namespace marlow::exports {

// A path as the ledger and the page see it: invalid UTF-8 replaced.
inline std::string text_of(const std::filesystem::path& p) { return core::to_valid_utf8(p.string()); }

// Something is at the path (a dangling link counts).
inline bool occupied(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace marlow::exports
