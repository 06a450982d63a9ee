// marlow-ipc: calls one command the way a page would, through the real permission check and
// dispatcher on the headless shell, with the program's own folders. A test utility, staged
// beside marlow-desktop and never installed.
//
//   marlow-ipc CMD 'JSON' [--window LABEL] [--url URL] [--then CMD 'JSON']... [--panel PATH]...
//              [--settle SECONDS]
//                                                        answer (or rejection) as JSON on stdout,
//                                                        one line per call; every emitted event,
//                                                        and "open <uri>" for every address the
//                                                        program hands the desktop, on stderr
//     --panel PATH      the next Open panel answers these paths (repeat for several); without
//                       it a panel is cancelled
//     --settle SECONDS  after the last answer, stay until the background work the calls started
//                       (the editing jobs, the facts fills, the descriptions queue) has ended,
//                       at most SECONDS, then run the exit hooks and exit
//   marlow-ipc --list                                   the command table, one command a line
//
// --then makes one more call in the same process once the previous one answered (repeatable), so
// state a command leaves in the process (a pending pairing) is there for the next.
// Exit status (of the last call): 0 answered, 1 rejected, 2 usage.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "facts/eyes_queue.hpp"
#include "facts/fill_launch.hpp"
#include "jobs/job_table.hpp"
#include "platform/headless/headless_shell.hpp"
#include "shell/command_table.hpp"
#include "shell/lib.hpp"

namespace {

using namespace marlow;

constexpr const char* USAGE =
    "usage: marlow-ipc CMD 'JSON' [--window LABEL] [--url URL] [--then CMD 'JSON']... [--panel PATH]...\n"
    "                  [--settle SECONDS]\n"
    "       marlow-ipc --list\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "marlow-ipc: %s\n%s", why.c_str(), USAGE);
  return 2;
}

int list() {
  auto table = dispatcher::command_table();
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : table)
    std::printf("%s\t%s\t%s\t%s\n", std::string(e.name).c_str(), std::string(dispatcher::mode_word(e.mode)).c_str(),
                std::string(e.owner).c_str(), e.editor ? "editor" : "-");
  return 0;
}

// Work a call may leave running after its answer: editing jobs, the facts fills and the
// descriptions queue.
bool background_running() {
  if (!editor_multicam::running_ids().empty() || facts::fills_in_flight() > 0) return true;
  const auto& queue = facts::eyes_queue::Q();
  return queue.queued() > 0 || queue.running();
}

// Runs the main queue until the background work has ended or the time is up.
void settle(platform::HeadlessShell& shell, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    shell.pump();
    if (!background_running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--list") return list();

  std::string window(app_config::MAIN_WINDOW_LABEL);
  std::optional<std::string> url;
  std::optional<std::vector<std::string>> panel;
  std::optional<double> settle_seconds;
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> then;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--then") {
      if (i + 2 >= args.size()) return usage("--then needs a command and its JSON arguments");
      then.emplace_back(args[i + 1], args[i + 2]);
      i += 2;
    } else if (args[i] == "--panel") {
      if (i + 1 >= args.size()) return usage("--panel needs a path");
      if (!panel) panel.emplace();
      panel->push_back(args[++i]);
    } else if (args[i] == "--settle") {
      if (i + 1 >= args.size()) return usage("--settle needs a number of seconds");
      char* end = nullptr;
      const double v = std::strtod(args[i + 1].c_str(), &end);
      if (end == args[i + 1].c_str() || *end != '\0' || !std::isfinite(v) || v < 0 || v > 86400)
        return usage("--settle takes 0 to 86400 seconds");
      settle_seconds = v;
      ++i;
    } else if (args[i] == "--window" || args[i] == "--url") {
      if (i + 1 >= args.size()) return usage(args[i] + " needs a value");
      (args[i] == "--window" ? window : url.emplace()) = args[i + 1];
      ++i;
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.empty() || positional.size() > 2) return usage("one command and at most one JSON argument object");
  std::vector<std::pair<std::string, core::Json>> calls;
  then.insert(then.begin(), {positional[0], positional.size() == 2 ? positional[1] : "{}"});
  for (const auto& [command, text] : then) {
    // As the page bridge reads a call: a member named twice is refused.
    auto call_args = core::parse_json_unique(text);
    if (!call_args) return usage("the arguments of " + command + " are not JSON: " + call_args.error());
    calls.emplace_back(command, std::move(*call_args));
  }

  platform::HeadlessShell shell;
  shell.on_emit([](const platform::HeadlessShell::Emitted& e) {
    std::fprintf(stderr, "event %s %s %s\n", e.target.empty() ? "*" : e.target.c_str(), e.event.c_str(),
                 core::dump_compact(e.payload).c_str());
  });
  shell.on_open_uri([](const std::string& uri) { std::fprintf(stderr, "open %s\n", uri.c_str()); });
  if (panel) shell.script_panel_answer(std::move(*panel));
  lib::App app(shell, lib::start_context());
  if (auto st = lib::setup_for_tool(app); !st) {
    std::fprintf(stderr, "marlow-ipc: set-up failed: %s\n", st.error().c_str());
    return 2;
  }
  // The caller's window shows its page; the main window starts on the launch page as in the
  // program.
  const std::string page = url.value_or(app.context().config.window(app_config::MAIN_WINDOW_LABEL)->url());
  if (!shell.navigate(window, page)) shell.open_window(platform::WindowSpec{.label = window, .url = page});
  app.bridge().install();

  // Asynchronous commands answer from their task; work they hand to the main loop runs meanwhile.
  bool last_ok = true;
  for (auto& [command, call_args] : calls) {
    const auto result = shell.page_call_wait(platform::PageCall{window, page, command, std::move(call_args)});
    std::printf("%s\n", core::dump_compact(result.value).c_str());
    std::fflush(stdout);
    last_ok = result.ok;
  }
  if (settle_seconds) settle(shell, *settle_seconds);
  lib::exit_hooks(app);
  core::runtime().shutdown();
  return last_ok ? 0 : 1;
}
