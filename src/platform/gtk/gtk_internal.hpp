// The GTK backend's shared state, seen only by the files of src/platform/gtk/. Everything here is
// touched on the main thread alone; GtkShell's public methods hop there first.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_shell.hpp"
#include "platform/page_bridge.hpp"
#include "platform/window_state.hpp"

namespace marlow::platform {

inline constexpr const char* GTK_LOG_TARGET = "marlow_desktop_lib::webshell";

// Queues fn on the main loop (from any thread).
void post_to_main(std::function<void()> fn);

struct GtkWindowRec {
  std::string label;
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The last primary press on the page, kept while the button is down: a page that asks to drag
  // its window does so from it.
  GdkEvent* press = nullptr;
  bool drag_armed = false;
  bool closing = false;  // the program closes it: no close guard
  GdkWindowState state = GdkWindowState(0);
  window_state::State normal;  // the last size and place while neither maximised nor minimised
  guint save_timer = 0;
  gint64 last_crash_reload = 0;
  WebKitUserScript* paint_probe = nullptr;  // the first window's, until its first page is painted
  // The drag over the page, as the engine last received the file paths of its URI list, and
  // whether the user let go before they came.
  GdkDragContext* drag = nullptr;
  std::vector<std::string> drag_paths;
  bool drop_waiting = false;
  // The overlay strip's menu button: the application menu as a popover where no menu bar shows.
  GtkWidget* menu_button = nullptr;
};

struct GtkShell::Impl {
  explicit Impl(GtkShell& owner) : shell(owner) {}

  GtkShell& shell;
  std::thread::id main_thread = std::this_thread::get_id();
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  GTlsCertificate* test_certificate = nullptr;  // test builds: the certificate of the tests' origin
  bool started = false;                         // GTK is up (startup ran)
  bool activated = false;                       // the first activation ran on_ready
  std::atomic<bool> toolkit_starting{false};    // the application's start-up began: the bus answered
  // The start-up records still to come: the first window shown, its first page painted.
  bool first_window_shown = false;
  bool first_page_painted = false;
  std::function<void()> on_ready;

  std::map<std::string, std::unique_ptr<GtkWindowRec>> windows;
  std::vector<std::pair<std::string, ScriptFrames>> init_scripts;
  // Content-blocking rules: waiting for the engine (before start-up), compiled, and how many
  // compilations are still running. Windows hold their first page until none is.
  std::vector<std::pair<std::string, std::string>> pending_rules;
  std::vector<WebKitUserContentFilter*> filters;
  WebKitUserContentFilterStore* filter_store = nullptr;
  int filters_compiling = 0;
  std::vector<std::function<void()>> after_filters;
  std::map<std::string, SchemeHandler> schemes;

  PageCallHandler page_call_handler;
  CallSizeLimit call_size_limit;
  // What a call of `command` may carry: the program's limit, never above the bridge's ceiling.
  std::size_t call_bytes(const std::string& command) const;
  WindowEventHandler window_event_handler;
  PageLoadHandler page_load_handler;
  LoadFailureHandler load_failure_handler;
  NavigationHandler navigation_handler;
  FileDropHandler file_drop_handler;
  std::function<void()> quit_request_handler;
  // The end asked for from outside (signals, the session's end); see Webshell.
  std::function<void()> end_request_handler;
  void request_end(const char* why);
  int end_requests = 0;                 // signals and session ends heard so far
  std::atomic<bool> quit_asked{false};  // quit() was called: the program's own end has come
  guint logout_inhibit = 0;             // held from the session's end until the program is gone
  // Whether one of the windows is the active one; kept on the main loop, read from any thread
  // without waiting for it (callers may hold their own locks).
  std::atomic<bool> active{false};
  void note_active();
  NewWindowHandler new_window_handler;
  DownloadHandler download_handler;
  DownloadFinishedHandler download_finished_handler;
  std::function<void()> second_launch_handler;

  std::vector<MenuItem> menu;
  GMenuModel* menu_model = nullptr;  // the menu bar's model, shared by the overlay menu buttons
  GtkWidget* about = nullptr;        // the open About panel
  GdkPixbuf* icon = nullptr;         // the application icon, drawn once at start-up
  // File panels shown and not yet answered (a reference each): when the loop ends, each is closed
  // and its answer dropped, so a caller waiting on it hears that it closed without answering.
  std::vector<GtkFileChooserNative*> open_panels;
  void close_open_panels();
  std::function<void(const std::string&)> on_menu;

  // Once the loop has ended nothing more runs on it: a thread that asks then gets the empty
  // answer at once instead of waiting for ever (a task still running at quit would otherwise hold
  // up the end of the program).
  std::mutex loop_mu;
  bool loop_ended = false;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Runs f on the main loop and waits for its answer (directly when already there); after the
  // loop has ended, answers `ended` (an empty value by default).
  template <typename F, typename R = std::invoke_result_t<F>>
  R sync(F&& f) {
    if constexpr (std::is_void_v<R>) {
      sync_or(std::forward<F>(f), std::monostate());
    } else {
      return sync_or(std::forward<F>(f), R());
    }
  }

  template <typename F, typename E>
  auto sync_or(F&& f, E ended) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return f();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto result = task->get_future();
    {
      std::lock_guard lock(loop_mu);
      if (loop_ended) {
        if constexpr (std::is_void_v<R>) return;
        else return ended;
      }
      post_to_main([task] { (*task)(); });
    }
    return result.get();
  }

  // After the loop: runs what was posted before it ended, and refuses what comes later.
  void end_loop();

  GtkWindowRec* find(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  GtkWindowRec* find_view(WebKitWebView* view) const;
  GtkWindowRec* find_content(WebKitUserContentManager* content) const;
  std::string label_of(WebKitWebView* view) const;

  // gtk_windows.cpp
  void start_up();
  void load_icon();
  bool open_window(const WindowSpec& spec);
  void destroy_window(GtkWindowRec& rec);
  bool window_action(GtkWindowRec& rec, WindowAction action);
  void save_state(GtkWindowRec& rec);
  void fire_window_event(const std::string& label, WindowEventKind kind, bool* keep = nullptr);
  void deliver(GtkWindowRec& rec, const std::string& script);
  void page_call(PageCall call, std::function<void(PageAnswer)> answer);

  void add_script(WebKitUserContentManager* content, const std::string& script, ScriptFrames frames);
  void compile_rules(const std::string& id, const std::string& rules);
  void filters_ready(WebKitUserContentFilter* added);
  // Runs fn now, or once every content rule given so far is compiled (or failed).
  void when_filters_ready(std::function<void()> fn);
  // Loads a window's page once the content rules are in place.
  void load_when_ready(const std::string& label, const std::string& url);

  // gtk_bridge.cpp
  void register_pending_schemes();
  void register_scheme_now(const std::string& scheme);
  void attach_bridge(GtkWindowRec& rec);
  // The first window's page reports its first painted frame once (start-up records).
  void attach_paint_probe(GtkWindowRec& rec);
  void detach_paint_probe(GtkWindowRec& rec);

  // gtk_dialogs.cpp
  void apply_menu();
};

}  // namespace marlow::platform
