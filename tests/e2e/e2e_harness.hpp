// End-to-end fixture: the real marlow-desktop on its own Xvfb display, inside its own
// dbus-run-session, with HOME and the XDG folders in a temporary folder, and the build's
// development origin (https://localhost:47443) served by the test's own TLS server with a
// certificate made for this run. Test pages report back to that server.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/child.hpp"
#include "core/json.hpp"
#include "support/testkit.hpp"

namespace httplib {
class SSLServer;
}

namespace marlow::e2e {

// The origin the test build is stamped with; the server must answer exactly there.
inline constexpr int PORT = 47443;
inline constexpr const char* ORIGIN = "https://localhost:47443";
// The same server under another host name is another origin: the cross-origin frame's.
inline constexpr const char* OTHER_ORIGIN = "https://127.0.0.1:47443";
// Long enough for a sanitizer build of WebKit to start on a machine loaded several times over
// (seen: 75 s from exec to the first window with a load average of 33 on 8 cores); a guard
// against a hang, not a speed check.
inline constexpr std::chrono::seconds PATIENCE{180};

// What the tests' editor pages start with: report(what, data) posts to the test server's
// /report, settle(promise) answers { ok, value } whether the promise keeps or breaks, sleep(ms)
// waits; pageShell(what) answers the page API, or null once it has reported `what` as "no page
// API"; registeredFiles(shell, what) answers the files the program registered for project "e2e"
// once there are any (polled every 100 ms for about 90 s), or null once it has reported `what`
// as "nothing registered".
inline constexpr const char* PAGE_HELPERS = R"JS(
const report = (what, data) => fetch('/report', { method: 'POST', body: JSON.stringify({ what, data }) });
const text = (e) => (typeof e === 'string' ? e : JSON.stringify(e));
const settle = (p) => p.then((value) => ({ ok: true, value }), (e) => ({ ok: false, value: text(e) }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pageShell = async (what) => {
  if (window.__MARLOW_SHELL__) return window.__MARLOW_SHELL__;
  await report(what, 'no page API');
  return null;
};
const registeredFiles = async (shell, what) => {
  for (let i = 0; i < 900; i++) {
    const r = await settle(shell.invoke('editor_local_list', { projectId: 'e2e' }));
    if (r.ok && r.value.files.length) return r.value.files;
    await sleep(100);
  }
  await report(what, 'nothing registered');
  return null;
};
)JS";

struct Page {
  std::string body;
  std::map<std::string, std::string> headers;
  // The body goes out in chunks and then the answer never ends: no more bytes until the server
  // stops (a hung transfer).
  bool hangs = false;
};

// The editor page of the tests that work in the program's own windows: it fills the window and
// reports "editor" (true) once it loaded, which says the program is up and its signals handled.
Page editor_page();

// The editor origin's port is fixed by the build, so end-to-end runs from several build trees on
// one machine would fight over it. Each test process has a network of its own for that
// (private_network.hpp); where the machine refuses one, each harness holds a machine-wide lock on
// the port for its whole life instead, and the next run waits its turn.
class PortLock {
 public:
  PortLock();
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  int fd_ = -1;
};

class Harness {
 public:
  Harness();
  ~Harness();

  const std::filesystem::path& home() const { return home_.home(); }

  // What the TLS server answers at a path (query ignored).
  void serve(const std::string& path, Page page);
  // Stops the TLS server: the editor origin no longer answers at all.
  void close_origin();
  // Every request the TLS server answered, as "METHOD /path", in order.
  std::vector<std::string> requested_paths() const;
  // Starts the program (the main window opens on `start_url`); fails the test when it cannot.
  // After stop() it may be started again, with the same home. `before` is a program (and its
  // arguments) that runs first in the program's session and then becomes the program, such as a
  // stand-in session service that must be on the bus when the program starts.
  void launch(const std::string& start_url, const std::map<std::string, std::string>& extra_env = {},
              const std::vector<std::string>& before = {});
  // Serves editor_page() at /editor, launches the program on it and waits for its report; the
  // test fails (fatally: wrap the call in ASSERT_NO_FATAL_FAILURE) when it does not come.
  void launch_on_editor(const std::map<std::string, std::string>& extra_env = {});
  // From the editor page, asks for the Studio window until the log names its `nth` opening (the
  // log runs on across launches; asking while a Studio window stands only brings it forward);
  // fails the test (fatally) when it does not open.
  void open_studio(std::size_t nth = 1);
  // SIGTERM to the program, then waits for its clean end. Answers its exit status.
  int stop();
  // Waits for the program to end by itself (no signal); answers its exit status, or -1 and a
  // test failure when it is still running after its patience.
  int wait_end();

  // Every POST body sent to /report, and every query of /local-report (as an object).
  std::vector<core::Json> reports() const;
  // Waits until a report with "what" == what arrives; fails the test on time-out.
  core::Json wait_report(const std::string& what);
  core::Json wait_local_report();
  // Waits until the program's log holds `text`; answers whether it did in time.
  bool wait_log(const std::string& text);
  std::string log() const;

  pid_t program_pid();
  // Another launch of the program into the same display and session bus; answers its exit
  // status.
  int launch_again();
  // Activates one of the application's own actions ("quit") over its session bus, as the
  // desktop's Quit entry does.
  core::Captured activate_action(const std::string& action);
  // Calls a method of the program's own objects on its session bus (gdbus's arguments).
  core::Captured call_application(const std::string& object_path, const std::string& method,
                                  const std::vector<std::string>& args);
  // How many times the log holds `text`.
  std::size_t log_count(const std::string& text) const;
  // Waits until the log holds `text` at least n times; answers whether it did in time.
  bool wait_log_count(const std::string& text, std::size_t n);
  // Evaluates `script` in the page of the window labelled `window` (its own script world) and
  // answers what the script's value reads as JSON (its text when it is not JSON); fails the test
  // on time-out. In a page of modules (the Studio's, the Trimhall's) the script reads the modules'
  // exports as names, once the page has loaded.
  core::Json evaluate(const std::string& script, const std::string& window = "main");
  // Polls `script` in that window's page every 200 ms until its value is not null; answers the
  // last value (null when the harness's patience ran out).
  core::Json evaluate_until(const std::string& script, const std::string& window = "main");
  // Works the program's controls over its accessibility bus, as a screen reader does
  // (tests/e2e/menu_popover.py): "shown" waits until every name is a showing control, "press"
  // presses each in turn once it shows. The program must run with NO_AT_BRIDGE=0.
  core::Captured accessible_controls(const std::string& mode, const std::vector<std::string>& names);
  // Runs a command with the program's display.
  core::Captured run_on_display(const std::string& program, std::vector<std::string> args);
  // The same, also on the program's session bus (where its accessibility bus is found).
  core::Captured run_in_session(const std::string& program, std::vector<std::string> args);
  // The main window's place and size on the display (xdotool's view of its X window).
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Geometry> window_geometry();
  // The place and size of one X window (an id wait_window answered).
  std::optional<Geometry> geometry_of(const std::string& id);
  // Waits until one of the program's windows titled exactly `title` shows; answers its X window
  // id, or nothing after the harness's patience.
  std::optional<std::string> wait_window(const std::string& title);
  // The same for a title that starts with `prefix` (a workspace window's title gains its
  // project's name once the page has one).
  std::optional<std::string> wait_window_titled_from(const std::string& prefix);
  // Gives `window` the input focus, as a window manager would on a click (the test display has
  // none), then presses `keys` (xdotool's key names) through the X test extension, as a real
  // keyboard does: toolkits may ignore keys sent to a window directly.
  core::Captured press_keys(const std::string& window, const std::vector<std::string>& keys);
  // The same for text, typed character by character.
  core::Captured type_text(const std::string& window, const std::string& text);
  // Clicks (button 1) at (x, y) of the page in the window labelled `label`, in the page's own CSS
  // pixels from its top left, as a pointer does: the X window `id` (wait_window's answer) raised,
  // the pointer moved there through the X test extension and pressed. Answers whether it could.
  bool click_page(const std::string& id, const std::string& label, double x, double y);
  // The colour the display shows at (x, y) of that page (CSS pixels, as click_page), 8 bits a
  // channel; nothing when it cannot be read.
  std::optional<std::array<int, 3>> page_pixel(const std::string& id, const std::string& label, double x, double y);
  // The same at the middle of the first element `selector` matches; false when none is drawn.
  bool click_element(const std::string& id, const std::string& label, const std::string& selector);
  std::string display() const { return display_.name(); }
  // The files of this run's test certificate (valid for localhost, 127.0.0.1 and 127.0.0.2).
  const std::filesystem::path& cert_file() const { return cert_; }
  const std::filesystem::path& key_file() const { return key_; }

 private:
  // The script as it is, in the page's global scope.
  core::Json evaluate_once(const std::string& script, const std::string& window);
  std::optional<std::string> wait_window_matching(const std::string& pattern);
  // The display point of (x, y) in the page of the window `label` (X window `id`).
  std::optional<std::pair<long, long>> screen_point(const std::string& id, const std::string& label, double x,
                                                    double y);
  core::Json wait_for(const std::function<std::optional<core::Json>()>& find, const std::string& what);
  // The same wait, answering whether it was found, with no failure when it was not.
  bool wait_for_quietly(const std::function<std::optional<core::Json>()>& find);
  // Finds the data of the first report the pages made under `what` (called with mu_ held).
  std::function<std::optional<core::Json>()> report_named(const std::string& what);
  std::map<std::string, std::string> program_env(const std::string& start_url) const;

  std::optional<PortLock> port_lock_;  // first in, last out; only without a network of its own
  testkit::ScopedHome home_;
  std::filesystem::path cert_, key_;
  std::atomic<bool> closing_{false};  // hung answers end
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread server_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Page> pages_;
  std::vector<core::Json> reports_;
  std::vector<core::Json> local_reports_;
  std::vector<std::string> requested_;
  testkit::VirtualDisplay display_;
  core::Child session_;
  pid_t program_ = -1;
};

// Makes the desktop of the harness's home hand addresses of the URI schemes `schemes` ("https",
// "mailto") to a program named `name` that only writes down what it was asked to open, one
// argument a line; answers the file it writes to.
std::filesystem::path record_opens(Harness& h, const std::string& name, const std::vector<std::string>& schemes);

// Presses the default button of the alert window `id` and waits until it is gone.
void dismiss_alert(Harness& h, const std::string& id);

// Drops the files on the middle of the Studio window `id`, unticks every recipe of the ingest sheet
// (this build has no speech model) and presses Start.
void drop_and_start(Harness& h, const std::string& id, const std::vector<std::filesystem::path>& files);

// Asks the main window's page until the offline card's dialog is there, then checks that the
// document really shows it: connected, displayed, visible, opaque, with a real box, and the topmost
// thing at the middle of its dialog. Fails the test otherwise.
void expect_offline_card_shown(Harness& h);
// The middle of the offline card's control with that id ("marlowOfflineRetry", ...) in the main
// window's page, as {x, y} in CSS pixels; null when the card does not show it.
core::Json offline_card_control(Harness& h, const std::string& id);

}  // namespace marlow::e2e
