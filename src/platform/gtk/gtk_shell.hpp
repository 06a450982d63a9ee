// The webshell on GTK 3 and WebKitGTK 4.1: one GtkApplication (single instance on the session
// bus), one window and web view per label, the private URI schemes, the page bridge, dialogs,
// file panels, the menu bar and the system opener. Every toolkit call runs on the main loop;
// calls from other threads are posted to it. No toolkit header leaks out of this one.
#pragma once

#include <memory>

#include "platform/webshell.hpp"

namespace marlow::platform {

// Signal callbacks find a window's record again by its label, because on_destroy erases the record
// while late events or timers may still come.
class GtkShell : public Webshell {
 public:
  GtkShell();
  // Defined where Impl is complete, since unique_ptr cannot delete an incomplete type.
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // False before start_up has run, for an empty label, or for one already in use. True does not
  // mean the page has loaded: the load waits while content rules compile.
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
  // Close passes through the CloseRequested event, so the window may stay. StartDragging just arms
  // a held press; the move begins past the drag threshold.
  bool window_action(const std::string& label, WindowAction action) override;
  void add_init_script(const std::string& script, ScriptFrames frames = ScriptFrames::Top) override;
  // Compilation is asynchronous and holds back first loads; rules that fail are logged and the
  // loads go ahead without them.
  void add_content_rules(const std::string& id, const std::string& rules) override;
  bool eval_script(const std::string& label, const std::string& script) override;
  void emit(const std::string& event, const core::Json& payload) override;
  bool emit_to(const std::string& label, const std::string& event, const core::Json& payload) override;
  void register_scheme(const std::string& scheme, SchemeHandler handler) override;
  void set_page_call_handler(PageCallHandler handler) override;
  void set_call_size_limit(CallSizeLimit limit) override;
  // The returned bool counts for CloseRequested, where true keeps the window. At Destroyed the
  // label is already gone from the map.
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_page_load_handler(PageLoadHandler handler) override;
  // Returned HTML is shown at the failed address; nothing returned leaves the engine's own error
  // page. Cancelled or replaced loads are not passed on.
  void set_load_failure_handler(LoadFailureHandler handler) override;
  void set_navigation_handler(NavigationHandler handler) override;
  void set_file_drop_handler(FileDropHandler handler) override;
  // Also receives clicked links whose scheme no view shows, such as "tel:".
  void set_new_window_handler(NewWindowHandler handler) override;
  // Returning no path cancels the download.
  void set_download_handler(DownloadHandler handler) override;
  // Not called for downloads that were given no path. Passing the size cap, stalling or ending
  // short of the announced length gives ok = false.
  void set_download_finished_handler(DownloadFinishedHandler handler) override;
  void show_about(const AboutSpec& spec) override;
  std::optional<std::string> focused_window() const override;
  void show_alert(const AlertSpec& spec, std::function<void(int)> done) override;
  void show_file_panel(const FilePanelSpec& spec, std::function<void(std::vector<std::string>)> done) override;
  void set_menu(const std::vector<MenuItem>& menu, std::function<void(const std::string&)> on_item) override;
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

  // Public so that the file-local signal callbacks can name it and take it as their data pointer.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace marlow::platform
