#include "studio/sound_ledger.hpp"

#include <mutex>

namespace marlow::sound {

namespace {

constexpr std::string_view REPORT_LABEL =
    "Only traffic that Marlow's own code sends and receives for sound calls is counted here.";
constexpr std::string_view NOT_COUNTED[] = {
    "Traffic the web window makes by itself (the editor page's own requests) is not counted.",
    "Child programs that open their own connections are not counted.",
    "What the server spends on its own index while answering a nomination is not counted.",
    "Protocol overhead such as TLS, headers and retries is not counted: only body bytes are.",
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
  j["sent_bytes"] = sent_bytes;
  j["received_bytes"] = received_bytes;
  j["fetched_files"] = fetched_files;
  j["fetched_bytes"] = fetched_bytes;
  return j;
}

Moved session_total() {
  std::lock_guard lock(ledger().mu);
  return ledger().session;
}

void record(const Moved& tally) {
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  add(l.session, tally);
  if (l.pass_name) add(l.pass, tally);
}

void open_pass(std::string name) {
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  l.pass_name = std::move(name);
  l.pass = {};
}

void close_pass() {
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  l.pass_name.reset();
  l.pass = {};
}

core::Json report(const Moved& this_call) {
  Ledger& l = ledger();
  std::optional<std::string> pass_name;
  Moved pass;
  Moved session;
  {
    std::lock_guard lock(l.mu);
    pass_name = l.pass_name;
    pass = l.pass;
    session = l.session;
  }
  core::Json j = core::Json::object();
  j["label"] = REPORT_LABEL;
  j["this_call"] = this_call.to_json();
  core::Json p = core::Json::object();
  p["name"] = pass_name ? core::Json(*pass_name) : core::Json(nullptr);
  p["moved"] = pass.to_json();
  j["pass"] = std::move(p);
  j["session"] = session.to_json();
  core::Json nc = core::Json::array();
  for (auto s : NOT_COUNTED) nc.push_back(s);
  j["not_counted"] = std::move(nc);
  return j;
}

core::Json Refusal::json(const Moved& this_call) const {
  core::Json j = core::Json::object();
  j["ok"] = false;
  j["reason"] = code;
  j["message"] = message;
  j["bytes"] = report(this_call);
  return j;
}

}  // namespace marlow::sound
