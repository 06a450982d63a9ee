#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_io.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;

TEST(FileIo, RegularFilesAreReadWholeAndNothingElseIs) {
  testkit::TempDir dir;
  testkit::write_file(dir / "small", "hello");
  testkit::write_file(dir / "empty", "");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "small", dir / "link");
  {
    std::FILE* f = std::fopen((dir / "sparse").c_str(), "w");
    ASSERT_EQ(::ftruncate(::fileno(f), 1 << 20), 0);
    std::fclose(f);
  }
  struct Case {
    fs::path path;
    std::size_t max;
    std::optional<std::string> bytes;
    std::string error;
  } cases[] = {
      {dir / "small", 5, "hello", ""},
      {dir / "small", 4, std::nullopt, "the file is too large"},
      {dir / "empty", 0, "", ""},
      {dir / "link", 100, "hello", ""},  // the caller named it: a link to a file is that file
      {dir / "folder", 100, std::nullopt, "not a regular file"},
      {dir / "fifo", 100, std::nullopt, "not a regular file"},  // answered at once, no writer awaited
      {"/dev/zero", 100, std::nullopt, "not a regular file"},
      {dir / "sparse", 1000, std::nullopt, "the file is too large"},
      {dir / "missing", 100, std::nullopt, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = core::read_regular_file(c.path, c.max);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
}
