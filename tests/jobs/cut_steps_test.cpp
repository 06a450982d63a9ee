// The children's argument lists of a multi-camera job and the rewrite of the edit document's
// sources from the job's links to the picked files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "jobs/cut_steps.hpp"
#include "support/testkit.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;
using Args = std::vector<std::string>;

// Only the counts matter to these tests: the cameras and mics stay default-constructed, because
// edit_args takes the paths as lists of their own.
CutPlan plan_of(std::size_t cameras, std::size_t mics) {
  CutPlan plan;
  plan.cameras.resize(cameras);
  plan.mics.resize(mics);
  return plan;
}

// Each row compares the whole argument list, so a flag that is missing, extra or out of order
// fails, not just a wrong value.
TEST(CutSteps, EngineArguments) {
  const JobPaths paths = job_paths("/d", "P", "J");
  const std::string doc = paths.program_json.string();
  CutPlan two = plan_of(2, 0);
  CutPlan tied = plan_of(3, 2);
  // Mics and cameras count from 0 in a tie and from 1 in the argument: Tie{0, 1, "L"} becomes
  // M1L=S2, and Tie{1, 0, "C3"} becomes M2C3=S1. A tie without a channel names the mic alone, so
  // the third is M2=S3.
  tied.ties = {Tie{0, 1, "L"}, Tie{1, 0, "C3"}, Tie{1, 2, std::nullopt}};
  tied.read_faces = true;
  tied.read_presence = true;
  // Also counted from 0: camera 2 is written as S3.
  tied.wide_camera = 2;
  tied.tighten = "natural";
  // Copied after every field of tied is set, so the two plans differ in mode alone. The sync row
  // then shows that --sync-only takes the place of --out, --captions and --tighten, although
  // tighten still holds "natural".
  CutPlan sync = tied;
  sync.mode = CutMode::Sync;
  struct Row {
    const char* what;
    // A reference, so the plans must outlive the rows; that is why they are named locals and not
    // built inside the table.
    const CutPlan& plan;
    Args cams, mics, want;
  };
  // The paths are joined with commas into one argument. In the first row a file name that starts
  // with a dash stays behind its folder, so the argument still starts with a slash and can't be
  // read as a flag.
  const std::vector<Row> rows{
      {"two cameras, no mics, faces off",
       two,
       {"/l/a", "/l/-b"},
       {},
       {"/s/anglecut_edit.mjs", "--files", "/l/a,/l/-b", "--no-faces", "--out", doc, "--captions"}},
      {"ties, presence, wide, tighten",
       tied,
       {"/l/a", "/l/b", "/l/c"},
       {"/l/m", "/l/n"},
       {"/s/anglecut_edit.mjs", "--files", "/l/a,/l/b,/l/c", "--mics", "/l/m,/l/n", "--mic-cameras",
        "M1L=S2,M2C3=S1,M2=S3", "--presence", "--wide-camera", "S3", "--out", doc, "--captions", "--tighten",
        "natural"}},
      {"sync only",
       sync,
       {"/l/a", "/l/b", "/l/c"},
       {"/l/m", "/l/n"},
       {"/s/anglecut_edit.mjs", "--files", "/l/a,/l/b,/l/c", "--mics", "/l/m,/l/n", "--mic-cameras",
        "M1L=S2,M2C3=S1,M2=S3", "--presence", "--wide-camera", "S3", "--sync-only"}},
  };
  for (const auto& row : rows) EXPECT_EQ(edit_args(row.plan, "/s", paths, row.cams, row.mics), row.want) << row.what;
}

TEST(CutSteps, RenderAndTimelineArguments) {
  const JobPaths p = job_paths("/d", "P", "J");
  EXPECT_EQ(render_args({1280, 720}, "/s", p, false), (Args{"/s/render_program.mjs", "--doc", p.program_json.string(),
                                                            "--out", p.cut_mp4.string(), "--w", "1280", "--h", "720"}));
  // The last parameter adds the caption file and the preset "off"; the call above passes false and
  // gets neither argument.
  EXPECT_EQ(render_args({2, 1920}, "/s", p, true),
            (Args{"/s/render_program.mjs", "--doc", p.program_json.string(), "--out", p.cut_mp4.string(), "--w", "2",
                  "--h", "1920", "--captions", p.captions_json.string(), "--caption-preset", "off"}));
  EXPECT_EQ(premiere_args({1920, 1080}, "/s", p),
            (Args{"/s/premiere_xml.mjs", "--doc", p.program_json.string(), "--out", p.timeline_xml.string(), "--name",
                  "Multi-camera cut", "--w", "1920", "--h", "1080"}));
}

// rewrite_sources changes the document in place and returns how many sources it changed, so each
// row checks both the count and the whole document afterwards.
TEST(CutSteps, RewriteSources) {
  const std::map<std::string, std::string> links{{"/links/a.mov", "/media/a.mov"}, {"/links/b.wav", "/media/b.wav"}};
  struct Row {
    const char* what;
    Json doc;
    std::size_t count;
    Json want;
  };
  // In the first row two of five entries match a link. The number 5, the bare string "x" and the
  // unknown path are passed over, and the localPath outside the list stays although its value is a
  // link. In the second row the braces hold one key and value, which makes sources an object and
  // not a list, so nothing changes.
  const std::vector<Row> rows{
      {"links become the picked files; other paths and keys stay",
       Json{{"sources",
             {{{"localPath", "/links/a.mov"}, {"id", 1}},
              {{"localPath", "/other.mov"}},
              {{"localPath", 5}},
              "x",
              {{"localPath", "/links/b.wav"}}}},
            {"localPath", "/links/a.mov"}},
       2,
       Json{{"sources",
             {{{"localPath", "/media/a.mov"}, {"id", 1}},
              {{"localPath", "/other.mov"}},
              {{"localPath", 5}},
              "x",
              {{"localPath", "/media/b.wav"}}}},
            {"localPath", "/links/a.mov"}}},
      {"no sources list", Json{{"sources", {{"localPath", "/links/a.mov"}}}}, 0,
       Json{{"sources", {{"localPath", "/links/a.mov"}}}}},
      {"not an object", Json::array({1}), 0, Json::array({1})},
      {"a link path differing by a trailing slash is not the link",
       Json{{"sources", {{{"localPath", "/links/a.mov/"}}}}}, 0, Json{{"sources", {{{"localPath", "/links/a.mov/"}}}}}},
  };
  // Each row is copied because the rows are const and rewrite_sources writes into the document it
  // gets.
  for (auto row : rows) {
    EXPECT_EQ(rewrite_sources(row.doc, links), row.count) << row.what;
    EXPECT_EQ(row.doc, row.want) << row.what;
  }
}

TEST(CutSteps, TimeLimitsAndDeadlines) {
  using std::chrono::milliseconds;
  struct Row {
    CutMode mode;
    std::uint64_t longest_ms;
    milliseconds want;
  };
  // The cut rows fit eight times the longest input, held between 30 minutes and 6 hours: 1,800,000
  // ms gives 14,400,000, and 3,600,000 would give 28,800,000 but stops at 21,600,000. UINT64_MAX /
  // 8 + 1 is 2^61, which times eight wraps to 0 in 64 bits, so an unchecked product would fall to
  // the lower limit. The sync rows fit the input plus five minutes, and the sum stops at the
  // largest duration.
  const std::vector<Row> rows{
      {CutMode::Cut, 0, milliseconds(1'800'000)},
      {CutMode::Cut, 1'800'000, milliseconds(14'400'000)},
      {CutMode::Cut, 3'600'000, milliseconds(21'600'000)},
      {CutMode::Cut, UINT64_MAX, milliseconds(21'600'000)},
      {CutMode::Cut, UINT64_MAX / 8 + 1, milliseconds(21'600'000)},
      {CutMode::Sync, 0, milliseconds(300'000)},
      {CutMode::Sync, 3'600'000, milliseconds(3'900'000)},
      {CutMode::Sync, UINT64_MAX, milliseconds::max()},
  };
  for (const auto& row : rows) {
    CutPlan plan;
    plan.mode = row.mode;
    plan.longest_ms = row.longest_ms;
    EXPECT_EQ(time_limit(plan), row.want) << row.longest_ms;
  }
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline_after(now, milliseconds(5)), now + milliseconds(5));
  // Adding the largest millisecond count to the present time would overflow the clock, so the
  // deadline becomes the last time point there is.
  EXPECT_EQ(deadline_after(now, milliseconds::max()), std::chrono::steady_clock::time_point::max());
  // An overflowed sum could land in the past and end a child at once.
  EXPECT_GT(deadline_after(now, milliseconds::max()), now);
}

TEST(CutSteps, FilesAChildNamesCountOnlyInsideTheJobFolder) {
  testkit::TempDir root;
  const fs::path job = root.path() / "jobs" / "J";
  fs::create_directories(job / "sub");
  testkit::write_file(job / "timeline.xml", "<x/>");
  testkit::write_file(job / "sub" / "cut.srt", "1");
  testkit::write_file(job / "line\nbreak.srt", "1");
  testkit::write_file(root.path() / "outside.xml", "<x/>");
  // Jx begins with the same letters as the job folder J, so a check that compares only the start
  // of the path text would take its files as the job's own.
  fs::create_directories(root.path() / "jobs" / "Jx");
  testkit::write_file(root.path() / "jobs" / "Jx" / "t.xml", "<x/>");
  // The two links sit inside the job folder but lead out of it, so a path can look right as text
  // and still name an outside file.
  fs::create_symlink(root.path() / "outside.xml", job / "link.xml");
  fs::create_directory_symlink(root.path(), job / "linkdir");
  fs::create_directory(job / "folder.xml");
  // Opening a FIFO to read can block until something writes to it, so it must be turned down
  // without waiting on it.
  ASSERT_EQ(::mkfifo((job / "fifo.xml").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", job / "dev.xml");
  const std::string j = job.string();
  struct Row {
    std::string named;
    bool ok;
  };
  // The true rows are regular files in the folder or below it, also when the path takes a detour
  // or the name holds a line break. The last row has a NUL inside: a call that takes a C string
  // would stop there and see the real timeline.xml.
  const std::vector<Row> rows{
      {j + "/timeline.xml", true},
      {j + "/sub/cut.srt", true},
      {j + "/./sub/../timeline.xml", true},
      {j + "/line\nbreak.srt", true},
      {j + "/../../outside.xml", false},
      {j + "/../Jx/t.xml", false},
      {j + "x/t.xml", false},
      {root.path().string() + "/jobs/Jx/t.xml", false},
      {(root.path() / "outside.xml").string(), false},
      {j + "/link.xml", false},
      {j + "/linkdir/outside.xml", false},
      {j + "/folder.xml", false},
      {j + "/fifo.xml", false},
      {j + "/dev.xml", false},
      {j + "/missing.xml", false},
      {j, false},
      {j + "/", false},
      {"timeline.xml", false},
      {"-rf", false},
      {"", false},
      {j + "/timeline.xml" + std::string(1, '\0') + ".x", false},
  };
  for (const auto& row : rows) EXPECT_EQ(job_file(job, row.named).has_value(), row.ok) << row.named;
  // The path comes back normalized, with the dot and the detour through sub taken out, not as the
  // child wrote it.
  EXPECT_EQ(job_file(job, j + "/./sub/../timeline.xml"), std::optional<fs::path>(job / "timeline.xml"));
}

}  // namespace
}  // namespace marlow::editor_multicam
