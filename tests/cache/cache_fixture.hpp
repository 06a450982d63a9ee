// A fresh HOME with the application data folder and the cache root made, and small helpers to
// plant files of a given size and age in it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/cache.hpp"
#include "cache/cache_tree.hpp"
#include "support/testkit.hpp"

namespace marlow::cache_test {

namespace fs = std::filesystem;

class CacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data = *cache::app_data_dir();
    root = *cache::cache_root(data);
  }

 public:
  // A file of `size` bytes without writing them (sizes are what the cache measures).
  static void sized_file(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }

  static void set_mtime(const fs::path& p, std::int64_t sec, bool follow = true) {
    timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  static std::int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec;
  }

  static bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }

 protected:
  testkit::ScopedHome home;
  fs::path data;
  fs::path root;
};

}  // namespace marlow::cache_test
