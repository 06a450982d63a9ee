// A run's own scratch folder: its name, names made safe inside it, argument files created
// exclusively for this user only, removal with everything in it (never through a link), and a
// planted root refused.
#include "clip_workspace/run_scratch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <set>

#include "support/testkit.hpp"

namespace marlow {
namespace {

namespace fs = std::filesystem;

// Each request goes through path() on one live run, and the answer is compared with dir() plus a
// single name, so a separator that got through would show as a longer path.
TEST(RunScratch, NamesInsideTheFolderAreMadeSafe) {
  testkit::TempDir temp;
  auto run = clip_workspace::RunScratch::make_in(temp.path(), "select");
  ASSERT_TRUE(run.ok()) << run.error();
  struct Row {
    std::string name, want;
  };
  // What follows the last slash or backslash is kept and its leading dots are dropped, so
  // "../x/./.config" ends as "config"; when nothing is left the name is "scratch". Replacement
  // goes by character, not byte: the two bytes of é become one underscore.
  const Row rows[] = {
      {"../x/./.config", "config"},
      {"...", "scratch"},
      {"", "scratch"},
      {"a b.mp4", "a_b.mp4"},
      {"..\\..\\evil.json", "evil.json"},
      {"two\nlines.json", "two_lines.json"},
      {"-rf", "-rf"},
      {"caf\u00e9.json", "caf_.json"},
      {"/", "scratch"},
  };
  for (const auto& r : rows) {
    const fs::path p = run->path(r.name);
    EXPECT_EQ(p, run->dir() / r.want) << testing::PrintToString(r.name);
    // path() only works out a name. Nothing exists there until write_file or the test itself
    // creates it.
    EXPECT_FALSE(fs::exists(p));
  }
}

TEST(RunScratch, FoldersAreNamedByLabelProcessSequenceAndClockAndNeverShared) {
  testkit::TempDir temp;
  struct Row {
    std::string label, part;
  };
  // A label is not cut at separators as a file name is: each unwanted character becomes one dash,
  // so the five characters of "../.." give five dashes. An empty label leaves the folder name
  // starting with the dash before the process id.
  const Row rows[] = {{"anglecut-plan", "anglecut-plan"},
                      {"a b/c\n\u00e9", "a-b-c--"},
                      {"", ""},
                      {"-rf\nx", "-rf-x"},
                      {"../..", "-----"}};
  for (const auto& r : rows) {
    auto run = clip_workspace::RunScratch::make_in(temp.path(), r.label);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->dir().parent_path(), temp.path() / "marlow-trimhall-run");
    // The whole name must match: label, this process's id, a sequence number of any length, then
    // exactly nineteen digits.
    const std::regex shape(std::regex_replace(r.part, std::regex("-"), "\\-") + "-" + std::to_string(::getpid()) +
                           "-[0-9]+-[0-9]{19}");
    EXPECT_TRUE(std::regex_match(run->dir().filename().string(), shape)) << run->dir();
    struct stat st {};
    ASSERT_EQ(::lstat(run->dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A label of megabytes still makes a folder.
  auto big = clip_workspace::RunScratch::make_in(temp.path(), std::string(4u << 20, 'L'));
  ASSERT_TRUE(big.ok()) << big.error();

  // Many runs at once, each with a folder of its own.
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 24; ++i) {
    runs.push_back(std::async(std::launch::async, [&] {
      auto r = clip_workspace::RunScratch::make_in(temp.path(), "select");
      // ASSERT macros return void and so cannot stand in a lambda that returns a string. A failure
      // travels back as text starting with "failed" and is checked on the test's own thread.
      if (!r) return std::string("failed: ") + r.error();
      // Held until every run made its own, so a shared name would show.
      auto arg = r->write_file("words.json", "[]");
      return arg ? r->dir().string() : std::string("failed: ") + arg.error();
    }));
  }
  std::set<std::string> dirs;
  for (auto& f : runs) {
    const std::string d = f.get();
    EXPECT_FALSE(d.starts_with("failed")) << d;
    dirs.insert(d);
  }
  // A set drops duplicates, so 24 entries prove 24 different folders.
  EXPECT_EQ(dirs.size(), 24u);
}

TEST(RunScratch, ArgumentFilesAreExclusiveAndPrivate) {
  testkit::TempDir temp;
  auto run = clip_workspace::RunScratch::make_in(temp.path(), "select");
  ASSERT_TRUE(run.ok());
  auto words = run->write_file("words.json", "{\"w\":1}");
  ASSERT_TRUE(words.ok()) << words.error();
  EXPECT_EQ(testkit::read_file(*words), "{\"w\":1}");
  struct stat st {};
  ASSERT_EQ(::lstat(words->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second file of the name, or one through a planted link, is refused and nothing is written.
  EXPECT_FALSE(run->write_file("words.json", "other").ok());
  EXPECT_EQ(testkit::read_file(*words), "{\"w\":1}");
  testkit::write_file(temp / "victim", "keep");
  // The link sits at the very path write_file will use for "edl.json", so a create that followed
  // links would overwrite the victim.
  ASSERT_EQ(::symlink((temp / "victim").c_str(), run->path("edl.json").c_str()), 0);
  EXPECT_FALSE(run->write_file("edl.json", "overwrite").ok());
  EXPECT_EQ(testkit::read_file(temp / "victim"), "keep");
  // Large bodies are written whole.
  const std::string body(8u << 20, 'x');
  auto big = run->write_file("big.json", body);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(fs::file_size(*big), body.size());
}

TEST(RunScratch, TheFolderGoesWithItsRunButNothingALinkPointsTo) {
  testkit::TempDir temp;
  testkit::write_file(temp / "outside" / "keep.txt", "keep");
  // Declared outside the block because the path is checked after the folder's owner is destroyed.
  fs::path dir;
  {
    auto run = clip_workspace::RunScratch::make_in(temp.path(), "render");
    ASSERT_TRUE(run.ok());
    dir = run->dir();
    testkit::write_file(dir / "deep" / "er" / "file", "x");
    ASSERT_EQ(::symlink((temp / "outside").c_str(), (dir / "link").c_str()), 0);
    // Opening a FIFO for reading waits for a writer, so a removal that opened each entry would
    // hang here.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Moved: only the new owner removes it.
    clip_workspace::RunScratch moved(std::move(*run));
    EXPECT_EQ(moved.dir(), dir);
  }
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(testkit::read_file(temp / "outside" / "keep.txt"), "keep");
}

TEST(RunScratch, APlantedRootIsRefused) {
  testkit::TempDir temp;
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> plant;
  };
  const Row rows[] = {
      {"a link to a folder",
       [&](const fs::path& root) {
         fs::create_directory(temp / "elsewhere");
         fs::create_directory_symlink(temp / "elsewhere", root);
       }},
      {"a file", [](const fs::path& root) { testkit::write_file(root, ""); }},
      {"a fifo", [](const fs::path& root) { ::mkfifo(root.c_str(), 0600); }},
  };
  // The root's name is fixed, so each row needs a base folder of its own. The link's target lives
  // in temp instead, where it can be checked for stray files after the loop.
  for (const auto& r : rows) {
    testkit::TempDir base;
    r.plant(base / "marlow-trimhall-run");
    auto run = clip_workspace::RunScratch::make_in(base.path(), "x");
    ASSERT_FALSE(run.ok()) << r.what;
    EXPECT_TRUE(run.error().starts_with("run scratch root: ")) << run.error();
  }
  EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
  // A root open to others is closed again.
  testkit::TempDir base;
  // The chmod that follows sets 0777 exactly, since the mode a new folder gets is narrowed by the
  // umask.
  fs::create_directory(base / "marlow-trimhall-run");
  ::chmod((base / "marlow-trimhall-run").c_str(), 0777);
  ASSERT_TRUE(clip_workspace::RunScratch::make_in(base.path(), "x").ok());
  struct stat st {};
  ASSERT_EQ(::lstat((base / "marlow-trimhall-run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace marlow
