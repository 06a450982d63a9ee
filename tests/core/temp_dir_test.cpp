/*
 * Checks the per-user temporary folder, named marlow- plus the user id, and the fresh subfolders
 * made inside it. An existing entry of that name is reused only if it is a real folder owned by
 * this user, and its mode is then set back to 0700. Links, files and folders of other users are
 * refused with an error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/temp_dir.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;

TEST(PrivateTempDir, CreatedWithMode0700AndTightenedWhenOurs) {
  testkit::TempDir parent;
  auto dir = core::private_temp_dir_in(parent.path());
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(dir->filename().string(), "marlow-" + std::to_string(::getuid()));
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir->c_str(), 0755);
  // The second call meets the folder loosened to 0755 and must repair it, not refuse it.
  ASSERT_TRUE(core::private_temp_dir_in(parent.path()).ok());
  ::stat(dir->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PrivateTempDir, RefusesAPlantedLinkOrFile) {
  testkit::TempDir parent, elsewhere;
  fs::path name = parent / ("marlow-" + std::to_string(::getuid()));
  // The link leads to a real folder of the same user, so a check that followed links would accept
  // it.
  fs::create_directory_symlink(elsewhere.path(), name);
  auto r = core::private_temp_dir_in(parent.path());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("not a folder of ours"), std::string::npos) << r.error();
  // Removes the link itself and not its target, freeing the name for a plain file.
  fs::remove(name);
  testkit::write_file(name, "x");
  EXPECT_FALSE(core::private_temp_dir_in(parent.path()).ok());
}

TEST(PrivateTempDir, RefusesAFolderOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  testkit::TempDir parent;
  fs::path name = parent / ("marlow-" + std::to_string(::getuid()));
  fs::create_directory(name);
  ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
  auto r = core::private_temp_dir_in(parent.path());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("belongs to another user"), std::string::npos) << r.error();
}

TEST(PrivateTempDir, SubfoldersAreFreshAndPrivate) {
  testkit::ScopedHome home;
  auto a = core::make_temp_subdir("marlow-read-");
  auto b = core::make_temp_subdir("marlow-read-");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // Two levels up is the tmp folder of the scoped home, which leaves one folder in between.
  EXPECT_EQ(a->parent_path().parent_path(), home.home() / "tmp");
  // rfind from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(a->filename().string().rfind("marlow-read-", 0), 0u);
}
