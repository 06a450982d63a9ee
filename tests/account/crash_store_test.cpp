// The pending crash reports as the editor page reaches them: the dispatcher, the caller check,
// consent, retention, acknowledgement, and the report files' hostile neighbours.
#include <gtest/gtest.h>

#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "account/crash_capture.hpp"
#include "account/crash_redact.hpp"
#include "account/crash_reports.hpp"
#include "account/crash_store.hpp"
#include "cache/kv_cache.hpp"
#include "core/paths.hpp"
#include "config/build_options.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using crash_reports::Report;
using crash_reports::TimePoint;

namespace {

constexpr const char* NOW_TEXT = "2026-06-15T12:00:00.000Z";

TimePoint at(const char* text) { return *crash_reports::parse_rfc3339_utc(text); }

std::string id_n(int n) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n); }

Report report(const std::string& id, const std::string& when) {
  return Report{id, crash_reports::REPORT_KIND, "0.4.14", "12.11.0", "m at src/a.cpp:1", "#0 f\n", when};
}

// How a page's promise settles: resolved (ok) or rejected, with the answer.
struct Settled {
  bool ok = false;
  core::Json value;
};

// A command called as a page would, through the real program's permission check and dispatcher.
Settled as_page(const std::string& command, const core::Json& args, const std::string& url,
                const std::string& window = "main", const std::map<std::string, std::string>& env = {}) {
  auto a = testkit::ipc(command, core::dump_compact(args), {window, url}, {}, env);
  auto value = core::parse_json(a.out);
  EXPECT_TRUE(bool(value)) << a.raw;
  return Settled{a.exit_code == 0, value ? *value : core::Json()};
}

std::string editor_page() { return std::string(build_options::WEB_TARGET) + "/project/7?x=1#top"; }

// The store in a home of its own; listings at a time the test chooses, as the command lists.
struct Store : ::testing::Test {
  testkit::ScopedHome home;
  fs::path data = *core::app_data_dir();
  fs::path pending = crash_reports::pending_dir(data);
  TimePoint now_ = at(NOW_TEXT);

  Settled editor(const std::string& command, const core::Json& args = core::Json::object()) {
    return as_page(command, args, editor_page());
  }

  void consent(const std::string& value) {
    testkit::write_file(crash_reports::consent_entry_path(data),
                        kv_cache::entry_text(kv_cache::KvEntry{"first-run", value}));
  }
  void put(const Report& r) { testkit::write_file(pending / (r.report_id + ".json"), crash_reports::report_text(r)); }
  void put_raw(const std::string& name, const std::string& bytes) { testkit::write_file(pending / name, bytes); }
  void age(const std::string& name, TimePoint t) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (pending / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const Report& r : crash_reports::pending_in(data, now_)) ids.push_back(r.report_id);
    return ids;
  }
  bool exists(const std::string& name) {
    struct stat st {};
    return ::lstat((pending / name).c_str(), &st) == 0;
  }
};

}  // namespace

TEST_F(Store, AReportRoundTripsFieldByFieldInDeclaredOrder) {
  consent(R"({"version":1,"crash_reports":true,"crash_send":true})");
  const std::string when = crash_reports::format_rfc3339_utc(crash_reports::Clock::now() - 1h);
  put(report(id_n(1), when));
  put(report(id_n(2), crash_reports::format_rfc3339_utc(crash_reports::Clock::now() - 31 * 24h)));
  auto answer = editor("crash_reports_pending");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(
      core::dump_compact(answer.value),
      R"([{"report_id":")" + id_n(1) +
          R"(","kind":"native_panic","app_version":"0.4.14","os_version":"12.11.0","message":"m at src/a.cpp:1","backtrace":"#0 f\n","occurred_at":")" +
          when + R"("}])");
  EXPECT_FALSE(exists(id_n(2) + ".json"));
  // Without crash_send the same folder lists nothing, and retention still runs.
  consent(R"({"crash_reports":true})");
  put(report(id_n(3), crash_reports::format_rfc3339_utc(crash_reports::Clock::now() - 31 * 24h)));
  auto none = editor("crash_reports_pending");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.value, core::Json::array());
  EXPECT_FALSE(exists(id_n(3) + ".json"));
}

TEST_F(Store, ConsentRows) {
  struct Case {
    const char* what;
    std::optional<std::string> entry_file;  // nullopt: no file
    bool listed;
  } cases[] = {
      {"crash_send true", kv_cache::entry_text({"first-run", R"({"crash_send":true})"}), true},
      {"both true", kv_cache::entry_text({"first-run", R"({"crash_reports":true,"crash_send":true})"}), true},
      {"array form of the entry", R"(["first-run","{\"crash_send\":true}"])", true},
      {"crash_reports only", kv_cache::entry_text({"first-run", R"({"crash_reports":true})"}), false},
      {"the string true", kv_cache::entry_text({"first-run", R"({"crash_send":"true"})"}), false},
      {"the number 1", kv_cache::entry_text({"first-run", R"({"crash_send":1})"}), false},
      {"false", kv_cache::entry_text({"first-run", R"({"crash_send":false})"}), false},
      {"missing file", std::nullopt, false},
      {"entry not JSON", std::string("{\"k\":\"first-run\",\"v\":"), false},
      {"value not JSON", kv_cache::entry_text({"first-run", "{crash_send:true}"}), false},
      {"value an array", kv_cache::entry_text({"first-run", "[true]"}), false},
      {"value nested", kv_cache::entry_text({"first-run", R"({"x":{"crash_send":true}})"}), false},
      {"value too deep", kv_cache::entry_text({"first-run", std::string(300, '[') + std::string(300, ']')}), false},
      {"entry with v twice", R"({"k":"first-run","v":"{\"crash_send\":true}","v":"{\"crash_send\":true}"})", false},
  };
  put(report(id_n(1), "2026-06-15T11:00:00.000Z"));
  for (const Case& c : cases) {
    const fs::path file = crash_reports::consent_entry_path(data);
    fs::remove(file);
    if (c.entry_file) testkit::write_file(file, *c.entry_file);
    EXPECT_EQ(listed().size(), c.listed ? 1u : 0u) << c.what;
    // What the native-crash handler reads agrees with the strict reader on every row.
    const auto strict = crash_reports::consent_of(crash_reports::first_run_record(file));
    const auto scanned = crash_reports::consent_scan(c.entry_file.value_or(""));
    EXPECT_EQ(scanned.store, strict.store) << c.what;
    EXPECT_EQ(scanned.send, strict.send) << c.what;
  }
  // A consent entry that is a folder, a FIFO or a link: not set, never blocks.
  const fs::path file = crash_reports::consent_entry_path(data);
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_TRUE(listed().empty());
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_TRUE(listed().empty());
  fs::remove(file);
  testkit::write_file(data / "elsewhere.json", kv_cache::entry_text({"first-run", R"({"crash_send":true})"}));
  fs::create_symlink(data / "elsewhere.json", file);
  EXPECT_TRUE(listed().empty());
}

TEST_F(Store, RetentionKeepsTheTwentyNewestWithinThirtyDays) {
  consent(R"({"crash_send":true})");
  // 25 reports over the last day, written in a shuffled order.
  for (int k : {7, 3, 19, 0, 24, 11, 5, 16, 9, 22, 1, 14, 20, 2, 18, 6, 23, 10, 4, 13, 21, 8, 15, 12, 17}) {
    put(report(id_n(k), crash_reports::format_rfc3339_utc(at(NOW_TEXT) - 1h + std::chrono::minutes(k))));
  }
  const auto ids = listed();
  ASSERT_EQ(ids.size(), 20u);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(ids[static_cast<std::size_t>(k)], id_n(k + 5));
  for (int k = 0; k < 5; ++k) EXPECT_FALSE(exists(id_n(k) + ".json")) << k;
}

TEST_F(Store, AgeEdgesFutureTimesAndUnparsableTimes) {
  consent(R"({"crash_send":true})");
  const TimePoint now = at(NOW_TEXT);
  put(report(id_n(1), crash_reports::format_rfc3339_utc(now - 31 * 24h)));  // too old
  put(report(id_n(2), crash_reports::format_rfc3339_utc(now - 30 * 24h)));  // exactly 30 days: kept
  put(report(id_n(3), "2099-01-01T00:00:00.000Z"));                         // future: kept, last
  put(report(id_n(4), "2026-06-31T00:00:00.000Z"));                         // no month check: 1 July
  Report odd = report(id_n(5), "yesterday");                                // aged by its file time
  put(odd);
  age(id_n(5) + ".json", now - 40 * 24h);
  Report odd_recent = report(id_n(6), "2026-06-15T12:00:00.000+00:00");
  put(odd_recent);
  age(id_n(6) + ".json", now - 1h);
  const auto ids = listed();
  EXPECT_EQ(ids, (std::vector<std::string>{id_n(2), id_n(6), id_n(4), id_n(3)}));
  EXPECT_FALSE(exists(id_n(1) + ".json"));
  EXPECT_FALSE(exists(id_n(5) + ".json"));
}

// A stored time is UTC whatever zone the program runs in (a zone five hours west here, spelled
// so that no zone file is needed).
TEST_F(Store, TimesAreUtcInAnyZone) {
  {
    testkit::ScopedEnv zone{"TZ", "EST+5"};
    ::tzset();
    EXPECT_EQ(crash_reports::format_rfc3339_utc(at("2026-06-15T23:30:00.250Z")), "2026-06-15T23:30:00.250Z");
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(at("2026-06-15T23:30:00.250Z").time_since_epoch())
                  .count(),
              1781566200250);
  }
  ::tzset();
}

TEST_F(Store, StrictTimeTextTable) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"2026-06-15T12:00:00.123Z", 1781524800123},
      {"2024-02-29T23:59:59.999Z", 1709251199999},
      {"2026-02-31T00:00:00.000Z", 1772496000000},
      {"1969-12-31T23:59:59.999Z", std::nullopt},
      {"2026-13-01T00:00:00.000Z", std::nullopt},
      {"2026-00-01T00:00:00.000Z", std::nullopt},
      {"2026-01-32T00:00:00.000Z", std::nullopt},
      {"2026-01-01T24:00:00.000Z", std::nullopt},
      {"2026-01-01T00:60:00.000Z", std::nullopt},
      {"2026-01-01T00:00:60.000Z", std::nullopt},
      {"2026-01-01T00:00:00.000z", std::nullopt},
      {"2026-01-01T00:00:00Z", std::nullopt},
      {"2026-01-01 00:00:00.000Z", std::nullopt},
      {"+026-01-01T00:00:00.000Z", std::nullopt},
      {"2026-01-01T00:00:00.0000Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = crash_reports::parse_rfc3339_utc(c.text);
    ASSERT_EQ(t.has_value(), c.ms.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), *c.ms) << c.text;
      if (std::string_view(c.text) != "2026-02-31T00:00:00.000Z") {
        EXPECT_EQ(crash_reports::format_rfc3339_utc(*t), c.text);
      }
    }
  }
  EXPECT_EQ(crash_reports::format_rfc3339_utc(TimePoint(-5s)), "1970-01-01T00:00:00.000Z");
}

TEST_F(Store, FilesThatAreNotReportsAreNeverListedAndOnlyTheirOwnTimeAgesThem) {
  consent(R"({"crash_send":true})");
  const TimePoint now = at(NOW_TEXT);
  put(report(id_n(1), "2026-06-15T11:00:00.000Z"));
  // A report under another id's name: never listed, but aged.
  put_raw(id_n(2) + ".json", crash_reports::report_text(report(id_n(3), "2026-06-15T11:00:00.000Z")));
  put_raw(id_n(4) + ".json", crash_reports::report_text(report(id_n(4), "2026-01-01T00:00:00.000Z")) + "x");
  // Not report names: upper-case hexadecimal, braces, temporary files. Old, yet never deleted.
  const std::string upper = "ABCDEF00-0000-4000-8000-000000000001.json";
  const std::string tmp = "." + id_n(5) + ".tmp";
  put_raw(upper, crash_reports::report_text(report(id_n(6), "2026-06-15T11:00:00.000Z")));
  put_raw(tmp, "{");
  put_raw("{" + id_n(7) + "}.json", "{}");
  age(upper, now - 90 * 24h);
  age(tmp, now - 90 * 24h);
  // Malformed report files: a member twice, a missing member, a number, too deep, huge.
  put_raw(
      id_n(8) + ".json",
      R"({"report_id":")" + id_n(8) + R"(","report_id":")" + id_n(8) +
          R"(","kind":"k","app_version":"","os_version":"","message":"","backtrace":"","occurred_at":"2026-06-15T11:00:00.000Z"})");
  put_raw(id_n(9) + ".json", R"({"report_id":")" + id_n(9) + R"("})");
  put_raw(id_n(10) + ".json",
          R"({"report_id":")" + id_n(10) +
              R"(","kind":1,"app_version":"","os_version":"","message":"","backtrace":"","occurred_at":""})");
  put_raw(id_n(11) + ".json", std::string(100000, '[') + std::string(100000, ']'));
  age(id_n(11) + ".json", now - 1h);
  EXPECT_EQ(listed(), std::vector<std::string>{id_n(1)});
  for (const std::string& name : {upper, tmp, "{" + id_n(7) + "}.json", id_n(2) + ".json", id_n(8) + ".json"}) {
    EXPECT_TRUE(exists(name)) << name;
  }
  // The misnamed report is aged by its occurred_at, the unreadable one by its file time.
  now_ = now + 60 * 24h;
  listed();
  EXPECT_FALSE(exists(id_n(2) + ".json"));
  EXPECT_FALSE(exists(id_n(11) + ".json"));
  EXPECT_TRUE(exists(upper));
  EXPECT_TRUE(exists(tmp));
}

TEST_F(Store, FifosFoldersLinksAndHugeFilesNamedLikeReportsNeitherBlockNorList) {
  consent(R"({"crash_send":true})");
  const TimePoint now = at(NOW_TEXT);
  put(report(id_n(1), "2026-06-15T11:00:00.000Z"));
  fs::create_directories(pending);
  ASSERT_EQ(::mkfifo((pending / (id_n(2) + ".json")).c_str(), 0600), 0);
  fs::create_directories(pending / (id_n(3) + ".json"));
  const fs::path outside = data / "outside.json";
  testkit::write_file(outside, crash_reports::report_text(report(id_n(4), "2026-06-15T11:00:00.000Z")));
  fs::create_symlink(outside, pending / (id_n(4) + ".json"));
  {
    int fd = ::open((pending / (id_n(5) + ".json")).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);  // sparse: a gigabyte named like a report
    ::close(fd);
  }
  EXPECT_EQ(listed(), std::vector<std::string>{id_n(1)});
  // Each is aged by its own time, never by what a link points at.
  for (int k = 2; k <= 5; ++k) age(id_n(k) + ".json", now - 40 * 24h);
  listed();
  EXPECT_FALSE(exists(id_n(2) + ".json"));
  EXPECT_TRUE(exists(id_n(3) + ".json"));  // a folder is not deleted
  EXPECT_FALSE(exists(id_n(4) + ".json"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(exists(id_n(5) + ".json"));
}

TEST_F(Store, ALinkAnywhereOnThePendingFolderPathIsNotFollowed) {
  consent(R"({"crash_send":true})");
  const fs::path elsewhere = home.home() / "elsewhere";
  for (const char* part : {"kv/crash", "kv/crash/pending"}) {
    fs::remove_all(data / "kv" / "crash");
    fs::remove_all(elsewhere);
    const fs::path real_pending = std::string_view(part) == "kv/crash" ? elsewhere / "pending" : elsewhere;
    testkit::write_file(real_pending / (id_n(1) + ".json"),
                        crash_reports::report_text(report(id_n(1), "2000-01-01T00:00:00.000Z")));
    fs::create_directories((data / part).parent_path());
    fs::create_symlink(elsewhere, data / part);
    EXPECT_TRUE(listed().empty()) << part;
    EXPECT_TRUE(fs::exists(real_pending / (id_n(1) + ".json"))) << part;
    auto ack = editor("crash_reports_ack", {{"reportIds", {id_n(1)}}});
    EXPECT_EQ(ack.value, 0) << part;
    EXPECT_TRUE(fs::exists(real_pending / (id_n(1) + ".json"))) << part;
  }
}

TEST_F(Store, ManyJunkNamesBesideOneReport) {
  consent(R"({"crash_send":true})");
  put(report(id_n(1), "2026-06-15T11:00:00.000Z"));
  for (int k = 0; k < 100'000; ++k) {
    int fd = ::open((pending / fmt::format("junk-{}\n-x.json", k)).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(listed(), std::vector<std::string>{id_n(1)});
}

TEST_F(Store, Acknowledgement) {
  consent(R"({"crash_send":true})");
  put(report(id_n(1), "2026-06-15T11:00:00.000Z"));
  put(report(id_n(2), "2026-06-15T11:00:00.000Z"));
  struct Case {
    const char* what;
    core::Json ids;
    bool ok;
    core::Json answer;
  } cases[] = {
      {"none", core::Json::array(), true, 0},
      {"one valid, one malformed", {id_n(1), "../" + id_n(2)}, false, crash_reports::NOT_A_REPORT_ID},
      {"upper case", {"ABCDEF00-0000-4000-8000-000000000001"}, false, crash_reports::NOT_A_REPORT_ID},
      {"braces", {"{" + id_n(1) + "}"}, false, crash_reports::NOT_A_REPORT_ID},
      {"with a newline", {id_n(1) + "\n"}, false, crash_reports::NOT_A_REPORT_ID},
      {"a missing report", {id_n(9)}, true, 0},
      {"repeated", {id_n(1), id_n(1)}, true, 1},
  };
  for (const Case& c : cases) {
    auto answer = editor("crash_reports_ack", {{"reportIds", c.ids}});
    EXPECT_EQ(answer.ok, c.ok) << c.what << answer.value;
    EXPECT_EQ(answer.value, c.answer) << c.what;
    if (std::string_view(c.what) == "one valid, one malformed") {
      EXPECT_TRUE(exists(id_n(1) + ".json"));
    }
  }
  EXPECT_EQ(listed(), std::vector<std::string>{id_n(2)});
  auto not_array = editor("crash_reports_ack", {{"reportIds", "x"}});
  EXPECT_FALSE(not_array.ok);
  auto not_strings = editor("crash_reports_ack", {{"reportIds", {1}}});
  EXPECT_FALSE(not_strings.ok);
  EXPECT_TRUE(exists(id_n(2) + ".json"));
}

TEST_F(Store, OnlyTheMainWindowOnTheEditorOriginIsAnswered) {
  consent(R"({"crash_send":true})");
  put(report(id_n(1), crash_reports::format_rfc3339_utc(crash_reports::Clock::now())));
  const std::string refused = "crash reports: only the main window, on this build's own origin";
  struct Case {
    const char* window;
    std::string url;
  } cases[] = {
      {"studio", editor_page()},
      {"main", "https://elsewhere.example/"},
      {"main", "marlow://localhost/index.html"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"crash_reports_pending", "crash_reports_ack"}) {
      auto answer = as_page(command, {{"reportIds", {id_n(1)}}}, c.url, c.window);
      EXPECT_FALSE(answer.ok) << c.window << " " << c.url;
      EXPECT_TRUE(answer.value == refused || answer.value == fmt::format("Command {} not allowed by ACL", command))
          << answer.value;
    }
  }
  EXPECT_TRUE(exists(id_n(1) + ".json"));

  const std::map<std::string, std::string> no_data = {{"XDG_DATA_HOME", "relative"}, {"HOME", "relative/home"}};
  for (const char* command : {"crash_reports_pending", "crash_reports_ack"}) {
    auto none = as_page(command, {{"reportIds", {id_n(1)}}}, editor_page(), "main", no_data);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.value, "app_data_dir unavailable: neither XDG_DATA_HOME nor HOME is an absolute path");
  }
  EXPECT_TRUE(exists(id_n(1) + ".json"));
}

// The crash log of the program's own pages leaves out who runs the program, so those pages are
// told the home folder and login name; the remote editor page, whatever window shows it, is not
// (the grants refuse it; the command's own check refuses any page off the local origin should a
// grant ever be widened), and nothing of either name is in what it hears.
TEST_F(Store, OnlyTheProgramsOwnPagesAreToldWhoRunsThem) {
  const crash_reports::Person who = crash_reports::this_person();
  ASSERT_EQ(who.home, home.home().string());
  ASSERT_FALSE(who.login.empty());
  // Each call starts the whole program: the two kinds of window that show local pages, and the
  // refusals that matter (the editor page in either, another origin, a look-alike local address,
  // a window the grant does not name).
  for (const char* window : {"main", "studio"}) {
    auto told = as_page("crash_log_person", core::Json::object(), "marlow://localhost/index.html", window);
    ASSERT_TRUE(told.ok) << window << " " << told.value.dump();
    EXPECT_EQ(told.value, (core::Json{{"home", who.home}, {"login", who.login}})) << window;
  }
  struct Case {
    const char* window;
    std::string url;
  } refused[] = {
      {"main", editor_page()},
      {"studio", editor_page()},
      {"main", "https://elsewhere.example/"},
      {"main", "marlow://localhost:8080/index.html"},
      {"diagnostics", "marlow://localhost/index.html"},
  };
  for (const Case& c : refused) {
    auto answer = as_page("crash_log_person", core::Json::object(), c.url, c.window);
    EXPECT_FALSE(answer.ok) << c.window << " " << c.url;
    EXPECT_EQ(answer.value, "Command crash_log_person not allowed by ACL") << c.window << " " << c.url;
    const std::string heard = answer.value.dump();
    EXPECT_EQ(heard.find(who.home), std::string::npos) << heard;
  }
  // Past the grants, the command itself answers only the local page origin.
  for (const std::string& url :
       {editor_page(), std::string("marlow://localhost:8080/"), std::string("about:blank"), std::string()}) {
    auto direct = crash_reports::crash_log_person(core::Caller{"studio", url});
    ASSERT_FALSE(direct) << url;
    EXPECT_EQ(direct.error(), "crash log: only the program's own pages") << url;
  }
  EXPECT_TRUE(crash_reports::crash_log_person(core::Caller{"studio", "marlow://localhost/studio.html"}));
}
