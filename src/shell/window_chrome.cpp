/*
 * Settles whether the main window runs under an overlay title bar and builds the script that
 * carries that choice to pages. The environment value is weighed first and the build's environment
 * second; overlay() keeps the answer for the life of the process. drag_script then writes the
 * decision and the double-click action into the installer text and puts the drag module in front
 * of it.
 */
#include "shell/window_chrome.hpp"

#include <cstdlib>
#include <mutex>

#include "account/build_id.hpp"
#include "shell/diagnostics.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace marlow::window_chrome {
namespace {

// Runs after the drag module inside the same document-start script. Every failure stays quiet:
// a page without its strip still works.
constexpr const char* INSTALLER = R"JS((function () {
  try {
    var drag = window.MarlowWindowDrag;
    try { delete window.MarlowWindowDrag; } catch (e) {}
    if (!__OVERLAY__ || !drag || window.__MARLOW_WINDOW_DRAG__) return;
    window.__MARLOW_WINDOW_DRAG__ = true;
    var shell = function () { return window.__MARLOW_SHELL__; };
    var isMain = function () { var s = shell(); return !!s && s.currentWindow.label === 'main'; };
    drag.install(window, {
      invoke: function (command) {
        var s = shell();
        return s ? s.invoke('plugin:window|' + command, {}) : Promise.reject('no shell');
      },
      isMain: isMain,
      doubleClick: __ACTION__
    });
    var mark = function () {
      try {
        if (location.protocol === 'marlow:' && isMain()) document.documentElement.setAttribute('data-marlow-overlay', '');
      } catch (e) {}
    };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mark, { once: true });
    else mark();
  } catch (e) {}
})();
)JS";

}  // namespace

bool overlay_decision(std::optional<std::string_view> env_value, std::string_view web_environment) {
  // A value that is not UTF-8 counts as unset. " 1 " is trimmed to "1" and turns the overlay on,
  // while "yes" matches neither digit and falls through to the build.
  if (env_value && core::is_valid_utf8(*env_value)) {
    std::string_view v = core::trim_unicode(*env_value);
    if (v == "1") return true;
    if (v == "0") return false;
  }
  return web_environment == "prod";
}

bool overlay() {
  // Threads that race to the first call wait for one decision, and the log line is written once.
  // Later changes to the environment have no effect.
  static std::once_flag once;
  static bool decided = false;
  std::call_once(once, [] {
    const char* env = std::getenv(OVERLAY_ENV);
    decided = overlay_decision(env ? std::optional<std::string_view>(env) : std::nullopt,
                               build_id::BuildId::current().environment);
    core::log("marlow_desktop_lib::window_chrome", core::Level::Info, "overlay title bar {}", decided ? "on" : "off");
  });
  return decided;
}

std::string double_click_action(std::string_view desktop_setting) {
  if (desktop_setting == "minimize") return "minimize";
  if (desktop_setting == "none") return "none";
  return "zoom";
}

std::string drag_script(std::string_view module_text, bool overlay, std::string_view action) {
  std::string installer = INSTALLER;
  // Replaces the first match only, which is enough because each placeholder stands once in
  // INSTALLER.
  auto put = [&](std::string_view name, const std::string& value) {
    auto at = installer.find(name);
    if (at != std::string::npos) installer.replace(at, name.size(), value);
  };
  put("__OVERLAY__", overlay ? "true" : "false");
  // Dumping as JSON adds the quotes and escapes, so zoom arrives in the script as the string
  // literal "zoom".
  put("__ACTION__", core::dump_compact(core::Json(std::string(action))));
  // The wrapper's undefined module and exports hide page globals of those names from the module
  // text. The newline before the closing brace keeps a final line comment in the module from
  // swallowing it.
  return "(function(){ var module, exports;\n" + std::string(module_text) + "\n})();\n" + installer;
}

void re_apply(platform::Webshell&, const std::string&) {
  // The GTK backend lays the overlay's window buttons out with the toolkit: a title change or a
  // resize moves nothing, so there is nothing to put back.
}

core::Status surface_title_set(platform::Webshell& shell, const core::Caller& caller,
                               std::optional<std::string> project) {
  auto st = diagnostics::surface_title_set(shell, caller, std::move(project));
  if (st) re_apply(shell, caller.label);
  return st;
}

}  // namespace marlow::window_chrome
