// Crash capture in real child processes: the program's own failures and native crashes, with and
// without consent, each leaving exactly one report that the next start picks up; the exit status
// is the one a run without the capture has.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "account/crash_capture.hpp"
#include "account/crash_redact.hpp"
#include "account/crash_store.hpp"
#include "cache/kv_cache.hpp"
#include "core/child.hpp"
#include "core/paths.hpp"
#include "core/temp_dir.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct ChildRun {
  core::ExitStatus status;
  std::string out, err;
  int line = 0;  // the line the child said it fails on
};

ChildRun child(const std::string& mode, std::map<std::string, std::string> env = {}) {
  core::Command cmd{.program = CRASH_CHILD, .args = {mode}};
  cmd.env = std::move(env);
  auto done = core::run_capture(cmd, core::CaptureLimits{.deadline = 120s});
  EXPECT_TRUE(bool(done));
  ChildRun run{done->status, done->out, done->err};
  EXPECT_FALSE(done->timed_out) << mode;
  std::smatch m;
  if (std::regex_search(run.out, m, std::regex("line (\\d+)"))) run.line = std::stoi(m[1]);
  return run;
}

struct Capture : ::testing::Test {
  testkit::ScopedHome home;
  fs::path data = *core::app_data_dir();
  fs::path pending = crash_reports::pending_dir(data);
  fs::path stubs = *core::private_temp_dir();

  // A home of its own for one of several runs side by side: the environment its children get,
  // and the folders the program finds under it.
  struct Home {
    std::map<std::string, std::string> env;
    fs::path data, pending, stubs;
  };
  Home home_for(const std::string& name) {
    const fs::path root = home.home() / name;
    Home h;
    h.env = {{"HOME", root.string()},
             {"XDG_DATA_HOME", (root / ".local/share").string()},
             {"XDG_STATE_HOME", (root / ".local/state").string()},
             {"XDG_CACHE_HOME", (root / ".cache").string()},
             {"XDG_CONFIG_HOME", (root / ".config").string()},
             {"TMPDIR", (root / "tmp").string()}};
    for (const auto& [var, dir] : h.env) fs::create_directories(dir);
    testkit::ScopedEnv data_home("XDG_DATA_HOME", h.env["XDG_DATA_HOME"]);
    testkit::ScopedEnv tmp("TMPDIR", h.env["TMPDIR"]);
    h.data = *core::app_data_dir();
    h.pending = crash_reports::pending_dir(h.data);
    h.stubs = *core::private_temp_dir();
    return h;
  }
  void consent(const std::string& value) {
    testkit::write_file(crash_reports::consent_entry_path(data),
                        kv_cache::entry_text(kv_cache::KvEntry{"first-run", value}));
  }
  std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<crash_reports::Report> reports() {
    std::vector<crash_reports::Report> out;
    for (const std::string& name : crash_reports::report_files(pending)) {
      auto r = crash_reports::parse_report(testkit::read_file(pending / name));
      EXPECT_TRUE(bool(r)) << name;
      if (r) out.push_back(*r);
    }
    return out;
  }
};

bool same_end(const core::ExitStatus& a, const core::ExitStatus& b) {
  return a.exited == b.exited && a.code == b.code && a.signal == b.signal;
}

}  // namespace

TEST_F(Capture, OwnFailuresLeaveOneRedactedReportAndStillReachThePreviousHandler) {
  struct Case {
    const char* mode;
    std::string message;  // before " at "
    const char* previous_said;
    bool place_is_the_line;
  } cases[] = {
      {"panic", "could not open <path> <file> for Bearer <redacted>", "panicked at", true},
      {"throw", "bad state in <path>", "terminate called after throwing", false},
      {"throw-int", crash_reports::NO_KNOWN_TYPE, "terminate called after throwing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(pending);
    const ChildRun without = child(c.mode, {{"MARLOW_CRASH_NO_HOOK", "1"}});
    consent(R"({"crash_reports":true})");
    const auto before = std::chrono::system_clock::now();
    const ChildRun run = child(c.mode);
    const auto after = std::chrono::system_clock::now();
    EXPECT_TRUE(same_end(run.status, without.status)) << run.status.describe() << " / " << without.status.describe();
    EXPECT_NE(run.err.find(c.previous_said), std::string::npos) << run.err;
    const auto got = reports();
    ASSERT_EQ(got.size(), 1u);
    const auto& r = got[0];
    EXPECT_TRUE(crash_reports::is_report_id(r.report_id));
    EXPECT_EQ(r.kind, "native_panic");
    EXPECT_EQ(r.app_version, "0.4.14");
    EXPECT_EQ(r.os_version, crash_reports::os_version());
    ASSERT_TRUE(r.message.starts_with(c.message + " at ")) << r.message;
    const std::string place = r.message.substr(c.message.size() + 4);
    if (c.place_is_the_line) {
      EXPECT_EQ(place, "tests/account/crash_child.cpp:" + std::to_string(run.line));
    } else {
      EXPECT_TRUE(place.starts_with("tests/account/crash_child.cpp:")) << place;
    }
    EXPECT_NE(r.backtrace.find("crash_child.cpp"), std::string::npos) << r.backtrace;
    EXPECT_EQ(r.backtrace.find("/home/"), std::string::npos);
    EXPECT_LE(r.backtrace.size(), crash_reports::BACKTRACE_MAX_CHARS * 4);
    auto when = crash_reports::parse_rfc3339_utc(r.occurred_at);
    ASSERT_TRUE(when);
    EXPECT_GE(*when, std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_LE(*when, after);
    EXPECT_TRUE(names(stubs).empty());  // no native record for a failure already reported
    fs::remove(crash_reports::consent_entry_path(data));
  }
}

TEST_F(Capture, ReportsNeverNameThePersonTheirFoldersOrSecrets) {
  consent(R"({"crash_reports":true})");
  const ChildRun run = child("panic-person");
  const auto got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message,
            "<user> could not write <path> <file> (refresh_token=<redacted>, GET "
            "https://h.example/cb#<query>) at tests/account/crash_child.cpp:" +
                std::to_string(run.line));
  const std::string login = crash_reports::this_person().login;
  ASSERT_GT(login.size(), 1u);
  for (const crash_reports::Report& r : got) {
    EXPECT_EQ(r.message.find(home.home().string()), std::string::npos);
    EXPECT_EQ(r.backtrace.find(home.home().string()), std::string::npos);
  }
}

// Each kind of crash in a home of its own, all side by side: every case is three sanitized
// children one after another, and on a busy machine eight such chains in a row took minutes.
TEST_F(Capture, NativeCrashesLeaveOneRecordThatTheNextStartTurnsIntoAReport) {
  struct Case {
    const char* mode;
    std::string message_start;
    bool place_is_the_line;
  };
  const Case cases[] = {
      {"null-write", "SIGSEGV (address not mapped to object) at ", true},
      {"abort", "SIGABRT (abort) at ", false},
      {"bus", "SIGBUS (nonexistent physical address) at ", true},
      {"stack-overflow", "SIGSEGV (", false},
      {"trap", "SIGILL (illegal operand) at ", true},
      {"divide", "SIGFPE (integer divide by zero) at ", true},
      {"two-threads", "SIGSEGV (address not mapped to object) at ", false},
      {"allocator", "SIGSEGV (address not mapped to object) at ", true},
  };
  std::vector<Home> homes;
  for (const Case& c : cases) homes.push_back(home_for(c.mode));

  const auto check = [&](const Case& c, const Home& h) {
    SCOPED_TRACE(c.mode);
    std::map<std::string, std::string> no_hook = h.env;
    no_hook["MARLOW_CRASH_NO_HOOK"] = "1";
    const ChildRun without = child(c.mode, no_hook);
    testkit::write_file(crash_reports::consent_entry_path(h.data),
                        kv_cache::entry_text(kv_cache::KvEntry{"first-run", R"({"crash_send":true})"}));
    const ChildRun run = child(c.mode, h.env);
    EXPECT_TRUE(same_end(run.status, without.status)) << run.status.describe() << " / " << without.status.describe();
    EXPECT_TRUE(crash_reports::report_files(h.pending).empty());  // a record only, until the next start
    const auto records = names(h.stubs);
    ASSERT_EQ(records.size(), 1u) << run.err;
    EXPECT_TRUE(std::regex_match(records[0], std::regex("marlow-crash-[0-9a-f-]{36}\\.stub"))) << records[0];

    const ChildRun next = child("start", h.env);
    EXPECT_TRUE(next.status.success()) << next.err;
    EXPECT_TRUE(names(h.stubs).empty());
    const auto files = crash_reports::report_files(h.pending);
    ASSERT_EQ(files.size(), 1u);
    const auto parsed = crash_reports::parse_report(testkit::read_file(h.pending / files[0]));
    ASSERT_TRUE(bool(parsed)) << files[0];
    const auto& r = *parsed;
    EXPECT_EQ(records[0], "marlow-crash-" + r.report_id + ".stub");
    EXPECT_EQ(r.kind, "native_panic");
    EXPECT_TRUE(r.message.starts_with(c.message_start)) << r.message;
    if (c.place_is_the_line) {
      EXPECT_TRUE(r.message.ends_with(" at tests/account/crash_child.cpp:" + std::to_string(run.line))) << r.message;
    }
    EXPECT_NE(r.backtrace.find("crash_child.cpp"), std::string::npos) << r.backtrace;
    EXPECT_TRUE(crash_reports::parse_rfc3339_utc(r.occurred_at).has_value());
  };
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) runs.emplace_back([&, i] { check(cases[i], homes[i]); });
  for (auto& t : runs) t.join();
  // Nothing of it in the test's own home.
  EXPECT_TRUE(names(stubs).empty());
  EXPECT_FALSE(fs::exists(pending));
}

TEST_F(Capture, WithoutConsentNothingIsWrittenAndTheFailureTakesItsCourse) {
  const char* const modes[] = {"panic", "throw", "null-write", "abort", "stack-overflow", "two-threads"};
  // Each mode in a home of its own, side by side (three sanitized children each).
  // Made before any thread starts: finding the folders sets the environment for a moment.
  std::map<std::string, Home> homes;
  for (const char* mode : modes) homes[mode] = home_for(mode);
  const auto check = [&](const char* mode) {
    SCOPED_TRACE(mode);
    const Home& h = homes.at(mode);
    // The end without the capture reads no consent: one run of it, beside the runs with the
    // capture under each consent; a file it left would show in the checks after each of them.
    std::map<std::string, std::string> no_hook = h.env;
    no_hook["MARLOW_CRASH_NO_HOOK"] = "1";
    ChildRun without;
    std::thread baseline([&] { without = child(mode, no_hook); });
    std::vector<std::pair<std::string, core::ExitStatus>> ends;
    for (const char* value : {"", R"({"crash_reports":false,"crash_send":"true"})"}) {
      fs::remove(crash_reports::consent_entry_path(h.data));
      if (*value)
        testkit::write_file(crash_reports::consent_entry_path(h.data),
                            kv_cache::entry_text(kv_cache::KvEntry{"first-run", value}));
      const ChildRun run = child(mode, h.env);
      ends.emplace_back(value, run.status);
      EXPECT_TRUE(names(h.stubs).empty()) << value;
      EXPECT_FALSE(fs::exists(h.pending)) << value;
    }
    baseline.join();
    EXPECT_TRUE(names(h.stubs).empty());
    EXPECT_FALSE(fs::exists(h.pending));
    for (const auto& [value, end] : ends)
      EXPECT_TRUE(same_end(end, without.status))
          << value << ": " << end.describe() << " / " << without.status.describe();
  };
  std::vector<std::thread> runs;
  for (const char* mode : modes) runs.emplace_back([&, mode] { check(mode); });
  for (auto& t : runs) t.join();
}

TEST_F(Capture, ASignalSentByAnotherProcessSaysSo) {
  auto killed = [](std::map<std::string, std::string> env) {
    core::Command cmd{.program = CRASH_CHILD, .args = {"kill-me"}};
    cmd.env = std::move(env);
    auto spawned = core::spawn(cmd);
    EXPECT_TRUE(bool(spawned));
    char buf[16] = {};
    EXPECT_GT(::read(spawned->stdout_fd(), buf, sizeof buf - 1), 0);
    spawned->kill(SIGSEGV);
    auto ended = spawned->wait();
    EXPECT_TRUE(bool(ended));
    return *ended;
  };
  const core::ExitStatus without = killed({{"MARLOW_CRASH_NO_HOOK", "1"}});
  EXPECT_TRUE(names(stubs).empty());
  consent(R"({"crash_send":true})");
  const core::ExitStatus with = killed({});
  EXPECT_TRUE(same_end(with, without)) << with.describe() << " / " << without.describe();
  ASSERT_TRUE(child("start").status.success());
  const auto got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].message.starts_with("SIGSEGV (sent by another process, pid " + std::to_string(::getpid()) + ")"))
      << got[0].message;
}

TEST_F(Capture, RecordsThatAreNotWholeAreNeverReportsAndAreCleared) {
  consent(R"({"crash_send":true})");
  const std::string id = "0123abcd-0000-4000-8000-00000000000a";
  // A write killed half way, a record cut short, junk, and things that are not files.
  testkit::write_file(stubs / (".marlow-crash-" + id + ".part"), "marlow-crash-stub 1\nsignal 11\n");
  testkit::write_file(stubs / ("marlow-crash-" + id + ".stub"), "marlow-crash-stub 1\nsignal 11\ntime 1 2\nmaps\n");
  testkit::write_file(stubs / "marlow-crash-0123abcd-0000-4000-8000-00000000000b.stub", std::string(1 << 20, 'x'));
  ASSERT_EQ(::mkfifo((stubs / "marlow-crash-0123abcd-0000-4000-8000-00000000000c.stub").c_str(), 0600), 0);
  fs::create_directories(stubs / "marlow-crash-0123abcd-0000-4000-8000-00000000000d.stub");
  testkit::write_file(home.home() / "real.stub", "marlow-crash-stub 1\nsignal 11\ntime 1 2\nmaps\nend\n");
  fs::create_symlink(home.home() / "real.stub", stubs / "marlow-crash-0123abcd-0000-4000-8000-00000000000e.stub");
  testkit::write_file(stubs / "marlow-crash-not-an-id.stub", "marlow-crash-stub 1\n");
  ASSERT_TRUE(child("start").status.success());
  EXPECT_TRUE(reports().empty());
  const auto left = names(stubs);
  // The killed write and names that are no record are left alone; the folder cannot be unlinked.
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
            (std::set<std::string>{".marlow-crash-" + id + ".part", "marlow-crash-not-an-id.stub",
                                   "marlow-crash-0123abcd-0000-4000-8000-00000000000d.stub"}));
  EXPECT_TRUE(fs::exists(home.home() / "real.stub"));
}

TEST(CaptureParts, OsVersionAndIds) {
  struct Case {
    const char* text;
    const char* out;
  } cases[] = {
      {"12.11\n", "12.11.0"}, {"12", "12.0.0"}, {"12.11.2", "12.11.2"},
      {"bookworm/sid\n", ""}, {"", ""},         {"12.11.2.1", ""},
      {"12..1", ""},          {"12.x", ""},     {"-12", ""},
      {"99999999999999", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(crash_reports::os_version_from(c.text), c.out) << c.text;

  std::set<std::string> seen;
  for (int k = 0; k < 1000; ++k) {
    auto id = crash_reports::new_report_id();
    ASSERT_TRUE(id);
    EXPECT_TRUE(crash_reports::is_report_id(*id)) << *id;
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}
