// A job's child runs against real child processes (tests/fakes/job_child.sh): progress through
// the whitelist, the answer line, deadlines and cancellation of whole process groups, and
// children that write without end.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "jobs/child_run.hpp"
#include "jobs/job_table.hpp"
#include "support/testkit.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The script is run straight from the source tree. Its first argument picks the behaviour; modes
// that report process ids take the file to write them to as the second.
fs::path fake() { return testkit::source_dir() / "tests/fakes/job_child.sh"; }

// What the runs publish, in order of arrival. The lock covers the appends made by the run's
// callback; the tests read the values without it, once the run has returned.
struct Published {
  std::mutex m;
  std::vector<Json> values;
};

// The callback keeps a reference to `out`, so the Published must outlive the run that uses this
// runtime. The tests declare it before they start the run.
Runtime runtime_into(Published& out) {
  Runtime rt;
  rt.env = {{"MARLOW_JOB_TEST", "1"}};
  rt.emit = [&out](const Json& v) {
    std::lock_guard lock(out.m);
    out.values.push_back(v);
  };
  return rt;
}

// Waits for a child to write two process ids, up to about 10 s (1000 tries, 10 ms apart). A
// missing file, or one holding just the first number, fails the read and is tried again. Giving up
// returns zeros, so callers must check before using an id.
std::pair<pid_t, pid_t> read_pids(const fs::path& file) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file);
    pid_t a = 0, b = 0;
    if (in >> a >> b) return {a, b};
    std::this_thread::sleep_for(10ms);
  }
  return {0, 0};
}

// Opens a row in the job table for the length of a test and closes it as "done" on the way out. If
// begin_job gives nothing, the id stays empty and the destructor leaves the table alone.
struct Job {
  std::string id;
  JobCtl ctl;
  explicit Job(std::string_view kind = "cut") {
    auto j = begin_job("runs", kind);
    if (j) {
      id = j->first;
      ctl = j->second;
    }
  }
  ~Job() {
    if (!id.empty()) finish(id, "done", Json::object());
  }
};

TEST(ChildRun, ProgressThroughTheWhitelistAndTheWholeOutput) {
  testkit::TempDir tmp;
  Published pub;
  Job job;
  ASSERT_FALSE(job.id.empty());
  // After the program, its arguments and the temporary folder come the job id, the step and the
  // stage; the last three reappear in each published object below.
  auto out = run_child_as(runtime_into(pub), ChildSpec{fake(), {"progress"}, tmp.path(), job.id, "render", "multicam"},
                          job.ctl, Clock::now() + 120s);
  ASSERT_TRUE(std::holds_alternative<Ran>(out));
  const auto& ran = std::get<Ran>(out);
  // A non-zero exit is still a Ran: judging the exit code is left to the caller.
  EXPECT_EQ(ran.exit_code, 3);
  EXPECT_EQ(ran.stderr_text, "said on stderr\n");
  EXPECT_NE(ran.stdout_text.find("plain words\n"), std::string::npos);
  // The carriage return stays in the kept text, while the same line's object is still parsed and
  // published as the second value below.
  EXPECT_NE(ran.stdout_text.find("{\"i\":3,\"n\":9}\r\n"), std::string::npos);
  ASSERT_EQ(pub.values.size(), 2u);
  // The dump has its keys in sorted order, so whole objects can be compared as text.
  EXPECT_EQ(core::dump_compact(pub.values[0]),
            R"({"job_id":")" + job.id + R"(","pct":12.5,"stage":"multicam","step":"render","what":"camera two"})");
  EXPECT_EQ(core::dump_compact(pub.values[1]),
            R"({"i":3,"job_id":")" + job.id + R"(","n":9,"stage":"multicam","step":"render"})");
  // The row holds the latest.
  testkit::TempDir data;
  // The job is still open here, since Job's destructor finishes it only when the test ends. The
  // data folder is new and was never given to the run, so the progress can't come from files in
  // it.
  auto status = status_of(data.path(), "runs", job.id, 0ms);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["progress"], pub.values[1]);
  // The answer is the last marked object.
  EXPECT_EQ(last_marked(ran.stdout_text, "__ANSWER__"), (Json{{"ok", true}, {"second", 2}}));
  // The child's environment: ours, the runtime's pairs and TMPDIR.
}

TEST(ChildRun, EnvironmentAndTemporaryFolder) {
  testkit::TempDir tmp;
  Published pub;
  Job job;
  // The shell expands both variables itself, so the echoed line shows what the child really
  // received, not what the runner meant to pass.
  auto out = run_child_as(
      runtime_into(pub),
      ChildSpec{"/bin/sh", {"-c", "echo \"$MARLOW_JOB_TEST $TMPDIR\""}, tmp.path(), job.id, "s", "paper-edit"}, job.ctl,
      Clock::now() + 120s);
  ASSERT_TRUE(std::holds_alternative<Ran>(out));
  EXPECT_EQ(std::get<Ran>(out).stdout_text, "1 " + tmp.path().string() + "\n");
}

// Calls progress_object directly, without a child, so each row tests the filter alone. A refused
// key is dropped silently and the rest of the object is still published.
TEST(ChildRun, WhitelistOfProgressKeys) {
  struct Row {
    const char* value;
    const char* published;  // without the three set keys
  };
  const std::string long80(80, 'w'), long81(81, 'w');
  // The rows cover, in order: a child's own stage, which loses to the runner's; text holding a
  // slash or a backslash; values of the wrong type; input that is no object at all; the accepted
  // keys together; and unknown keys with a nested value. Input that yields nothing still gives an
  // object with the three set keys.
  const Row rows[] = {
      {R"({"stage":"own","pct":40})", R"({"pct":40})"},
      {R"({"what":"a/b"})", "{}"},
      {R"({"what":"a\\b"})", "{}"},
      {R"({"pct":"40"})", "{}"},
      {R"({"pct":null,"i":true})", "{}"},
      {"42", "{}"},
      {R"(["pct",1])", "{}"},
      {R"({"phase":"fit","preset":"fast","angles":2,"mics":1,"cuts":0,"words":5,"shots":3,"duration_s":1.5,"audio_tracks":2,"picture_segments":7,"n":1,"i":0})",
       R"({"angles":2,"audio_tracks":2,"cuts":0,"duration_s":1.5,"i":0,"mics":1,"n":1,"phase":"fit","picture_segments":7,"preset":"fast","shots":3,"words":5})"},
      {R"({"path":"x","file":"y","what":{"nested":1}})", "{}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    auto v = core::parse_json(row.value);
    ASSERT_TRUE(v);
    Json got = progress_object(*v, "multicam", "J", "render");
    EXPECT_EQ(got["stage"], "multicam");
    EXPECT_EQ(got["job_id"], "J");
    EXPECT_EQ(got["step"], "render");
    got.erase("stage");
    got.erase("job_id");
    got.erase("step");
    EXPECT_EQ(core::dump_compact(got), row.published);
  }
  // Eighty bytes are kept, eighty-one are not.
  EXPECT_EQ(progress_object(Json{{"what", long80}}, "m", "j", "s")["what"], long80);
  EXPECT_FALSE(progress_object(Json{{"what", long81}}, "m", "j", "s").contains("what"));
}

TEST(ChildRun, LastMarked) {
  struct Row {
    const char* out;
    const char* answer;  // nullptr: none
  };
  // A later marked line that is cut off or bare does not hide an earlier good one: with a 1 then
  // an unclosed 2, the answer is 1. Text before the marker and blanks around the object are
  // accepted, but arrays and trailing words are not. In the last row the first marker counts, so
  // what follows it is no single object; reading from the second would wrongly give b.
  const Row rows[] = {
      {"M {\"a\":1}\nM {\"a\":2}\n", R"({"a":2})"},
      {"M {\"a\":1}\nM {\"a\":2\n", R"({"a":1})"},
      {"M [1,2]\n", nullptr},
      {"M {\"a\":1} trailing\n", nullptr},
      {"text M  {\"a\":3}  \r\nafter\n", R"({"a":3})"},
      {"no marker {\"a\":1}\n", nullptr},
      {"", nullptr},
      {"M {\"a\":1}\nM\n", R"({"a":1})"},
      {"x M {\"a\":1} M {\"b\":2}\n", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out);
    auto got = last_marked(row.out, "M");
    if (!row.answer) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(core::dump_compact(*got), row.answer);
    }
  }
  // Deep nesting is not an answer and does not crash.
  EXPECT_FALSE(last_marked("M " + std::string(100000, '{') + "\n", "M"));
}

TEST(ChildRun, CancelBeforeTheStartStartsNothing) {
  testkit::TempDir tmp;
  Published pub;
  auto ctl = std::make_shared<Controls>();
  ctl->cancel = true;
  const fs::path pids = tmp / "pids";
  auto out =
      run_child_as(runtime_into(pub), ChildSpec{fake(), {"sleeper", pids.string()}, tmp.path(), "j", "s", "multicam"},
                   ctl, Clock::now() + 120s);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(out));
  EXPECT_FALSE(ctl->group);
  // A child started by mistake needs a moment to write its file; without this pause the check
  // below could pass too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(pids));
}

// A stop at quit signals the group itself: the child can be gone before the run's loop looks at the
// flag. One that did not finish cleanly was stopped (not an engine that broke); one that had
// finished keeps its answer.
TEST(ChildRun, ACancelThatCameWhileTheChildEndedByItself) {
  // The first test shows that "progress" exits with 3, so the cancel decides its outcome. The
  // other mode ends cleanly, and its result must survive the flag.
  const struct {
    const char* mode;
    bool cancelled;
  } rows[] = {{"progress", true}, {"progress-done", false}};
  for (const auto& row : rows) {
    testkit::TempDir tmp;
    auto ctl = std::make_shared<Controls>();
    Runtime rt;
    // The flag goes up while the child's first line is handled; the child ends meanwhile.
    rt.emit = [&ctl](const Json&) {
      ctl->cancel = true;
      // Holding the callback for half a second lets the script end before the runner gets to see
      // the flag.
      std::this_thread::sleep_for(500ms);
    };
    auto out =
        run_child_as(rt, ChildSpec{fake(), {row.mode}, tmp.path(), "j", "s", "multicam"}, ctl, Clock::now() + 120s);
    EXPECT_EQ(std::holds_alternative<Cancelled>(out), row.cancelled) << row.mode;
    EXPECT_EQ(std::holds_alternative<Ran>(out), !row.cancelled) << row.mode;
  }
}

TEST(ChildRun, AProgramThatCannotStart) {
  testkit::TempDir tmp;
  Published pub;
  auto ctl = std::make_shared<Controls>();
  // Three ways to fail: a path that does not exist, a folder in place of a program, and a name
  // that starts with a dash.
  for (const std::string& program : std::vector<std::string>{"/nonexistent/engine", tmp.path().string(), "-dash"}) {
    SCOPED_TRACE(program);
    auto out = run_child_as(runtime_into(pub), ChildSpec{program, {}, tmp.path(), "j", "s", "multicam"}, ctl,
                            Clock::now() + 120s);
    ASSERT_TRUE(std::holds_alternative<CouldNotStart>(out));
    EXPECT_FALSE(std::get<CouldNotStart>(out).error.empty());
    auto end = stopped(out);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->first, "failed");
    // The exact match also shows that the system's error text stays in CouldNotStart and does not
    // reach the job's result.
    EXPECT_EQ(
        core::dump_compact(end->second),
        R"({"code":"engine_missing","ok":false,"sentence":"The multi-camera engine could not be started on this computer."})");
  }
}

// Deadline and cancel stop the whole group: TERM, then KILL 4 s later for a child that ignores it.
TEST(ChildRun, StoppingWholeGroups) {
  struct Row {
    const char* mode;
    bool cancel;  // set the flag shortly after the start
    bool late;    // the deadline is already past
    bool timed_out;
  };
  const Row rows[] = {
      {"stubborn", false, true, true}, {"stubborn", true, false, false},
      {"polite", false, true, true},                                   // ended cleanly on TERM, still a timed-out run
      {"polite", true, false, false},  {"sleeper", true, true, true},  // both at once: the deadline wins
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + (row.cancel ? " cancel" : "") + (row.late ? " late" : ""));
    testkit::TempDir tmp;
    Published pub;
    auto ctl = std::make_shared<Controls>();
    const fs::path pids = tmp / "pids";
    // The deadline lies in the past once the child has written its ids.
    const auto deadline = Clock::now() + (row.late ? 1s : 600s);
    // The run needs its own thread because the test acts on it midway. If an assertion below
    // leaves the loop early, the future's destructor still waits for the run, so the objects
    // captured by reference, declared earlier, stay alive until it ends.
    auto run = std::async(std::launch::async, [&] {
      return run_child_as(runtime_into(pub),
                          ChildSpec{fake(), {row.mode, pids.string()}, tmp.path(), "j", "s", "multicam"}, ctl,
                          deadline);
    });
    auto [leader, grandchild] = read_pids(pids);
    ASSERT_NE(leader, 0);
    // The runner records the group just after the start, so the child may write its ids first.
    const auto recorded = [&] {
      // The run's thread writes the group, so reading it takes the same lock. It equals the
      // child's own id because the child leads its process group.
      std::lock_guard lock(ctl->slot_lock);
      return ctl->group == leader;
    };
    const auto guard = Clock::now() + 60s;
    bool seen = recorded();
    while (!seen && Clock::now() < guard) {
      std::this_thread::sleep_for(5ms);
      seen = recorded();
    }
    EXPECT_TRUE(seen) << "the group is recorded while its child runs";
    // Sleeping past the deadline before raising the flag fixes the order for the row with both:
    // when the cancel arrives the deadline has already gone by, so TimedOut is the one right
    // outcome.
    if (row.late) std::this_thread::sleep_until(deadline);
    if (row.cancel) ctl->cancel = true;
    // The limit leaves ample room for the 4 s between TERM and KILL that the stubborn child uses
    // up.
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    auto out = run.get();
    if (row.timed_out) {
      EXPECT_TRUE(std::holds_alternative<TimedOut>(out));
    } else {
      EXPECT_TRUE(std::holds_alternative<Cancelled>(out));
    }
    EXPECT_TRUE(testkit::group_eventually_gone(leader)) << "the group outlived the run";
    // A zero in second place means the mode has no grandchild to check.
    if (grandchild) {
      EXPECT_TRUE(testkit::eventually_gone(grandchild));
    }
    // The slot must be empty after the run: the system can reuse a group id, and a later stop
    // would then signal unrelated processes.
    std::lock_guard lock(ctl->slot_lock);
    EXPECT_FALSE(ctl->group);
  }
}

// A child that ends by itself: its answer stands, and what it left running in its group goes.
TEST(ChildRun, AGrandchildLeftBehindEndsWithTheRun) {
  testkit::TempDir tmp;
  Published pub;
  auto ctl = std::make_shared<Controls>();
  const fs::path pids = tmp / "pids";
  auto out = run_child_as(runtime_into(pub),
                          ChildSpec{fake(), {"leaves-grandchild", pids.string()}, tmp.path(), "j", "s", "multicam"},
                          ctl, Clock::now() + 600s);
  ASSERT_TRUE(std::holds_alternative<Ran>(out));
  EXPECT_EQ(std::get<Ran>(out).exit_code, 0);
  EXPECT_EQ(std::get<Ran>(out).stdout_text, "finished\n");
  auto [leader, grandchild] = read_pids(pids);
  // Without a real id the checks below would prove nothing about the process left behind.
  ASSERT_NE(grandchild, 0);
  EXPECT_TRUE(testkit::eventually_gone(grandchild));
  EXPECT_TRUE(testkit::group_eventually_gone(leader));
}

TEST(ChildRun, StoppedEndsTheJob) {
  auto c = stopped(Cancelled{});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "cancelled");
  EXPECT_EQ(core::dump_compact(c->second),
            R"({"code":"cancelled","ok":false,"sentence":"Stopped. Nothing from this cut was kept."})");
  auto t = stopped(TimedOut{});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "failed");
  EXPECT_EQ(t->second["code"], "timeout");
  // An empty result means that the run was not stopped, so there is no ready-made ending for the
  // job.
  EXPECT_FALSE(stopped(Ran{}));
}

// Children that write without end: kept output is bounded and later progress still arrives.
TEST(ChildRun, EndlessOutputStaysBounded) {
  struct Row {
    const char* mode;
    std::size_t max_stdout;
    const char* last_pct;
    bool last_line_kept;  // the progress line comes before the kept output's cap
  };
  // The extra 100 bytes leave room for what follows the capped text. In the endless-line row that
  // is a progress line of 30 bytes, newline included, kept after the cut line.
  const Row rows[] = {
      {"flood", CHILD_STDOUT_CAP + 100, "99", false},
      {"endless-line", CHILD_LINE_CAP + 100, "5", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    testkit::TempDir tmp;
    Published pub;
    Job job;
    auto out = run_child_as(runtime_into(pub), ChildSpec{fake(), {row.mode}, tmp.path(), job.id, "s", "multicam"},
                            job.ctl, Clock::now() + 600s);
    ASSERT_TRUE(std::holds_alternative<Ran>(out));
    const auto& ran = std::get<Ran>(out);
    // Taking off the 100 gives back the row's cap. The smaller of that and the line cap is the
    // least that must be kept, so a runner that threw the output away would fail.
    EXPECT_GE(ran.stdout_text.size(), std::min<std::size_t>(row.max_stdout - 100, CHILD_LINE_CAP));
    EXPECT_LE(ran.stdout_text.size(), row.max_stdout);
    // In the flood row the last progress line falls beyond the cap and is missing from the kept
    // text, yet its 99 is published below. Progress must therefore be read from the stream as it
    // arrives, not from what was kept.
    EXPECT_EQ(ran.stdout_text.ends_with("__MARLOW_PROGRESS__ {\"pct\":" + std::string(row.last_pct) + "}\n"),
              row.last_line_kept);
    ASSERT_FALSE(pub.values.empty());
    EXPECT_EQ(core::dump_compact(pub.values.back()["pct"]), row.last_pct);
  }
}

TEST(ChildRun, StandardErrorKeepsItsNewestPart) {
  testkit::TempDir tmp;
  Published pub;
  auto ctl = std::make_shared<Controls>();
  auto out = run_child_as(runtime_into(pub), ChildSpec{fake(), {"stderr-flood"}, tmp.path(), "j", "s", "multicam"}, ctl,
                          Clock::now() + 600s);
  ASSERT_TRUE(std::holds_alternative<Ran>(out));
  const auto& ran = std::get<Ran>(out);
  // Unlike standard output, which keeps its beginning, this stream drops its oldest bytes. The
  // size may lie anywhere between the two constants, so the test checks a range and then the
  // ending.
  EXPECT_LE(ran.stderr_text.size(), CHILD_STDERR_CAP);
  EXPECT_GE(ran.stderr_text.size(), CHILD_STDERR_KEEP);
  EXPECT_TRUE(ran.stderr_text.ends_with("eLAST WORDS"));
  EXPECT_EQ(ran.stdout_text, "done\n");
}

TEST(OutputWithin, ProbesUnderALimit) {
  struct Row {
    std::vector<std::string> argv;
    std::size_t cap;
    const char* out;  // nullptr: failure
    const char* error;
  };
  // A non-zero exit still returns what was printed, and standard error is left out of it. Going
  // over the cap is an error, not a shortened result: 5000 bytes against 1024 gives no text at
  // all. With exec, sleep replaces the shell, so stopping that one process leaves nothing running.
  const Row rows[] = {
      {{"/bin/sh", "-c", "printf said; exit 1"}, 1024, "said", nullptr},
      {{"/bin/sh", "-c", "echo loud >&2; printf ok"}, 1024, "ok", nullptr},
      {{"/bin/sh", "-c", "head -c 5000 /dev/zero"}, 1024, nullptr, "too much output"},
      {{"/bin/sh", "-c", "exec sleep 30"}, 1024, nullptr, "timed out"},
      {{"/nonexistent/probe"}, 1024, nullptr, "spawn: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.argv.back());
    core::Command cmd;
    cmd.program = row.argv[0];
    cmd.args.assign(row.argv.begin() + 1, row.argv.end());
    auto r = output_within(cmd, 1s, row.cap);
    if (row.out) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, row.out);
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, because the system's own wording follows "spawn: ".
      EXPECT_TRUE(r.error().starts_with(row.error)) << r.error();
    }
  }
}

}  // namespace
}  // namespace marlow::editor_multicam
