// Lets the editor page save before it goes: when the page has armed the flush, a quit of the
// program or a close of the main window first dispatches "marlow:will-quit" in the page with an
// id and a 2000 ms deadline, waits on a thread of its own for `quit_flush_done` with that id,
// and then quits or closes, also when the answer never comes. The continuation runs exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "account/crash_reports.hpp"
#include "core/result.hpp"
#include "platform/webshell.hpp"

namespace marlow::quit_flush {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib::quit_flush";
inline constexpr std::chrono::milliseconds DEADLINE{2000};

extern std::atomic<bool> ARMED;
extern std::atomic<bool> CLOSING;
extern std::atomic<bool> QUITTING;
extern std::atomic<std::uint64_t> NEXT_ID;

// The event the page receives for flush `id`.
std::string will_quit_script(std::uint64_t id);

// The command `quit_flush_arm`: only the main window may arm or disarm.
core::Status quit_flush_arm(const crash_reports::Caller& caller, bool armed);
// The command `quit_flush_done`: the page's answer; a stale, repeated or unknown id is ignored.
void quit_flush_done(std::uint64_t id);

// Starts the flushed quit once (a second request does nothing); the program then exits with 0.
void quit(platform::Webshell& shell);
// A close of the main window: true when the flush takes it over (the caller then keeps the
// window open; the flush destroys it afterwards).
bool take_over_close(platform::Webshell& shell);
// The flush itself: tells the page, waits at most DEADLINE off the calling thread, then runs
// the continuation (at once when the flush is not armed or the page cannot be told).
void run_then(platform::Webshell& shell, std::function<void()> continuation);
// How long the waiter really waits (DEADLINE unless a test changes it); the page is always told
// DEADLINE.
void set_wait_for_tests(std::chrono::milliseconds wait);
// Drops the waiting answer channel when it belongs to `id`.
void clear_pending(std::uint64_t id);
// A main page load: the flush is disarmed (a waiting flush still ends by its deadline).
void disarm_on_page_load();
// The event loop has ended: a flush still waiting (cut short by a second signal) is dropped
// and never runs its continuation.
void loop_ended();

}  // namespace marlow::quit_flush
