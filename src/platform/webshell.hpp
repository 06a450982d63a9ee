// The one interface through which the program talks to windows, pages, events, alerts, menus,
// file panels and the system opener. Everything above src/platform/ sees only this; the GTK
// backend shows real windows, the headless backend records what was asked of it for tests.
// Calls may come from any thread; backends hop to their main loop themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/refusal.hpp"

namespace marlow::platform {

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 1280;
  int height = 800;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool visible = true;
  std::string background;  // "#rrggbb", empty for the theme's
  std::string theme;       // "dark", "light", empty for the desktop's
  // The page runs up to the top edge: no visible title bar, the window buttons float over the
  // page's top-left corner and the page's own top strip moves the window.
  bool overlay_titlebar = false;
  bool restore_state = true;  // window state saved and restored (never for "studio")
  // The page may start media with sound without a press of its own: our own players, whose frame
  // loop starts and restarts their elements (after a stall, at a cut to another file). Pages
  // from elsewhere keep the engine's rule (sound only from a press).
  bool media_autoplay = false;
};

// Window state changes the page API and the program ask for. StartDragging moves the window
// from the press the page is handling (nothing when the button is already up); Close asks as the
// window's own close button does, so the close guard has its say.
enum class WindowAction { Minimize, Unminimize, Maximize, ToggleMaximize, StartDragging, Unmaximize, Close };

enum class WindowEventKind { CloseRequested, Destroyed, Resized };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

// Answers true to keep a window open (only CloseRequested looks at the answer).
using WindowEventHandler = std::function<bool(const WindowEvent&)>;

// Which frames of a page an initialisation script runs in.
enum class ScriptFrames { Top, All };

enum class PageLoadStage { Started, Finished };

struct PageLoad {
  std::string label;
  std::string url;
  PageLoadStage stage;
};

using PageLoadHandler = std::function<void(const PageLoad&)>;

// A page whose top frame could not load (the host did not answer, the connection broke; not a
// load that was merely replaced by another). The handler's HTML is shown in its place at the
// failed address, so a reload tries that address again; nothing leaves the engine's own error
// page. `url` is the failed address.
struct LoadFailure {
  std::string label;
  std::string url;
  std::string error;
};
using LoadFailureHandler = std::function<std::optional<std::string>(const LoadFailure&)>;

// The engine decided to let a window's page go to `url`: the address of the load that starts next,
// known before the window's own address changes (a page may start the navigation itself). Frames
// inside the page are not told apart from the page by the engine: the last decision before a
// load starts is that load's address.
struct NavigationDecision {
  std::string label;
  std::string url;
};
using NavigationHandler = std::function<void(const NavigationDecision&)>;

// Files the user dropped on a window's page, as the desktop handed them over: absolute paths, in
// the drop's order. The page's own drop events go on as before.
struct FileDrop {
  std::string label;
  std::vector<std::string> paths;
};
using FileDropHandler = std::function<void(const FileDrop&)>;

// A page asked for a new window (a link with a target, window.open), or a person's click asked a
// view to load an address of a scheme no view shows (a mail link without a target): no second web
// view is ever made and no such load starts, the page stays where it was; the handler sees the
// address. Such a load the page starts without a click is dropped unseen.
using NewWindowHandler = std::function<void(const std::string& label, const std::string& url)>;

// A web view wants to save a response as a file. The answer is the full path to write to, or
// nothing to cancel; without a handler every download is cancelled.
struct DownloadRequest {
  std::string label;
  std::string url;
  std::string suggested_name;
};
using DownloadHandler = std::function<std::optional<std::string>(const DownloadRequest&)>;

// Every download the web view makes is cancelled past this size, or once it has gone this long
// without a byte (the same rules as the page's own download command).
inline constexpr std::uint64_t DOWNLOAD_SIZE_CAP = 4294967296ULL;
inline constexpr std::chrono::seconds DOWNLOAD_STALL_LIMIT{60};

// The end of a download the handler gave a destination: whole (ok) or not (failed, cancelled).
struct DownloadFinished {
  std::string label;
  std::string url;
  std::string destination;  // what the handler answered
  bool ok = false;
  std::string error;  // the engine's reason when not ok
};
using DownloadFinishedHandler = std::function<void(const DownloadFinished&)>;

enum class AlertStyle { Info, Warning, Critical };

struct AlertSpec {
  std::string parent_label;  // empty: no parent window
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // first is the default
  // The answer when the alert is closed without a button (Escape, the window's close button, the
  // window destroyed under it): the default unless an alert says otherwise, as one whose first
  // button starts something.
  int dismissed = 0;
  AlertStyle style = AlertStyle::Info;
};

// The program's About panel.
struct AboutSpec {
  std::string parent_label;  // empty: no parent window
  std::string name;
  std::string version;
  std::string comments;   // the build, one fact a line
  std::string copyright;  // may be empty
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.mp4"
};

struct FilePanelSpec {
  enum class Mode { Open, OpenMany, Save, Folder };
  Mode mode = Mode::Open;
  std::string parent_label;
  std::string title;
  std::vector<FileFilter> filters;
  std::string directory;
  std::string file_name;  // Save only
};

struct MenuItem {
  std::string id;  // what on_menu hears; empty for a separator
  std::string label;
  std::string accelerator;  // "<Primary>q"
  bool enabled = true;
  std::vector<MenuItem> submenu;
};

// A private URI scheme request and its answer.
struct SchemeRequest {
  std::string window_label;  // the web view that asked; empty when unknown
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct SchemeResponse {
  int status = 200;
  std::string reason;
  std::map<std::string, std::string> headers;
  std::string body;
};

using SchemeHandler = std::function<void(const SchemeRequest&, std::function<void(SchemeResponse)> respond)>;

// A page calling a command through the bridge.
struct PageCall {
  std::string window_label;
  std::string page_url;  // the calling page's URL; a frame of another origin never calls as its page
  std::string command;
  core::Json args;
};

// The answer to a page call: resolve with a value, or reject with a rejection (a sentence or an
// owner's refusal record, core/refusal.hpp), made only by these two; a default one resolves with null.
struct PageAnswer {
  PageAnswer() = default;
  static PageAnswer resolved(core::Json value) { return PageAnswer(true, std::move(value)); }
  static PageAnswer rejected(core::Rejection why) { return PageAnswer(false, std::move(why).json()); }

  bool ok = true;
  core::Json value;

 private:
  PageAnswer(bool ok, core::Json value) : ok(ok), value(std::move(value)) {}
};

// Receives every call of every page, the shell's own "plugin:" commands included; it checks the
// grants, answers once and may answer from any thread.
using PageCallHandler = std::function<void(PageCall, std::function<void(PageAnswer)> answer)>;

// The most bytes of arguments (their JSON text) a call of a command may carry. A transport that
// receives the arguments as text refuses a larger call before it reads or parses it whole.
using CallSizeLimit = std::function<std::size_t(std::string_view command)>;

class Webshell {
 public:
  virtual ~Webshell() = default;

  // Windows, by label.
  virtual bool open_window(const WindowSpec& spec) = 0;
  virtual bool close_window(const std::string& label) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // The URL a window's page shows now; nothing when there is no such window.
  virtual std::optional<std::string> window_url(const std::string& label) const = 0;
  virtual bool navigate(const std::string& label, const std::string& url) = 0;
  // Loads the window's page again; the error text when it cannot.
  virtual std::optional<std::string> reload(const std::string& label) = 0;
  // Shows `html` as the window's page at the address `url`, in place of what it shows or is
  // still loading (a pending navigation stops): a reload of it loads `url`. False when there is
  // no such window.
  virtual bool show_page(const std::string& label, const std::string& html, const std::string& url) = 0;
  virtual bool set_title(const std::string& label, const std::string& title) = 0;
  // The window's title now; nothing when there is no such window.
  virtual std::optional<std::string> window_title(const std::string& label) const = 0;
  // The window that has the keyboard focus now (the desktop's active one); nothing when none of
  // the program's windows has it.
  virtual std::optional<std::string> focused_window() const = 0;
  // Brings a window to the front: un-minimised and focused.
  virtual bool focus_window(const std::string& label) = 0;
  // False when there is no such window.
  virtual bool window_action(const std::string& label, WindowAction action) = 0;

  // Pages: scripts run at document start in the top frame (or every frame) of every page loaded
  // afterwards.
  virtual void add_init_script(const std::string& script, ScriptFrames frames = ScriptFrames::Top) = 0;
  // Content-blocking rules (a JSON array of trigger/action rules) applied to every load of every
  // frame of every window, compiled once under `id`. Windows hold their first page until the
  // rules are in place; rules that cannot be compiled are logged and left out.
  virtual void add_content_rules(const std::string& id, const std::string& rules) = 0;
  virtual bool eval_script(const std::string& label, const std::string& script) = 0;

  // Application events to every window, or to one; a page's own listeners decide who hears them.
  virtual void emit(const std::string& event, const core::Json& payload) = 0;
  virtual bool emit_to(const std::string& label, const std::string& event, const core::Json& payload) = 0;

  // Private URI schemes (secure and CORS-enabled) and the page bridge's command entry.
  virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
  virtual void set_page_call_handler(PageCallHandler handler) = 0;
  // Without one, every command may carry the bridge's ceiling (page_bridge.hpp). Set before the
  // first page calls; the shell asks it on its main loop.
  virtual void set_call_size_limit(CallSizeLimit limit) = 0;

  // Hooks of the program's windows.
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  virtual void set_page_load_handler(PageLoadHandler handler) = 0;
  virtual void set_load_failure_handler(LoadFailureHandler handler) = 0;
  virtual void set_navigation_handler(NavigationHandler handler) = 0;
  virtual void set_file_drop_handler(FileDropHandler handler) = 0;
  virtual void set_new_window_handler(NewWindowHandler handler) = 0;
  virtual void set_download_handler(DownloadHandler handler) = 0;
  virtual void set_download_finished_handler(DownloadFinishedHandler handler) = 0;

  // Alerts answer once, however they end: the index of the pressed button, or their `dismissed`
  // answer when closed without one; panels the chosen paths (empty: cancelled).
  virtual void show_alert(const AlertSpec& spec, std::function<void(int)> done) = 0;
  virtual void show_file_panel(const FilePanelSpec& spec, std::function<void(std::vector<std::string>)> done) = 0;
  virtual void set_menu(const std::vector<MenuItem>& menu, std::function<void(const std::string&)> on_item) = 0;
  // Shows the About panel (one at a time; asking again brings it forward).
  virtual void show_about(const AboutSpec& spec) = 0;

  // Hands a URI to the desktop's default handler; never through a shell. Error text on failure.
  virtual std::optional<std::string> open_uri(const std::string& uri) = 0;

  // The desktop's own setting for a double click on a title bar, as the desktop words it
  // ("toggle-maximize", "minimize", "none", ...); empty when the desktop says nothing.
  virtual std::string titlebar_double_click_setting() const = 0;

  // Whether one of the program's windows is the desktop's active window (the program is in front).
  // Never waits for the main loop: callers may hold locks of their own.
  virtual bool is_active() const = 0;
  // Asks the desktop to draw the user's attention to a window (its urgency hint) until it is
  // next focused. False when there is no such window.
  virtual bool request_attention(const std::string& label) = 0;
  // The desktop asks the program to quit (its own Quit entry, a launcher, another process through
  // the application's "quit" action): the handler decides. Without one, the program quits.
  virtual void set_quit_request_handler(std::function<void()> handler) = 0;
  // The program is told to end from outside its windows: SIGTERM or SIGINT, or the desktop
  // session ending (log-out, shut-down). Nobody may be at the screen to answer a question, so
  // the handler never asks; it runs on the main loop and ends the program (it may first let the
  // page save). Without one, the program quits at once. A second signal while that end is under
  // way quits at once.
  virtual void set_end_request_handler(std::function<void()> handler) = 0;

  // Single instance: when the program already runs, hands this launch to it and answers true
  // (the caller then exits); otherwise this process becomes the running instance.
  virtual bool hand_over_to_running_instance() = 0;
  // What the running instance does when another launch is handed to it.
  virtual void set_second_launch_handler(std::function<void()> handler) = 0;

  // Runs fn on the shell's main loop.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Runs the main loop: on_ready once it can show windows, then until quit() (a desktop backend
  // hands SIGINT, SIGTERM and the session's end to the end handler). Answers the process exit
  // status.
  virtual int run(std::function<void()> on_ready) = 0;
  virtual void quit() = 0;
};

// A panel or workspace window brought forward when it is open (unminimized and focused), else
// built from its window description: whether it was already open, or false and nothing more when
// it could not be built either.
enum class Shown { Forward, Built, Failed };
inline Shown show_or_open(Webshell& shell, const WindowSpec& spec) {
  if (shell.has_window(spec.label)) {
    shell.window_action(spec.label, WindowAction::Unminimize);
    shell.focus_window(spec.label);
    return Shown::Forward;
  }
  return shell.open_window(spec) ? Shown::Built : Shown::Failed;
}

}  // namespace marlow::platform
