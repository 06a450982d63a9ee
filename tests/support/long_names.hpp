// Clip names near the file-name limit and the checks of what lands under them: a requested name
// of an exact length in bytes whose stem is mostly four-byte characters (so a cut at most lengths
// falls inside one), and the names a render left in a folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace marlow::testkit {

// "ab" + U+1F399 (four bytes) as often as fits + "c" to fill + ".mp4": exactly `bytes` long.
inline std::string long_clip_name(std::size_t bytes) {
  std::string stem = "ab";
  while (stem.size() + 4 + 4 <= bytes) stem += "\xF0\x9F\x8E\x99";
  while (stem.size() + 4 < bytes) stem += 'c';
  return stem + ".mp4";
}

// Every name in the folder: none longer than a file name may be, each valid UTF-8 ending in
// ".mp4", each stem the start of the requested name's stem (the cut never splits a character).
// Returns the names, sorted.
inline std::vector<std::string> landed_names(const std::filesystem::path& folder, const std::string& requested) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  const std::string whole_stem = requested.substr(0, requested.size() - 4);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(core::is_valid_utf8(name));
    EXPECT_TRUE(name.ends_with(".mp4"));
    if (!name.ends_with(".mp4")) continue;
    std::string stem = name.substr(0, name.size() - 4);
    if (stem.ends_with(")")) stem = stem.substr(0, stem.rfind(" ("));
    EXPECT_TRUE(whole_stem.starts_with(stem));
    EXPECT_GT(stem.size(), 200u);
  }
  return names;
}

}  // namespace marlow::testkit
