// The program installed the way `cmake --install` installs it, into a temporary prefix: the
// installed program runs and finds its own identity and tools from where it lives, the desktop
// entry is valid and starts the link an update swaps, the test utilities stay out, and the
// uninstall removes exactly what the install put down.
#include <gtest/gtest.h>

#include "account/update_install.hpp"
#include "support/testkit.hpp"

namespace marlow {
namespace {
namespace fs = std::filesystem;

TEST(InstalledTree, InstallRunsFromThePrefixAndUninstallRemovesExactlyIt) {
  testkit::TempDir dir;
  const fs::path prefix = dir / "prefix with space";
  fs::create_directories(prefix / "bin");
  testkit::write_file(prefix / "bin" / "someone-elses-tool", "keep me");
  auto installed = testkit::run({MARLOW_CMAKE_COMMAND, "--install", MARLOW_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;

  const fs::path launcher = prefix / "bin" / "marlow-desktop";
  ASSERT_TRUE(fs::is_symlink(launcher));
  auto version = testkit::run({launcher.string(), "--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out.rfind("Marlow ", 0), 0u) << version.out;
  EXPECT_EQ(version.out, testkit::run({(testkit::stage_dir() / "bin" / "marlow-desktop").string(), "--version"}).out);

  // The layout an update needs, found from the installed program's real path.
  const fs::path real = fs::canonical(launcher);
  auto layout = update_install::layout_for_exe(real);
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->prefix, fs::canonical(prefix));
  EXPECT_EQ(update_install::current_release(*layout), layout->running);

  // A tool staged beside the program runs from the installed tree.
  const fs::path tools = layout->root / "current/lib/marlow/resources/trimhall";
  EXPECT_TRUE(fs::is_directory(tools / "runtime" / "bin"));
  auto tool = testkit::run({(tools / "sidecar" / "wordpaint").string()});
  EXPECT_NE(tool.exit_code, 127) << tool.err;
  EXPECT_NE(tool.out.find("__TRIMHALL_WORDPAINT__"), std::string::npos) << tool.out << tool.err;
  EXPECT_FALSE(fs::exists(layout->root / "current/bin/marlow-ipc"));

  const fs::path entry = prefix / "share/applications/com.fenwick.marlow.desktop";
  auto valid = testkit::run({"desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  const std::string text = testkit::read_file(entry);
  EXPECT_NE(text.find("\nExec=" + launcher.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=com.fenwick.marlow\n"), std::string::npos);
  EXPECT_NE(text.find("\nStartupWMClass=com.fenwick.marlow\n"), std::string::npos);
  EXPECT_EQ(testkit::read_file(prefix / "share/icons/hicolor/scalable/apps/com.fenwick.marlow.svg"),
            testkit::read_file(testkit::source_dir() / "icons/com.fenwick.marlow.svg"));

  // Installing again over the installed tree keeps it whole.
  auto again = testkit::run({MARLOW_CMAKE_COMMAND, "--install", MARLOW_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(testkit::run({launcher.string(), "--version"}).out, version.out);

  auto removed = testkit::run({(testkit::source_dir() / "scripts/uninstall").string(), prefix.string()});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(launcher)));
  EXPECT_FALSE(fs::exists(prefix / "lib/com.fenwick.marlow"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(testkit::read_file(prefix / "bin" / "someone-elses-tool"), "keep me");
}

TEST(InstalledTree, UninstallLeavesAPrefixItDidNotInstallAlone) {
  testkit::TempDir dir;
  const fs::path prefix = dir / "p";
  fs::create_directories(prefix / "lib/com.fenwick.marlow");
  fs::create_directories(prefix / "bin");
  // A launcher that is not the install's link, and a list naming paths outside the prefix.
  testkit::write_file(prefix / "bin" / "marlow-desktop", "#!/bin/sh\n");
  testkit::write_file(dir / "outside", "x");
  testkit::write_file(prefix / "lib/com.fenwick.marlow/installed-files.txt", "../outside\n/etc/hostname\n");
  auto refused = testkit::run({(testkit::source_dir() / "scripts/uninstall").string(), prefix.string()});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_TRUE(fs::exists(prefix / "bin" / "marlow-desktop"));

  fs::remove(prefix / "bin" / "marlow-desktop");
  auto ran = testkit::run({(testkit::source_dir() / "scripts/uninstall").string(), prefix.string()});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_TRUE(fs::exists(dir / "outside"));
  EXPECT_TRUE(fs::exists("/etc/hostname"));
  auto nothing = testkit::run({(testkit::source_dir() / "scripts/uninstall").string(), (dir / "empty").string()});
  EXPECT_NE(nothing.exit_code, 0);
}

}  // namespace
}  // namespace marlow
