// The ids of projects and media: which shapes a store takes, and the hash that names their folders.
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace marlow::core {
namespace {

TEST(Ids, ValidityAndHash) {
  struct Row {
    std::string id;
    bool valid;
  };
  const Row rows[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"a b", false},
      {"a.b", false},
      {"caf\xc3\xa9", false},
      {"Az09-_", true},
      {"a\nb", false},
      {"-lead", true},
      {std::string("a\0b", 3), false},
      {"../x", false},
  };
  for (const auto& row : rows) EXPECT_EQ(valid_id(row.id), row.valid) << row.id;
  // The same id hashes the same every run; ids differing by case do not collide.
  EXPECT_EQ(id_hash("media_1"), id_hash("media_1"));
  EXPECT_EQ(id_hash("abc"), "ba7816bf8f01cfea");
  EXPECT_NE(id_hash("Media"), id_hash("media"));
  EXPECT_EQ(id_hash(std::string(1 << 20, 'x')).size(), 16u);
}

}  // namespace
}  // namespace marlow::core
