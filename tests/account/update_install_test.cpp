// Installing a verified release archive into an installed tree: what a release may hold, the
// checks on the unpacked tree, the switch of `current`, the clean-up of leftovers, and a child
// killed at random while it installs over and over (`current` always names a whole release).
#include "account/update_install.hpp"

#include <chrono>
#include <functional>
#include <csignal>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

#include "core/child.hpp"
#include "support/testkit.hpp"
#include "tests/account/update_fixture.hpp"

namespace marlow {
namespace {
namespace fs = std::filesystem;
using update_test::InstalledTree;
using update_test::make_archive;
using update_test::release_entries;

semver::Version v(const char* text) { return *semver::parse(text); }

TEST(UpdateInstall, AWholeReleaseBecomesCurrentOnceItStartsAndTheRunningOneStays) {
  InstalledTree tree("1.0.0");
  ASSERT_EQ(tree.launched(), "Marlow 1.0.0\n");
  const fs::path archive = tree.scratch() / "r.tar.gz";
  // Odd but harmless names, links that stay inside, and entries without their folders' own.
  auto entries = release_entries("1.1.0");
  entries.push_back({{"name", "./lib/-leading-dash"}, {"type", "file"}, {"data", "dash"}});
  entries.push_back({{"name", "lib/new\nline"}, {"type", "file"}, {"data", "newline"}});
  entries.push_back({{"name", "lib/a//b/./c"}, {"type", "file"}, {"data", "c"}});
  entries.push_back(
      {{"name", "lib/marlow/libx.so"}, {"type", "symlink"}, {"target", "resources/trimhall/runtime/bin/tool"}});
  make_archive(archive, entries);

  auto st = update_install::install(tree.layout(), archive, v("1.1.0"), v("1.0.0"));
  ASSERT_TRUE(st) << st.error();
  // On trial: the launcher still runs the release before until the new one has come up.
  EXPECT_EQ(fs::read_symlink(tree.root() / "current"), "releases/1.0.0");
  EXPECT_EQ(tree.launched(), "Marlow 1.0.0\n");
  auto started = update_install::layout_for_exe(tree.layout().program_of("1.1.0"));
  ASSERT_TRUE(started) << started.error();
  const auto end = update_install::settle_trial(*started);
  EXPECT_EQ(end.kind, update_install::TrialEnd::Kind::Started);
  EXPECT_EQ(end.error, "");
  EXPECT_EQ(fs::read_symlink(tree.root() / "current"), "releases/1.1.0");
  EXPECT_EQ(tree.launched(), "Marlow 1.1.0\n");
  EXPECT_EQ(tree.releases(), (std::vector<std::string>{"1.0.0", "1.1.0"}));
  // A tool of the new release runs from where the program finds it.
  auto tool = testkit::run({(tree.root() / "current/lib/marlow/resources/trimhall/runtime/bin/tool").string()});
  EXPECT_EQ(tool.out, "tool\n");
  const fs::path rel = tree.root() / "releases/1.1.0";
  EXPECT_EQ(testkit::read_file(rel / "lib/-leading-dash"), "dash");
  EXPECT_EQ(testkit::read_file(rel / "lib/new\nline"), "newline");
  EXPECT_EQ(testkit::read_file(rel / "lib/a/b/c"), "c");
  EXPECT_EQ(fs::read_symlink(rel / "lib/marlow/libx.so"), "resources/trimhall/runtime/bin/tool");

  // A new release that cannot start sends the launcher back to the one that ran until now.
  ASSERT_TRUE(update_install::point_current(tree.layout(), tree.layout().running));
  EXPECT_EQ(tree.launched(), "Marlow 1.0.0\n");
  for (const char* missing : {"9.9.9", "", ".", "..", "1.0.0/bin"}) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(update_install::point_current(tree.layout(), missing));
    EXPECT_EQ(tree.launched(), "Marlow 1.0.0\n");
  }
  struct stat st_plist {};
  ASSERT_EQ(::stat((tree.root() / "releases/1.1.0/lib/marlow/Info.plist").c_str(), &st_plist), 0);
  EXPECT_EQ(st_plist.st_mode & 07777, 0644u);
}

TEST(UpdateInstall, HostileOrWrongArchivesLeaveTheInstallAsItWas) {
  InstalledTree tree("1.0.0");
  const fs::path outside = tree.scratch() / "outside";
  fs::create_directories(outside);
  using core::Json;
  auto with = [](Json entries, Json extra) {
    entries.push_back(std::move(extra));
    return entries;
  };
  const Json base = release_entries("1.1.0");
  struct Row {
    const char* what;
    Json entries;
    const char* refusal;
    const char* offered = "1.1.0";
  };
  const std::string abs_name = (outside / "abs").string();
  const Row rows[] = {
      {"climbing out", with(base, {{"name", "../../x"}, {"type", "file"}, {"data", "x"}}), "\"..\""},
      {"climbing out in the middle", with(base, {{"name", "lib/../../y"}, {"type", "file"}, {"data", "y"}}), "\"..\""},
      {"an absolute name", with(base, {{"name", abs_name}, {"type", "file"}, {"data", "x"}}), "absolute name"},
      {"a link to /etc", with(base, {{"name", "lib/etc"}, {"type", "symlink"}, {"target", "/etc"}}), "absolute path"},
      {"a link climbing out", with(base, {{"name", "lib/up"}, {"type", "symlink"}, {"target", "../../../outside"}}),
       "outside the release"},
      {"a file written through a link of the archive",
       with(with(base, {{"name", "lib/here"}, {"type", "symlink"}, {"target", "marlow"}}),
            {{"name", "lib/here/x"}, {"type", "file"}, {"data", "x"}}),
       "not a plain folder"},
      {"a hard link", with(base, {{"name", "lib/hard"}, {"type", "hardlink"}, {"target", "bin/marlow-desktop"}}),
       "hard link"},
      {"a character device", with(base, {{"name", "lib/null"}, {"type", "chr"}}), "a device"},
      {"a block device", with(base, {{"name", "lib/disk"}, {"type", "blk"}}), "a device"},
      {"a FIFO", with(base, {{"name", "lib/fifo"}, {"type", "fifo"}}), "a FIFO"},
      {"a set-user-id program", with(base, {{"name", "bin/suid"}, {"type", "file"}, {"mode", "4755"}, {"data", "x"}}),
       "set-id"},
      {"a set-group-id folder", with(base, {{"name", "lib/sgid/"}, {"type", "dir"}, {"mode", "2755"}}), "set-id"},
      {"the same file twice", with(base, {{"name", "bin/marlow-desktop"}, {"type", "file"}, {"data", "again"}}),
       "File exists"},
      {"100,000 entries", with(base, {{"type", "many"}, {"count", 100000}}), "more than 20000 entries"},
      {"a member stating 10 GB", with(base, {{"name", "lib/huge"}, {"type", "file"}, {"size", 10'000'000'000LL}}),
       "past"},
      {"a name nesting 100 deep",
       with(base, {{"name",
                    [] {
                      std::string n;
                      for (int i = 0; i < 100; ++i) n += "d/";
                      return n + "f";
                    }()},
                   {"type", "file"},
                   {"data", "x"}}),
       "nests too deep"},
      {"no program",
       Json::array({{{"name", "lib/marlow/Info.plist"}, {"type", "file"}, {"data", update_test::plist_of("1.1.0")}}}),
       "no program"},
      {"the program is a link",
       Json::array({{{"name", "bin/marlow-desktop"}, {"type", "symlink"}, {"target", "real"}},
                    {{"name", "bin/real"}, {"type", "file"}, {"mode", "0755"}, {"data", "#!/bin/sh\n"}},
                    {{"name", "lib/marlow/Info.plist"}, {"type", "file"}, {"data", update_test::plist_of("1.1.0")}}}),
       "no program"},
      {"another version inside", release_entries("1.1.0", "1.2.0"), "not the offered"},
      {"an older version offered and inside", release_entries("0.9.0"), "not newer", "0.9.0"},
      {"the running version again", release_entries("1.0.0"), "not newer", "1.0.0"},
      {"an unreadable version inside", release_entries("1.1.0", "eleven"), "not the offered"},
  };
  std::map<fs::path, Json> archives;
  for (std::size_t i = 0; i < std::size(rows); ++i)
    archives[tree.scratch() / ("bad-" + std::to_string(i) + ".tar.gz")] = rows[i].entries;
  update_test::make_archives(archives);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.what);
    const fs::path archive = tree.scratch() / ("bad-" + std::to_string(i) + ".tar.gz");
    auto st = update_install::install(tree.layout(), archive, v(r.offered), v("1.0.0"));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find(r.refusal), std::string::npos) << st.error();
    EXPECT_EQ(fs::read_symlink(tree.root() / "current"), "releases/1.0.0");
    EXPECT_EQ(tree.releases(), std::vector<std::string>{"1.0.0"});  // no incoming folder left
    EXPECT_EQ(tree.launched(), "Marlow 1.0.0\n");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(tree.root() / "x"));
    EXPECT_FALSE(fs::exists(tree.prefix() / "y"));
  }
}

TEST(UpdateInstall, WhatIsNotAGzippedTarIsRefused) {
  InstalledTree tree("1.0.0");
  const fs::path p = tree.scratch() / "in";
  struct Row {
    const char* what;
    std::function<void()> make;
  };
  const Row rows[] = {
      {"empty file", [&] { testkit::write_file(p, ""); }},
      {"text", [&] { testkit::write_file(p, "{\"version\": \"1.1.0\"}"); }},
      {"gzip cut in half",
       [&] {
         make_archive(p, release_entries("1.1.0"));
         auto bytes = testkit::read_file(p);
         testkit::write_file(p, bytes.substr(0, bytes.size() / 2));
       }},
      {"a folder", [&] { fs::create_directory(p); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to a good archive",
       [&] {
         make_archive(tree.scratch() / "good.tar.gz", release_entries("1.1.0"));
         fs::create_symlink(tree.scratch() / "good.tar.gz", p);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::error_code ec;
    fs::remove_all(p, ec);
    r.make();
    auto st = update_install::install(tree.layout(), p, v("1.1.0"), v("1.0.0"));
    EXPECT_FALSE(st);
    EXPECT_EQ(fs::read_symlink(tree.root() / "current"), "releases/1.0.0");
    EXPECT_EQ(tree.releases(), std::vector<std::string>{"1.0.0"});
  }
}

TEST(UpdateInstall, TheLayoutIsKnownOnlyInsideAnInstalledTree) {
  InstalledTree tree("1.0.0");
  EXPECT_TRUE(update_install::layout_for_exe(tree.exe()));
  EXPECT_EQ(tree.layout().prefix, tree.prefix());
  EXPECT_EQ(tree.layout().running, "1.0.0");

  struct Row {
    const char* what;
    fs::path exe;
    std::function<void()> spoil;
  };
  const fs::path stage = testkit::stage_dir() / "bin" / "marlow-desktop";
  const Row rows[] = {
      {"a build's stage", stage, [] {}},
      {"a package manager's install", "/usr/bin/marlow-desktop", [] {}},
      {"a relative path", "releases/1.0.0/bin/marlow-desktop", [] {}},
      {"current is a folder, not a link", tree.exe(),
       [&] {
         fs::remove(tree.root() / "current");
         fs::create_directory(tree.root() / "current");
       }},
      {"current points outside releases", tree.exe(),
       [&] {
         fs::remove_all(tree.root() / "current");
         fs::create_directory_symlink("/usr", tree.root() / "current");
       }},
      {"the launcher is a copy, not the link", tree.exe(),
       [&] {
         fs::remove_all(tree.root() / "current");
         fs::create_directory_symlink("releases/1.0.0", tree.root() / "current");
         fs::remove(tree.prefix() / "bin" / "marlow-desktop");
         testkit::write_file(tree.prefix() / "bin" / "marlow-desktop", "#!/bin/sh\n");
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.spoil();
    auto layout = update_install::layout_for_exe(r.exe);
    EXPECT_FALSE(layout);
  }
}

TEST(UpdateInstall, LeftoversAndOldReleasesGoButNeverTheRunningOrCurrentOne) {
  InstalledTree tree("1.0.0");
  const fs::path archive = tree.scratch() / "r.tar.gz";
  make_archive(archive, release_entries("1.1.0"));
  ASSERT_TRUE(update_install::install(tree.layout(), archive, v("1.1.0"), v("1.0.0")));
  // What crashes leave: a half-unpacked folder, a fresh link never renamed, an older release.
  fs::create_directories(tree.root() / "releases" / ".incoming-0123456789abcdef" / "bin");
  fs::create_symlink("releases/1.1.0", tree.root() / ".current-feedfacefeedface");
  fs::create_directories(tree.root() / "releases" / "0.9.0" / "bin");

  // The old program still runs (it has not restarted): both it and the new current stay.
  EXPECT_EQ(update_install::prune(tree.layout()), 3u);
  EXPECT_EQ(tree.releases(), (std::vector<std::string>{"1.0.0", "1.1.0"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree.root() / ".current-feedfacefeedface")));

  // The new one started: the one before it goes.
  auto started = update_install::layout_for_exe(tree.root() / "releases" / "1.1.0" / "bin" / "marlow-desktop");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(update_install::settle_trial(*started).kind, update_install::TrialEnd::Kind::Started);
  EXPECT_EQ(update_install::prune(*started), 1u);
  EXPECT_EQ(tree.releases(), std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(tree.launched(), "Marlow 1.1.0\n");
}

// What the launch after an install finds: the release on trial came up (it runs now), or it never
// did (the one before runs), or the record is something no install writes.
TEST(UpdateInstall, TheLaunchAfterAnInstallSettlesTheReleaseOnTrial) {
  using Kind = update_install::TrialEnd::Kind;
  struct Row {
    const char* what;
    // Arranges the tree after 1.1.0 was installed on trial; answers the release that launches.
    std::function<std::string(const InstalledTree&)> arrange;
    Kind want;
    std::string current;                    // what `current` names afterwards
    std::optional<std::string> remembered;  // the version not offered again
  };
  const fs::path record = "release-on-trial.json";
  const std::vector<Row> rows = {
      {"the new release comes up", [](const InstalledTree&) { return std::string("1.1.0"); }, Kind::Started,
       "releases/1.1.0", std::nullopt},
      {"it never came up: the next launch runs the one before",
       [](const InstalledTree&) { return std::string("1.0.0"); }, Kind::DidNotStart, "releases/1.0.0", "1.1.0"},
      {"it never came up after `current` was moved by hand",
       [](const InstalledTree& t) {
         EXPECT_TRUE(update_install::point_current(t.layout(), "1.1.0"));
         return std::string("1.0.0");
       },
       Kind::DidNotStart, "releases/1.0.0", "1.1.0"},
      {"a record that is not JSON",
       [&](const InstalledTree& t) {
         testkit::write_file(t.root() / record, "{\"release\": ");
         return std::string("1.0.0");
       },
       Kind::None, "releases/1.0.0", std::nullopt},
      {"a record nested past its bound",
       [&](const InstalledTree& t) {
         testkit::write_file(t.root() / record, std::string(10000, '[') + std::string(10000, ']'));
         return std::string("1.0.0");
       },
       Kind::None, "releases/1.0.0", std::nullopt},
      {"a record that is a folder",
       [&](const InstalledTree& t) {
         fs::remove(t.root() / record);
         fs::create_directories(t.root() / record / "x");
         return std::string("1.0.0");
       },
       Kind::None, "releases/1.0.0", std::nullopt},
      {"a record that is a link to a file elsewhere",
       [&](const InstalledTree& t) {
         testkit::write_file(t.scratch() / "elsewhere.json", R"({"release":"1.0.0","previous":"x"})");
         fs::remove(t.root() / record);
         fs::create_symlink(t.scratch() / "elsewhere.json", t.root() / record);
         return std::string("1.0.0");
       },
       Kind::None, "releases/1.0.0", std::nullopt},
      {"a record naming a path outside the releases",
       [&](const InstalledTree& t) {
         testkit::write_file(t.root() / record, R"({"release":"../../../bin","previous":"1.0.0"})");
         return std::string("1.0.0");
       },
       Kind::DidNotStart, "releases/1.0.0", "../../../bin"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    InstalledTree tree("1.0.0");
    const fs::path archive = tree.scratch() / "r.tar.gz";
    make_archive(archive, release_entries("1.1.0"));
    ASSERT_TRUE(update_install::install(tree.layout(), archive, v("1.1.0"), v("1.0.0")));
    ASSERT_TRUE(fs::is_regular_file(tree.root() / record));
    const std::string launches = r.arrange(tree);
    auto layout = update_install::layout_for_exe(tree.layout().program_of(launches));
    ASSERT_TRUE(layout) << layout.error();
    const auto end = update_install::settle_trial(*layout);
    EXPECT_EQ(end.kind, r.want);
    EXPECT_EQ(fs::read_symlink(tree.root() / "current"), r.current);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree.root() / record)));
    EXPECT_EQ(update_install::did_not_start(*layout), r.remembered);
    if (fs::exists(tree.scratch() / "elsewhere.json")) {
      EXPECT_EQ(testkit::read_file(tree.scratch() / "elsewhere.json"), R"({"release":"1.0.0","previous":"x"})");
    }
    // Settled once: the next launch finds nothing, and the clean-up keeps what runs.
    EXPECT_EQ(update_install::settle_trial(*layout).kind, Kind::None);
    update_install::prune(*layout);
    const std::string want_current = r.current.substr(std::string("releases/").size());
    EXPECT_TRUE(fs::is_directory(tree.root() / "releases" / want_current));
    EXPECT_EQ(tree.launched(), "Marlow " + want_current + "\n");
    if (r.want == Kind::DidNotStart) {
      EXPECT_EQ(tree.releases(), std::vector<std::string>{"1.0.0"});
    }
  }
}

TEST(UpdateInstall, AnInstallKilledAtAnyMomentLeavesCurrentOnAWholeRelease) {
  InstalledTree tree("1.0.0");
  const fs::path a = tree.scratch() / "a.tar.gz", b = tree.scratch() / "b.tar.gz";
  // Releases big enough that a kill lands mid-unpack now and then.
  auto big = [](const std::string& version) {
    auto e = release_entries(version);
    for (int i = 0; i < 40; ++i)
      e.push_back({{"name", "lib/marlow/resources/blob" + std::to_string(i)},
                   {"type", "file"},
                   {"data", std::string(64 * 1024, static_cast<char>('a' + i % 26))}});
    return e;
  };
  update_test::make_archives({{a, big("2.0.0")}, {b, big("3.0.0")}});
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    core::Command cmd;
    cmd.program = UPDATE_INSTALL_PROBE;
    cmd.args = {tree.exe().string(), a.string(), "2.0.0", b.string(), "3.0.0"};
    cmd.stdout_mode = core::Stdio::Null;
    cmd.stderr_mode = core::Stdio::Inherit;
    auto child = core::spawn(cmd);
    ASSERT_TRUE(child) << child.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 120)(rng)));
    ::kill(child->pid(), SIGKILL);
    (void)child->wait();
    SCOPED_TRACE(round);
    const std::string out = tree.launched();
    EXPECT_TRUE(out == "Marlow 1.0.0\n" || out == "Marlow 2.0.0\n" || out == "Marlow 3.0.0\n") << out;
    auto current = update_install::current_release(tree.layout());
    ASSERT_TRUE(current);
    EXPECT_TRUE(fs::is_regular_file(tree.root() / "releases" / *current / "lib/marlow/Info.plist"));
  }
  // The next check clears what the kills left.
  update_install::prune(tree.layout());
  for (const auto& name : tree.releases()) EXPECT_NE(name.front(), '.') << name;
}

}  // namespace
}  // namespace marlow
