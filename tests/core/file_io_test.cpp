/*
 * Checks the whole-file readers against ordinary files, links, folders, FIFOs and devices in a
 * temporary folder. Readers that take a path follow links and judge what they lead to, while the
 * one that takes a folder descriptor and a name refuses a link. Failures come back as exact texts,
 * which the tests compare in full.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_io.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;

// Every reader of whole files goes through here: nothing that is not a file may make a caller
// wait (a FIFO with no writer, a device that never ends), and a link is followed only by path.
TEST(ReadFile, ReadsFilesAndRefusesEverythingElseAtOnce) {
  testkit::TempDir dir;
  testkit::write_file(dir / "doc.json", "{\"a\":1}");
  testkit::write_file(dir / "empty", "");
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // here instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "doc.json", dir / "link");
  // Following the link must not skip the type check: the target is what has to be a regular file.
  fs::create_symlink(dir / "pipe", dir / "link-to-pipe");

  struct Row {
    fs::path path;
    std::optional<std::string> text;  // none: refused with `error`
    std::string error;
  };
  const Row rows[] = {
      {dir / "doc.json", "{\"a\":1}", ""},
      {dir / "empty", "", ""},
      {dir / "link", "{\"a\":1}", ""},
      {dir / "pipe", std::nullopt, "not a regular file"},
      {dir / "link-to-pipe", std::nullopt, "not a regular file"},
      {"/dev/zero", std::nullopt, "not a regular file"},
      {"/dev/null", std::nullopt, "not a regular file"},
      {dir / "folder", std::nullopt, "Is a directory"},
      {dir / "missing", std::nullopt, "No such file or directory"},
  };
  for (const auto& row : rows) {
    auto got = core::read_file(row.path);
    // This has to be an ASSERT, since the branches below read the value or the error according to
    // what the row expects.
    ASSERT_EQ(got.ok(), row.text.has_value()) << row.path;
    if (row.text) {
      EXPECT_EQ(*got, *row.text) << row.path;
    } else {
      EXPECT_EQ(got.error(), row.error) << row.path;
    }
  }
}

TEST(ReadFile, AtANameInAFolderALinkIsRefused) {
  testkit::TempDir dir;
  testkit::write_file(dir / "doc.json", "x");
  fs::create_symlink(dir / "doc.json", dir / "link");
  // The descriptor fixes the folder, and the names below are looked up relative to it.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(*core::read_file_at(fd, "doc.json"), "x");
  auto linked = core::read_file_at(fd, "link");
  ASSERT_FALSE(linked.ok());
  // This is the system's text for ELOOP, the error that an open with O_NOFOLLOW gives when the
  // last component is a link. The link's target is readable, so the refusal is about the link
  // alone.
  EXPECT_EQ(linked.error(), "Too many levels of symbolic links");
  ::close(fd);
}

TEST(ReadFile, ABoundedReadRefusesALongerFileBeforeReadingIt) {
  testkit::TempDir dir;
  testkit::write_file(dir / "small", "hello");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  {
    std::FILE* f = std::fopen((dir / "sparse").c_str(), "w");
    // Extending the empty file gives it a size of 1 MiB without writing any data, far over the
    // limit of 1000 used below.
    ASSERT_EQ(::ftruncate(::fileno(f), 1 << 20), 0);
    std::fclose(f);
  }
  struct Case {
    fs::path path;
    // The limit is inclusive: the five bytes of "hello" pass with 5 and are refused with 4. A
    // refusal returns an error and never a shortened text.
    std::size_t max;
    std::optional<std::string> bytes;
    std::string error;
  } cases[] = {
      {dir / "small", 5, "hello", ""},
      {dir / "small", 4, std::nullopt, "the file is too large"},
      {dir / "sparse", 1000, std::nullopt, "the file is too large"},
      {dir / "fifo", 100, std::nullopt, "not a regular file"},
      {dir.path(), 100, std::nullopt, "Is a directory"},
      {dir / "missing", 100, std::nullopt, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = core::read_regular_file(c.path, c.max);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r) << c.path;
      // For a FIFO or a folder the error names the kind of file, not its size.
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
}
