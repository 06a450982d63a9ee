/*
 * Adds up traffic counters for the whole process in one ledger and turns them into the JSON
 * traffic report. record() feeds the session tally and, once pass_begin() has named a pass, the
 * pass tally as well. A caller keeps a session_total() snapshot and later hands since() of it to
 * report(), which sets that difference beside the pass and the session. Refusal::json() wraps the
 * same report in a failed answer.
 */
#include "studio/sound_ledger.hpp"

#include <mutex>

namespace marlow::studio {

namespace {

constexpr std::string_view REPORT_LABEL =
    "Counts only the traffic that Marlow's own native code originates for sound calls.";
constexpr std::string_view NOT_COUNTED[] = {
    "anything the wrapped web window fetches: that traffic is WebKit's, not this module's",
    "the helper programs (ffmpeg, whisper and the native analysis tools): they open their own connections",
    "what the server spends on its own index while answering a nomination",
    "TLS, HTTP headers and retries: these are body bytes, not wire bytes",
};

struct Ledger {
  std::mutex mu;
  Moved session;
  std::optional<std::string> pass_name;
  Moved pass;
};

Ledger& ledger() {
  static Ledger* l = new Ledger();  // never destroyed: sound calls may still record at exit
  return *l;
}

void add(Moved& to, const Moved& t) {
  to.calls += t.calls;
  to.sent_bytes += t.sent_bytes;
  to.received_bytes += t.received_bytes;
  to.fetched_files += t.fetched_files;
  to.fetched_bytes += t.fetched_bytes;
}

// The counters are unsigned, so a plain subtraction would wrap: less(5, 3) gives 2, and less(3, 5)
// gives 0 instead of a number near 2^64.
std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

Moved Moved::since(const Moved& earlier, const Moved& later) {
  return {less(later.calls, earlier.calls), less(later.sent_bytes, earlier.sent_bytes),
          less(later.received_bytes, earlier.received_bytes), less(later.fetched_files, earlier.fetched_files),
          less(later.fetched_bytes, earlier.fetched_bytes)};
}

core::Json Moved::to_json() const {
  core::Json j = core::Json::object();
  j["calls"] = calls;
  j["fetched_bytes"] = fetched_bytes;
  j["fetched_files"] = fetched_files;
  j["received_bytes"] = received_bytes;
  j["sent_bytes"] = sent_bytes;
  return j;
}

Moved session_total() {
  std::lock_guard lock(ledger().mu);
  return ledger().session;
}

void record(const Moved& tally) {
  Ledger& l = ledger();
  // Both tallies change under one lock, so report() cannot see a call in the session that is still
  // absent from the pass.
  std::lock_guard lock(l.mu);
  add(l.session, tally);
  if (l.pass_name) add(l.pass, tally);
}

Moved since(const Moved& start) { return Moved::since(start, session_total()); }

void pass_begin(std::string name) {
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  l.pass_name = std::move(name);
  l.pass = {};
}

core::Json report(const Moved& this_call) {
  Ledger& l = ledger();
  std::optional<std::string> pass_name;
  Moved pass;
  Moved session;
  {
    // The three values are copied as one consistent snapshot, and the JSON is built after the lock
    // is released so that other calls can record meanwhile.
    std::lock_guard lock(l.mu);
    pass_name = l.pass_name;
    pass = l.pass;
    session = l.session;
  }
  core::Json j = core::Json::object();
  j["label"] = REPORT_LABEL;
  core::Json nc = core::Json::array();
  for (auto s : NOT_COUNTED) nc.push_back(s);
  j["not_counted"] = std::move(nc);
  core::Json p = core::Json::object();
  p["moved"] = pass.to_json();
  // Null until the first pass begins; the pass tally is all zeros until then.
  p["name"] = pass_name ? core::Json(*pass_name) : core::Json(nullptr);
  j["pass"] = std::move(p);
  j["session"] = session.to_json();
  j["this_call"] = this_call.to_json();
  return j;
}

core::Json Refusal::json(const Moved& this_call) const {
  core::Json j = core::Json::object();
  j["bytes"] = report(this_call);
  j["message"] = message;
  j["ok"] = false;
  j["reason"] = code;
  return j;
}

}  // namespace marlow::studio
