#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace cr = child_runner;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

core::Command sh(const std::string& script) { return core::Command{.program = "/bin/sh", .args = {"-c", script}}; }

struct Collected {
  core::Result<cr::Ran> ran;
  std::string out;
};

Collected run_one(core::Command cmd, cr::Watch watch = {}) {
  Collected c{core::err(std::string("not run")), {}};
  watch.on_stdout = [&](std::string_view b) { c.out.append(b); };
  c.ran = cr::run(std::move(cmd), watch);
  return c;
}

// The first line of the output as a process id (the scripts below print their helper's).
pid_t first_pid(const std::string& out) {
  const auto nl = out.find('\n');
  return nl == std::string::npos ? -1 : std::stoi(out.substr(0, nl));
}

}  // namespace

TEST(ChildRunner, HowAChildEndedIsToldWhole) {
  struct Case {
    const char* script;
    bool exited;
    int code;
    int signal;
    const char* out;
    const char* err;
  } cases[] = {
      {"echo fine; echo note >&2", true, 0, 0, "fine\n", "note\n"},
      {"echo half; exit 3", true, 3, 0, "half\n", ""},
      {"echo before >&2; kill -KILL $$", false, 0, SIGKILL, "", "before\n"},
      {"kill -TERM $$", false, 0, SIGTERM, "", ""},
      {"printf 'no feed'", true, 0, 0, "no feed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto got = run_one(sh(c.script));
    ASSERT_TRUE(got.ran.ok()) << got.ran.error();
    EXPECT_EQ(got.ran->status.exited, c.exited);
    EXPECT_EQ(got.ran->status.code, c.code);
    EXPECT_EQ(got.ran->status.signal, c.signal);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.ran->err, c.err);
    EXPECT_FALSE(got.ran->timed_out);
    EXPECT_FALSE(got.ran->cancelled);
    EXPECT_FALSE(got.ran->wait_error);
  }
}

TEST(ChildRunner, StandardInputIsEmptyWhateverTheCommandAsked) {
  core::Command c = sh("read x; echo \"in[$x]\"");
  c.stdin_mode = core::Stdio::Inherit;
  c.stdout_mode = core::Stdio::Null;
  auto got = run_one(c);
  ASSERT_TRUE(got.ran.ok());
  EXPECT_EQ(got.out, "in[]\n");
}

TEST(ChildRunner, OutputPastTheBoundKeepsTheNewestBytesOrStopsTheChild) {
  // Standard error: numbered 16-byte lines far past the cap leave exactly the newest keep bytes.
  cr::Watch watch;
  watch.stderr_cap = 4096;
  watch.stderr_keep = 1024;
  auto got = run_one(sh("i=0; while [ $i -lt 3000 ]; do printf 'line %010d\\n' $i >&2; i=$((i+1)); done"), watch);
  ASSERT_TRUE(got.ran.ok());
  std::string want;
  for (int i = 3000 - 1024 / 16; i < 3000; ++i) want += fmt::format("line {:010d}\n", i);
  EXPECT_EQ(got.ran->err, want);
  // Under the cap it is kept whole.
  auto small = run_one(sh("printf 'abc\\n' >&2"), watch);
  ASSERT_TRUE(small.ran.ok());
  EXPECT_EQ(small.ran->err, "abc\n");

  // A captured child that floods past its byte bound is stopped; what it wrote stays bounded.
  auto flood = cr::capture(sh("yes flood"), core::CaptureLimits{.deadline = 120s, .max_bytes = 1 << 20});
  ASSERT_TRUE(flood.ok()) << flood.error();
  EXPECT_TRUE(flood->overflowed);
  EXPECT_FALSE(flood->status.success());
  EXPECT_LE(flood->out.size(), (1u << 20) + 65536u);
}

TEST(ChildRunner, APassedDeadlineStopsTheGroupAndCountsAsATimeout) {
  // [grace, the child's way with SIGTERM, the signal it ends by]
  struct Case {
    std::chrono::milliseconds grace;
    const char* script;
    int signal;
  } cases[] = {
      {0ms, "echo up; sleep 300", SIGKILL},
      {200ms, "trap 'exit 7' TERM; echo up; while :; do sleep 1; done", 0},
      {200ms, "trap '' TERM; echo up; while :; do sleep 1; done", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    cr::Watch watch;
    watch.deadline = Clock::now() + 300ms;
    watch.term_grace = c.grace;
    // A stop asked for at the same time does not turn the timeout into a cancel.
    watch.keep_going = [&] { return Clock::now() < *watch.deadline; };
    const auto t0 = Clock::now();
    auto got = run_one(sh(c.script), watch);
    ASSERT_TRUE(got.ran.ok());
    EXPECT_TRUE(got.ran->timed_out);
    EXPECT_FALSE(got.ran->cancelled);
    EXPECT_LT(Clock::now() - t0, 60s);
    if (c.signal) {
      EXPECT_FALSE(got.ran->status.exited);
      EXPECT_EQ(got.ran->status.signal, c.signal);
    } else {
      EXPECT_TRUE(got.ran->status.exited);
      EXPECT_EQ(got.ran->status.code, 7);
    }
  }
}

TEST(ChildRunner, ACancelKillsTheGrandchildrenToo) {
  cr::Watch watch;
  std::string seen;
  pid_t leader = 0, reaped_as = 0;
  bool unreaped_at_release = false;
  watch.on_start = [&](pid_t id) { leader = id; };
  watch.before_reap = [&](pid_t id) {
    reaped_as = id;
    // The leader is still a zombie here: its group id cannot have been handed to anyone else.
    unreaped_at_release = ::kill(id, 0) == 0;
  };
  watch.keep_going = [&] { return seen.find('\n') == std::string::npos; };
  auto got = [&] {
    Collected c{core::err(std::string("not run")), {}};
    watch.on_stdout = [&](std::string_view b) {
      seen.append(b);
      c.out.append(b);
    };
    c.ran = cr::run(sh("sleep 300 & echo $!; sleep 300"), watch);
    return c;
  }();
  ASSERT_TRUE(got.ran.ok());
  EXPECT_TRUE(got.ran->cancelled);
  EXPECT_FALSE(got.ran->timed_out);
  EXPECT_EQ(got.ran->status.signal, SIGKILL);
  EXPECT_EQ(leader, reaped_as);
  EXPECT_TRUE(unreaped_at_release);
  const pid_t grandchild = first_pid(got.out);
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(testkit::eventually_gone(grandchild)) << "the grandchild outlived the cancel";
}

TEST(ChildRunner, AGrandchildLeftBehindEndsWithItsRunWithoutHoldingIt) {
  // The child exits at once, its helper keeps both pipes open: the run ends after the drain and
  // the helper goes with it.
  cr::Watch watch;
  watch.exit_drain = 300ms;
  const auto t0 = Clock::now();
  auto got = run_one(sh("sleep 300 & echo $!; echo left >&2; exit 0"), watch);
  ASSERT_TRUE(got.ran.ok());
  EXPECT_TRUE(got.ran->status.success());
  EXPECT_LT(Clock::now() - t0, 60s);
  EXPECT_EQ(got.ran->err, "left\n");
  const pid_t helper = first_pid(got.out);
  ASSERT_GT(helper, 1);
  EXPECT_TRUE(testkit::eventually_gone(helper)) << "the helper outlived its run";
}

TEST(ChildRunner, TheEnvironmentIsTheOneGiven) {
  // The tools' variables, each only when asked for, and PATH always.
  const auto none = cr::tool_env();
  EXPECT_EQ(none.size(), 1u);
  EXPECT_EQ(none.at("PATH"), runtime::augmented_path());
  const auto all = cr::tool_env(cr::WITH_FFMPEG | cr::WITH_FFPROBE | cr::WITH_WHISPER);
  EXPECT_EQ(all.at(runtime::FFMPEG_VAR), runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg"));
  EXPECT_EQ(all.at(runtime::FFPROBE_VAR), runtime::resolve_tool(runtime::FFPROBE_VAR, "ffprobe"));
  EXPECT_EQ(all.at(runtime::WHISPER_VAR), runtime::resolve_tool(runtime::WHISPER_VAR, "whisper-cli"));
  EXPECT_FALSE(cr::tool_env(cr::WITH_FFPROBE).contains(runtime::FFMPEG_VAR));

  ::setenv("MARLOW_RUNNER_INHERITED", "from us", 1);
  ::setenv("MARLOW_RUNNER_REMOVED", "gone", 1);
  core::Command c =
      sh("printf '%s|%s|%s|%s|%s\\n' \"$MARLOW_RUNNER_GIVEN\" \"$MARLOW_RUNNER_INHERITED\" "
         "\"${MARLOW_RUNNER_REMOVED-unset}\" \"$TRIMHALL_FFMPEG_BIN\" \"$PATH\"");
  c.env["MARLOW_RUNNER_GIVEN"] = "a value with spaces = and more";
  c.env[runtime::FFMPEG_VAR] = "replaced";
  c.env_remove = {"MARLOW_RUNNER_REMOVED"};
  cr::add_tool_env(c, cr::WITH_FFMPEG);
  auto got = run_one(c);
  ASSERT_TRUE(got.ran.ok());
  EXPECT_EQ(got.out, fmt::format("a value with spaces = and more|from us|unset|{}|{}\n",
                                 runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg"), runtime::augmented_path()));

  core::Command bare = sh("printf '[%s]' \"$MARLOW_RUNNER_INHERITED\"");
  bare.clear_env = true;
  auto cleared = run_one(bare);
  ASSERT_TRUE(cleared.ran.ok());
  EXPECT_EQ(cleared.out, "[]");
  ::unsetenv("MARLOW_RUNNER_INHERITED");
  ::unsetenv("MARLOW_RUNNER_REMOVED");
}

TEST(ChildRunner, ProgramsAndArgumentsAreTakenLiterally) {
  // A program whose path starts with a dash or holds spaces, arguments that look like options or
  // shell: each arrives as written, nothing is read by a shell of ours.
  testkit::TempDir dir;
  for (const std::string name : {"-dash", "with space/a tool", "-n"}) {
    SCOPED_TRACE(name);
    const auto program = dir.path() / name;
    std::filesystem::create_directories(program.parent_path());
    testkit::write_file(program, "#!/bin/sh\nprintf '%s|' \"$@\"\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    // A relative path holding a slash, with the leading dash first, as a caller may hand it.
    for (const std::string& path : {program.string(), "./" + std::filesystem::relative(program, dir.path()).string()}) {
      core::Command c{.program = path, .args = {"-e", "$(touch x)", "a b", ""}, .cwd = dir.path()};
      auto got = run_one(c);
      ASSERT_TRUE(got.ran.ok()) << got.ran.error();
      EXPECT_TRUE(got.ran->status.success());
      EXPECT_EQ(got.out, "-e|$(touch x)|a b||");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
}

TEST(ChildRunner, AProgramThatCannotStartIsAnErrorAndNothingRuns) {
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "not-executable", "#!/bin/sh\necho ran\n");
  const std::string rows[] = {"/nonexistent/tool", "marlow-no-such-program", (dir.path() / "not-executable").string()};
  for (const auto& program : rows) {
    SCOPED_TRACE(program);
    bool started = false;
    cr::Watch watch;
    watch.on_start = [&](pid_t) { started = true; };
    auto got = run_one(core::Command{.program = program}, watch);
    ASSERT_FALSE(got.ran.ok());
    EXPECT_NE(got.ran.error().find(program), std::string::npos) << got.ran.error();
    EXPECT_FALSE(started);
    EXPECT_FALSE(cr::start(core::Command{.program = program}).ok());
  }
}
