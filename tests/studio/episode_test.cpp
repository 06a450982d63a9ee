// The Studio's sound passes as the page calls them, with scripted sidecars standing in for node:
// TRIMHALL_NODE_BIN is /bin/sh, so each "script" of the test resources root is a shell script that
// logs its arguments and environment and then does what its case asks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "analysis/facts_child.hpp"
#include "core/temp_dir.hpp"
#include "core/text.hpp"
#include "runtime/resources.hpp"
#include "studio/episode.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::episode;
using core::Json;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Logs "arg=<each argument>" lines, the environment the pass sets and whether the scratch folder
// existed (with its mode), copies the input document, then runs $FAKE_BODY.
constexpr const char* FAKE_SCRIPT = R"SH(#!/bin/sh
log="$FAKE_LOG"
{
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'TMPDIR=%s\n' "${TMPDIR-unset}"
  printf 'FFMPEG=%s\n' "$TRIMHALL_FFMPEG_BIN"
  printf 'PATH=%s\n' "$PATH"
  if [ -d "${TMPDIR-/nonexistent}" ]; then printf 'scratch_mode=%s\n' "$(stat -c %a "$TMPDIR")"; fi
  printf 'input_mode=%s\n' "$(stat -c %a "$2")"
} > "$log"
cp "$2" "$log.input"
eval "$FAKE_BODY"
)SH";

// Holds everything one pass touches: a home of its own, a resource root whose sidecars are shell
// scripts, and a log folder outside the private temporary folder, so that left() sees only what
// the pass itself made. A test calls script_does(), runs a pass with env(), then reads the log
// back through args(), logged() and input().
struct Fixture {
  testkit::ScopedHome home;
  testkit::TempDir res;
  testkit::TempDir logs;
  // Member order matters here: this initialiser reads res.path(), and log_var below reads
  // logs.path(), so both folders must be declared above. Members are destroyed in reverse, so the
  // overrides end before the folders they point at.
  testkit::ScopedEnv res_var{"TRIMHALL_RES_DIR", res.path().string()};
  testkit::ScopedEnv node{"TRIMHALL_NODE_BIN", "/bin/sh"};
  testkit::ScopedEnv log_var{"FAKE_LOG", (logs.path() / "run.log").string()};
  // Empty until script_does() is called. The script then evaluates an empty body, so it only
  // writes its log and exits without an answer.
  std::optional<testkit::ScopedEnv> body;
  // Atomic so that the hooks may count from whichever thread the pass calls them on while the test
  // reads them.
  std::atomic<int> evicted{0}, released{0};
  std::mutex seen_mu;
  std::vector<Json> seen;

  Fixture() {
    fs::create_directories(res.path() / "sidecar");
    // All three sidecars get the same text, so a test can tell passes apart only by the arguments,
    // environment and input document they log.
    for (const char* name : {"finish_studio.mjs", "mix_timeline.mjs", "master_measure.mjs"})
      testkit::write_file(res.path() / "sidecar" / name, FAKE_SCRIPT);
  }
  // Ends the previous override before setting the new one, so two values of FAKE_BODY never
  // overlap. The text is evaluated by the shell after the log and the input copy are written, so
  // both exist even when the body hangs or exits with 1.
  void script_does(const std::string& sh) {
    body.reset();
    body.emplace("FAKE_BODY", sh);
  }
  // The observer and both hooks capture this Fixture by pointer, so it must outlive every pass run
  // with the returned value. The resource root is looked up at the call, while the overrides above
  // are in force. The limits are left as they are; a test that wants short ones sets them on its
  // copy.
  PassEnv env() {
    PassEnv e;
    e.res_root = runtime::res_base(runtime::AppDirs::current());
    e.observer = [this](const Json& v) {
      std::lock_guard lock(seen_mu);
      seen.push_back(v);
    };
    e.hooks = {[this] { ++evicted; }, [this] { ++released; }};
    return e;
  }
  fs::path tmp() const { return *core::private_temp_dir(); }
  fs::path log() const { return logs.path() / "run.log"; }
  // Reads one argument per log line and drops the four characters of "arg=", so an argument
  // holding a line feed would lose its second part. If no child ran there is no log and the list
  // is empty.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("arg=")) out.push_back(line.substr(4));
    return out;
  }
  // Returns the value of the first line for the key. "(none)" means the line is absent, as with
  // scratch_mode when TMPDIR names no folder, or the whole log when no child ran; an empty string
  // means the key was logged with no value.
  std::string logged(const std::string& key) const {
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    return "(none)";
  }
  // Reads the copy the script took before its body ran, because the pass has already deleted the
  // original by the time a test looks.
  std::string input() const { return testkit::read_file(logs.path() / "run.log.input"); }
  // What the pass left in the private temporary folder.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to make comparison with a
    // literal list stable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Builds a shell command that prints the marker and the JSON on one line. Both stand in single
// quotes, so neither may contain one. They are passed as %s arguments rather than as the format,
// so a \n inside the JSON reaches the pass as two characters for the JSON parser to decode.
std::string answer_line(std::string_view marker, const std::string& json) {
  return "printf '%s%s\\n' '" + std::string(marker) + "' '" + json + "'";
}

std::string pid_text() { return std::to_string(::getpid()); }

}  // namespace

// ------------------------------------------------------------------------- pure rules

TEST(Episode, PlanOutputsAreTheCommandsToChoose) {
  // Balanced brackets, so the text is valid JSON and only its depth can be the reason for refusing
  // it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Row {
    std::string label, plan, finish, mix;
  };
  const std::string wav = "/tmp/marlow-1000/marlow-mix-7-3.wav";
  // The first row shows how the two rules differ. The finish loses out_path, raw_path, out_dir and
  // keep_raw. The mix loses keep_raw, keeps out_dir, and has out_path and raw_path overwritten
  // with the given WAV name and that name plus ".raw". The last row's size is 100 x 1,048,576
  // letters plus the 10 characters around them, 104857610 bytes.
  const std::vector<Row> rows = {
      {"outputs removed, keys sorted at every level",
       R"({"tracks":[{"z":1,"a":2}],"out_path":"/home/u/.bashrc","raw_path":"x","out_dir":"/","keep_raw":true,"duration_s":12.5})",
       R"({"duration_s":12.5,"tracks":[{"a":2,"z":1}]})",
       R"({"duration_s":12.5,"out_dir":"/","out_path":")" + wav + R"(","raw_path":")" + wav +
           R"(.raw","tracks":[{"a":2,"z":1}]})"},
      {"empty object", "{}", "{}", R"({"out_path":")" + wav + R"(","raw_path":")" + wav + R"(.raw"})"},
      {"an array", "[1,2]", "finish plan must be a JSON object", "mix plan must be a JSON object"},
      {"a number", "7", "finish plan must be a JSON object", "mix plan must be a JSON object"},
      {"a string", "\"{}\"", "finish plan must be a JSON object", "mix plan must be a JSON object"},
      {"not JSON", "{tracks:", "finish plan is not JSON: ", "mix plan is not JSON: "},
      {"empty text", "", "finish plan is not JSON: ", "mix plan is not JSON: "},
      {"100,000 deep", "{\"a\":" + deep + "}", "finish plan is not JSON: the JSON nests deeper than 256 levels",
       "mix plan is not JSON: the JSON nests deeper than 256 levels"},
      {"a duration past any double", R"({"duration_s":1e400})", "finish plan is not JSON: ", "mix plan is not JSON: "},
      {"100 MB", "{\"pad\":\"" + std::string(100u << 20, 'a') + "\"}",
       "finish plan is not JSON: it is 104857610 bytes, more than the 32 MiB a plan may hold",
       "mix plan is not JSON: it is 104857610 bytes, more than the 32 MiB a plan may hold"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto f = strip_plan_outputs(row.plan);
    auto m = force_mix_outputs(row.plan, wav);
    const std::string got_f = f ? *f : f.error();
    const std::string got_m = m ? *m : m.error();
    // An expectation ending in ": " is only a prefix, since the parser's wording follows it. The
    // size check makes sure some wording really does follow.
    if (row.finish.ends_with(": ")) {
      EXPECT_TRUE(got_f.starts_with(row.finish)) << got_f;
      EXPECT_GT(got_f.size(), row.finish.size());
      EXPECT_TRUE(got_m.starts_with(row.mix)) << got_m;
      EXPECT_EQ(got_f.find("json.exception"), std::string::npos) << "the parser's own words, not its tag";
    } else {
      EXPECT_EQ(got_f, row.finish);
      EXPECT_EQ(got_m, row.mix);
    }
    // Only a successful result is a JSON object, so an expectation starting with "{" doubles as
    // the flag for success.
    EXPECT_EQ(f.ok(), row.finish.starts_with("{"));
  }
}

// The overall limit is the duration held between 600 s and 86400 s. The stall limit is a quarter
// of the duration, never under 90 s and at most a quarter of a day. So 7200 s gives 1800 and 7200,
// while 100 s gives 90 and 600, because a quarter of it is only 25.
TEST(Episode, WatchLimitsFollowTheModeTheRegionAndThePlansDuration) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::string label;
    bool ab;
    std::optional<double> start, len;
    std::string plan;
    std::int64_t stall_s, overall_s;
  };
  // In ab mode the length that counts is the shorter of the region and the programme: 3000 of 7200
  // gives 750 and 3000, and 9000 of 7200 falls back to 7200. A missing start, length or duration,
  // or an infinite length, gives the minimum pair rather than an error, and so does a duration
  // that cannot be read as a number.
  const std::vector<Row> rows = {
      {"finish, 7200 s", false, {}, {}, R"({"duration_s":7200})", 1800, 7200},
      {"finish, 100000 s is capped at a day", false, {}, {}, R"({"duration_s":100000})", 21600, 86400},
      {"finish, 100 s", false, {}, {}, R"({"duration_s":100})", 90, 600},
      {"finish, whole number duration", false, {}, {}, R"({"duration_s":3600})", 900, 3600},
      {"finish, negative duration", false, {}, {}, R"({"duration_s":-3600})", 90, 600},
      {"finish ignores the region", false, 10.0, 30.0, R"({"duration_s":7200})", 1800, 7200},
      {"finish, duration as text", false, {}, {}, R"({"duration_s":"7200"})", 90, 600},
      {"finish, no duration", false, {}, {}, R"({"tracks":[]})", 90, 600},
      {"finish, plan not JSON", false, {}, {}, "nope", 90, 600},
      {"finish, duration 1e400", false, {}, {}, R"({"duration_s":1e400})", 90, 600},
      {"ab, 30 s region of 7200", true, 0.0, 30.0, R"({"duration_s":7200})", 90, 600},
      {"ab, 3000 s region of 7200", true, 5.0, 3000.0, R"({"duration_s":7200})", 750, 3000},
      {"ab, region longer than the programme", true, 5.0, 9000.0, R"({"duration_s":7200})", 1800, 7200},
      {"ab, no region", true, {}, {}, R"({"duration_s":7200})", 90, 600},
      {"ab, start alone", true, 5.0, {}, R"({"duration_s":7200})", 90, 600},
      {"ab, length alone", true, {}, 3000.0, R"({"duration_s":7200})", 90, 600},
      {"ab, infinite length", true, 0.0, inf, R"({"duration_s":7200})", 90, 600},
      {"ab, no duration", true, 0.0, 3000.0, "{}", 90, 600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto l = finish_limits(row.ab, row.start, row.len, row.plan);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(l.stall).count(), row.stall_s);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(l.overall).count(), row.overall_s);
  }
}

// No exponent may appear at either end of the range, so 1e21 is written with all its digits and
// 1e-7 with its leading zeros. Whole numbers carry no ".0".
TEST(Episode, NumbersAreWrittenAsTheShortestPlainDecimal) {
  const std::vector<std::pair<double, std::string>> rows = {
      {12, "12"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {-3, "-3"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {1.0 / 3, "0.3333333333333333"},
      {0, "0"},
  };
  for (const auto& [v, text] : rows) {
    EXPECT_EQ(number_text(v), text);
    // Exact equality is intended: the shortest text must still read back as the very same double,
    // so 1/3 needs all sixteen of its digits.
    EXPECT_EQ(std::stod(number_text(v)), v);
  }
}

// In valid JSON only a top-level ok that is the boolean false counts as failure; a nested one, a
// missing one or the text "false" does not. Text that does not parse is searched for the compact
// "ok":false, which is why the same broken text with a blank after the colon is not a failure.
TEST(Episode, AnswersAreReadForTheirOkAndWordedFromTheirError) {
  struct Row {
    std::string label, answer;
    bool failed;
    std::string worded;
  };
  const std::vector<Row> rows = {
      {"ok false, compact", R"({"ok":false,"error":"no voices"})", true, "no voices"},
      {"ok false with a blank after the colon", R"({"ok": false, "error":"no voices"})", true, "no voices"},
      {"ok false spread over lines", "{\n  \"ok\" :\n false }", true, "{   \"ok\" :  false }"},
      {"a good answer holding a nested ok false", R"({"ok":true,"legs":{"raw":{"ok":false}}})", false, ""},
      {"ok missing", R"({"wav_path":"/x.wav"})", false, ""},
      {"ok as text", R"({"ok":"false"})", false, ""},
      {"not JSON but holding the words", R"({"ok":false,"error":"cut)", true, R"({"ok":false,"error":"cut)"},
      {"not JSON, spaced", R"({"ok": false, broken)", false, ""},
      {"error is an object: the whole text", R"({"ok":false,"error":{"why":"x"}})", true,
       R"({"ok":false,"error":{"why":"x"}})"},
      {"error with line feeds, trimmed", "{\"ok\":false,\"error\":\"  line one\\nline two\\n \"}", true,
       "line one line two"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(answer_failed(row.answer), row.failed);
    // The wording is checked for failed answers only. It is the error when that is text, otherwise
    // the whole answer, with line feeds turned into blanks and the ends trimmed.
    if (row.failed) {
      EXPECT_EQ(sidecar_error(row.answer), row.worded);
    }
  }
  // 300 characters, not bytes: 290 letters, a line feed turned blank, then twenty two-byte
  // letters of which nine fit.
  std::string err(290, 'e');
  // Adds a backslash and an n, not a line feed. The JSON parser decodes the pair, and the wording
  // then turns the result into one blank.
  err += "\\n";
  std::string accents, nine;
  for (int i = 0; i < 20; ++i) accents += "\u00e9";
  for (int i = 0; i < 9; ++i) nine += "\u00e9";
  const std::string worded = sidecar_error("{\"ok\":false,\"error\":\"" + err + accents + "\"}");
  // The cut falls at 290 + 1 + 9 = 300 characters, which is 309 bytes. A cut at 300 bytes would
  // keep four accented letters and half of a fifth.
  EXPECT_EQ(worded, std::string(290, 'e') + " " + nine);
  EXPECT_EQ(core::utf8_code_points(worded)->size(), 300u);
  // Text that is not JSON is cut the same way.
  EXPECT_EQ(core::utf8_code_points(sidecar_error("\"ok\":false " + std::string(1000, 'x')))->size(), 300u);
}

// A usable answer wins over both the exit status and a stop. Without one, the stop's sentence is
// the error if there was a stop; otherwise the error is built from the last four lines of stderr,
// newest first.
TEST(Episode, AFinishOutcomeIsReadFromTheAnswerWhateverTheExit) {
  testkit::TempDir dir;
  FinishJob job{.wav = dir.path() / "fin.wav", .ab_dir = dir.path() / "ab", .ab = true};
  const std::string good = std::string(FINISH_MARKER) + R"({"ok":true,"wav_path":"/x.wav"})" + "\n";
  const std::string five_lines = "one\ntwo\nthree\nfour\nfive\n";
  const core::ExitStatus ok{true, 0, 0}, one{true, 1, 0}, killed{false, 0, 9};
  const std::string stop = "The finish was stopped at its 10:00 limit (10:00, still writing). Try again.";
  struct Row {
    std::string label;
    finish_watch::Output output;
    std::string want;  // the answer, or the error with "!" before it
    // False only for the rows that were stopped and gave no usable answer, since a file left by a
    // stopped writer may be incomplete. A failure without a stop leaves the outputs in place.
    bool outputs_kept;
  };
  const std::vector<Row> rows = {
      {"exit 0 with an answer",
       {ok, "progress\n" + good, "", std::nullopt},
       R"({"ok":true,"wav_path":"/x.wav"})",
       true},
      {"exit 1 after an answer", {one, good, "warned\n", std::nullopt}, R"({"ok":true,"wav_path":"/x.wav"})", true},
      {"stopped after an answer", {killed, good, "", stop}, R"({"ok":true,"wav_path":"/x.wav"})", true},
      {"stopped without an answer", {killed, "progress\n", "", stop}, "!" + stop, false},
      {"stopped with a broken answer",
       {killed, std::string(FINISH_MARKER) + "{\"ok\":tr\n", "", stop},
       "!" + stop,
       false},
      {"exit 0 without a marker: four lines, newest first",
       {ok, "", five_lines, std::nullopt},
       "!finish pass produced no result (stderr: five | four | three | two)",
       true},
      {"exit 1 without a marker, not stopped",
       {one, "", "only\n", std::nullopt},
       "!finish pass produced no result (stderr: only)",
       true},
      {"an answer reporting failure",
       {ok, std::string(FINISH_MARKER) + R"({"ok": false,"error":"no voices\nin plan"})" + "\n", "", std::nullopt},
       "!finish pass failed: no voices in plan",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Rebuilt for each row, because an earlier row may have deleted the files and the folder.
    fs::create_directories(job.ab_dir);
    for (const auto& p : {job.wav, job.ab_dir / "a.wav", FinishJob::mixer_working_files(job.wav)[0],
                          FinishJob::mixer_working_files(job.wav)[1]})
      testkit::write_file(p, "RIFF");
    // This call does more than read the output: for a stopped run without an answer it also
    // deletes the WAV, the mixer's two working files and the A/B folder.
    auto got = finish_outcome(job, row.output);
    EXPECT_EQ(got ? *got : "!" + got.error(), row.want);
    EXPECT_EQ(fs::exists(job.wav), row.outputs_kept);
    EXPECT_EQ(fs::exists(dir.path() / "fin.wav.raw"), row.outputs_kept);
    EXPECT_EQ(fs::exists(dir.path() / "fin.wav.raw.lim"), row.outputs_kept);
    EXPECT_EQ(fs::exists(job.ab_dir), row.outputs_kept);
  }
}

// ------------------------------------------------------------------------- the finish pass

TEST(Episode, TheFinishPassHandsTheScriptItsPlanOutputsAndRegion) {
  struct Row {
    std::string label;
    std::optional<std::string> mode;
    std::optional<double> start, len;
    std::vector<std::string> tail;  // after "--mode"; "{AB}" and "{WAV}" stand for the pass's names
  };
  // Only the exact word "ab" selects the comparison; "AB" and no mode at all run a plain finish.
  // The region is passed on only in ab mode and only when both values are present, since half a
  // region names no stretch of sound.
  const std::vector<Row> rows = {
      {"no mode", std::nullopt, {}, {}, {"finish", "--out-wav", "{WAV}"}},
      {"finish ignores a region", "finish", 12.0, 30.0, {"finish", "--out-wav", "{WAV}"}},
      {"AB is not ab", "AB", 12.0, 30.0, {"finish", "--out-wav", "{WAV}"}},
      {"ab with a region", "ab", 12.0, 30.5, {"ab", "--out", "{AB}", "--region-start", "12", "--region-s", "30.5"}},
      {"ab with one region value", "ab", 12.0, {}, {"ab", "--out", "{AB}"}},
      {"ab with only the length", "ab", {}, 30.0, {"ab", "--out", "{AB}"}},
      {"ab without a region", "ab", {}, {}, {"ab", "--out", "{AB}"}},
  };
  Fixture f;
  // The script also writes to stderr, which must not spoil a run that gives a good answer.
  f.script_does("printf 'working\\n' >&2; " + answer_line(FINISH_MARKER, R"({"ok":true,"stage":"done"})"));
  const std::string plan = R"({"duration_s":60,"out_path":"/etc/passwd","keep_raw":true,"voices":1})";
  std::optional<std::uint64_t> last;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto got = finish_pass(f.env(), plan, row.mode, row.start, row.len);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, R"({"ok":true,"stage":"done"})");
    const auto args = f.args();
    ASSERT_GE(args.size(), 4u);
    // The plan file and pass number: consecutive passes take n and n + 1.
    const std::string plan_file = args[1];
    const std::string prefix = (f.tmp() / ("studio-finish-" + pid_text() + "-")).string();
    ASSERT_TRUE(plan_file.starts_with(prefix)) << plan_file;
    // stoull stops at the first character that is not a digit, so a name ending in "7.json" gives
    // 7.
    const std::uint64_t seq = std::stoull(plan_file.substr(prefix.size()));
    if (last) {
      EXPECT_EQ(seq, *last + 1);
    }
    last = seq;
    // One number serves the whole pass: the plan file, the WAV, the A/B folder and the scratch
    // folder share the same process id and sequence, so the other names can be worked out from the
    // plan's.
    const std::string n = pid_text() + "-" + std::to_string(seq);
    std::vector<std::string> want = {"--plan", plan_file, "--mode"};
    for (std::string a : row.tail) {
      if (a == "{WAV}") a = (f.tmp() / ("marlow-finished-" + n + ".wav")).string();
      if (a == "{AB}") a = (f.tmp() / ("marlow-finish-ab-" + n)).string();
      want.push_back(a);
    }
    EXPECT_EQ(args, want);
    EXPECT_EQ(f.logged("TMPDIR"), (f.tmp() / ("marlow-finish-scratch-" + n)).string());
    // Owner-only modes on the scratch folder and the plan, logged by the script while both still
    // existed.
    EXPECT_EQ(f.logged("scratch_mode"), "700");
    EXPECT_EQ(f.logged("input_mode"), "600");
    EXPECT_EQ(f.logged("FFMPEG"), runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg"));
    EXPECT_EQ(f.input(), R"({"duration_s":60,"voices":1})");
    // The plan file and the scratch folder are gone; the eviction was taken and released once.
    EXPECT_FALSE(fs::exists(plan_file));
    EXPECT_FALSE(fs::exists(f.logged("TMPDIR")));
    // exchange(0) reads the count and resets it, so each row is judged alone although all rows
    // share one Fixture.
    EXPECT_EQ(f.evicted.exchange(0), 1);
    EXPECT_EQ(f.released.exchange(0), 1);
  }
  // The page heard the run's start and end under the stage "finish".
  std::lock_guard lock(f.seen_mu);
  // The assertion ends the test here if nothing was reported, because front() on an empty vector
  // is undefined.
  ASSERT_FALSE(f.seen.empty());
  EXPECT_EQ(f.seen.front()["phase"], "start");
  EXPECT_EQ(f.seen.front()["stage"], "finish");
}

TEST(Episode, AFinishPassFailsWithOneSentenceAndReleasesWhatItTook) {
  struct Row {
    std::string label;
    std::string plan;
    std::string body;  // the script's behaviour; "-" removes the script
    std::string want;  // a prefix of the sentence, or the whole
    // Shows where in the pass a failure falls. A bad plan is refused before the eviction, so the
    // count is 0; a missing script is noticed only after it, so the count is 1. The releases must
    // match in either case.
    int evictions;
  };
  const std::string good = R"({"duration_s":5})";
  const std::vector<Row> rows = {
      {"plan an array", "[]", "", "finish plan must be a JSON object", 0},
      {"plan not JSON", "{", "", "finish plan is not JSON: ", 0},
      {"no script", good, "-", "finish_studio sidecar missing: ", 1},
      {"no answer", good, "printf 'a\\nb\\n' >&2", "finish pass produced no result (stderr: b | a)", 1},
      {"answer with ok false", good, answer_line(FINISH_MARKER, R"({"ok": false,"error":"plan has no voices"})"),
       "finish pass failed: plan has no voices", 1},
      {"a nested ok false is a good answer", good, answer_line(FINISH_MARKER, R"({"legs":{"ok":false}})"),
       R"({"legs":{"ok":false}})", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A new Fixture for each row, so that the counts, the log and the removed script do not carry
    // over.
    Fixture f;
    if (row.body == "-") fs::remove(f.res.path() / "sidecar" / "finish_studio.mjs");
    else f.script_does(row.body);
    auto got = finish_pass(f.env(), row.plan, std::nullopt, std::nullopt, std::nullopt);
    const std::string text = got ? *got : got.error();
    EXPECT_TRUE(text.starts_with(row.want)) << text;
    EXPECT_EQ(got.ok(), row.want.starts_with("{"));
    EXPECT_EQ(f.evicted.load(), row.evictions);
    EXPECT_EQ(f.released.load(), row.evictions);
    if (row.evictions == 0) {
      EXPECT_FALSE(fs::exists(f.log())) << "no child may start";
    }
    // Nothing is left but the outputs a script wrote (none here).
    EXPECT_EQ(f.left(), std::vector<std::string>{});
  }
}

// A script that writes its outputs and then hangs is stopped by the watch (its limits shortened);
// the stop leaves no WAV, working file or A/B folder.
TEST(Episode, AFinishStoppedByTheWatchLeavesNoPartialOutputs) {
  // Runs once without a mode, where the WAV is the output, and once as ab, where the folder is.
  for (const std::optional<std::string>& mode : {std::optional<std::string>{}, std::optional<std::string>{"ab"}}) {
    SCOPED_TRACE(mode.value_or("finish"));
    Fixture f;
    // The loop remembers the previous argument to find the path after --out-wav or --out. In ab
    // mode the script also writes a WAV under a name the pass never gave out, to show that
    // cleaning up goes by known names and not by pattern. The ready file is written last, and exec
    // makes the hanging sleep the very process that was started.
    f.script_does(R"SH(
      for a in "$@"; do
        case "$prev" in --out-wav) wav="$a";; --out) ab="$a";; esac; prev="$a"
      done
      if [ -n "$ab" ]; then mkdir -p "$ab" && echo A > "$ab/a.wav"; wav="$ab/../marlow-finished-x.wav"; fi
      echo R > "$wav"; echo R > "$wav.raw"; echo L > "$wav.raw.lim"
      printf '__MARLOW_PROGRESS__{"pct":5}\n'
      : > "$FAKE_LOG.ready"
      exec sleep 600)SH");
    PassEnv env = f.env();
    // Replaces the limits that would come from the plan; for the plain finish 3600 s would mean
    // waiting 900 s for a stall and 3600 s overall.
    env.limits = finish_watch::Limits{milliseconds(50), milliseconds(200), milliseconds(3000)};
    const auto t0 = std::chrono::steady_clock::now();
    auto got = finish_pass(env, R"({"duration_s":3600})", mode, 1.0, 2.0);
    // Two minutes is generous for a slow machine yet well short of the script's 600 s sleep, so
    // passing it means the watch ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(2));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("The finish was stopped at its ")) << got.error();
    // Without this check an empty folder would prove nothing, as the script might have been
    // stopped before it wrote a file.
    ASSERT_TRUE(fs::exists(f.logs.path() / "run.log.ready")) << "the script was stopped before it wrote its outputs";
    if (!mode) {
      EXPECT_EQ(f.left(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(f.left(), (std::vector<std::string>{"marlow-finished-x.wav", "marlow-finished-x.wav.raw",
                                                    "marlow-finished-x.wav.raw.lim"}))
          << "only the command's own names are removed";
    }
    EXPECT_EQ(f.evicted.load(), 1);
    EXPECT_EQ(f.released.load(), 1);
  }
}

// The pass unwinding after the eviction (here the page's observer throws at the start) still
// releases once and removes its files.
TEST(Episode, AnAbandonedFinishReleasesTheEvictionOnce) {
  Fixture f;
  f.script_does(answer_line(FINISH_MARKER, R"({"ok":true})"));
  PassEnv env = f.env();
  // Takes the place of the Fixture's observer. The exception must not leave finish_pass; it comes
  // back as an ordinary error carrying its text.
  env.observer = [](const Json&) { throw std::runtime_error("the page went away"); };
  auto got = finish_pass(env, "{}", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "finish pass join error: the page went away");
  EXPECT_EQ(f.evicted.load(), 1);
  EXPECT_EQ(f.released.load(), 1);
  EXPECT_EQ(f.left(), std::vector<std::string>{});

  // The hold itself: dropped, or released and then dropped, it releases once.
  int evicts = 0, releases = 0;
  const EvictHooks hooks{[&] { ++evicts; }, [&] { ++releases; }};
  { EvictionHold hold(hooks); }
  {
    EvictionHold hold(hooks);
    hold.release();
    // The second release does nothing, and neither does the destructor that follows.
    hold.release();
  }
  // Two holds were made, so each hook is due exactly twice: once for the hold that was only
  // dropped and once for the one released by hand.
  EXPECT_EQ(evicts, 2);
  EXPECT_EQ(releases, 2);
}

// A link planted at the next plan's name (by anyone who can write the temporary folder) is never
// written through: the pass refuses before it evicts or starts anything.
TEST(Episode, ALinkPlantedAtAPlanNameIsNeverWrittenThrough) {
  Fixture f;
  testkit::TempDir outside;
  const fs::path target = outside.path() / "victim";
  testkit::write_file(target, "keep");
  // next_seq() uses up a number itself, so the next pass gets the one after it. The three kinds of
  // pass draw from the same counter, and the guess holds only while nothing else in the process
  // draws a number.
  const std::uint64_t next = next_seq() + 1;
  struct Row {
    std::string name;
    // Stored as a function so that the pass starts only after the loop has planted its link. The
    // lambdas refer to env, which must stay alive until the loop ends.
    std::function<core::Result<std::string>()> run;
    std::string sentence;
  };
  PassEnv env = f.env();
  const std::vector<Row> rows = {
      {"studio-finish", [&] { return finish_pass(env, "{}", std::nullopt, std::nullopt, std::nullopt); },
       "plan write: File exists"},
      {"studio-mix", [&] { return mix_timeline(env, "{}"); }, "plan write: File exists"},
      {"studio-master", [&] { return master_measure(env, "{}"); }, "program write: File exists"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // Row i uses the number next + i: if next is 8, the links are planted for finish 8, mix 9 and
    // master 10. A refused pass still uses up its number.
    fs::create_symlink(target, f.tmp() / (rows[i].name + "-" + pid_text() + "-" + std::to_string(next + i) + ".json"));
    auto got = rows[i].run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), rows[i].sentence);
    // The refusal alone is not enough: the file behind the link must also be untouched, and the
    // absent log shows that no script ran.
    EXPECT_EQ(testkit::read_file(target), "keep");
    EXPECT_FALSE(fs::exists(f.log()));
  }
  EXPECT_EQ(f.evicted.load(), 0);

  // A link at the next scratch folder's name: the pass refuses before its child starts, gives the
  // eviction back and leaves the link's target alone.
  const std::uint64_t scratch_seq = next_seq() + 1;
  const fs::path planted = f.tmp() / ("marlow-finish-scratch-" + pid_text() + "-" + std::to_string(scratch_seq));
  // The link leads to the folder that holds the victim file, so a clean-up that followed it would
  // delete that file and be noticed below.
  fs::create_directory_symlink(outside.path(), planted);
  auto got = finish_pass(env, "{}", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "finish scratch: File exists");
  EXPECT_FALSE(fs::exists(f.log()));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(planted)) << "what the pass did not make, it does not remove";
  // Unlike the plan file, the scratch folder is made after the eviction, so this refusal has
  // something to give back.
  EXPECT_EQ(f.evicted.load(), 1);
  EXPECT_EQ(f.released.load(), 1);
}

// ------------------------------------------------------------------------- mix and measure

TEST(Episode, MixAndMeasureHandTheirDocumentsOnAndReadTheAnswer) {
  struct Row {
    std::string label;
    bool mix;
    std::string document;
    std::string body;
    std::string want;  // answer, or "!" + sentence
  };
  // Both passes take an answer even when the script exits with 1. A mix plan must be a JSON
  // object, while a measure document is handed on unread, with only its size checked: 104857600
  // bytes is over the limit of 32 MiB, which is 33554432.
  const std::vector<Row> rows = {
      {"mix, answer after exit 1", true, R"({"rate":48000,"keep_raw":true,"out_path":"/home/x.wav"})",
       answer_line(MIX_MARKER, R"({"ok":true,"wav_path":"w"})") + "; exit 1", R"({"ok":true,"wav_path":"w"})"},
      {"mix, failed answer", true, "{}", answer_line(MIX_MARKER, R"({"ok":false,"error":"no clips\nat all"})"),
       "!mix failed: no clips at all"},
      {"mix, no answer", true, "{}", "printf 'first\\nsecond\\n' >&2",
       "!mix produced no result (stderr: second | first)"},
      {"mix, plan an array", true, "[1]", "", "!mix plan must be a JSON object"},
      {"measure, text that is not JSON passes byte for byte", false, "not json \x01\n{",
       answer_line(MEASURE_MARKER, R"({"ok":true,"gain_db":2})"), R"({"ok":true,"gain_db":2})"},
      {"measure, failed answer spaced", false, "{}",
       answer_line(MEASURE_MARKER, R"({"ok": false, "error": "no segments"})"), "!master measure failed: no segments"},
      {"measure, no answer", false, "{}", "echo only >&2", "!master measure produced no result (stderr: only)"},
      {"measure, 100 MB", false, std::string(100u << 20, ' '), "",
       "!program write: it is 104857600 bytes, more than the 32 MiB a programme may hold"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Fixture f;
    f.script_does(row.body);
    auto got = row.mix ? mix_timeline(f.env(), row.document) : master_measure(f.env(), row.document);
    EXPECT_EQ(got ? *got : "!" + got.error(), row.want);
    // An empty body marks the rows refused before a child starts, so a new row whose script should
    // run needs a body that is not empty.
    const bool ran = row.body.size() > 0;
    EXPECT_EQ(fs::exists(f.log()), ran);
    if (ran) {
      const auto args = f.args();
      // Just the flag and the document's path: the mix learns its output names from inside the
      // plan, not from arguments as the finish does.
      ASSERT_EQ(args.size(), 2u);
      EXPECT_EQ(args[0], row.mix ? "--plan" : "--program");
      EXPECT_EQ(f.logged("TMPDIR"), std::getenv("TMPDIR")) << "the inherited one, no scratch folder";
      EXPECT_EQ(f.logged("input_mode"), "600");
      EXPECT_FALSE(fs::exists(args[1])) << "the input document is removed";
      if (row.mix) {
        auto plan = core::parse_json(f.input());
        ASSERT_TRUE(plan);
        EXPECT_FALSE(plan->contains("keep_raw"));
        // The row's own /home/x.wav must have been replaced by a name in the private temporary
        // folder, and raw_path must follow the new name.
        const std::string out = (*plan)["out_path"];
        EXPECT_TRUE(out.starts_with((f.tmp() / ("marlow-mix-" + pid_text() + "-")).string())) << out;
        EXPECT_TRUE(out.ends_with(".wav"));
        EXPECT_EQ((*plan)["raw_path"], out + ".raw");
      } else {
        // Compared as raw bytes, so even the control character and the broken JSON must arrive
        // unchanged.
        EXPECT_EQ(f.input(), row.document);
      }
    }
    EXPECT_EQ(f.left(), std::vector<std::string>{});
    // Neither pass calls the eviction hooks; only the finish does.
    EXPECT_EQ(f.evicted.load(), 0);
  }
}

// A hung mix leads a group of its own, which the quit kills (with what it started); the pass then
// answers instead of holding its thread for ever.
TEST(Episode, AHungMixIsKilledWithItsGroupAtQuit) {
  Fixture f;
  const fs::path child_pid = f.logs.path() / "child.pid";
  // The shell starts one sleep in the background, notes its process id, then becomes a second
  // sleep. That leaves two processes in the group, so killing the leader alone would leave the
  // first one running.
  f.script_does("sleep 600 & echo $! > '" + child_pid.string() + "'; exec sleep 600");
  // Runs on a thread of its own because mix_timeline blocks until its child ends, and the quit has
  // to come from elsewhere.
  auto pending = std::async(std::launch::async, [&] { return mix_timeline(f.env(), "{}"); });
  // Waits at most 600 x 50 ms, or 30 s, for the script to get going.
  for (int i = 0; i < 600 && !fs::exists(child_pid); ++i) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(fs::exists(child_pid));
  // The file appears when the shell opens it, slightly before the number is written. The pause
  // leaves time for that and for the shell to turn into the second sleep.
  std::this_thread::sleep_for(milliseconds(100));
  perception_spine::stop_facts_on_quit();
  // The bound is far below the 600 s sleeps, so the pass can only be ready because its child was
  // killed.
  ASSERT_EQ(pending.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("mix produced no result")) << got.error();
  // Checks the background sleep, not the leader, which shows that the kill reached the whole
  // group. stoi ignores the line feed that echo added.
  EXPECT_TRUE(testkit::eventually_gone(std::stoi(testkit::read_file(child_pid))));
}

// ------------------------------------------------------------------------- feature switches

TEST(Episode, FeatureSwitchesAreReadFromTheEnvironmentAtEachCall) {
  struct Row {
    std::optional<std::string> recipe, basic, spine;
    std::string flags;
    bool spine_on;
  };
  // The recipe and basic switches default to off and the spine to on. Words are trimmed and
  // matched without regard to case, so " Yes " and "TRUE" switch on, and "0" and "no" switch off.
  // "truee", "2" and "enabled" are not known words and keep the default. An accented O does not
  // count as a plain one, so the last row's first and third words change nothing.
  const std::vector<Row> rows = {
      // Off unless asked for: unset, blank, unknown and non-UTF-8 words keep the default.
      {{}, {}, {}, R"({"episode_recipe":false,"trimhall_basic":false})", true},
      {{}, "on", "no", R"({"episode_recipe":false,"trimhall_basic":true})", false},
      {" Yes ", "TRUE", "0", R"({"episode_recipe":true,"trimhall_basic":true})", false},
      {"0", "Off", "y", R"({"episode_recipe":false,"trimhall_basic":false})", true},
      {"truee", "2", "  ", R"({"episode_recipe":false,"trimhall_basic":false})", true},
      {"", "enabled", "\xff", R"({"episode_recipe":false,"trimhall_basic":false})", true},
      {"\xc3\x96N", "n", "\u00d6FF", R"({"episode_recipe":false,"trimhall_basic":false})", true},
  };
  for (const auto& row : rows) {
    // The overrides last for one turn of the loop, so a value remembered from an earlier call
    // would fail a later row.
    testkit::ScopedEnv a("EPISODE_RECIPE", row.recipe), b("TRIMHALL_BASIC", row.basic),
        c("PERCEPTION_SPINE", row.spine);
    EXPECT_EQ(desktop_feature_flags(), row.flags);
    EXPECT_EQ(perception_spine_enabled(), row.spine_on);
  }
}
