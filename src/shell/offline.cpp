#include "shell/offline.hpp"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "assets/asset_bundle.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "shell/page_scripts.hpp"

namespace marlow::offline {

std::atomic<std::uint64_t> NAV_SEQ{0};
std::atomic<std::uint64_t> NAV_DONE{0};

namespace {

constexpr std::string_view LOCAL_HOSTS[] = {"localhost", "127.0.0.1", "::1", "0:0:0:0:0:0:0:1"};

// Why the card went up, as the card logs it (the reason of its "offline-offline" event).
constexpr const char* RELOAD_REFUSED = "reload refused: the host does not answer";
constexpr const char* LOAD_STALLED = "load stalled: the host does not answer";
constexpr const char* LOAD_FAILED = "load failed: ";

std::mutex probe_mu;
Probe probe_override;

// The address each window's engine last decided to go to, until a load starts or finishes there.
std::mutex decided_mu;
std::map<std::string, std::string> decided;

// Probe threads outlive nothing they touch: once the program has left its loop they draw and
// reload nothing.
std::mutex shell_mu;
bool shell_ended = false;

template <typename F>
void with_live_shell(F f) {
  std::lock_guard lock(shell_mu);
  if (!shell_ended) f();
}

Probe current_probe() {
  std::lock_guard lock(probe_mu);
  if (probe_override) return probe_override;
  return reachable;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text after "http://" or "https://" (exact, case-sensitive); nothing for other texts.
std::optional<std::string_view> after_scheme(std::string_view url) {
  for (std::string_view prefix : {"http://", "https://"})
    if (url.substr(0, prefix.size()) == prefix) return url.substr(prefix.size());
  return std::nullopt;
}

std::string json_string(std::string_view text) {
  try {
    return core::Json(std::string(text)).dump();
  } catch (...) {
    return "\"\"";  // not valid UTF-8
  }
}

void draw_card(platform::Webshell& shell, const std::string& label, const std::string& url, std::string_view reason) {
  const std::string module = card_module();
  if (module.empty()) {
    core::log(LOG_TARGET, core::Level::Error, "offline: could not draw the card: {}", "this build has no card module");
    return;
  }
  if (!shell.eval_script(label, card_script(module, url, reason)))
    core::log(LOG_TARGET, core::Level::Error, "offline: could not draw the card: {}", "the window is gone");
}

// The watchdog's card asked for and not on screen yet: the log line that says it is shown, once,
// when the first main-page load that started after the asking finishes (the card's own; the load
// it stopped never finishes after it), or after CARD_SHOWN_PATIENCE should none.
struct AskedCard {
  std::uint64_t asked_at = 0;  // NAV_SEQ when it was asked for
  std::function<void()> tell;
};
std::mutex card_mu;
std::optional<AskedCard> asked_card;

// The card as the window's own page at `url`, for a load that stalled: the pending navigation
// stops and the engine paints the card (a script drawn into the page being left would not be
// shown while the load is pending). Try again then loads `url`.
void show_card_page(platform::Webshell& shell, const std::string& label, const std::string& url,
                    std::string_view reason) {
  const std::string module = card_module();
  if (module.empty()) {
    core::log(LOG_TARGET, core::Level::Error, "offline: could not draw the card: {}", "this build has no card module");
    return;
  }
  const std::string shown_url = core::origin_and_path(url);
  core::log(LOG_TARGET, core::Level::Info, "offline: {} did not load and does not answer; putting up Marlow's card",
            shown_url);
  auto told = std::make_shared<std::atomic<bool>>(false);
  auto tell = [told,
               line = fmt::format("offline: {} did not load and does not answer; showing Marlow's card", shown_url)] {
    if (!told->exchange(true)) core::log(LOG_TARGET, core::Level::Warn, "{}", line);
  };
  {
    std::lock_guard lock(card_mu);
    asked_card = AskedCard{NAV_SEQ.load(), tell};
  }
  if (!shell.show_page(label, failure_page(module, url, reason), url)) {
    core::log(LOG_TARGET, core::Level::Error, "offline: could not draw the card: {}", "the window is gone");
    std::lock_guard lock(card_mu);
    asked_card.reset();
    return;
  }
  const bool watched = core::runtime().spawn_thread("offline-card", [told, tell](const std::stop_token& stop) {
    if (!core::pause_unless_stopped(stop, CARD_SHOWN_PATIENCE) || told->load()) return;
    core::log(LOG_TARGET, core::Level::Warn, "offline: the card's page did not finish loading in {} s",
              CARD_SHOWN_PATIENCE.count());
    tell();
  });
  if (!watched) tell();
}

void reload_now(platform::Webshell& shell, const std::string& label) {
  if (auto error = shell.reload(label)) core::log(LOG_TARGET, core::Level::Error, "reload: {}", *error);
}

std::string window_url(platform::Webshell& shell, const std::string& label) {
  return shell.window_url(label).value_or(std::string());
}

}  // namespace

bool sim_enabled() {
  const char* v = std::getenv(NET_SIM_VAR);
  return v && std::string_view(v) == "1";
}

bool is_remote_page(std::string_view url) {
  auto rest = after_scheme(url);
  if (!rest) return false;
  std::string_view authority = rest->substr(0, rest->find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']', 1);
    host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return false;
  const std::string lower = ascii_lower(host);
  for (auto local : LOCAL_HOSTS)
    if (lower == local) return false;
  return !lower.ends_with(".localhost");
}

std::string origin_of(std::string_view url) {
  auto rest = after_scheme(url);
  if (!rest) return {};
  const std::string_view authority = rest->substr(0, rest->find_first_of("/?#"));
  if (authority.empty()) return {};
  return std::string(url.substr(0, url.size() - rest->size())) + std::string(authority);
}

std::string origin_prelude(std::string_view url) {
  return "window.__MARLOW_RESCUE_ORIGIN__ = " + json_string(origin_of(url)) +
         ";\nif (typeof window.__MARLOW_LIVE_DOC__ !== 'boolean') { window.__MARLOW_LIVE_DOC__ = "
         "!!window.__marlowOfflineWatcher; }";
}

std::string wrap_module(std::string_view module) {
  return "(function(){ var module, exports;\n" + std::string(module) + "\n})();";
}

std::string card_script(std::string_view module, std::string_view url, std::string_view reason) {
  // The window's first, empty document has no address of its own: the rescue goes back to this one.
  const std::string href = after_scheme(url) ? std::string(url) : std::string();
  return wrap_module(module) + "\n" + origin_prelude(url) + "\nwindow.__MARLOW_RESCUE_HREF__ = " + json_string(href) +
         ";\nwindow.__MARLOW_RESCUE_REASON__ = " + json_string(core::to_valid_utf8(reason)) + ";\n" +
         page_scripts::OFFLINE_RESCUE;
}

std::string exact_script_literal(std::string_view text) {
  // A JavaScript string literal that reads back as the UTF-8 `text`, character for character: quotes, backslashes,
  // control characters, the two line separators and every character the markup around a script
  // reads ("<", ">", "&") are written as escapes, so no end tag, comment or entity can form.
  std::string out = "\"";
  out.reserve(text.size() + text.size() / 8 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string failure_page(std::string_view module, std::string_view url, std::string_view reason) {
  // The card's code goes in as text and becomes a script of its own: nothing the markup does to a
  // script element's contents can change it, and the element holds only this short loader.
  const std::string loader = "(function(){ var s = document.createElement('script'); s.textContent = " +
                             exact_script_literal(card_script(module, url, reason)) +
                             "; (document.head || document.documentElement).appendChild(s); })();";
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Marlow</title><style>html,body{margin:0;"
         "height:100%;background:#0A0A0A}</style></head><body><script>" +
         loader + "</script></body></html>";
}

std::string card_module() {
  auto module = asset_bundle::plain_copy(asset_bundle::embedded(), CARD_MODULE);
  return module ? std::string(*module) : std::string();
}

bool reachable(const std::string& url) {
  if (!core::http_url_allowed(url)) return false;
  std::atomic<bool> cancel{false};
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // The client waits in short steps; this cuts the whole probe, head included, at the time-out.
  std::thread timer([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, PROBE_TIMEOUT, [&] { return done; })) cancel = true;
  });
  core::HttpRequest request;
  request.url = url;
  request.connect_timeout = PROBE_TIMEOUT;
  const bool answered = core::HttpStream::open(request, &cancel).ok();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  timer.join();
  return answered;
}

void set_probe_for_tests(Probe probe) {
  std::lock_guard lock(probe_mu);
  probe_override = std::move(probe);
}

bool watchdog_fires(std::uint64_t seq, const std::string& url, const Probe& probe) {
  if (NAV_DONE.load() >= seq) return false;
  if (NAV_SEQ.load() != seq) return false;
  if (!is_remote_page(url)) return false;
  return !probe(url);
}

void reload_or_card(platform::Webshell& shell, const std::string& label) {
  const std::string url = window_url(shell, label);
  if (!is_remote_page(url)) {
    reload_now(shell, label);
    return;
  }
  // The probe waits at most its time-out; the quit waits for it and the shell's end keeps it off
  // the window.
  const bool started =
      core::runtime().spawn_thread("offline-probe", [&shell, label, url, probe = current_probe()](std::stop_token) {
        const bool answers = probe(url);
        with_live_shell([&] {
          if (answers) {
            reload_now(shell, label);
            return;
          }
          core::log(LOG_TARGET, core::Level::Warn, "offline: refusing to reload into a host that is not answering");
          draw_card(shell, label, url, RELOAD_REFUSED);
        });
      });
  if (!started) core::log(LOG_TARGET, core::Level::Warn, "offline: no probe before the reload; the window stays");
}

void note_navigation_decided(const std::string& label, const std::string& url) {
  std::lock_guard lock(decided_mu);
  decided[label] = url;
}

std::string take_starting_address(platform::Webshell& shell, const std::string& label) {
  {
    std::lock_guard lock(decided_mu);
    if (auto it = decided.find(label); it != decided.end()) {
      std::string url = std::move(it->second);
      decided.erase(it);
      return url;
    }
  }
  // A page the window reads itself without a navigation decision (an alternate page in place of
  // a failed load).
  return window_url(shell, label);
}

void note_load_started(platform::Webshell& shell, const std::string& label) {
  const std::uint64_t seq = NAV_SEQ.fetch_add(1) + 1;
  // The window's own address still names the page being left when the page started the
  // navigation itself; the engine's decision names where it goes.
  const std::string url = take_starting_address(shell, label);
  const bool started = core::runtime().spawn_thread("offline-watch", [&shell, label, url, seq, probe = current_probe()](
                                                                         const std::stop_token& stop) {
    // A quit ends the wait: no card is drawn into a closing window.
    if (!core::pause_unless_stopped(stop, WATCHDOG_DELAY)) return;
    core::log(LOG_TARGET, core::Level::Debug, "offline: watchdog of navigation {} to {} awake (finished {}, newest {})",
              seq, core::origin_and_path(url), NAV_DONE.load(), NAV_SEQ.load());
    if (!watchdog_fires(seq, url, probe)) return;
    with_live_shell([&] { show_card_page(shell, label, url, LOAD_STALLED); });
  });
  if (!started) core::log(LOG_TARGET, core::Level::Warn, "offline: no watchdog for navigation {}", seq);
}

void shell_ending() {
  std::lock_guard lock(shell_mu);
  shell_ended = true;
}

void note_load_finished() {
  const std::uint64_t seq = NAV_SEQ.load();
  NAV_DONE.store(seq);
  std::function<void()> tell;
  {
    std::lock_guard lock(card_mu);
    if (asked_card && seq > asked_card->asked_at) {
      tell = std::move(asked_card->tell);
      asked_card.reset();
    }
  }
  if (tell) tell();
  // A decision no load followed (a download, a navigation given up) names no later load.
  std::lock_guard lock(decided_mu);
  decided.clear();
}

std::optional<std::string> page_for_failed_load(const platform::LoadFailure& failure) {
  if (!after_scheme(failure.url)) return std::nullopt;
  const std::string module = card_module();
  if (module.empty()) return std::nullopt;
  core::log(LOG_TARGET, core::Level::Warn, "offline: {} could not load ({}); showing Marlow's card",
            core::origin_and_path(failure.url), failure.error);
  return failure_page(module, failure.url, std::string(LOAD_FAILED) + failure.error);
}

}  // namespace marlow::offline
