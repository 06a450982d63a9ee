// The running application on the headless shell, as a page sees it: the real context, grant
// table, page API and dispatcher, and a call that waits for the answer.
#pragma once

#include <string>

#include "config/build_options.hpp"
#include "platform/headless/headless_shell.hpp"
#include "shell/lib.hpp"
#include "support/testkit.hpp"

namespace marlow::testkit {

inline constexpr const char* LOCAL_PAGE = "marlow://localhost/index.html";

struct ShellFixture {
  ScopedHome home;
  platform::HeadlessShell shell;
  lib::App app{shell, lib::start_context()};

  ShellFixture() { app.bridge().install(); }

  // Calls as a page in `window` showing `url` would, and waits for the answer (the main loop
  // is pumped meanwhile, as the program's loop would run).
  platform::PageAnswer call(const std::string& window, const std::string& url, const std::string& command,
                            core::Json args = core::Json::object()) {
    if (!shell.navigate(window, url)) shell.open_window(platform::WindowSpec{.label = window, .url = url});
    return shell.page_call_wait(platform::PageCall{window, url, command, std::move(args)});
  }
  platform::PageAnswer local(const std::string& window, const std::string& command,
                             core::Json args = core::Json::object()) {
    return call(window, LOCAL_PAGE, command, std::move(args));
  }
  platform::PageAnswer editor(const std::string& command, core::Json args = core::Json::object()) {
    return call("main", std::string(build_options::WEB_TARGET) + "/project/7?x=1#top", command, std::move(args));
  }
};

}  // namespace marlow::testkit
