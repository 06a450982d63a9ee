// Drops turned into registered files: which dropped paths are candidates, which candidate each
// claim of the page takes, the gate that lets a drop be claimed once, and batch registration.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>

#include "media/editor_local.hpp"
#include "media/media_fixtures.hpp"

using namespace marlow;
using namespace marlow::editor_local;
using core::Json;
namespace fs = std::filesystem;

namespace {

// A file of `size` bytes whose modification time is `ms` since 1970.
fs::path file_at(const fs::path& p, std::size_t size, std::int64_t ms) {
  fs::create_directories(p.parent_path());
  testkit::write_file(p, std::string(size, 'x'));
  const struct timespec t[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1'000'000}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  return p;
}

std::vector<std::string> names_below(const std::vector<std::string>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).lexically_relative(root).string());
  return out;
}

constexpr std::int64_t T = 1'700'000'000'000;

}  // namespace

TEST(DropCandidates, FoldersAreWalkedInOrderWithoutHiddenEntriesOrLinks) {
  testkit::TempDir d;
  const fs::path drop = d / "drop";
  file_at(drop / "b.mov", 1, T);
  file_at(drop / "a.mov", 1, T);
  file_at(drop / ".hidden.mov", 1, T);
  file_at(drop / ".secret" / "inside.mov", 1, T);
  file_at(drop / "sub" / "c.wav", 1, T);
  fs::create_symlink(drop / "a.mov", drop / "link.mov");
  fs::create_directory_symlink(d / "elsewhere", drop / "linkdir");
  file_at(d / "elsewhere" / "far.mov", 1, T);
  ::mkfifo((drop / "pipe.mov").c_str(), 0600);
  // Files seven levels below the dropped folder are found; eight levels are not.
  fs::path deep = drop;
  for (int i = 1; i <= 7; ++i) {
    deep /= "l" + std::to_string(i);
    file_at(deep / ("f" + std::to_string(i) + ".wav"), 1, T);
  }
  file_at(d / ".dropped-hidden.mov", 1, T);
  fs::create_symlink(d / "elsewhere" / "far.mov", d / "dropped-link.mov");

  const auto got = expand_candidates({(d / ".dropped-hidden.mov").string(), drop.string(),
                                      (d / "dropped-link.mov").string(), (d / "absent.mov").string()},
                                     MAX_CANDIDATES);
  std::vector<std::string> want = {".dropped-hidden.mov", "drop/a.mov", "drop/b.mov"};
  std::string level = "drop";
  for (int i = 1; i <= 6; ++i) {
    level += "/l" + std::to_string(i);
    want.push_back(level + "/f" + std::to_string(i) + ".wav");
  }
  want.push_back("drop/sub/c.wav");
  want.push_back("dropped-link.mov");
  EXPECT_EQ(names_below(got, d.path()), want);
}

TEST(DropCandidates, TheLimitHoldsAcrossFoldersAndFiles) {
  testkit::TempDir d;
  for (int i = 0; i < 20; ++i) file_at(d / "many" / (std::to_string(100 + i) + ".wav"), 1, T);
  file_at(d / "single.wav", 1, T);
  EXPECT_EQ(expand_candidates({(d / "many").string(), (d / "single.wav").string()}, 5).size(), 5u);
  EXPECT_EQ(expand_candidates({(d / "single.wav").string(), (d / "many").string()}, 3).size(), 3u);
  EXPECT_TRUE(expand_candidates({}, 5).empty());
}

TEST(DropMatching, ExactThenLooseWithinTwoSeconds) {
  testkit::TempDir d;
  const auto a = file_at(d / "one" / "take.mov", 100, T).string();
  const auto b = file_at(d / "two" / "take.mov", 100, T).string();
  const auto c = file_at(d / "voice.wav", 50, T + 10'000).string();
  const auto e = file_at(d / "other.wav", 50, T + 10'000).string();
  const auto f = file_at(d / "solo.mp4", 70, T).string();
  const std::vector<std::string> cands = {a, b, c, e, f};
  const double t = static_cast<double>(T);
  struct Row {
    const char* what;
    std::vector<Claim> claims;
    std::vector<std::optional<std::string>> want;
  } rows[] = {
      {"two claims for two copies take them in order", {{"take.mov", 100, t}, {"take.mov", 100, t}}, {a, b}},
      {"1,999 ms away matches", {{"take.mov", 100, t + 1999.9}}, {a}},
      {"2,001 ms away does not", {{"take.mov", 100, t + 2001}}, {std::nullopt}},
      {"2,001 ms before does not", {{"take.mov", 100, t - 2001}}, {std::nullopt}},
      {"wrong size", {{"take.mov", 101, t}}, {std::nullopt}},
      {"another name, the only one of its kind", {{"renamed.MP4", 70, t}}, {f}},
      {"another name, two of its kind", {{"renamed.wav", 50, t + 10'000}}, {std::nullopt}},
      {"the exact name among two of a kind", {{"other.wav", 50, t + 10'000}}, {e}},
      {"a used file serves no second claim", {{"solo.mp4", 70, t}, {"x.mp4", 70, t}}, {f, std::nullopt}},
      {"NaN", {{"take.mov", 100, std::nan("")}}, {std::nullopt}},
      {"infinite", {{"take.mov", 100, INFINITY}}, {std::nullopt}},
      {"negative", {{"take.mov", 100, -1}}, {std::nullopt}},
      {"huge", {{"take.mov", 100, 1e300}}, {std::nullopt}},
  };
  for (const auto& r : rows) EXPECT_EQ(match_claims(cands, r.claims), r.want) << r.what;
  // A candidate that is gone since the drop matches nothing.
  EXPECT_EQ(match_claims({(d / "gone.mov").string()}, {{"gone.mov", 0, t}}), std::vector<std::optional<std::string>>{std::nullopt});
}

TEST(DropGate, EachDropIsClaimedOnceAndOnlyOverTheMainWindow) {
  ClaimGate gate;
  gate.seed(7);
  EXPECT_TRUE(gate.take({{"/a.mov"}, 7, true}).empty()) << "the drop from before the start";
  EXPECT_EQ(gate.take({{"/a.mov"}, 8, true}), std::vector<std::string>{"/a.mov"});
  EXPECT_TRUE(gate.take({{"/a.mov"}, 8, true}).empty()) << "claimed a second time";
  EXPECT_TRUE(gate.take({{"/b.mov"}, 9, false}).empty()) << "outside the main window";
  EXPECT_TRUE(gate.take({{"/b.mov"}, 9, true}).empty()) << "that drop is spent";
  ClaimGate unseeded;
  EXPECT_EQ(unseeded.take({{"/c.mov"}, 0, true}), std::vector<std::string>{"/c.mov"});
}

TEST(DropBatch, RowsKeepThePathOrderAndEveryFileIsARow) {
  testkit::TempDir d;
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(media_test::make_tone(d / ("t" + std::to_string(i) + ".wav")).string());
  testkit::write_file(d / "notes.txt", "x");
  paths.insert(paths.begin() + 3, (d / "notes.txt").string());
  paths.push_back((d / "absent.wav").string());
  Store store;
  const auto rows = register_paths(store, "batch", paths, "ffprobe");
  ASSERT_EQ(rows.size(), paths.size());
  EXPECT_EQ(rows[3], Json({{"code", "not_media"}, {"name", "notes.txt"}, {"ok", false},
                           {"sentence", "notes.txt is not a video or audio file Marlow plays"}, {"token", nullptr}}));
  EXPECT_EQ(rows.back()["code"], "file_missing");
  std::vector<std::string> listed;
  for (const auto& e : store.list("batch")) listed.push_back(e.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"t0.wav", "t1.wav", "t2.wav", "t3.wav", "t4.wav", "t5.wav", "t6.wav",
                                              "t7.wav"}));
  EXPECT_EQ(rows[0]["name"], "t0.wav");
  EXPECT_EQ(rows[4]["name"], "t3.wav");
  EXPECT_EQ(rows[0]["ok"], true);
}
