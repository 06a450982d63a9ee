// The program installed the way `cmake --install` installs it, into a temporary prefix: the
// installed program runs and finds its own identity and tools from where it lives, the desktop
// entry is valid and starts the link an update swaps, the test utilities stay out, and the
// uninstall removes exactly what the install put down; and on a fresh machine the first step
// installs make before it hands over to the Makefile.
#include <gtest/gtest.h>

#include "account/update_install.hpp"
#include "core/json.hpp"
#include "support/testkit.hpp"

namespace marlow {
namespace {
namespace fs = std::filesystem;

// The command line a launcher reads from a desktop entry, read with GLib's own key-file and
// shell-quote readers (field codes: "%%" is a "%"); empty when GLib does not take the entry or
// its TryExec names no program.
std::vector<std::string> exec_argv(const fs::path& entry) {
  static constexpr const char* READER = R"PY(
import json, sys
import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib
info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
if info is None:
    print('[]'); sys.exit(0)
ok, argv = GLib.shell_parse_argv(info.get_commandline().replace('%%', '%'))
print(json.dumps(argv if ok else []))
)PY";
  auto r = testkit::run({"/usr/bin/python3", "-c", READER, entry.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out;
  auto doc = core::parse_json(r.out);
  if (doc && doc->is_array())
    for (const auto& a : *doc) out.push_back(a.get<std::string>());
  return out;
}

// Every character a launcher's command line reads specially, in the install prefix: the entry
// is valid, its Exec= is exactly the launcher's path as one argument and its TryExec= finds it.
// A prefix with a line end cannot be written into an entry and is refused. (A backslash is
// escaped too, but CMake's own file commands cannot make such a prefix.)
TEST(InstalledTree, TheDesktopEntryStartsTheLauncherWhateverThePrefixHolds) {
  testkit::TempDir dir;
  struct Row {
    const char* name;
    // GLib looks for the program before it expands "%%", so no GLib launcher starts a program
    // under a prefix holding "%", whatever the entry says; the entry still reads as one literal
    // "%" for launchers that follow the rule, and is checked as text.
    bool glib_reads = true;
  };
  const Row rows[] = {{"a b"},
                      {"q\"uote"},
                      {"back`tick"},
                      {"dol$lar"},
                      {"$HOME"},
                      {"it's"},
                      {"semi;colon & (paren) | <> * ? # ~"},
                      {"tab\there"},
                      {"-dash"},
                      {"\xc3\xa9t\xc3\xa9"},
                      {"per%cent", false},
                      {"%f", false}};
  int n = 0;
  for (const auto& [name, glib_reads] : rows) {
    SCOPED_TRACE(name);
    const fs::path prefix = dir / std::to_string(n++) / name;
    auto laid = testkit::run(
        {MARLOW_CMAKE_COMMAND, "-DCMAKE_INSTALL_PREFIX=" + prefix.string(), "-DMARLOW_APP_ID=com.fenwick.marlow",
         "-DMARLOW_VERSION=1.0.0",
         "-DMARLOW_DESKTOP_TEMPLATE=" + (testkit::source_dir() / "packaging/com.fenwick.marlow.desktop.in").string(),
         "-P", (testkit::source_dir() / "cmake/install_layout.cmake").string()});
    ASSERT_EQ(laid.exit_code, 0) << laid.err;
    // The launcher link only needs to lead to a program for TryExec.
    const fs::path release = prefix / "lib/com.fenwick.marlow/releases/1.0.0/bin";
    fs::create_directories(release);
    testkit::write_file(release / "marlow-desktop", "#!/bin/sh\n");
    fs::permissions(release / "marlow-desktop", fs::perms(0755));
    const fs::path entry = prefix / "share/applications/com.fenwick.marlow.desktop";
    auto valid = testkit::run({"desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out, "");
    if (glib_reads) {
      EXPECT_EQ(exec_argv(entry), std::vector<std::string>{(prefix / "bin/marlow-desktop").string()})
          << testkit::read_file(entry);
    } else {
      std::string doubled = (prefix / "bin/marlow-desktop").string();
      for (std::size_t at = doubled.find('%'); at != std::string::npos; at = doubled.find('%', at + 2))
        doubled.insert(at, "%");
      EXPECT_NE(testkit::read_file(entry).find("\nExec=\"" + doubled + "\"\n"), std::string::npos)
          << testkit::read_file(entry);
    }
  }
  const fs::path broken = dir / "line\nend";
  auto refused = testkit::run(
      {MARLOW_CMAKE_COMMAND, "-DCMAKE_INSTALL_PREFIX=" + broken.string(), "-DMARLOW_APP_ID=com.fenwick.marlow",
       "-DMARLOW_VERSION=1.0.0",
       "-DMARLOW_DESKTOP_TEMPLATE=" + (testkit::source_dir() / "packaging/com.fenwick.marlow.desktop.in").string(),
       "-P", (testkit::source_dir() / "cmake/install_layout.cmake").string()});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("line end"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(broken / "share/applications/com.fenwick.marlow.desktop"));
}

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
  // One quoted argument: the prefix holds a space.
  EXPECT_NE(text.find("\nExec=\"" + launcher.string() + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(exec_argv(entry), std::vector<std::string>{launcher.string()});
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
  // The folders the install made are gone with it; the one holding someone else's file stays.
  for (const char* made : {"share", "lib"}) EXPECT_FALSE(fs::exists(prefix / made)) << made;
  EXPECT_TRUE(fs::is_directory(prefix / "bin"));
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

// A real install into a prefix whose bin/ and share/applications/ were there, empty, before it
// (a fresh ~/.local often has a bin/ on the search path): installed twice and uninstalled, the
// folders the install made go and those two stay.
TEST(InstalledTree, UninstallKeepsTheFoldersThatWereThereBeforeTheInstall) {
  testkit::TempDir dir;
  const fs::path prefix = dir / "prefix";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share/applications");
  for (int round = 0; round < 2; ++round) {
    auto installed = testkit::run({MARLOW_CMAKE_COMMAND, "--install", MARLOW_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
  }
  ASSERT_TRUE(fs::is_symlink(prefix / "bin/marlow-desktop"));
  auto ran = testkit::run({(testkit::source_dir() / "scripts/uninstall").string(), prefix.string()});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(prefix / "bin/marlow-desktop")));
  EXPECT_TRUE(fs::is_directory(prefix / "bin")) << ran.out;
  EXPECT_TRUE(fs::is_directory(prefix / "share/applications")) << ran.out;
  EXPECT_FALSE(fs::exists(prefix / "share/applications/com.fenwick.marlow.desktop"));
  for (const char* made : {"lib", "share/icons"}) EXPECT_FALSE(fs::exists(prefix / made)) << made << "\n" << ran.out;
}

// The folders the install listed as its own go once empty, deepest first; a folder it did not
// list stays even when empty, a folder holding anything else stays, a listed name that leaves the
// prefix is skipped, and a link where a folder stood is never followed.
TEST(InstalledTree, UninstallTakesTheFoldersItEmptiedAndKeepsTheRest) {
  testkit::TempDir dir;
  const fs::path prefix = dir / "p";
  const fs::path root = prefix / "lib/com.fenwick.marlow";
  fs::create_directories(root / "releases/1.0.0/bin");
  fs::create_directories(prefix / "share/applications");
  fs::create_directories(prefix / "share/icons/hicolor/scalable/apps");
  fs::create_directories(prefix / "bin");
  fs::create_directories(dir / "elsewhere/apps");
  fs::create_directories(dir / "outside-empty");
  testkit::write_file(prefix / "share/applications/com.fenwick.marlow.desktop", "[Desktop Entry]\n");
  testkit::write_file(prefix / "share/applications/someone-else.desktop", "[Desktop Entry]\n");
  testkit::write_file(prefix / "share/icons/hicolor/scalable/apps/com.fenwick.marlow.svg", "<svg/>");
  fs::create_symlink("../lib/com.fenwick.marlow/current/bin/marlow-desktop", prefix / "bin/marlow-desktop");
  // A link planted where a listed entry's folder stands, to a folder that empties.
  fs::create_symlink(dir / "elsewhere", prefix / "share/linked");
  testkit::write_file(root / "installed-files.txt",
                      "share/applications/com.fenwick.marlow.desktop\n"
                      "share/icons/hicolor/scalable/apps/com.fenwick.marlow.svg\n"
                      "share/linked/apps/gone\n"
                      "bin/marlow-desktop\n"
                      "lib/com.fenwick.marlow\n");
  // bin/ was the person's own; the rest the install made (in no particular order).
  testkit::write_file(root / "installed-folders.txt",
                      "lib\nshare/icons/hicolor\nshare\nshare/icons/hicolor/scalable/apps\nshare/applications\n"
                      "share/icons\nshare/icons/hicolor/scalable\nshare/linked/apps\nshare/linked\n"
                      "../outside-empty\n" +
                          (dir / "outside-empty").string() + "\n.\n");
  auto ran = testkit::run({(testkit::source_dir() / "scripts/uninstall").string(), prefix.string()});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  for (const char* gone : {"share/icons", "lib"}) EXPECT_FALSE(fs::exists(prefix / gone)) << gone;
  EXPECT_TRUE(fs::is_directory(prefix / "bin")) << "not the install's folder";
  EXPECT_TRUE(fs::exists(prefix / "share/applications/someone-else.desktop"));
  EXPECT_TRUE(fs::is_directory(dir / "elsewhere/apps")) << "emptied through a link";
  EXPECT_TRUE(fs::is_directory(dir / "outside-empty"));
  EXPECT_TRUE(fs::is_directory(prefix));
}

// The README's first step (`./make run`) on a machine without make: as root or with sudo it installs
// make through apt-get and hands every argument over to make, in the source folder; without sudo
// it says what root has to run and runs nothing. Stand-ins for id, sudo, apt-get and make record
// what ran; the search path holds nothing else.
TEST(FreshMachine, TheFirstStepInstallsMakeThenHandsOverToIt) {
  const struct {
    const char* what;
    const char* uid;
    bool sudo, make_there;
    int exit_code;
    std::string ran;
  } rows[] = {
      {"root without make", "0", false, false, 0,
       "apt-get [-o][DPkg::Lock::Timeout=600][update][-qq]\n"
       "apt-get [-o][DPkg::Lock::Timeout=600][install][-y][-qq][--no-install-recommends][make]\n"
       "make [install][PREFIX=/opt/a b]\n"},
      {"a user with sudo", "1000", true, false, 0,
       "sudo [apt-get][-o][DPkg::Lock::Timeout=600][update][-qq]\n"
       "apt-get [-o][DPkg::Lock::Timeout=600][update][-qq]\n"
       "sudo [apt-get][-o][DPkg::Lock::Timeout=600][install][-y][-qq][--no-install-recommends][make]\n"
       "apt-get [-o][DPkg::Lock::Timeout=600][install][-y][-qq][--no-install-recommends][make]\n"
       "make [install][PREFIX=/opt/a b]\n"},
      {"a user without sudo", "1000", false, false, 1, ""},
      {"make already there", "1000", false, true, 0, "make [install][PREFIX=/opt/a b]\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    testkit::TempDir dir;
    const fs::path bin = dir / "bin", log = dir / "ran.log";
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/dirname", bin / "dirname");
    auto script = [&](const std::string& name, const std::string& body) {
      testkit::write_file(bin / name, "#!/bin/sh\n" + body);
      fs::permissions(bin / name, fs::perms::owner_all);
    };
    const std::string record = "printf '%s ' \"$(basename \"$0\")\" >> '" + log.string() +
                               "'; for a in \"$@\"; do printf '[%s]' \"$a\" >> '" + log.string() +
                               "'; done; echo >> '" + log.string() + "'\n";
    fs::create_symlink("/usr/bin/basename", bin / "basename");
    script("id", std::string("echo ") + r.uid + "\n");
    // apt-get's install of make puts the stand-in make on the path.
    script("apt-get", record + "case \" $* \" in *' install '*) /bin/cp '" + (dir / "make-stand-in").string() + "' '" +
                          (bin / "make").string() + "' ;; esac\n");
    testkit::write_file(dir / "make-stand-in", "#!/bin/sh\n" + record + "[ \"$(pwd)\" = '" +
                                                   testkit::source_dir().string() +
                                                   "' ] || echo 'not in the source folder' >&2\n");
    fs::permissions(dir / "make-stand-in", fs::perms::owner_all);
    if (r.sudo) script("sudo", record + "exec \"$@\"\n");
    if (r.make_there) fs::copy_file(dir / "make-stand-in", bin / "make");
    auto ran = testkit::run({"/bin/sh", (testkit::source_dir() / "make").string(), "install", "PREFIX=/opt/a b"},
                            {{"PATH", bin.string()}});
    EXPECT_EQ(ran.exit_code, r.exit_code) << ran.err;
    EXPECT_EQ(fs::exists(log) ? testkit::read_file(log) : "", r.ran);
    EXPECT_EQ(ran.err.find("not in the source folder"), std::string::npos);
    if (r.exit_code != 0) {
      EXPECT_NE(ran.err.find("su -c 'scripts/install-deps --packages-only'"), std::string::npos) << ran.err;
    }
  }
}

}  // namespace
}  // namespace marlow
