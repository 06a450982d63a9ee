// marlow-ipc: calls one command the way a page would, through the real permission check and
// dispatcher on the headless shell, with the program's own folders. A test utility, staged
// beside marlow-desktop and never installed.
//
//   marlow-ipc CMD 'JSON' [--window LABEL] [--url URL] [--then CMD 'JSON']...
//                                                        answer (or rejection) as JSON on stdout,
//                                                        one line per call; every emitted event,
//                                                        and "open <uri>" for every address the
//                                                        program hands the desktop, on stderr
//   marlow-ipc --list                                   the command table, one command a line
//
// --then makes one more call in the same process once the previous one answered (repeatable), so
// state a command leaves in the process (a pending pairing) is there for the next.
// Exit status (of the last call): 0 answered, 1 rejected, 2 usage.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "platform/headless/headless_shell.hpp"
#include "shell/command_table.hpp"
#include "shell/lib.hpp"

namespace {

using namespace marlow;

constexpr const char* USAGE =
    "usage: marlow-ipc CMD 'JSON' [--window LABEL] [--url URL] [--then CMD 'JSON']...\n"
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--list") return list();

  std::string window(app_config::MAIN_WINDOW_LABEL);
  std::optional<std::string> url;
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> then;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--then") {
      if (i + 2 >= args.size()) return usage("--then needs a command and its JSON arguments");
      then.emplace_back(args[i + 1], args[i + 2]);
      i += 2;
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
    auto call_args = core::parse_json(text);
    if (!call_args) return usage("the arguments of " + command + " are not JSON: " + call_args.error());
    calls.emplace_back(command, std::move(*call_args));
  }

  platform::HeadlessShell shell;
  shell.on_emit([](const platform::HeadlessShell::Emitted& e) {
    std::fprintf(stderr, "event %s %s %s\n", e.target.empty() ? "*" : e.target.c_str(), e.event.c_str(),
                 core::dump_compact(e.payload).c_str());
  });
  shell.on_open_uri([](const std::string& uri) { std::fprintf(stderr, "open %s\n", uri.c_str()); });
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
  lib::exit_hooks(app);
  core::runtime().shutdown();
  return last_ok ? 0 : 1;
}
