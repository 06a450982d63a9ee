// Pairing, the bearer token, the calls relayed for the page, the account state and signing out.
#include <fmt/format.h>

#include "account/session.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace marlow::session {
namespace {

// Pairs the app with a backend account and spends the resulting session on the page's behalf.
// session_pair_start records a pending pairing and opens the browser; session_pair_poll then asks
// the backend about it until an approval is saved as a StoredSession. Later calls load that
// session, get a usable access token from bearer_for and send it to the origin the session was
// paired with. SESSION_GEN and STORE_WRITE tie these paths together: a sign-out or a new pairing
// bumps the generation under the lock, and a refresh or poll that sees it changed drops its
// result.
constexpr const char* NOT_PAIRED = "This computer is not paired with a Fenwick account yet. Press Connect.";
constexpr const char* RUN_OUT = "This connection has run out. Press Reconnect.";
constexpr const char* UNREACHABLE = "Could not reach Fenwick. Check the network.";
constexpr const char* LINK_TIMED_OUT = "The sign-in link timed out. Start again.";
constexpr const char* ROUTE_BUILD_EDL = "/api/trimhall/build-edl/";
constexpr const char* ROUTE_SCORE = "/api/trimhall/score-transcript/";

std::mutex LAST_WEB_LOCK;
// Empty until the main window first reports, so a first report of "signed out" is no change and
// forgets nothing.
std::optional<bool> LAST_WEB_SIGNED_IN;

std::string text_of(const core::Json& o) { return core::dump_compact(o); }

// Unreadable text and a literal null come out alike, so callers test for an object before looking
// up a member.
core::Json parsed_or_null(std::string_view body) {
  auto p = core::parse_json(body);
  return p ? std::move(*p) : core::Json(nullptr);
}

// A refused pairing is a final answer and not a core error: the page gets "done" with ok false and
// the sentence to show.
std::string done_refused(const std::string& message) {
  core::Json o = core::Json::object();
  o["message"] = message;
  o["ok"] = false;
  o["status"] = "done";
  return text_of(o);
}

std::string status_none() { return R"({"status":"none"})"; }

// Here status is the backend's HTTP number, unlike the words "pending", "done" and "none" in the
// pairing answers.
std::string cloud_answer(bool ok, std::uint16_t status, const std::string& message, const std::string& body) {
  core::Json o = core::Json::object();
  o["ok"] = ok;
  o["status"] = status;
  o["message"] = message;
  o["body"] = body;
  return text_of(o);
}

// The token for one call on the session `s`, loaded from `where` by the caller: the stored one
// while it lives beyond the margin, else a refreshed one kept for the next call.
std::optional<std::string> bearer_for(const Location& where, StoredSession s) {
  const std::int64_t now = now_s();
  // Past the refresh token's own expiry no request can help, so none is sent; callers word the
  // empty result as RUN_OUT.
  if (now >= s.refresh_exp) return std::nullopt;
  if (!refresh_due(s.access_exp, now)) return s.access;
  // Read before the request and compared after it, so a sign-out or a new pairing during the
  // network wait is noticed.
  const std::uint64_t gen = SESSION_GEN.load(std::memory_order_acquire);
  core::Json body = core::Json::object();
  body["refresh"] = s.refresh;
  auto answer = send("POST", s.api_base + "/auth/token/refresh/", text_of(body), std::nullopt);
  std::string fresh;
  if (answer && answer->status >= 200 && answer->status <= 299) {
    auto parsed = core::parse_json(answer->body);
    if (parsed && parsed->is_object())
      if (auto it = parsed->find("access"); it != parsed->end() && it->is_string()) fresh = it->get<std::string>();
  }
  // A refresh that failed leaves the judgement to the backend: the stored token goes.
  if (fresh.empty()) return s.access;
  // The comparison and the save share one lock. forget_in and session_pair_poll bump the
  // generation under the same lock, so neither can slip in between the two.
  std::lock_guard lock(STORE_WRITE);
  // The fresh token is dropped here, not just left unsaved: it belongs to a session that was
  // replaced or forgotten.
  if (SESSION_GEN.load(std::memory_order_acquire) != gen) return std::nullopt;
  s.access = fresh;
  // A token whose expiry cannot be read is stored as expiring now, so it is used for this call and
  // judged again at the next one.
  s.access_exp = jwt_exp(fresh).value_or(now);
  (void)save_to(where, s);  // unsaved, the next call refreshes again
  return fresh;
}

}  // namespace

// ---- account state ------------------------------------------------------------------------

core::Json WhoAmI::to_json() const {
  core::Json o = core::Json::object();
  o["paired"] = paired;
  o["email"] = email;
  o["name"] = name;
  o["account_id"] = account_id;
  o["expires_at"] = expires_at;
  o["expires_in_s"] = expires_in_s;
  o["expired"] = expired;
  o["api_base"] = api_base;
  o["kept"] = kept;
  return o;
}

// The expiry shown is the refresh token's, since that ends the connection; access tokens are
// renewed on the way. With refresh_exp 1000 and now 1300 the seconds left are clamped from -300 to
// 0 and expired is true. The caller fills in kept.
WhoAmI WhoAmI::of(const StoredSession& s, std::int64_t now) {
  WhoAmI w;
  w.paired = true;
  w.email = s.account.email;
  w.name = s.account.name;
  w.account_id = s.account.id;
  w.api_base = s.api_base;
  w.expires_at = s.refresh_exp;
  w.expires_in_s = std::max<std::int64_t>(0, sub_saturating(s.refresh_exp, now));
  w.expired = now >= s.refresh_exp;
  return w;
}

// Answers from the store alone, without asking the backend. Unpaired, it still names the origin a
// pairing would use, when there is one.
std::string who_am_i() {
  try {
    const Location where = backend();
    if (auto s = load_from(where)) {
      WhoAmI w = WhoAmI::of(*s, now_s());
      w.kept = kept_sentence(where);
      return text_of(w.to_json());
    }
    WhoAmI w;
    w.kept = kept_sentence(where);
    auto base = api_base();
    if (base) w.api_base = *base;
    return text_of(w.to_json());
  } catch (const std::exception&) {
    // A literal, so this answer cannot fail in turn while it is being built.
    return R"({"paired":false})";
  }
}

// Works on this computer only: the stored record and the pending pairing go, and no request is
// sent.
std::string session_sign_out() {
  forget_in(backend());
  return R"({"ok":true})";
}

// Turns the page's repeated reports into one event: true then false forgets the session and
// returns true, while false after false, or false as the first report, does nothing.
bool note_web_session(const std::string& window_label, bool signed_in,
                      const std::function<void(std::function<void()>)>& run_forget) {
  if (window_label != "main") return false;
  std::optional<bool> previous;
  {
    std::lock_guard lock(LAST_WEB_LOCK);
    // Read and replaced under one lock, so of two simultaneous "signed out" reports only one sees
    // the earlier true.
    previous = LAST_WEB_SIGNED_IN;
    LAST_WEB_SIGNED_IN = signed_in;
  }
  // An empty optional also compares unequal to true, which covers the first report.
  if (signed_in || previous != true) return false;
  // Decided now; the store (a D-Bus call) is left on the blocking pool.
  auto forget = [] { forget_in(backend()); };
  // A caller that passes run_forget decides where the work runs; an empty function means the
  // runtime's blocking pool.
  if (run_forget) run_forget(forget);
  else core::runtime().spawn_blocking(forget);
  return true;
}

// ---- pairing ------------------------------------------------------------------------------

PollOutcome read_poll(std::uint16_t status, std::string_view body) {
  const core::Json j = parsed_or_null(body);
  const auto str = [&j](const char* key) -> std::optional<std::string> {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  PollOutcome out;
  const auto refused = [&out](const char* message) {
    out.kind = PollOutcome::Kind::Refused;
    out.message = message;
    return out;
  };
  switch (status) {
    case 200: {
      // Any other word, and a body that is not readable JSON, returns the outcome as constructed,
      // so a 200 alone never approves.
      if (str("status") != std::optional<std::string>("approved")) return out;
      auto access = str("access_token");
      auto refresh = str("refresh_token");
      // Both tokens are needed: without the refresh token the session could not outlive its first
      // access token.
      if (!access || !refresh || access->empty() || refresh->empty())
        return refused("The server approved the connection but sent no session.");
      out.kind = PollOutcome::Kind::Approved;
      out.access = std::move(*access);
      out.refresh = std::move(*refresh);
      // The body is known to be an object here, because str found "approved" in it.
      const auto data = j.find("data");
      out.account = Account::from_details(data != j.end() ? *data : core::Json(nullptr));
      return out;
    }
    case 403: return refused("That account is not active.");
    case 404: return refused("That sign-in link is not valid any more. Start again.");
    case 409: return refused("That sign-in link was already used. Start again.");
    case 410: return refused(LINK_TIMED_OUT);
    // Every status not listed lands here, a passing 500 included, and session_pair_poll ends the
    // pairing on any refusal.
    default: return refused("The server could not finish the connection. Try again.");
  }
}

core::Result<std::string> session_pair_start(const Browser& browser) {
  auto origin = api_base();
  if (!origin) return core::err(origin.error());
  auto answer = send("POST", *origin + "/auth/plugin/pair/start/", R"({"client":"desktop"})", std::nullopt);
  if (!answer) return core::err("Could not reach Fenwick to start sign-in. Check the network and try again.");
  if (answer->status == 429) return core::err("Too many sign-in attempts from this network. Wait a minute.");
  if (answer->status < 200 || answer->status > 299)
    return core::err("Fenwick refused to start sign-in. Try again in a moment.");
  auto parsed = core::parse_json(answer->body);
  if (!parsed) return core::err("Fenwick answered sign-in with something this app could not read.");
  const core::Json& j = *parsed;
  const auto str = [&j](const char* key) -> std::string {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string session_id = str("session_id");
  if (session_id.empty()) return core::err("Fenwick did not return a sign-in session.");
  const std::string verify_url = str("verify_url");
  if (verify_url.empty()) return core::err("Fenwick did not return a sign-in link.");
  // Used when the server gives no lifetime that reads as an integer.
  std::int64_t expires_in = 600;
  if (j.is_object())
    if (auto it = j.find("expires_in"); it != j.end())
      if (auto v = core::read_i64(*it)) expires_in = *v;
  // Checked before the pending slot is touched, so a link the browser check turns down leaves an
  // earlier pairing as it was.
  if (auto checked = browser.check(verify_url); !checked) return core::err(checked.error());
  const std::int64_t now = now_s();
  // The origin is kept with the pairing, so polls go to the backend that issued the session id
  // even if the environment changes. The sum saturates because expires_in comes from the server;
  // the final 0 is replaced by a real ticket.
  detail::put_pending({session_id, *origin, now, add_saturating(now, expires_in), 0});
  if (auto opened = browser.open(verify_url); !opened) return core::err(opened.error());
  core::Json o = core::Json::object();
  o["expires_in"] = expires_in;
  o["ok"] = true;
  o["verify_url"] = verify_url;
  return text_of(o);
}

// Asks once per call and leaves the repeating to the caller. A lost connection is returned as an
// error with the pairing still pending, so the next call can ask again.
core::Result<std::string> session_pair_poll() {
  auto p = pending();
  if (!p) return status_none();
  // Taken before the request, for the comparison made under STORE_WRITE below.
  const std::uint64_t gen = SESSION_GEN.load(std::memory_order_acquire);
  if (p->expires_at < now_s()) {
    detail::end_pending(p->ticket);
    return done_refused(LINK_TIMED_OUT);
  }
  core::Json body = core::Json::object();
  body["session_id"] = p->session_id;
  auto answer = send("POST", p->api_base + "/auth/plugin/pair/poll/", text_of(body), std::nullopt);
  if (!answer) return core::err("Lost the connection to Fenwick while signing in.");
  PollOutcome outcome = read_poll(answer->status, answer->body);
  // The pairing this poll asked about was cancelled, replaced or forgotten while it waited:
  // its answer belongs to nobody.
  if (!detail::pending_is(p->ticket)) return status_none();
  if (outcome.kind == PollOutcome::Kind::Pending) {
    core::Json o = core::Json::object();
    o["status"] = "pending";
    o["waited_s"] = sub_saturating(now_s(), p->started_at);
    return text_of(o);
  }
  if (outcome.kind == PollOutcome::Kind::Refused) {
    detail::end_pending(p->ticket);
    return done_refused(outcome.message);
  }
  const std::int64_t now = now_s();
  StoredSession s;
  s.api_base = p->api_base;
  s.access = outcome.access;
  s.refresh = outcome.refresh;
  // An unreadable expiry counts as now. For the access token that brings an early refresh; for the
  // refresh token it means the session has already run out.
  s.access_exp = jwt_exp(s.access).value_or(now);
  s.refresh_exp = jwt_exp(s.refresh).value_or(now);
  s.paired_at = now;
  s.account = outcome.account;
  const Location where = backend();
  {
    std::lock_guard lock(STORE_WRITE);
    // Asked again under the lock, since a cancel or sign-out may have come while backend() looked
    // for the keyring.
    if (SESSION_GEN.load(std::memory_order_acquire) != gen || !detail::pending_is(p->ticket)) return status_none();
    if (auto saved = save_to(where, s); !saved) return core::err(saved.error());
    // A refresh of the session this one replaces must not write its token back over it.
    SESSION_GEN.fetch_add(1, std::memory_order_seq_cst);
  }
  // Ended by ticket, so a pairing started in the meantime stays pending.
  detail::end_pending(p->ticket);
  core::Json o = core::Json::object();
  o["ok"] = true;
  o["status"] = "done";
  o["who"] = WhoAmI::of(s, now).to_json();
  return text_of(o);
}

// Without a ticket whatever is pending goes. A poll still waiting for its answer then finds its
// ticket gone and reports "none".
std::string session_pair_cancel() {
  detail::end_pending(std::nullopt);
  return R"({"ok":true})";
}

// ---- bearer and relayed calls -------------------------------------------------------------

bool refresh_due(std::int64_t access_exp, std::int64_t now) {
  // The margin itself counts as due: with a margin of 60, a token with 60 seconds left is
  // refreshed and one with 61 is not.
  return sub_saturating(access_exp, now) <= REFRESH_MARGIN_S;
}

// Empty both when nothing is stored and when the session has run out; callers that must tell these
// apart load the session themselves.
std::optional<std::string> bearer() {
  const Location where = backend();
  auto s = load_from(where);
  if (!s) return std::nullopt;
  return bearer_for(where, std::move(*s));
}

core::Result<std::string> session_api_post(const std::string& route, const std::string& body) {
  const std::string trimmed(core::trim_unicode(route));
  // The whole route must match, so a missing final slash or an added query is refused before the
  // session is even loaded.
  if (trimmed != ROUTE_BUILD_EDL && trimmed != ROUTE_SCORE)
    return core::err(fmt::format("refused: {} is not a route this app sends a session to.", core::glance(trimmed)));
  const Location where = backend();
  auto s = load_from(where);
  if (!s) return core::err(NOT_PAIRED);
  auto token = bearer_for(where, *s);
  if (!token) return core::err(RUN_OUT);
  // The origin comes from the stored session, not from api_base(), so the token goes back to the
  // backend it was paired with.
  auto answer = send("POST", s->api_base + trimmed, body, token);
  if (!answer) return core::err(UNREACHABLE);
  // A backend refusal is returned as a value with ok false and its status; the body is left out.
  // Core errors are kept for calls that got no answer.
  if (auto worded = read_status(answer->status, "that request"); !worded)
    return cloud_answer(false, answer->status, worded.error(), "");
  return cloud_answer(true, answer->status, "", answer->body);
}

core::Result<std::string> session_verify() {
  const Location where = backend();
  auto s = load_from(where);
  if (!s) return core::err(NOT_PAIRED);
  if (now_s() >= s->refresh_exp) return core::err(RUN_OUT);
  auto token = bearer_for(where, *s);
  if (!token) return core::err(RUN_OUT);
  auto answer = send("GET", s->api_base + "/auth/UserDetails/", "", token);
  if (!answer) return core::err(UNREACHABLE);
  if (auto worded = read_status(answer->status, "this account"); !worded)
    return cloud_answer(false, answer->status, worded.error(), "");
  // An unreadable body gives an empty account, which then matches only a stored account without an
  // email.
  const Account fresh = Account::from_details(parsed_or_null(answer->body));
  core::Json o = core::Json::object();
  o["account"] = fresh.to_json();
  o["api_base"] = s->api_base;
  // Compared without regard to ASCII case. The fresh details are only reported, and the stored
  // record stays unchanged.
  o["matches_store"] = core::ascii_lower(fresh.email) == core::ascii_lower(s->account.email);
  o["ok"] = true;
  o["status"] = answer->status;
  return text_of(o);
}

}  // namespace marlow::session
