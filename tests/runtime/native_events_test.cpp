/*
 * Runs short-lived children through the native_events calls and compares what comes back by three
 * routes: the values an observer hears, the captured output with the exit status, and the answer
 * or failure sentence that answer_of draws from that run. Some children are modes of fake_tool.sh,
 * others are inline /bin/sh scripts whose output can be counted. run_with_observed frames the
 * progress values with start and then done or failed, while piped_observed hands over progress
 * alone, so the tests that count values use the latter. marker_in and tail are checked on plain
 * strings, without a child. Tests whose child leaves processes behind learn a pid from the spawn
 * callback or from standard error.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <fmt/format.h>

#include "core/child.hpp"
#include "platform/headless/headless_shell.hpp"
#include "runtime/native_events.hpp"
#include "runtime/resources.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using core::Json;
namespace ne = native_events;

namespace {

// The inline scripts below and the expected outputs spell this text out again, so a change here
// has to be made there too, or their answers are no longer found.
constexpr const char* MARKER = "__TRIMHALL_FAKE__";

// With own_group set the child leads a new process group, so the pid given to the spawn callback
// is also the group id that can be signalled or waited for.
core::Command fake(const std::string& mode, bool own_group = false) {
  return core::Command{.program = (testkit::source_dir() / "tests/fakes/fake_tool.sh").string(),
                       .args = {mode},
                       .new_process_group = own_group};
}

// What the observer heard, with the end value reduced to the keys that do not vary by run.
struct Heard {
  std::vector<Json> values;
  void operator()(const Json& v) {
    // The observer gets a const reference, so the varying key is taken out of a copy. Values that
    // are not objects, such as the bare 42 in the answer mode, pass through untouched.
    Json kept = v;
    if (kept.is_object() && kept.contains("wall_ms")) {
      EXPECT_TRUE(kept["wall_ms"].is_number_unsigned());
      kept.erase("wall_ms");
    }
    values.push_back(kept);
  }
};

// The grandchild mode names the helper it leaves behind; tests end it.
void end_helper(const std::string& err) {
  // Output without the tag is left alone, which lets the table call this for modes that leave no
  // helper. stoi stops at the first character after the digits, so text behind the id does no
  // harm.
  const std::string tag = "leaving a helper behind: ";
  auto at = err.find(tag);
  if (at == std::string::npos) return;
  pid_t helper = std::stoi(err.substr(at + tag.size()));
  // kill treats 0 and negative numbers as process groups and 1 is the init process, so only a
  // number above 1 is taken as a helper.
  if (helper > 1) ::kill(helper, SIGKILL);
}

Json start() { return Json{{"stage", "fake"}, {"phase", "start"}}; }
Json done() { return Json{{"stage", "fake"}, {"phase", "done"}, {"ok", true}}; }
// The code is Json rather than int because a child ended by a signal has no exit code: that row
// passes nullptr and expects a null under the key, which differs from the key being absent.
Json failed(Json code, std::string note) {
  return Json{{"stage", "fake"}, {"phase", "failed"}, {"ok", false}, {"code", code}, {"note", note}};
}

}  // namespace

// One table over the ways a child can end: what the observer hears, what the caller's answer
// is, and how a failure is worded for the user.
TEST(NativeEvents, ChildEndingsGiveEventsAnswersAndFailureSentences) {
  // The note in a failed value and the sentence from answer_of are cut separately. In the silent
  // row standard error ends in x, y, z: the event's note lists two lines, "z | y", while
  // answer_of, asked for three, gives "z | y | x". The rows also show that exit status and answer
  // are independent: unterminated ends with done yet has no answer, and refused ends with code 1
  // yet run_piped still returns its output.
  struct Case {
    std::string mode;
    std::vector<Json> heard;
    std::optional<Json> answer;
    std::string failure;  // answer_of's sentence when there is no answer
    std::string piped;    // run_piped's error, or "" when it answers the output
  } cases[] = {
      {"answer",
       {start(), Json{{"phase", "progress"}, {"pct", 25}, {"stage", "fake"}}, Json(42),
        Json{{"pct", 75}, {"stage", "fake"}}, done()},
       Json{{"ok", true}, {"clips", 2}},
       "",
       ""},
      {"refused",
       {start(), Json{{"pct", 10}, {"stage", "fake"}}, failed(1, "the file has no sound | reading the file")},
       std::nullopt,
       "fake failed (stderr: the file has no sound | reading the file)",
       ""},
      {"silent",
       {start(), failed(3, "z | y")},
       std::nullopt,
       "fake produced no result (stderr: z | y | x)",
       "fake exited exit status: 3 (stderr: z | y | x)"},
      {"signal",
       {start(), failed(nullptr, "about to be killed")},
       std::nullopt,
       "fake produced no result (stderr: about to be killed)",
       "fake exited signal: 9 (SIGKILL) (stderr: about to be killed)"},
      {"unterminated",
       {start(), Json{{"pct", 99}, {"stage", "fake"}}, done()},
       std::nullopt,
       "fake produced no result (stderr: )",
       ""},
      {"flood", {start(), done()}, Json{{"ok", true}}, "", ""},
      {"grandchild",
       {start(), Json{{"pct", 50}, {"stage", "fake"}}, done()},
       Json{{"ok", true}, {"left", "a helper"}},
       "",
       ""},
  };
  // The drain limits how long output is read after the child's exit. The grandchild row keeps the
  // pipes open past that point, so this limit, not end of file, finishes the run.
  const ne::RunLimits quick{.exit_drain = std::chrono::milliseconds(300)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Heard heard;
    pid_t spawned = 0;
    // std::ref matters here: a std::function stores a copy of its target, so without it the values
    // would collect in that copy and heard would stay empty.
    auto run = ne::run_with_observed(
        fake(c.mode), "fake", std::ref(heard), [&](pid_t p) { spawned = p; }, quick);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_GT(spawned, 1);
    EXPECT_EQ(Json(heard.values), Json(c.heard));
    // This child shares the test's process group, so its helper has to be ended by pid. It is done
    // before the assertions below, since a failed ASSERT returns at once and would leave the
    // helper running.
    end_helper(run->err);

    // The 3 is the number of standard error lines the sentence may quote, which is why the silent
    // row expects z, y and x.
    auto answer = runtime::answer_of(run, "fake", MARKER, 3);
    if (c.answer) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(*answer, *c.answer);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), c.failure);
    }

    // run_piped starts a second child in the same mode, so the two results are compared across
    // separate runs and not taken from one capture.
    std::vector<Json> piped_heard;
    auto piped = ne::run_piped(fake(c.mode), "fake", [&](const Json& v) { piped_heard.push_back(v); });
    if (c.piped.empty()) {
      ASSERT_TRUE(piped.ok()) << piped.error();
      end_helper(*piped);
      // The same output as the observed run, up to the helper's id (which differs per run).
      EXPECT_EQ(piped->substr(0, piped->find("leaving a helper")),
                run->out.substr(0, run->out.find("leaving a helper")));
    } else {
      ASSERT_FALSE(piped.ok());
      EXPECT_EQ(piped.error(), c.piped);
    }
    // run_piped hands over the progress values only, never start, done or failed.
    for (const auto& v : piped_heard) EXPECT_FALSE(v.is_object() && v.contains("ok")) << v.dump();
  }
}

TEST(NativeEvents, AProgramThatCannotStartFailsWithoutACode) {
  Heard heard;
  core::Command missing{.program = "/nonexistent/fake-tool"};
  auto run = ne::run_with_observed(missing, "fake", std::ref(heard), {});
  ASSERT_FALSE(run.ok());
  // Two values, because start is sent even when the program turns out not to exist. The check is
  // an ASSERT since the lines below index both entries.
  ASSERT_EQ(heard.values.size(), 2u);
  EXPECT_EQ(heard.values[0], start());
  EXPECT_EQ(heard.values[1]["phase"], "failed");
  EXPECT_EQ(heard.values[1]["ok"], false);
  // No process ran, so the key is missing altogether, unlike the null code of a child killed by a
  // signal.
  EXPECT_FALSE(heard.values[1].contains("code"));
  EXPECT_EQ(heard.values[1]["note"], run.error());

  // The label given to answer_of is separate from the stage given to the run: the sentence begins
  // with "render" although the events said "fake".
  auto answer = runtime::answer_of(run, "render", MARKER, 4);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "render spawn failed: " + run.error());
  auto piped = ne::run_piped(missing, "fake", {});
  ASSERT_FALSE(piped.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(piped.error().rfind("fake spawn failed: ", 0), 0u) << piped.error();
}

TEST(NativeEvents, StandardErrorKeepsOnlyItsNewestBytes) {
  auto run = ne::run_with_observed(fake("flood"), "fake", {}, {});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_GT(run->err.size(), 0u);
  EXPECT_LE(run->err.size(), ne::STDERR_CAP);
  const std::string last = "the very end\n";
  // Guards the subtraction below: with fewer bytes than the expected ending, the unsigned
  // difference would wrap and substr would throw.
  ASSERT_GE(run->err.size(), last.size());
  EXPECT_EQ(run->err.substr(run->err.size() - last.size()), last);
  EXPECT_EQ(ne::tail(run->err, 1), "the very end");
}

TEST(NativeEvents, AGrandchildHoldingTheOutputDoesNotHoldTheRun) {
  Heard heard;
  pid_t group = 0;
  auto run = ne::run_with_observed(
      fake("grandchild", true), "fake", std::ref(heard), [&](pid_t p) { group = p; },
      ne::RunLimits{.exit_drain = std::chrono::milliseconds(300)});
  ASSERT_TRUE(run.ok()) << run.error();
  // The run came back while the helper (which sleeps for minutes) still held both pipes, and the
  // helper, in the child's group, went with the run.
  EXPECT_TRUE(testkit::group_eventually_gone(group)) << "the helper outlived its run";
  // The status is that of the child itself, which exited normally; the helper that outlived it and
  // was then ended does not turn the run into a failure.
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(heard.values.back(), done());
  auto answer = runtime::answer_of(run, "fake", MARKER, 3);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["left"], "a helper");
  EXPECT_NE(run->err.find("leaving a helper behind"), std::string::npos);
}

TEST(NativeEvents, AGrandchildThatNeverStopsWritingDoesNotHoldTheRunEither) {
  // Both pipes stay busy after the child's exit: output is read until the drain ends, no longer.
  core::Command c{.program = "/bin/sh",
                  .args = {"-c", "yes out-noise & yes err-noise >&2 & echo started; exit 0"},
                  .new_process_group = true};
  pid_t group = 0;
  auto run = ne::piped_observed(
      c, "fake", {}, [&](pid_t p) { group = p; },
      ne::RunLimits{.stdout_cap = 1 << 20, .exit_drain = std::chrono::milliseconds(300)});
  // Both yes processes run until they are signalled, so the group is ended before the first ASSERT
  // can leave the test.
  core::signal_group(group, SIGKILL);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(run->status.success());
  EXPECT_LE(run->err.size(), ne::STDERR_CAP);
  EXPECT_NE(run->err.find("err-noise\n"), std::string::npos);
  EXPECT_NE(run->out.find("out-noise\n"), std::string::npos);
  // 1 << 20 is 1,048,576 bytes. The writers have no end of their own, so the size stays bounded
  // through the cap together with the drain.
  EXPECT_LE(run->out.size(), 1u << 20);
}

TEST(NativeEvents, RawOutputIsKeptWhileProgressLinesAreRead) {
  auto run = ne::run_with_observed(fake("answer"), "fake", {}, {});
  ASSERT_TRUE(run.ok());
  // Every line stays in standard output as written, carriage return and all.
  EXPECT_NE(run->out.find("prefix __MARLOW_PROGRESS__ {\"pct\":75}\r\n"), std::string::npos);
  // This line carries the marker but has text after the object, so it yields no value: the answer
  // row in the first table hears 25, 42 and 75, not 30. It still has to be present in the raw
  // output.
  EXPECT_NE(run->out.find("__MARLOW_PROGRESS__ {\"pct\":30} and more\n"), std::string::npos);
  EXPECT_NE(run->out.find("free text for the log\n"), std::string::npos);
  EXPECT_FALSE(run->out_trimmed);
}

TEST(NativeEvents, OversizedOutputDropsItsOldestLinesAndKeepsTheAnswer) {
  // 2,000 progress lines of about 60 bytes through a 16 KiB cap: every value still reaches the
  // observer, the kept output stays under the cap and starts on a line, the answer survives.
  std::string script =
      "i=0; while [ $i -lt 2000 ]; do printf '__MARLOW_PROGRESS__ {\"i\":%d,\"pad\":\"xxxxxxxxxxxxxxxxxxxxxxxx\"}\\n' "
      "$i;"
      " i=$((i+1)); done; printf '\\n__TRIMHALL_FAKE__ {\"ok\":true,\"n\":2000}\\n'";
  // The script prints a line feed before the marked answer, so the answer begins on a line of its
  // own. At about 60 bytes a line the progress comes to some 120,000 bytes, over seven times the
  // cap, so trimming has to happen many times or in large pieces.
  core::Command sh{.program = "/bin/sh", .args = {"-c", script}};
  // Starting last_i at -1 makes 0 the first number expected. in_order is combined with its old
  // value, so a single gap, repeat or swap keeps it false to the end.
  int values = 0, last_i = -1;
  bool in_order = true;
  auto run = ne::piped_observed(
      sh, "fake",
      [&](const Json& v) {
        ++values;
        int i = v["i"].get<int>();
        in_order = in_order && i == last_i + 1;
        last_i = i;
      },
      {}, ne::RunLimits{.stdout_cap = 16384});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(values, 2000);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(run->out_trimmed);
  EXPECT_LE(run->out.size(), 16384u);
  // Finding the marker at position 0 shows that whole lines were dropped; a cut at an arbitrary
  // byte would leave a partial line in front.
  EXPECT_EQ(run->out.rfind("__MARLOW_PROGRESS__", 0), 0u) << run->out.substr(0, 80);
  auto answer = runtime::extract_marked_json(run->out, MARKER);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "{\"ok\":true,\"n\":2000}");
}

TEST(NativeEvents, ChildrenGetNoInputAndThePipesOnlyWhereAsked) {
  // Whatever the caller set, standard input is /dev/null and both outputs are piped.
  core::Command c{.program = "/bin/sh",
                  .args = {"-c", "read x; echo \"in[$x]\"; echo err >&2"},
                  .stdin_mode = core::Stdio::Inherit,
                  .stdout_mode = core::Stdio::Null,
                  .stderr_mode = core::Stdio::Inherit};
  // Reading from /dev/null meets end of file at once, so x stays empty and the script prints
  // "in[]". An inherited terminal could keep the read waiting, and an inherited or null output
  // would leave out or err without its text.
  auto run = ne::piped_observed(c, "fake", {}, {});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, "in[]\n");
  EXPECT_EQ(run->err, "err\n");
}

TEST(NativeEvents, RunSendsEveryValueToAllPagesAsNativeProgress) {
  platform::HeadlessShell shell;
  auto run = ne::run(shell, fake("refused"), "fake");
  // The run counts as ok although the child ended with code 1: a bad ending is reported through
  // the failed value, not as an error of the call.
  ASSERT_TRUE(run.ok());
  auto sent = shell.emitted();
  // The same three values as the refused row of the first table: start, the progress of 10, then
  // failed.
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& e : sent) {
    EXPECT_EQ(e.event, "native-progress");
    EXPECT_EQ(e.target, "");
    EXPECT_EQ(e.payload["stage"], "fake");
  }
  EXPECT_EQ(sent[0].payload["phase"], "start");
  EXPECT_EQ(sent[1].payload["pct"], 10);
  EXPECT_EQ(sent[2].payload["phase"], "failed");
  EXPECT_EQ(sent[2].payload["code"], 1);
}

TEST(NativeEvents, ProgressLinesAreReadByTheirMarker) {
  struct Case {
    std::string line;
    std::optional<Json> value;
  } cases[] = {
      {R"(__MARLOW_PROGRESS__ {"pct":5,"stage":"child"})", Json{{"pct", 5}, {"stage", "render"}}},
      {R"(noise __MARLOW_PROGRESS__   {"a":1}   )", Json{{"a", 1}, {"stage", "render"}}},
      {"__MARLOW_PROGRESS__ 7", Json(7)},
      {"__MARLOW_PROGRESS__ [1,2]", Json::array({1, 2})},
      {R"(__MARLOW_PROGRESS__ {"pct":5} tail)", std::nullopt},
      {"__MARLOW_PROGRESS__", std::nullopt},
      {"__MARLOW_PROGRESS__    ", std::nullopt},
      {R"(__MARLOW_PROGRESS__ {"pct":)", std::nullopt},
      {R"({"pct":5})", std::nullopt},
      {R"(__MARLOW_PROGRESS__ {"a":1} __MARLOW_PROGRESS__ {"b":2})", std::nullopt},
  };
  // The stage passed in replaces the child's own, so "child" becomes "render"; numbers and arrays
  // have no place for it and stay as they are. What follows the first marker must be one complete
  // JSON value apart from spaces. In the last row that remainder is {"a":1} followed by a second
  // marker, so nothing is read, although the text after the second marker alone would parse.
  for (const auto& c : cases) {
    auto v = ne::marker_in(c.line, "render");
    EXPECT_EQ(v.has_value(), c.value.has_value()) << c.line;
    // A mismatch in presence is reported above without stopping the loop, so both sides are
    // checked before they are dereferenced.
    if (v && c.value) {
      EXPECT_EQ(*v, *c.value) << c.line;
    }
  }
}

TEST(NativeEvents, TailListsTheLastLinesNewestFirst) {
  struct Case {
    std::string bytes;
    std::size_t n;
    std::string tail;
  } cases[] = {
      {"a\nb\nc\n", 2, "c | b"},
      {"a\n\nb", 2, "b | "},
      {"", 3, ""},
      {"only", 3, "only"},
      {"a\r\nb\r\n", 5, "b | a"},
      {"x\ny\nz\n", 0, ""},
      {"bad \xff byte\n", 1, "bad \xEF\xBF\xBD byte"},
      {"\n", 2, ""},
  };
  // The final line feed ends a line and does not open another, but an empty line in the middle
  // counts: "a\n\nb" with 2 gives b and then nothing after the separator. Carriage returns are
  // removed, and the byte 0xFF, which is not valid UTF-8, becomes the three-byte replacement
  // character.
  for (const auto& c : cases) EXPECT_EQ(ne::tail(c.bytes, c.n), c.tail) << c.bytes;
}

// Callers that read only the child's answer ask for the answer lines alone: every progress value
// still reaches the observer, the answer is found as before, and no other line is held.
TEST(NativeEvents, OnlyTheAnswerLinesAreKeptWhenTheCallerAsks) {
  struct Row {
    const char* what;
    std::string script;
    std::size_t cap;
    std::string out;  // what standard output keeps
    int values;
    bool trimmed;
  };
  // 500 pairs of progress and noise lines come to nearly 20,000 bytes, well over the 4,096 cap,
  // yet those rows expect trimmed to be false: lines that are not answers are not held and so do
  // not count against the cap.
  const std::string progress =
      "i=0; while [ $i -lt 500 ]; do printf '__MARLOW_PROGRESS__ {\"i\":%d}\\nnoise %d\\n' $i $i; i=$((i+1)); done; ";
  // The sleeps split the marker itself between writes, so it has to be recognised on the joined
  // line and not on a single read. In the last row the first line has 10,000 letters before its
  // marker; it is dropped as a whole and sets trimmed, while the short answer after it is kept.
  const Row rows[] = {
      {"answer last", progress + "printf '__TRIMHALL_FAKE__ {\"ok\":true}\\n'", 4096,
       "__TRIMHALL_FAKE__ {\"ok\":true}\n", 500, false},
      {"answer without a final line feed, carriage return kept",
       progress + "printf 'x __TRIMHALL_FAKE__ {\"ok\":1}\\r'", 4096, "x __TRIMHALL_FAKE__ {\"ok\":1}\r", 500, false},
      {"answer split over many writes",
       progress + "printf '__TRIMHALL_'; sleep 0.05; printf 'FAKE__ {\"n\":'; sleep 0.05; printf '2}\\n'", 4096,
       "__TRIMHALL_FAKE__ {\"n\":2}\n", 500, false},
      {"no answer", progress, 4096, "", 500, false},
      {"a line longer than the cap is dropped whole",
       "head -c 10000 /dev/zero | tr '\\0' a; printf ' __TRIMHALL_FAKE__ {}\\n__TRIMHALL_FAKE__ {\"ok\":true}\\n'",
       4096, "__TRIMHALL_FAKE__ {\"ok\":true}\n", 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    int values = 0;
    auto run = ne::piped_observed(
        core::Command{.program = "/bin/sh", .args = {"-c", row.script}}, "fake", [&](const Json&) { ++values; }, {},
        ne::RunLimits{.stdout_cap = row.cap, .answer_marker = MARKER});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->out, row.out);
    EXPECT_EQ(values, row.values);
    EXPECT_EQ(run->out_trimmed, row.trimmed);
  }
}

TEST(NativeEvents, StandardErrorPastTheCapKeepsExactlyItsNewestBytes) {
  // Numbered lines of 16 bytes, far past the cap: the tail is exactly the newest bytes, in order.
  core::Command c{.program = "/bin/sh",
                  .args = {"-c", "i=0; while [ $i -lt 20000 ]; do printf 'line %010d\\n' $i >&2; i=$((i+1)); done"}};
  auto run = ne::piped_observed(c, "fake", {}, {});
  ASSERT_TRUE(run.ok()) << run.error();
  // Once the cap has been passed, what is left is exactly STDERR_KEEP bytes, a stricter claim than
  // the upper bound of STDERR_CAP used for the flood mode.
  ASSERT_EQ(run->err.size(), ne::STDERR_KEEP);
  std::string want;
  // "line ", ten digits and a line feed make 16 bytes, so STDERR_KEEP / 16 is the number of lines
  // kept; 1,600 bytes, for instance, would start the loop at 19,900. The comparison is exact only
  // while STDERR_KEEP is a multiple of 16.
  for (int i = 20000 - static_cast<int>(ne::STDERR_KEEP / 16); i < 20000; ++i) want += fmt::format("line {:010d}\n", i);
  // A plain truth check keeps a failure readable: EXPECT_EQ would print both long strings, this
  // prints the first 64 bytes.
  EXPECT_TRUE(run->err == want) << run->err.substr(0, 64);
}
