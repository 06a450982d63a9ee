#include "platform/desktop/desktop.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <libnotify/notify.h>

#include "core/log.hpp"
#include "core/paths.hpp"

namespace marlow::platform::desktop {
namespace {

constexpr int CALL_TIMEOUT_MS = 3000;
// What the session manager calls idle: the session would otherwise be marked idle (and suspend).
constexpr guint32 SESSION_INHIBIT_IDLE = 8;
constexpr const char* LAUNCHER_PATH = "/com/canonical/unity/launcherentry/marlow";

// One thread, one queue: D-Bus work in the order it was asked for.
class Worker {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.notify_all();
  }
  void drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  std::thread thread_;
};

Worker& worker() {
  // Never destroyed: its thread may still be parked when the program ends.
  static auto* w = new Worker();
  return *w;
}

// Everything below runs on the worker thread only.
struct State {
  bool held = false;
  int login_fd = -1;
  std::optional<guint32> session_cookie;
  NotifyNotification* notification = nullptr;
  bool notify_ready = false;
  bool said_no_bus = false;
};
State& state() {
  static auto* s = new State();
  return *s;
}

GDBusConnection* bus(GBusType type) {
  // Without an address there is nothing to find; a guess could start a bus of its own.
  if (type == G_BUS_TYPE_SESSION && !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    if (!state().said_no_bus) {
      state().said_no_bus = true;
      core::log(LOG_TARGET, core::Level::Info, "[mac-work] no session bus: desktop services are off");
    }
    return nullptr;
  }
  GError* error = nullptr;
  GDBusConnection* c = g_bus_get_sync(type, nullptr, &error);
  g_clear_error(&error);
  return c;
}

bool hold_with_login_manager(const std::string& reason) {
  GDBusConnection* system = bus(G_BUS_TYPE_SYSTEM);
  if (!system) return false;
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", "Marlow", reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &fds, nullptr, &error);
  g_object_unref(system);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gint32 index = 0;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return false;
  state().login_fd = fd;
  return true;
}

bool hold_with_session_manager(const std::string& reason) {
  GDBusConnection* session = bus(G_BUS_TYPE_SESSION);
  if (!session) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager", "Inhibit",
      g_variant_new("(susu)", core::APP_ID, 0u, reason.c_str(), SESSION_INHIBIT_IDLE), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
  g_object_unref(session);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  state().session_cookie = cookie;
  return true;
}

void release_session_manager(guint32 cookie) {
  GDBusConnection* session = bus(G_BUS_TYPE_SESSION);
  if (!session) return;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(session, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                                                "org.gnome.SessionManager", "Uninhibit", g_variant_new("(u)", cookie),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_object_unref(session);
}

bool name_has_owner(GDBusConnection* c, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
                                                nullptr, &error);
  g_clear_error(&error);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool notification_server_present() {
  GDBusConnection* session = bus(G_BUS_TYPE_SESSION);
  if (!session) return false;
  const bool present = name_has_owner(session, "org.freedesktop.Notifications");
  g_object_unref(session);
  return present;
}

}  // namespace

void keep_awake(bool on, const std::string& reason) {
  worker().post([on, reason] {
    State& s = state();
    if (on == s.held) return;
    if (on) {
      s.held = hold_with_login_manager(reason) || hold_with_session_manager(reason);
      if (!s.held)
        core::log(LOG_TARGET, core::Level::Warn, "[mac-work] no idle inhibitor answered; the computer may sleep");
      return;
    }
    if (s.login_fd >= 0) ::close(s.login_fd);
    s.login_fd = -1;
    if (s.session_cookie) release_session_manager(*s.session_cookie);
    s.session_cookie.reset();
    s.held = false;
  });
}

void launcher_progress(bool shown, double fraction) {
  worker().post([shown, fraction] {
    GDBusConnection* session = bus(G_BUS_TYPE_SESSION);
    if (!session) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(shown ? fraction : 0.0));
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(shown));
    const std::string app_uri = std::string("application://") + core::APP_ID + ".desktop";
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(session, nullptr, LAUNCHER_PATH, "com.canonical.Unity.LauncherEntry", "Update",
                                       g_variant_new("(sa{sv})", app_uri.c_str(), &props), &error)) {
      core::log(LOG_TARGET, core::Level::Warn, "[mac-work] the launcher bar could not be drawn ({})",
                error ? error->message : "no bus");
    }
    g_clear_error(&error);
    g_dbus_connection_flush_sync(session, nullptr, nullptr);
    g_object_unref(session);
  });
}

void ask_notification_server(std::function<void(bool)> answer) {
  worker().post([answer = std::move(answer)] { answer(notification_server_present()); });
}

void show_in_file_manager(const std::string& file_uri, std::function<void()> not_shown) {
  worker().post([file_uri, not_shown = std::move(not_shown)] {
    GDBusConnection* session = bus(G_BUS_TYPE_SESSION);
    bool shown = false;
    if (session) {
      GError* error = nullptr;
      const gchar* uris[] = {file_uri.c_str(), nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          session, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
          nullptr, &error);
      shown = reply != nullptr;
      if (reply) g_variant_unref(reply);
      g_clear_error(&error);
      g_object_unref(session);
    }
    if (!shown && not_shown) not_shown();
  });
}

void notify(const std::string& id, const std::string& title, const std::string& body, std::function<void()> failed) {
  worker().post([id, title, body, failed = std::move(failed)] {
    State& s = state();
    if (!notification_server_present()) {
      if (failed) failed();
      return;
    }
    if (!s.notify_ready) s.notify_ready = notify_init(core::APP_ID);
    if (!s.notify_ready) {
      if (failed) failed();
      return;
    }
    // One notification object, shown again: the server replaces the earlier one of this id.
    if (!s.notification) {
      s.notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      notify_notification_set_hint_string(s.notification, "desktop-entry", core::APP_ID);
      notify_notification_set_hint_string(s.notification, "x-marlow-id", id.c_str());
    } else {
      notify_notification_update(s.notification, title.c_str(), body.c_str(), nullptr);
    }
    GError* error = nullptr;
    if (!notify_notification_show(s.notification, &error)) {
      core::log(LOG_TARGET, core::Level::Warn, "[mac-work] the notification could not be shown ({})",
                error ? error->message : "unknown");
      g_clear_error(&error);
      if (failed) failed();
    }
  });
}

void drain() { worker().drain(); }

}  // namespace marlow::platform::desktop
