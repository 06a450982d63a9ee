// Where a clip workspace render lands in Downloads: the name a page asks for made safe, the first
// free numbered name (a dangling link or a folder occupies a name), every name taken, and two
// renders of one name at once each claiming a path of its own.
#include "clip_workspace/render_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <set>
#include <vector>

#include "core/text.hpp"
#include "support/long_names.hpp"
#include "support/testkit.hpp"

namespace marlow {
namespace {

namespace fs = std::filesystem;

TEST(OutPath, RequestsBecomeSafeNamesInTheFolder) {
  struct Row {
    std::string requested;
    std::string want;
  };
  const Row rows[] = {
      {"", "Trimhall_Clip.mp4"},
      {"   \t ", "Trimhall_Clip.mp4"},
      {"\u3000\u00a0", "Trimhall_Clip.mp4"},
      {"clip", "clip.mp4"},
      {"take.mov", "take.mov.mp4"},
      {"Final.MP4", "Final.MP4"},
      {"Odd.Mp4", "Odd.Mp4"},
      {"../../etc/passwd", "passwd.mp4"},
      {"a\\b\\..\\c.mp4", "c.mp4"},
      {"/abs/dir/", "Trimhall_Clip.mp4"},
      {"..", "Trimhall_Clip.mp4"},
      {"...hidden", "hidden.mp4"},
      {"in\tside\u0085.mp4", "inside.mp4"},
      {"two\nlines", "twolines.mp4"},
      {"\x7f\x01\x1f", "Trimhall_Clip.mp4"},
      {"-rf", "-rf.mp4"},
      {"--out=x", "--out=x.mp4"},
      {"  spaced  name  ", "spaced  name.mp4"},
      // a blank before the dot hides the dot from the leading-dot step; the name stays inside the folder
      {" .mp4", ".mp4"},
      {"caf\u00e9 \U0001F3AC", "caf\u00e9 \U0001F3AC.mp4"},
      {std::string("nul\0byte", 8), "nulbyte.mp4"},
      {"bad\xff\xfeutf8", "bad\uFFFD\uFFFDutf8.mp4"},
  };
  testkit::TempDir dir;
  for (const auto& r : rows) {
    auto p = clip_workspace::resolve_out_path_in(dir.path(), r.requested);
    ASSERT_TRUE(p.ok()) << r.requested << ": " << p.error();
    EXPECT_EQ(*p, dir.path() / r.want) << testing::PrintToString(r.requested);
  }
}

TEST(OutPath, HugeRequestsAreCutToANameTheFileSystemTakes) {
  testkit::TempDir dir;
  const std::string rows[] = {std::string(10u << 20, 'a'), std::string(300, 'b') + ".MP4",
                              std::string(100, 'x') + std::string(200, '\xc3')};
  for (const auto& requested : rows) {
    const std::string name = clip_workspace::out_file_name(requested);
    EXPECT_LE(name.size(), clip_workspace::OUT_NAME_MAX);
    EXPECT_TRUE(name.ends_with(".mp4") || name.ends_with(".MP4")) << name;
    // Every candidate, even the last numbered one, can be created there.
    auto claim = clip_workspace::claim_out_path_in(dir.path(), requested);
    ASSERT_TRUE(claim.ok()) << claim.error();
    ::close(claim->fd);
    const fs::path last = clip_workspace::out_candidate(dir.path(), name, 999);
    testkit::write_file(last, "x");
    EXPECT_TRUE(fs::exists(last));
  }
}

// A claim names the hidden files its render writes beside it: every numbered candidate of the
// name it takes, and every such file of each, can be created, however close to the limit the
// request is and wherever the cut falls in a character.
TEST(OutPath, AClaimLeavesRoomForTheFilesItsRenderWritesBesideIt) {
  const platform::desktop::SiblingForms sets[] = {
      {},
      {".{name}.part", ".{name}.loudness-{n}.mp4"},
      {".{name}.anglecut.mp4", "..{name}.anglecut.mp4.part-{n}.mp4", "..{name}.anglecut.mp4.loudness-{n}.mp4"},
  };
  for (const auto& forms : sets) {
    for (std::size_t total = 240; total <= 255; ++total) {
      const std::string requested = testkit::long_clip_name(total);
      SCOPED_TRACE(testing::PrintToString(forms) + " " + std::to_string(total));
      testkit::TempDir dir;
      auto claim = clip_workspace::claim_out_path_in(dir.path(), requested, forms);
      ASSERT_TRUE(claim.ok()) << claim.error();
      ::close(claim->fd);
      const std::string name = claim->path.filename().string();
      EXPECT_LE(name.size(), clip_workspace::OUT_NAME_MAX);
      EXPECT_TRUE(core::is_valid_utf8(name));
      EXPECT_TRUE(requested.starts_with(name.substr(0, name.size() - 4)));
      const std::string last = clip_workspace::out_candidate(dir.path(), name, 999).filename().string();
      for (const std::string& candidate : {name, last}) {
        EXPECT_NO_THROW(testkit::write_file(dir / candidate, "")) << candidate;
        for (std::string sibling : forms) {
          sibling.replace(sibling.find("{name}"), 6, candidate);
          if (const auto n = sibling.find("{n}"); n != std::string::npos) sibling.replace(n, 3, "4194303");
          EXPECT_NO_THROW(testkit::write_file(dir / sibling, "")) << sibling;
        }
      }
    }
  }
}

TEST(OutPath, NumberingSkipsEveryOccupiedName) {
  struct Row {
    std::string requested;
    std::vector<std::string> present;
    std::string want;
  };
  const Row rows[] = {
      {"clip", {"clip.mp4", "clip (1).mp4"}, "clip (2).mp4"},
      {"Take.MP4", {"Take.MP4"}, "Take (1).MP4"},
      {"clip", {"clip (1).mp4"}, "clip.mp4"},
      {" .mp4", {".mp4"}, ".mp4 (1).mp4"},
      {"", {"Trimhall_Clip.mp4"}, "Trimhall_Clip (1).mp4"},
  };
  for (const auto& r : rows) {
    testkit::TempDir dir;
    for (const auto& name : r.present) testkit::write_file(dir / name, "");
    auto p = clip_workspace::resolve_out_path_in(dir.path(), r.requested);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(*p, dir.path() / r.want) << r.requested;
  }
}

TEST(OutPath, LinksFoldersAndFifosOccupyTheirNames) {
  testkit::TempDir dir;
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "clip.mp4").c_str()), 0);  // dangling
  fs::create_directory(dir / "clip (1).mp4");
  ASSERT_EQ(::mkfifo((dir / "clip (2).mp4").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir / "clip (3).mp4").c_str()), 0);
  auto p = clip_workspace::resolve_out_path_in(dir.path(), "clip");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, dir / "clip (4).mp4");
  auto claim = clip_workspace::claim_out_path_in(dir.path(), "clip");
  ASSERT_TRUE(claim.ok()) << claim.error();
  ::close(claim->fd);
  EXPECT_EQ(claim->path, dir / "clip (4).mp4");
  // The dangling link still points nowhere: nothing was written through it.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(OutPath, AFolderThatCannotBeCheckedIsAnErrorNotAFreeName) {
  testkit::TempDir dir;
  testkit::write_file(dir / "file", "");
  // A file where the folder should be, and a link to one, fail on checking: no candidate is free.
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  for (const fs::path& folder : {dir / "file", dir / "link", dir / "link" / "deeper"}) {
    auto p = clip_workspace::resolve_out_path_in(folder, "clip");
    ASSERT_FALSE(p.ok()) << folder;
    EXPECT_NE(p.error().find("Could not check"), std::string::npos) << p.error();
    EXPECT_FALSE(clip_workspace::claim_out_path_in(folder, "clip").ok()) << folder;
  }
}

TEST(OutPath, AllNamesTakenIsTheSentence) {
  testkit::TempDir dir;
  for (int n = 0; n < 1000; ++n) testkit::write_file(clip_workspace::out_candidate(dir.path(), "full.mp4", n), "");
  auto p = clip_workspace::resolve_out_path_in(dir.path(), "full");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "Downloads already holds 1000 files of this name");
  auto claim = clip_workspace::claim_out_path_in(dir.path(), "full");
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error(), "Downloads already holds 1000 files of this name");
  // One name freed at the end is found again.
  fs::remove(clip_workspace::out_candidate(dir.path(), "full.mp4", 999));
  EXPECT_EQ(*clip_workspace::resolve_out_path_in(dir.path(), "full"), dir / "full (999).mp4");
}

TEST(OutPath, RendersOfOneNameAtOnceClaimDistinctFiles) {
  testkit::TempDir dir;
  constexpr int RENDERS = 16;
  std::vector<std::future<core::Result<platform::desktop::CreatedFile>>> claims;
  for (int i = 0; i < RENDERS; ++i) {
    claims.push_back(
        std::async(std::launch::async, [&] { return clip_workspace::claim_out_path_in(dir.path(), "clip"); }));
  }
  std::set<fs::path> paths;
  for (auto& c : claims) {
    auto r = c.get();
    ASSERT_TRUE(r.ok()) << r.error();
    ::close(r->fd);
    paths.insert(r->path);
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(RENDERS));
  EXPECT_TRUE(paths.contains(dir / "clip.mp4"));
  EXPECT_TRUE(paths.contains(dir / "clip (15).mp4"));
}

TEST(OutPath, TheDownloadsFolderIsTheUsersOwn) {
  testkit::ScopedHome home;
  auto p = clip_workspace::resolve_out_path("../x");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, home.home() / "Downloads" / "x.mp4");
}

}  // namespace
}  // namespace marlow
