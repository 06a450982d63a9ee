// The main page's busy state as the page reports it: whether it is busy, its running uploads,
// exports, Canvas runs and Live sessions, the couplings its handshake bound and the menu command
// last handed to it. Reports from any window but "main" change nothing. The leave guards read
// it, with the native exports in flight and the editor's downloads the web view is writing,
// before the program quits, the main window closes or a page reloads, and ask the user first
// when work would be lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "platform/webshell.hpp"

namespace marlow::editor_state {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib::editor_state";
inline constexpr std::uint32_t COUNT_MAX = 10000;

extern std::atomic<bool> BUSY;
extern std::atomic<std::uint32_t> UPLOADS;
extern std::atomic<std::uint32_t> EXPORTS;
extern std::atomic<std::uint32_t> CANVAS;
extern std::atomic<std::uint32_t> LIVE;
extern std::atomic<std::uint32_t> LIVE_RATE;
// The editor window's downloads the web view is writing now (shell/downloads). Not the page's
// count: a download goes on across the page's loads, so a page load does not reset it.
extern std::atomic<std::uint32_t> DOWNLOADS;
extern std::atomic<bool> PROMPTING;
extern std::atomic<bool> COMMANDS_BOUND;
extern std::atomic<bool> MARKERS_BOUND;

// A count in report data: a non-negative JSON integer, at most COUNT_MAX; anything else 0.
std::uint32_t read_count(const core::Json& data, const char* key);

// "desktop-handshake-busy": the page's counts of running work.
void note_busy(const std::string& window_label, const core::Json& data);
// "desktop-handshake": which couplings the page bound.
void note_handshake(const std::string& window_label, const core::Json& data);
// "desktop-handshake-command": the page's answer to a handed-over menu command. The name of a
// command the page did not take within 2 s, whose native fallback then runs; nothing otherwise.
std::optional<std::string> note_command(const std::string& window_label, const core::Json& data,
                                        std::chrono::steady_clock::time_point now);
// The editor command just handed to the main page (the menu's routing).
void set_pending(const std::string& name, std::chrono::steady_clock::time_point now);
// Forgets the pending command when it is this one.
void clear_pending(const std::string& name);

// The main page starts loading or its window goes: every count and flag back to zero, and the
// export tracker's page counts with them.
void reset();

enum class Leave { Quit = 0, Close = 1, Reload = 2 };

// The counts one leave weighs: u uploads, e exports, c Canvas runs, l Live sessions, d downloads.
struct Counts {
  std::uint32_t uploads = 0;
  std::uint32_t exports = 0;
  std::uint32_t canvas = 0;
  std::uint32_t live = 0;
  std::uint32_t downloads = 0;
  // One sentence for n: the singular text for 1, else the plural with "{n}" replaced.
  static std::string lines(std::uint32_t n, const std::string& singular, const std::string& plural);
};

struct Snapshot {
  bool busy = false;
  std::uint32_t uploads = 0, exports = 0, canvas = 0, live = 0;
  std::size_t native_exports = 0;
  std::uint32_t downloads = 0;
};
Snapshot snapshot();

struct Alert {
  std::string title;
  std::string message;
  std::string keep_button;   // "Keep Working", the default
  std::string leave_button;  // "Quit Anyway", "Close Anyway", "Reload Anyway"
};

// The alert a leave of this kind asks with, or nothing when nothing would be lost.
std::optional<Alert> leave_alert(Leave kind, const Snapshot& s);
// Whether the guards of quit and close may go on without asking at all.
bool guard_quiet(const Snapshot& s);

// Asks (once at a time) whether to leave; `done` hears true to go ahead, false to stay.
void confirm_leave_while_busy(platform::Webshell& shell, Leave kind, std::function<void(bool)> done);

// The quit request (the menu's Quit, the desktop's own): asks when work would be lost, then
// hands over to the quit flush.
void guarded_quit(platform::Webshell& shell);
// A close request of the main window: true keeps it open for now (the guard then closes it
// itself when the user agrees, or the quit flush does).
bool guarded_close(platform::Webshell& shell);

}  // namespace marlow::editor_state
