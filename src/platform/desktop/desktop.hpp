// The desktop's own services that stand where the program asks for keep-awake, launcher
// progress and a finish notification: a suspend inhibitor of the session (the desktop portal's,
// else the GNOME session manager's, else PowerManagement's) with logind's idle lock beside it,
// the launcher-entry signal docks and panels listen to, and the notification server through
// libnotify. Every call returns at once: the work runs in order on one thread of this module, on
// connections of its own, so a slow, missing or vanishing bus never holds up or ends a caller.
// Without a session bus each call does nothing and says so in the log once.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace marlow::platform::desktop {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib::desktop";

// Holds (on) or lets go of (off) the inhibitors of automatic suspend; the display may still
// blank and lock. Each inhibitor taken is released exactly once; repeated calls with the same
// state change nothing.
void keep_awake(bool on, const std::string& reason);

// The progress bar on the program's launcher icon: shown with a fraction from 0 to 1, or hidden.
void launcher_progress(bool shown, double fraction);

// Whether a notification server answers on the session bus; the answer comes on the module's
// thread.
void ask_notification_server(std::function<void(bool present)> answer);

// Shows a notification that replaces the previous one with the same id. `failed` runs (on the
// module's thread) when no server took it.
void notify(const std::string& id, const std::string& title, const std::string& body, std::function<void()> failed);

// Shows a file selected in the desktop's file manager (its FileManager1 service). `not_shown`
// runs (on the module's thread) when no file manager took it, `shown` when one did.
void show_in_file_manager(const std::string& file_uri, std::function<void()> not_shown,
                          std::function<void()> shown = {});

// The power-profiles daemon's active profile ("power-saver", "balanced", "performance") on the
// system bus, asked on the calling thread with a half-second limit; none without the daemon.
std::optional<std::string> active_power_profile();

// Waits until everything asked so far has been done (tests and the end of the program).
void drain();

}  // namespace marlow::platform::desktop
