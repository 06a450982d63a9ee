// Lets the pages save before they go: when the editor page has armed the flush, a quit of the
// program or a close of the main window first dispatches "marlow:will-quit" in the page with an
// id and a 2000 ms deadline, waits on a thread of its own for `quit_flush_done` with that id from
// that window, and then quits or closes, also when the answer never comes. The Studio page needs
// no arming: its own page always answers, and a GTK close may give it no leaving event of its own,
// so a close of its window and every quit flush it the same way. A quit waits for both pages at
// once. The continuation runs exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/caller.hpp"
#include "core/result.hpp"
#include "platform/webshell.hpp"

namespace marlow::quit_flush {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib::quit_flush";
inline constexpr std::chrono::milliseconds DEADLINE{2000};
inline constexpr const char* STUDIO = "studio";

extern std::atomic<bool> ARMED;
extern std::atomic<bool> CLOSING;
extern std::atomic<bool> QUITTING;
extern std::atomic<std::uint64_t> NEXT_ID;

// The event the page receives for flush `id`.
std::string will_quit_script(std::uint64_t id);

// The command `quit_flush_arm`: only the main window may arm or disarm.
core::Status quit_flush_arm(const core::Caller& caller, bool armed);
// The command `quit_flush_done`: a page's answer for its own window's flush; a stale, repeated or
// unknown id, or one of another window's flush, is ignored.
void quit_flush_done(const core::Caller& caller, std::uint64_t id);

// Starts the flushed quit once (a second request does nothing); the program then exits with 0.
void quit(platform::Webshell& shell);
// A close of the main window: true when the flush takes it over (the caller then keeps the
// window open; the flush destroys it afterwards).
bool take_over_close(platform::Webshell& shell);
// A close of the Studio window: true when the flush takes it over (the caller keeps the window
// open; it is destroyed once its page has saved or the deadline passed). A close while the
// program quits is swallowed: the quit's flush covers the window.
bool take_over_studio_close(platform::Webshell& shell);
// The flush itself: tells the armed main page and an open Studio page, waits at most DEADLINE
// for them off the calling thread, then runs the continuation (at once when neither is there).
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
