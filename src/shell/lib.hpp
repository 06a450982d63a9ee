// The program's entry and spine: the start-up order, the set-up hook that runs once when the
// event loop is ready, and the exit hooks of the final exit.
// The order: crash hook, the `--render-clip` mode (any argument equal to it, compared whole: the
// clip render takes over, no shell, thread, log or window), the shell assembly, the context
// thread, the application, then the event loop with the set-up hook and, at the end, the exit hooks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "config/asset_scope.hpp"
#include "core/result.hpp"
#include "platform/webshell.hpp"
#include "shell/bridge.hpp"
#include "shell/dispatcher.hpp"
#include "shell/page_api.hpp"

namespace marlow::lib {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib";
inline constexpr const char* RENDER_CLIP_ARG = "--render-clip";
// The one argument that prints "Marlow <version>" and exits, with no shell, thread or log.
inline constexpr const char* VERSION_ARG = "--version";
// The one argument ("-h" too) that prints how the program is called (USAGE) and exits, as
// "--version" does. Any other argument the program does not take is named in the log and ignored.
inline constexpr const char* HELP_ARG = "--help";
inline constexpr const char* USAGE =
    "Usage: marlow-desktop\n"
    "       marlow-desktop --version\n"
    "       marlow-desktop --help\n"
    "\n"
    "Starts Marlow, or brings the running Marlow's editor window forward.\n"
    "\n"
    "  --version                 print the version and exit\n"
    "  --help, -h                print this help and exit\n"
    "  --release-version TEXT    print TEXT as the update feed reads a version, or why it refuses it\n"
    "  --render-clip ARGS...     render one clip without a window (for the editor's own use)\n";
// `marlow-desktop --release-version <text>`: the version as the update feed's reader takes it, on
// standard output, or why it refuses it (exit status 1). scripts/make-release asks it before it
// signs, so no release goes out that no client can read.
inline constexpr const char* RELEASE_VERSION_ARG = "--release-version";

// The arguments of a start that the program does not take, each as the log quotes it (valid
// UTF-8, a newline or quote escaped, a long one cut), at most a few and then how many more.
std::vector<std::string> ignored_arguments(const std::vector<std::string>& args);

// True when one argument is exactly "--render-clip" (compared whole, case-sensitively).
bool wants_render_clip(const std::vector<std::string>& args);

// The running application: the shell, the context it was built with and what the pages
// reach through it (the dispatcher, the page API, the bridge, the asset protocol's scope).
class App {
 public:
  App(platform::Webshell& shell, app_context::AppContext context);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  platform::Webshell& shell() { return *shell_; }
  const app_context::AppContext& context() const { return context_; }
  const dispatcher::Dispatcher& dispatcher() const { return dispatcher_; }
  page_api::PageApi& page_api() { return page_api_; }
  const bridge::Bridge& bridge() const { return bridge_; }
  const asset_scope::Scope& asset_scope() const { return asset_scope_; }

 private:
  platform::Webshell* shell_;
  app_context::AppContext context_;
  dispatcher::Dispatcher dispatcher_;
  page_api::PageApi page_api_;
  bridge::Bridge bridge_;
  asset_scope::Scope asset_scope_;
};

// What the context of this build is built from.
app_context::Inputs start_inputs();
// The context of this build, built on its own thread; a failure ends the process (101).
app_context::AppContext start_context();

// The roads out of the program: a close request of the main window and the desktop's quit
// request pass the leave guards (which ask when work would be lost); signals and the session's
// end never ask, yet still let the page save through the quit flush.
void install_leave_roads(platform::Webshell& shell);

// The set-up hook, once, on the main thread. The error names the step that failed.
core::Status setup(App& app);

// What a tool that calls commands without the program's windows needs (marlow-ipc): the
// set-up steps that commands rely on, without the log file, the main window and its chrome,
// the menu, and the background work of a launch (cache pass, warm-up, reaper, update check).
core::Status setup_for_tool(App& app);

// The five exit hooks, in order; each handles its own failures.
void exit_hooks(App& app);

// main: start-up in order, the event loop, the exit hooks. Returns the exit status. The shell
// is made only once it is known that the program runs as itself ("--render-clip" makes none).
int run(int argc, char** argv, const std::function<std::unique_ptr<platform::Webshell>()>& make_shell);

// After run: when an installed update asked for it, replaces this process with the installed
// program (same arguments); returns only when that could not start.
void restart_if_asked(char** argv);

}  // namespace marlow::lib
