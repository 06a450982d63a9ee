// The page's plan requests: the check of what the page sends, the exact bytes that go to the
// model server, and plans and frame-description exchanges against the fake llama-server (a real
// child on a real Unix socket) and, where the bytes themselves matter, a loopback server in this
// process.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "account/crash_reports.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "models/local_planner.hpp"
#include "support/fake_model_server.hpp"
#include "support/loopback_http.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::Json;
using local_planner::DescribeErr;
using local_planner::Endpoint;
using local_planner::Launch;
using local_planner::Manager;
using local_planner::Request;
using local_planner::Unavailable;

namespace {

// Requires a boolean "keep", so {"keep":true} passes, while {"keep":"yes"} is valid JSON that
// still breaks the schema. It is the default for catalog() and for the request helper further
// down.
const Json PLAN_SCHEMA =
    Json::parse(R"({"type":"object","required":["keep"],"properties":{"keep":{"type":"boolean"}}})");

// All three parts are valid, so when a test swaps one, any refusal comes from that part. The
// version "v1" is also looked for in the log line checked by the last test.
Json catalog(Json schema = PLAN_SCHEMA) {
  return Json{{"version", "v1"}, {"schema", std::move(schema)}, {"prompt", "Plan the cut."}};
}

// Counts pieces, not bytes: 300 copies of a four-byte emoji make 1200 bytes but 300 characters,
// which is how the character limit is told apart from a byte limit.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(PlanRequestCheck, RefusesInOrderAndCountsCharacters) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, four bytes
  const Json ctx = Json::object();
  // A context whose sorted compact text is exactly n bytes: {"k":"xxx..."} is 8 bytes of frame.
  const auto ctx_of = [](std::size_t bytes) { return Json{{"k", std::string(bytes - 8, 'x')}}; };
  // A catalog whose compact text is exactly n bytes, padded in the prompt.
  const auto catalog_of = [](std::size_t bytes) {
    // The frame is measured with an empty prompt and the rest filled with 'p', which needs no
    // escaping, so each one adds exactly one byte. The size asked for must be at least the frame,
    // or the unsigned subtraction wraps.
    Json c{{"version", "v1"}, {"schema", Json::object()}, {"prompt", ""}};
    const std::size_t frame = core::sorted_compact(c)->size();
    c["prompt"] = std::string(bytes - frame, 'p');
    return c;
  };
  // One call of the check and the exact text it must answer. The name is there to tell rows apart
  // in a failure message.
  struct Row {
    const char* name;
    std::string ask;
    Json context;
    Json catalog;
    std::string refusal;  // empty: accepted
  };
  // Limits come in pairs, the last accepted size and the first refused one, such as 4096 and 4097
  // bytes. Two rows hold two faults each and expect the message of the one checked first; changing
  // the order of the checks breaks them even if each check stays right.
  const std::vector<Row> rows = {
      {"plain", "tighten the intro", ctx, catalog(), ""},
      {"blank ask", "   ", ctx, catalog(), "ask: 1 to 300 characters"},
      {"empty ask", "", ctx, catalog(), "ask: 1 to 300 characters"},
      {"300 characters", std::string(300, 'a'), ctx, catalog(), ""},
      {"301 characters", std::string(301, 'a'), ctx, catalog(), "ask: 1 to 300 characters"},
      {"300 emoji are 300 characters", repeat(emoji, 300), ctx, catalog(), ""},
      {"301 emoji", repeat(emoji, 301), ctx, catalog(), "ask: 1 to 300 characters"},
      {"300 after trimming", "\n\n " + std::string(300, 'a') + " \n", ctx, catalog(), ""},
      {"tab inside", "cut\tthis", ctx, catalog(), "ask: no control characters"},
      {"line break inside", "cut\nthis", ctx, catalog(), "ask: no control characters"},
      {"leading line breaks pass", "\n\ncut this", ctx, catalog(), ""},
      {"U+0085 inside", "cut\xC2\x85this", ctx, catalog(), "ask: no control characters"},
      {"DEL inside", "cut\x7Fthis", ctx, catalog(), "ask: no control characters"},
      {"context an array", "go", Json::array(), catalog(), "context: must be an object"},
      {"context a string", "go", "{}", catalog(), "context: must be an object"},
      {"context 4096 bytes", "go", ctx_of(4096), catalog(), ""},
      {"context 4097 bytes", "go", ctx_of(4097), catalog(), "context: at most 4096 bytes"},
      {"catalog an array", "go", ctx, Json::array(), "catalog: must be an object"},
      {"catalog 24576 bytes", "go", ctx, catalog_of(24576), ""},
      {"catalog 24577 bytes", "go", ctx, catalog_of(24577), "catalog: at most 24576 bytes"},
      {"extra key before a bad version", "go", ctx,
       Json{{"extra", 1}, {"version", "a b"}, {"schema", Json::object()}, {"prompt", "p"}},
       "catalog: only version, schema and prompt"},
      {"bad version before a missing prompt", "go", ctx, Json{{"version", "a b"}, {"schema", Json::object()}},
       "catalog.version: 1 to 64 of A-Z a-z 0-9 - _ ."},
      {"version 7 passes", "go", ctx, Json{{"version", 7}, {"schema", Json::object()}, {"prompt", "p"}}, ""},
      {"version with a blank", "go", ctx, Json{{"version", "a b"}, {"schema", Json::object()}, {"prompt", "p"}},
       "catalog.version: 1 to 64 of A-Z a-z 0-9 - _ ."},
      {"version 65 characters", "go", ctx,
       Json{{"version", std::string(65, 'v')}, {"schema", Json::object()}, {"prompt", "p"}},
       "catalog.version: 1 to 64 of A-Z a-z 0-9 - _ ."},
      {"version true", "go", ctx, Json{{"version", true}, {"schema", Json::object()}, {"prompt", "p"}},
       "catalog.version: 1 to 64 of A-Z a-z 0-9 - _ ."},
      {"schema an array", "go", ctx, Json{{"version", "v"}, {"schema", Json::array()}, {"prompt", "p"}},
       "catalog.schema: must be an object"},
      {"keyword if", "go", ctx, Json{{"version", "v"}, {"schema", Json{{"if", Json::object()}}}, {"prompt", "p"}},
       "catalog.schema: keyword 'if' is not supported"},
      {"prompt of blanks", "go", ctx, Json{{"version", "v"}, {"schema", Json::object()}, {"prompt", "  "}},
       "catalog.prompt: must be a non-empty string"},
      {"prompt a number", "go", ctx, Json{{"version", "v"}, {"schema", Json::object()}, {"prompt", 3}},
       "catalog.prompt: must be a non-empty string"},
  };
  for (const Row& row : rows) {
    auto got = Request::check(row.ask, row.context, row.catalog);
    if (row.refusal.empty()) {
      // The text after << is evaluated only if the expectation fails, so error() is not read from
      // an accepted request.
      EXPECT_TRUE(got) << row.name << ": " << got.error();
    } else {
      // Must be an ASSERT: the next line reads error(), which exists only when the request was
      // refused.
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error(), row.refusal) << row.name;
    }
  }
  // Built in place and never copied: copies of a value this deep recurse once per level.
  Json deep = Json::object();
  // 100,000 levels must come back as an ordinary refusal. A writer that recursed once per level
  // could run out of stack here instead.
  deep["k"] = testkit::nested(100'000);
  auto too_deep = Request::check("go", deep, catalog());
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "context: not serialisable");
  // A numeric version is accepted and turned into text, so later code can treat every accepted
  // version as a string.
  auto seven = Request::check("go", ctx, Json{{"version", 7}, {"schema", Json::object()}, {"prompt", "p"}});
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->version, "7");
  auto emojis = Request::check(" " + repeat(emoji, 300) + " ", Json{{"b", 2}, {"a", 1}}, catalog());
  ASSERT_TRUE(emojis);
  // The blanks at both ends are trimmed before counting: 300, not 302, and not the 1200 bytes the
  // emoji take up.
  EXPECT_EQ(emojis->ask_chars, 300u);
  // {"a":1,"b":2} is 13 bytes. The context is measured in its compact form with sorted keys, the
  // same text that goes into user_text.
  EXPECT_EQ(emojis->ctx_bytes, 13u);
  EXPECT_EQ(emojis->user_text, "Context: {\"a\":1,\"b\":2}\n\nRequest: " + repeat(emoji, 300));
}

TEST(PlanAnswer, BodiesForThePage) {
  const local_planner::PlanAnswer warming{Unavailable::Warming};
  EXPECT_EQ(*warming.body(), R"({"unavailable":"warming"})");
  // The keys are given out of order at both levels, so the expected text shows that nested objects
  // are sorted too: "a" before "z", and inside it "b" before "y".
  const local_planner::PlanAnswer plan{Json{{"z", 1}, {"a", Json{{"y", 2}, {"b", 3}}}}};
  EXPECT_EQ(*plan.body(), R"({"plan":{"a":{"b":3,"y":2},"z":1}})");
  // A plan holding text that is not UTF-8 cannot be written: the call is refused, not garbled.
  const local_planner::PlanAnswer garbled{Json{{"a", std::string("\xFF\xFE")}}};
  EXPECT_FALSE(garbled.body());
}

// A server in this process: the exchange's peer check is satisfied by giving this process's id.
class OwnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log goes into the test's own home, where log_text() reads it back.
    core::open_log_file(home.home() / "planner.log");
    socket = home.home() / "s.sock";
  }
  Endpoint endpoint() const { return Endpoint{socket, "k3y", ::getpid()}; }
  // Never started: an exchange that lost its server answers "failed" instead of starting one.
  Launch nowhere() const { return Launch{home.home() / "missing-server", "m", std::nullopt, home.home() / "run"}; }
  std::string log_text() {
    // Lines may still be waiting to be written, so they are flushed before the file is read;
    // without this a search could miss a line that was logged.
    core::flush_log();
    return testkit::read_file(home.home() / "planner.log");
  }

  testkit::ScopedHome home;
  fs::path socket;
};

TEST_F(OwnServer, SendsTheExactBodyAndReadsTheContent) {
  testkit::FakeModelServer server(
      socket, "k3y", [](const Json&, const std::string&) { return testkit::ModelReply::content(R"({"keep":true})"); });
  // The ask has blanks around it and the keys are out of order. The expected body below has the
  // ask trimmed to "go", the context sorted, and the prompt "P " with its trailing blank kept.
  auto request = Request::check(" go ", Json{{"b", Json::array({2, 1})}, {"a", 0.5}},
                                Json{{"prompt", "P "}, {"schema", Json{{"type", "object"}}}, {"version", "x.1"}});
  ASSERT_TRUE(request) << request.error();
  // The endpoint is handed to ask() directly, so this manager never has to start a server of its
  // own.
  Manager m;
  auto plan = m.ask(nowhere(), endpoint(), *request);
  ASSERT_TRUE(std::holds_alternative<Json>(plan));
  EXPECT_EQ(std::get<Json>(plan), (Json{{"keep", true}}));
  // Adjacent literals join into one string. Fixed values such as seed 1, temperature 0 and
  // max_tokens 600 are part of the contract, so a change to any of them in the request must be
  // made here too.
  const std::string expected =
      R"({"cache_prompt":true,"id_slot":0,"max_tokens":600,"messages":[{"content":"P ","role":"system"},)"
      R"({"content":"Context: {\"a\":0.5,\"b\":[2,1]}\n\nRequest: go","role":"user"}],)"
      R"("response_format":{"json_schema":{"name":"plan","schema":{"type":"object"}},"type":"json_schema"},)"
      R"("seed":1,"stream":false,"temperature":0,"top_k":1})";
  // An ASSERT, since the next line indexes the first chat.
  ASSERT_EQ(server.chats().size(), 1u);
  // The server keeps the parsed body, so this compares content after writing it out again; the raw
  // bytes are compared in the next test.
  EXPECT_EQ(core::sorted_compact(server.chats()[0]), expected);
}

TEST_F(OwnServer, TheBytesOnTheWire) {
  // Declared before the server that captures them by reference, so they outlive it. The handler
  // fills them before it responds, so they are set once exchange() has its answer.
  std::string seen_body, seen_auth, seen_type, seen_host, seen_target;
  testkit::LoopbackHttp http(
      [&](const testkit::SeenRequest& r, testkit::HttpConnection& c) {
        seen_body = r.body;
        seen_auth = r.header("authorization");
        seen_type = r.header("content-type");
        seen_host = r.header("host");
        seen_target = r.method + " " + r.target;
        // The content is itself JSON text, a quoted string. exchange() hands it back with the
        // quotes still on, which shows that parsing is left to its callers.
        const std::string body = testkit::completion_body("\"fine\"");
        c.respond(200, {{"Content-Length", std::to_string(body.size())}}, body);
      },
      socket.string());
  Manager m;
  // The body is no valid plan request on purpose: exchange() must pass it on byte for byte without
  // looking into it.
  auto got = m.exchange(nowhere(), endpoint(), "{\"x\":1}");
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "\"fine\"");
  EXPECT_EQ(seen_body, "{\"x\":1}");
  EXPECT_EQ(seen_auth, "Bearer k3y");
  EXPECT_EQ(seen_type, "application/json");
  // The connection goes over a Unix socket, which has no host name, so the header carries a fixed
  // one.
  EXPECT_EQ(seen_host, "localhost");
  EXPECT_EQ(seen_target, "POST /v1/chat/completions");
}

TEST_F(OwnServer, AnswersThatGiveNoPlan) {
  struct Row {
    const char* name;
    testkit::ModelReply reply;
    Json schema;
    std::optional<Json> plan;  // none: "failed"
  };
  // A run of 5000 a's can be split among the nested groups in 2^4999 ways, and a backtracking
  // matcher may try them all before it gives up at the final "b". The row without the "b" must
  // match, so the failure is not simply a refusal of the pattern or of long text.
  const Json backtracking = Json{{"type", "string"}, {"pattern", "^(a+)+$"}};
  const std::vector<Row> rows = {
      {"a plan", testkit::ModelReply::content(R"({"keep":false})"), PLAN_SCHEMA, Json{{"keep", false}}},
      {"content not JSON", testkit::ModelReply::content("keep it"), PLAN_SCHEMA, std::nullopt},
      {"content breaking the schema", testkit::ModelReply::content(R"({"keep":"yes"})"), PLAN_SCHEMA, std::nullopt},
      {"500,000 nested brackets", testkit::ModelReply::content(std::string(500'000, '[')), PLAN_SCHEMA, std::nullopt},
      {"a pattern that backtracks", testkit::ModelReply::content("\"" + std::string(5000, 'a') + "b\""), backtracking,
       std::nullopt},
      {"the same pattern matching", testkit::ModelReply::content("\"" + std::string(5000, 'a') + "\""), backtracking,
       Json(std::string(5000, 'a'))},
      {"a refusal without content", testkit::ModelReply::refusal("no"), PLAN_SCHEMA, std::nullopt},
      {"a body that is not JSON", testkit::ModelReply::raw("<html>"), PLAN_SCHEMA, std::nullopt},
      {"no choices", testkit::ModelReply::raw(R"({"choices":[]})"), PLAN_SCHEMA, std::nullopt},
      {"HTTP 500", testkit::ModelReply::http_status(500, "{}"), PLAN_SCHEMA, std::nullopt},
  };
  for (const Row& row : rows) {
    // Each row gets a new server on the same socket path; the previous row's server went out of
    // scope at the end of its turn of the loop.
    testkit::FakeModelServer server(socket, "k3y", [&](const Json&, const std::string&) { return row.reply; });
    auto request = Request::check("go", Json::object(), catalog(row.schema));
    ASSERT_TRUE(request) << row.name << ": " << request.error();
    Manager m;
    // The budget is wide so that a bad answer ends as Failed on its own account and not because
    // time ran out.
    auto got = m.ask(nowhere(), endpoint(), *request, 60s);
    if (row.plan) {
      ASSERT_TRUE(std::holds_alternative<Json>(got)) << row.name;
      EXPECT_EQ(std::get<Json>(got), *row.plan) << row.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<Unavailable>(got)) << row.name;
      EXPECT_EQ(std::get<Unavailable>(got), Unavailable::Failed) << row.name;
    }
  }
  // Checked once after the loop, as only the HTTP 500 row is expected to leave this line.
  EXPECT_NE(log_text().find("[planner] server answered HTTP 500"), std::string::npos);
}

TEST_F(OwnServer, APeerThatIsNotTheServerGetsNoRequest) {
  testkit::FakeModelServer server(socket, "k3y",
                                  [](const Json&, const std::string&) { return testkit::ModelReply::content("{}"); });
  Manager m;
  Endpoint other = endpoint();
  // The server runs in this process, so the peer's id is getpid(). One more than that can never
  // match, whatever other process may have that id.
  other.pid = ::getpid() + 1;
  auto got = m.exchange(nowhere(), other, "{}");
  ASSERT_TRUE(std::holds_alternative<Unavailable>(got));
  EXPECT_EQ(std::get<Unavailable>(got), Unavailable::Failed);
  // Failed alone could also mean a request that was sent and turned down; the empty list shows
  // that no chat reached the server.
  EXPECT_TRUE(server.chats().empty());
  EXPECT_EQ(server.refused(), 0);
}

// ---- against the fake llama-server started by the manager ----

local_planner::Limits limits() {
  // Short waits keep the tests quick, but some tests are timed against them, so change the two
  // together.
  local_planner::Limits l;
  l.load_cap = 30s;
  l.probe_period = 20ms;
  // Must stay well above the 1500 ms that the busy test allows, or that test could no longer tell
  // an immediate answer from one given after waiting.
  l.plan_wait = 2s;
  // The description test sleeps for this long plus 100 ms before it describes again, taking the
  // value from here.
  l.plan_quiet = 300ms;
  return l;
}

// Calls the condition on the calling thread every 10 ms until it holds or the limit passes.
// Conditions here may also do work, such as another ensure(), so they must bear being called many
// times.
template <typename F>
bool wait_for(F ready, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return ready();
}

// Each test drives a manager that starts the fake server as a real child process. The scenario for
// the child travels in the file passed as its model.
class Plans : public ::testing::Test {
 protected:
  void SetUp() override {
    core::open_log_file(home.home() / "planner.log");
    fs::create_directories(home.home() / "data");
  }
  Launch launch(Json scenario) {
    // The counter gives every launch its own file, so a second launch in one test does not
    // overwrite the scenario of the first.
    const fs::path p = home.home() / fmt::format("model{}.json", ++n);
    testkit::write_file(p, scenario.dump());
    return Launch{FAKE_LLAMA_SERVER, p, std::nullopt, local_planner::run_root(home.home() / "data")};
  }
  // Ensures until the server has passed its health probe.
  void ready(Manager& m, const Launch& l) {
    // The comma expression calls ensure() and then yields false, so success is only ever decided
    // by loaded() on the next round.
    wait_for([&] { return m.loaded().has_value() || (m.ensure(l, false), false); });
    // An ASSERT in a helper leaves only the helper: the calling test goes on after a failed start
    // and fails again at its own checks.
    ASSERT_TRUE(m.loaded());
  }
  Request request(Json schema = PLAN_SCHEMA) {
    // Dereferenced without a check, so a schema passed in must be one that the request check
    // accepts.
    return *Request::check("go", Json::object(), catalog(std::move(schema)));
  }
  std::string log_text() {
    core::flush_log();
    return testkit::read_file(home.home() / "planner.log");
  }

  testkit::ScopedHome home;
  int n = 0;
};

TEST_F(Plans, WarmingThenThePlan) {
  Manager m(limits());
  // For its first 400 ms the server does not report itself healthy, which leaves room for the
  // first plan to find it still loading.
  const Launch l = launch(Json{{"healthy_after_ms", 400}, {"chat", Json{{"content", R"({"keep":true})"}}}});
  auto first = m.plan(l, request());
  ASSERT_TRUE(std::holds_alternative<Unavailable>(first));
  EXPECT_EQ(std::get<Unavailable>(first), Unavailable::Warming);
  ready(m, l);
  auto later = m.plan(l, request());
  ASSERT_TRUE(std::holds_alternative<Json>(later));
  EXPECT_EQ(std::get<Json>(later), (Json{{"keep", true}}));
}

TEST_F(Plans, ABusyTurnAnswersAtOnce) {
  Manager m(limits());
  const Launch l = launch(Json{{"chat", Json{{"content", R"({"keep":true})"}}}});
  // Holds the turn until the end of the test, so the plan on the other thread cannot get it.
  auto held = m.begin_plan();
  ASSERT_TRUE(held);
  auto got = std::async(std::launch::async, [&] { return m.plan(l, request()); });
  // Well inside the 2 s a plan would wait for a description to yield.
  ASSERT_EQ(got.wait_for(1500ms), std::future_status::ready);
  auto answer = got.get();
  ASSERT_TRUE(std::holds_alternative<Unavailable>(answer));
  // No server was made ready here, yet the answer is Busy and not Warming: the turn is looked at
  // before the server.
  EXPECT_EQ(std::get<Unavailable>(answer), Unavailable::Busy);
}

TEST_F(Plans, FailuresOfTheServer) {
  struct Row {
    const char* name;
    Json chat;
    std::chrono::milliseconds budget;
    Unavailable reason;
    const char* log;   // a line the log must hold
    bool server_kept;  // the same server goes on running (else a new one was started)
  };
  // The 2 MiB answer, 2 << 20 or 2,097,152 characters, costs the server its life, and the page
  // hears Warming because a new one is to come. The 500,000 brackets are read in full and fail
  // only as a plan, so that server stays, as it does after a timeout.
  const std::vector<Row> rows = {
      {"HTTP 500", Json{{"status", 500}, {"body", "{}"}}, 10s, Unavailable::Failed,
       "[planner] server answered HTTP 500", true},
      {"a stalled answer past the budget", Json{{"stall", true}}, 500ms, Unavailable::Timeout, nullptr, true},
      {"an answer of 2 MiB", Json{{"repeat", "a"}, {"times", 2 << 20}}, 20s, Unavailable::Warming,
       "[planner] server stopped answering; stopped", false},
      {"500,000 nested brackets", Json{{"repeat", "["}, {"times", 500'000}}, 20s, Unavailable::Failed, nullptr, true},
  };
  for (const Row& row : rows) {
    // A new manager for each row, so one row's restart backoff does not delay the next.
    Manager m(limits());
    const Launch l = launch(Json{{"chat", row.chat}});
    ready(m, l);
    const auto before = m.server_info();
    auto first = m.plan(l, request(), row.budget);
    ASSERT_TRUE(std::holds_alternative<Unavailable>(first)) << row.name;
    EXPECT_EQ(std::get<Unavailable>(first), row.reason) << row.name;
    // The log is not cleared between rows, so a row's text proves something only if no earlier row
    // writes the same line.
    if (row.log) {
      EXPECT_NE(log_text().find(row.log), std::string::npos) << row.name;
    }
    // A server that was let go is started again once its restart's backoff is over.
    if (!row.server_kept) {
      // Looks first and calls ensure() only while nothing runs. A running process is enough here;
      // it need not have passed its health probe.
      wait_for([&] {
        if (m.server_info()) return true;
        (void)m.ensure(l, false);
        return false;
      });
    }
    const auto after = m.server_info();
    ASSERT_TRUE(before && after) << row.name << ": a server runs, kept or started again";
    // The first member of server_info() tells one server from another: equal before and after
    // means the same server was kept.
    EXPECT_EQ(before->first == after->first, row.server_kept) << row.name;
  }
}

TEST_F(Plans, AnotherProgramOnTheSocketIsNotAsked) {
  Manager m(limits());
  const Launch l = launch(Json{{"chat", Json{{"content", R"({"keep":true})"}}}});
  ready(m, l);
  // Shows that the real server answers {"keep":true}. The impostor below would say false, so its
  // answer could not be mistaken for this one.
  auto first = m.plan(l, request());
  ASSERT_TRUE(std::holds_alternative<Json>(first));
  auto endpoint = m.loaded();
  ASSERT_TRUE(endpoint);
  // Another program takes the socket's name.
  fs::remove(endpoint->socket);
  // It has the right path and the right key; only the process id behind the socket, this test's
  // instead of the child's, gives it away.
  testkit::FakeModelServer impostor(endpoint->socket, endpoint->key, [](const Json&, const std::string&) {
    return testkit::ModelReply::content(R"({"keep":false})");
  });
  auto second = m.plan(l, request());
  ASSERT_TRUE(std::holds_alternative<Unavailable>(second));
  EXPECT_EQ(std::get<Unavailable>(second), Unavailable::Failed);
  EXPECT_TRUE(impostor.chats().empty());
  EXPECT_NE(log_text().find("[planner] the socket's peer is not the server; stopped"), std::string::npos);
  // The process may take a moment to end after the manager has let it go, so this waits instead of
  // looking once.
  EXPECT_TRUE(testkit::eventually_gone(endpoint->pid));
  EXPECT_FALSE(m.server_info());
}

TEST_F(Plans, AnExportOrAQuitDuringTheExchange) {
  for (const bool quit : {false, true}) {
    Manager m(limits());
    const Launch l = launch(Json{{"chat", Json{{"stall", true}}}});
    ready(m, l);
    // The budget is 60 s but the wait below is 30 s, so an answer in time must come from the
    // export or the quit, not from the budget.
    auto got = std::async(std::launch::async, [&] { return m.plan(l, request(), 60s); });
    // Gives the plan time to get into the stalled exchange; stopping earlier would test a plan
    // that had not yet asked.
    std::this_thread::sleep_for(300ms);
    if (quit) m.stop_on_quit();
    else m.evict_for_export();
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    auto answer = got.get();
    ASSERT_TRUE(std::holds_alternative<Unavailable>(answer));
    EXPECT_EQ(std::get<Unavailable>(answer), quit ? Unavailable::Failed : Unavailable::Exporting);
    // A server lost in mid-exchange is normally started again, as the 2 MiB row above shows; after
    // an export or a quit it must not be.
    EXPECT_FALSE(m.server_info()) << "no new server starts";
  }
}

TEST_F(Plans, DescriptionsYieldStopAndTimeOut) {
  Manager m(limits());
  // This server never answers, so each ending below is brought about by the manager: by yielding,
  // by the budget or by the stop callback.
  const Launch stalled = launch(Json{{"chat", Json{{"stall", true}}}});
  ready(m, stalled);
  const Json body{{"messages", Json::array()}};

  // A plan asks for the turn: the description in flight gives it up well within the 2 s.
  auto description =
      std::async(std::launch::async, [&] { return m.describe(stalled, body, 90s, [] { return false; }); });
  // The description has to hold the turn before the plan asks for it, or there would be nothing to
  // yield.
  std::this_thread::sleep_for(300ms);
  auto plan = std::async(std::launch::async, [&] { return m.plan(stalled, request(), 300ms); });
  ASSERT_EQ(description.wait_for(30s), std::future_status::ready);
  auto yielded = description.get();
  ASSERT_FALSE(yielded);
  EXPECT_EQ(yielded.error(), DescribeErr::Yielded);
  auto plan_answer = plan.get();
  ASSERT_TRUE(std::holds_alternative<Unavailable>(plan_answer));
  EXPECT_EQ(std::get<Unavailable>(plan_answer), Unavailable::Timeout) << "the plan had the turn and asked";

  // Waits 400 ms in all, past the 300 ms of plan_quiet, so the plan just made no longer holds back
  // the next description.
  std::this_thread::sleep_for(limits().plan_quiet + 100ms);
  auto timed_out = m.describe(stalled, body, 300ms, [] { return false; });
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), DescribeErr::Timeout);

  // Declared before the future that uses it: the future is destroyed first and waits for its task,
  // so the flag outlives the last read.
  std::atomic<bool> stop{false};
  // With no budget given, only the callback can end this description, so it has to be asked again
  // while the answer is pending.
  auto stopping = std::async(std::launch::async,
                             [&] { return m.describe(stalled, body, std::nullopt, [&] { return stop.load(); }); });
  std::this_thread::sleep_for(200ms);
  stop = true;
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
  auto stopped = stopping.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), DescribeErr::Stopped);
}

TEST_F(Plans, DescriptionAnswers) {
  struct Row {
    const char* name;
    Json chat;
    std::optional<DescribeErr> err;
  };
  // Text that is not JSON and a server error are kept apart: the first is NotJson, the second
  // Failed. The brackets count as NotJson although each one opens a valid array, since none is
  // closed.
  const std::vector<Row> rows = {
      {"JSON", Json{{"content", R"({"summary":"a red wall"})"}}, std::nullopt},
      {"not JSON", Json{{"content", "a red wall"}}, DescribeErr::NotJson},
      {"500,000 nested brackets", Json{{"repeat", "["}, {"times", 500'000}}, DescribeErr::NotJson},
      {"HTTP 503", Json{{"status", 503}, {"body", "{}"}}, DescribeErr::Failed},
  };
  for (const Row& row : rows) {
    Manager m(limits());
    const Launch l = launch(Json{{"chat", row.chat}});
    ready(m, l);
    // The body is an empty object because the scenario alone decides the answer.
    auto got = m.describe(l, Json::object(), 60s, [] { return false; });
    if (row.err) {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error(), *row.err) << row.name;
    } else {
      ASSERT_TRUE(got) << row.name;
      EXPECT_EQ((*got)["summary"], "a red wall");
    }
  }
}

TEST_F(Plans, ThePageCommandGatesAndAlwaysLogsOneLine) {
  // The label is the same as that of the accepted caller below, so the refusal comes from the
  // address alone.
  const core::Caller elsewhere{"main", "https://example.com/"};
  auto refused = local_planner::editor_plan(elsewhere, "go", Json::object(), catalog());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), local_planner::PAGE_GATE_REFUSAL);

  const core::Caller main{"main", crash_reports::stamped_target() + "/editor"};
  // This caller passes the gate, so the message now comes from the request check and reaches the
  // page unchanged.
  auto bad = local_planner::editor_plan(main, "go", Json::array(), catalog());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "context: must be an object");

  // No model files here: the page hears why, in one word, and the log has one line for it.
  auto answer = local_planner::editor_plan(main, "go", Json::object(), catalog());
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->contains("unavailable")) << answer->dump();
  const std::string reason = (*answer)["unavailable"].get<std::string>();
  // Either reason will do, and the one given must also stand in the log line below.
  EXPECT_TRUE(reason == "absent" || reason == "unsupported") << reason;
  const std::string log = log_text();
  std::size_t lines = 0;
  // Each search starts one past the last hit, so the same line is not counted twice.
  for (std::size_t at = log.find("[planner] catalog="); at != std::string::npos;
       at = log.find("[planner] catalog=", at + 1))
    ++lines;
  // Three calls were made but only the last got past the checks, so the two refused ones leave no
  // such line.
  EXPECT_EQ(lines, 1u);
  // "go" is 2 characters and the empty context "{}" is 2 bytes. The text stops at "ms=" because
  // the time taken differs from run to run.
  EXPECT_NE(log.find("[planner] catalog=v1 ask_chars=2 ctx_bytes=2 ms="), std::string::npos);
  EXPECT_NE(log.find("unavailable=" + reason), std::string::npos);
}

}  // namespace
