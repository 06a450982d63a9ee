#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sys/stat.h>
#include <thread>

#include "analysis/read_prewarm.hpp"
#include "analysis/speaker_gate.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "models/local_planner.hpp"
#include "runtime/export_tracker.hpp"
#include "support/own_process.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::read_prewarm;
namespace fs = std::filesystem;

namespace {

using Kind = WarmState::Kind;

struct Bench {
  testkit::TempDir res, logs;
  fs::path tool = res.path() / "sidecar" / "storyscan";
  fs::path pid_file = res.path() / "tool.pid";
  fs::path log_file = logs.path() / "marlow.log";

  Bench() {
    fs::create_directories(res.path() / "sidecar");
    set(WarmState{});
    core::open_log_file(log_file);
  }
  ~Bench() {
    while (exporting()) release_after_export();
    set(WarmState{});
  }
  // The tool as a script; it notes its id first, so a test can see whether it ran and whether it is gone.
  void storyscan(const std::string& body) const {
    testkit::write_file(tool, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\n" + body + "\n");
    fs::permissions(tool, fs::perms::owner_all);
  }
  std::string log() const {
    core::flush_log();
    return fs::exists(log_file) ? testkit::read_file(log_file) : "";
  }
  bool has_line(const std::string& text) const {
    const std::string log_text = log();
    return log_text.find(text) != std::string::npos && log_text.find(LOG_TARGET) != std::string::npos;
  }
  pid_t wait_for_tool() const {
    for (int i = 0; i < 3000 && (!fs::exists(pid_file) || testkit::read_file(pid_file).empty()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::stoi(testkit::read_file(pid_file));
  }
};

const std::string GOOD = R"(echo '__MARLOW_WARMUP__ {"ok":true,"wall_ms":812,"rss_bytes":123456789}')";

}  // namespace

TEST(ReadPrewarm, TheToolsAnswerDecidesTheState) {
  struct Row {
    std::string label, body;
    WarmState want;
    std::string logged;  // a line the log must hold, or empty
  };
  const std::vector<Row> rows = {
      {"success", GOOD, WarmState::warm(812, 123456789),
       "[prewarm] on-device model warm in 812ms, warm-up process held 123456789 bytes"},
      {"two markers: the first decides", GOOD + "\necho '__MARLOW_WARMUP__ {\"ok\":false,\"error\":\"late\"}'",
       WarmState::warm(812, 123456789), ""},
      {"no rss_bytes", R"(echo '__MARLOW_WARMUP__ {"ok":true,"wall_ms":9}')", WarmState::warm(9, 0), ""},
      {"sizes that are not whole numbers", R"(echo '__MARLOW_WARMUP__ {"ok":true,"wall_ms":-9,"rss_bytes":1.5}')",
       WarmState::warm(0, 0), ""},
      {"a failure status after a good answer", GOOD + "\nexit 3", WarmState::warm(812, 123456789), ""},
      {"no marker", "echo warming up; echo done", WarmState::failed("the warm-up printed no result"),
       "[prewarm] no warm-up: the warm-up printed no result"},
      {"the model server is not running",
       R"(echo '__MARLOW_WARMUP__ {"ok":false,"error":"the local model is not running"}')",
       WarmState::failed("the local model is not running"), "[prewarm] no warm-up: the local model is not running"},
      {"ok false without a reason", R"(echo '__MARLOW_WARMUP__ {"ok":false,"error":7}')",
       WarmState::failed("the warm-up did not say why it failed"), ""},
      {"ok not a boolean", R"(echo '__MARLOW_WARMUP__ {"ok":"true"}')",
       WarmState::failed("the warm-up did not say why it failed"), ""},
      {"10 MB before the marker",
       "head -c 10485760 /dev/zero | tr '\\0' 'z'; echo; head -c 10485760 /dev/zero | tr '\\0' '\\n'\n" + GOOD,
       WarmState::warm(812, 123456789), ""},
      {"the marker at the end of a 1 MB line", "head -c 1048576 /dev/zero | tr '\\0' 'z'; " + GOOD,
       WarmState::failed("the warm-up printed no result"), ""},
      {"a line that is not UTF-8 first", "printf '\\377\\376\\n'\n" + GOOD, WarmState::warm(812, 123456789), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Bench b;
    b.storyscan(row.body);
    run_warmup(b.res.path());
    EXPECT_EQ(state(), row.want) << state().error;
    if (!row.logged.empty()) {
      EXPECT_TRUE(b.has_line(row.logged)) << b.log();
    }
  }
  Bench b;
  b.storyscan(R"(echo '__MARLOW_WARMUP__ {nope')");
  run_warmup(b.res.path());
  EXPECT_EQ(state().kind, Kind::Failed);
  EXPECT_TRUE(state().error.starts_with("warm-up result is not JSON: ")) << state().error;
}

TEST(ReadPrewarm, AToolThatCannotRunFailsInWords) {
  Bench b;
  run_warmup(b.res.path());
  EXPECT_EQ(state(), WarmState::failed("storyscan sidecar missing: " + b.tool.string()));
  // Present but not something that starts: a folder, a file without execute permission, a FIFO.
  fs::create_directory(b.tool);
  run_warmup(b.res.path());
  EXPECT_TRUE(state().error.starts_with("could not start the warm-up: ")) << state().error;
  fs::remove(b.tool);
  testkit::write_file(b.tool, "#!/bin/sh\necho hi\n");
  fs::permissions(b.tool, fs::perms::owner_read);
  run_warmup(b.res.path());
  EXPECT_TRUE(state().error.starts_with("could not start the warm-up: ")) << state().error;
  fs::remove(b.tool);
  ASSERT_EQ(::mkfifo(b.tool.c_str(), 0700), 0);
  run_warmup(b.res.path());
  EXPECT_TRUE(state().error.starts_with("could not start the warm-up: ")) << state().error;
  // A warm-up already running is not started twice.
  fs::remove(b.tool);
  b.storyscan(GOOD);
  set(WarmState{Kind::Warming});
  run_warmup(b.res.path());
  EXPECT_FALSE(fs::exists(b.pid_file));
  EXPECT_EQ(state().kind, Kind::Warming);
}

// The launch warm-up runs on a runtime thread: diagnostics name it, and the quit ends it (and its
// tool) at once instead of leaving it to wait out its deadline. This ends the process's runtime.
TEST(ReadPrewarm, TheQuitEndsTheLaunchWarmUpAndItsTool) {
  if (testkit::ran_in_own_process()) return;  // the runtime's quit is once per process
  Bench b;
  b.storyscan("exec sleep 600");
  spawn_at_launch(b.res.path());
  const pid_t tool = b.wait_for_tool();
  const auto live = core::runtime().live_threads();
  EXPECT_NE(std::find(live.begin(), live.end(), "read-prewarm"), live.end());
  EXPECT_TRUE(core::runtime().shutdown().empty()) << "the warm-up did not end within the quit wait";
  EXPECT_EQ(state(), WarmState::failed("the warm-up did not finish: the program is quitting"));
  EXPECT_TRUE(testkit::eventually_gone(tool));
}

// A warm-up that never answers is killed with everything it started, at the deadline.
TEST(ReadPrewarm, AHungWarmUpIsKilledAtItsDeadline) {
  Bench b;
  const fs::path sleeper = b.res.path() / "sleeper.pid";
  b.storyscan("sleep 600 & echo $! > '" + sleeper.string() + "'\nexec sleep 600");
  run_warmup(b.res.path(), std::chrono::seconds(1));
  EXPECT_EQ(state(), WarmState::failed("the warm-up did not finish: no answer within 1 s"));
  EXPECT_TRUE(b.has_line("[prewarm] no warm-up: the warm-up did not finish: no answer within 1 s"));
  EXPECT_TRUE(testkit::eventually_gone(std::stoi(testkit::read_file(b.pid_file))));
  EXPECT_TRUE(testkit::eventually_gone(std::stoi(testkit::read_file(sleeper))));
}

TEST(ReadPrewarm, ExportsPushTheWarmUpAside) {
  {
    // An export at launch: the tool never starts.
    Bench b;
    b.storyscan(GOOD);
    evict_for_export();
    run_warmup(b.res.path());
    EXPECT_EQ(state().kind, Kind::Evicted);
    EXPECT_FALSE(fs::exists(b.pid_file));
    EXPECT_TRUE(b.has_line("[prewarm] skipped: an export is running"));
    release_after_export();
  }
  {
    // An export while the tool runs: the tool dies and what it printed is not recorded.
    Bench b;
    b.storyscan("echo $$ > /dev/null; sleep 600 & wait");
    auto warming = std::async(std::launch::async, [&] { run_warmup(b.res.path()); });
    const pid_t tool = b.wait_for_tool();
    while (state().kind != Kind::Warming) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    evict_for_export();
    EXPECT_EQ(state().kind, Kind::Evicted);
    EXPECT_TRUE(testkit::process_gone(tool));
    ASSERT_EQ(warming.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(state().kind, Kind::Evicted);
    EXPECT_TRUE(b.has_line("[prewarm] evicted for an export"));
    release_after_export();
    EXPECT_EQ(state().kind, Kind::Evicted);  // never warmed again
  }
  {
    // After a successful warm-up, an export still evicts.
    Bench b;
    b.storyscan(GOOD);
    run_warmup(b.res.path());
    ASSERT_EQ(state().kind, Kind::Warm);
    evict_for_export();
    EXPECT_EQ(state().kind, Kind::Evicted);
    release_after_export();
  }
}

// Exports may overlap: the warm-up's flag is a plain boolean, while the diarizer and the model
// server stay shut until the last export has released.
TEST(ReadPrewarm, OverlappingExportsHoldTheOthersUntilTheLastRelease) {
  Bench b;
  evict_for_export();
  evict_for_export();
  EXPECT_TRUE(exporting());
  EXPECT_TRUE(perception_spine::speakers_paused());
  EXPECT_TRUE(local_planner::exporting());
  release_after_export();
  EXPECT_FALSE(exporting());
  EXPECT_TRUE(perception_spine::speakers_paused());
  EXPECT_TRUE(local_planner::exporting());
  release_after_export();
  EXPECT_FALSE(perception_spine::speakers_paused());
  EXPECT_FALSE(local_planner::exporting());
  // More releases than evictions take nothing below zero.
  release_after_export();
  evict_for_export();
  EXPECT_TRUE(perception_spine::speakers_paused());
  release_after_export();
  EXPECT_FALSE(perception_spine::speakers_paused());
}

// Every native export's scope evicts as it begins and releases once as it ends, abandoned or not.
TEST(ReadPrewarm, AnExportScopeEvictsAndReleasesOnce) {
  Bench b;
  export_tracker::set_background_hooks({evict_for_export, release_after_export});
  {
    export_tracker::ExportScope scope;
    EXPECT_TRUE(exporting());
    EXPECT_TRUE(perception_spine::speakers_paused());
    scope.end();
    EXPECT_FALSE(exporting());
    EXPECT_FALSE(perception_spine::speakers_paused());
    evict_for_export();  // another export still running when this scope goes
  }
  EXPECT_TRUE(perception_spine::speakers_paused());
  release_after_export();
  {
    export_tracker::ExportScope abandoned;
    EXPECT_TRUE(local_planner::exporting());
  }
  EXPECT_FALSE(local_planner::exporting());
  EXPECT_FALSE(perception_spine::speakers_paused());
  export_tracker::set_background_hooks({});
}
