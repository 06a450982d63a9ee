// Where the web engine keeps its data, cache and cookies: under the program's own folders, the
// folders owner-only, the cookie store a plain 0600 file reached without a link, and anything
// else planted where one of them belongs refused without touching what it points at.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/web_storage.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;
namespace web_storage = marlow::platform::web_storage;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

}  // namespace

TEST(WebStorage, TheEngineKeepsItsFilesUnderTheProgramsOwnDataAndCacheFolders) {
  testkit::ScopedHome home;
  auto f = web_storage::folders();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, home.home() / ".local/share/com.fenwick.marlow/webkit");
  EXPECT_EQ(f->cache, home.home() / ".cache/com.fenwick.marlow/webkit");
  EXPECT_EQ(f->cookies, f->data / "cookies.sqlite");
}

TEST(WebStorage, PreparedFoldersAreOwnerOnlyAndTheCookieStoreIsAPlain0600File) {
  const struct {
    const char* what;
    std::function<void(const web_storage::Folders&)> before;
  } rows[] = {
      {"nothing there yet", [](const web_storage::Folders&) {}},
      {"a store left readable by all, folders too wide",
       [](const web_storage::Folders& f) {
         fs::create_directories(f.data);
         fs::create_directories(f.cache);
         fs::permissions(f.data, fs::perms::all);
         testkit::write_file(f.cookies, "kept");
         fs::permissions(f.cookies, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testkit::TempDir dir;
    const auto f = web_storage::folders_under(dir / "data", dir / "cache");
    row.before(f);
    ::umask(022);
    auto st = web_storage::prepare(f);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(mode_of(f.data), 0700u);
    EXPECT_EQ(mode_of(f.cache), 0700u);
    EXPECT_EQ(mode_of(f.cookies), 0600u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.cookies)));
  }
  // What the store already holds stays.
  testkit::TempDir dir;
  const auto f = web_storage::folders_under(dir / "data", dir / "cache");
  fs::create_directories(f.data);
  testkit::write_file(f.cookies, "kept");
  ASSERT_TRUE(web_storage::prepare(f).ok());
  EXPECT_EQ(testkit::read_file(f.cookies), "kept");
}

TEST(WebStorage, AnythingButAPlainFileOrFolderWhereOneBelongsIsRefused) {
  const struct {
    const char* what;
    std::function<void(const web_storage::Folders&, const fs::path& elsewhere)> plant;
  } rows[] = {
      {"a link as the cookie store",
       [](const web_storage::Folders& f, const fs::path& elsewhere) {
         fs::create_directories(f.data);
         fs::create_symlink(elsewhere / "secret", f.cookies);
       }},
      {"a folder as the cookie store",
       [](const web_storage::Folders& f, const fs::path&) { fs::create_directories(f.cookies); }},
      {"a pipe as the cookie store",
       [](const web_storage::Folders& f, const fs::path&) {
         fs::create_directories(f.data);
         ASSERT_EQ(::mkfifo(f.cookies.c_str(), 0600), 0);
       }},
      {"a link as the engine's data folder",
       [](const web_storage::Folders& f, const fs::path& elsewhere) {
         fs::create_directories(f.data.parent_path());
         fs::create_symlink(elsewhere, f.data);
       }},
      {"a link as the engine's cache folder",
       [](const web_storage::Folders& f, const fs::path& elsewhere) {
         fs::create_directories(f.cache.parent_path());
         fs::create_symlink(elsewhere, f.cache);
       }},
      {"a file as the engine's data folder",
       [](const web_storage::Folders& f, const fs::path&) {
         fs::create_directories(f.data.parent_path());
         testkit::write_file(f.data, "x");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testkit::TempDir dir;
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    testkit::write_file(elsewhere / "secret", "not the engine's");
    fs::permissions(elsewhere / "secret", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const unsigned folder_mode = mode_of(elsewhere);
    const auto f = web_storage::folders_under(dir / "data", dir / "cache");
    row.plant(f, elsewhere);
    auto st = web_storage::prepare(f);
    EXPECT_FALSE(st.ok());
    // Nothing was made or changed through the link.
    EXPECT_EQ(mode_of(elsewhere / "secret"), 0604u);
    EXPECT_EQ(testkit::read_file(elsewhere / "secret"), "not the engine's");
    EXPECT_FALSE(fs::exists(elsewhere / "cookies.sqlite"));
    EXPECT_EQ(mode_of(elsewhere), folder_mode);
  }
}
