// The paired session's pure rules: which backend origins pass, which one a build chooses, how
// statuses are worded, how a token's expiry, a poll answer and user details are read, and the
// account state of a stored session.
#include <gtest/gtest.h>

#include <cctype>
#include <limits>

#include "account/session.hpp"
#include "config/build_options.hpp"
#include "core/encoding.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using session::OriginSource;

namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

const std::string DOMAIN = build_options::MAKER_DOMAIN;
const std::string SANDBOX_HOST = std::string("team") + build_options::SANDBOX_SUFFIX;

std::string token_with(const std::string& payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + core::base64url_encode_nopad(payload) + ".c2ln";
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The payload's base64url with one of the unused trailing bits set: the same bytes, written
// in a form a strict decoder refuses.
std::string with_stray_bit(const std::string& payload) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string enc = core::base64url_encode_nopad(payload);
  enc.back() = alphabet[alphabet.find(enc.back()) ^ 1];
  return "h." + enc + ".s";
}

std::string answer(const core::Result<std::string>& r) { return r ? "ok " + *r : "err " + r.error(); }

}  // namespace

TEST(SessionOrigin, CheckTable) {
  const std::string api = "https://api." + DOMAIN;
  struct Case {
    std::string candidate;
    OriginSource source;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {api, OriginSource::Stamped, "ok " + api},
      {"https://" + DOMAIN, OriginSource::Derived, "ok https://" + DOMAIN},
      {"  " + api + "///  ", OriginSource::Stamped, "ok " + api},
      {api + std::string(10000, '/'), OriginSource::Stamped, "ok " + api},
      {"HTTPS://API." + upper(DOMAIN) + "/", OriginSource::Stamped, "ok " + api},
      {api + ":8443", OriginSource::Stamped, "ok " + api},
      {api + "?q=1#f", OriginSource::Stamped, "ok " + api},
      {"https://someone:secret@api." + DOMAIN, OriginSource::Stamped, "ok " + api},
      // user information that names the maker's host does not make another host one
      {"https://api." + DOMAIN + "@evil.example", OriginSource::Environment,
       "err refused: evil.example is not a Fenwick backend"},
      {"https://evil" + DOMAIN, OriginSource::Environment, "err refused: evil" + DOMAIN + " is not a Fenwick backend"},
      {"https://api." + DOMAIN + ".evil.example", OriginSource::Environment,
       "err refused: api." + DOMAIN + ".evil.example is not a Fenwick backend"},
      {"", OriginSource::Environment, "err no backend origin"},
      {" \t/// ", OriginSource::Environment, "err no backend origin"},
      {"https://*." + DOMAIN, OriginSource::Environment, "err refused: wildcard origin https://*." + DOMAIN},
      {"api." + DOMAIN, OriginSource::Environment, "err refused: unparseable origin api." + DOMAIN},
      {"http://api." + DOMAIN, OriginSource::Environment, "err refused: non-https origin http://api." + DOMAIN},
      {"file:///etc/passwd", OriginSource::Environment, "err refused: non-https origin file:///etc/passwd"},
      {api + "/api", OriginSource::Environment, "err refused: origin carries a path " + api + "/api"},
      {"https://127.0.0.1", OriginSource::Environment, "err refused: 127.0.0.1 is not a Fenwick backend"},
      {"https://" + SANDBOX_HOST, OriginSource::Environment, "ok https://" + SANDBOX_HOST},
      {"https://" + SANDBOX_HOST, OriginSource::Stamped,
       "err refused: " + SANDBOX_HOST +
           " is a sandbox backend, and a build will not point itself at one. Set the target in the environment to use "
           "it."},
      {"https://" + SANDBOX_HOST, OriginSource::Derived,
       "err refused: " + SANDBOX_HOST +
           " is a sandbox backend, and a build will not point itself at one. Set the target in the environment to use "
           "it."},
      {"-x", OriginSource::Environment, "err refused: unparseable origin -x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer(session::check_api_base(c.candidate, c.source)), c.expected) << c.candidate.substr(0, 80);
}

TEST(SessionOrigin, ChoiceOfSource) {
  const std::string api = "https://api." + DOMAIN;
  const std::string other = "https://other." + DOMAIN;
  const std::string refusal =
      "err This build was not told which Fenwick backend to sign in against, so it will not guess. Reinstall the "
      "signed build, or set the target in the environment.";
  struct Case {
    const char* what;
    session::OriginInputs in;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sound target first", {api, other, std::nullopt, ""}, "ok " + api},
      {"a refused sound target is final",
       {"http://x", api, std::nullopt, ""},
       "err refused: non-https origin http://x"},
      {"then the api base", {std::nullopt, other, api, ""}, "ok " + other},
      {"sandbox from the environment",
       {std::nullopt, "https://" + SANDBOX_HOST, std::nullopt, ""},
       "ok https://" + SANDBOX_HOST},
      {"stamped", {std::nullopt, std::nullopt, api, build_options::ORIGIN_PRODUCTION}, "ok " + api},
      {"stamped sandbox refused",
       {std::nullopt, std::nullopt, "https://" + SANDBOX_HOST, ""},
       "err refused: " + SANDBOX_HOST +
           " is a sandbox backend, and a build will not point itself at one. Set the target in the environment to use "
           "it."},
      {"empty stamp derives",
       {std::nullopt, std::nullopt, "", build_options::ORIGIN_ACCEPTANCE},
       std::string("ok ") + build_options::BACKEND_ACCEPTANCE},
      {"derived production",
       {std::nullopt, std::nullopt, std::nullopt, build_options::ORIGIN_PRODUCTION},
       std::string("ok ") + build_options::BACKEND_PRODUCTION},
      {"derived with trailing slashes",
       {std::nullopt, std::nullopt, std::nullopt, std::string(" ") + build_options::ORIGIN_DEVELOPMENT + "//"},
       std::string("ok ") + build_options::BACKEND_DEVELOPMENT},
      {"upper-case target", {std::nullopt, std::nullopt, std::nullopt, "HTTPS://EDITOR.EXAMPLE"}, refusal},
      {"unknown target", {std::nullopt, std::nullopt, std::nullopt, "https://elsewhere.example"}, refusal},
      {"nothing", {}, refusal},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(session::api_base_from(c.in)), c.expected) << c.what;
}

TEST(SessionOrigin, EnvironmentBlankIsUnset) {
  testkit::ScopedEnv sound("MARLOW_SOUND_TARGET", " \t ");
  testkit::ScopedEnv base("MARLOW_API_BASE", "https://other." + DOMAIN + "/");
  EXPECT_EQ(answer(session::api_base()), "ok https://other." + DOMAIN);
}

TEST(SessionOrigin, StatusWording) {
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {200, ""},
      {201, ""},
      {299, ""},
      {100, "Fenwick refused that request (100)."},
      {302, "Fenwick refused that request (302)."},
      {307, "Fenwick refused that request (307)."},
      {400, "Fenwick refused that request (400)."},
      {401, "Fenwick did not accept this connection. Press Reconnect to sign in again."},
      {403, "Fenwick did not accept this connection. Press Reconnect to sign in again."},
      {404, "This backend does not answer that request yet."},
      {429, "Fenwick is rate limiting this connection. Wait a minute."},
      {500, "Fenwick could not finish that request. Try again in a moment."},
      {503, "Fenwick could not finish that request. Try again in a moment."},
      {599, "Fenwick could not finish that request. Try again in a moment."},
      {600, "Fenwick refused that request (600)."},
      {0, "Fenwick refused that request (0)."},
      {65535, "Fenwick refused that request (65535)."},
  };
  for (const auto& [status, sentence] : cases) {
    auto r = session::read_status(status, "that request");
    EXPECT_EQ(r ? std::string() : r.error(), sentence) << status;
  }
}

TEST(SessionToken, ExpiryTable) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  struct Case {
    const char* what;
    std::string token;
    std::optional<std::int64_t> exp;
  };
  const std::vector<Case> cases = {
      {"whole number", token_with(R"({"exp":1700000000})"), 1700000000},
      {"no signature part", "h." + core::base64url_encode_nopad(R"({"exp":5})"), 5},
      {"negative", token_with(R"({"exp":-5})"), -5},
      {"largest", token_with(R"({"exp":9223372036854775807})"), I64_MAX},
      {"smallest", token_with(R"({"exp":-9223372036854775808})"), I64_MIN},
      {"2^63", token_with(R"({"exp":9223372036854775808})"), std::nullopt},
      {"decimal point", token_with(R"({"exp":1.0})"), std::nullopt},
      {"1e400", token_with(R"({"exp":1e400})"), std::nullopt},
      {"string", token_with(R"({"exp":"5"})"), std::nullopt},
      {"missing", token_with(R"({"sub":"x"})"), std::nullopt},
      {"not an object", token_with(R"([5])"), std::nullopt},
      {"no dot", core::base64url_encode_nopad(R"({"exp":5})"), std::nullopt},
      {"padding", "h." + core::base64url_encode_nopad(R"({"exp":5})") + "=.s", std::nullopt},
      {"standard alphabet", "h.+/+/.s", std::nullopt},
      {"not JSON", token_with("exp=5"), std::nullopt},
      {"stray bits", with_stray_bit(R"({"exp":55})"), std::nullopt},
      {"length that cannot be base64", "h.eyJleHAiOjV9B.s", std::nullopt},
      {"nesting 100,000 deep", token_with(R"({"exp":1,"x":)" + deep), std::nullopt},
      {"10 MB payload", token_with(R"({"pad":")" + std::string(10u << 20, 'a') + R"(","exp":42})"), 42},
      {"empty", "", std::nullopt},
      {"only a dot", ".", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session::jwt_exp(c.token), c.exp) << c.what;
}

TEST(SessionPairing, PollAnswerTable) {
  using Kind = session::PollOutcome::Kind;
  const std::string approved =
      R"({"status":"approved","access_token":"A","refresh_token":"R","data":{"first_name":" Ada ","last_name":"Lovelace","email":" ada@example.com ","id":7}})";
  struct Case {
    std::uint16_t status;
    std::string body;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {200, approved, Kind::Approved, ""},
      {200, R"({"status":"approved","access_token":"A","refresh_token":"R"})", Kind::Approved, ""},
      {200, R"({"status":"pending"})", Kind::Pending, ""},
      {200, R"({"status":"APPROVED","access_token":"A","refresh_token":"R"})", Kind::Pending, ""},
      {200, "not json", Kind::Pending, ""},
      {200, "", Kind::Pending, ""},
      {200, R"([1,2])", Kind::Pending, ""},
      {200, R"({"status":"approved","access_token":"A","refresh_token":""})", Kind::Refused,
       "The server approved the connection but sent no session."},
      {200, R"({"status":"approved","access_token":5,"refresh_token":"R"})", Kind::Refused,
       "The server approved the connection but sent no session."},
      {201, approved, Kind::Refused, "The server could not finish the connection. Try again."},
      {204, "", Kind::Refused, "The server could not finish the connection. Try again."},
      {307, "", Kind::Refused, "The server could not finish the connection. Try again."},
      {401, "", Kind::Refused, "The server could not finish the connection. Try again."},
      {403, "", Kind::Refused, "That account is not active."},
      {404, "", Kind::Refused, "That sign-in link is not valid any more. Start again."},
      {409, "", Kind::Refused, "That sign-in link was already used. Start again."},
      {410, "", Kind::Refused, "The sign-in link timed out. Start again."},
      {500, "", Kind::Refused, "The server could not finish the connection. Try again."},
  };
  for (const auto& c : cases) {
    auto o = session::read_poll(c.status, c.body);
    EXPECT_EQ(o.kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(o.message, c.message) << c.status << " " << c.body;
  }
  auto o = session::read_poll(200, approved);
  EXPECT_EQ(o.access, "A");
  EXPECT_EQ(o.refresh, "R");
  EXPECT_EQ(core::dump_compact(o.account.to_json()), R"({"id":7,"email":"ada@example.com","name":"Ada Lovelace"})");
  // A poll answer nested far too deep reads as no answer at all, still pending.
  EXPECT_EQ(session::read_poll(200, (std::string(100000, '[') + std::string(100000, ']'))).kind, Kind::Pending);
}

TEST(SessionPairing, AccountFromDetails) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"first_name":"  Ada  ","email":"a@b"})", R"({"id":0,"email":"a@b","name":"Ada"})"},
      {R"({"last_name":" Lovelace "})", R"({"id":0,"email":"","name":"Lovelace"})"},
      {R"({"id":"7"})", R"({"id":0,"email":"","name":""})"},
      {R"({"id":9223372036854775807})", R"({"id":9223372036854775807,"email":"","name":""})"},
      {R"({"id":9223372036854775808})", R"({"id":0,"email":"","name":""})"},
      {R"({"id":-9223372036854775808})", R"({"id":-9223372036854775808,"email":"","name":""})"},
      {R"({"id":7.5})", R"({"id":0,"email":"","name":""})"},
      {R"({"first_name":"A\nB","last_name":"\n","email":"\nx@y\n"})", R"({"id":0,"email":"x@y","name":"A\nB"})"},
      {R"({"first_name":5,"last_name":null,"email":[]})", R"({"id":0,"email":"","name":""})"},
      {"null", R"({"id":0,"email":"","name":""})"},
      {"[]", R"({"id":0,"email":"","name":""})"},
  };
  for (const auto& [details, expected] : cases)
    EXPECT_EQ(core::dump_compact(session::Account::from_details(core::Json::parse(details)).to_json()), expected)
        << details;
}

TEST(SessionAccount, WhoAmIAtTheEnd) {
  session::StoredSession s;
  s.api_base = "https://api." + DOMAIN;
  s.refresh_exp = 1000;
  s.account = {12, "a@b", "Ada"};
  struct Case {
    std::int64_t refresh_exp, now, in_s;
    bool expired;
  };
  const std::vector<Case> cases = {
      {1000, 999, 1, false},       {1000, 1000, 0, true},
      {1000, 5000, 0, true},       {I64_MAX, I64_MIN, I64_MAX, false},  // the difference saturates
      {I64_MIN, I64_MAX, 0, true}, {I64_MAX, 0, I64_MAX, false},
  };
  for (const auto& c : cases) {
    s.refresh_exp = c.refresh_exp;
    auto w = session::WhoAmI::of(s, c.now);
    EXPECT_EQ(w.expires_in_s, c.in_s) << c.refresh_exp << " " << c.now;
    EXPECT_EQ(w.expired, c.expired) << c.refresh_exp << " " << c.now;
    EXPECT_EQ(w.expires_at, c.refresh_exp);
  }
  s.refresh_exp = 1000;
  EXPECT_EQ(core::dump_compact(session::WhoAmI::of(s, 999).to_json()),
            R"({"paired":true,"email":"a@b","name":"Ada","account_id":12,"expires_at":1000,"expires_in_s":1,)"
            R"("expired":false,"api_base":"https://api.)" +
                DOMAIN + R"(","kept":""})");
}

TEST(SessionBearer, RefreshMargin) {
  const std::vector<std::tuple<std::int64_t, std::int64_t, bool>> cases = {
      {1000 + 43201, 1000, false}, {1000 + 43200, 1000, true}, {1000, 1000, true}, {0, 1000, true},
      {I64_MAX, I64_MIN, false},  // the distance saturates instead of wrapping
      {I64_MIN, I64_MAX, true},
  };
  for (const auto& [exp, now, due] : cases) EXPECT_EQ(session::refresh_due(exp, now), due) << exp << " " << now;
}

TEST(SessionAccount, SaturatingArithmetic) {
  EXPECT_EQ(session::add_saturating(I64_MAX, 1), I64_MAX);
  EXPECT_EQ(session::add_saturating(I64_MIN, -1), I64_MIN);
  EXPECT_EQ(session::add_saturating(5, -7), -2);
  EXPECT_EQ(session::sub_saturating(I64_MIN, 1), I64_MIN);
  EXPECT_EQ(session::sub_saturating(I64_MAX, -1), I64_MAX);
  EXPECT_EQ(session::sub_saturating(0, I64_MIN), I64_MAX);
  EXPECT_EQ(session::sub_saturating(10, 3), 7);
}

TEST(SessionRecord, ReadingTable) {
  const std::string good =
      R"({"v":1,"api_base":"https://api.fenwick.app","access":"a","refresh":"r","access_exp":1,"refresh_exp":2,"paired_at":3,"account":{"id":4,"email":"e","name":"n"}})";
  auto s = session::StoredSession::from_json_text(good);
  ASSERT_TRUE(s);
  EXPECT_EQ(core::dump_compact(s->to_json()), good);
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"no account",
       R"({"v":1,"api_base":"x","access":"a","refresh":"r","access_exp":1,"refresh_exp":2,"paired_at":3})"},
      {"account member missing",
       R"({"v":1,"api_base":"x","access":"a","refresh":"r","access_exp":1,"refresh_exp":2,"paired_at":3,"account":{"id":4,"email":"e"}})"},
      {"exp as text",
       R"({"v":1,"api_base":"x","access":"a","refresh":"r","access_exp":"1","refresh_exp":2,"paired_at":3,"account":{"id":4,"email":"e","name":"n"}})"},
      {"v negative",
       R"({"v":-1,"api_base":"x","access":"a","refresh":"r","access_exp":1,"refresh_exp":2,"paired_at":3,"account":{"id":4,"email":"e","name":"n"}})"},
      {"v past 32 bits",
       R"({"v":4294967297,"api_base":"x","access":"a","refresh":"r","access_exp":1,"refresh_exp":2,"paired_at":3,"account":{"id":4,"email":"e","name":"n"}})"},
      {"array", "[]"},
      {"not JSON", "{"},
      {"deep", (std::string(100000, '[') + std::string(100000, ']'))},
  };
  for (const auto& [what, text] : refused) EXPECT_FALSE(session::StoredSession::from_json_text(text)) << what;
  auto extra = session::StoredSession::from_json_text(
      R"({"extra":[1],"v":2,"api_base":"x","access":"a","refresh":"r","access_exp":1,"refresh_exp":2,"paired_at":3,"account":{"id":4,"email":"e","name":"n","more":true}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->v, 2u);
}
