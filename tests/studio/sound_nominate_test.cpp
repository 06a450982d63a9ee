// The sound pass against a real HTTPS server on 127.0.0.1 scripted per request: the desktop
// route's chunks, limits, time-outs and failures partway, the fall-back when the service has no
// such route, and the answer the page reads, with the progress events the windows hear.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "studio/sound_ledger.hpp"
#include "studio/sound_nominate.hpp"
#include "studio/sound_route.hpp"
#include "studio/sound_service.hpp"
#include "studio/sound_support.hpp"

using namespace sound_service;
using studio::Nomination;

namespace {

// Runs nomination passes against small server scripts, then compares the answer with the request
// lines the service recorded and the events the program emitted. Some tests call
// studio::nominate_v2 directly and so choose the chunk size and clock; the others use the
// sound_nominate command of a Program, which adds argument reading, pairing and byte counts. The
// route memory behind v2_known, remember_v2 and forget_v2 outlives a single call, so a test clears
// it through RouteReset before scripting the Service and calling. When the list given to in_turn
// runs out, its last script answers the remaining requests.
const std::string PATH(studio::V2_PATH);

// The start time equals the index, so a pick can be traced to its nomination: n7 starts at 7.0.
// The four-element array is the shortest form Nomination::from_json accepts.
core::Json nominations_json(std::size_t n, std::size_t from = 0) {
  core::Json list = core::Json::array();
  for (std::size_t i = from; i < from + n; ++i)
    list.push_back(core::Json::array({fmt::format("n{}", i), static_cast<double>(i), 0.5, "a door closes"}));
  return list;
}

// Goes through from_json so that direct nominate_v2 calls get the same values the command would
// read. The result is dereferenced unchecked, which relies on nominations_json producing entries
// that read.
std::vector<Nomination> nominations(std::size_t n) {
  std::vector<Nomination> out;
  for (const auto& j : nominations_json(n)) out.push_back(*Nomination::from_json(j));
  return out;
}

// The ids a chunk request carried.
std::vector<std::string> ids_of(const std::string& body) {
  std::vector<std::string> out;
  auto j = core::parse_json(body);
  // A body that is no chunk yields one entry holding its text, so a failed comparison shows what
  // was sent instead of an empty list.
  if (!j || !j->is_object() || !j->contains("nominations")) return {"not a chunk: " + body};
  for (const auto& n : (*j)["nominations"]) out.push_back(n.value("id", "?"));
  return out;
}

// Answers a chunk with one pick per nomination, every other one matched, the given extras merged in.
Script picks(core::Json extra = core::Json::object()) {
  // The extras are captured by value because the script runs when a request arrives, after picks
  // has returned.
  return [extra](const Seen& s, testkit::TlsConnection& c) {
    const auto ids = ids_of(s.body);
    core::Json j = core::Json::object();
    j["count"] = ids.size();
    // Rounds up per chunk: ten ids give 5 matched, five give 3. Each pick still says "ok", which
    // lets tests tell answered picks from the late ones the client adds.
    j["matched"] = (ids.size() + 1) / 2;
    j["picks"] = core::Json::array();
    for (const auto& id : ids) j["picks"].push_back({{"id", id}, {"status", "ok"}});
    // Merged last, so an extra named count, matched or picks would replace the computed one.
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    c.respond(200, {}, core::dump_compact(j));
  };
}

// The wait has to exceed the clock given to nominate_v2, as with 4 s against 1 s, for the client
// to give up before the answer is written.
Script silent_for(std::chrono::seconds wait) {
  return [wait](const Seen&, testkit::TlsConnection& c) {
    std::this_thread::sleep_for(wait);
    c.respond(200, {}, "{}");
  };
}

// Ends the connection without a response, which the client reports as "offline", where silence is
// reported as a time-out.
Script dropped() {
  return [](const Seen&, testkit::TlsConnection& c) { c.reset(); };
}

// The chunk sizes the server saw, in order.
std::vector<std::size_t> chunk_sizes(const Service& service) {
  std::vector<std::size_t> out;
  for (const auto& line : service.seen()) {
    // A recorded line holds method, path, token and content type before the body, so the first
    // brace starts the JSON. A request without a brace counts as size 0, which keeps it visible in
    // the list.
    const auto at = line.find('{');
    out.push_back(at == std::string::npos ? 0 : ids_of(line.substr(at)).size());
  }
  return out;
}

// Keeps the order of emission and skips other events, so a test can compare the whole sequence at
// once.
std::vector<core::Json> progress_events(const Program& p) {
  std::vector<core::Json> out;
  for (const auto& e : p.fx.shell.emitted())
    if (e.event == "sound-pass-progress") {
      EXPECT_EQ(e.target, "") << "progress goes to every window";
      out.push_back(e.payload);
    }
  return out;
}

// The command expects its arguments under one outer key, "args". Members of `more` are written
// after the nominations and would replace them if they had the same name.
core::Json args_of(core::Json list, core::Json more = core::Json::object()) {
  core::Json a = core::Json::object();
  a["nominations"] = std::move(list);
  for (auto it = more.begin(); it != more.end(); ++it) a[it.key()] = it.value();
  core::Json outer = core::Json::object();
  outer["args"] = std::move(a);
  return outer;
}

// Unreadable text becomes a JSON string that carries it, so the checks that follow fail with the
// text in view and no empty result is dereferenced.
core::Json parsed(const std::string& text) {
  auto j = core::parse_json(text);
  return j ? *j : core::Json("not json: " + text);
}

// Clears the route memory on entry and on exit, so neither an earlier test's finding nor this
// one's decides whether a later pass asks the route. Declared first in a test, it is destroyed
// last, after the Service and the Program.
struct RouteReset {
  RouteReset() { studio::forget_v2(); }
  ~RouteReset() { studio::forget_v2(); }
};

}  // namespace

TEST(SoundNominate, ChunksOfTenWithProgressAndOneMergedAnswer) {
  RouteReset reset;
  Service service;
  // The scripts differ in order to exercise the merge: "fake" in the second answer replaces "llm",
  // the third names no nominator and leaves it alone, and the repeated "slow model" must appear
  // once.
  service.on(PATH, in_turn({picks({{"nominator", "llm"}, {"warnings", {"slow model"}}}),
                            picks({{"nominator", "fake"}, {"warnings", {"slow model", "cache cold"}}}), picks()}));
  Program p;
  p.pair();
  const std::string text = p.call("sound_nominate", args_of(nominations_json(25), {{"pass", "doors"}}));
  const core::Json a = parsed(text);
  EXPECT_EQ(chunk_sizes(service), (std::vector<std::size_t>{10, 10, 5}));
  // rfind from position 0 matches just a prefix, so this holds the method, path, token and content
  // type together, up to the opening brace of the body.
  for (const auto& line : service.seen())
    EXPECT_EQ(line.rfind("POST " + PATH + " Bearer the-access-token application/json {", 0), 0u) << line;
  // Stops here when the answer is not an object, because the lines below index its members.
  ASSERT_TRUE(a.is_object()) << text;
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["route"], "v2");
  EXPECT_EQ(a["count"], 25);
  // The sum of what the three chunks reported, with each half rounded up: 10 gives 5, 10 gives 5,
  // 5 gives 3.
  EXPECT_EQ(a["matched"], 5 + 5 + 3);
  EXPECT_EQ(a["nominator"], "fake");
  EXPECT_EQ(a["warnings"], core::Json({"slow model", "cache cold"}));
  EXPECT_EQ(a["chunks"], 3);
  EXPECT_EQ(a["chunks_timed_out"], 0);
  // The clock the command itself sets for a chunk; the tests that call nominate_v2 directly pass
  // 60 or 1 and see that number here.
  EXPECT_EQ(a["chunk_clock_s"], 150);
  EXPECT_FALSE(a.contains("partial"));
  ASSERT_EQ(a["picks"].size(), 25u);
  // Picks stay in the order of the nominations across chunk borders: index 10 is the first pick of
  // the second answer.
  for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(a["picks"][i]["id"], fmt::format("n{}", i));
  EXPECT_EQ(a["bytes"]["pass"]["name"], "doors");
  EXPECT_EQ(a["bytes"]["this_call"]["calls"], 3);
  // Sent bytes cover the request bodies as the service counted them, summed over the three chunks.
  EXPECT_EQ(a["bytes"]["this_call"]["sent_bytes"], service.seen_body_bytes());
  EXPECT_TRUE(testkit::keys_sorted(a)) << text;
  // The request bodies: each nomination with all seven members in key order.
  const std::string first = service.seen().front();
  // The page sent four elements, so the three optional members are written out with their
  // defaults: null, an empty list and false. The start appears as 0.0 because it is held as a
  // double.
  EXPECT_NE(
      first.find(
          R"({"nominations":[{"contact_type":null,"description":"a door closes","duration":0.5,"id":"n0","is_ambient":false,"sound_tags":[],"when":0.0},)"),
      std::string::npos)
      << first;

  // The answered and matched numbers are running totals, not those of the single chunk: the second
  // event says 20 and 10. Chunk numbers start at 1.
  const std::vector<core::Json> expect = {
      {{"answered", 10}, {"chunk", 1}, {"chunks", 3}, {"matched", 5}, {"total", 25}},
      {{"answered", 20}, {"chunk", 2}, {"chunks", 3}, {"matched", 10}, {"total", 25}},
      {{"answered", 25}, {"chunk", 3}, {"chunks", 3}, {"matched", 13}, {"total", 25}},
  };
  EXPECT_EQ(progress_events(p), expect);
  // A route that answered is remembered as present; an empty optional would mean that nothing is
  // known yet.
  EXPECT_EQ(studio::v2_known(), std::optional<bool>(true));
}

TEST(SoundNominate, NamedLimitsShrinkTheChunksOrStopTheLoop) {
  RouteReset reset;
  Service service;
  // This refusal carries its text in "detail", the 400 below in "message"; the limit has to be
  // found in both.
  const Script too_large = [](const Seen&, testkit::TlsConnection& c) {
    c.respond(413, {}, R"({"detail":"Too many nominations in one request: the limit is 4."})");
  };
  // Turns a refusal or a value into one JSON shape so both outcomes can be indexed alike. Eleven
  // nominations at a chunk size of 10 would take two requests if nothing were refused.
  const auto call = [&] {
    auto r = studio::nominate_v2(ORIGIN, "tok", nominations(11), 10, 60, {});
    return r.kind == studio::RouteOutcome::Kind::Refused ? parsed(r.refusal.json({}).dump()) : r.value;
  };

  service.on(PATH, in_turn({too_large, picks()}));
  const core::Json shrunk = call();
  // The refused ten are not lost: the pass starts over from the first nomination in fours, and 4 +
  // 4 + 3 makes 11.
  EXPECT_EQ(chunk_sizes(service), (std::vector<std::size_t>{10, 4, 4, 3}));
  EXPECT_EQ(shrunk["count"], 11);
  // Counts answered chunks, so the refused request is left out: three here, although four were
  // sent.
  EXPECT_EQ(shrunk["chunks"], 3);
  EXPECT_EQ(shrunk["picks"].size(), 11u);

  service.clear();
  // The named limit equals the size just sent. Cutting to it would repeat the same request, so the
  // pass has to end after one.
  service.on(PATH, in_turn({[](const Seen&, testkit::TlsConnection& c) {
               c.respond(400, {}, R"({"message":"the limit is 10"})");
             }}));
  const core::Json stopped = call();
  EXPECT_EQ(chunk_sizes(service), (std::vector<std::size_t>{10}));
  EXPECT_EQ(stopped["reason"], "server");
  EXPECT_EQ(stopped["message"],
            "This server refused a batch of 10 nominations and named 10 as its limit, which is not smaller. Marlow "
            "stopped rather than loop.");

  // A refusal naming no limit is the server's own message; a later named limit after answers
  // shrinks from where the answers stopped.
  service.clear();
  service.on(PATH, in_turn({picks(), too_large, picks()}));
  auto r = studio::nominate_v2(ORIGIN, "tok", nominations(25), 10, 60, {});
  ASSERT_EQ(r.kind, studio::RouteOutcome::Kind::Value);
  // The first ten stay answered, the second ten are refused, and the 15 left go out as 4 + 4 + 4 +
  // 3. Nothing already answered is sent again.
  EXPECT_EQ(chunk_sizes(service), (std::vector<std::size_t>{10, 10, 4, 4, 4, 3}));
  EXPECT_EQ(r.value["count"], 25);
}

TEST(SoundNominate, FailuresPartwayKeepWhatWasAnswered) {
  // One scripted conversation and its outcome as text. The scripts go to in_turn, so the last one
  // also answers later requests.
  struct Row {
    const char* what;
    std::vector<Script> scripts;
    std::size_t total;
    std::string expect;  // the outcome without the picks, or the refusal
    std::size_t late;    // late picks appended
    std::string late_status;
  };
  const std::string unauthorized =
      "refused unauthorized: The Fenwick server did not accept this device's session. Reconnect this device and run "
      "the pass again.";
  // Positions in messages count from 1 and include both ends: the second chunk of ten is 11 to 20.
  const std::string stopped_11_20 =
      "The request for nominations 11 to 20 of 25 did not come back, so Marlow stopped asking.";
  // The position of the failure decides the outcome. On the first chunk nothing is held yet, so
  // the pass is refused or the route reported absent; on a later one the answers are kept and
  // marked partial. A 401 is the exception, as it throws away answers already received.
  const std::vector<Row> rows = {
      {"dropped connection on the second chunk",
       {picks(), dropped()},
       25,
       R"({"chunk_clock_s":60,"chunks":1,"chunks_timed_out":0,"count":10,"matched":5,"partial":true,"route":"v2","stopped":{"answered":10,"chunk_from":11,"chunk_to":20,"message":")" +
           stopped_11_20 + R"( The connection dropped.","reason":"offline"},"unanswered":15})",
       15,
       "unanswered"},
      {"404 on the second chunk is no fall-back",
       {picks(), reply(404, "{}")},
       25,
       R"({"chunk_clock_s":60,"chunks":1,"chunks_timed_out":0,"count":10,"matched":5,"partial":true,"route":"v2","stopped":{"answered":10,"chunk_from":11,"chunk_to":20,"message":")" +
           stopped_11_20 + R"(","reason":"v2_absent"},"unanswered":15})",
       15,
       "unanswered"},
      {"502 with a message on the second chunk",
       {picks(), reply(502, R"({"error":"  upstream down \n"})")},
       25,
       R"({"chunk_clock_s":60,"chunks":1,"chunks_timed_out":0,"count":10,"matched":5,"partial":true,"route":"v2","stopped":{"answered":10,"chunk_from":11,"chunk_to":20,"message":")" +
           stopped_11_20 + R"( upstream down","reason":"server"},"unanswered":15})",
       15,
       "unanswered"},
      {"401 on the second chunk discards the answers", {picks(), reply(401, "{}")}, 25, unauthorized, 0, ""},
      {"403 on the first chunk", {reply(403, "{}")}, 25, unauthorized, 0, ""},
      {"500 on the first chunk", {reply(500, "oops")}, 5, "refused server: HTTP 500", 0, ""},
      {"404 on the first chunk is absent", {reply(404, "{}")}, 5, "absent", 0, ""},
      {"405 on the first chunk is absent", {reply(405, "{}")}, 5, "absent", 0, ""},
      {"first answer not JSON",
       {reply(200, "<html>")},
       5,
       "refused unreadable: The sound service answered with something this build could not read.",
       0,
       ""},
      {"first answer null",
       {reply(200, "null")},
       5,
       "refused unreadable: The sound service answered with something this build could not read.",
       0,
       ""},
      {"first answer not an object: passed on, later ones dropped", {reply(200, "[1,2]")}, 25, "[1,2]", 0, ""},
  };
  for (const auto& row : rows) {
    // Memory and service are fresh for each row, so one row's 404 cannot decide how the next one
    // runs.
    RouteReset reset;
    Service service;
    service.on(PATH, in_turn(row.scripts));
    auto r = studio::nominate_v2(ORIGIN, "tok", nominations(row.total), 10, 60, {});
    std::string got;
    std::size_t late = 0;
    if (r.kind == studio::RouteOutcome::Kind::Refused) {
      got = "refused " + r.refusal.code + ": " + r.refusal.message;
    } else if (r.kind == studio::RouteOutcome::Kind::Absent) {
      got = "absent";
    } else {
      // Works on a copy because the picks are checked apart and then erased, leaving a remainder
      // short enough to compare as one string.
      core::Json v = r.value;
      if (v.is_object() && v.contains("picks")) {
        for (const auto& pick : v["picks"]) {
          if (pick["status"] == "ok") continue;
          EXPECT_EQ(pick["status"], row.late_status) << row.what;
          // Late picks follow the ten answered ones in nomination order, so the first is n10 and,
          // with 15 of them, the last is n24.
          EXPECT_EQ(pick["id"], fmt::format("n{}", 10 + late)) << row.what;
          ++late;
        }
        v.erase("picks");
      }
      got = core::dump_compact(v);
    }
    EXPECT_EQ(got, row.expect) << row.what;
    EXPECT_EQ(late, row.late) << row.what;
  }
}

TEST(SoundNominate, ChunksThatRunOutOfTime) {
  RouteReset reset;
  Service service;
  // The first chunk: nothing placed, the pass refused with the wait named.
  service.on(PATH, in_turn({silent_for(std::chrono::seconds(4))}));
  // The clock of 1 s runs out while the script sleeps for 4 s. With no earlier answers to keep,
  // the outcome is a refusal and not a partial value.
  auto first = studio::nominate_v2(ORIGIN, "tok", nominations(25), 10, 1, {});
  ASSERT_EQ(first.kind, studio::RouteOutcome::Kind::Refused);
  EXPECT_EQ(first.refusal.code, "timeout");
  EXPECT_EQ(first.refusal.message,
            ORIGIN + " did not answer within 1 s for the first 10 of 25 nominations. Nothing was placed.");

  // The third chunk: the first two kept, the rest marked, no chunk sent after it.
  service.clear();
  // The fourth script stands ready to answer a retry; the three sizes checked below show that none
  // was sent.
  service.on(PATH, in_turn({picks(), picks(), silent_for(std::chrono::seconds(4)), picks()}));
  std::vector<core::Json> events;
  auto third =
      studio::nominate_v2(ORIGIN, "tok", nominations(25), 10, 1, [&](const core::Json& e) { events.push_back(e); });
  ASSERT_EQ(third.kind, studio::RouteOutcome::Kind::Value);
  EXPECT_EQ(chunk_sizes(service), (std::vector<std::size_t>{10, 10, 5}));
  // A chunk that times out emits no progress, so the two events belong to the two answered chunks.
  EXPECT_EQ(events.size(), 2u);
  core::Json v = third.value;
  ASSERT_EQ(v["picks"].size(), 25u);
  // Nominations 21 to 25 in the message are indexes 20 to 24 here. Each gets a pick with its own
  // id, start and duration but no sound or placement, so the page still finds one pick per
  // nomination.
  for (std::size_t i = 20; i < 25; ++i) {
    EXPECT_EQ(
        v["picks"][i],
        core::Json::parse(fmt::format(
            R"({{"duration":0.5,"id":"n{}","placement":null,"sound":null,"status":"timed_out","when":{}.0}})", i, i)));
  }
  v.erase("picks");
  // Two counts that are easily confused: chunks_timed_out is 1 request, timed_out is the 5
  // nominations without an answer. The chunks member counts the 2 that were answered.
  EXPECT_EQ(
      core::dump_compact(v),
      R"({"chunk_clock_s":1,"chunks":2,"chunks_timed_out":1,"count":20,"matched":10,"partial":true,"route":"v2","timed_out":5,"timeout":{"answered":20,"chunk_from":21,"chunk_to":25,"message":")" +
          ORIGIN + R"( did not answer within 1 s for nominations 21 to 25 of 25, so Marlow stopped asking."}})");
}

TEST(SoundNominate, FallBackAndRefusalsOfTheCommand) {
  const std::string v2_absent =
      "This Fenwick server does not have the desktop nomination endpoint, and this pass asked not to fall back to the "
      "project pipeline.";
  const std::string needs_source =
      "This Fenwick server does not have the desktop nomination endpoint. The older route can still place sounds, and "
      "it needs the project and the source file to send.";
  const core::Json project = {{"local_id", "p1"}, {"name", "Pilot"}};
  const core::Json source = {{"path", "/nowhere/a.mp4"}, {"duration_s", 12}};
  struct Row {
    const char* what;
    bool paired;
    std::optional<bool> known;  // the route memory before the call
    core::Json args;
    std::string expect;  // answer without "bytes"
    std::size_t requests;
    // Where set, the answer must report 0 calls for this pass, even in the rows where one request
    // did reach the service and got a 404. Where clear, the byte report is not looked at.
    bool zero_traffic;
  };
  // Members are listed in key order to match the compact text the command returns.
  const auto refusal = [](const std::string& code, const std::string& message) {
    return core::dump_compact(core::Json{{"message", message}, {"ok", false}, {"reason", code}});
  };
  // The rows fix the order of the checks: pairing comes before the nothing-to-do answer, a route
  // known to be absent before the look at the nominations, and that look before a request. The
  // number in the bad-nomination text counts from 0, so the second entry is nomination 1.
  const std::vector<Row> rows = {
      {"404 then v2_only", true, std::nullopt, args_of(nominations_json(3), {{"v2_only", true}}),
       refusal("v2_absent", v2_absent), 1, true},
      {"404 then no project", true, std::nullopt, args_of(nominations_json(3), {{"source", source}}),
       refusal("v1_needs_source", needs_source), 1, true},
      {"known absent: no request", true, false, args_of(nominations_json(3)), refusal("v1_needs_source", needs_source),
       0, true},
      {"known absent: bad nominations are not looked at", true, false,
       args_of(core::Json::array({{"a", -1, 0, ""}}), {{"v2_only", true}}), refusal("v2_absent", v2_absent), 0, true},
      {"no nominations, source without project", true, std::nullopt, args_of(core::Json::array(), {{"source", source}}),
       refusal("v1_needs_source", needs_source), 0, true},
      {"no nominations, v2_only", true, std::nullopt,
       args_of(core::Json::array(), {{"source", source}, {"v2_only", true}}), refusal("v2_absent", v2_absent), 0, true},
      {"nothing to do", true, std::nullopt, args_of(core::Json::array()),
       refusal("nothing_to_do", "The pass sent no nominations and no source, so there is nothing to ask for."), 0,
       false},
      {"not paired, even with nothing to do", false, std::nullopt, args_of(core::Json::array()),
       refusal("not_paired", NOT_PAIRED), 0, false},
      {"bad nomination: nothing sent", true, std::nullopt,
       args_of(core::Json::array({{"a", 0, 1, "x"}, {"a", 1, 1, "y"}})),
       refusal(
           "bad_nomination",
           "Marlow did not send this pass: nomination 1 (a) repeats the id \"a\", and the server answers per id. The "
           "sound service refuses a whole batch over one bad entry, so nothing was sent."),
       0, false},
  };
  for (const auto& row : rows) {
    RouteReset reset;
    // Rows without a value keep the memory empty, as RouteReset left it, and the pass has to find
    // out by asking.
    if (row.known) studio::remember_v2(*row.known);
    Service service;
    service.on(PATH, reply(404, "{}"));
    Program p;
    if (row.paired) p.pair();
    const std::string text = p.call("sound_nominate", row.args);
    EXPECT_EQ(without_bytes(text), row.expect) << row.what;
    EXPECT_EQ(service.seen().size(), row.requests) << row.what;
    if (row.zero_traffic) {
      EXPECT_EQ(this_call(text)["calls"], 0) << row.what;
    }
    // Progress follows an answered chunk, and in these rows no chunk is answered.
    EXPECT_TRUE(progress_events(p).empty()) << row.what;
  }
}

TEST(SoundNominate, AbsentRouteIsRememberedThenAskedAgain) {
  RouteReset reset;
  Service service;
  service.on(PATH, reply(404, "{}"));
  Program p;
  p.pair();
  // With v2_only set, the pass ends at the absent route, so the requests counted below belong to
  // the nomination route alone.
  const core::Json args = args_of(nominations_json(2), {{"v2_only", true}});
  EXPECT_EQ(parsed(p.call("sound_nominate", args))["reason"], "v2_absent");
  EXPECT_EQ(parsed(p.call("sound_nominate", args))["reason"], "v2_absent");
  EXPECT_EQ(service.seen().size(), 1u) << "the second pass skips the route";
  // Setting the target empties the memory: the next pass asks again, and now finds the route.
  service.on(PATH, picks());
  // Here the reply need only not begin with "rejected". The proof that the memory was emptied is
  // the second request counted at the end.
  EXPECT_EQ(p.call("sound_target_set", {{"target", ORIGIN}}).rfind("rejected", 0), std::string::npos);
  const core::Json a = parsed(p.call("sound_nominate", args));
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["count"], 2);
  // One request for the 404 and one after the target was set; the pass between them sent none.
  EXPECT_EQ(service.seen().size(), 2u);
}

TEST(SoundNominate, ArgumentsThatDoNotReadAreRejected) {
  RouteReset reset;
  Service service;
  Program p;
  p.pair();
  // Leaving v2_only out is allowed, but a null is not read as false. Errors name the argument and,
  // for a list entry, its index from 0.
  const std::vector<std::pair<core::Json, std::string>> rows = {
      {core::Json::object(), "rejected: command sound_nominate missing required key args"},
      {{{"args", {{"nominations", core::Json::array()}, {"v2_only", nullptr}}}},
       "rejected: invalid args `args` for command `sound_nominate`: v2_only: invalid type: null, expected a boolean"},
      {{{"args", {{"nominations", core::Json::array({{"a", 0, 1, "d", {}, nullptr, false, 1}})}}}},
       "rejected: invalid args `args` for command `sound_nominate`: nomination 0: invalid length 8, expected a "
       "nomination of 4 to 7 elements"},
  };
  for (const auto& [args, expect] : rows) EXPECT_EQ(p.call("sound_nominate", args), expect) << args.dump();
  // Arguments are read before a request goes out, so a rejected call leaves the service untouched
  // even though the program is paired.
  EXPECT_TRUE(service.seen().empty());
}

TEST(SoundNominate, ServiceMembersNamedOkOrBytesAreReplaced) {
  RouteReset reset;
  Service service;
  // The service claims members the client fills in itself. Its ok, bytes and route must be
  // overwritten, or the page would take a service's word for the client's own findings.
  service.on(PATH, reply(200, R"({"ok":false,"bytes":"forged","route":"v9","count":2,"picks":[]})"));
  Program p;
  p.pair();
  const core::Json a = parsed(p.call("sound_nominate", args_of(nominations_json(2))));
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["route"], "v2");
  ASSERT_TRUE(a["bytes"].is_object()) << a.dump();
  EXPECT_EQ(a["bytes"]["this_call"]["calls"], 1);
}
