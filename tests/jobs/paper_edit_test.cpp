// The paper edits' checks and words, without a job: the three commands' plans and their refusals
// (hostile inputs among them), time limits, describer records, hold reasons, the spine's answers,
// the units answer's lines and summary, clip names, engine refusals, nominations, made lines and
// the upload verdict.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "jobs/editor_paper_edit.hpp"
#include "jobs/job_table.hpp"
#include "jobs/paper_render.hpp"
#include "jobs/paper_units.hpp"
#include "support/testkit.hpp"

namespace marlow::editor_paper_edit {
namespace {

using core::Json;
using namespace std::chrono_literals;
namespace em = editor_multicam;

// The size 100 and mtime 5 set here are the very pair `same_file` reports, so an entry from this
// helper passes the file check until a test alters one side. The name stays "a.mov" whatever the
// path, and the facts describe a 1280x720 clip with picture and sound.
Entry clip_entry(std::string token, std::string path = "/media/a.mov", std::uint64_t duration_ms = 60'000) {
  Entry e;
  e.token = std::move(token);
  e.kind = "source";
  e.path = std::move(path);
  e.name = "a.mov";
  e.bytes = 100;
  e.mtime_ms = 5;
  e.facts = Json{{"ok", true},    {"has_video", true}, {"has_audio", true}, {"duration_ms", duration_ms},
                 {"width", 1280}, {"height", 720}};
  return e;
}

// Answers size 100 and mtime 5 for every path, so the plan tests need no media on disk. It must
// stay in step with the bytes and mtime in `clip_entry`, or the plans expected to succeed would be
// refused as changed files.
FileCheck same_file() {
  return [](const fs::path&) { return std::optional<std::pair<std::uint64_t, std::uint64_t>>({100, 5}); };
}

// Gives 32 lower-case hex digits holding i + 1, so tok(0) ends in 01 and tok(9) in 0a. The same
// index always yields the same token, which lets `entries_of` and `tokens_of` be built apart and
// still match.
std::string tok(int i) { return fmt::format("{:032x}", i + 1); }

// Token and path both differ by index, so no two entries count as the same file.
std::vector<Entry> entries_of(int n) {
  std::vector<Entry> out;
  for (int i = 0; i < n; ++i) out.push_back(clip_entry(tok(i), fmt::format("/media/{}.mov", i)));
  return out;
}

std::vector<std::string> tokens_of(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(tok(i));
  return out;
}

TEST(PaperEditRefusals, OursReplacesOnlyTheMachinerysExactBeginning) {
  Refusal busy{"busy", "clips", "multicam: another cut is running", "abc"};
  const Refusal mine = ours(busy);
  EXPECT_EQ(mine.sentence, "paper edit: another cut is running");
  EXPECT_EQ(mine.code, "busy");
  EXPECT_EQ(mine.field, "clips");
  EXPECT_EQ(mine.job_id, "abc");
  // Each text misses the exact prefix "multicam: " by one thing: a capital, the space after the
  // colon, a leading space, or other words. All must come back untouched.
  for (const char* other : {"Multicam: x", "multicam:x", " multicam: x", "paper edit: x"})
    EXPECT_EQ(ours(Refusal{"c", std::nullopt, other, std::nullopt}).sentence, other);
  // Only one prefix is replaced: the second "multicam: " is part of the message by then and stays.
  EXPECT_EQ(ours(Refusal{"c", std::nullopt, "multicam: multicam: x", std::nullopt}).sentence,
            "paper edit: multicam: x");
}

TEST(PaperEditRefusals, StoppedRunsSpeakOfThePaperEdit) {
  // An empty answer means the run was not stopped, so there is no state or result to report in its
  // place.
  EXPECT_FALSE(editor_paper_edit::stopped(em::RunOutcome{em::Ran{}}));
  const auto cancelled = *editor_paper_edit::stopped(em::RunOutcome{em::Cancelled{}});
  EXPECT_EQ(cancelled.first, "cancelled");
  // Comparing the whole compact text, not single keys, also fails the test when an extra key slips
  // into the result.
  EXPECT_EQ(core::dump_compact(cancelled.second),
            R"({"code":"cancelled","ok":false,"sentence":"Stopped. Nothing from this paper edit was kept."})");
  const auto late = *editor_paper_edit::stopped(em::RunOutcome{em::TimedOut{}});
  EXPECT_EQ(late.first, "failed");
  EXPECT_EQ(late.second["code"], "timeout");
  // The spawn error carries a local path; the sentence checked below is a fixed one that repeats
  // none of it.
  const auto missing =
      *editor_paper_edit::stopped(em::RunOutcome{em::CouldNotStart{"spawn /opt/x/node: No such file"}});
  EXPECT_EQ(missing.second["code"], "engine_missing");
  EXPECT_EQ(missing.second["sentence"], "The paper edit engine could not be started on this computer.");
}

TEST(PaperEditPlans, UnitsRefusalsInTheirOrder) {
  // There are 25 entries, one more than the limit, so the row with 25 tokens is refused for its
  // count and not because a token is unknown.
  const auto entries = entries_of(25);
  struct Row {
    const char* name;
    std::vector<std::string> tokens;
    std::vector<Entry> entries;
    std::string code, field, sentence;
  };
  // Clip 1 has the wrong kind and clip 2 has no sound. Asking for all three must name clips[1],
  // the earliest failing position, and say nothing of clip 2.
  std::vector<Entry> mixed = entries_of(3);
  mixed[1].kind = "render";
  mixed[2].facts["has_audio"] = false;
  std::vector<Entry> broken = entries_of(4);
  // The three facts below hold a text, a null and a number where a boolean belongs. The text
  // "true" and the number 1 do not count as true, so each clip is refused as if the fact were
  // false.
  broken[0].facts["ok"] = "true";
  broken[1].facts["has_video"] = nullptr;
  broken[2].facts["has_audio"] = 1;
  // The index in `field` is the position in the request, not in the entries: asking for tok(2)
  // alone reports clips[0]. A repeated file is reported at its later position, with the earlier
  // one named in the sentence.
  const std::vector<Row> rows = {
      {"none", {}, entries, "too_few_clips", "clips", "paper edit: a paper edit needs at least 1 clip"},
      {"25", tokens_of(25), entries, "too_many", "clips", "paper edit: a paper edit takes at most 24 clips"},
      {"twice",
       {tok(0), tok(1), tok(0)},
       entries,
       "duplicate",
       "clips[2]",
       "paper edit: clips[2] is the same file as clips[0]"},
      {"first failing decides", tokens_of(3), mixed, "wrong_kind", "clips[1]",
       "paper edit: clips[1] is a finished cut, not a picked clip"},
      {"ok a text",
       {tok(0)},
       broken,
       "unreadable",
       "clips[0]",
       "paper edit: clips[0] could not be read when it was picked"},
      {"no picture",
       {tok(1)},
       broken,
       "wrong_role",
       "clips[0]",
       "paper edit: clips[0] has no picture, so it cannot be a clip in the cut"},
      {"sound not a boolean",
       {tok(2)},
       broken,
       "no_sound",
       "clips[0]",
       "paper edit: clips[0] has no sound; a paper edit plays each clip with its own"},
      {"unknown token", {tok(40)}, entries, "", "clips[0]", ""},
      {"malformed token", {"ABC\n"}, entries, "", "clips[0]", ""},
  };
  for (const auto& r : rows) {
    auto plan = plan_units(r.entries, "proj", r.tokens, same_file());
    ASSERT_FALSE(plan) << r.name;
    EXPECT_EQ(plan.error().field, r.field) << r.name;
    // An empty code marks the rows where only the field and the "paper edit: " beginning are
    // pinned, leaving the exact code and wording open.
    if (!r.code.empty()) {
      EXPECT_EQ(plan.error().code, r.code) << r.name;
      EXPECT_EQ(plan.error().sentence, r.sentence) << r.name;
    } else {
      EXPECT_TRUE(plan.error().sentence.starts_with("paper edit: ")) << r.name << plan.error().sentence;
    }
  }
  // The token is good here, so the refusal can only come from the project name, which would climb
  // out of its folder.
  EXPECT_FALSE(plan_units(entries, "../x", tokens_of(1), same_file()));
  // The limit is inclusive: 24 clips pass, 25 do not.
  EXPECT_TRUE(plan_units(entries, "proj", tokens_of(24), same_file()));
}

TEST(PaperEditPlans, ThePickedFileMustBeAsItWasPicked) {
  const auto entries = entries_of(1);
  // An empty optional is how a `FileCheck` says there is no usable file at the path.
  const FileCheck gone = [](const fs::path&) { return std::optional<std::pair<std::uint64_t, std::uint64_t>>(); };
  // The size still matches and only the mtime moved from 5 to 6; that alone makes it a changed
  // file.
  const FileCheck touched = [](const fs::path&) {
    return std::optional<std::pair<std::uint64_t, std::uint64_t>>({100, 6});
  };
  EXPECT_EQ(plan_units(entries, "p", tokens_of(1), gone).error().code, "file_missing");
  auto changed = plan_units(entries, "p", tokens_of(1), touched);
  EXPECT_EQ(changed.error().code, "file_changed");
  EXPECT_EQ(changed.error().sentence, "paper edit: clips[0] changed on disk since it was picked; pick it again");

  // The real check: a FIFO or a folder where the clip was is no clip.
  testkit::TempDir dir;
  const fs::path fifo = dir / "clip.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Entry e = clip_entry(tok(0), fifo.string());
  // Something does exist at the path, yet the code is file_missing and not file_changed:
  // `em::stat` has to report nothing for what is not a regular file, before size and mtime are
  // compared.
  EXPECT_EQ(plan_units({e}, "p", {tok(0)}, em::stat).error().code, "file_missing");
  e.path = dir.path().string();
  EXPECT_EQ(plan_units({e}, "p", {tok(0)}, em::stat).error().code, "file_missing");
}

TEST(PaperEditPlans, TimeLimitsGrowWithTheFootageAndSaturate) {
  auto entries = entries_of(2);
  // The total is 60,000 + 90,000 = 150,000 ms. The limit is ten minutes plus ten times the
  // footage: 600,000 + 1,500,000 = 2,100,000 ms.
  entries[1].facts["duration_ms"] = 90'000;
  auto plan = plan_units(entries, "p", tokens_of(2), same_file());
  ASSERT_TRUE(plan);
  EXPECT_EQ(units_time_limit(plan->total_ms), 2'100'000ms);
  // 600,000 + 22,000,000 would pass the six-hour cap of 21,600,000 ms, so the cap is returned. The
  // next line, 2,100,000 ms of footage, lands on the cap exactly.
  EXPECT_EQ(units_time_limit(2'200'000), 21'600'000ms);
  EXPECT_EQ(units_time_limit(2'100'000), 21'600'000ms);
  EXPECT_EQ(units_time_limit(0), 600'000ms);
  // A cut gets thirty minutes plus twice its length: 1,800,000 + 2,000,000 = 3,800,000 ms, under
  // the same six-hour cap.
  EXPECT_EQ(cut_time_limit(1'000'000), 3'800'000ms);
  EXPECT_EQ(cut_time_limit(10'000'000), 21'600'000ms);
  // Doubling this in 64 bits would wrap and leave a limit of about half an hour, so the cap must
  // be applied without overflowing first.
  EXPECT_EQ(cut_time_limit(UINT64_MAX), 21'600'000ms);
  // Lengths that are no unsigned integer add nothing; huge ones saturate instead of wrapping.
  std::vector<Entry> odd = entries_of(4);
  odd[0].facts["duration_ms"] = UINT64_MAX;
  odd[1].facts["duration_ms"] = UINT64_MAX;
  odd[2].facts["duration_ms"] = 1.5;
  odd[3].facts["duration_ms"] = -4;
  // A plain 64-bit sum of the two huge lengths would wrap to UINT64_MAX - 1. The fraction and the
  // negative number are skipped, so the result stays at the top.
  EXPECT_EQ(total_length(odd), UINT64_MAX);
  EXPECT_EQ(units_time_limit(total_length(odd)), 21'600'000ms);
  EXPECT_EQ(total_length({odd[2], odd[3]}), 0u);
}

TEST(PaperEditPlans, JoinRefusals) {
  auto entries = entries_of(25);
  // Zero, null and a fraction are three ways for a length to be unknown. The units plan tolerates
  // odd lengths by adding nothing, but a join plays each clip whole and refuses them.
  entries[1].facts["duration_ms"] = 0;
  entries[2].facts["duration_ms"] = nullptr;
  entries[3].facts["duration_ms"] = 2.5;
  entries[4].facts["has_audio"] = false;
  struct Row {
    std::vector<std::string> tokens;
    std::string code, field, sentence;
  };
  // Two rows pin the order of the checks. tok(1) given twice has no length either, yet is refused
  // as a duplicate. With tok(4) before tok(1), the missing sound at clips[0] is reported before
  // the missing length at clips[1].
  const std::vector<Row> rows = {
      {{}, "too_few_clips", "clips", "paper edit: nothing to join: a join needs at least 2 clips"},
      {{tok(0)}, "too_few_clips", "clips", "paper edit: nothing to join: a join needs at least 2 clips"},
      {tokens_of(25), "too_many", "clips", "paper edit: a paper edit takes at most 24 clips"},
      {{tok(1), tok(1)}, "duplicate", "clips[1]", "paper edit: clips[1] is the same file as clips[0]"},
      {{tok(0), tok(1)},
       "no_length",
       "clips[1]",
       "paper edit: clips[1] has no known length, so it cannot be joined whole; pick it again"},
      {{tok(2), tok(0)}, "no_length", "clips[0]", ""},
      {{tok(0), tok(3)}, "no_length", "clips[1]", ""},
      {{tok(4), tok(1)}, "no_sound", "clips[0]", ""},
  };
  for (const auto& r : rows) {
    auto plan = plan_join(entries, "p", r.tokens, same_file());
    ASSERT_FALSE(plan) << r.code;
    EXPECT_EQ(plan.error().code, r.code);
    EXPECT_EQ(plan.error().field, r.field);
    // An empty sentence leaves the wording unchecked; code and field are compared for every row.
    if (!r.sentence.empty()) {
      EXPECT_EQ(plan.error().sentence, r.sentence);
    }
  }
  // Two clips of 60,000 ms give 120,000 ms, and so a limit of 1,800,000 + 240,000 = 2,040,000 ms.
  // The canvas matches the 1280x720 both clips share.
  auto ok = plan_join(entries, "p", {tok(0), tok(5)}, same_file());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->total_ms, 120'000u);
  EXPECT_EQ(ok->canvas, (em::Canvas{1280, 720}));
  EXPECT_EQ(cut_time_limit(ok->total_ms), 2'040'000ms);
}

// A finished units job's folder as the cut reads it.
struct UnitsFolder {
  // The members are initialised in the order they are declared, and `paths` is built from `data`
  // and `id`, so those two must stay above it.
  testkit::TempDir data;
  std::string id = em::new_id();
  em::JobPaths paths = em::job_paths(data.path(), "proj", id);
  std::vector<Entry> entries = entries_of(2);
  // The files below are written whatever the state and kind, so when a test passes "failed" or
  // "paper_cut", the job record is the only thing that differs from an accepted folder.
  explicit UnitsFolder(std::string state = "done", std::string kind = "units") {
    fs::create_directories(paths.dir);
    EXPECT_TRUE(em::write_job_record(data.path(), "proj", id, kind, state, Json::object()));
    // Empty objects are enough, since the plan is expected to succeed with them.
    testkit::write_file(paths.dir / "units.json", "{}");
    testkit::write_file(paths.dir / "program.json", "{}");
    // The pile ties the clip ids to the tokens of `entries`, in the same order; the plan finds the
    // clips of the cut through it, as the caller passes no tokens.
    testkit::write_file(
        paths.dir / "pile.json",
        core::dump_compact(Json{{"clips", {{{"id", "C1"}, {"token", tok(0)}}, {{"id", "C2"}, {"token", tok(1)}}}}}));
  }
  // An empty `units_job` stands for this folder's own id, so an empty id itself cannot be tested
  // through this helper.
  core::Result<CutPlan, Refusal> plan(const Json& paper, std::string units_job = "") const {
    return plan_cut(data.path(), entries, "proj", units_job.empty() ? id : units_job, paper, same_file());
  }
};

// A paper document whose compact form is exactly `bytes` long.
Json paper_of(std::size_t bytes) {
  const std::size_t overhead = std::string(R"({"x":""})").size();
  return Json{{"x", std::string(bytes - overhead, 'a')}};
}

TEST(PaperEditPlans, CutChecksTheUnitsJobThenThePaper) {
  UnitsFolder f;
  auto ok = f.plan(Json::object());
  ASSERT_TRUE(ok) << ok.error().sentence;
  EXPECT_EQ(ok->clips.size(), 2u);
  EXPECT_EQ(ok->units_dir, f.paths.dir);
  // 256 KB means 256 x 1024 = 262,144 bytes, and the limit is inclusive: one byte more is refused.
  EXPECT_TRUE(f.plan(paper_of(262'144)));
  auto big = f.plan(paper_of(262'145));
  EXPECT_EQ(big.error().code, "too_big");
  EXPECT_EQ(big.error().sentence, "paper edit: paper is over 256 KB");
  // Spaces the page sent are not counted: only the compact form is.
  Json spaced = core::parse_json("{ \"x\" :\n   \"" + std::string(262'136, 'a') + "\" }").value();
  EXPECT_TRUE(f.plan(spaced));
  // The second value is a text that spells an object. It is refused like the array, the null and
  // the number: the paper must already be an object and is not parsed a second time.
  for (const Json& bad : {Json::array(), Json("{}"), Json(nullptr), Json(3)}) {
    auto r = f.plan(bad);
    EXPECT_EQ(r.error().code, "bad_param");
    EXPECT_EQ(r.error().sentence, "paper edit: paper is not a paper edit (one JSON object)");
  }
  // Hostile papers: nested far too deep, "__proto__" keys, a text with bytes that are no UTF-8.
  EXPECT_EQ(f.plan(testkit::nested(100'000)).error().code, "bad_param");
  // Here "__proto__" is a key like another, and the paper is accepted with it.
  EXPECT_TRUE(f.plan(Json{{"__proto__", {{"polluted", true}}}}));
  // These three bytes encode the lone surrogate U+D800, which UTF-8 forbids. The plan still
  // succeeds, so measuring the compact form must not fail on such a text.
  EXPECT_TRUE(f.plan(Json{{"x", std::string("\xED\xA0\x80", 3)}}));
  // The units job is checked first.
  EXPECT_EQ(f.plan(Json::array(), "ABCDEF00ABCDEF00ABCDEF00ABCDEF00").error().code, "bad_token");
  EXPECT_EQ(f.plan(Json::object(), "abc\n").error().field, "units_job");
  EXPECT_EQ(f.plan(Json::object(), em::new_id()).error().code, "no_units");
}

TEST(PaperEditPlans, CutRefusesAnythingButAFinishedUnitTable) {
  // The first two have the right kind but are not done; the third is done but is another kind of
  // job. Both parts of the record must match.
  for (auto [state, kind] : {std::pair{"running", "units"}, {"failed", "units"}, {"done", "paper_cut"}}) {
    UnitsFolder f(state, kind);
    EXPECT_EQ(f.plan(Json::object()).error().code, "no_units") << state << kind;
  }
  {
    // The job's record edited to say "done" twice over "failed": which was meant is a guess.
    UnitsFolder f("failed");
    const fs::path record = f.paths.dir / "job.json";
    std::string text = testkit::read_file(record);
    // Inserts a second "state" right after the first. A parser that keeps the last duplicate would
    // read "done" and accept the job. The search text has no space after the colon, so it relies
    // on the record being written in compact form.
    text.insert(text.find(R"("state":"failed")") + std::string(R"("state":"failed")").size(), R"(,"state":"done")");
    testkit::write_file(record, text);
    EXPECT_EQ(f.plan(Json::object()).error().code, "no_units");
  }
  {
    UnitsFolder f;
    // Three stages follow on the same path: no file, a folder, then a FIFO. Each must be removed
    // before the next is made, since mkfifo fails on a path that exists. Only a regular file
    // counts as a unit table.
    fs::remove(f.paths.dir / "units.json");
    EXPECT_EQ(f.plan(Json::object()).error().code, "no_units");
    fs::create_directory(f.paths.dir / "units.json");
    EXPECT_EQ(f.plan(Json::object()).error().code, "no_units");
    fs::remove(f.paths.dir / "units.json");
    ASSERT_EQ(::mkfifo((f.paths.dir / "units.json").c_str(), 0600), 0);
    EXPECT_EQ(f.plan(Json::object()).error().code, "no_units");
  }
  {
    UnitsFolder f;
    // This parses well but lists no clips, and gets the same refusal as the half-written text
    // below.
    testkit::write_file(f.paths.dir / "pile.json", R"({"clips":[]})");
    auto r = f.plan(Json::object());
    EXPECT_EQ(r.error().sentence,
              "paper edit: units_job is not a finished unit table of this project; read the clips again");
    testkit::write_file(f.paths.dir / "pile.json", "{\"clips\":");
    EXPECT_EQ(f.plan(Json::object()).error().code, "no_units");
    // A pile of 100,000 clips is none a units job wrote.
    std::string huge = "{\"clips\":[";
    for (int i = 0; i < 100'000; ++i) huge += (i ? ",{\"token\":\"" : "{\"token\":\"") + tok(0) + "\"}";
    testkit::write_file(f.paths.dir / "pile.json", huge + "]}");
    EXPECT_EQ(f.plan(Json::object()).error().code, "no_units");
  }
  {
    UnitsFolder f;
    // The entry now says mtime 99 while the check reports 5. The clips are compared with the disk
    // again when a cut is planned, so a finished units job does not excuse a clip that changed
    // since.
    f.entries[1].mtime_ms = 99;
    auto r = f.plan(Json::object());
    EXPECT_EQ(r.error().code, "file_changed");
    EXPECT_EQ(r.error().field, "clips[1]");
  }
}

TEST(PaperEditDescriber, RecordsForEveryModelState) {
  using Kind = local_model::ModelState::Kind;
  const std::uint64_t size = 2'951'255'968;
  // Sizes use decimal gigabytes, 10^9 bytes, with two places: 2,951,255,968 gives 2.95, where
  // binary units would give 2.75. The value 4.995 below rounds up to 5.00.
  EXPECT_EQ(size_text(size), "2.95 GB");
  EXPECT_EQ(size_text(0), "0.00 GB");
  EXPECT_EQ(size_text(4'995'000'000), "5.00 GB");
  struct Row {
    local_model::ModelState state;
    std::string json;
  };
  local_model::ModelState memory{Kind::Unsupported, "memory"};
  local_model::ModelState runtime{Kind::Unsupported, "runtime"};
  local_model::ModelState absent{Kind::Absent};
  local_model::ModelState absent_failed{Kind::Absent};
  // The error adds its own key to the record and puts the sentence about the unfinished download
  // in front of the usual offer.
  absent_failed.error = "network";
  local_model::ModelState downloading{Kind::Downloading};
  downloading.pct = 42;
  local_model::ModelState ready{Kind::Ready, "", "ready"};
  // The model itself is ready but its picture part is not, so the describer still counts as
  // unavailable and the record offers the part "picture" instead of "model".
  local_model::ModelState picture{Kind::Ready, "", "absent"};
  local_model::ModelState picture_loading{Kind::Ready, "", "downloading"};
  picture_loading.pct = 7;
  // The doubled escapes leave a backslash before each quote, because this text is compared with
  // dumped JSON, where inner quotes are escaped.
  const std::string get =
      " with \\\"Download on-device model\\\" in the Marlow panel, then read the clips again. Nothing downloads "
      "without a yes.";
  const std::vector<Row> rows = {
      {memory,
       R"({"available":false,"how":"Describing pictures on this computer needs 16 GB of memory or more; this computer cannot run the on-device describer.","why":"memory"})"},
      {runtime,
       R"({"available":false,"how":"This build of Marlow does not carry the on-device describer; a build that does can describe the pictures.","why":"runtime"})"},
      {absent,
       R"({"action":"editor_local_model_download","available":false,"bytes":2951255968,"how":"To have the pictures described on this computer, download Marlow's on-device model (2.95 GB))" +
           get + R"(","part":"model","why":"not_downloaded"})"},
      {absent_failed,
       R"({"action":"editor_local_model_download","available":false,"bytes":2951255968,"error":"network","how":"The last download did not finish. To have the pictures described on this computer, download Marlow's on-device model (2.95 GB))" +
           get + R"(","part":"model","why":"not_downloaded"})"},
      {downloading,
       R"({"available":false,"how":"The on-device model is downloading (42%); read the clips again when it is done.","pct":42,"why":"downloading"})"},
      {picture_loading,
       R"({"available":false,"how":"The on-device model is downloading (7%); read the clips again when it is done.","pct":7,"why":"downloading"})"},
      {picture,
       R"({"action":"editor_local_model_download","available":false,"bytes":2951255968,"how":"To have the pictures described on this computer, download the on-device model's picture part (2.95 GB))" +
           get + R"(","part":"picture","why":"not_downloaded"})"},
      {ready, R"({"available":true})"},
  };
  for (const auto& r : rows) EXPECT_EQ(core::dump_compact(describer_of(r.state, size)), r.json);
  // An available describer has no advice to give, so the answer is empty; the line below reads the
  // "how" text out of an unavailable one.
  EXPECT_FALSE(describer_how(describer_of(ready, size)));
  EXPECT_EQ(*describer_how(describer_of(memory, size)),
            "Describing pictures on this computer needs 16 GB of memory or more; this computer cannot run the "
            "on-device describer.");
  // A ready model this computer cannot start reads as unavailable; any other record stays.
  EXPECT_EQ(
      core::dump_compact(settled_describer(std::nullopt, describer_of(ready, size))),
      R"({"available":false,"how":"The on-device describer could not be started on this computer.","why":"unavailable"})");
  // The describer did not start here either, but the memory reason is more exact than
  // "unavailable", so a record that already gives a reason is returned as it was.
  EXPECT_EQ(settled_describer(std::nullopt, describer_of(memory, size)), describer_of(memory, size));
}

TEST(PaperEditDescriber, HoldReasonsInTheirOrder) {
  using frame_describer::Hold;
  struct Row {
    HoldInputs in;
    std::optional<Hold> hold;
  };
  // Export wins over heat, and heat over another model, even when all are set. The last two rows
  // show two separate ways to reach Model: the third flag alone, or a count above zero alone.
  const std::vector<Row> rows = {
      {{}, std::nullopt},
      {{true, true, true, 3}, Hold::Export},
      {{false, true, true, 0}, Hold::Thermal},
      {{false, false, true, 0}, Hold::Model},
      {{false, false, false, 1}, Hold::Model},
  };
  for (const auto& r : rows) EXPECT_EQ(hold_from(r.in), r.hold);
}

// Wraps one analyzer's answer in the envelope the spine uses, with the descriptions under
// "analyzers".
Json spine_doc(const Json& descriptions) { return Json{{"analyzers", {{"descriptions", descriptions}}}}; }

TEST(PaperEditDescriber, SpineAnswersBecomeCountsOrReasons) {
  // The payload is JSON kept as text inside the outer JSON, so it is parsed separately. Its count
  // is 2 records plus 1 thinned shot, which makes 3.
  const std::string payload = R"({"records":[{"kind":"description"},{"kind":"description"}],"thinned":[{"id":"sh2"}]})";
  struct Row {
    const char* name;
    core::Result<std::string> answer;
    bool sight, stopping;
    std::optional<std::string> why;
    std::uint64_t count;
    bool stop;
  };
  auto err = [](const char* e) { return core::dump_compact(spine_doc(Json{{"ok", false}, {"error", e}})); };
  // The flags matter in two places. A deferred answer means no_length when there is sight and
  // no_model when there is none. A paused answer means held, unless the job is stopping, when it
  // ends the reading. A cancelled answer ends it even with `stopping` false.
  const std::vector<Row> rows = {
      {"described", core::dump_compact(spine_doc(Json{{"ok", true}, {"payload", payload}})), true, false, std::nullopt,
       3, false},
      {"payload not text", core::dump_compact(spine_doc(Json{{"ok", true}, {"payload", Json::object()}})), true, false,
       "failed", 0, false},
      {"payload not JSON", core::dump_compact(spine_doc(Json{{"ok", true}, {"payload", "{"}})), true, false, "failed",
       0, false},
      {"spine error", core::Result<std::string>(core::err("stat: gone")), true, false, "failed", 0, false},
      {"not JSON", std::string("{"), true, false, "failed", 0, false},
      {"paused", err("descriptions paused"), true, false, "held", 0, false},
      {"unavailable", err("descriptions: the model is unavailable"), true, false, "unavailable", 0, false},
      {"deferred with sight", err("descriptions deferred: filled in the background"), true, false, "no_length", 0,
       false},
      {"deferred without", err("descriptions deferred: filled in the background"), false, false, "no_model", 0, false},
      {"other", err("descriptions: the file has no shots"), true, false, "failed", 0, false},
      {"cancelled", err("descriptions cancelled"), true, false, "failed", 0, true},
      {"paused while stopping", err("descriptions paused"), true, true, "failed", 0, true},
  };
  for (const auto& r : rows) {
    const auto v = read_spine_answer(r.answer, r.sight, r.stopping);
    EXPECT_EQ(v.stop, r.stop) << r.name;
    // Once the verdict is to stop, its outcome is not compared, so the reason and count written in
    // those rows are only fillers.
    if (r.stop) continue;
    EXPECT_EQ(v.outcome.why, r.why) << r.name;
    EXPECT_EQ(v.outcome.count, r.count) << r.name;
  }
}

TEST(PaperEditAnswer, DisplayNames) {
  struct Row {
    std::string name;
    std::optional<std::string> shown;
  };
  const std::string long130(130, 'x');
  const std::string long120(120, 'y');
  std::string accented;
  // Makes 125 characters in 250 bytes. The limit is 120 characters, not bytes: the name is cut to
  // 119 of them, 238 bytes, plus the ellipsis, and no character is split.
  for (int i = 0; i < 125; ++i) accented += "\xC3\xA9";  // é, two bytes each
  // Backslashes, tabs and control characters, U+0085 among them, turn into spaces, and runs shrink
  // to one. The text before "b" is split because the hex escape would otherwise take in the "b" as
  // another digit. A name of exactly 120 characters stays whole.
  const std::vector<Row> rows = {
      {"/Users/a/Interview take 1.mov", "Interview take 1.mov"},
      {"Interview\\\tDemo", "Interview Demo"},
      {"  \t\x01\x7f ", std::nullopt},
      {"a\xC2\x85"
       "b",
       "a b"},
      {"", std::nullopt},
      {"folder/", "folder"},
      {long130, long130.substr(0, 119) + "\xE2\x80\xA6"},
      {long120, long120},
      {long120 + "z", long120.substr(0, 119) + "\xE2\x80\xA6"},
      {long120.substr(0, 119), long120.substr(0, 119)},
      {accented, accented.substr(0, 238) + "\xE2\x80\xA6"},
      {"line\nbreak", "line break"},
  };
  for (const auto& r : rows) {
    // Only the name changes and the path stays /media/a.mov, so the rows without a shown name also
    // prove that nothing is borrowed from the path.
    Entry e = clip_entry(tok(0));
    e.name = r.name;
    EXPECT_EQ(display_name(e), r.shown) << r.name;
  }
}

std::vector<Entry> named(std::vector<std::string> names) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.push_back(clip_entry(tok(static_cast<int>(i))));
    out.back().name = names[i];
  }
  return out;
}

TEST(PaperEditAnswer, SummaryGetsTheNoteAndTheNames) {
  // Position decides the id: the first item is C1, the second C2. An empty item means the clip was
  // described, a text is the reason it was not.
  const std::vector<std::optional<std::string>> c2{std::nullopt, "held"};
  const std::string note =
      "The computer could not look at the pictures of C2: their shots say \"not described yet\". Pick from them by "
      "their "
      "words, or ask the person what they show.";
  const std::string summary = "Intro\n\nC1: talk\nC2: demo";
  // The note goes in at the end of the first paragraph, just before the blank line. With no blank
  // line, as further down, it goes on top, followed by the extra advice.
  const std::string noted = with_undescribed(summary, c2, std::nullopt);
  EXPECT_EQ(noted, "Intro\n" + note + "\n\nC1: talk\nC2: demo");
  // The names are added after the note. The "C2:" inside the note keeps its plain form because it
  // does not begin a line.
  EXPECT_EQ(with_names(noted, named({"Interview", "Demo"})),
            "Intro\n" + note + "\n\nC1 (Interview): talk\nC2 (Demo): demo");
  EXPECT_EQ(with_undescribed("no blank line", c2, "Get it."), note + " Get it.\nno blank line");
  // With no clip left undescribed the summary comes back unchanged, and the advice "x" is dropped.
  EXPECT_EQ(with_undescribed(summary, {std::nullopt, std::nullopt}, "x"), summary);
  // "C1: " never names the line of C10; only the start of a line is touched.
  std::vector<std::string> ten(10, "");
  ten[0] = "First";
  ten[9] = "Tenth";
  EXPECT_EQ(with_names("C10: late\nsee C1: here\nC1: early\n", named(ten)),
            "C10 (Tenth): late\nsee C1: here\nC1 (First): early\n");
  EXPECT_EQ(*ids_said({"a", std::nullopt, "b", "c"}), "C1, C3 and C4");
  EXPECT_EQ(*ids_said({std::nullopt, "a"}), "C2");
  EXPECT_FALSE(ids_said({std::nullopt}));
}

Json facts_answer(std::vector<Json> clips) { return Json{{"ok", true}, {"clips", Json(clips)}}; }
// Counts and flags come in as `Json` and not as numbers, so that tests can pass wrong types, such
// as the text "7" for shots.
Json fact(const std::string& id, Json shots, Json words, Json words_ok) {
  return Json{{"id", id}, {"shots", shots}, {"words", words}, {"words_ok", words_ok}};
}

TEST(PaperEditAnswer, AnswerLines) {
  // Only whole numbers survive in "kinds": the fraction and the text are dropped, which leaves
  // shot and turn in the last check of this test.
  const Json units =
      Json{{"ok", true}, {"units", 17}, {"kinds", {{"shot", 4}, {"sentence", 2.5}, {"laugh", "x"}, {"turn", 3}}}};
  struct Row {
    const char* name;
    std::vector<std::string> names;
    Json facts;
    std::vector<Described> described;
    Json describer;
    std::vector<std::string> lines;
  };
  const Json missing = Json{{"available", false}, {"how", "Download it."}, {"why", "not_downloaded"}};
  // In "three clips" the shots add up to 5 + 4 + 3 = 12 and the descriptions to 4 + 0 + 5 = 9.
  // Speech counts clips with words above zero, so C3 counts although its words_ok is false, and it
  // is also one of the two that could not be transcribed. Undescribed clips are grouped by reason,
  // failed before held, whatever the clip order.
  const std::vector<Row> rows = {
      {"one clip, one shot",
       {"a"},
       facts_answer({fact("C1", 1, 12, true)}),
       {{1, std::nullopt}},
       Json{{"available", true}},
       {"Read 1 clip: 1 shot (1 described), 1 with speech.", "Listed 17 moments Marlow can pick, by id."}},
      {"no words",
       {"a"},
       facts_answer({fact("C1", 1, 0, false)}),
       {{1, std::nullopt}},
       Json{{"available", true}},
       {"Read 1 clip: 1 shot (1 described), 0 with speech.", "1 clip could not be transcribed; it is picture only.",
        "Listed 17 moments Marlow can pick, by id."}},
      {"three clips",
       {"a", "b", "c"},
       facts_answer({fact("C1", 5, 3, true), fact("C2", 4, 0, false), fact("C3", 3, 9, false)}),
       {{4, std::nullopt}, {0, "failed"}, {5, std::nullopt}},
       Json{{"available", true}},
       {"Read 3 clips: 12 shots (9 described), 2 with speech.",
        "2 clips could not be transcribed; they are picture only.",
        "C2 stayed undescribed: the describer could not describe them.", "Listed 17 moments Marlow can pick, by id."}},
      {"held and failed",
       {"a", "b", "c"},
       facts_answer({}),
       {{0, "held"}, {0, "failed"}, {0, "held"}},
       Json{{"available", true}},
       {"Read 3 clips: 0 shots (0 described), 0 with speech.",
        "C2 stayed undescribed: the describer could not describe them.",
        "C1 and C3 stayed undescribed: the computer was busy (an export, heat, or another model); a later reading "
        "picks up "
        "where this one stopped.",
        "Listed 17 moments Marlow can pick, by id."}},
      {"no model",
       {"a", "b"},
       facts_answer({}),
       {{0, "no_model"}, {0, "no_model"}},
       missing,
       {"Read 2 clips: 0 shots (0 described), 0 with speech.",
        "C1 and C2 stayed undescribed: the on-device describer is not on this computer.", "Download it.",
        "Listed 17 moments Marlow can pick, by id."}},
      {"spine off",
       {"a", "b", "c"},
       Json(nullptr),
       {{0, "unavailable"}, {0, "unavailable"}, {0, "unavailable"}},
       Json{{"available", true}},
       {"Read 3 clips: 0 shots (0 described), 0 with speech.",
        "C1, C2 and C3 stayed undescribed: the on-device describer did not answer.",
        "Listed 17 moments Marlow can pick, by id."}},
  };
  for (const auto& r : rows) {
    const Json a = units_result(named(r.names), r.describer, r.facts, units, r.described, "S");
    std::vector<std::string> got;
    for (const auto& l : a["done"]) got.push_back(l.get<std::string>());
    EXPECT_EQ(got, r.lines) << r.name;
  }
  // The facts are matched by id, not position: C2 comes first here and still lands second. Of the
  // two C1 records the first wins, giving 2 shots and not 9. Wrong types become 0 or null, and the
  // second clip, with no `Described` of its own, gets 0.
  const Json a =
      units_result(named({"a", "  "}), Json{{"available", true}},
                   facts_answer({fact("C2", "7", 4, "yes"), fact("C1", 2, 3, true), fact("C1", 9, 9, false)}),
                   Json{{"ok", true}}, {{2, std::nullopt}}, "S");
  EXPECT_EQ(
      core::dump_compact(a["clips"]),
      fmt::format(
          R"([{{"described":2,"id":"C1","name":"a","shots":2,"token":"{}","undescribed_why":null,"words":3,"words_ok":true}},)"
          R"({{"described":0,"id":"C2","name":null,"shots":0,"token":"{}","undescribed_why":null,"words":4,"words_ok":null}}])",
          tok(0), tok(1)));
  EXPECT_EQ(a["done"].back(), "Listed 0 moments Marlow can pick, by id.");
  EXPECT_EQ(core::dump_compact(a["kinds"]), "{}");
  // With no facts and an empty described list the answer must still be built; the kinds come from
  // the units answer alone.
  const Json b = units_result(named({"a"}), Json{{"available", true}}, Json(nullptr), units, {}, "S");
  EXPECT_EQ(core::dump_compact(b["kinds"]), R"({"shot":4,"turn":3})");
}

TEST(PaperEditResults, EngineRefusals) {
  std::vector<Json> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(fmt::format("problem {}", i));
  struct Row {
    Json answer;
    std::string code;
    std::size_t problems;
  };
  // Known refusals map to codes of their own, and an unknown word such as "shrug" becomes
  // engine_failed. Problems that are not a list count as none, a number among them is skipped, and
  // sixty are cut to fifty.
  const std::vector<Row> rows = {
      {Json{{"refused", "not-built"}}, "not_built", 0},
      {Json{{"refused", "not-verified"}, {"problems", "x"}}, "not_verified", 0},
      {Json{{"refused", "not-in-program"}, {"problems", {"a", 2, "b"}}}, "units_stale", 2},
      {Json{{"refused", "invalid-paper-edit"}, {"problems", sixty}}, "invalid_paper_edit", 50},
      {Json{{"refused", "shrug"}, {"problems", {"a"}}}, "engine_failed", 1},
  };
  for (const auto& r : rows) {
    const auto [state, result] = paper_refusal(r.answer, {});
    EXPECT_EQ(state, "failed");
    EXPECT_EQ(result["code"], r.code);
    EXPECT_EQ(result["problems"].size(), r.problems) << r.code;
  }
  EXPECT_EQ(paper_refusal(rows[4].answer, {}).second["sentence"], "The paper edit engine stopped without an answer.");
  // The first fifty are kept, so the last one left is number 49.
  EXPECT_EQ(paper_refusal(rows[3].answer, {}).second["problems"].back(), "problem 49");
  // A path found in the map is replaced by the clip's id, so the page reads "C1" and not a folder
  // of this computer.
  const auto scrubbed = paper_refusal(Json{{"refused", "not-built"}, {"problems", {"/Users/me/clips/a.mov is odd"}}},
                                      {{"/Users/me/clips/a.mov", "C1"}});
  EXPECT_EQ(scrubbed.second["problems"][0], "C1 is odd");
}

TEST(PaperEditResults, NominationRows) {
  const std::string what500(500, 'w');
  const Json row = nomination_row(Json{{"unit", "q1-abcd"},
                                       {"kind", "hit"},
                                       {"at_ms", 1200},
                                       {"dur_ms", nullptr},
                                       {"what", what500},
                                       {"why", "/home/me/secret.wav sounds right"}},
                                  {});
  EXPECT_EQ(row["what"].get<std::string>().size(), 120u);
  // This path is not in the map passed in, so a general phrase takes its place. The words after it
  // go too: a path may contain spaces, and its end cannot be told from the text.
  EXPECT_EQ(row["why"], "a file on this computer");
  EXPECT_EQ(row["at_ms"], 1200);
  EXPECT_TRUE(row["dur_ms"].is_null());
  // A time must be a whole number of zero or more. Negative and fractional values become null and
  // are not rounded or clamped.
  EXPECT_TRUE(nomination_row(Json{{"at_ms", -5}, {"dur_ms", 1.5}}, {})["at_ms"].is_null());
  EXPECT_TRUE(nomination_row(Json{{"at_ms", -5}, {"dur_ms", 1.5}}, {})["dur_ms"].is_null());
  // Even a value that is no object yields a row with all six keys, so a reader can rely on the
  // keys being there.
  EXPECT_EQ(core::dump_compact(nomination_row(Json("q1"), {})),
            R"({"at_ms":null,"dur_ms":null,"kind":null,"unit":null,"what":null,"why":null})");
  std::string wide;
  // 40 characters make 160 bytes and the result is 64 bytes, or 16 whole characters. This limit
  // counts bytes, unlike the one for display names.
  for (int i = 0; i < 40; ++i) wide += "\xF0\x9F\x8E\xAC";  // four bytes a character
  EXPECT_EQ(nomination_row(Json{{"kind", wide}}, {})["kind"].get<std::string>().size(), 64u);
}

TEST(PaperEditResults, MadeLinesAndTheUploadVerdict) {
  struct Row {
    std::uint64_t ms, bytes;
    std::optional<std::string> why;
    std::vector<std::string> lines;
  };
  // Lengths round to the nearest second, so 59,499 ms reads 0:59 and 59,500 ms reads 1:00, and
  // minutes run on past the hour. Both upload limits are inclusive: 3,600,000 ms and 419,430,400
  // bytes (400 x 1,048,576) pass. When both are exceeded, the length is the reason given.
  const std::vector<Row> rows = {
      {59'499, 10, std::nullopt, {"Made a 0:59 cut on this computer."}},
      {59'500, 10, std::nullopt, {"Made a 1:00 cut on this computer."}},
      {3'600'000, 419'430'400, std::nullopt, {"Made a 60:00 cut on this computer."}},
      {3'600'001,
       419'430'401,
       "too_long",
       {"Made a 60:00 cut on this computer.",
        "The cut runs 60:00, past the editor's 60 minutes, so it stays on this computer."}},
      {3'600'000,
       419'430'401,
       "too_big",
       {"Made a 60:00 cut on this computer.",
        "The cut is too large for the editor's upload limit, so it stays on this computer."}},
      {0, 0, std::nullopt, {"Made a 0:00 cut on this computer."}},
      {UINT64_MAX, 0, "too_long", {}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(upload_why(r.ms, r.bytes), r.why) << r.ms;
    std::vector<std::string> lines;
    made_lines(lines, r.ms, r.why);
    // The row with UINT64_MAX lists no lines: its reason is checked, and `made_lines` only has to
    // come back from such a length.
    if (!r.lines.empty()) {
      EXPECT_EQ(lines, r.lines) << r.ms;
    }
  }
}

TEST(PaperEditResults, TheFilmsLengthFallsBackToTheRendersWord) {
  // The engine's own duration_ms comes first, so 4,000 wins over the 9 seconds of the render.
  EXPECT_EQ(film_ms(Json{{"duration_ms", 4000}}, Json{{"duration_s", 9}}), 4000u);
  // With a null length, the render's verified duration is preferred to its plain one: 12.3456 s
  // becomes 12,345.6 ms and rounds to 12,346.
  EXPECT_EQ(film_ms(Json{{"duration_ms", nullptr}}, Json{{"verify", {{"duration_s", 12.3456}}}, {"duration_s", 1}}),
            12'346u);
  // "verify" is a text here and has no duration inside, so the plain value is used: 2,000.5 ms
  // rounds up to 2001. With no usable length at all, as below, the result is 0.
  EXPECT_EQ(film_ms(Json::object(), Json{{"verify", "x"}, {"duration_s", 2.0005}}), 2001u);
  EXPECT_EQ(film_ms(Json::object(), Json{{"duration_s", -3}}), 0u);
  EXPECT_EQ(film_ms(Json::object(), Json(nullptr)), 0u);
}

TEST(PaperEditResults, FinishedCutAndJoin) {
  const Made made{"t0k", 59'500, 1000};
  // The stray 5 in "did" and the bare "y" in "nominations" test mixed lists. The number is dropped
  // from the lines, while the odd nomination still keeps its place, so the count stays 2.
  const Json answer{{"did", {"Added C1", 5, "from /Users/me/a.mov"}},
                    {"checked", {"Checked: fine"}},
                    {"length_ms", 59'500},
                    {"clips", 2},
                    {"nominations", {Json{{"unit", "x"}}, "y"}},
                    {"sounds_missed", {std::string(80, 's'), 3}}};
  const Json cut = cut_result("unitsjob", em::Canvas{640, 360}, answer, {{"/Users/me/a.mov", "C1"}}, made);
  // The order is fixed: what was done, then what was checked, then the line about the finished
  // cut. The mapped path inside a sentence is replaced and the words around it stay.
  EXPECT_EQ(core::dump_compact(cut["done"]),
            R"(["Added C1","from C1","Checked: fine","Made a 1:00 cut on this computer."])");
  EXPECT_EQ(cut["upload"], "t0k");
  EXPECT_TRUE(cut["upload_why"].is_null());
  EXPECT_EQ(cut["nominations"].size(), 2u);
  EXPECT_EQ(cut["sounds_missed"][0].get<std::string>().size(), 64u);
  EXPECT_EQ(cut["units_job"], "unitsjob");
  EXPECT_EQ(cut["width"], 640);
  std::vector<std::string> keys;
  for (auto it = cut.begin(); it != cut.end(); ++it) keys.push_back(it.key());
  // The exact compact texts compared throughout these tests depend on keys coming out in sorted
  // order.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The verdict uses the length in `Made`, 3,600,001 ms, while the engine's -1 only turns
  // "length_ms" into null. Being too long, the join withholds its upload token "t" and gives the
  // reason instead.
  const Json joined = join_result(3, em::Canvas{}, Json{{"length_ms", -1}}, {}, Made{"t", 3'600'001, 5});
  EXPECT_EQ(joined["clips"], 3);
  EXPECT_TRUE(joined["length_ms"].is_null());
  EXPECT_TRUE(joined["upload"].is_null());
  EXPECT_EQ(joined["upload_why"], "too_long");
}

}  // namespace
}  // namespace marlow::editor_paper_edit
