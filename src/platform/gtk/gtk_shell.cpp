#include "platform/gtk/gtk_shell.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>
#include <utility>

#include <glib-unix.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/gtk/gtk_internal.hpp"

namespace marlow::platform {
namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// How long the loop's tail waits for an end already under way (the page's flush) when the
// session manager ended the loop first: the flush's own limit and some room.
constexpr gint64 END_TAIL_WAIT_US = 5 * G_USEC_PER_SEC;
// How long the loop's end runs what is still due: posted calls and the windows' last events. A web
// view that paints without pause keeps the frame clock due for ever, so draining until nothing is
// due would never end.
constexpr gint64 END_DRAIN_US = 2 * G_USEC_PER_SEC;
// How long a start waits for the session bus before this instance runs alone, and when it first
// says what it waits for. A loaded machine's bus answers in well under a second.
constexpr std::chrono::seconds BUS_WAIT{20};
constexpr std::chrono::seconds BUS_NOTE_AFTER{5};

gboolean on_quit_signal(gpointer data) {
  static_cast<GtkShell::Impl*>(data)->request_end("signal");
  return G_SOURCE_CONTINUE;
}

// The session manager asks whether the session may end: the program ends as on a signal, and
// the session waits (a log-out inhibitor) until it has.
void on_query_end(GtkApplication* app, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (!impl->logout_inhibit) {
    impl->logout_inhibit =
        gtk_application_inhibit(app, nullptr, GTK_APPLICATION_INHIBIT_LOGOUT, "Marlow is saving your work");
  }
  impl->request_end("the end of the session");
}

#ifdef MARLOW_TEST_BUILD
// Test builds emit an application event on SIGHUP, so an end-to-end test can show that an event
// sent from the native side reaches a page's listener. Not SIGUSR1: JavaScriptCore's collector
// stops this process's threads with it while it scans their stacks (the values the views answer
// live in a heap here too), and a GLib watch on it leaves the collector waiting for ever.
gboolean on_test_signal(gpointer data) {
  static int count = 0;
  static_cast<GtkShell*>(data)->emit("marlow-e2e-signal", core::Json{{"count", ++count}});
  return G_SOURCE_CONTINUE;
}

void on_test_eval_done(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string text;
  if (!value) {
    text = std::string("error: ") + (error ? error->message : "unknown");
    g_clear_error(&error);
  } else {
    gchar* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
    g_object_unref(value);
  }
  // One line, so the test finds the whole answer.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  core::log(GTK_LOG_TARGET, core::Level::Info, "e2e eval: {}", text);
}

// Test builds evaluate the script in the file MARLOW_E2E_EVAL_FILE names on SIGUSR2 and log its
// answer, so an end-to-end test can look at what a page really shows. The page is the main
// window's, or that of the window whose label the file beside it ("<file>.window") names.
gboolean on_test_eval_signal(gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* path = std::getenv("MARLOW_E2E_EVAL_FILE");
  std::string label = "main";
  gchar* named = nullptr;
  if (path && g_file_get_contents((std::string(path) + ".window").c_str(), &named, nullptr, nullptr)) {
    label = named;
    g_free(named);
    while (!label.empty() && (label.back() == '\n' || label.back() == ' ')) label.pop_back();
  }
  gchar* script = nullptr;
  gsize length = 0;
  GtkWindowRec* rec = impl->find(label);
  if (!path || !rec || !g_file_get_contents(path, &script, &length, nullptr)) {
    core::log(GTK_LOG_TARGET, core::Level::Info, "e2e eval: error: no script or no window {}", label);
    return G_SOURCE_CONTINUE;
  }
  webkit_web_view_evaluate_javascript(rec->view, script, static_cast<gssize>(length), nullptr, "marlow-e2e-eval.js",
                                      nullptr, on_test_eval_done, nullptr);
  g_free(script);
  return G_SOURCE_CONTINUE;
}
#endif

// The application's "quit" action: what the desktop's own Quit entry and other processes call.
void on_quit_action(GSimpleAction*, GVariant*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  core::log(GTK_LOG_TARGET, core::Level::Info, "quit requested by the desktop");
  if (impl->quit_request_handler) impl->quit_request_handler();
  else impl->shell.quit();
}

// The toolkit came up in the application's own start-up, just before its "startup" handlers, and
// took the class half of every window's class from the program name with its first letter raised
// ("Com.fenwick.marlow"). The desktop entry's StartupWMClass names both halves exactly: the class
// is set again before any window of ours exists, and on the display's group leader (made when
// the display opened, and carrying the class of the whole program) as well.
void set_window_class() {
  gdk_set_program_class(core::APP_ID);
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* leader = display ? gdk_display_get_default_group(display) : nullptr;
  if (!leader || std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") return;
  // WM_CLASS is two NUL-ended strings, name then class.
  std::string value = std::string(core::APP_ID) + '\0' + core::APP_ID + '\0';
  gdk_property_change(leader, gdk_atom_intern_static_string("WM_CLASS"), gdk_atom_intern_static_string("STRING"), 8,
                      GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(value.data()),
                      static_cast<gint>(value.size()));
}

void on_startup(GApplication*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  impl->toolkit_starting = true;
  set_window_class();
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit_action), impl);
  g_action_map_add_action(G_ACTION_MAP(impl->app), G_ACTION(quit));
  g_object_unref(quit);
  impl->start_up();
}

void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (!impl->activated) {
    impl->activated = true;
    // Keeps the application alive while set-up opens its first window.
    g_application_hold(G_APPLICATION(impl->app));
    if (impl->on_ready) impl->on_ready();
    g_application_release(G_APPLICATION(impl->app));
    return;
  }
  core::log(GTK_LOG_TARGET, core::Level::Info, "another launch was handed to this instance");
  if (impl->second_launch_handler) impl->second_launch_handler();
}

void on_shutdown(GApplication*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  for (auto& [label, rec] : impl->windows) impl->save_state(*rec);
  // The session may go on ending once the program is done (released once, before the
  // application lets go of the session manager).
  if (impl->logout_inhibit) gtk_application_uninhibit(impl->app, std::exchange(impl->logout_inhibit, 0u));
}

gboolean wake_loop(gpointer) { return G_SOURCE_CONTINUE; }

}  // namespace

void GtkShell::Impl::request_end(const char* why) {
  if (++end_requests > 1) {
    // The end already runs (the page may still be saving): whoever asks again wants it now.
    core::log(GTK_LOG_TARGET, core::Level::Info, "quit requested again by {}: going now", why);
    shell.quit();
    return;
  }
  core::log(GTK_LOG_TARGET, core::Level::Info, "quit requested by {}", why);
  if (end_request_handler) end_request_handler();
  else shell.quit();
}

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
}

GtkWindowRec* GtkShell::Impl::find_view(WebKitWebView* view) const {
  for (const auto& [label, rec] : windows) {
    if (rec->view == view) return rec.get();
  }
  return nullptr;
}

GtkWindowRec* GtkShell::Impl::find_content(WebKitUserContentManager* content) const {
  for (const auto& [label, rec] : windows) {
    if (rec->content == content) return rec.get();
  }
  return nullptr;
}

std::string GtkShell::Impl::label_of(WebKitWebView* view) const {
  auto* rec = find_view(view);
  return rec ? rec->label : std::string();
}

void GtkShell::Impl::end_loop() {
  {
    std::lock_guard lock(loop_mu);
    loop_ended = true;
  }
  const gint64 until = g_get_monotonic_time() + END_DRAIN_US;
  while (g_get_monotonic_time() < until && g_main_context_iteration(nullptr, FALSE)) {
  }
  // Nobody can answer a panel once the loop has ended: a caller blocked on one would hold the
  // program's exit for ever.
  close_open_panels();
}

GtkShell::GtkShell() : impl_(std::make_unique<Impl>(*this)) {
  // The desktop knows the program by its application id, the name of its desktop entry: every
  // window's class names it, whatever the executable is called.
  g_set_prgname(core::APP_ID);
  impl_->app = gtk_application_new(core::APP_ID, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->app, "startup", G_CALLBACK(on_startup), impl_.get());
  g_signal_connect(impl_->app, "activate", G_CALLBACK(on_activate), impl_.get());
  g_signal_connect(impl_->app, "shutdown", G_CALLBACK(on_shutdown), impl_.get());
  // Registered with the session manager, the program hears a log-out or shut-down coming.
  g_object_set(impl_->app, "register-session", TRUE, nullptr);
  g_signal_connect(impl_->app, "query-end", G_CALLBACK(on_query_end), impl_.get());
}

GtkShell::~GtkShell() {
  for (auto& [label, rec] : impl_->windows) {
    if (rec->press) gdk_event_free(rec->press);
    if (rec->save_timer) g_source_remove(rec->save_timer);
    if (rec->paint_probe) webkit_user_script_unref(rec->paint_probe);
  }
  for (auto* filter : impl_->filters) webkit_user_content_filter_unref(filter);
  if (impl_->filter_store) g_object_unref(impl_->filter_store);
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->menu_model) g_object_unref(impl_->menu_model);
  if (impl_->icon) g_object_unref(impl_->icon);
  g_object_unref(impl_->app);
}

bool GtkShell::open_window(const WindowSpec& spec) {
  return impl_->sync([&] { return impl_->open_window(spec); });
}

bool GtkShell::close_window(const std::string& label) {
  return impl_->sync([&] {
    auto* rec = impl_->find(label);
    if (!rec) return false;
    rec->closing = true;
    gtk_widget_destroy(rec->window);
    return true;
  });
}

bool GtkShell::has_window(const std::string& label) const {
  return impl_->sync([&] { return impl_->find(label) != nullptr; });
}

std::vector<std::string> GtkShell::window_labels() const {
  return impl_->sync([&] {
    std::vector<std::string> out;
    for (const auto& [label, rec] : impl_->windows) out.push_back(label);
    return out;
  });
}

std::optional<std::string> GtkShell::window_url(const std::string& label) const {
  return impl_->sync([&]() -> std::optional<std::string> {
    auto* rec = impl_->find(label);
    if (!rec) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(rec->view);
    return std::string(uri ? uri : "");
  });
}

bool GtkShell::navigate(const std::string& label, const std::string& url) {
  return impl_->sync([&] {
    auto* rec = impl_->find(label);
    if (!rec) return false;
    impl_->load_when_ready(label, url);
    return true;
  });
}

std::optional<std::string> GtkShell::reload(const std::string& label) {
  const std::optional<std::string> quitting = "the program is quitting";
  return impl_->sync_or(
      [&]() -> std::optional<std::string> {
        auto* rec = impl_->find(label);
        if (!rec) return "no window " + label;
        webkit_web_view_reload(rec->view);
        return std::nullopt;
      },
      quitting);
}

bool GtkShell::show_page(const std::string& label, const std::string& html, const std::string& url) {
  return impl_->sync_or(
      [&] {
        auto* rec = impl_->find(label);
        if (!rec) return false;
        // The load still pending is stopped before the page goes in: left to the engine, the page
        // may wait off screen until that load gives up (a name that is never resolved).
        webkit_web_view_stop_loading(rec->view);
        webkit_web_view_load_alternate_html(rec->view, html.c_str(), url.c_str(), url.c_str());
        return true;
      },
      false);
}

bool GtkShell::set_title(const std::string& label, const std::string& title) {
  return impl_->sync([&] {
    auto* rec = impl_->find(label);
    if (!rec) return false;
    gtk_window_set_title(GTK_WINDOW(rec->window), title.c_str());
    return true;
  });
}

std::optional<std::string> GtkShell::window_title(const std::string& label) const {
  return impl_->sync([&]() -> std::optional<std::string> {
    auto* rec = impl_->find(label);
    if (!rec) return std::nullopt;
    const char* title = gtk_window_get_title(GTK_WINDOW(rec->window));
    return std::string(title ? title : "");
  });
}

bool GtkShell::focus_window(const std::string& label) {
  return impl_->sync([&] {
    auto* rec = impl_->find(label);
    if (!rec) return false;
    gtk_window_deiconify(GTK_WINDOW(rec->window));
    gtk_window_present_with_time(GTK_WINDOW(rec->window), GDK_CURRENT_TIME);
    return true;
  });
}

bool GtkShell::window_action(const std::string& label, WindowAction action) {
  return impl_->sync([&] {
    auto* rec = impl_->find(label);
    return rec ? impl_->window_action(*rec, action) : false;
  });
}

void GtkShell::add_init_script(const std::string& script, ScriptFrames frames) {
  impl_->sync([&] {
    impl_->init_scripts.emplace_back(script, frames);
    for (auto& [label, rec] : impl_->windows) impl_->add_script(rec->content, script, frames);
  });
}

void GtkShell::add_content_rules(const std::string& id, const std::string& rules) {
  impl_->sync([&] {
    if (impl_->started) impl_->compile_rules(id, rules);
    else impl_->pending_rules.emplace_back(id, rules);
  });
}

bool GtkShell::eval_script(const std::string& label, const std::string& script) {
  return impl_->sync([&] {
    auto* rec = impl_->find(label);
    if (!rec) return false;
    impl_->deliver(*rec, script);
    return true;
  });
}

void GtkShell::emit(const std::string& event, const core::Json& payload) {
  run_on_main([this, script = event_delivery_script(event, payload)] {
    for (auto& [label, rec] : impl_->windows) impl_->deliver(*rec, script);
  });
}

bool GtkShell::emit_to(const std::string& label, const std::string& event, const core::Json& payload) {
  const std::string script = event_delivery_script(event, payload);
  return impl_->sync([&] {
    auto* rec = impl_->find(label);
    if (!rec) return false;
    impl_->deliver(*rec, script);
    return true;
  });
}

void GtkShell::register_scheme(const std::string& scheme, SchemeHandler handler) {
  impl_->sync([&] {
    bool known = impl_->schemes.count(scheme) > 0;
    impl_->schemes[scheme] = std::move(handler);
    if (!known && impl_->context) impl_->register_scheme_now(scheme);
  });
}

void GtkShell::set_page_call_handler(PageCallHandler handler) {
  impl_->sync([&] { impl_->page_call_handler = std::move(handler); });
}

void GtkShell::set_call_size_limit(CallSizeLimit limit) {
  impl_->sync([&] { impl_->call_size_limit = std::move(limit); });
}

void GtkShell::set_window_event_handler(WindowEventHandler handler) {
  impl_->sync([&] { impl_->window_event_handler = std::move(handler); });
}
void GtkShell::set_page_load_handler(PageLoadHandler handler) {
  impl_->sync([&] { impl_->page_load_handler = std::move(handler); });
}
void GtkShell::set_load_failure_handler(LoadFailureHandler handler) {
  impl_->sync([&] { impl_->load_failure_handler = std::move(handler); });
}
void GtkShell::set_navigation_handler(NavigationHandler handler) {
  impl_->sync([&] { impl_->navigation_handler = std::move(handler); });
}
void GtkShell::set_file_drop_handler(FileDropHandler handler) {
  impl_->sync([&] { impl_->file_drop_handler = std::move(handler); });
}
void GtkShell::set_quit_request_handler(std::function<void()> handler) {
  impl_->sync([&] { impl_->quit_request_handler = std::move(handler); });
}
void GtkShell::set_end_request_handler(std::function<void()> handler) {
  impl_->sync([&] { impl_->end_request_handler = std::move(handler); });
}
bool GtkShell::is_active() const { return impl_->active.load(); }
bool GtkShell::request_attention(const std::string& label) {
  return impl_->sync([&] {
    auto* rec = impl_->find(label);
    if (!rec) return false;
    gtk_window_set_urgency_hint(GTK_WINDOW(rec->window), TRUE);
    return true;
  });
}
void GtkShell::set_new_window_handler(NewWindowHandler handler) {
  impl_->sync([&] { impl_->new_window_handler = std::move(handler); });
}
void GtkShell::set_download_handler(DownloadHandler handler) {
  impl_->sync([&] { impl_->download_handler = std::move(handler); });
}
void GtkShell::set_download_finished_handler(DownloadFinishedHandler handler) {
  impl_->sync([&] { impl_->download_finished_handler = std::move(handler); });
}
std::optional<std::string> GtkShell::focused_window() const {
  return impl_->sync([&]() -> std::optional<std::string> {
    for (const auto& [label, rec] : impl_->windows)
      if (gtk_window_is_active(GTK_WINDOW(rec->window))) return label;
    return std::nullopt;
  });
}
void GtkShell::set_second_launch_handler(std::function<void()> handler) {
  impl_->sync([&] { impl_->second_launch_handler = std::move(handler); });
}

void GtkShell::run_on_main(std::function<void()> fn) { post_to_main(std::move(fn)); }

bool GtkShell::hand_over_to_running_instance() {
  // The session bus may never answer (a bus that accepts and then hangs, a daemon stopped): the
  // registration would wait for ever, before any window or log file. A watch says what the start
  // waits for and, past the bound, gives the bus up: this instance then runs alone.
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool registered_or_failed = false;
  std::thread watch([&] {
    std::unique_lock lock(mu);
    const auto waiting = [&] {
      return impl_->toolkit_starting ? "the toolkit's start-up (the display and the web engine)"
                                     : "the session bus (the single-instance name " + std::string(core::APP_ID) + ")";
    };
    if (cv.wait_for(lock, BUS_NOTE_AFTER, [&] { return registered_or_failed; })) return;
    core::log(GTK_LOG_TARGET, core::Level::Warn, "start-up: waiting for {} for {} s", waiting(),
              BUS_NOTE_AFTER.count());
    if (cv.wait_for(lock, BUS_WAIT - BUS_NOTE_AFTER, [&] { return registered_or_failed; })) return;
    if (impl_->toolkit_starting) return;  // the bus answered; the toolkit's own start goes on
    core::log(GTK_LOG_TARGET, core::Level::Warn, "start-up: the session bus did not answer within {} s; giving it up",
              BUS_WAIT.count());
    // Every later user of the bus in this process (the toolkit's file portal as the first web
    // view comes up) and its children would wait on it the same way: for them there is none.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
    g_cancellable_cancel(cancel);
  });
  GError* error = nullptr;
  const bool registered = g_application_register(G_APPLICATION(impl_->app), cancel, &error);
  {
    std::lock_guard lock(mu);
    registered_or_failed = true;
  }
  cv.notify_all();
  watch.join();
  g_object_unref(cancel);
  if (!registered) {
    core::log(GTK_LOG_TARGET, core::Level::Warn, "single instance unavailable: {}; this instance runs alone",
              error ? error->message : "unknown");
    g_clear_error(&error);
    // The loop registers the application again, and a second refusal would end the program:
    // without an application id it asks the bus for no name.
    g_application_set_application_id(G_APPLICATION(impl_->app), nullptr);
    return false;
  }
  // Without a session bus there is no way to find another instance: this one runs alone.
  if (!g_application_get_dbus_connection(G_APPLICATION(impl_->app))) {
    core::log(GTK_LOG_TARGET, core::Level::Warn,
              "single instance unavailable: no session bus; this instance runs alone");
    return false;
  }
  if (!g_application_get_is_remote(G_APPLICATION(impl_->app))) return false;
  // Asks the running instance to activate (it brings its editor window back) and returns.
  g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
  return true;
}

int GtkShell::run(std::function<void()> on_ready) {
  impl_->on_ready = std::move(on_ready);
  guint term = g_unix_signal_add(SIGTERM, on_quit_signal, impl_.get());
  guint intr = g_unix_signal_add(SIGINT, on_quit_signal, impl_.get());
#ifdef MARLOW_TEST_BUILD
  guint hup = g_unix_signal_add(SIGHUP, on_test_signal, this);
  guint usr2 = g_unix_signal_add(SIGUSR2, on_test_eval_signal, impl_.get());
#endif
  int status = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
  // The session manager ends the loop itself once the session ends; an end of ours already
  // under way (the page saving) still finishes, for a bounded while, before the exit hooks.
  if (impl_->end_requests > 0 && !impl_->quit_asked) {
    guint wake = g_timeout_add(100, wake_loop, nullptr);
    const gint64 until = g_get_monotonic_time() + END_TAIL_WAIT_US;
    while (!impl_->quit_asked && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
  }
  impl_->end_loop();
  g_source_remove(term);
  g_source_remove(intr);
#ifdef MARLOW_TEST_BUILD
  g_source_remove(hup);
  g_source_remove(usr2);
#endif
  // Removing the last watch puts the default action back, and a second SIGTERM or SIGINT during
  // the exit hooks would end the program half way through them: the quit is already under way.
  // Children start with default dispositions, so they still hear these signals.
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  return status;
}

void GtkShell::quit() {
  impl_->quit_asked = true;
  run_on_main([this] {
    for (auto& [label, rec] : impl_->windows) impl_->save_state(*rec);
    g_application_quit(G_APPLICATION(impl_->app));
  });
}

}  // namespace marlow::platform
