// The sound service client against a real HTTPS server on 127.0.0.1, scripted by each test and
// reached as the maker's backend host through the test build's connect map; the commands are
// called the way a local page calls them, through the real dispatcher on the headless shell, with
// the session paired through the store file.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "account/session.hpp"
#include "config/build_options.hpp"
#include "core/caller.hpp"
#include "core/json.hpp"
#include "shell/shell_fixture.hpp"
#include "studio/sound_client.hpp"
#include "studio/sound_ledger.hpp"
#include "studio/sound_route.hpp"
#include "studio/sound_service.hpp"
#include "studio/sound_support.hpp"
#include "studio/sound_target.hpp"
#include "support/loopback_tls.hpp"

using namespace marlow;
namespace fs = std::filesystem;

using namespace sound_service;

// ---------------------------------------------------------------- one request

TEST(SoundSend, OutcomesAndWhatEachCounts) {
  Service service;
  // Key b stands before a here and in the text below, so the match on the sent bytes also shows
  // that the encoder keeps the order of insertion, adds no blanks and leaves é unescaped.
  const core::Json body = core::Json::parse(R"({"b":[1,{"c":"é"}],"a":null})");
  const std::string sent = R"({"b":[1,{"c":"é"}],"a":null})";
  // Counts bytes, not characters: é takes two in UTF-8, so the 28 characters of the text give n =
  // 29. The rows compare this with the sent bytes the client counts.
  const std::uint64_t n = sent.size();
  // JSON has no way to write NaN, so this body must fail in the encoder, before a connection is
  // made.
  core::Json not_finite = core::Json::object();
  not_finite["x"] = std::nan("");
  // 33 MiB, that is 34,603,008 bytes. The row that serves it expects status 200 with an empty body
  // and no received bytes counted.
  const std::string big(33u << 20, 'x');
  // One call and its three checks: the outcome as text, the traffic it adds to the session total,
  // and the lines the server recorded. In counted the first three numbers are calls, bytes sent
  // and bytes received. setup defaults to doing nothing, so only a row that must change the
  // environment names it.
  struct Row {
    const char* what;
    Script script;
    std::function<studio::Outcome<studio::Answer>()> call;
    std::string expect;
    studio::Moved counted;
    std::vector<std::string> seen;
    std::function<void()> setup = [] {};
  };
  // Makes the call a row runs later. The limit s is copied because it is a parameter of the outer
  // lambda and is gone once that returns; what is captured by reference lives until the test ends.
  const auto post = [&](unsigned s = studio::JSON_CALL_S) {
    return [&, s] { return studio::post_json_within(ORIGIN, "tok", "/api/events/", body, s); };
  };
  // Has the shape of Seen::line(): method, target, authorization, content type and body, parted by
  // single blanks. A GET row therefore ends in two blanks, its content type and body being empty.
  const std::string post_seen = "POST /api/events/ Bearer tok application/json " + sent;
  // Declared ahead of the rows because the closed-port row fills it from its setup lambda. The
  // loop empties it before each setup, so the changed connect map lasts for that one row.
  std::optional<testkit::ScopedEnv> closed;
  // Received bytes are counted on the text as handed back, not as it came over the wire: the two
  // invalid bytes ff fe each become U+FFFD, three bytes long, so that row counts 6. An answer that
  // arrives but whose body can't be used keeps its status and counts the call and the sent bytes,
  // with 0 received.
  const std::vector<Row> rows = {
      {"answered, base with slashes",
       reply(200, R"({"id":1})"),
       [&] { return studio::post_json(ORIGIN + "///", "tok", "/api/events/", body); },
       R"(answer 200 {"id":1})",
       {1, n, 8, 0, 0},
       {post_seen}},
      {"PUT",
       reply(200, "{}"),
       [&] { return studio::put_json(ORIGIN, "tok", "/api/events_update/", body); },
       "answer 200 {}",
       {1, n, 2, 0, 0},
       {"PUT /api/events_update/ Bearer tok application/json " + sent}},
      {"GET without a query",
       reply(200, "[]"),
       [&] { return studio::get(ORIGIN + "/", "tok", "/api/my_projects/", ""); },
       "answer 200 []",
       {1, 0, 2, 0, 0},
       {"GET /api/my_projects/ Bearer tok  "}},
      {"GET with a query",
       reply(200, "[]"),
       [&] { return studio::get(ORIGIN, "tok", "/api/my_projects/", "page=2"); },
       "answer 200 []",
       {1, 0, 2, 0, 0},
       {"GET /api/my_projects/?page=2 Bearer tok  "}},
      {"204 without a body", reply(204), post(), "answer 204 ", {1, n, 0, 0, 0}, {post_seen}},
      {"500 that is not JSON",
       reply(500, "<html>oops</html>"),
       post(),
       "answer 500 <html>oops</html>",
       {1, n, 17, 0, 0},
       {post_seen}},
      {"307 to another host is an answer",
       reply(307, "", {{"Location", "https://" + OTHER + "/api/events/"}}),
       post(),
       "answer 307 ",
       {1, n, 0, 0, 0},
       {post_seen}},
      {"a body that is not UTF-8",
       reply(200, "\xff\xfe"),
       post(),
       "answer 200 \xEF\xBF\xBD\xEF\xBF\xBD",
       {1, n, 6, 0, 0},
       {post_seen}},
      {"a body past the bound reads as none", reply(200, big), post(), "answer 200 ", {1, n, 0, 0, 0}, {post_seen}},
      {"reset mid-answer",
       [](const Seen&, testkit::TlsConnection& c) {
         // Announces 100 bytes and delivers ten. The client has the status by then, so the outcome
         // is an answer with status 200, but the ten bytes are neither returned nor counted.
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
         // Gives the head time to reach the client. A reset right after the write could discard
         // data still on its way, and the call would then end like the row that is reset before
         // any answer.
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         c.reset();
       },
       post(),
       "answer 200 ",
       {1, n, 0, 0, 0},
       {post_seen}},
      {"a body that stalls past the time-out reads as none",
       [](const Seen&, testkit::TlsConnection& c) {
         // The same short body as in the reset row, but the connection stays open, so it is the
         // time limit that ends the read.
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
         // Longer than the one second given by post(1), so the client stops waiting while the
         // server still holds the connection.
         std::this_thread::sleep_for(std::chrono::seconds(4));
       },
       post(1),
       "answer 200 ",
       {1, n, 0, 0, 0},
       {post_seen}},
      // The service thinks longer than the stall limit (2 s here, 60 s in the program) but
      // answers within the request's own limit: the answer is taken.
      {"an answer after a wait past the stall limit, within the request's limit",
       [](const Seen& seen, testkit::TlsConnection& c) {
         // Four seconds of silence lie between the two limits of this row: past the stall limit of
         // 2 s, inside the request limit of 10 s.
         std::this_thread::sleep_for(std::chrono::seconds(4));
         // reply() returns a script, which is run at once on the same request and connection.
         reply(200, "[]")(seen, c);
       },
       [&] {
         // The request is put together by hand instead of through studio::get so that the row can
         // set a stall limit of its own. If the client can't be made, its error becomes the
         // outcome and shows up in the comparison.
         auto request = studio::client(10);
         if (!request) return studio::Outcome<studio::Answer>(core::Err{request.error()});
         request->url = ORIGIN + "/api/my_projects/";
         request->bearer = "tok";
         request->stall_limit = std::chrono::seconds(2);
         return studio::send(*request, ORIGIN, 0);
       },
       "answer 200 []",
       {1, 0, 2, 0, 0},
       {"GET /api/my_projects/ Bearer tok  "}},
      {"reset before any answer",
       [](const Seen&, testkit::TlsConnection& c) { c.reset(); },
       post(),
       OFFLINE_AT_ORIGIN,
       {},
       {post_seen}},
      {"never answers",
       [](const Seen&, testkit::TlsConnection&) { std::this_thread::sleep_for(std::chrono::seconds(4)); },
       post(1),
       "timeout: " + ORIGIN + " did not answer in time. Nothing was placed.",
       {1, n, 0, 0, 0},
       {post_seen}},
      {"no connection: a closed port",
       reply(200),
       post(),
       OFFLINE_AT_ORIGIN,
       {},
       {},
       [&] { closed.emplace("MARLOW_TEST_CONNECT_TO", HOST + ":443:127.0.0.1:1"); }},
      {"a body that is not finite",
       reply(200),
       [&] { return studio::post_json(ORIGIN, "tok", "/api/events/", not_finite); },
       "encode: could not encode the request: a number is not finite",
       {},
       {}},
      {"a body nested too deep",
       reply(200),
       [&] { return studio::post_json(ORIGIN, "tok", "/api/events/", testkit::nested(300)); },
       "encode: could not encode the request: " + core::too_deep_message(),
       {},
       {}},
  };
  // The order matters: clear() drops the script and the record of the row before, the environment
  // goes back to normal, and only then may setup change it again. The script is set for the empty
  // path, so it answers whatever target the call asks for.
  for (const auto& row : rows) {
    service.clear();
    service.on("", row.script);
    closed.reset();
    row.setup();
    // The session total keeps growing from row to row, so a row is judged by the difference from
    // this snapshot, taken right before its call.
    const studio::Moved start = studio::session_total();
    EXPECT_EQ(outcome(row.call()), row.expect) << row.what;
    EXPECT_EQ(studio::since(start), row.counted) << row.what;
    // The service records a request before it runs the script, so even a request answered by a
    // reset is in the list. A silent retry would add a second line and fail here.
    EXPECT_EQ(service.seen(), row.seen) << row.what;
  }
  // The loop has emptied this already unless the closed-port row comes last. The request below
  // needs the server, so it must not depend on the order of the rows.
  closed.reset();
  // The 307 row names the other host in its Location header; zero requests there shows that the
  // redirect, and the bearer with it, went no further.
  EXPECT_EQ(service.other_requests(), 0u);

  // A connection whose handshake never finishes timed out while connecting: nothing is counted.
  service.clear();
  // Four seconds against the one-second limit of the call below. The message is the same as in the
  // row that never answers, but there the request had gone out and counted as a call with n bytes,
  // while here the total must not move.
  service.server().before_handshake([] { std::this_thread::sleep_for(std::chrono::seconds(4)); });
  const studio::Moved start = studio::session_total();
  EXPECT_EQ(outcome(studio::post_json_within(ORIGIN, "tok", "/api/events/", body, 1)),
            "timeout: " + ORIGIN + " did not answer in time. Nothing was placed.");
  EXPECT_EQ(studio::since(start), studio::Moved{});
  service.server().before_handshake({});
}

// ---------------------------------------------------------------- placement

TEST(SoundPlace, OperationsInOrderStoppingAtTheFirstFailure) {
  // Declared before the program, so it is destroyed after it: the server is still there while the
  // program shuts down. The other tests keep this order too.
  Service service;
  Program program;
  // Stores a session for ORIGIN with the fixed token that the expected lines below carry as
  // bearer.
  program.pair();
  // The three texts differ in shape on purpose: op before body, body before op, and a two-element
  // array of name and body. The command has to read each of these forms.
  const std::string create = R"({"op":"create","body":{"clip":"é","at":[1.5,{"z":null}]}})";
  const std::string update = R"({"body":{"id":7},"op":"update"})";
  const std::string select = R"(["select_sound",{"id":7,"sound":3}])";
  // Starts from an explicit array so that a row without operations sends an empty list and not
  // null.
  const auto ops = [](std::vector<std::string> texts) {
    core::Json a = core::Json::array();
    for (const auto& t : texts) a.push_back(core::Json::parse(t));
    return core::Json{{"ops", a}};
  };
  const std::string bearer = "Bearer the-access-token application/json ";
  // Only the value under body travels, without the op around it and with its keys in the given
  // order. The op itself picks the method and the path.
  const std::string create_seen = "POST /api/events/ " + bearer + R"({"clip":"é","at":[1.5,{"z":null}]})";
  const std::string update_seen = "PUT /api/events_update/ " + bearer + R"({"id":7})";
  const std::string select_seen = "PUT /api/events/selected-sound/ " + bearer + R"({"id":7,"sound":3})";
  // Scripts are set by path here, so one row can let the first operation pass and fail the next. A
  // path without a script would get the service's 404.
  struct Row {
    const char* what;
    std::vector<std::string> ops;
    std::map<std::string, Script> routes;
    std::string expect;
    std::vector<std::string> seen;
  };
  // In the 409 row the create succeeds and the update fails, so stopped_at is 1, written holds
  // index 0 alone, and the select never reaches the server. The message is the detail of the
  // answer, or "HTTP 401" and the like where there is none. A successful answer without JSON, such
  // as the 204 or the text ok, is listed with a null body.
  const std::vector<Row> rows = {
      {"none", {}, {}, R"({"ok":true,"written":[]})", {}},
      {"all three",
       {create, update, select},
       {{"/api/events/", reply(201, R"({"id":7,"a":1})")},
        {"/api/events_update/", reply(204)},
        {"/api/events/selected-sound/", reply(200, "ok")}},
       R"({"ok":true,"written":[{"body":{"id":7,"a":1},"index":0,"ok":true},{"body":null,"index":1,"ok":true},)"
       R"({"body":null,"index":2,"ok":true}]})",
       {create_seen, update_seen, select_seen}},
      {"the second answered 409",
       {create, update, select},
       {{"/api/events/", reply(201, R"({"id":7})")},
        {"/api/events_update/", reply(409, R"({"detail":"event locked"})")},
        {"/api/events/selected-sound/", reply(200)}},
       R"({"message":"event locked","ok":false,"reason":"server","stopped_at":1,"written":[{"body":{"id":7},"index":0,"ok":true}]})",
       {create_seen, update_seen}},
      {"401 is a server refusal here",
       {update},
       {{"/api/events_update/", reply(401, "")}},
       R"({"message":"HTTP 401","ok":false,"reason":"server","stopped_at":0,"written":[]})",
       {update_seen}},
      {"a 307 is not followed",
       {create},
       {{"/api/events/", reply(307, "", {{"Location", "https://" + OTHER + "/api/events/"}})}},
       R"({"message":"HTTP 307","ok":false,"reason":"server","stopped_at":0,"written":[]})",
       {create_seen}},
      {"the connection dropped on the second",
       {create, select},
       {{"/api/events/", reply(200, "{}")},
        {"/api/events/selected-sound/", [](const Seen&, testkit::TlsConnection& c) { c.reset(); }}},
       R"({"message":"Marlow could not reach https://api.fenwick.app. Nothing was sent. The pass can finish without sound, )"
       R"(and the unplaced events retry when the connection is back.","ok":false,"reason":"offline","stopped_at":1,)"
       R"("written":[{"body":{},"index":0,"ok":true}]})",
       {create_seen, select_seen}},
  };
  for (const auto& row : rows) {
    service.clear();
    for (const auto& [path, script] : row.routes) service.on(path, script);
    const std::string answer = program.call("sound_place", ops(row.ops));
    EXPECT_EQ(without_bytes(answer), row.expect) << row.what;
    EXPECT_EQ(service.seen(), row.seen) << row.what;
    auto parsed = core::parse_json(answer);
    // Must be an ASSERT: the next check dereferences the parsed value, which would be empty if the
    // answer were not JSON.
    ASSERT_TRUE(parsed) << answer;
    // The keys of the answer have to be sorted, except below body, which is the server's own JSON
    // and keeps its order: in the first success id stands before a.
    EXPECT_TRUE(testkit::keys_sorted(*parsed, {"body"})) << row.what;
    // Every request that got an answer is counted, with the bytes the server saw.
    const auto tally = this_call(answer);
    // Read from the expected text, so a new row that ends offline is picked up without a flag of
    // its own.
    const bool offline_last = row.expect.find("offline") != std::string::npos;
    // The dropped request was seen by the server but got no answer, so it is taken off: two lines
    // seen, one call counted.
    EXPECT_EQ(tally["calls"], row.seen.size() - (offline_last ? 1 : 0)) << row.what;
    if (!offline_last) {
      // Left out for the offline row because the server had read the body of the dropped request,
      // so its sum holds bytes the program does not count.
      EXPECT_EQ(tally["sent_bytes"], service.seen_body_bytes()) << row.what;
    }
  }
  EXPECT_EQ(service.other_requests(), 0u);
}

// The session is paired, so a missing credential can't be what stops these calls. In the row with
// create followed by delete the first operation is valid and still does not go out: the whole list
// is read before anything is sent.
TEST(SoundPlace, ArgumentsThatDoNotReadSendNothing) {
  Service service;
  Program program;
  program.pair();
  struct Row {
    const char* command;
    core::Json args;
    std::string expect;
  };
  // 9223372036854775808 is 2^63, one more than the largest i64, so it is refused as an invalid
  // value, while "1" and 1.5 are refused for their type. These are rejections of the call as plain
  // text, not answers with ok false.
  const std::vector<Row> rows = {
      {"sound_place", core::Json::object(), "rejected: command sound_place missing required key ops"},
      {"sound_place", core::Json{{"ops", "create"}},
       R"(rejected: invalid args `ops` for command `sound_place`: invalid type: string "create", expected a sequence)"},
      {"sound_place", core::Json::parse(R"({"ops":[{"op":"create","body":1},{"op":"delete","body":1}]})"),
       R"(rejected: invalid args `ops` for command `sound_place`: unknown variant string "delete", expected one of `create`, `update`, `select_sound`)"},
      {"sound_place", core::Json::parse(R"({"ops":[{"op":"create"}]})"),
       "rejected: invalid args `ops` for command `sound_place`: missing field `body`"},
      {"sound_refresh_urls", core::Json::parse(R"({"eventIds":["1"]})"),
       R"(rejected: invalid args `eventIds` for command `sound_refresh_urls`: invalid type: string "1", expected i64)"},
      {"sound_refresh_urls", core::Json::parse(R"({"eventIds":[1.5]})"),
       "rejected: invalid args `eventIds` for command `sound_refresh_urls`: invalid type: floating point `1.5`, "
       "expected i64"},
      {"sound_refresh_urls", core::Json::parse(R"({"eventIds":[9223372036854775808]})"),
       "rejected: invalid args `eventIds` for command `sound_refresh_urls`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"sound_target_set", core::Json{{"target", 7}},
       "rejected: invalid args `target` for command `sound_target_set`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& row : rows) EXPECT_EQ(program.call(row.command, row.args), row.expect) << row.args.dump();
  // Nothing clears the service in this test, so one check at the end covers the rows together.
  EXPECT_TRUE(service.seen().empty());
}

// These refusals come after the arguments have been read and before a request is made. The
// session, the environment and the override file decide them, so each row sets up those three.
TEST(SoundPlace, PreambleRefusalsSendNothing) {
  Service service;
  Program program;
  const std::string other_target = "https://" + OTHER;
  // An empty env leaves the variable unset and an empty override_target leaves no file, so a row
  // states just the source it is about.
  struct Row {
    const char* what;
    bool paired;
    std::optional<std::string> env;
    std::optional<std::string> override_target;
    std::string expect;
  };
  const std::vector<Row> rows = {
      {"not paired", false, std::nullopt, std::nullopt,
       R"({"message":")" + NOT_PAIRED + R"(","ok":false,"reason":"not_paired"})"},
      {"the target is another host", true, other_target, std::nullopt,
       R"({"message":"This session was paired with https://api.fenwick.app, and the sound target is https://elsewhere.fenwick.app. )"
       R"(Marlow will not send that account's credential to a server it was not paired with. Pair against )"
       R"(https://elsewhere.fenwick.app, or set the target back.","ok":false,"reason":"target_not_paired_host"})"},
      {"the override names another host", true, std::nullopt, other_target,
       R"({"message":"This session was paired with https://api.fenwick.app, and the sound target is https://elsewhere.fenwick.app. )"
       R"(Marlow will not send that account's credential to a server it was not paired with. Pair against )"
       R"(https://elsewhere.fenwick.app, or set the target back.","ok":false,"reason":"target_not_paired_host"})"},
      {"no target", true, "http://" + HOST, std::nullopt,
       R"({"message":"refused: non-https target http://api.fenwick.app","ok":false,"reason":"no_target"})"},
  };
  for (const auto& row : rows) {
    std::error_code ec;
    // The store file outlives a row, so without this a later row would still be paired by an
    // earlier one. The error code takes the case that there is no file yet.
    fs::remove(program.store, ec);
    if (row.paired) program.pair();
    // Lives to the end of the pass, so both commands below run under it and the next row starts
    // without it.
    testkit::ScopedEnv env("MARLOW_SOUND_TARGET", row.env);
    auto path = studio::override_path();
    ASSERT_TRUE(path);
    fs::remove(*path, ec);
    // Written straight to the file and not through sound_target_set, so the refusal seen is the
    // one of the sending commands themselves.
    if (row.override_target)
      testkit::write_file(*path, core::dump_compact(core::Json{{"target", *row.override_target}}));
    // Both argument sets are valid, and the id list is not empty: an empty one would be answered
    // with no_event_ids before the session is looked at.
    for (const auto& [command, args] : std::vector<std::pair<std::string, core::Json>>{
             {"sound_place", core::Json::parse(R"({"ops":[{"op":"create","body":1}]})")},
             {"sound_refresh_urls", core::Json::parse(R"({"eventIds":[1]})")}}) {
      const std::string answer = program.call(command, args);
      EXPECT_EQ(without_bytes(answer), row.expect) << row.what << " " << command;
      // A refusal carries a traffic report too, with zeros. If the report were missing, this_call
      // would give null, which does not match.
      EXPECT_EQ(this_call(answer), studio::Moved{}.to_json()) << row.what << " " << command;
    }
  }
  EXPECT_TRUE(service.seen().empty());
  EXPECT_EQ(service.other_requests(), 0u);
}

// ---------------------------------------------------------------- signed link refresh

TEST(SoundRefresh, AnswersAndRefusals) {
  Service service;
  Program program;
  const std::string path = "/api/bucket_public_signature/";
  // The argument eventIds goes out as event_ids, and the ids keep the order 3, 1, 2 in which the
  // page gave them.
  const std::string seen_line =
      "POST " + path + " Bearer the-access-token application/json " + R"({"event_ids":[3,1,2]})";
  // Expected for both 401 and 403. In sound_place a 401 is reported as a plain server refusal
  // instead, so the two commands must not share this mapping.
  const std::string unauthorized =
      R"({"message":"The Fenwick server did not accept this device's session. Reconnect this device and run the pass again.",)"
      R"("ok":false,"reason":"unauthorized"})";
  // An empty list is answered first, even unpaired.
  EXPECT_EQ(
      without_bytes(program.call("sound_refresh_urls", core::Json{{"eventIds", core::Json::array()}})),
      R"({"message":"Refreshing a signature needs the server event ids the sounds hang on. Picks that came from the )"
      R"(stateless route have no server event: ask for them again instead.","ok":false,"reason":"no_event_ids"})");
  // Only now, because the call above has to run without a session.
  program.pair();
  struct Row {
    const char* what;
    Script script;
    std::string expect;
    studio::Moved counted;  // the answer's this_call
  };
  // z comes before a so that the comparison shows the server's object passed on in its own order.
  const std::string signatures = R"({"z":{"url":"https://bucket/x?sig=1"},"a":[1]})";
  // The length of the request body, 21 bytes, the same for each row since the ids don't change.
  const std::uint64_t n = std::string(R"({"event_ids":[3,1,2]})").size();
  // The received count is the size of the server's body even where the answer does not show it:
  // the 403 row counts the 14 bytes of its detail but gives the fixed message. A 200 that is not
  // JSON is still a success, with null signatures. The dropped row counts nothing.
  const std::vector<Row> rows = {
      {"signed",
       reply(200, signatures),
       R"({"ok":true,"signatures":)" + signatures + "}",
       {1, n, signatures.size(), 0, 0}},
      {"200 that is not JSON", reply(200, "<html>"), R"({"ok":true,"signatures":null})", {1, n, 6, 0, 0}},
      {"403", reply(403, R"({"detail":"x"})"), unauthorized, {1, n, 14, 0, 0}},
      {"401", reply(401), unauthorized, {1, n, 0, 0, 0}},
      {"500 with a detail",
       reply(500, R"({"detail":"boom"})"),
       R"({"message":"boom","ok":false,"reason":"server"})",
       {1, n, 17, 0, 0}},
      {"dropped",
       [](const Seen&, testkit::TlsConnection& c) { c.reset(); },
       R"({"message":"Marlow could not reach https://api.fenwick.app. Nothing was sent. The pass can finish without sound, )"
       R"(and the unplaced events retry when the connection is back.","ok":false,"reason":"offline"})",
       {}},
  };
  for (const auto& row : rows) {
    service.clear();
    // Set for the exact path, so a request to another one would get the 404 and fail the row.
    service.on(path, row.script);
    const std::string answer = program.call("sound_refresh_urls", core::Json{{"eventIds", {3, 1, 2}}});
    EXPECT_EQ(without_bytes(answer), row.expect) << row.what;
    EXPECT_EQ(this_call(answer), row.counted.to_json()) << row.what;
    // The list must hold exactly this one line, so a repeated request would fail as well.
    EXPECT_EQ(service.seen(), std::vector<std::string>{seen_line}) << row.what;
    auto parsed = core::parse_json(answer);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(testkit::keys_sorted(*parsed, {"signatures"})) << row.what;
  }
}

// ---------------------------------------------------------------- the target override

TEST(SoundTargetCommands, SetReportAndClear) {
  Service service;
  Program program;
  auto path = studio::override_path();
  ASSERT_TRUE(path);
  // Looks at the disk anew on each call. The word absent keeps a missing file apart from an empty
  // one.
  const auto file = [&] {
    std::error_code ec;
    return fs::exists(*path, ec) ? testkit::read_file(*path) : std::string("absent");
  };
  // Builds the expected report. Source and target are put in quotes here; the other four go in as
  // raw JSON, so callers pass null, true or text that already has its quotes. The doubled braces
  // are how fmt writes a single one.
  const auto report = [](const std::string& can_send, const std::string& override_text, const std::string& paired,
                         const std::string& source, const std::string& target, const std::string& v2) {
    return fmt::format(
        R"({{"can_send_session":{},"ok":true,"override":{},"paired_with":{},"source":"{}","target":"{}","v2":{}}})",
        can_send, override_text, paired, source, target, v2);
  };
  const std::string sound_origin = "https://sound." + DOMAIN;
  const std::string quoted_sound = "\"" + sound_origin + "\"";

  // The starting state: with neither a session nor an override, can_send_session is null and not
  // false, and the target falls back to ORIGIN.
  EXPECT_EQ(without_bytes(program.call("sound_target_get")),
            report("null", "null", "null", "the app's web target", ORIGIN, "null"));

  // Blanks, upper case and a trailing slash are stored as the origin alone, with no newline.
  EXPECT_EQ(without_bytes(program.call("sound_target_set", core::Json{{"target", "  HTTPS://Sound." + DOMAIN + "/ "}})),
            report("null", quoted_sound, "null", "set in this app", sound_origin, "null"));
  EXPECT_EQ(file(), R"({"target":")" + sound_origin + R"("})");

  // A refused target leaves the previous one.
  EXPECT_EQ(
      without_bytes(program.call("sound_target_set", core::Json{{"target", "http://x." + DOMAIN}})),
      R"({"message":"refused: non-https target http://x.)" + DOMAIN + R"(","ok":false,"reason":"refused_target"})");
  // This address is https, so it is the host that is refused here and not the scheme.
  EXPECT_EQ(
      without_bytes(program.call("sound_target_set", core::Json{{"target", "https://box.sandbox.fenwick.dev"}})),
      R"({"message":"refused: box.sandbox.fenwick.dev is a sandbox backend, and a build will not point itself at one. )"
      R"(Set the target in the environment to use it.","ok":false,"reason":"refused_target"})");
  // One look at the file after both refusals: the origin stored before them is still there, byte
  // for byte.
  EXPECT_EQ(file(), R"({"target":")" + sound_origin + R"("})");

  // The route memory shows, and every set forgets it.
  studio::remember_v2(true);
  EXPECT_EQ(without_bytes(program.call("sound_target_get")),
            report("null", quoted_sound, "null", "set in this app", sound_origin, "true"));
  // Sets the target that is already stored, so it is the set itself and not a change of target
  // that forgets the memory.
  program.call("sound_target_set", core::Json{{"target", sound_origin}});
  EXPECT_EQ(studio::v2_known(), std::nullopt);

  // Paired against the target's origin, the session may go there.
  program.pair();
  // The target now equals the origin the session was paired with, once the trailing slash is
  // dropped, so can_send_session turns true.
  EXPECT_EQ(without_bytes(program.call("sound_target_set", core::Json{{"target", ORIGIN + "/"}})),
            report("true", "\"" + ORIGIN + "\"", "\"" + ORIGIN + "\"", "set in this app", ORIGIN, "null"));

  // The environment wins over the override, which is still stored and shown.
  {
    testkit::ScopedEnv env("MARLOW_SOUND_TARGET", " https://ENV." + DOMAIN + " ");
    // The reply to a set describes the target in force, not the one just stored: the override
    // field shows the new value while source and target come from the environment, whose blanks
    // and upper case are tidied in the same way.
    EXPECT_EQ(without_bytes(program.call("sound_target_set", core::Json{{"target", sound_origin}})),
              report("false", quoted_sound, "\"" + ORIGIN + "\"", "environment", "https://env." + DOMAIN, "null"));
    // Laid over the first value; being declared later, it is undone first. A refused environment
    // value does not fall back to the valid override in the file: the answer is no_target, still
    // with the paired origin.
    testkit::ScopedEnv refused("MARLOW_SOUND_TARGET", "http://" + HOST);
    EXPECT_EQ(without_bytes(program.call("sound_target_get")),
              R"({"message":"refused: non-https target http://api.fenwick.app","ok":false,"paired_with":")" + ORIGIN +
                  R"(","reason":"no_target"})");
  }

  // Clearing: null, blanks or no target at all; with no file it still answers the report.
  for (const core::Json& args :
       {core::Json{{"target", nullptr}}, core::Json{{"target", " \t\n"}}, core::Json::object()}) {
    // Set again on each pass, so the null at the end of the report shows that clearing forgets the
    // memory as well. The first pass removes the file; the next two run without one.
    studio::remember_v2(false);
    EXPECT_EQ(without_bytes(program.call("sound_target_set", args)),
              report("true", "null", "\"" + ORIGIN + "\"", "the app's web target", ORIGIN, "null"))
        << args.dump();
    EXPECT_EQ(file(), "absent");
  }

  // An override of another type reads as none.
  testkit::write_file(*path, R"({"target":7})");
  EXPECT_EQ(without_bytes(program.call("sound_target_get")),
            report("true", "null", "\"" + ORIGIN + "\"", "the app's web target", ORIGIN, "null"));

  // A folder where the file should be: setting fails and keeps it, clearing leaves it.
  fs::remove(*path);
  // The inner folder makes this one non-empty, so neither a plain remove nor a rename of a file
  // onto it can succeed.
  fs::create_directories(*path / "inside");
  const std::string set_into_folder = program.call("sound_target_set", core::Json{{"target", sound_origin}});
  EXPECT_NE(set_into_folder.find(R"("reason":"no_store")"), std::string::npos) << set_into_folder;
  EXPECT_TRUE(fs::is_directory(*path / "inside"));
  // Clearing answers the normal report although the folder stays: what can't be read as an
  // override counts as none.
  EXPECT_EQ(without_bytes(program.call("sound_target_set", core::Json{{"target", nullptr}})),
            report("true", "null", "\"" + ORIGIN + "\"", "the app's web target", ORIGIN, "null"));
  EXPECT_TRUE(fs::is_directory(*path / "inside"));
  // Needs remove_all, since remove fails on a folder that is not empty.
  fs::remove_all(*path);

  // A link where the file should be: setting replaces the link, clearing removes it; the file it
  // named is never written or removed.
  const fs::path outside = program.fx.home.home() / "outside.json";
  testkit::write_file(outside, "keep me");
  fs::create_symlink(outside, *path);
  // The new target is read back from where the link stood. It is not the origin the session was
  // paired with, so can_send_session is false.
  EXPECT_EQ(without_bytes(program.call("sound_target_set", core::Json{{"target", sound_origin}})),
            report("false", quoted_sound, "\"" + ORIGIN + "\"", "set in this app", sound_origin, "null"));
  EXPECT_FALSE(fs::is_symlink(*path));
  EXPECT_EQ(testkit::read_file(outside), "keep me");
  fs::remove(*path);
  // A link can't be created over an existing file, so the one the set just wrote is removed first.
  fs::create_symlink(outside, *path);
  program.call("sound_target_set", core::Json::object());
  // symlink_status looks at the link itself and does not follow it, so a link left behind would be
  // noticed even if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(*path)));
  EXPECT_EQ(testkit::read_file(outside), "keep me");

  // Without a data folder, setting and clearing change nothing.
  testkit::write_file(*path, R"({"target":"https://kept.fenwick.app"})");
  {
    // Both variables have to go, because the data folder can be derived from either. The path was
    // worked out earlier, so the file can still be checked after the block.
    testkit::ScopedEnv home("HOME", std::nullopt);
    testkit::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    const std::string no_store =
        R"({"message":")" + core::app_data_dir_unavailable() + R"(","ok":false,"reason":"no_store"})";
    EXPECT_EQ(without_bytes(program.call("sound_target_set", core::Json{{"target", sound_origin}})), no_store);
    EXPECT_EQ(without_bytes(program.call("sound_target_set", core::Json::object())), no_store);
  }
  // The stored override survives both the refused set and the refused clear.
  EXPECT_EQ(file(), R"({"target":"https://kept.fenwick.app"})");
  // Setting, reading and clearing the target are local: the whole test sent no request to the
  // service.
  EXPECT_TRUE(service.seen().empty());
}
