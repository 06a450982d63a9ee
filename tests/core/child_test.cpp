#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/child.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using core::Command;

namespace {
Command sh(const std::string& script) { return Command{.program = "/bin/sh", .args = {"-c", script}}; }
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }
}  // namespace

TEST(Child, CapturesOutputsAndHowTheChildEnded) {
  struct Case {
    std::string script;
    bool exited;
    int code;
    int signal;
    std::string out, err, described;
  } cases[] = {
      {"printf 'a\\nb'; printf 'oops' >&2", true, 0, 0, "a\nb", "oops", "exit status: 0"},
      {"exit 3", true, 3, 0, "", "", "exit status: 3"},
      {"kill -9 $$", false, 0, SIGKILL, "", "", "signal: 9 (SIGKILL)"},
      {"read x; echo \"got[$x]\"", true, 0, 0, "got[]\n", "", "exit status: 0"},  // stdin is /dev/null
  };
  for (const auto& c : cases) {
    auto r = core::run_capture(sh(c.script));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status.exited, c.exited) << c.script;
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_EQ(r->status.describe(), c.described) << c.script;
  }
}

// A child reading untrusted input may hang or talk without end: the bounds end it, keep what it
// said, and reap it. A child within its bounds is untouched.
TEST(Child, CaptureBoundsEndAHungOrFloodingChild) {
  auto hung = core::run_capture(sh("echo started; exec sleep 600"), {.deadline = std::chrono::milliseconds(200)});
  ASSERT_TRUE(hung.ok()) << hung.error();
  EXPECT_TRUE(hung->timed_out);
  EXPECT_FALSE(hung->overflowed);
  EXPECT_EQ(hung->status.signal, SIGKILL);

  auto flood = core::run_capture(sh("exec yes"), {.max_bytes = 1u << 20});
  ASSERT_TRUE(flood.ok()) << flood.error();
  EXPECT_TRUE(flood->overflowed);
  EXPECT_FALSE(flood->timed_out);
  EXPECT_GE(flood->out.size(), 1u << 20);
  EXPECT_EQ(flood->status.signal, SIGKILL);

  auto fine = core::run_capture(sh("printf done"), {.deadline = std::chrono::minutes(5), .max_bytes = 100});
  ASSERT_TRUE(fine.ok());
  EXPECT_FALSE(fine->timed_out || fine->overflowed);
  EXPECT_EQ(fine->out, "done");
  EXPECT_TRUE(fine->status.success());
}

TEST(Child, MissingProgramIsAnErrorNotACrash) {
  auto r = core::spawn(Command{.program = "/nonexistent/tool"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
  auto bare = core::spawn(Command{.program = "surely-not-a-program-here", .env = {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_FALSE(bare.ok());
}

TEST(Child, EnvironmentAndWorkingFolderAreTheCallers) {
  testkit::TempDir dir;
  Command c = sh("echo \"$MARLOW_X|${HOME:-nohome}|$(pwd)\"");
  c.env["MARLOW_X"] = "v a l";
  c.env_remove = {"HOME"};
  c.cwd = dir.path();
  auto r = core::run_capture(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "v a l|nohome|" + dir.path().string() + "\n");
}

TEST(Child, PipeEndsOfOursDoNotLeakIntoTheChild) {
  // Each pipe may appear in the child only on the descriptor it was given (1 or 2): a second
  // appearance would be our end of it, which keeps the pipe open and hangs readers.
  Command c{.program = "/bin/ls", .args = {"-l", "/proc/self/fd"}};
  auto child = core::spawn(c);
  ASSERT_TRUE(child.ok());
  struct stat out_st {
  }, err_st{};
  ASSERT_EQ(::fstat(child->stdout_fd(), &out_st), 0);
  ASSERT_EQ(::fstat(child->stderr_fd(), &err_st), 0);
  std::string listing;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) listing.append(buf, n);
  ASSERT_TRUE(child->wait().ok());
  std::istringstream lines(listing);
  int out_seen = 0, err_seen = 0;
  for (std::string l; std::getline(lines, l);) {
    if (l.find("pipe:[" + std::to_string(out_st.st_ino) + "]") != std::string::npos) {
      ++out_seen;
      EXPECT_NE(l.find(" 1 -> "), std::string::npos) << l;
    }
    if (l.find("pipe:[" + std::to_string(err_st.st_ino) + "]") != std::string::npos) {
      ++err_seen;
      EXPECT_NE(l.find(" 2 -> "), std::string::npos) << l;
    }
  }
  EXPECT_EQ(out_seen, 1) << listing;
  EXPECT_EQ(err_seen, 1) << listing;
}

// Descriptors handed to a child arrive under the numbers asked for, whatever numbers they have
// here: two pipes handed over crosswise (each to the other's number) stay two pipes, one
// replaces standard input, and the children are collected side by side.
TEST(Child, HandedDescriptorsArriveUnderTheirOwnNumbersEvenCrosswise) {
  int a[2], b[2], in[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::write(in[1], "fed\n", 4), 4);
  ::close(in[1]);
  // The child's descriptor numbered like our write end of `a` is `b`, and the other way round.
  const std::string to_a = std::to_string(b[1]), to_b = std::to_string(a[1]);
  Command c{.program = "/bin/bash",
            .args = {"-c", "read line; echo \"a:$line\" >&" + to_a + "; echo b >&" + to_b},
            .fds = {{a[1], b[1]}, {b[1], a[1]}, {in[0], 0}}};
  auto child = core::spawn(c);
  ASSERT_TRUE(child.ok()) << child.error();
  for (int fd : {a[1], b[1], in[0]}) ::close(fd);
  std::jthread collect([&] {
    auto r = core::capture(std::move(*child), false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->status.success()) << r->err;
  });
  const auto drain = [](int fd) {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  };
  EXPECT_EQ(drain(a[0]), "a:fed\n");
  EXPECT_EQ(drain(b[0]), "b\n");
}

TEST(Child, DroppingAChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto c = core::spawn(Command{.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(c.ok());
    pid = c->pid();
    EXPECT_TRUE(alive(pid));
  }
  EXPECT_FALSE(alive(pid)) << "child survived (or is a zombie) after its owner went away";
}

TEST(Child, GroupSignalReachesGrandchildren) {
  Command c = sh("sleep 30 & echo $!; wait");
  c.new_process_group = true;
  auto child = core::spawn(c);
  ASSERT_TRUE(child.ok());
  // Read the grandchild's pid from the first line.
  std::string line;
  char ch;
  while (::read(child->stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
  pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(alive(grandchild));
  EXPECT_TRUE(core::signal_group(child->pid(), SIGKILL));
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGKILL);
  for (int i = 0; i < 200 && alive(grandchild); ++i) ::usleep(5000);
  // The grandchild is re-parented to init (or us as subreaper) and reaped there; it must be gone or a zombie.
  std::string state = testkit::read_file("/proc/" + std::to_string(grandchild) + "/stat");
  EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

TEST(Child, GroupIdsBelowTwoAreNeverSignalled) {
  EXPECT_FALSE(core::signal_group(0, 0));
  EXPECT_FALSE(core::signal_group(1, 0));
  EXPECT_FALSE(core::signal_group(-5, 0));
}

TEST(Child, FindProgramSkipsRelativeAndEmptyEntries) {
  testkit::TempDir dir;
  testkit::write_file(dir / "tool", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
  EXPECT_EQ(core::find_program("tool", "::relative:" + dir.path().string()), dir / "tool");
  EXPECT_FALSE(core::find_program("tool", "relative:"));
  EXPECT_EQ(core::find_program("/bin/sh", ""), std::filesystem::path("/bin/sh"));
  EXPECT_FALSE(core::find_program("", "/bin"));
}

namespace {
// Gone, or a zombie waiting for init: nothing of it runs any more.
bool running(pid_t pid) {
  const std::string stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z") == std::string::npos;
}
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 400 && running(pid); ++i) ::usleep(5000);
  return !running(pid);
}
}  // namespace

// A child leading its own group takes what it started with it, however it ends: a script that
// exits (or is killed) leaving a worker behind, with the worker holding our pipes or not. The
// run answers with what the child said, and no worker is left running under init.
TEST(Child, AGroupLeaderTakesWhatItStartedWithIt) {
  struct Row {
    const char* what;
    std::string script;
    bool exited;
  } rows[] = {
      {"exits, the worker on our pipes", "sleep 120 & echo $!; exit 0", true},
      {"exits, the worker on nothing of ours", "sleep 120 >/dev/null 2>&1 </dev/null & echo $!; exit 3", true},
      {"is killed, the worker on our pipes", "sleep 120 & echo $!; kill -9 $$", false},
  };
  for (const auto& row : rows) {
    Command c = sh(row.script);
    c.new_process_group = true;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = core::run_capture(c, {.deadline = std::chrono::minutes(5)});
    ASSERT_TRUE(r.ok()) << row.what << ": " << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60))
        << row.what << ": the run waited on the worker";
    EXPECT_FALSE(r->timed_out) << row.what;
    EXPECT_EQ(r->status.exited, row.exited) << row.what;
    const pid_t worker = std::stoi(r->out);
    EXPECT_TRUE(gone_soon(worker)) << row.what << ": the worker " << worker << " still runs";
    if (running(worker)) ::kill(worker, SIGKILL);
  }
  // A child of no group of its own is left as it was: only its own end is awaited.
  auto plain = core::run_capture(sh("sleep 120 >/dev/null 2>&1 </dev/null & echo $!"));
  ASSERT_TRUE(plain.ok());
  const pid_t stray = std::stoi(plain->out);
  EXPECT_TRUE(running(stray));
  ::kill(stray, SIGKILL);
}
