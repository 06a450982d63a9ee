// The webshell without a screen: windows are records, scripts and events are logged, alerts and
// panels answer what the test scripted. Its main loop is a queue the owner pumps or runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/webshell.hpp"

namespace marlow::platform {

class HeadlessShell : public Webshell {
 public:
  struct Window {
    WindowSpec spec;
    std::string url;
    std::string title;
    std::vector<std::string> evaluated;
    std::vector<WindowAction> actions;
    int reloads = 0;
    int attention = 0;
    // HTML shown in place of a page that failed to load.
    std::vector<std::string> substitutes;
    bool minimized = false;
    bool maximized = false;
  };

  struct Emitted {
    std::string target;  // empty: every window
    std::string event;
    core::Json payload;
  };

  bool open_window(const WindowSpec& spec) override;
  bool close_window(const std::string& label) override;
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  std::optional<std::string> window_url(const std::string& label) const override;
  bool navigate(const std::string& label, const std::string& url) override;
  std::optional<std::string> reload(const std::string& label) override;
  bool show_page(const std::string& label, const std::string& html, const std::string& url) override;
  bool set_title(const std::string& label, const std::string& title) override;
  std::optional<std::string> window_title(const std::string& label) const override;
  bool focus_window(const std::string& label) override;
  bool window_action(const std::string& label, WindowAction action) override;
  void add_init_script(const std::string& script, ScriptFrames frames = ScriptFrames::Top) override;
  void add_content_rules(const std::string& id, const std::string& rules) override;
  bool eval_script(const std::string& label, const std::string& script) override;
  void emit(const std::string& event, const core::Json& payload) override;
  bool emit_to(const std::string& label, const std::string& event, const core::Json& payload) override;
  void register_scheme(const std::string& scheme, SchemeHandler handler) override;
  void set_page_call_handler(PageCallHandler handler) override;
  // Calls reach this shell already built (no arguments as text to read): it keeps the limit only.
  void set_call_size_limit(CallSizeLimit limit) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_page_load_handler(PageLoadHandler handler) override;
  void set_load_failure_handler(LoadFailureHandler handler) override;
  void set_navigation_handler(NavigationHandler handler) override;
  void set_file_drop_handler(FileDropHandler handler) override;
  void set_new_window_handler(NewWindowHandler handler) override;
  void set_download_handler(DownloadHandler handler) override;
  void set_download_finished_handler(DownloadFinishedHandler handler) override;
  std::optional<std::string> focused_window() const override;
  void show_alert(const AlertSpec& spec, std::function<void(int)> done) override;
  void show_file_panel(const FilePanelSpec& spec, std::function<void(std::vector<std::string>)> done) override;
  void set_menu(const std::vector<MenuItem>& menu, std::function<void(const std::string&)> on_item) override;
  void show_about(const AboutSpec& spec) override;
  std::optional<std::string> open_uri(const std::string& uri) override;
  std::string titlebar_double_click_setting() const override;
  bool is_active() const override;
  bool request_attention(const std::string& label) override;
  void set_quit_request_handler(std::function<void()> handler) override;
  void set_end_request_handler(std::function<void()> handler) override;
  bool hand_over_to_running_instance() override;
  void set_second_launch_handler(std::function<void()> handler) override;
  void run_on_main(std::function<void()> fn) override;
  int run(std::function<void()> on_ready) override;
  void quit() override;

  // --- for tests and tools ---
  // Answers the next alerts / panels with these, in order; without a script an alert answers
  // its default button (0) and a panel is cancelled.
  void script_alert_answer(int button);
  // Scripted as an answer: the alert is closed without a button.
  static constexpr int DISMISS = -1;
  void script_panel_answer(std::vector<std::string> paths);
  // Makes open_uri fail with this text (empty: succeed).
  void set_open_uri_error(std::string error);
  // What is_active answers (true at start).
  void set_active(bool active);
  // Makes reload fail with this text (empty: succeed).
  void set_reload_error(std::string error);
  // What titlebar_double_click_setting answers.
  void set_titlebar_double_click_setting(std::string value);

  // Calls a command the way a page in `label` showing `page_url` would.
  void page_call(PageCall call, std::function<void(PageAnswer)> answer);
  // The same, running the main queue until the answer arrives (from any thread).
  PageAnswer page_call_wait(PageCall call);
  // The hooks, as the real backend fires them: answers what the window event handler answered.
  bool fire_window_event(const WindowEvent& event);
  void fire_page_load(const PageLoad& load);
  // A top-frame load that failed, as the real backend reports it: answers whether a page was
  // put in its place (it is then in the window's substitutes).
  bool fail_page_load(const LoadFailure& failure);
  // The engine's decision to let a page go somewhere, as a page's own navigation gets it.
  void decide_navigation(const NavigationDecision& decision);
  // Files dropped on a window, as the desktop hands them over.
  void drop_files(const FileDrop& drop);
  // The desktop asking the program to quit: the handler runs, or the shell quits.
  void request_quit();
  // A signal or the session's end telling the program to end: the handler runs, or the shell quits.
  void request_end();
  bool quit_requested() const;
  // A page asking for a new window; answers nothing (the request is always denied).
  void request_new_window(const std::string& label, const std::string& url);
  // A web view starting a download: the destination the handler chose, or nothing (cancelled).
  std::optional<std::string> request_download(const DownloadRequest& request);
  // The end of that download, as the web view reports it.
  void finish_download(const DownloadFinished& event);
  // Takes the focus away from every window (another program is in front).
  void blur_all();
  // Another launch handed to this instance.
  void second_launch();
  // Asks a registered scheme handler.
  std::optional<SchemeResponse> scheme_request(const std::string& scheme, const SchemeRequest& request);
  // Presses a menu item.
  void press_menu(const std::string& id);

  std::vector<Emitted> emitted() const;
  std::vector<AlertSpec> alerts() const;
  std::vector<AboutSpec> abouts() const;
  std::vector<FilePanelSpec> panels() const;
  std::vector<std::string> opened_uris() const;
  std::vector<std::string> init_scripts() const;
  std::vector<ScriptFrames> init_script_frames() const;
  std::map<std::string, std::string> content_rules() const;  // by id
  std::vector<MenuItem> menu() const;
  std::optional<Window> window(const std::string& label) const;
  void on_emit(std::function<void(const Emitted&)> listener);
  // Told of every address the program asks the desktop to open, before the answer.
  void on_open_uri(std::function<void(const std::string&)> listener);

  // Main loop: runs queued work until none is left; or until quit() is called.
  void pump();
  void run();

 private:
  // Starts work that answers through a callback, and runs the main queue until it has.
  template <typename T, typename Start>
  T await_pumping(Start start) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> out;
    start([&](T v) {
      std::lock_guard l(m);
      out = std::move(v);
      cv.notify_all();
    });
    std::unique_lock l(m);
    while (!out) {
      l.unlock();
      pump();
      l.lock();
      cv.wait_for(l, std::chrono::milliseconds(5));
    }
    return std::move(*out);
  }

  mutable std::mutex mu_;
  // A handler as it is now, taken under the lock and called outside it (a handler may call back in).
  template <typename Handler>
  Handler copied(const Handler& handler) const {
    std::lock_guard lock(mu_);
    return handler;
  }
  std::condition_variable cv_;
  std::map<std::string, Window> windows_;
  std::vector<std::string> init_scripts_;
  std::vector<ScriptFrames> init_script_frames_;
  std::map<std::string, std::string> content_rules_;
  std::vector<Emitted> emitted_;
  std::function<void(const Emitted&)> emit_listener_;
  std::function<void(const std::string&)> open_listener_;
  std::map<std::string, SchemeHandler> schemes_;
  PageCallHandler page_call_handler_;
  CallSizeLimit call_size_limit_;
  WindowEventHandler window_event_handler_;
  PageLoadHandler page_load_handler_;
  LoadFailureHandler load_failure_handler_;
  NavigationHandler navigation_handler_;
  FileDropHandler file_drop_handler_;
  std::function<void()> quit_request_handler_;
  std::function<void()> end_request_handler_;
  bool active_ = true;
  std::string reload_error_;
  NewWindowHandler new_window_handler_;
  DownloadHandler download_handler_;
  DownloadFinishedHandler download_finished_handler_;
  std::optional<std::string> focused_;
  std::function<void()> second_launch_handler_;
  std::string titlebar_double_click_ = "toggle-maximize";
  std::deque<int> alert_answers_;
  std::deque<std::vector<std::string>> panel_answers_;
  std::vector<AlertSpec> alerts_;
  std::vector<AboutSpec> abouts_;
  std::vector<FilePanelSpec> panels_;
  std::vector<MenuItem> menu_;
  std::function<void(const std::string&)> on_menu_;
  std::string open_uri_error_;
  std::vector<std::string> opened_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
};

}  // namespace marlow::platform
