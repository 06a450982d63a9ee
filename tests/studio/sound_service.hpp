// The scripted sound service the sound tests talk to: a real HTTPS server on 127.0.0.1, scripted
// by each test and reached as the maker's backend host through the test build's connect map, and
// the running program (headless) with its session paired through the store file, whose commands
// are called the way a local page calls them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account/session.hpp"
#include "config/build_options.hpp"
#include "core/json.hpp"
#include "studio/sound_client.hpp"
#include "support/loopback_tls.hpp"
#include "support/maker_backend.hpp"

namespace sound_service {

using namespace marlow;
namespace fs = std::filesystem;

inline const std::string DOMAIN = build_options::MAKER_DOMAIN;
inline const std::string& HOST = testkit::MAKER_HOST;
inline const std::string& OTHER = testkit::MAKER_OTHER_HOST;
inline const std::string& ORIGIN = testkit::MAKER_ORIGIN;

struct Seen {
  std::string method, target, body, authorization, content_type;
  std::map<std::string, std::string> headers;  // every header, names lower-cased
  std::string line() const { return fmt::format("{} {} {} {} {}", method, target, authorization, content_type, body); }
};

using Script = std::function<void(const Seen&, testkit::TlsConnection&)>;

inline Script reply(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return [=](const Seen&, testkit::TlsConnection& c) { c.respond(status, headers, body); };
}

// The n-th request (from 0) gets the n-th script; later ones the last.
inline Script in_turn(std::vector<Script> scripts) {
  auto n = std::make_shared<std::atomic<std::size_t>>(0);
  return [scripts = std::move(scripts), n](const Seen& s, testkit::TlsConnection& c) {
    const std::size_t i = std::min(n->fetch_add(1), scripts.size() - 1);
    scripts[i](s, c);
  };
}

// The scripted sound service (the paired backend), another host of the maker's domain that counts
// what reaches it, and the environment that points the program at them.
class Service {
 public:
  Service() : hosts_([this](const testkit::SeenRequest& r, testkit::TlsConnection& c) { serve(r, c); }) {}

  // How the service answers, by path ("" for any path not named).
  void on(const std::string& path, Script script) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(script);
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : seen_) out.push_back(s.line());
    return out;
  }
  std::uint64_t seen_body_bytes() const {
    std::lock_guard lock(mu_);
    std::uint64_t n = 0;
    for (const auto& s : seen_) n += s.body.size();
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
    routes_.clear();
    reading_ = nullptr;
  }
  std::size_t other_requests() const { return hosts_.other_requests(); }
  // Called on the server's thread as each request body comes in: the target and the bytes read so far.
  void while_reading(std::function<void(const std::string&, std::uint64_t)> hook) {
    std::lock_guard lock(mu_);
    reading_ = std::move(hook);
  }
  testkit::LoopbackTls& server() { return hosts_.server(); }

 private:
  void serve(const testkit::SeenRequest& r, testkit::TlsConnection& c) {
    Seen s{r.method, r.target, "", r.header("authorization"), r.header("content-type"), r.headers};
    const std::string length = r.header("content-length");
    std::function<void(const std::string&, std::uint64_t)> reading;
    {
      std::lock_guard lock(mu_);
      reading = reading_;
    }
    if (!length.empty())
      c.read_body(std::stoull(length), [&](std::string_view p) {
        s.body.append(p);
        if (reading) reading(s.target, s.body.size());
      });
    Script script;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      auto it = routes_.find(r.target);
      if (it == routes_.end()) it = routes_.find("");
      if (it != routes_.end()) script = it->second;
    }
    if (script) script(s, c);
    else c.respond(404, {}, "{}");
  }

  mutable std::mutex mu_;
  std::map<std::string, Script> routes_;
  std::function<void(const std::string&, std::uint64_t)> reading_;
  std::vector<Seen> seen_;
  testkit::MakerHosts hosts_;  // last: its servers stop before what they use goes
};

// The running program (headless) with its session kept in a file of the test's HOME.
struct Program : testkit::PairedProgram {
  void pair(const std::string& origin = ORIGIN) {
    session::StoredSession s;
    s.api_base = origin;
    s.access = "the-access-token";
    s.refresh = "the-refresh-token";
    s.access_exp = session::now_s() + 30 * 86400;
    s.refresh_exp = session::now_s() + 60 * 86400;
    s.paired_at = session::now_s();
    save(s);
  }
};

// The answer without its traffic report, which the tests look at apart.
inline std::string without_bytes(const std::string& text) {
  auto j = core::parse_json(text);
  if (!j || !j->is_object()) return "not an object: " + text;
  j->erase("bytes");
  return core::dump_compact(*j);
}

inline core::Json this_call(const std::string& text) {
  auto j = core::parse_json(text);
  if (!j || !j->is_object() || !j->contains("bytes")) return nullptr;
  return (*j)["bytes"]["this_call"];
}

inline std::string outcome(const studio::Outcome<studio::Answer>& r) {
  if (!r) return r.error().code + ": " + r.error().message;
  return fmt::format("answer {} {}", r->status, r->body);
}

inline const std::string OFFLINE_AT_ORIGIN =
    "offline: Marlow could not reach " + ORIGIN +
    ". Nothing was sent. The pass can finish without sound, and the unplaced events retry when the connection is back.";
inline const std::string NOT_PAIRED =
    "Studio is not signed in to Fenwick on this computer, so it cannot ask for sounds. Connect this device from the "
    "Studio "
    "account panel and run the pass again.";

}  // namespace sound_service
