#include "platform/desktop/desktop.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <libnotify/notify.h>

#include "core/log.hpp"
#include "core/paths.hpp"

namespace marlow::platform::desktop {
namespace {

constexpr int CALL_TIMEOUT_MS = 3000;
// The flag both the desktop portal and the GNOME session manager call "suspend": the session is
// not suspended on idle, while the screen may still blank and lock (8, "idle", would stop that).
constexpr guint32 INHIBIT_SUSPEND = 4;
// logind's "idle" lock keeps the system's own idle action (suspend, where it is set) from running;
// unlike "sleep" it leaves a suspend the user asks for alone.
constexpr const char* LOGIN_WHAT = "idle";
constexpr const char* LAUNCHER_PATH = "/com/canonical/unity/launcherentry/marlow";

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* SESSION_MANAGER = "org.gnome.SessionManager";
constexpr const char* POWER_MANAGEMENT = "org.freedesktop.PowerManagement";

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

// What keep-awake holds now. Each is released once, on the connection it was taken on: when that
// connection has closed, the bus already dropped it with us.
struct Held {
  GDBusConnection* session = nullptr;  // a reference, while one of the session-bus holds is kept
  std::string portal_request;          // the portal's request handle; closing it releases
  std::optional<guint32> session_cookie;
  std::optional<guint32> power_cookie;
  int login_fd = -1;
};

// Everything below runs on the worker thread only.
struct State {
  bool held = false;
  Held inhibitors;
  // Private connections of this module: a bus that goes away closes only them (the program's
  // shared connection would end the process), and the next call connects again.
  GDBusConnection* session = nullptr;
  GDBusConnection* system = nullptr;
  std::uint64_t next_token = 0;
  NotifyNotification* notification = nullptr;
  bool notify_ready = false;
  bool said_no_bus = false;
};
State& state() {
  static auto* s = new State();
  return *s;
}

// A connection of this module's own to the bus (not to be unreferenced by callers); nothing when
// the bus cannot be reached.
GDBusConnection* bus(GBusType type) {
  // Without an address there is nothing to find; a guess could start a bus of its own.
  if (type == G_BUS_TYPE_SESSION && !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    if (!state().said_no_bus) {
      state().said_no_bus = true;
      core::log(LOG_TARGET, core::Level::Info, "[desktop] no session bus: desktop services are off");
    }
    return nullptr;
  }
  GDBusConnection*& slot = type == G_BUS_TYPE_SESSION ? state().session : state().system;
  if (slot && !g_dbus_connection_is_closed(slot)) return slot;
  g_clear_object(&slot);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
  if (address) {
    slot = g_dbus_connection_new_for_address_sync(address,
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, &error);
  }
  g_free(address);
  g_clear_error(&error);
  return slot;
}

// A method call that waits at most CALL_TIMEOUT_MS; the reply, or nothing with the error's text.
GVariant* call(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args, const GVariantType* reply_type, std::string* why = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, dest, path, iface, method, args, reply_type, G_DBUS_CALL_FLAGS_NONE,
                                                CALL_TIMEOUT_MS, nullptr, &error);
  if (!reply && why) *why = error ? error->message : "no answer";
  g_clear_error(&error);
  return reply;
}

bool hold_with_login_manager(const std::string& reason) {
  GDBusConnection* system = bus(G_BUS_TYPE_SYSTEM);
  if (!system) return false;
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", LOGIN_WHAT, "Marlow", reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &fds, nullptr, &error);
  g_clear_error(&error);
  if (!reply) return false;
  gint32 index = 0;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return false;
  state().inhibitors.login_fd = fd;
  return true;
}

// The desktop portal: the request it answers stands for the inhibitor until it is closed.
bool hold_with_portal(GDBusConnection* session, const std::string& reason) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(reason.c_str()));
  const std::string token = "marlow" + std::to_string(++state().next_token);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  GVariant* reply = call(session, PORTAL_NAME, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit",
                         "Inhibit", g_variant_new("(sua{sv})", "", INHIBIT_SUSPEND, &options), G_VARIANT_TYPE("(o)"));
  if (!reply) return false;
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  state().inhibitors.portal_request = handle;
  g_variant_unref(reply);
  return true;
}

bool hold_with_session_manager(GDBusConnection* session, const std::string& reason) {
  GVariant* reply =
      call(session, SESSION_MANAGER, "/org/gnome/SessionManager", "org.gnome.SessionManager", "Inhibit",
           g_variant_new("(susu)", core::APP_ID, 0u, reason.c_str(), INHIBIT_SUSPEND), G_VARIANT_TYPE("(u)"));
  if (!reply) return false;
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  state().inhibitors.session_cookie = cookie;
  return true;
}

bool hold_with_power_management(GDBusConnection* session, const std::string& reason) {
  GVariant* reply = call(session, POWER_MANAGEMENT, "/org/freedesktop/PowerManagement/Inhibit",
                         "org.freedesktop.PowerManagement.Inhibit", "Inhibit",
                         g_variant_new("(ss)", "Marlow", reason.c_str()), G_VARIANT_TYPE("(u)"));
  if (!reply) return false;
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  state().inhibitors.power_cookie = cookie;
  return true;
}

// The session's suspend inhibitor: the first of the portal, the GNOME session manager and
// PowerManagement that answers. Answers which one, or nothing.
const char* hold_on_session_bus(const std::string& reason) {
  GDBusConnection* session = bus(G_BUS_TYPE_SESSION);
  if (!session) return nullptr;
  const char* by = nullptr;
  if (hold_with_portal(session, reason)) by = "the desktop portal";
  else if (hold_with_session_manager(session, reason)) by = "the session manager";
  else if (hold_with_power_management(session, reason)) by = "PowerManagement";
  if (by) state().inhibitors.session = G_DBUS_CONNECTION(g_object_ref(session));
  return by;
}

void log_release_failure(const char* what, const std::string& why) {
  core::log(LOG_TARGET, core::Level::Warn,
            "[desktop] could not release the {} inhibitor ({}); it ends with the program", what, why);
}

// Lets go of everything held, each once; a release that fails is not tried again.
void release_all_inhibitors() {
  Held held = std::exchange(state().inhibitors, Held{});
  if (held.login_fd >= 0) ::close(held.login_fd);
  GDBusConnection* c = held.session;
  if (!c) return;
  if (g_dbus_connection_is_closed(c)) {
    core::log(LOG_TARGET, core::Level::Info, "[desktop] the session bus went away; its inhibitor went with it");
  } else {
    std::string why;
    GVariant* reply = nullptr;
    if (!held.portal_request.empty()) {
      reply = call(c, PORTAL_NAME, held.portal_request.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                   nullptr, &why);
      if (!reply) log_release_failure("desktop portal", why);
    } else if (held.session_cookie) {
      reply = call(c, SESSION_MANAGER, "/org/gnome/SessionManager", "org.gnome.SessionManager", "Uninhibit",
                   g_variant_new("(u)", *held.session_cookie), nullptr, &why);
      if (!reply) log_release_failure("session manager", why);
    } else if (held.power_cookie) {
      reply = call(c, POWER_MANAGEMENT, "/org/freedesktop/PowerManagement/Inhibit",
                   "org.freedesktop.PowerManagement.Inhibit", "UnInhibit", g_variant_new("(u)", *held.power_cookie),
                   nullptr, &why);
      if (!reply) log_release_failure("PowerManagement", why);
    }
    if (reply) g_variant_unref(reply);
  }
  g_object_unref(c);
}

bool name_has_owner(GDBusConnection* c, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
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
  return name_has_owner(session, "org.freedesktop.Notifications");
}

}  // namespace

void keep_awake(bool on, const std::string& reason) {
  worker().post([on, reason] {
    State& s = state();
    if (on == s.held) return;
    s.held = on;
    if (!on) {
      release_all_inhibitors();
      return;
    }
    const char* session = hold_on_session_bus(reason);
    const bool login = hold_with_login_manager(reason);
    if (!session && !login) {
      core::log(LOG_TARGET, core::Level::Warn, "[desktop] no suspend inhibitor answered; the computer may sleep");
      return;
    }
    core::log(LOG_TARGET, core::Level::Info, "[desktop] suspend held off by {}{}", session ? session : "",
              login ? (session ? " and logind" : "logind") : "");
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
      core::log(LOG_TARGET, core::Level::Warn, "[desktop] the launcher bar could not be drawn ({})",
                error ? error->message : "no bus");
    }
    g_clear_error(&error);
    g_dbus_connection_flush_sync(session, nullptr, nullptr);
  });
}

void ask_notification_server(std::function<void(bool)> answer) {
  worker().post([answer = std::move(answer)] { answer(notification_server_present()); });
}

void show_in_file_manager(const std::string& file_uri, std::function<void()> not_shown,
                          std::function<void()> shown_cb) {
  worker().post([file_uri, not_shown = std::move(not_shown), shown_cb = std::move(shown_cb)] {
    GDBusConnection* session = bus(G_BUS_TYPE_SESSION);
    bool shown = false;
    if (session) {
      GError* error = nullptr;
      const gchar* uris[] = {file_uri.c_str(), nullptr};
      GVariant* reply =
          g_dbus_connection_call_sync(session, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
      shown = reply != nullptr;
      if (reply) g_variant_unref(reply);
      g_clear_error(&error);
    }
    if (!shown && not_shown) not_shown();
    if (shown && shown_cb) shown_cb();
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
      core::log(LOG_TARGET, core::Level::Warn, "[desktop] the notification could not be shown ({})",
                error ? error->message : "unknown");
      g_clear_error(&error);
      if (failed) failed();
    }
  });
}

void drain() { worker().drain(); }

std::optional<std::string> active_power_profile() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // The daemon's present name first, then the name older releases answer on.
  static constexpr struct {
    const char* name;
    const char* path;
  } SERVICES[] = {{"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
                  {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"}};
  std::optional<std::string> profile;
  for (const auto& service : SERVICES) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, service.name, service.path, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", service.name, "ActiveProfile"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
    if (!reply) {
      g_clear_error(&error);
      continue;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) profile = g_variant_get_string(value, nullptr);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    if (profile) break;
  }
  g_object_unref(bus);
  return profile;
}

}  // namespace marlow::platform::desktop
