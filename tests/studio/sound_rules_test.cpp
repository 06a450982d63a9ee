// The sound service's rules that need no server: the traffic ledger and its report, the target
// and its override file, the route memory, the records the page sends, the answer wording, the
// paired-origin check and the small routines of the upload route.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <future>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "config/build_options.hpp"
#include "core/json.hpp"
#include "studio/sound_client.hpp"
#include "studio/sound_ledger.hpp"
#include "studio/sound_records.hpp"
#include "studio/sound_route.hpp"
#include "studio/sound_target.hpp"
#include "studio/sound_upload.hpp"
#include "studio/sound_support.hpp"
#include "support/testkit.hpp"

using namespace marlow;
namespace fs = std::filesystem;
using session::OriginSource;

namespace {

std::string outcome(const core::Result<std::string>& r) { return r ? "ok " + *r : "refused " + r.error(); }

template <typename T>
std::string refusal_of(const studio::Outcome<T>& r) {
  return r ? std::string("no refusal") : r.error().code + ": " + r.error().message;
}

void make_fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }

// Runs `read` on its own thread and fails the test if it has not come back within a minute
// (a read that waits on a FIFO); a writer is then opened so the thread can end.
template <typename F>
auto without_blocking(const fs::path& fifo, F read) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waited on the FIFO";
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return done.get();
}

}  // namespace

// ---------------------------------------------------------------- the ledger

TEST(SoundLedger, ReportBeforeAnyTrafficThenAcrossTwoPasses) {
  EXPECT_EQ(
      core::dump_compact(studio::report({})),
      R"({"label":"Counts only the traffic that Marlow's own native code originates for sound calls.",)"
      R"("not_counted":["anything the wrapped web window fetches: that traffic is WebKit's, not this module's",)"
      R"("the helper programs (ffmpeg, whisper and the native analysis tools): they open their own connections",)"
      R"("what the server spends on its own index while answering a nomination",)"
      R"("TLS, HTTP headers and retries: these are body bytes, not wire bytes"],)"
      R"("pass":{"moved":{"calls":0,"fetched_bytes":0,"fetched_files":0,"received_bytes":0,"sent_bytes":0},"name":null},)"
      R"("session":{"calls":0,"fetched_bytes":0,"fetched_files":0,"received_bytes":0,"sent_bytes":0},)"
      R"("this_call":{"calls":0,"fetched_bytes":0,"fetched_files":0,"received_bytes":0,"sent_bytes":0}})");

  const studio::Moved start = studio::session_total();
  studio::pass_begin("a");
  studio::record({1, 10, 20, 0, 0});
  auto r = studio::report(studio::since(start));
  EXPECT_EQ(
      core::dump_compact(r["pass"]),
      R"({"moved":{"calls":1,"fetched_bytes":0,"fetched_files":0,"received_bytes":20,"sent_bytes":10},"name":"a"})");
  EXPECT_EQ(r["session"], r["pass"]["moved"]);
  EXPECT_EQ(r["this_call"], r["session"]);

  studio::pass_begin("b");
  r = studio::report({});
  EXPECT_EQ(r["pass"]["name"], "b");
  EXPECT_EQ(r["pass"]["moved"], studio::Moved{}.to_json());
  EXPECT_EQ(r["session"]["received_bytes"], 20);
  // What the report says it leaves out is the same in every answer.
  EXPECT_EQ(r["label"], studio::report({7, 7, 7, 7, 7})["label"]);
  EXPECT_EQ(r["not_counted"], studio::report({7, 7, 7, 7, 7})["not_counted"]);
  EXPECT_TRUE(testkit::keys_sorted(r));
}

TEST(SoundLedger, SinceNeverWraps) {
  studio::record({3, 3, 3, 3, 3});
  const studio::Moved now = studio::session_total();
  const studio::Moved later_start{now.calls + 1, 0, now.received_bytes + 5, std::numeric_limits<std::uint64_t>::max(),
                                  0};
  const studio::Moved d = studio::since(later_start);
  EXPECT_EQ(d, (studio::Moved{0, now.sent_bytes, 0, 0, now.fetched_bytes}));
}

TEST(SoundLedger, ManyThreadsRecordingAtOnceLoseNothing) {
  studio::pass_begin("threads");
  const studio::Moved start = studio::session_total();
  constexpr int THREADS = 8;
  constexpr int EACH = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < EACH; ++i) {
        studio::record({1, 2, 3, 4, 5});
        if (i % 500 == 0) (void)studio::report(studio::since({}));
      }
    });
  for (auto& t : threads) t.join();
  const std::uint64_t n = THREADS * EACH;
  EXPECT_EQ(studio::since(start), (studio::Moved{n, 2 * n, 3 * n, 4 * n, 5 * n}));
  EXPECT_EQ(studio::report({})["pass"]["moved"], (studio::Moved{n, 2 * n, 3 * n, 4 * n, 5 * n}.to_json()));
}

TEST(SoundLedger, RefusalObjectKeysInOrder) {
  const auto j = studio::Refusal{"offline", "gone"}.json({1, 0, 0, 0, 0});
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "message", "ok", "reason"}));
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["bytes"]["this_call"]["calls"], 1);
}

// ---------------------------------------------------------------- the target

TEST(SoundTarget, CheckTable) {
  const std::string d = build_options::MAKER_DOMAIN;
  const std::string sandbox = std::string("box") + build_options::SANDBOX_SUFFIX;
  const std::string long_path = "https://sound." + d + "/" + std::string(10000, 'p');
  const std::string nul = std::string("https://sound.") + d + std::string("\0x", 2);
  const std::string long_host = "https://" + std::string(10000, 'h') + "." + d;
  struct Row {
    std::string candidate;
    OriginSource source;
    std::string expect;
  };
  const std::vector<Row> rows = {
      {"  HTTPS://Sound." + d + "/  ", OriginSource::Environment, "ok https://sound." + d},
      {"https://sound." + d + "///", OriginSource::Derived, "ok https://sound." + d},
      {"https://sound." + d + ":443", OriginSource::Derived, "ok https://sound." + d},
      {"https://sound." + d + ":8443", OriginSource::Derived,
       "refused refused: target carries a port https://sound." + d + ":8443"},
      {"https://sound." + d + "/api", OriginSource::Derived,
       "refused refused: target carries a path https://sound." + d + "/api"},
      {"", OriginSource::Derived, "refused no sound target"},
      {" \t/// ", OriginSource::Derived, "refused no sound target"},
      {"https://*." + d, OriginSource::Derived, "refused refused: wildcard target https://*." + d},
      {"sound." + d, OriginSource::Derived, "refused refused: unparseable target sound." + d},
      {"-https://sound." + d, OriginSource::Derived, "refused refused: unparseable target -https://sound." + d},
      {"http://sound." + d, OriginSource::Derived, "refused refused: non-https target http://sound." + d},
      {"wss://sound." + d, OriginSource::Derived, "refused refused: non-https target wss://sound." + d},
      {"https://localhost", OriginSource::Environment, "refused refused: loopback target https://localhost"},
      {"https://127.0.0.1", OriginSource::Environment, "refused refused: loopback target https://127.0.0.1"},
      {"https://0.0.0.0", OriginSource::Environment, "refused refused: loopback target https://0.0.0.0"},
      {"https://[::1]", OriginSource::Environment, "refused refused: loopback target https://[::1]"},
      {"https://[0:0:0:0:0:0:0:1]/", OriginSource::Environment,
       "refused refused: loopback target https://[0:0:0:0:0:0:0:1]"},
      {"https://LOCALHOST", OriginSource::Environment, "refused refused: loopback target https://LOCALHOST"},
      // user information, a query and a fragment are dropped, never kept
      {"https://user:secret@sound." + d, OriginSource::Derived, "ok https://sound." + d},
      {"https://sound." + d + "/?next=https://evil.example", OriginSource::Derived, "ok https://sound." + d},
      {"https://sound." + d + "#frag", OriginSource::Derived, "ok https://sound." + d},
      // the URL rules drop tabs and line breaks anywhere in the text
      {"https://sound.fen\nwick.app", OriginSource::Derived, "ok https://sound.fenwick.app"},
      // IDN and IP-literal hosts
      {"https://bücher." + d, OriginSource::Derived, "ok https://xn--bcher-kva." + d},
      {"https://bücher.example", OriginSource::Derived,
       "refused refused: xn--bcher-kva.example is not a Fenwick backend"},
      {"https://10.0.0.1", OriginSource::Environment, "refused refused: 10.0.0.1 is not a Fenwick backend"},
      {"https://[2001:db8::1]", OriginSource::Environment, "refused refused: [2001:db8::1] is not a Fenwick backend"},
      {"https://evil.example", OriginSource::Environment, "refused refused: evil.example is not a Fenwick backend"},
      {"https://" + d + ".evil.example", OriginSource::Environment,
       "refused refused: " + d + ".evil.example is not a Fenwick backend"},
      {"https://" + sandbox, OriginSource::Environment, "ok https://" + sandbox},
      {"https://" + sandbox, OriginSource::Derived,
       "refused refused: " + sandbox +
           " is a sandbox backend, and a build will not point itself at one. Set the target in the environment to use "
           "it."},
      {long_path, OriginSource::Derived, "refused refused: target carries a path " + long_path},
      // The URL rules set no length on a host (as browsers parse it); such a target is simply never reached.
      {long_host, OriginSource::Derived, "ok " + long_host},
      {nul, OriginSource::Derived, "refused refused: unparseable target " + nul},
  };
  for (const auto& row : rows)
    EXPECT_EQ(outcome(studio::check_target(row.candidate, row.source)), row.expect) << row.candidate.substr(0, 80);
}

TEST(SoundTarget, EnvironmentThenOverrideThenBackend) {
  const std::string d = build_options::MAKER_DOMAIN;
  const std::string sandbox = std::string("https://box") + build_options::SANDBOX_SUFFIX;
  struct Row {
    const char* what;
    std::optional<std::string> env;
    std::optional<std::string> override_file;  // the file's text
    std::string expect;
  };
  const std::vector<Row> rows = {
      {"environment, mixed case, blanks, slash", " HTTPS://Env." + d + "/ ", R"({"target":"https://set.)" + d + R"("})",
       "ok https://env." + d + " environment"},
      {"blank environment", " \t ", R"({"target":"https://set.)" + d + R"("})",
       "ok https://set." + d + " set in this app"},
      {"environment not UTF-8", std::string("https://env.") + d + "\xff", R"({"target":"https://set.)" + d + R"("})",
       "ok https://set." + d + " set in this app"},
      {"refused environment is final", "https://env.example", R"({"target":"https://set.)" + d + R"("})",
       "refused refused: env.example is not a Fenwick backend"},
      {"plain http override is final", std::nullopt, R"({"target":"http://set.)" + d + R"("})",
       "refused refused: non-https target http://set." + d},
      {"sandbox from the environment", sandbox, std::nullopt, "ok " + sandbox + " environment"},
      {"sandbox override refused", std::nullopt, R"({"target":")" + sandbox + R"("})",
       "refused refused: box.sandbox.fenwick.dev is a sandbox backend, and a build will not point itself at one. Set "
       "the target in the environment to use it."},
      {"no override: the backend", std::nullopt, std::nullopt, "ok https://api." + d + " the app's web target"},
      {"blank override: the backend", std::nullopt, R"({"target":"  "})",
       "ok https://api." + d + " the app's web target"},
      {"override of another type: the backend", std::nullopt, R"({"target":7})",
       "ok https://api." + d + " the app's web target"},
  };
  for (const auto& row : rows) {
    testkit::ScopedHome home;
    testkit::ScopedEnv env("MARLOW_SOUND_TARGET", row.env);
    testkit::ScopedEnv api("MARLOW_API_BASE", "https://api." + d);
    if (row.override_file) {
      auto path = studio::override_path();
      ASSERT_TRUE(path);
      testkit::write_file(*path, *row.override_file);
    }
    auto t = studio::target();
    EXPECT_EQ(t ? "ok " + t->origin + " " + t->source : "refused " + t.error(), row.expect) << row.what;
  }
}

TEST(SoundTarget, OverrideFileTable) {
  testkit::TempDir dir;
  const std::string good = R"({"target":"  https://set.fenwick.app  ","other":[1]})";
  std::string padded = R"({"target":"https://set.fenwick.app"})";
  padded.resize(studio::MAX_OVERRIDE_BYTES + 1, ' ');
  struct Row {
    const char* what;
    std::function<fs::path()> make;
    std::optional<std::string> expect;
  };
  const std::vector<Row> rows = {
      {"as stored, untrimmed, other members ignored",
       [&] {
         testkit::write_file(dir / "a.json", good);
         return dir / "a.json";
       },
       "  https://set.fenwick.app  "},
      {"missing", [&] { return dir / "none.json"; }, std::nullopt},
      {"not JSON",
       [&] {
         testkit::write_file(dir / "b.json", "target=x");
         return dir / "b.json";
       },
       std::nullopt},
      {"an array",
       [&] {
         testkit::write_file(dir / "c.json", R"(["https://set.fenwick.app"])");
         return dir / "c.json";
       },
       std::nullopt},
      {"a number",
       [&] {
         testkit::write_file(dir / "d.json", R"({"target":7})");
         return dir / "d.json";
       },
       std::nullopt},
      {"blank",
       [&] {
         testkit::write_file(dir / "e.json", R"({"target":" \t "})");
         return dir / "e.json";
       },
       std::nullopt},
      {"nested 100,000 deep",
       [&] {
         testkit::write_file(dir / "f.json", R"({"target":"https://set.fenwick.app","x":)" + std::string(100000, '[') +
                                                 std::string(100000, ']') + "}");
         return dir / "f.json";
       },
       std::nullopt},
      {"one byte past the bound",
       [&] {
         testkit::write_file(dir / "g.json", padded);
         return dir / "g.json";
       },
       std::nullopt},
      {"100 MB",
       [&] {
         testkit::write_file(dir / "h.json", good);
         EXPECT_EQ(::truncate((dir / "h.json").c_str(), 100 << 20), 0);
         return dir / "h.json";
       },
       std::nullopt},
      {"a folder",
       [&] {
         fs::create_directories(dir / "i.json");
         return dir / "i.json";
       },
       std::nullopt},
      {"a device through a link",
       [&] {
         fs::create_symlink("/dev/zero", dir / "j.json");
         return dir / "j.json";
       },
       std::nullopt},
      {"a dangling link",
       [&] {
         fs::create_symlink(dir / "gone", dir / "k.json");
         return dir / "k.json";
       },
       std::nullopt},
      {"a link to a good file",
       [&] {
         fs::create_symlink(dir / "a.json", dir / "l.json");
         return dir / "l.json";
       },
       "  https://set.fenwick.app  "},
      {"a linked folder on the way",
       [&] {
         fs::create_directories(dir / "real");
         testkit::write_file(dir / "real" / "m.json", good);
         fs::create_directory_symlink(dir / "real", dir / "via");
         return dir / "via" / "m.json";
       },
       "  https://set.fenwick.app  "},
  };
  for (const auto& row : rows) EXPECT_EQ(studio::read_override_at(row.make()), row.expect) << row.what;

  // A FIFO, named directly or through a link, is never waited on.
  make_fifo(dir / "fifo.json");
  fs::create_symlink(dir / "fifo.json", dir / "to-fifo.json");
  for (const char* name : {"fifo.json", "to-fifo.json"})
    EXPECT_EQ(without_blocking(dir / "fifo.json", [&] { return studio::read_override_at(dir / name); }), std::nullopt)
        << name;
}

// ---------------------------------------------------------------- the route memory

TEST(SoundRoute, PresentStaysAbsentFadesAfter900Seconds) {
  constexpr std::int64_t T = 1'700'000'000;
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  struct Row {
    const char* what;
    std::optional<bool> written;  // none: forgotten
    std::int64_t at, now;
    std::optional<bool> expect;
  };
  const std::vector<Row> rows = {
      {"present, a day later", true, T, T + 86400, true},
      {"absent, just written", false, T, T, false},
      {"absent, 899 s later", false, T, T + 899, false},
      {"absent, 900 s later", false, T, T + 900, std::nullopt},
      {"absent, the clock set back", false, T, T - 100000, false},
      {"absent, written at the end of time, read at its start", false, MAX, MIN, false},
      {"absent, written at the start of time, read at its end", false, MIN, MAX, std::nullopt},
      {"forgotten", std::nullopt, T, T, std::nullopt},
  };
  for (const auto& row : rows) {
    if (row.written) studio::remember_v2_at(*row.written, row.at);
    else studio::forget_v2();
    EXPECT_EQ(studio::v2_known_at(row.now), row.expect) << row.what;
  }
  studio::remember_v2(false);
  EXPECT_EQ(studio::v2_known(), false);
  studio::forget_v2();
  EXPECT_EQ(studio::v2_known(), std::nullopt);
}

// ---------------------------------------------------------------- the records

TEST(SoundRecords, PlaceOpTable) {
  struct Row {
    const char* what;
    core::Json value;
    std::string expect;  // "create {body}" or the reading error
  };
  const auto text = [](const core::Result<studio::PlaceOp>& r) {
    if (!r) return "error " + r.error();
    return std::string(r->method()) + " " + std::string(r->path()) + " " + core::dump_compact(r->body);
  };
  const std::vector<Row> rows = {
      {"other members ignored", core::Json::parse(R"({"op":"create","body":{"a":1},"note":"x"})"),
       R"(POST /api/events/ {"a":1})"},
      {"member order", core::Json::parse(R"({"body":1,"op":"update"})"), "PUT /api/events_update/ 1"},
      {"select_sound", core::Json::parse(R"({"op":"select_sound","body":[1,"x"]})"),
       R"(PUT /api/events/selected-sound/ [1,"x"])"},
      {"null body", core::Json::parse(R"({"op":"create","body":null})"), "POST /api/events/ null"},
      {"array form", core::Json::parse(R"(["update",{"id":9}])"), R"(PUT /api/events_update/ {"id":9})"},
      {"upper case", core::Json::parse(R"({"op":"Update","body":1})"),
       R"(error unknown variant string "Update", expected one of `create`, `update`, `select_sound`)"},
      {"unknown kind", core::Json::parse(R"({"op":"delete","body":1})"),
       R"(error unknown variant string "delete", expected one of `create`, `update`, `select_sound`)"},
      {"no body", core::Json::parse(R"({"op":"create"})"), "error missing field `body`"},
      {"no op", core::Json::parse(R"({"body":1})"), "error missing field `op`"},
      {"op of another type", core::Json::parse(R"({"op":7,"body":1})"),
       "error invalid type: integer `7`, expected a string"},
      {"short array", core::Json::parse(R"(["create"])"),
       "error invalid length 1, expected a placement operation of 2 elements"},
      {"long array", core::Json::parse(R"(["create",1,2])"),
       "error invalid length 3, expected a placement operation of 2 elements"},
      {"a string", "create", R"(error invalid type: string "create", expected a placement operation)"},
      {"null", nullptr, "error invalid type: null, expected a placement operation"},
      {"body 200 deep", core::Json{{"op", "create"}, {"body", testkit::nested(200)}},
       "POST /api/events/ " + std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& row : rows) EXPECT_EQ(text(studio::PlaceOp::from_json(row.value)), row.expect) << row.what;
  // Built in place: a table row would copy it, and a copy recurses once per level.
  core::Json deep = core::Json::object();
  deep["op"] = "create";
  deep["body"] = testkit::nested(100000);
  EXPECT_EQ(text(studio::PlaceOp::from_json(deep)), "error " + core::too_deep_message());
}

TEST(SoundRecords, ProjectAndSourceTable) {
  const auto project = [](const char* text) {
    auto r = studio::ProjectRef::from_json(core::Json::parse(text));
    return r ? r->local_id + "|" + r->name : "error " + r.error();
  };
  EXPECT_EQ(project(R"({"local_id":"p1","name":"Show","x":1})"), "p1|Show");
  EXPECT_EQ(project(R"(["p1","Show"])"), "p1|Show");
  EXPECT_EQ(project(R"({"local_id":"p1"})"), "error missing field `name`");
  EXPECT_EQ(project(R"({"local_id":1,"name":"Show"})"), "error invalid type: integer `1`, expected a string");
  EXPECT_EQ(project(R"(["p1"])"), "error invalid length 1, expected a project reference of 2 elements");

  const auto source = [](const core::Json& value) {
    auto r = studio::SourceRef::from_json(value);
    return r ? r->path + "|" + std::to_string(r->duration_s) : "error " + r.error();
  };
  struct Row {
    const char* what;
    core::Json value;
    std::string expect;
  };
  const std::vector<Row> rows = {
      {"integer duration", core::Json::parse(R"({"path":"/m/a.mov","duration_s":90})"), "/m/a.mov|90.000000"},
      {"float duration", core::Json::parse(R"({"duration_s":1.5,"path":"/m/a.mov"})"), "/m/a.mov|1.500000"},
      {"array form", core::Json::parse(R"(["-x\nname.mov",2])"), "-x\nname.mov|2.000000"},
      {"text duration", core::Json::parse(R"({"path":"/m/a.mov","duration_s":"90"})"),
       R"(error invalid type: string "90", expected f64)"},
      {"no path", core::Json::parse(R"({"duration_s":1})"), "error missing field `path`"},
      {"infinite duration", core::Json{{"path", "/m"}, {"duration_s", std::numeric_limits<double>::infinity()}},
       "error invalid value: floating point `inf`, expected a finite duration"},
      {"NaN duration", core::Json{{"path", "/m"}, {"duration_s", std::nan("")}},
       "error invalid value: floating point `nan`, expected a finite duration"},
  };
  for (const auto& row : rows) EXPECT_EQ(source(row.value), row.expect) << row.what;
  // 1e400 is past every double: the text does not parse, so no argument ever holds it; an
  // infinite value built in the program is refused above.
  EXPECT_FALSE(core::parse_json(R"({"path":"/m","duration_s":1e400})"));
}

// ---------------------------------------------------------------- answers and the paired origin

TEST(SoundAnswer, ServerWordingTable) {
  struct Row {
    std::uint16_t status;
    std::string body;
    std::string expect;  // "code: message"
  };
  const std::string unauthorized =
      "unauthorized: The Fenwick server did not accept this device's session. Reconnect this device and run the pass "
      "again.";
  const std::vector<Row> rows = {
      {403, R"({"detail":"nope"})", unauthorized},
      {401, "", unauthorized},
      {500, R"({"detail":"the index is down"})", "server: the index is down"},
      {502, "<html><body>Bad gateway</body></html>", "server: HTTP 502"},
      {409, R"({"message":5,"error":"taken"})", "server: taken"},
      {409, R"({"detail":"d","message":"m"})", "server: m"},
      {400, R"(["message"])", "server: HTTP 400"},
      {500, "", "server: HTTP 500"},
      {500, R"({"message":)" + std::string(100000, '[') + std::string(100000, ']') + "}", "server: HTTP 500"},
      {307, "", "server: HTTP 307"},
  };
  for (const auto& row : rows) {
    const studio::Answer a{row.status, row.body, {}};
    const auto r = studio::server_refusal(a);
    EXPECT_EQ(r.code + ": " + r.message, row.expect) << row.status << " " << row.body.substr(0, 40);
  }
  EXPECT_TRUE((studio::Answer{204, "", {}}.json().is_null()));
  EXPECT_TRUE((studio::Answer{200, "not json", {}}.json().is_null()));
  EXPECT_EQ(core::dump_compact(studio::Answer{200, R"({"z":1,"a":2})", {}}.json()), R"({"z":1,"a":2})");
}

TEST(SoundAnswer, PairedOriginTable) {
  session::StoredSession s;
  s.api_base = "https://api.fenwick.app";
  const std::string other_host =
      "target_not_paired_host: This session was paired with https://api.fenwick.app, and the sound target is "
      "https://API.fenwick.app. Marlow will not send that account's credential to a server it was not paired with. "
      "Pair against https://API.fenwick.app, or set the target back.";
  struct Row {
    std::optional<std::string> paired;
    std::string target;
    std::string expect;
  };
  const std::vector<Row> rows = {
      {"https://api.fenwick.app", "https://api.fenwick.app", "ok https://api.fenwick.app"},
      {"https://api.fenwick.app", "https://api.fenwick.app/", "ok https://api.fenwick.app"},
      {"https://api.fenwick.app//", "https://api.fenwick.app///", "ok https://api.fenwick.app"},
      {"https://api.fenwick.app", "https://API.fenwick.app", other_host},
      {"https://api.fenwick.app", "https://api.fenwick.app.", ""},
      {std::nullopt, "https://api.fenwick.app",
       "not_paired: Studio is not signed in to Fenwick on this computer, so it cannot ask for sounds. Connect this "
       "device "
       "from the Studio account panel and run the pass again."},
  };
  for (const auto& row : rows) {
    std::optional<session::StoredSession> stored;
    if (row.paired) {
      stored = s;
      stored->api_base = *row.paired;
    }
    auto r = studio::authed_base_of(stored, row.target);
    const std::string got = r ? "ok " + *r : refusal_of(r);
    if (row.expect.empty()) {
      EXPECT_EQ(r ? "" : r.error().code, "target_not_paired_host") << row.target;
    } else {
      EXPECT_EQ(got, row.expect) << row.target;
    }
  }
}

TEST(SoundAnswer, JoinsAndTheClientsTimeOut) {
  for (const char* base : {"https://api.fenwick.app", "https://api.fenwick.app/", "https://api.fenwick.app///"})
    EXPECT_EQ(studio::joined(base, "/api/events/"), "https://api.fenwick.app/api/events/") << base;
  auto none = studio::client(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "http_client");
  auto c = studio::client(60);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->follow_redirects);
  EXPECT_EQ(c->total_timeout, std::chrono::seconds(60));
}

// ---------------------------------------------------------------- the upload route's pieces

TEST(SoundUpload, MultipartBodyByteForByte) {
  const std::string body =
      studio::multipart_body("----MarlowDesktopb", {{"title", "Ünïcode \"show\"\r\nline"}, {"na\"me\r\nX-Evil: 1", ""}},
                             "file", "clip \"1\"\n✓.mov", std::string("\x00\x01\r\n--", 6));
  EXPECT_EQ(body, std::string("------MarlowDesktopb\r\n"
                              "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
                              "Ünïcode \"show\"\r\nline\r\n"
                              "------MarlowDesktopb\r\n"
                              "Content-Disposition: form-data; name=\"na%22me%0D%0AX-Evil: 1\"\r\n\r\n"
                              "\r\n"
                              "------MarlowDesktopb\r\n"
                              "Content-Disposition: form-data; name=\"file\"; filename=\"clip %221%22%0A✓.mov\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\n") +
                      std::string("\x00\x01\r\n--", 6) + "\r\n------MarlowDesktopb--\r\n");
  EXPECT_EQ(studio::multipart_body("b", {}, "f", "", ""),
            "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n\r\n--b--\r\n");
  EXPECT_EQ(studio::upload_boundary(0x65a1b2c3, 0x1f4), "----MarlowDesktop65a1b2c31f4");
}

TEST(SoundUpload, ReadSourceTable) {
  testkit::TempDir dir;
  testkit::write_file(dir / "clip.mov", "abc");
  testkit::write_file(dir / "-rf\nname.mov", "dash");
  testkit::write_file(dir / "ten.bin", std::string(10, 'x'));
  fs::create_directories(dir / "folder");
  fs::create_directories(dir / "real");
  testkit::write_file(dir / "real" / "in.mov", "through");
  fs::create_directory_symlink(dir / "real", dir / "link");
  make_fifo(dir / "pipe");
  fs::create_symlink(dir / "pipe", dir / "to-pipe");
  // A sparse file one byte past 2 GiB: refused from its size, never read.
  {
    int fd = ::open((dir / "big.mov").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (off_t{1} << 31) + 1), 0);
    ::close(fd);
  }
  const auto p = [&](const char* name) { return (dir / name).string(); };
  struct Row {
    std::string path;
    std::uint64_t limit;
    std::string expect;  // "bytes ..." or "code: message"
  };
  const std::vector<Row> rows = {
      {p("clip.mov"), studio::MAX_SOURCE_BYTES, "bytes abc"},
      {p("-rf\nname.mov"), studio::MAX_SOURCE_BYTES, "bytes dash"},
      {(dir / "link" / "in.mov").string(), studio::MAX_SOURCE_BYTES, "bytes through"},
      {p("ten.bin"), 10, "bytes xxxxxxxxxx"},
      {p("missing.mov"), studio::MAX_SOURCE_BYTES,
       "no_source: Marlow could not read " + p("missing.mov") + " to send it: No such file or directory"},
      {p("folder"), studio::MAX_SOURCE_BYTES,
       "no_source: Marlow could not read " + p("folder") + " to send it: Is a directory"},
      {p("pipe"), studio::MAX_SOURCE_BYTES,
       "no_source: Marlow could not read " + p("pipe") + " to send it: not a regular file"},
      {p("to-pipe"), studio::MAX_SOURCE_BYTES,
       "no_source: Marlow could not read " + p("to-pipe") + " to send it: not a regular file"},
      {"/dev/zero", studio::MAX_SOURCE_BYTES,
       "no_source: Marlow could not read /dev/zero to send it: not a regular file"},
      {p("clip.mov") + std::string("\0x", 2), studio::MAX_SOURCE_BYTES,
       "no_source: Marlow could not read " + p("clip.mov") + std::string("\0x", 2) +
           " to send it: the path holds a NUL byte"},
      {p("big.mov"), studio::MAX_SOURCE_BYTES,
       "source_too_large: " + p("big.mov") +
           " is 2.0 GB, and this Fenwick server needs the whole file uploaded to place sounds (its limit here is 2 "
           "GB). "
           "Nothing was sent. Place sound on a shorter range, or ask for a server with the desktop endpoint, which "
           "sends "
           "no footage at all."},
  };
  for (const auto& row : rows) {
    auto r = without_blocking(dir / "pipe", [&] { return studio::read_source_within(row.path, row.limit); });
    EXPECT_EQ(r ? "bytes " + *r : refusal_of(r), row.expect) << row.path;
  }
  auto over = studio::read_source_within(p("ten.bin"), 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "source_too_large");
}

TEST(SoundUpload, SmallRoutinesTable) {
  struct Name {
    std::string path, expect;
  };
  for (const auto& row : std::vector<Name>{{"/a/b/clip.mp4", "clip.mp4"},
                                           {"clip.mp4", "clip.mp4"},
                                           {"/a/b/", "b"},
                                           {"a/.", "a"},
                                           {"/a/..", "source.mp4"},
                                           {"..", "source.mp4"},
                                           {"/", "source.mp4"},
                                           {"", "source.mp4"},
                                           {".", "source.mp4"},
                                           {"/m/-rf", "-rf"},
                                           {"/m/a\nb.mov", "a\nb.mov"},
                                           {"/m/\xff.mov", "\xEF\xBF\xBD.mov"}})
    EXPECT_EQ(studio::file_name_of(row.path), row.expect) << row.path;

  const auto rows = [](const char* text) {
    core::Json out = core::Json::array();
    for (auto& v : studio::page_rows_of(core::Json::parse(text))) out.push_back(v);
    return core::dump_compact(out);
  };
  EXPECT_EQ(rows(R"({"results":[1,{"a":2}],"count":2})"), R"([1,{"a":2}])");
  EXPECT_EQ(rows(R"([3,4])"), "[3,4]");
  EXPECT_EQ(rows(R"({"results":{"a":[1]},"items":[1]})"), "[]");
  EXPECT_EQ(rows(R"("results")"), "[]");
  EXPECT_EQ(rows("null"), "[]");

  struct Project {
    std::string name, expect;
  };
  const std::string hundred(100, 'a');
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "é";
  std::string eighty_accents;
  for (int i = 0; i < 80; ++i) eighty_accents += "é";
  for (const auto& row : std::vector<Project>{{"  My / Show  ", "Desktop: My - Show"},
                                              {" \t\n ", "Desktop: Untitled"},
                                              {"", "Desktop: Untitled"},
                                              {hundred, "Desktop: " + hundred.substr(0, 80)},
                                              {accents, "Desktop: " + eighty_accents},
                                              {std::string(79, 'b') + " x", "Desktop: " + std::string(79, 'b')},
                                              {"/", "Desktop: -"},
                                              {"-rf\nname", "Desktop: -rf\nname"}})
    EXPECT_EQ(studio::desktop_project_name(row.name), row.expect) << row.name.substr(0, 20);

  struct Clock {
    double s;
    std::string expect;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& row : std::vector<Clock>{{90, "00:01:30"},
                                            {360000, "100:00:00"},
                                            {59.5, "00:01:00"},
                                            {0.5, "00:00:01"},
                                            {0.49, "00:00:00"},
                                            {-3, "00:00:00"},
                                            {0, "00:00:00"},
                                            {std::nan(""), "00:00:00"},
                                            {inf, "00:00:00"},
                                            {-inf, "00:00:00"},
                                            {1e300, "5124095576030431:00:15"},
                                            {18446744073709551616.0, "5124095576030431:00:15"},
                                            {18446744073709549568.0, "5124095576030430:26:08"}})
    EXPECT_EQ(studio::hhmmss(row.s), row.expect) << row.s;
}
