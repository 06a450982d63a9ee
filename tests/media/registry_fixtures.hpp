// A file of the test's own entered into the registry as it is on disk, without the media checks
// of a real registration: for tests of what is served or made from registered files.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "media/editor_local.hpp"

namespace marlow::media_test {

inline editor_local::NewFile as_is(const std::filesystem::path& path, const std::string& content_type,
                                   const std::string& fingerprint) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  editor_local::NewFile f;
  f.path = std::filesystem::canonical(path).string();
  f.name = path.filename().string();
  f.kind = "video";
  f.content_type = content_type;
  f.fingerprint = fingerprint;
  const auto stamp = editor_local::stamp_of(st);
  f.bytes = stamp ? stamp->bytes : 0;
  f.modified_ms = stamp ? stamp->modified_ms : 0;
  f.dev = static_cast<std::int64_t>(st.st_dev);
  f.ino = static_cast<std::uint64_t>(st.st_ino);
  return f;
}

// as_is, registered for the project; answers the token.
inline std::string register_as_is(const std::string& project, const std::filesystem::path& path,
                                  const std::string& content_type, const std::string& fingerprint) {
  auto& store = editor_local::global_store();
  std::lock_guard lock(store.lock());
  return store.register_file(project, as_is(path, content_type, fingerprint));
}

}  // namespace marlow::media_test
