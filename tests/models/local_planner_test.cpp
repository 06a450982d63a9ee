// The local model server's manager against the fake llama-server (a real child on a real Unix
// socket): what it is started with, its load and its failures, holds, quit, discards, the run
// folders, the program's death, and the request turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <limits>
#include <sstream>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/temp_dir.hpp"
#include "models/local_planner.hpp"
#include "support/own_process.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::Json;
using local_planner::Endpoint;
using local_planner::Launch;
using local_planner::Manager;
using local_planner::Starting;
using local_planner::Unavailable;

namespace {

// The tests' sleeps and reap times are tuned to these values. 900 ms outlasts the 800 ms
// plan_quiet, a reap 500 ms ahead outlasts the 400 ms idle_limit, and a refused plan must have
// waited at least the 400 ms plan_wait. Change one and the matching waits must change too.
local_planner::Limits short_limits() {
  local_planner::Limits l;
  l.load_cap = 30s;  // generous: a loaded machine; the cap's own test sets a short one
  l.idle_limit = 400ms;
  l.probe_period = 20ms;
  l.plan_wait = 400ms;
  l.plan_quiet = 800ms;
  return l;
}

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits the form /proc uses for a command line or environment, where a NUL ends each entry.
// "a\0b\0" gives {"a", "b"}: the last NUL adds no empty entry, while two NULs in a row do keep an
// empty argument, so counts and positions stay exact.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = s.find('\0', start);
    // A last piece without its NUL still counts; start then becomes size + 1, which ends the loop.
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Looks at the entry itself rather than at a link's target. A path that can't be read gives 0,
// which matches none of the modes the tests expect, so a missing file fails the comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool running(pid_t pid) { return !testkit::process_gone(pid); }

// Polls a condition every 10 ms until it holds or the limit passes. The condition may run many
// times, and callers use that: many of them pass one that calls ensure or tidy and so moves the
// manager along.
template <typename F>
bool wait_for(F ready, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return ready();
}

class Planner : public ::testing::Test {
 protected:
  // Every test gets its own data folder and log under its scoped home, so searches of the log text
  // see only what that test caused.
  void SetUp() override {
    data = home.home() / "data";
    fs::create_directories(data);
    log_file = home.home() / "planner.log";
    core::open_log_file(log_file);
  }

  // A scenario file for the fake, standing where the model file would.
  fs::path scenario(Json s, const std::string& name = "model.json") {
    const fs::path p = home.home() / name;
    // The record's path is the scenario's own path plus ".record", the same rule record_of
    // follows. Tests also take the absence of this file as proof that no server was started, so
    // the two places must agree.
    s["record"] = (home.home() / (name + ".record")).string();
    testkit::write_file(p, s.dump());
    return p;
  }
  Json record_of(const fs::path& scenario_path) {
    // Parsing without exceptions turns an absent or half-written record into a value that is not
    // an object, which the caller checks before reading fields.
    return Json::parse(read_whole(scenario_path.string() + ".record"), nullptr, false);
  }
  Launch launch(const fs::path& model, std::optional<fs::path> projector = std::nullopt) {
    // The run folder's root is derived from the data folder here, as the program would do it;
    // tests about odd roots build their Launch by hand instead.
    return Launch{FAKE_LLAMA_SERVER, model, std::move(projector), local_planner::run_root(data)};
  }
  // Ensures until the server answers its probe.
  std::optional<Endpoint> ready(Manager& m, const Launch& l, bool holding_turn = false) {
    // Starting keeps the polling going, while any Unavailable ends it at once with an empty
    // result. A test that uses this after a stop therefore also proves that the stop left no
    // backoff, since Warming would make it fail.
    std::optional<Endpoint> got;
    wait_for([&] {
      auto e = m.ensure(l, holding_turn);
      if (auto* ep = std::get_if<Endpoint>(&e)) got = *ep;
      return got.has_value() || std::holds_alternative<Unavailable>(e);
    });
    return got;
  }
  // As ready, but waits out a restart's backoff (the manager answers "warming" meanwhile).
  std::optional<Endpoint> ready_after_backoff(Manager& m, const Launch& l) {
    std::optional<Endpoint> got;
    wait_for([&] {
      auto e = m.ensure(l, false);
      if (auto* ep = std::get_if<Endpoint>(&e)) got = *ep;
      const auto* u = std::get_if<Unavailable>(&e);
      // Only Warming is waited out; another refusal, such as Failed or Exporting, ends the wait
      // with no endpoint.
      return got.has_value() || (u && *u != Unavailable::Warming);
    });
    return got;
  }
  std::string log_text() {
    // Lines already logged must reach the file before it is read, or a search could miss them.
    core::flush_log();
    return read_whole(log_file);
  }

  testkit::ScopedHome home;
  fs::path data;
  fs::path log_file;
};

// ---- what the server is started with ----

TEST_F(Planner, StartsWithTheExactCommandAKeyAloneAndPrivateFolders) {
  struct Row {
    const char* name;
    bool projector;
    std::vector<std::string> tail;
  };
  // The tail is what differs in context size and slots. llama-server divides the context among its
  // slots, so 8192 for one and 16384 for two both leave 8192 tokens per slot.
  const Row rows[] = {
      {"without projector", false, {"-c", "8192", "-np", "1"}},
      {"with projector", true, {"-c", "16384", "-np", "2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Manager m(short_limits());
    // The 300 ms delay keeps the server loading long enough for the second ensure below to find it
    // still Starting. The row's name in the file name gives each row a record of its own.
    const fs::path model = scenario(Json{{"healthy_after_ms", 300}}, std::string(row.name) + ".json");
    const fs::path projector = home.home() / "mmproj.gguf";
    testkit::write_file(projector, "p");
    const Launch l = launch(model, row.projector ? std::optional(projector) : std::nullopt);

    auto first = m.ensure(l, false);
    ASSERT_TRUE(std::holds_alternative<Starting>(first));
    // Still loading: the same server, nothing new started.
    auto info = m.server_info();
    ASSERT_TRUE(info);
    EXPECT_TRUE(std::holds_alternative<Starting>(m.ensure(l, false)));
    // The same pid shows that asking again during a load joins the running start instead of
    // launching a second server.
    EXPECT_EQ(m.server_info()->first, info->first);

    auto e = ready(m, l);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->pid, info->first);
    auto again = m.ensure(l, false);
    ASSERT_TRUE(std::holds_alternative<Endpoint>(again));
    EXPECT_EQ(std::get<Endpoint>(again).key, e->key);
    EXPECT_EQ(std::get<Endpoint>(again).socket, e->socket);

    // The expected command is built in full and in order, because the final comparison is of whole
    // vectors: an extra, missing or moved argument fails it. The socket's path is chosen at the
    // start, so it has to come from the endpoint.
    std::vector<std::string> want = {FAKE_LLAMA_SERVER, "-m", model.string(), "--host", e->socket.string()};
    want.insert(want.end(), row.tail.begin(), row.tail.end());
    const auto got = split_nul(read_whole(fmt::format("/proc/{}/cmdline", e->pid)));
    // The thread count follows the machine's load at the start: whatever it was, one count for
    // both phases, between one and every core.
    const auto t = std::find(got.begin(), got.end(), "-t");
    // The count is taken from the real command line and put back into the expected one. Its value
    // is thus checked only by range, but its place, and its being equal for -t and -tb, are
    // checked exactly.
    ASSERT_TRUE(t != got.end() && t + 1 != got.end());
    const int threads = std::stoi(*(t + 1));
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    for (const char* a : {"--cache-ram", "0", "-ngl", "99"}) want.push_back(a);
    for (const char* a : {"-t", "-tb"}) {
      want.push_back(a);
      want.push_back(std::to_string(threads));
    }
    for (const char* a : {"--no-webui", "--no-slots", "--offline", "--log-disable"}) want.push_back(a);
    if (row.projector) {
      want.push_back("--mmproj");
      want.push_back(projector.string());
    } else {
      want.push_back("--no-mmproj");
    }
    EXPECT_EQ(got, want);

    const auto env = split_nul(read_whole(fmt::format("/proc/{}/environ", e->pid)));
    // Exactly one variable means that nothing of the parent's environment was passed on. The key
    // travels here and not in the arguments, which other users can commonly read through /proc.
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0], "LLAMA_API_KEY=" + e->key);
    // 64 lowercase hex digits carry 32 bytes.
    EXPECT_EQ(e->key.size(), 64u);
    EXPECT_EQ(e->key.find_first_not_of("0123456789abcdef"), std::string::npos);

    // Only the three standard streams came along, all on the null device.
    const Json rec = record_of(model);
    ASSERT_TRUE(rec.is_object());
    ASSERT_EQ(rec["fds"].size(), 3u) << rec["fds"].dump();
    for (const auto& fd : rec["fds"]) EXPECT_EQ(fd["target"], "/dev/null") << fd.dump();

    EXPECT_EQ(e->socket.filename(), "l.sock");
    // The folders are compared with all their mode bits, the socket only with its permission bits.
    // 0600 and 0700 keep other users from connecting or looking inside.
    EXPECT_EQ(mode_of(e->socket) & 0777, 0600u);
    EXPECT_EQ(mode_of(e->socket.parent_path()), 0700u);
    EXPECT_EQ(mode_of(data / "run"), 0700u);
    EXPECT_EQ(e->socket.parent_path().parent_path(), data / "run");
    EXPECT_TRUE(local_planner::health_ok(e->socket));

    const std::string log = log_text();
    EXPECT_NE(log.find(fmt::format("[planner] started pid={} watchdog=true", e->pid)), std::string::npos);
    EXPECT_NE(log.find("[planner] loaded ms="), std::string::npos);
    // The key is searched for in the whole log up to here, so a line that printed the environment
    // or the endpoint would be caught.
    EXPECT_EQ(log.find(e->key), std::string::npos) << "the key reached the log";

    const fs::path run_dir = e->socket.parent_path();
    m.stop("test");
    EXPECT_TRUE(testkit::eventually_gone(e->pid));
    EXPECT_FALSE(fs::exists(run_dir));
  }
}

// The server computes with the cores the rest of the machine leaves idle: on a machine busy with
// an export or a build, a thread per core would make every step wait for the slowest thread.
TEST(PlannerThreads, TheCoresLeftIdleAtLeastOneAtMostAll) {
  struct Row {
    unsigned cores;
    double load;
    int threads;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The result is the cores less the load, rounded and kept between 1 and the core count. With 8
  // cores, 0.4 leaves 7.6 and gives 8, 0.6 leaves 7.4 and gives 7, and 7.4 leaves 0.6 and gives 1.
  // Zero cores still gives 1. A load that is negative or not finite counts as no load, while 1e300
  // is finite and must end at 1 without overflowing an int.
  for (const Row r :
       {Row{8, 0.0, 8}, Row{8, 0.4, 8}, Row{8, 0.6, 7}, Row{8, 4.6, 3}, Row{8, 7.4, 1}, Row{8, 8.0, 1}, Row{8, 30.0, 1},
        Row{8, 48.7, 1}, Row{1, 0.0, 1}, Row{1, 3.0, 1}, Row{0, 0.0, 1}, Row{64, 2.0, 62}, Row{8, -1.0, 8},
        Row{8, nan, 8}, Row{8, inf, 8}, Row{8, -inf, 8}, Row{8, 1e300, 1}}) {
    EXPECT_EQ(local_planner::server_threads(r.cores, r.load), r.threads) << r.cores << " cores, load " << r.load;
  }
  // The real load is unknown to the test, so only the range can be checked.
  const int now = local_planner::server_threads();
  EXPECT_GE(now, 1);
  EXPECT_LE(now, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

TEST_F(Planner, ALoadPastItsCapFailsOnceThenStartsAfresh) {
  auto limits = short_limits();
  limits.load_cap = 1500ms;
  Manager m(limits);
  // The test needs a fake that stays unhealthy, so that the cap and not a finished load ends the
  // start.
  const Launch l = launch(scenario(Json{{"healthy_after_ms", -1}}));
  ASSERT_TRUE(std::holds_alternative<Starting>(m.ensure(l, false)));
  // Copied before the failure, because server_info is empty afterwards and the pid and folder are
  // needed to check the clean-up.
  const auto [pid, run_dir] = *m.server_info();
  // One second beyond the 1500 ms cap, as slack for a slow machine.
  std::this_thread::sleep_for(2500ms);
  auto failed = m.ensure(l, false);
  ASSERT_TRUE(std::holds_alternative<Unavailable>(failed));
  // The failure is reported to one caller as Failed; the next ensure already gets Warming. A
  // caller that drops this first answer won't see it again.
  EXPECT_EQ(std::get<Unavailable>(failed), Unavailable::Failed);
  EXPECT_FALSE(m.server_info());
  EXPECT_TRUE(testkit::eventually_gone(pid));
  EXPECT_FALSE(fs::exists(run_dir));
  // The next start waits out its backoff, then comes afresh.
  auto waiting = m.ensure(l, false);
  ASSERT_TRUE(std::holds_alternative<Unavailable>(waiting));
  EXPECT_EQ(std::get<Unavailable>(waiting), Unavailable::Warming);
  EXPECT_FALSE(m.server_info());
  // Polling ensure is what brings the new start about: it answers Warming until the backoff has
  // passed and then Starting.
  EXPECT_TRUE(wait_for([&] { return std::holds_alternative<Starting>(m.ensure(l, false)); }));
  ASSERT_TRUE(m.server_info());
  EXPECT_NE(m.server_info()->first, pid);
  const std::string log = log_text();
  EXPECT_NE(log.find("[planner] load passed its cap ms=1500"), std::string::npos);
  EXPECT_NE(log.find("[planner] stopped (load failed or passed its cap)"), std::string::npos);
}

TEST_F(Planner, AServerThatEndsIsNoticedEvenWhenItsStatusWasTakenElsewhere) {
  struct Row {
    const char* name;
    bool steal;
  };
  for (const Row& row : {Row{"status left to us", false}, Row{"status taken by another wait", true}}) {
    SCOPED_TRACE(row.name);
    Manager m(short_limits());
    const Launch l = launch(scenario(Json::object()));
    auto e = ready(m, l);
    ASSERT_TRUE(e);
    ::kill(e->pid, SIGKILL);
    // Waiting for the child here takes its exit status, so a later wait by the manager finds no
    // such child. The manager must read that as an ended server too, not as one still running.
    if (row.steal) {
      int st;
      ASSERT_EQ(::waitpid(e->pid, &st, 0), e->pid);
    }
    // Noticed by a tidy (the reaper's, or the next ensure's) once the process has ended.
    EXPECT_TRUE(wait_for([&] { return m.tidy() == 0; }, 10s));
    EXPECT_FALSE(m.server_info());
    // A server that died by itself is followed by a backoff, so plain ready would give up at the
    // first Warming.
    auto next = ready_after_backoff(m, l);
    ASSERT_TRUE(next);
    EXPECT_NE(next->pid, e->pid);
    // A key lives only as long as its server; the restart must make a new one.
    EXPECT_NE(next->key, e->key);
    m.stop("test");
  }
  EXPECT_NE(log_text().find("[planner] stopped (server exited)"), std::string::npos);
}

TEST_F(Planner, IgnoredChildStatusesArePutBackBeforeAStart) {
  struct sigaction ign {
  }, old{};
  // With SIGCHLD ignored, the kernel discards the status of ended children and a wait finds
  // nothing to collect. A program can inherit this setting from whatever started it, so the
  // manager has to undo it before it starts a child.
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ign, &old), 0);
  Manager m(short_limits());
  const Launch l = launch(scenario(Json::object()));
  auto e = ready(m, l);
  struct sigaction now {};
  ::sigaction(SIGCHLD, nullptr, &now);
  // Read after a start and before the old handler is restored, so it shows what the manager itself
  // left in place.
  EXPECT_NE(now.sa_handler, SIG_IGN);
  ASSERT_TRUE(e);
  ::kill(e->pid, SIGKILL);
  wait_for([&] { return m.tidy() == 0; }, 5s);
  EXPECT_FALSE(m.server_info());
  ::sigaction(SIGCHLD, &old, nullptr);
}

TEST_F(Planner, ExportHoldsKeepTheServerOff) {
  Manager m(short_limits());
  const Launch l = launch(scenario(Json::object()));
  // No server: an eviction logs nothing.
  m.evict_for_export();
  m.release_after_export();
  EXPECT_EQ(log_text().find("stopped for an export"), std::string::npos);

  auto e = ready(m, l);
  ASSERT_TRUE(e);
  m.evict_for_export();
  EXPECT_TRUE(testkit::eventually_gone(e->pid));
  EXPECT_NE(log_text().find("[planner] stopped for an export"), std::string::npos);
  // Holds are counted, not a flag. This second eviction makes two holds and the release after it
  // leaves one, so the server stays off until the last export has let go.
  m.evict_for_export();
  m.release_after_export();
  EXPECT_TRUE(m.exporting());
  EXPECT_EQ(std::get<Unavailable>(m.ensure(l, false)), Unavailable::Exporting);
  EXPECT_FALSE(m.begin_plan());
  EXPECT_EQ(m.begin_plan().error(), Unavailable::Exporting);
  EXPECT_EQ(m.begin_describe().error(), local_planner::DescribeErr::Exporting);
  m.release_after_export();
  EXPECT_FALSE(m.exporting());
  m.release_after_export();  // at 0 it stays 0
  EXPECT_FALSE(m.exporting());
  // If the extra release had taken the count to -1, this eviction would only bring it to 0 and
  // exporting would be false.
  m.evict_for_export();
  EXPECT_TRUE(m.exporting());
  m.release_after_export();
  // Starting straight away, not Warming: a stop for an export is no failure and leaves no backoff.
  EXPECT_TRUE(std::holds_alternative<Starting>(m.ensure(l, false)));
  m.stop("test");
}

TEST_F(Planner, AfterQuitNothingStarts) {
  struct Row {
    const char* name;
    bool used_first;
  };
  for (const Row& row : {Row{"quit before any use", false}, Row{"quit with a server running", true}}) {
    SCOPED_TRACE(row.name);
    Manager m(short_limits());
    const Launch l = launch(scenario(Json::object(), std::string(row.name) + ".json"));
    std::optional<Endpoint> e;
    if (row.used_first) {
      e = ready(m, l);
      ASSERT_TRUE(e);
    }
    m.stop_on_quit();
    if (e) {
      EXPECT_TRUE(testkit::eventually_gone(e->pid));
    }
    EXPECT_EQ(std::get<Unavailable>(m.ensure(l, false)), Unavailable::Failed);
    EXPECT_FALSE(m.server_info());
    if (!row.used_first) {
      // The fake writes its record when it runs, so no record means no process was started even
      // briefly.
      EXPECT_FALSE(fs::exists(home.home() / (std::string(row.name) + ".json.record")));
    }
  }
  EXPECT_NE(log_text().find("[planner] stopped (quit)"), std::string::npos);
  // The exit hook of a program that never used the manager makes none.
  auto r = testkit::run({PLANNER_HOST, "quit-first"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "created=0\n");
}

// The thread servers are forked from is the runtime's: the quit ends it (it would otherwise wait
// for work forever and keep the quit waiting), and a start asked after that fails in words instead
// of waiting for a thread that is gone. This ends the process's runtime.
TEST_F(Planner, TheSpawningThreadEndsWithTheQuitAndLaterStartsFail) {
  if (testkit::ran_in_own_process()) return;  // the runtime's quit is once per process
  Manager m(short_limits());
  const Launch l = launch(scenario(Json::object()));
  auto e = ready(m, l);
  ASSERT_TRUE(e);
  // Shows that the thread was alive first; without this, the empty result of the shutdown below
  // would prove nothing.
  const auto live = core::runtime().live_threads();
  EXPECT_NE(std::find(live.begin(), live.end(), "planner-spawn"), live.end());
  m.stop_on_quit();
  EXPECT_TRUE(testkit::eventually_gone(e->pid));
  EXPECT_TRUE(core::runtime().shutdown().empty()) << "a planner thread kept the quit waiting";
  // A second manager that was not told to quit itself, so its refusal can only come from the ended
  // spawning thread and not from the quit state of the first.
  Manager later(short_limits());
  EXPECT_EQ(std::get<Unavailable>(later.ensure(launch(scenario(Json::object(), "later.json")), false)),
            Unavailable::Failed);
  EXPECT_FALSE(fs::exists(home.home() / "later.json.record")) << "a server started after the quit";
  EXPECT_NE(log_text().find("[planner] start failed: spawn: the spawning thread is not running"), std::string::npos);
}

TEST_F(Planner, ADiscardNamingAnEarlierServerLeavesTheCurrentOne) {
  Manager m(short_limits());
  const Launch l = launch(scenario(Json::object()));
  auto first = ready(m, l);
  ASSERT_TRUE(first);
  m.stop("test");
  // ready gives up on Warming, so this also shows that a plain stop allows a restart at once.
  auto second = ready(m, l);
  ASSERT_TRUE(second);
  // A request may report a failure after its server has been replaced. The pid ties the report to
  // the server it was about, so a late one must neither stop the current server nor log a stop.
  m.discard(first->pid, "an older failure");
  EXPECT_TRUE(running(second->pid));
  ASSERT_TRUE(m.server_info());
  m.discard(second->pid, "it answered with another key");
  EXPECT_FALSE(m.server_info());
  EXPECT_TRUE(testkit::eventually_gone(second->pid));
  const std::string log = log_text();
  EXPECT_EQ(log.find("an older failure; stopped"), std::string::npos);
  EXPECT_NE(log.find("[planner] it answered with another key; stopped"), std::string::npos);
}

TEST_F(Planner, TheProjectorRestartWaitsForAFreeTurnOrItsHolder) {
  Manager m(short_limits());
  const fs::path projector = home.home() / "mmproj.gguf";
  testkit::write_file(projector, "p");
  const Launch plain = launch(scenario(Json::object()));
  const Launch vision = launch(plain.model, projector);
  auto e = ready(m, plain);
  ASSERT_TRUE(e);
  {
    // The turn is held for this whole block; leaving it gives the turn back.
    auto turn = m.begin_describe();
    ASSERT_TRUE(turn);
    // Another request holds the turn: the server it talks to stays.
    EXPECT_TRUE(std::holds_alternative<Endpoint>(m.ensure(vision, false)));
    EXPECT_EQ(m.server_info()->first, e->pid);
    // The holder itself may restart it.
    EXPECT_TRUE(std::holds_alternative<Starting>(m.ensure(vision, true)));
    // The second argument tells ensure that the caller holds the turn itself. Then no other
    // request can be using the server, and it may be replaced.
    EXPECT_NE(m.server_info()->first, e->pid);
  }
  EXPECT_TRUE(testkit::eventually_gone(e->pid));
  auto v = ready(m, vision);
  ASSERT_TRUE(v);
  const auto args = split_nul(read_whole(fmt::format("/proc/{}/cmdline", v->pid)));
  // The projector's flag and path close the command line, so the flag is the last argument but
  // one.
  EXPECT_EQ(args[args.size() - 2], "--mmproj");
  // A launch without projector never stops a server that has one.
  EXPECT_TRUE(std::holds_alternative<Endpoint>(m.ensure(plain, false)));
  EXPECT_EQ(m.server_info()->first, v->pid);
  m.stop("test");

  // With the turn free, a projector launch restarts a plain server at once.
  auto p = ready(m, plain);
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::holds_alternative<Starting>(m.ensure(vision, false)));
  EXPECT_NE(m.server_info()->first, p->pid);
  m.stop("test");
  EXPECT_NE(log_text().find("[planner] stopped (starting again with the projector)"), std::string::npos);
}

TEST_F(Planner, TheIdleStopNeverTakesAServerWhoseTurnIsHeld) {
  Manager m(short_limits());
  const Launch l = launch(scenario(Json::object()));
  auto e = ready(m, l);
  ASSERT_TRUE(e);
  {
    auto turn = m.begin_plan();
    ASSERT_TRUE(turn);
    // Longer than the 400 ms idle limit in real time, so the server counts as idle when the turn
    // ends unless giving it back sets the clock anew.
    std::this_thread::sleep_for(600ms);
    // reap takes the current time as an argument, so ten minutes of idling can be tried without
    // waiting. The held turn must win over any length of time.
    m.reap(local_planner::Clock::now() + 10min);
    EXPECT_TRUE(m.server_info());
  }
  // Giving the turn back restarts the idle clock.
  m.reap(local_planner::Clock::now());
  EXPECT_TRUE(m.server_info());
  // 500 ms after about now is past the 400 ms limit, with the turn free this time.
  m.reap(local_planner::Clock::now() + 500ms);
  EXPECT_FALSE(m.server_info());
  EXPECT_TRUE(testkit::eventually_gone(e->pid));
  // The log gives whole seconds, so these times of under a second appear as 0.
  EXPECT_NE(log_text().find("[planner] stopped (idle 0s)"), std::string::npos);
}

// ---- run folders ----

TEST_F(Planner, RunRootsThatDoNotFitOrAreNotOursRefuseTheStart) {
  // <data>/run/p00000000/l.sock: data of n bytes makes n + 21.
  const fs::path base = home.home() / "d";
  // The tail "/run" is 4 bytes, "/p00000000" 10 and "/l.sock" 7, together 21. That leaves 83 for
  // the data folder: 82 bytes make a socket path of 103, which is accepted, and 83 make 104, which
  // is refused.
  const std::size_t room = 104 - 21;
  auto data_of = [&](std::size_t bytes) {
    std::string s = base.string() + "/";
    // The wanted length must be no less than the prefix, or the unsigned subtraction wraps to a
    // huge count. The scoped home's path therefore has to stay short.
    s += std::string(bytes - s.size(), 'x');
    return fs::path(s);
  };
  // Where run_root turns when the data folder can't hold the socket; a comma in the path sends it
  // there whatever the length.
  const fs::path private_tmp = *core::private_temp_dir() / "marlow-planner";
  struct Row {
    const char* name;
    fs::path data;
    fs::path root;
  };
  const Row rows[] = {
      {"one byte short of the limit", data_of(room - 1), data_of(room - 1) / "run"},
      {"at the limit", data_of(room), private_tmp},
      {"a comma", base / "a,b", private_tmp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(local_planner::run_root(row.data), row.root);
  }
  EXPECT_FALSE(local_planner::socket_path_fits("relative/run"));

  Manager m(short_limits());
  const fs::path model = scenario(Json::object());
  // Neither place fits: the start fails and nothing runs.
  Launch too_long{FAKE_LLAMA_SERVER, model, std::nullopt, data_of(room) / "run"};
  // This launch names its root directly instead of asking run_root, so the manager's own length
  // check is what refuses it.
  EXPECT_EQ(std::get<Unavailable>(m.ensure(too_long, false)), Unavailable::Failed);
  EXPECT_NE(log_text().find("[planner] start failed: socket path too long"), std::string::npos);

  const fs::path elsewhere = home.home() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path linked = home.home() / "linked-run";
  fs::create_directory_symlink(elsewhere, linked);
  const fs::path a_file = home.home() / "file-run";
  testkit::write_file(a_file, "x");
  const fs::path foreign = home.home() / "foreign-run";
  fs::create_directories(foreign);
  // Giving a folder to another user needs privilege, so an ordinary user's run of this test stops
  // here.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const fs::path fifo = home.home() / "fifo-run";
  // A plain open of a FIFO can wait forever for the other end, so this root also shows that the
  // check doesn't hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& root : {linked, a_file, foreign, fifo}) {
    SCOPED_TRACE(root.string());
    Launch l{FAKE_LLAMA_SERVER, model, std::nullopt, root};
    // Each bad root gives Failed and not Warming, although the same manager failed just before: a
    // start refused before any server ran leaves no backoff.
    EXPECT_EQ(std::get<Unavailable>(m.ensure(l, false)), Unavailable::Failed);
    EXPECT_FALSE(m.server_info());
    EXPECT_FALSE(fs::exists(model.string() + ".record")) << "a server started";
  }
  // The link's target stays empty, so nothing was created through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_NE(log_text().find("[planner] start failed: run dir: "), std::string::npos);

  // A program that cannot be started: the run folder made for it goes again.
  const fs::path root = home.home() / "ok-run";
  Launch missing{home.home() / "no-such-server", model, std::nullopt, root};
  EXPECT_EQ(std::get<Unavailable>(m.ensure(missing, false)), Unavailable::Failed);
  // is_empty throws for a path that doesn't exist, so this shows two things: the root was made and
  // stays, and the server's own folder inside it is gone.
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_NE(log_text().find("[planner] start failed: spawn: entity not found"), std::string::npos);
}

TEST_F(Planner, WhenTheProgramIsKilledTheServerAndItsFolderGo) {
  const fs::path model = scenario(Json::object());
  // The manager has to live in another process here, since the test kills its owner and must
  // survive to look at what is left.
  core::Command host{.program = PLANNER_HOST,
                     .args = {"serve", FAKE_LLAMA_SERVER, model.string(), (data / "run").string()},
                     .stdout_mode = core::Stdio::Pipe,
                     .stderr_mode = core::Stdio::Inherit};
  auto spawned = core::spawn(host);
  ASSERT_TRUE(spawned) << spawned.error();
  core::Child child = std::move(spawned.value());
  std::string line;
  const auto until = std::chrono::steady_clock::now() + 30s;
  // The pipe may deliver the line in pieces, so reading goes on until the newline. The 200 ms poll
  // lets the 30 s deadline be checked even when the host prints nothing.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    // End of file or an error means that the host is gone; the pid check below then fails and
    // shows what was read.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream in(line);
  pid_t server = -1;
  std::string run_dir;
  in >> server >> run_dir;
  // Text that is no number leaves 0 and an empty line leaves -1, so both fail here before a
  // meaningless pid is used.
  ASSERT_GT(server, 0) << line;
  ASSERT_TRUE(fs::exists(run_dir));
  // SIGKILL can't be caught, so no destructor or exit hook of the host runs. Stopping the server
  // and removing its folder must be done from outside the killed process.
  child.kill(SIGKILL);
  ASSERT_TRUE(child.wait());
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for([&] { return testkit::process_gone(server) && !fs::exists(run_dir); }, 3s))
      << "server gone: " << testkit::process_gone(server) << ", folder left: " << fs::exists(run_dir);
  EXPECT_LE(std::chrono::steady_clock::now() - killed, 3s);
}

// ---- the request turn ----

TEST_F(Planner, PlansComeFirstAndNeverWaitForEachOther) {
  using local_planner::DescribeErr;
  Manager m(short_limits());

  // A description soon after a plan's attempt yields; later it gets the turn.
  {
    // Given back at once: the quiet time counts from the plan's attempt, so a description is
    // refused for 800 ms even though the turn is free.
    auto plan = m.begin_plan();
    ASSERT_TRUE(plan);
  }
  EXPECT_EQ(m.begin_describe().error(), DescribeErr::Yielded);
  std::this_thread::sleep_for(900ms);
  {
    auto desc = m.begin_describe();
    ASSERT_TRUE(desc);
    // Another description meanwhile yields too.
    EXPECT_EQ(m.begin_describe().error(), DescribeErr::Yielded);
    // A plan asks the description to yield, waits, then gives up as busy.
    const auto t0 = std::chrono::steady_clock::now();
    auto plan = m.begin_plan();
    EXPECT_FALSE(plan);
    EXPECT_EQ(plan.error(), Unavailable::Busy);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
    // The request to yield outlives the plan that gave up, so the description can still see it at
    // its next check.
    EXPECT_TRUE(m.yield_asked());
  }
  // The refused plan was an attempt too and started the quiet time again.
  std::this_thread::sleep_for(900ms);
  {
    // A description that yields while the plan waits hands the turn over.
    std::optional<local_planner::Turn> desc;
    auto d = m.begin_describe();
    ASSERT_TRUE(d);
    // Moved into an optional so that the other thread can give the turn back by resetting it,
    // while this thread is blocked in begin_plan.
    desc.emplace(std::move(d.value()));
    std::thread yielder([&] {
      wait_for([&] { return m.yield_asked(); }, 2s);
      desc.reset();
    });
    auto plan = m.begin_plan();
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable would end the whole program.
    yielder.join();
    ASSERT_TRUE(plan);
    // Taking the turn clears the request, or the next description would be asked to yield from its
    // start.
    EXPECT_FALSE(m.yield_asked());
    EXPECT_EQ(m.begin_plan().error(), Unavailable::Busy);
  }
  // Plan against plan: busy without the wait a description gets (30 s here), and no yield asked.
  auto patient = short_limits();
  // The long wait makes the two cases easy to tell apart: a plan that wrongly waited would need 30
  // s, far over the 15 s allowed below, while a slow machine still passes.
  patient.plan_wait = 30s;
  Manager p(patient);
  auto first = p.begin_plan();
  ASSERT_TRUE(first);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.begin_plan().error(), Unavailable::Busy);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_FALSE(p.yield_asked());
}

}  // namespace
