// The paired session against a backend: a real HTTPS server on 127.0.0.1, scripted by each
// test, reached as the maker's backend host through the test build's connect map. The commands
// are called the way a local page calls them, through the real dispatcher on the headless shell.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "account/session.hpp"
#include "config/build_options.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "support/loopback_tls.hpp"
#include "support/maker_backend.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

// Tests script paths on HOST, while OTHER appears as a redirect target. A request arriving there
// would mean the program had followed a Location header, which the tests rule out with
// other_requests().
const std::string& HOST = testkit::MAKER_HOST;
const std::string& OTHER = testkit::MAKER_OTHER_HOST;
const std::string& ORIGIN = testkit::MAKER_ORIGIN;

// Only the middle segment varies; the first and last are fixed text. The expiries that tests
// expect back from such a token, for example now + 3600, can therefore only come from exp in that
// segment.
std::string jwt(std::int64_t exp) {
  return "eyJhbGciOiJIUzI1NiJ9." + core::base64url_encode_nopad(R"({"exp":)" + std::to_string(exp) + "}") + ".c2ln";
}

// Tables fill this by position, as in {307, "", {{"Location", ...}}}, so the order of the fields
// matters. The defaults let a case leave out headers and hold.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hold = false;  // answer only once the test releases the backend
};

// A copy of what came in, kept after the connection has gone, so a test can check it once the
// command has returned.
struct Seen {
  std::string method, target, body, authorization, content_type;
};

// The scripted backend, and the environment that points the program at it.
class Backend {
 public:
  // hosts_ is the last member to be constructed, so the lock, the routes and the counters are
  // ready before a server thread can enter serve().
  Backend() : hosts_([this](const testkit::SeenRequest& r, testkit::TlsConnection& c) { serve(r, c); }) {}
  // Runs before hosts_ is destroyed. Without it, a serve() still holding its reply would keep its
  // thread for up to 60 s.
  ~Backend() { release(); }

  // The path must equal the request target exactly, query included. A later call for the same path
  // replaces the script; a request that has already copied the old one still gets the old answer.
  void on(const std::string& path, std::function<Reply(const Seen&)> script) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(script);
  }
  // The lambda owns a copy of the reply and hands out a new copy per request, so one call to on()
  // answers any number of requests to that path.
  void on(const std::string& path, Reply reply) {
    on(path, [reply](const Seen&) { return reply; });
  }
  // Returns copies in order of arrival. A request is recorded before its reply is made, so one
  // that is still held, or that had no script, is in the list too.
  std::vector<Seen> seen(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.target == path) out.push_back(s);
    return out;
  }
  // Counts requests to whatever path, including those answered with the default 404. That lets a
  // test show that nothing unexpected was sent, such as a token refresh ahead of a relay call.
  std::size_t requests() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::size_t other_requests() const { return hosts_.other_requests(); }
  // Waits until a held request has come in.
  bool wait_held(std::size_t n = 1) {
    std::unique_lock lock(mu_);
    // held_ never goes down, so a request held before this call satisfies the wait at once. False
    // means 30 s went by without one, which fails the test instead of hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= n; });
  }
  // There is no way back: released_ stays true for the life of the Backend, and a reply marked
  // hold after this goes out without waiting.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Runs on the server's threads while the test uses the same object. It reads the request in
  // full, records it, picks the script, and then holds or answers; mu_ is not kept while the
  // script runs or the reply is sent.
  void serve(const testkit::SeenRequest& r, testkit::TlsConnection& c) {
    Seen s{r.method, r.target, "", r.header("authorization"), r.header("content-type")};
    const std::string length = r.header("content-length");
    // The body is read before the request is recorded, so seen() never shows a partial one. A
    // request without a content-length, such as a plain GET, is recorded with an empty body.
    if (!length.empty()) c.read_body(std::stoull(length), [&s](std::string_view p) { s.body.append(p); });
    // The script is copied out under the lock and called after it is dropped. A script may then
    // call on() or seen() without deadlocking on mu_, which is not recursive.
    std::function<Reply(const Seen&)> script;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      auto it = routes_.find(r.target);
      if (it != routes_.end()) script = it->second;
    }
    Reply reply = script ? script(s) : Reply{404, "{}"};
    if (reply.hold) {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      // The wait gives up mu_, so other requests are served and the test can call on() and
      // release() meanwhile. After 60 s the reply goes out even if nobody released it.
      cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    }
    c.respond(reply.status, reply.headers, reply.body);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::function<Reply(const Seen&)>> routes_;
  std::vector<Seen> seen_;
  std::size_t held_ = 0;
  bool released_ = false;
  testkit::MakerHosts hosts_;  // last: its servers stop before what they use goes
};

// The running program (headless) with its session kept in a file of the test's HOME.
// The workspace page is a local page in the studio window.
struct Program : testkit::PairedProgram {
  // Saves a session directly, without the pairing exchange. The expiries are given apart from the
  // tokens, so the token texts can be plain words that are easy to recognise in a request header.
  void pair(std::int64_t access_exp, std::int64_t refresh_exp, const std::string& access = "stored-access") {
    session::StoredSession s;
    s.api_base = ORIGIN;
    s.access = access;
    s.refresh = "the-refresh-token";
    s.access_exp = access_exp;
    s.refresh_exp = refresh_exp;
    s.paired_at = session::now_s();
    // The capitals in the address are deliberate: VerifyAndWhoAmI answers with the same address in
    // other capitals and expects the accounts to match.
    s.account = {42, "Ada@Example.com", "Ada Lovelace"};
    save(s);
  }
  // Gives the whole stored session as one string, so comparing it before and after a call catches
  // a change in any field that to_json writes.
  std::string stored_text() const {
    auto s = stored();
    return s ? core::dump_compact(s->to_json()) : "absent";
  }
};

const std::string START = "/auth/plugin/pair/start/";
const std::string POLL = "/auth/plugin/pair/poll/";
const std::string REFRESH = "/auth/token/refresh/";
const std::string DETAILS = "/auth/UserDetails/";
const std::string BUILD_EDL = "/api/trimhall/build-edl/";

// extra is pasted in right after the link, so it must be empty or begin with a comma. start_ok("")
// gives an answer without expires_in, for which the tests expect 600.
Reply start_ok(const std::string& extra = R"(,"expires_in":300)") {
  return {200, R"({"session_id":"pair-1","verify_url":"https://)" + HOST + R"(/verify?code=1")" + extra + "}"};
}

}  // namespace

TEST(SessionPairing, StartTable) {
  struct Case {
    const char* what;
    Reply reply;
    std::string answer;
  };
  // The session id and link are good and the text is about 200 KB, far below the 5 MB case, so the
  // nesting of 100,000 arrays is what gets this answer refused.
  std::string deep = R"({"session_id":"s","verify_url":"https://x.example/","x":)" +
                     (std::string(100000, '[') + std::string(100000, ']')) + "}";
  // An answer beginning with "rejected" marks a failed start, and the loop derives its other
  // expectations from that. A lifetime that is absent or is text falls back to 600 instead of
  // failing. The javascript row uses the R"x( delimiter because its text contains )" itself, which
  // would end a plain raw string early.
  const std::vector<Case> cases = {
      {"ok", start_ok(), R"({"expires_in":300,"ok":true,"verify_url":"https://)" + HOST + R"(/verify?code=1"})"},
      {"no expires_in", start_ok(""),
       R"({"expires_in":600,"ok":true,"verify_url":"https://)" + HOST + R"(/verify?code=1"})"},
      {"expires_in as text", start_ok(R"(,"expires_in":"5")"),
       R"({"expires_in":600,"ok":true,"verify_url":"https://)" + HOST + R"(/verify?code=1"})"},
      {"429", {429, "{}"}, "rejected: Too many sign-in attempts from this network. Wait a minute."},
      {"500", {500, "{}"}, "rejected: Fenwick refused to start sign-in. Try again in a moment."},
      {"307 elsewhere",
       {307, "", {{"Location", "https://" + OTHER + START}}},
       "rejected: Fenwick refused to start sign-in. Try again in a moment."},
      {"not JSON", {200, "<html>"}, "rejected: Fenwick answered sign-in with something this app could not read."},
      {"nested too deep", {200, deep}, "rejected: Fenwick answered sign-in with something this app could not read."},
      {"5 MB",
       {200, R"({"session_id":")" + std::string(5u << 20, 's') + R"(","verify_url":"https://x.example/"})"},
       "rejected: Fenwick answered sign-in with something this app could not read."},
      {"no session id",
       {200, R"({"verify_url":"https://x.example/"})"},
       "rejected: Fenwick did not return a sign-in session."},
      {"empty session id",
       {200, R"({"session_id":"","verify_url":"https://x.example/"})"},
       "rejected: Fenwick did not return a sign-in session."},
      {"no link", {200, R"({"session_id":"s"})"}, "rejected: Fenwick did not return a sign-in link."},
      {"link is a path",
       {200, R"({"session_id":"s","verify_url":"/etc/passwd"})"},
       "rejected: refused: not a URL (looks like a filesystem path)"},
      {"link is a flag", {200, R"({"session_id":"s","verify_url":"-x"})"}, "rejected: refused: not a URL"},
      {"file link",
       {200, R"({"session_id":"s","verify_url":"file:"})"},
       "rejected: refused: scheme `file` is not openable"},
      {"javascript link",
       {200, R"x({"session_id":"s","verify_url":"javascript:alert(1)"})x"},
       "rejected: refused: scheme `javascript` is not openable"},
  };
  for (const auto& c : cases) {
    Program p;
    Backend b;
    b.on(START, c.reply);
    EXPECT_EQ(p.call("session_pair_start"), c.answer) << c.what;
    // Success and failure differ in two side effects as well as in the text: a refused start must
    // leave no pairing pending and must not open a link.
    const bool ok = c.answer.rfind("rejected", 0) != 0;
    EXPECT_EQ(session::pending().has_value(), ok) << c.what;
    EXPECT_EQ(p.fx.shell.opened_uris().size(), ok ? 1u : 0u) << c.what;
    ASSERT_EQ(b.seen(START).size(), 1u) << c.what;
    EXPECT_EQ(b.seen(START)[0].body, R"({"client":"desktop"})");
    EXPECT_EQ(b.seen(START)[0].content_type, "application/json");
    EXPECT_EQ(b.seen(START)[0].authorization, "");
    EXPECT_EQ(b.other_requests(), 0u) << c.what;
    // The pending pairing belongs to the process, not to Program, so it is cleared here; otherwise
    // a successful case would leave it for the next one, where a refused start must show none.
    session::session_pair_cancel();
  }
}

TEST(SessionPairing, StartRecordsTheExpiry) {
  Program p;
  Backend b;
  b.on(START, start_ok(""));
  // Read before the call, so started_at can be equal or later but not earlier, even if the clock
  // ticks in between.
  const auto before = session::now_s();
  // rfind with position 0 matches only at the very start, so 0 means the answer is a JSON object
  // and not a text beginning with "rejected: ". The same check is used throughout these tests.
  ASSERT_EQ(p.call("session_pair_start").rfind("{", 0), 0u);
  auto pend = session::pending();
  ASSERT_TRUE(pend);
  EXPECT_EQ(pend->session_id, "pair-1");
  EXPECT_EQ(pend->api_base, ORIGIN);
  EXPECT_GE(pend->started_at, before);
  // The answer named no lifetime, so the default of 600 s is added to the recorded start time.
  EXPECT_EQ(pend->expires_at, pend->started_at + 600);
  // A lifetime at the end of the range saturates instead of wrapping into the past.
  b.on(START, start_ok(R"(,"expires_in":9223372036854775807)"));
  ASSERT_EQ(p.call("session_pair_start").rfind("{", 0), 0u);
  EXPECT_EQ(session::pending()->expires_at, std::numeric_limits<std::int64_t>::max());
  // The opener refusing leaves the pairing recorded.
  p.fx.shell.set_open_uri_error("no browser");
  b.on(START, start_ok());
  EXPECT_EQ(p.call("session_pair_start").rfind("rejected: Failed to open URL: no browser", 0), 0u);
  EXPECT_TRUE(session::pending());
}

// Each case starts a pairing, polls once, and checks three things together: the answer, whether a
// session was saved, and whether the pairing can still be polled.
TEST(SessionPairing, PollTable) {
  const auto now = session::now_s();
  // The spaces around the last name are there to be trimmed: the saved account must read "Ada
  // Lovelace". The tokens expire at different times, so mixing up the two expiries would show.
  const std::string approved =
      R"({"status":"approved","access_token":")" + jwt(now + 3600) + R"(","refresh_token":")" + jwt(now + 86400) +
      R"(","data":{"first_name":"Ada","last_name":" Lovelace ","email":"ada@example.com","id":42}})";
  struct Case {
    const char* what;
    Reply reply;
    std::string answer;  // "" for the approved answer, checked below
    bool still_pending;
  };
  // Only a 200 is read for its status. A 200 with an unknown word or unreadable text counts as
  // still waiting, while another status ends the pairing, even the 201 and 307 that carry the full
  // approved body. An approval with an empty refresh token also ends it, with nothing saved.
  const std::vector<Case> cases = {
      {"pending", {200, R"({"status":"pending"})"}, "PENDING", true},
      {"other word", {200, R"({"status":"waiting"})"}, "PENDING", true},
      {"not JSON", {200, "<html>"}, "PENDING", true},
      {"approved", {200, approved}, "", false},
      {"empty refresh",
       {200, R"({"status":"approved","access_token":"a","refresh_token":""})"},
       R"({"message":"The server approved the connection but sent no session.","ok":false,"status":"done"})",
       false},
      {"201",
       {201, approved},
       R"({"message":"The server could not finish the connection. Try again.","ok":false,"status":"done"})",
       false},
      {"403", {403, ""}, R"({"message":"That account is not active.","ok":false,"status":"done"})", false},
      {"404",
       {404, ""},
       R"({"message":"That sign-in link is not valid any more. Start again.","ok":false,"status":"done"})",
       false},
      {"409",
       {409, ""},
       R"({"message":"That sign-in link was already used. Start again.","ok":false,"status":"done"})",
       false},
      {"410", {410, ""}, R"({"message":"The sign-in link timed out. Start again.","ok":false,"status":"done"})", false},
      {"503",
       {503, ""},
       R"({"message":"The server could not finish the connection. Try again.","ok":false,"status":"done"})",
       false},
      {"307",
       {307, approved, {{"Location", "https://" + OTHER + POLL}}},
       R"({"message":"The server could not finish the connection. Try again.","ok":false,"status":"done"})",
       false},
  };
  for (const auto& c : cases) {
    Program p;
    Backend b;
    b.on(START, start_ok());
    b.on(POLL, c.reply);
    ASSERT_EQ(p.call("session_pair_start").rfind("{", 0), 0u) << c.what;
    const std::string got = p.call("session_pair_poll");
    // waited_s depends on the clock, so the answer is parsed and the value held to 0 to 5 s
    // instead of compared as text. The size check then makes sure that no third field has slipped
    // in.
    if (c.answer == "PENDING") {
      auto j = core::Json::parse(got);
      EXPECT_EQ(j["status"], "pending") << got;
      EXPECT_GE(j["waited_s"].get<std::int64_t>(), 0) << got;
      EXPECT_LE(j["waited_s"].get<std::int64_t>(), 5) << got;
      EXPECT_EQ(j.size(), 2u) << got;
      EXPECT_FALSE(p.stored()) << c.what;
    } else if (c.answer.empty()) {
      auto s = p.stored();
      ASSERT_TRUE(s) << c.what << ": " << got;
      // The expected "who" is worked out at the saved paired_at and not at the current time, since
      // what it says about the remaining lifetime depends on the moment used.
      EXPECT_EQ(got, R"({"ok":true,"status":"done","who":)" +
                         core::dump_compact(session::WhoAmI::of(*s, s->paired_at).to_json()) + "}");
      EXPECT_EQ(s->access_exp, now + 3600);
      EXPECT_EQ(s->refresh_exp, now + 86400);
      EXPECT_EQ(core::dump_compact(s->account.to_json()),
                R"({"id":42,"email":"ada@example.com","name":"Ada Lovelace"})");
      EXPECT_EQ(s->api_base, ORIGIN);
    } else {
      EXPECT_EQ(got, c.answer) << c.what;
      EXPECT_FALSE(p.stored()) << c.what;
    }
    EXPECT_EQ(session::pending().has_value(), c.still_pending) << c.what;
    ASSERT_EQ(b.seen(POLL).size(), 1u) << c.what;
    // The id comes from the start answer, which shows that the poll used the recorded pairing.
    EXPECT_EQ(b.seen(POLL)[0].body, R"({"session_id":"pair-1"})");
    EXPECT_EQ(b.other_requests(), 0u) << c.what;
    // Cases that are still waiting leave their pairing in the process, so it is cancelled before
    // the next Program begins.
    session::session_pair_cancel();
  }
}

TEST(SessionPairing, TokensWithoutExpiryEndAtThePairing) {
  Program p;
  Backend b;
  b.on(START, start_ok());
  b.on(POLL, Reply{200, R"({"status":"approved","access_token":"opaque","refresh_token":"also-opaque"})"});
  ASSERT_EQ(p.call("session_pair_start").rfind("{", 0), 0u);
  const std::string got = p.call("session_pair_poll");
  auto s = p.stored();
  ASSERT_TRUE(s) << got;
  // No expiry can be read from these tokens, so both are taken to end at the moment of pairing.
  // The session is still saved, but it counts as expired straight away, as the last check
  // confirms.
  EXPECT_EQ(s->access_exp, s->paired_at);
  EXPECT_EQ(s->refresh_exp, s->paired_at);
  EXPECT_NE(got.find(R"("expired":true)"), std::string::npos) << got;
}

TEST(SessionPairing, PollsWithoutAPairingOrAfterItsEnd) {
  Program p;
  Backend b;
  EXPECT_EQ(p.call("session_pair_poll"), R"({"status":"none"})");
  EXPECT_EQ(p.call("session_pair_cancel"), R"({"ok":true})");
  // A lifetime of -1 puts the end one second before the start, so the first poll already finds the
  // pairing over. It must say so without asking the backend, hence the empty list of POLL
  // requests.
  b.on(START, start_ok(R"(,"expires_in":-1)"));
  ASSERT_EQ(p.call("session_pair_start").rfind("{", 0), 0u);
  EXPECT_EQ(p.call("session_pair_poll"),
            R"({"message":"The sign-in link timed out. Start again.","ok":false,"status":"done"})");
  EXPECT_TRUE(b.seen(POLL).empty());
  EXPECT_FALSE(session::pending());
  // No answer at all: the pairing stays, the page may poll again.
  b.on(START, start_ok());
  ASSERT_EQ(p.call("session_pair_start").rfind("{", 0), 0u);
  {
    // Points the backend's host at port 1, where nothing is expected to listen, for this block
    // only. Failing to connect is treated differently from an error status: a 503 ends the
    // pairing, this does not.
    testkit::ScopedEnv nowhere("MARLOW_TEST_CONNECT_TO", HOST + ":443:127.0.0.1:1");
    EXPECT_EQ(p.call("session_pair_poll"), "rejected: Lost the connection to Fenwick while signing in.");
  }
  EXPECT_TRUE(session::pending());
}

TEST(SessionPairing, APollWhosePairingEndedWhileItWaitedSavesNothing) {
  struct Case {
    const char* what;
    std::function<void(Program&, Backend&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](Program& p, Backend&) { EXPECT_EQ(p.call("session_pair_cancel"), R"({"ok":true})"); }},
      {"signed out", [](Program& p, Backend&) { EXPECT_EQ(p.call("session_sign_out"), R"({"ok":true})"); }},
      {"replaced",
       [](Program& p, Backend& b) {
         // start_ok gives the new pairing the same id, "pair-1", as the old one. The late poll
         // must still notice the replacement, so comparing session ids alone would not be enough.
         b.on(START, start_ok());
         EXPECT_EQ(p.call("session_pair_start").rfind("{", 0), 0u);
       }},
  };
  for (const auto& c : cases) {
    Program p;
    Backend b;
    b.on(START, start_ok());
    // The held reply is a full approval and would be saved if nothing happened meanwhile, so an
    // empty store at the end is due to the change made during the wait.
    Reply held{200, R"({"status":"approved","access_token":"a","refresh_token":"r"})"};
    held.hold = true;
    b.on(POLL, held);
    ASSERT_EQ(p.call("session_pair_start").rfind("{", 0), 0u);
    auto poll = std::async(std::launch::async, [] { return session::session_pair_poll(); });
    // The pairing may be changed only after the poll's request has reached the backend. Changed
    // earlier, the poll might find no pairing at all, and the late answer would go untested.
    ASSERT_TRUE(b.wait_held()) << c.what;
    c.meanwhile(p, b);
    b.release();
    auto got = poll.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, R"({"status":"none"})") << c.what;
    EXPECT_FALSE(p.stored()) << c.what;
  }
}

// Checks when bearer() asks for a new access token and what it falls back on. The two offsets are
// seconds from one clock reading taken before the table is built.
TEST(SessionBearer, MarginAndRefreshTable) {
  struct Case {
    const char* what;
    std::int64_t access_in, refresh_in;
    std::optional<Reply> refresh;  // none: no request may come
    std::string token;             // what the bearer answers; "" for none, "NEW" for the refreshed one
    bool store_changes;
  };
  const auto now = session::now_s();
  const std::string fresh = jwt(now + 86400);
  // A refresh is due at 43,200 s (12 h) or less. The 43,205 row has five seconds to spare, while
  // at 43,200 a tick only moves further into the due range. Each failed refresh hands back the
  // stored token and leaves the store alone; once the refresh token has run out there is no token
  // and no request.
  const std::vector<Case> cases = {
      // The exact edge is the rules' table; here the clock may tick between the save and the call.
      {"43,205 s left", 43205, 90000, std::nullopt, "stored-access", false},
      {"43,200 s left", 43200, 90000, Reply{200, R"({"access":")" + fresh + R"("})"}, "NEW", true},
      {"already expired", -5, 90000, Reply{200, R"({"access":")" + fresh + R"("})"}, "NEW", true},
      {"refresh refused 401", 10, 90000, Reply{401, R"({"access":"x"})"}, "stored-access", false},
      {"refresh 500", 10, 90000, Reply{500, ""}, "stored-access", false},
      {"empty access", 10, 90000, Reply{200, R"({"access":""})"}, "stored-access", false},
      {"access not text", 10, 90000, Reply{200, R"({"access":5})"}, "stored-access", false},
      {"not JSON", 10, 90000, Reply{200, "access=x"}, "stored-access", false},
      {"redirected elsewhere", 10, 90000, Reply{307, "", {{"Location", "https://" + OTHER + REFRESH}}}, "stored-access",
       false},
      {"session over", 10, 0, std::nullopt, "", false},
      {"session over an hour ago", 10, -3600, std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    Program p;
    Backend b;
    p.pair(session::add_saturating(now, c.access_in), session::add_saturating(now, c.refresh_in));
    if (c.refresh) b.on(REFRESH, *c.refresh);
    // Taken after pair() and before bearer(), so rows that must not change the store can be
    // compared with it in full.
    const std::string before = p.stored_text();
    auto token = session::bearer();
    EXPECT_EQ(token.value_or(""), c.token == "NEW" ? fresh : c.token) << c.what;
    EXPECT_EQ(b.seen(REFRESH).size(), c.refresh ? 1u : 0u) << c.what;
    if (c.refresh) {
      EXPECT_EQ(b.seen(REFRESH)[0].body, R"({"refresh":"the-refresh-token"})") << c.what;
      // The refresh token travels in the body alone; the old access token must not be sent along
      // as a header.
      EXPECT_EQ(b.seen(REFRESH)[0].authorization, "") << c.what;
    }
    EXPECT_EQ(b.other_requests(), 0u) << c.what;
    if (c.store_changes) {
      auto s = p.stored();
      ASSERT_TRUE(s);
      EXPECT_EQ(s->access, fresh) << c.what;
      // The new expiry is read from the new token itself. The answer brought no new refresh token,
      // so the old one has to stay in place.
      EXPECT_EQ(s->access_exp, now + 86400) << c.what;
      EXPECT_EQ(s->refresh, "the-refresh-token");
    } else {
      EXPECT_EQ(p.stored_text(), before) << c.what;
    }
  }
}

TEST(SessionBearer, RefreshedTokenWithoutExpiryIsDueAgain) {
  Program p;
  Backend b;
  const auto now = session::now_s();
  p.pair(now + 10, now + 90000);
  b.on(REFRESH, Reply{200, R"({"access":"opaque-new"})"});
  EXPECT_EQ(session::bearer().value_or(""), "opaque-new");
  auto s = p.stored();
  ASSERT_TRUE(s);
  // The new token carries no readable expiry, so its end is set to the time of the refresh,
  // somewhere between the two clock readings. It is then inside the margin at once, which is why
  // the second bearer() call sends a second request.
  EXPECT_GE(s->access_exp, now);
  EXPECT_LE(s->access_exp, session::now_s());
  EXPECT_EQ(session::bearer().value_or(""), "opaque-new");
  EXPECT_EQ(b.seen(REFRESH).size(), 2u);
}

TEST(SessionBearer, ASlowRefreshKeepsNothingOnceTheSessionChanged) {
  struct Case {
    const char* what;
    std::function<void(Program&, Backend&)> meanwhile;
    bool paired_after;
  };
  const std::vector<Case> cases = {
      {"signed out", [](Program& p, Backend&) { EXPECT_EQ(p.call("session_sign_out"), R"({"ok":true})"); }, false},
      {"paired again",
       [](Program& p, Backend& b) {
         // Only the refresh is held, so these two requests are answered while it waits and a
         // complete second session is stored before the old refresh comes back.
         b.on(START, start_ok());
         b.on(POLL,
              Reply{200, R"({"status":"approved","access_token":"second-access","refresh_token":"second-refresh"})"});
         // A failed ASSERT here leaves only this lambda; the loop still goes on to release the
         // backend and collect the waiting call.
         ASSERT_EQ(p.call("session_pair_start").rfind("{", 0), 0u);
         ASSERT_EQ(p.call("session_pair_poll").rfind(R"({"ok":true)", 0), 0u);
       },
       true},
  };
  for (const auto& c : cases) {
    Program p;
    Backend b;
    const auto now = session::now_s();
    p.pair(now + 10, now + 90000);
    Reply slow{200, R"({"access":"refreshed-too-late"})"};
    slow.hold = true;
    b.on(REFRESH, slow);
    auto token = std::async(std::launch::async, [] { return session::bearer(); });
    // Makes sure the refresh was sent with the old session before that session is changed.
    ASSERT_TRUE(b.wait_held()) << c.what;
    c.meanwhile(p, b);
    b.release();
    // The caller gets no token at all: not the late one, and not the one of the session that has
    // taken the old one's place.
    EXPECT_FALSE(token.get()) << c.what;
    auto s = p.stored();
    EXPECT_EQ(s.has_value(), c.paired_after) << c.what;
    if (s) {
      // The late refresh must not be written over the newer session.
      EXPECT_EQ(s->access, "second-access") << c.what;
    }
  }
}

TEST(SessionRelay, RoutesAndAnswers) {
  struct Case {
    const char* what;
    std::string route;
    std::optional<Reply> reply;  // none: nothing may be sent
    std::string answer;
    std::string sent_to;
  };
  // Holds an escaped null, uneven meaning for a strict reader, and a final newline. The backend
  // must receive these exact bytes, so parsing and rewriting the body on the way would fail the
  // test.
  const std::string body = "{\"plan\":[1,2],\"raw\":\"\\u0000 not checked\"}\n";
  // Spaces and newlines around a route are trimmed, then it must match as a whole: a query, dot
  // segments, a lost final slash or an inner newline is refused before anything is sent. Error
  // bodies are not passed on to the page. A 200 that is one byte over MAX_ANSWER_BYTES still
  // counts as ok, but with an empty body.
  const std::vector<Case> cases = {
      {"200", BUILD_EDL, Reply{200, R"({"edl":{"clips":[]}})"},
       R"({"ok":true,"status":200,"message":"","body":"{\"edl\":{\"clips\":[]}}"})", BUILD_EDL},
      {"trimmed", "  /api/trimhall/score-transcript/\n", Reply{201, "plain text"},
       R"({"ok":true,"status":201,"message":"","body":"plain text"})", "/api/trimhall/score-transcript/"},
      {"404", BUILD_EDL, Reply{404, "<html>secret page</html>"},
       R"({"ok":false,"status":404,"message":"This backend does not answer that request yet.","body":""})", BUILD_EDL},
      {"401 keeps the pairing", BUILD_EDL, Reply{401, "{}"},
       R"({"ok":false,"status":401,"message":"Fenwick did not accept this connection. Press Reconnect to sign in again.","body":""})",
       BUILD_EDL},
      {"503", BUILD_EDL, Reply{503, "{}"},
       R"({"ok":false,"status":503,"message":"Fenwick could not finish that request. Try again in a moment.","body":""})",
       BUILD_EDL},
      {"307 to another host", BUILD_EDL, Reply{307, "", {{"Location", "https://" + OTHER + BUILD_EDL}}},
       R"({"ok":false,"status":307,"message":"Fenwick refused that request (307).","body":""})", BUILD_EDL},
      {"answer too large", BUILD_EDL, Reply{200, std::string(session::MAX_ANSWER_BYTES + 1, 'x')},
       R"({"ok":true,"status":200,"message":"","body":""})", BUILD_EDL},
      {"no final slash", "/api/trimhall/build-edl", std::nullopt,
       "rejected: refused: /api/trimhall/build-edl is not a route this app sends a session to.", ""},
      {"the refresh route", REFRESH, std::nullopt,
       "rejected: refused: /auth/token/refresh/ is not a route this app sends a session to.", ""},
      {"another host", "//" + OTHER + BUILD_EDL, std::nullopt,
       "rejected: refused: //" + OTHER + BUILD_EDL + " is not a route this app sends a session to.", ""},
      {"a query", BUILD_EDL + "?next=https://evil.example", std::nullopt,
       "rejected: refused: /api/trimhall/build-edl/?next=https://evil.example is not a route this app sends a session "
       "to.",
       ""},
      {"dot segments", "/api/trimhall/build-edl/../../auth/UserDetails/", std::nullopt,
       "rejected: refused: /api/trimhall/build-edl/../../auth/UserDetails/ is not a route this app sends a session to.",
       ""},
      {"a megabyte of route", BUILD_EDL + std::string(1u << 20, 'a'), std::nullopt,
       "rejected: refused: " + core::glance(BUILD_EDL + std::string(1u << 20, 'a')) +
           " is not a route this app sends a session to.",
       ""},
      {"a newline inside", "/api/trimhall/\nbuild-edl/", std::nullopt,
       "rejected: refused: /api/trimhall/\nbuild-edl/ is not a route this app sends a session to.", ""},
  };
  for (const auto& c : cases) {
    Program p;
    Backend b;
    const auto now = session::now_s();
    // 90,000 s is well beyond the 43,200 s refresh margin, so no refresh comes first and the relay
    // call must be the single request.
    p.pair(now + 90000, now + 900000);
    if (c.reply) b.on(c.sent_to, *c.reply);
    EXPECT_EQ(p.call("session_api_post", {{"route", c.route}, {"body", body}}), c.answer) << c.what;
    EXPECT_EQ(b.requests(), c.reply ? 1u : 0u) << c.what;
    EXPECT_EQ(b.other_requests(), 0u) << c.what;
    if (c.reply) {
      auto seen = b.seen(c.sent_to);
      ASSERT_EQ(seen.size(), 1u) << c.what;
      EXPECT_EQ(seen[0].method, "POST");
      EXPECT_EQ(seen[0].body, body) << c.what;
      EXPECT_EQ(seen[0].authorization, "Bearer stored-access") << c.what;
      EXPECT_EQ(seen[0].content_type, "application/json");
    }
    // No answer from the backend undoes the pairing, not even a 401; the user is told to reconnect
    // and the session stays.
    EXPECT_TRUE(p.stored()) << c.what;
  }
}

TEST(SessionRelay, WithoutAUsableSession) {
  Program p;
  Backend b;
  const auto args = core::Json{{"route", BUILD_EDL}, {"body", "{}"}};
  EXPECT_EQ(p.call("session_api_post", args),
            "rejected: This computer is not paired with a Fenwick account yet. Press Connect.");
  // The access token has 10 s left but the refresh token ended a second ago. The end of the
  // refresh token decides, so both commands are refused without a request.
  p.pair(session::now_s() + 10, session::now_s() - 1);
  EXPECT_EQ(p.call("session_api_post", args), "rejected: This connection has run out. Press Reconnect.");
  EXPECT_EQ(p.call("session_verify"), "rejected: This connection has run out. Press Reconnect.");
  EXPECT_EQ(b.requests(), 0u);
}

TEST(SessionRelay, AStalledBackendIsGivenUpAfterTwentySeconds) {
  Program p;
  Backend b;
  p.pair(session::now_s() + 90000, session::now_s() + 900000);
  Reply stalled{200, "{}"};
  // Nothing releases this reply before the Backend is destroyed, and the backend itself holds it
  // for 60 s. A call that ends sooner was ended by the program's own limit.
  stalled.hold = true;
  b.on(BUILD_EDL, stalled);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(p.call("session_api_post", {{"route", BUILD_EDL}, {"body", "{}"}}),
            "rejected: Could not reach Fenwick. Check the network.");
  // A hang guard, not a speed check: the limit ended it, well before the server's own minute.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
}

TEST(SessionAccount, VerifyAndWhoAmI) {
  Program p;
  Backend b;
  // Not paired: the origin of this build and where a session would be kept, nothing else.
  const std::string kept = std::string("The paired session is kept in ") + std::getenv("MARLOW_SESSION_STORE_FILE") +
                           ", the file MARLOW_SESSION_STORE_FILE names.";
  EXPECT_EQ(p.call("who_am_i"), R"({"paired":false,"email":"","name":"","account_id":0,"expires_at":0,)"
                                R"("expires_in_s":0,"expired":false,"api_base":")" +
                                    ORIGIN + R"(","kept":")" + kept + R"("})");
  EXPECT_EQ(p.call("session_verify"),
            "rejected: This computer is not paired with a Fenwick account yet. Press Connect.");
  {
    // A plain http base is not accepted. who_am_i still answers, with an empty api_base in place
    // of an error.
    testkit::ScopedEnv refused("MARLOW_API_BASE", "http://api.fenwick.app");
    EXPECT_EQ(p.call("who_am_i"), R"({"paired":false,"email":"","name":"","account_id":0,"expires_at":0,)"
                                  R"("expires_in_s":0,"expired":false,"api_base":"","kept":")" +
                                      kept + R"("})");
  }
  const auto now = session::now_s();
  p.pair(now + 90000, now + 900000);
  auto who = core::Json::parse(p.call("who_am_i"));
  EXPECT_EQ(who["paired"], true);
  EXPECT_EQ(who["email"], "Ada@Example.com");
  // The session's end is that of the refresh token (now + 900000), not that of the access token
  // (now + 90000).
  EXPECT_EQ(who["expires_at"], now + 900000);

  // The id differs (43 against the stored 42) and the address differs only in its capitals, yet
  // the accounts must match: the address decides, without regard to case.
  b.on(DETAILS, Reply{200, R"({"first_name":"Ada","last_name":"L","email":"ada@example.COM","id":43})"});
  EXPECT_EQ(p.call("session_verify"), R"({"account":{"id":43,"email":"ada@example.COM","name":"Ada L"},"api_base":")" +
                                          ORIGIN + R"(","matches_store":true,"ok":true,"status":200})");
  ASSERT_EQ(b.seen(DETAILS).size(), 1u);
  EXPECT_EQ(b.seen(DETAILS)[0].method, "GET");
  EXPECT_EQ(b.seen(DETAILS)[0].authorization, "Bearer stored-access");
  EXPECT_EQ(p.stored()->account.id, 42) << "the fresh details are reported, not saved";

  b.on(DETAILS, Reply{200, R"({"email":"someone@else.example"})"});
  EXPECT_NE(p.call("session_verify").find(R"("matches_store":false)"), std::string::npos);
  // A 200 that cannot be read still reports ok, with an empty account that does not match the
  // stored one.
  b.on(DETAILS, Reply{200, "not json"});
  EXPECT_EQ(p.call("session_verify"), R"({"account":{"id":0,"email":"","name":""},"api_base":")" + ORIGIN +
                                          R"(","matches_store":false,"ok":true,"status":200})");
  b.on(DETAILS, Reply{401, "{}"});
  EXPECT_EQ(
      p.call("session_verify"),
      R"({"ok":false,"status":401,"message":"Fenwick did not accept this connection. Press Reconnect to sign in again.","body":""})");
  EXPECT_TRUE(p.stored());
  b.on(DETAILS, Reply{404, "{}"});
  EXPECT_EQ(p.call("session_verify"),
            R"({"ok":false,"status":404,"message":"This backend does not answer this account yet.","body":""})");
}

TEST(SessionAccount, SignOutLeavesNothingBehind) {
  Program p;
  Backend b;
  EXPECT_EQ(p.call("session_sign_out"), R"({"ok":true})");
  p.pair(session::now_s() + 90000, session::now_s() + 900000);
  b.on(START, start_ok());
  // Leaves a pairing under way next to the stored session, so the sign-out below has both to
  // clear.
  ASSERT_EQ(p.call("session_pair_start").rfind("{", 0), 0u);
  EXPECT_EQ(p.call("session_sign_out"), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(p.store));
  EXPECT_FALSE(session::pending());
  EXPECT_EQ(p.call("who_am_i").rfind(R"({"paired":false)", 0), 0u);
  // Nothing under the store's folder but the folder itself.
  EXPECT_TRUE(fs::is_empty(p.store.parent_path()));
  // The one request is the pairing start from above.
  EXPECT_EQ(b.requests(), 1u) << "signing out tells the backend nothing";
}

TEST(SessionAccount, WebSignOutFollowsTheMainWindow) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, bool>> reports;
    std::vector<bool> answers;
    bool paired_after;
  };
  // Only a change from signed in to signed out in the main window answers true and removes the
  // session. Repeating a state is no change, and reports from the studio window neither trigger
  // the removal nor count as the earlier state.
  const std::vector<Case> cases = {
      {"in then out", {{"main", true}, {"main", false}}, {false, true}, false},
      {"out then out", {{"main", false}, {"main", false}}, {false, false}, true},
      {"first report out", {{"main", false}}, {false}, true},
      {"in, in, out, out",
       {{"main", true}, {"main", true}, {"main", false}, {"main", false}},
       {false, false, true, false},
       false},
      {"out from another window", {{"main", true}, {"studio", false}}, {false, false}, true},
      {"another window never records", {{"studio", true}, {"main", false}}, {false, false}, true},
  };
  for (const auto& c : cases) {
    Program p;
    p.pair(session::now_s() + 90000, session::now_s() + 900000);
    // Each case starts from a fresh launch's state: the first report is never a transition.
    session::note_web_session("main", true, [](std::function<void()>) {});
    session::note_web_session("main", false, [](std::function<void()>) {});
    session::note_web_session("main", false, [](std::function<void()>) {});
    // Saved again so that the case certainly starts with a session in the store.
    p.pair(session::now_s() + 90000, session::now_s() + 900000);
    std::vector<bool> answers;
    // This runner calls the job at once on the same thread, so the store can be checked right
    // after the last report.
    for (const auto& [window, signed_in] : c.reports)
      answers.push_back(session::note_web_session(window, signed_in, [](std::function<void()> f) { f(); }));
    EXPECT_EQ(answers, c.answers) << c.what;
    EXPECT_EQ(p.stored().has_value(), c.paired_after) << c.what;
  }
}

TEST(SessionAccount, WebSignOutThroughTheBridgeEvent) {
  Program p;
  p.pair(session::now_s() + 90000, session::now_s() + 900000);
  const auto report = [&p](core::Json data) {
    return p.fx.editor("log_bridge_event", {{"event", "desktop-handshake-session"}, {"data", std::move(data)}});
  };
  // Signing in has to be noted first; without it the later report would be no transition and the
  // session would stay.
  ASSERT_TRUE(report({{"signed_in", true}}).ok);
  ASSERT_TRUE(report({{"signed_in", "false"}}).ok);  // not a boolean: nothing is noted
  EXPECT_TRUE(p.stored());
  ASSERT_TRUE(report({{"signed_in", false}}).ok);
  // The forget runs on the blocking pool.
  for (int i = 0; i < 200 && fs::exists(p.store); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop above gives the background job up to 200 x 50 ms, or 10 s, and stops as soon as the
  // file is gone. This check is what fails if it never goes.
  EXPECT_FALSE(fs::exists(p.store));
}

TEST(SessionPairing, ThroughTheCommandLineCallerInOneProcess) {
  Program p;
  Backend b;
  b.on(START, start_ok());
  b.on(POLL, Reply{200, R"({"status":"approved","access_token":"a","refresh_token":"r","data":{"email":"x@y"}})"});
  const std::string page = testkit::LOCAL_PAGE;
  // The pending pairing lives in memory, so start and poll must run in one process; --then chains
  // the calls there.
  auto r = testkit::ipc({"session_pair_start", "{}", "--window", "studio", "--url", page, "--then", "session_pair_poll",
                         "{}", "--then", "who_am_i", "{}", "--then", "session_api_post",
                         R"({"route":"/elsewhere/","body":"{}"})"});
  EXPECT_EQ(r.exit_code, 1) << r.err;  // the last call was refused
  std::istringstream lines(r.out);
  std::vector<std::string> answers;
  for (std::string line; std::getline(lines, line);) answers.push_back(line);
  ASSERT_EQ(answers.size(), 4u) << r.out << r.err;
  // The command's answer is itself JSON text and is printed as a JSON string, one per line.
  // Wrapping the expected text in core::Json adds the same quotes and escapes.
  EXPECT_EQ(answers[0], core::dump_compact(core::Json(R"({"expires_in":300,"ok":true,"verify_url":"https://)" + HOST +
                                                      R"(/verify?code=1"})")));
  EXPECT_EQ(answers[1].rfind(R"("{\"ok\":true,\"status\":\"done\",\"who\":{\"paired\":true,\"email\":\"x@y\")", 0), 0u)
      << answers[1];
  EXPECT_EQ(answers[2].rfind(R"("{\"paired\":true,\"email\":\"x@y\")", 0), 0u) << answers[2];
  // The tokens are opaque, so this session has already run out, yet the route is what gets
  // refused: the route is checked before the session.
  EXPECT_EQ(answers[3], R"("refused: /elsewhere/ is not a route this app sends a session to.")");
  EXPECT_NE(r.err.find("open https://" + HOST + "/verify?code=1\n"), std::string::npos) << r.err;
  // The session the child paired is the one this process now reads, and nothing printed holds a token.
  EXPECT_TRUE(p.stored());
  EXPECT_EQ(r.err.find("\"access\""), std::string::npos);
}

TEST(SessionPairing, TheBackendsCertificateIsStillChecked) {
  Program p;
  Backend b;
  b.on(START, start_ok());
  // Mapped onto the same server, but a name its certificate does not carry.
  const std::string unnamed = std::string("unnamed.") + build_options::MAKER_DOMAIN;
  const char* map = std::getenv("MARLOW_TEST_CONNECT_TO");
  ASSERT_TRUE(map);
  const std::string port = std::string(map).substr(std::string(map).find("127.0.0.1:") + 10);
  testkit::ScopedEnv remap("MARLOW_TEST_CONNECT_TO", unnamed + ":443:127.0.0.1:" + port.substr(0, port.find(',')));
  testkit::ScopedEnv base("MARLOW_API_BASE", "https://" + unnamed);
  EXPECT_EQ(p.call("session_pair_start"),
            "rejected: Could not reach Fenwick to start sign-in. Check the network and try again.");
  // The connection fails during the TLS handshake, before a request is sent, so the backend
  // records nothing and no pairing begins.
  EXPECT_EQ(b.requests(), 0u);
  EXPECT_FALSE(session::pending());
}
