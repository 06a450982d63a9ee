// Keeps the engine's own error page away from the editor: decides whether a page is remote,
// probes whether its host answers (never on the main thread), reloads only into a host that
// answers and otherwise draws the offline card into the page; watches every main-page load and
// draws the card when a remote load has neither finished nor answered after 12 seconds; and
// puts a page holding the card in place of a top-frame load that failed. Owns the main page's
// navigation counters. The watchdog's card is logged as shown once its own page has loaded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webshell.hpp"

namespace marlow::offline {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib::offline";
inline constexpr std::chrono::seconds WATCHDOG_DELAY{12};
inline constexpr std::chrono::seconds PROBE_TIMEOUT{5};
// How long the log waits for the card's page to take the window's place before it says the card
// is shown all the same.
inline constexpr std::chrono::seconds CARD_SHOWN_PATIENCE{20};
inline constexpr const char* CARD_MODULE = "offline-card.js";
inline constexpr const char* NET_SIM_VAR = "MARLOW_NET_SIM";

// Main-page navigations started, and the NAV_SEQ value at the last one that finished.
extern std::atomic<std::uint64_t> NAV_SEQ;
extern std::atomic<std::uint64_t> NAV_DONE;

// True only when MARLOW_NET_SIM is exactly "1".
bool sim_enabled();

// An http(s) page on a host that is not this machine's loopback name.
bool is_remote_page(std::string_view url);
// "scheme://authority" of an http or https address; empty otherwise.
std::string origin_of(std::string_view url);
// The two statements that tell the rescue install what to probe and whether the document is live.
std::string origin_prelude(std::string_view url);

// The page modules wrapped so that they publish their global even where a page has a module object.
std::string wrap_module(std::string_view module);
// The card module, the prelude of `url` and the rescue install, as one script; the card logs
// `reason` as why it went up.
std::string card_script(std::string_view module, std::string_view url, std::string_view reason);
// A JavaScript string literal that reads back exactly as `text` and holds no "<", ">" or "&".
std::string exact_script_literal(std::string_view text);
// A page that holds only the card, for a top-frame load of `url` that failed: its one script
// element carries the card script as an exact literal and runs it as a script of its own.
std::string failure_page(std::string_view module, std::string_view url, std::string_view reason);
// The card module as the bundle has it; empty when this build has none.
std::string card_module();

// True when an HTTP request to `url` gets any answer within PROBE_TIMEOUT; blocks.
bool reachable(const std::string& url);

// The probe, replaceable by tests.
using Probe = std::function<bool(const std::string& url)>;
void set_probe_for_tests(Probe probe);

// Whether the watchdog of navigation `seq` draws the card: the load has not finished, no newer
// one started, the page is remote and its host does not answer (asked last, only when needed).
bool watchdog_fires(std::uint64_t seq, const std::string& url, const Probe& probe);

// Reloads the window's page, but never into a remote host that does not answer: that host gets
// the card instead. Returns at once; a remote page is probed on a thread of its own.
void reload_or_card(platform::Webshell& shell, const std::string& label);

// The engine decided to let the window's page go to `url`: the next load there watches that address.
void note_navigation_decided(const std::string& label, const std::string& url);
// The address of the load starting in the window now: the last decided one (consumed), or the
// window's own address when nothing was decided since the last load.
std::string take_starting_address(platform::Webshell& shell, const std::string& label);

// A new main-page navigation: counted, and watched for WATCHDOG_DELAY. Returns at once.
void note_load_started(platform::Webshell& shell, const std::string& label);
// The main page's load finished.
void note_load_finished();

// The program left its loop: probe threads still sleeping touch no window afterwards.
void shell_ending();

// The page to show in place of a failed top-frame load of the main window: the card, for an http
// or https address; nothing (the engine's page) for anything else.
std::optional<std::string> page_for_failed_load(const platform::LoadFailure& failure);

}  // namespace marlow::offline
