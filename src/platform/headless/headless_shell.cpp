/*
 * Stands in for a real web view backend by keeping all state in memory behind one mutex, mu_.
 * Window operations edit records in windows_, while scripts, events and dialogs are appended to
 * logs that the getters return as copies. The mutex is not recursive, so handlers and listeners
 * are copied out under the lock and called after it is released, which lets them call back into
 * the shell. Dialog answers do not come back directly: they go through run_on_main into queue_,
 * and arrive only when pump() or run() empties it.
 */
#include "platform/headless/headless_shell.hpp"

#include "platform/page_bridge.hpp"

namespace marlow::platform {

bool HeadlessShell::open_window(const WindowSpec& spec) {
  std::lock_guard lock(mu_);
  // A label already in use is refused before anything changes: the open window keeps its record
  // and the focus stays where it was.
  if (windows_.count(spec.label)) return false;
  // The address and title start as copies of the spec's. Later calls change only these copies, so
  // spec keeps what was asked for at opening. The two empty braces are the evaluated scripts and
  // the actions; the other members take their defaults.
  windows_[spec.label] = Window{spec, spec.url, spec.title, {}, {}};
  // A new visible window takes the focus, as on a desktop.
  if (spec.visible) focused_ = spec.label;
  return true;
}

bool HeadlessShell::close_window(const std::string& label) {
  std::lock_guard lock(mu_);
  // Keeps the rule that focused_ is empty or names an open window. The focus does not pass to
  // another window.
  if (focused_ == label) focused_.reset();
  // An unknown label erases nothing and gives false. No event is sent from here; a close that
  // should ask the handler first goes through window_action.
  return windows_.erase(label) > 0;
}

bool HeadlessShell::has_window(const std::string& label) const {
  std::lock_guard lock(mu_);
  return windows_.count(label) > 0;
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // The map is ordered by key, so labels come out sorted, not in the order the windows were
  // opened.
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

std::optional<std::string> HeadlessShell::window_url(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.url;
}

bool HeadlessShell::navigate(const std::string& label, const std::string& url) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  // Only the record changes. Neither the navigation handler nor the page load handler hears of it;
  // decide_navigation and fire_page_load play those parts.
  it->second.url = url;
  return true;
}

// The result reads the other way round from the bool methods: a text is the error, and nullopt
// means the reload was counted.
std::optional<std::string> HeadlessShell::reload(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return "no window " + label;
  // Looked at after the window, so a missing window is reported as such even while an error is
  // set. A failed reload leaves the counter alone.
  if (!reload_error_.empty()) return reload_error_;
  ++it->second.reloads;
  return std::nullopt;
}

bool HeadlessShell::show_page(const std::string& label, const std::string& html, const std::string& url) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.url = url;
  // Pages are appended, so the newest is at the back and earlier ones stay readable.
  it->second.substitutes.push_back(html);
  return true;
}

bool HeadlessShell::set_title(const std::string& label, const std::string& title) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.title = title;
  return true;
}

std::optional<std::string> HeadlessShell::window_title(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.title;
}

bool HeadlessShell::focus_window(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  // Focusing also brings a minimized window back, so a focused window is not left minimized by
  // this call.
  it->second.minimized = false;
  focused_ = label;
  return true;
}

std::optional<std::string> HeadlessShell::focused_window() const {
  std::lock_guard lock(mu_);
  return focused_;
}

void HeadlessShell::blur_all() {
  std::lock_guard lock(mu_);
  focused_.reset();
}

// Works in two steps: the record is updated under the lock, then a close is settled without it,
// because both the handler and close_window take the lock themselves. True means the window
// existed, even when the handler then kept it open.
bool HeadlessShell::window_action(const std::string& label, WindowAction action) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    Window& w = it->second;
    // Logged before the switch, so actions that change no flag, such as StartDragging or a close
    // that is turned down, still show up in the window's record.
    w.actions.push_back(action);
    switch (action) {
      case WindowAction::Minimize: w.minimized = true; break;
      case WindowAction::Unminimize: w.minimized = false; break;
      case WindowAction::Maximize: w.maximized = true; break;
      case WindowAction::Unmaximize: w.maximized = false; break;
      case WindowAction::ToggleMaximize: w.maximized = !w.maximized; break;
      case WindowAction::StartDragging:
      case WindowAction::Close: break;
    }
    handler = window_event_handler_;
  }
  // A close asked for as the close button does: the guard may keep the window.
  if (action == WindowAction::Close) {
    // With no handler set, nothing objects and the window closes.
    bool keep = handler ? handler(WindowEvent{label, WindowEventKind::CloseRequested}) : false;
    // The order of the tests matters. close_window runs whether or not a handler exists, and
    // Destroyed is sent only if this call removed the window. If the handler already closed it
    // during CloseRequested, close_window gives false and no Destroyed follows from here.
    if (!keep && close_window(label) && handler) handler(WindowEvent{label, WindowEventKind::Destroyed});
  }
  return true;
}

void HeadlessShell::add_init_script(const std::string& script, ScriptFrames frames) {
  std::lock_guard lock(mu_);
  // The two vectors run in parallel: entry i of init_script_frames_ belongs to script i, so they
  // must be appended to together under one lock.
  init_scripts_.push_back(script);
  init_script_frames_.push_back(frames);
}

void HeadlessShell::add_content_rules(const std::string& id, const std::string& rules) {
  std::lock_guard lock(mu_);
  // Adding rules under an id already present replaces the earlier ones.
  content_rules_[id] = rules;
}

bool HeadlessShell::eval_script(const std::string& label, const std::string& script) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  // The script is only logged, not run; true says that the window exists.
  it->second.evaluated.push_back(script);
  return true;
}

void HeadlessShell::emit(const std::string& event, const core::Json& payload) {
  std::function<void(const Emitted&)> listener;
  Emitted e{"", event, payload};
  {
    std::lock_guard lock(mu_);
    // Logged before the listener runs, so a listener that reads emitted() already finds this event
    // there. The listener gets the local copy, which stays valid without the lock.
    emitted_.push_back(e);
    listener = emit_listener_;
  }
  if (listener) listener(e);
}

bool HeadlessShell::emit_to(const std::string& label, const std::string& event, const core::Json& payload) {
  std::function<void(const Emitted&)> listener;
  Emitted e{label, event, payload};
  {
    std::lock_guard lock(mu_);
    // An event for an unknown window is dropped whole: it is not logged and the listener is not
    // told.
    if (!windows_.count(label)) return false;
    emitted_.push_back(e);
    listener = emit_listener_;
  }
  if (listener) listener(e);
  return true;
}

void HeadlessShell::register_scheme(const std::string& scheme, SchemeHandler handler) {
  std::lock_guard lock(mu_);
  // Registering a scheme again replaces its handler; a request already under way goes on with the
  // copy it took.
  schemes_[scheme] = std::move(handler);
}

void HeadlessShell::set_page_call_handler(PageCallHandler handler) {
  std::lock_guard lock(mu_);
  page_call_handler_ = std::move(handler);
}

void HeadlessShell::set_call_size_limit(CallSizeLimit limit) {
  std::lock_guard lock(mu_);
  call_size_limit_ = std::move(limit);
}

// As with the other handler setters, a new handler replaces the old one and an empty function
// removes it. A call already running keeps its own copy.
void HeadlessShell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mu_);
  window_event_handler_ = std::move(handler);
}
void HeadlessShell::set_page_load_handler(PageLoadHandler handler) {
  std::lock_guard lock(mu_);
  page_load_handler_ = std::move(handler);
}
void HeadlessShell::set_new_window_handler(NewWindowHandler handler) {
  std::lock_guard lock(mu_);
  new_window_handler_ = std::move(handler);
}
void HeadlessShell::set_download_finished_handler(DownloadFinishedHandler handler) {
  std::lock_guard lock(mu_);
  download_finished_handler_ = std::move(handler);
}

void HeadlessShell::set_download_handler(DownloadHandler handler) {
  std::lock_guard lock(mu_);
  download_handler_ = std::move(handler);
}
void HeadlessShell::set_second_launch_handler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  second_launch_handler_ = std::move(handler);
}

void HeadlessShell::set_load_failure_handler(LoadFailureHandler handler) {
  std::lock_guard lock(mu_);
  load_failure_handler_ = std::move(handler);
}

void HeadlessShell::set_quit_request_handler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  quit_request_handler_ = std::move(handler);
}

bool HeadlessShell::is_active() const {
  std::lock_guard lock(mu_);
  return active_;
}

void HeadlessShell::set_active(bool active) {
  std::lock_guard lock(mu_);
  active_ = active;
}

void HeadlessShell::set_reload_error(std::string error) {
  std::lock_guard lock(mu_);
  reload_error_ = std::move(error);
}

bool HeadlessShell::request_attention(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  ++it->second.attention;
  return true;
}

// Takes the next scripted answer, or 0 when none is left. With 1 and DISMISS scripted, the first
// alert answers 1, the second answers its own spec.dismissed, and a third answers 0.
void HeadlessShell::show_alert(const AlertSpec& spec, std::function<void(int)> done) {
  int answer = 0;
  {
    std::lock_guard lock(mu_);
    alerts_.push_back(spec);
    if (!alert_answers_.empty()) {
      answer = alert_answers_.front();
      alert_answers_.pop_front();
      // DISMISS is only a marker in the script. The callback gets the value the alert's spec names
      // for being dismissed.
      if (answer == DISMISS) answer = spec.dismissed;
    }
  }
  // Queued instead of called, so done runs on the thread that empties the queue and not inside
  // show_alert. Nothing is answered until someone pumps.
  run_on_main([done = std::move(done), answer] { done(answer); });
}

// Follows the same path as show_alert, with an empty list of paths standing for a cancelled panel.
void HeadlessShell::show_file_panel(const FilePanelSpec& spec, std::function<void(std::vector<std::string>)> done) {
  std::vector<std::string> answer;
  {
    std::lock_guard lock(mu_);
    panels_.push_back(spec);
    if (!panel_answers_.empty()) {
      answer = panel_answers_.front();
      panel_answers_.pop_front();
    }
  }
  run_on_main([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

void HeadlessShell::set_menu(const std::vector<MenuItem>& menu, std::function<void(const std::string&)> on_item) {
  std::lock_guard lock(mu_);
  menu_ = menu;
  on_menu_ = std::move(on_item);
}

std::optional<std::string> HeadlessShell::open_uri(const std::string& uri) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(mu_);
    listener = open_listener_;
  }
  // Called before the error is read and without the lock, so the listener can call
  // set_open_uri_error and thereby decide the answer to this very request.
  if (listener) listener(uri);
  std::lock_guard lock(mu_);
  // A failed address is not added to opened_, although the listener has heard of it.
  if (!open_uri_error_.empty()) return open_uri_error_;
  opened_.push_back(uri);
  return std::nullopt;
}

std::string HeadlessShell::titlebar_double_click_setting() const {
  std::lock_guard lock(mu_);
  return titlebar_double_click_;
}

void HeadlessShell::set_titlebar_double_click_setting(std::string value) {
  std::lock_guard lock(mu_);
  titlebar_double_click_ = std::move(value);
}

// This shell has no other instance to hand over to; second_launch() plays the receiving side.
bool HeadlessShell::hand_over_to_running_instance() { return false; }

// Only queues the work, even when called from the thread that runs the loop. It may be called from
// any thread, and the notification wakes a run() that is waiting for work.
void HeadlessShell::run_on_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void HeadlessShell::script_alert_answer(int button) {
  std::lock_guard lock(mu_);
  alert_answers_.push_back(button);
}

void HeadlessShell::script_panel_answer(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  panel_answers_.push_back(std::move(paths));
}

void HeadlessShell::set_open_uri_error(std::string error) {
  std::lock_guard lock(mu_);
  open_uri_error_ = std::move(error);
}

// The handler runs on the caller's thread, not through the main queue. With no handler set,
// pass_call rejects the call at once, so answer is still called.
void HeadlessShell::page_call(PageCall call, std::function<void(PageAnswer)> answer) {
  PageCallHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = page_call_handler_;
  }
  pass_call(handler, std::move(call), std::move(answer));
}

// Only reports the event. The window records stay as they are, even for Destroyed, and without a
// handler the answer is false.
bool HeadlessShell::fire_window_event(const WindowEvent& event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = window_event_handler_;
  }
  return handler ? handler(event) : false;
}

void HeadlessShell::fire_page_load(const PageLoad& load) {
  PageLoadHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = page_load_handler_;
    // Only the start of a load moves the window's address, and it does so before the handler runs,
    // so a handler that asks window_url sees the new one. An unknown label changes no record, but
    // the handler is still told.
    if (load.stage == PageLoadStage::Started) {
      if (auto it = windows_.find(load.label); it != windows_.end()) it->second.url = load.url;
    }
  }
  if (handler) handler(load);
}

void HeadlessShell::set_navigation_handler(NavigationHandler handler) {
  std::lock_guard lock(mu_);
  navigation_handler_ = std::move(handler);
}

void HeadlessShell::decide_navigation(const NavigationDecision& decision) {
  if (auto handler = copied(navigation_handler_)) handler(decision);
}

void HeadlessShell::set_file_drop_handler(FileDropHandler handler) {
  std::lock_guard lock(mu_);
  file_drop_handler_ = std::move(handler);
}

void HeadlessShell::drop_files(const FileDrop& drop) {
  if (auto handler = copied(file_drop_handler_)) handler(drop);
}

bool HeadlessShell::fail_page_load(const LoadFailure& failure) {
  LoadFailureHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = load_failure_handler_;
  }
  // No handler and a handler that returns nothing come to the same: no page is put in place.
  auto html = handler ? handler(failure) : std::nullopt;
  if (!html) return false;
  std::lock_guard lock(mu_);
  // Looked up only now because the handler ran without the lock and may have closed the window.
  // Unlike show_page, this leaves the window's address alone.
  auto it = windows_.find(failure.label);
  if (it == windows_.end()) return false;
  it->second.substitutes.push_back(*html);
  return true;
}

void HeadlessShell::request_quit() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    handler = quit_request_handler_;
  }
  // A handler takes the place of quitting: the shell then runs on until something calls quit().
  if (handler) handler();
  else quit();
}

void HeadlessShell::set_end_request_handler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  end_request_handler_ = std::move(handler);
}

void HeadlessShell::request_end() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    handler = end_request_handler_;
  }
  // The same choice as in request_quit, but with a handler of its own, so setting one does not
  // affect the other.
  if (handler) handler();
  else quit();
}

bool HeadlessShell::quit_requested() const {
  std::lock_guard lock(mu_);
  return quit_;
}

void HeadlessShell::request_new_window(const std::string& label, const std::string& url) {
  if (auto handler = copied(new_window_handler_)) handler(label, url);
}

std::optional<std::string> HeadlessShell::request_download(const DownloadRequest& request) {
  DownloadHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = download_handler_;
  }
  return handler ? handler(request) : std::nullopt;
}

void HeadlessShell::finish_download(const DownloadFinished& event) {
  if (auto handler = copied(download_finished_handler_)) handler(event);
}

void HeadlessShell::second_launch() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    handler = second_launch_handler_;
  }
  if (handler) handler();
}

PageAnswer HeadlessShell::page_call_wait(PageCall call) {
  // await_pumping calls the lambda once, before it returns, so call can be captured by reference
  // and moved from. The handler has to answer at some point, since the wait has no time limit.
  return await_pumping<PageAnswer>([&](std::function<void(PageAnswer)> answer) { page_call(std::move(call), answer); });
}

std::optional<SchemeResponse> HeadlessShell::scheme_request(const std::string& scheme, const SchemeRequest& request) {
  SchemeHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = schemes_.find(scheme);
    // Nothing is returned only for a scheme without a handler. Once a handler is found, its
    // response is awaited while the main queue is pumped, so it may answer from queued work.
    if (it == schemes_.end()) return std::nullopt;
    handler = it->second;
  }
  return await_pumping<SchemeResponse>([&](std::function<void(SchemeResponse)> respond) { handler(request, respond); });
}

void HeadlessShell::show_about(const AboutSpec& spec) {
  std::lock_guard lock(mu_);
  abouts_.push_back(spec);
}

std::vector<AboutSpec> HeadlessShell::abouts() const {
  std::lock_guard lock(mu_);
  return abouts_;
}

void HeadlessShell::press_menu(const std::string& id) {
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard lock(mu_);
    cb = on_menu_;
  }
  // The id is passed on as given, without checking that the menu has such an item.
  if (cb) cb(id);
}

std::vector<HeadlessShell::Emitted> HeadlessShell::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}
std::vector<AlertSpec> HeadlessShell::alerts() const {
  std::lock_guard lock(mu_);
  return alerts_;
}
std::vector<FilePanelSpec> HeadlessShell::panels() const {
  std::lock_guard lock(mu_);
  return panels_;
}
std::vector<std::string> HeadlessShell::opened_uris() const {
  std::lock_guard lock(mu_);
  return opened_;
}
std::vector<std::string> HeadlessShell::init_scripts() const {
  std::lock_guard lock(mu_);
  return init_scripts_;
}
std::vector<ScriptFrames> HeadlessShell::init_script_frames() const {
  std::lock_guard lock(mu_);
  return init_script_frames_;
}
std::map<std::string, std::string> HeadlessShell::content_rules() const {
  std::lock_guard lock(mu_);
  return content_rules_;
}
std::vector<MenuItem> HeadlessShell::menu() const {
  std::lock_guard lock(mu_);
  return menu_;
}
std::optional<HeadlessShell::Window> HeadlessShell::window(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // A copy of the whole record, so it does not follow later changes; ask again after each step.
  return it->second;
}
void HeadlessShell::on_open_uri(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mu_);
  open_listener_ = std::move(listener);
}

void HeadlessShell::on_emit(std::function<void(const Emitted&)> listener) {
  std::lock_guard lock(mu_);
  emit_listener_ = std::move(listener);
}

// Does not wait for work and does not look at quit_. Work queued by a running task is picked up in
// the same call, because the queue is checked again after each one.
void HeadlessShell::pump() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      // Moved out and removed before it runs, with the lock released, so the task can queue more
      // work or pump again without meeting itself.
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void HeadlessShell::run() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    // The test covers both reasons to wake, so a quit or a task that came before the wait is not
    // missed and a spurious wake-up goes back to sleep.
    cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    // Does not test quit_, so work still queued when quit() is called runs before the loop ends.
    while (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The task may call into the shell, which would lock mu_ a second time on this thread if it
      // were still held.
      lock.unlock();
      fn();
      lock.lock();
    }
  }
}

int HeadlessShell::run(std::function<void()> on_ready) {
  // Goes in behind work already queued and runs inside the loop. If quit() was called earlier,
  // run() returns at once and on_ready does not run.
  if (on_ready) run_on_main(std::move(on_ready));
  run();
  return 0;
}

void HeadlessShell::quit() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that run() cannot check the flag, miss the change and then sleep
    // through the notification. Nothing here clears it again, so later calls of run() return at
    // once.
    quit_ = true;
  }
  cv_.notify_all();
}

}  // namespace marlow::platform
