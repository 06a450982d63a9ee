/*
 * Answers the "plugin:" calls that pages make. The PageApi constructor ties each command name to a
 * free function and says where its parameters come from: the page's arguments, the caller, the
 * shell, a fixed value or the PageApi itself. call() then finds the name and runs its handler.
 * Window commands first settle which window they may touch and reach the shell only after that;
 * failures come back as error text. The listener table is the state that changes after
 * construction, and a mutex guards it.
 */
#include "shell/page_api.hpp"

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "config/grants.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/command_args.hpp"
#include "shell/workspace_windows.hpp"

namespace marlow::page_api {
namespace {

using dispatcher::arg;
using platform::Webshell;
using platform::WindowAction;

std::string app_version(PageApi& api) { return api.config().version_text; }
std::string app_name(PageApi& api) { return api.config().product_name; }

core::Status check_event(const std::string& event) {
  if (!valid_event_name(event)) return core::err(fmt::format("invalid event name \"{}\"", event));
  return {};
}

// The window label comes from the caller, not from the page's arguments, so a page cannot register
// in another window's name. The id returned here is what unlisten expects as "eventId".
core::Result<std::uint64_t> listen(PageApi& api, const core::Caller& caller, std::string event) {
  if (auto st = check_event(event); !st) return core::err(st.error());
  return api.add_listener(Listener{caller.label, std::move(event)});
}

// Returns nothing, so a page gets no error when the id, window or event does not match an entry.
// The name needs no check, because one that matches no entry removes nothing.
void unlisten(PageApi& api, const core::Caller& caller, std::string event, std::uint64_t id) {
  api.remove_listener(caller.label, event, id);
}

core::Status check_sent_event(const std::string& event) {
  if (auto st = check_event(event); !st) return st;
  if (is_program_event(event))
    return core::err(fmt::format("event \"{}\" is the program's own: a page cannot send it", event));
  return {};
}

// A call without a payload is sent with JSON null in its place, so the shell is always handed a
// value.
core::Status emit(Webshell& shell, std::string event, std::optional<core::Json> payload) {
  if (auto st = check_sent_event(event); !st) return st;
  shell.emit(event, payload.value_or(core::Json(nullptr)));
  return {};
}

// Unlike the window commands, the target may be any window, not just the caller's. That is why the
// test for the program's own events must come before the send.
core::Status emit_to(Webshell& shell, std::string target, std::string event, std::optional<core::Json> payload) {
  if (auto st = check_sent_event(event); !st) return st;
  // A target without a window hears nothing; that is not the sender's failure.
  shell.emit_to(target, event, payload.value_or(core::Json(nullptr)));
  return {};
}

// A page may name the window it acts on, but only its own.
core::Result<std::string> own_window(const core::Caller& caller, const std::optional<std::string>& label) {
  // No label means the caller's own window. From "main", a missing label and "main" both give
  // "main"; any other label is an error.
  if (label && *label != caller.label)
    return core::err(fmt::format("window {}: a page acts on its own window only", *label));
  return caller.label;
}

// The workspace pages' way back to the Editor: their own local page may bring the main window
// forward (unminimize, then focus), and do nothing else to it.
core::Result<std::string> own_or_editor(const core::Caller& caller, const std::optional<std::string>& label) {
  // All three conditions must hold. Otherwise own_window decides, so a remote page in a workspace
  // window is refused the main window but can still act on its own.
  if (label && *label == app_config::MAIN_WINDOW_LABEL && workspace_windows::workspace_of(caller.label) &&
      grants::is_local_page(caller.page_url))
    return std::string(app_config::MAIN_WINDOW_LABEL);
  return own_window(caller, label);
}

std::string_view action_word(WindowAction a) {
  switch (a) {
    case WindowAction::Minimize: return "minimize";
    case WindowAction::Unminimize: return "unminimize";
    case WindowAction::Maximize: return "maximize";
    case WindowAction::ToggleMaximize: return "toggle maximize";
    case WindowAction::StartDragging: return "start dragging";
    case WindowAction::Unmaximize: return "unmaximize";
    case WindowAction::Close: return "close";
  }
  // Reached only by a value outside the cases above. With no default label, compilers can warn
  // when a new action has no word here.
  return "change";
}

core::Status window_action(Webshell& shell, const core::Caller& caller, std::optional<std::string> label,
                           WindowAction action) {
  // Only unminimize gets the wider rule. A workspace page that asks to minimize or maximize the
  // main window is refused by own_window.
  auto target = action == WindowAction::Unminimize ? own_or_editor(caller, label) : own_window(caller, label);
  if (!target) return core::err(target.error());
  if (!shell.window_action(*target, action))
    return core::err(fmt::format("window {}: cannot {}", *target, action_word(action)));
  return {};
}

core::Status close(Webshell& shell, const core::Caller& caller, std::optional<std::string> label) {
  auto target = own_window(caller, label);
  if (!target) return core::err(target.error());
  // As the window's own close button: the main window's close guard has its say.
  if (!shell.window_action(*target, WindowAction::Close))
    return core::err(fmt::format("window {}: cannot close", *target));
  return {};
}

core::Status set_focus(Webshell& shell, const core::Caller& caller, std::optional<std::string> label) {
  auto target = own_or_editor(caller, label);
  if (!target) return core::err(target.error());
  if (!shell.focus_window(*target)) return core::err(fmt::format("window {}: cannot take focus", *target));
  return {};
}

core::Status set_title(Webshell& shell, const core::Caller& caller, std::optional<std::string> label,
                       std::string title) {
  auto target = own_window(caller, label);
  if (!target) return core::err(target.error());
  if (!shell.set_title(*target, title)) return core::err(fmt::format("window {}: cannot set the title", *target));
  return {};
}

// The asset twin's address, for the local pages of the workspace windows only: a remote page,
// or a local page in any other window, never learns the secret.
core::Result<std::string> asset_loopback_base(const core::Caller& caller) {
  // Neither test is enough alone: the label says which window is calling, while the page address
  // says what that window shows now.
  if (!workspace_windows::workspace_of(caller.label) || !grants::is_local_page(caller.page_url))
    return core::err("the asset address is for the Studio and Trimhall pages only");
  auto base = asset_protocol::loopback_base();
  if (!base) return core::err("the asset address is not available: the media listener is not running");
  return *base;
}

}  // namespace

// The prefix covers every name that begins with it, but the list matches whole names only:
// "native-progress" is reserved, "native-progress-2" is not.
bool is_program_event(std::string_view name) {
  if (name.starts_with(PROGRAM_EVENT_PREFIX)) return true;
  for (const auto own : PROGRAM_EVENTS)
    if (name == own) return true;
  return false;
}

// Tests single bytes against ASCII ranges, so the result does not depend on the locale, and a
// space, a dot or any byte of a non-ASCII letter fails the whole name.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Keeps only a pointer to the configuration, which must outlive this object. The handlers are
// bound to this very object, so a copy or move would leave them pointing at the old one.
PageApi::PageApi(const app_config::Config& config) : config_(&config) {
  using dispatcher::bind;
  using dispatcher::bound;
  using dispatcher::caller_param;
  using dispatcher::fixed;
  using dispatcher::shell_param;
  using OptLabel = std::optional<std::string>;
  // The action is fixed when the command is bound, so one function serves several names and the
  // page's arguments cannot change which action runs.
  auto act = [](WindowAction a) {
    return bind<&window_action>(shell_param, caller_param, arg<OptLabel>("label"), fixed(a));
  };
  handlers_ = {
      {"plugin:app|version", bind<&app_version>(bound(*this))},
      {"plugin:app|name", bind<&app_name>(bound(*this))},
      {"plugin:event|listen", bind<&listen>(bound(*this), caller_param, arg<std::string>("event"))},
      {"plugin:event|unlisten",
       bind<&unlisten>(bound(*this), caller_param, arg<std::string>("event"), arg<std::uint64_t>("eventId"))},
      {"plugin:event|emit",
       bind<&emit>(shell_param, arg<std::string>("event"), arg<std::optional<core::Json>>("payload"))},
      {"plugin:event|emit_to", bind<&emit_to>(shell_param, arg<std::string>("target"), arg<std::string>("event"),
                                              arg<std::optional<core::Json>>("payload"))},
      {"plugin:webview|asset_loopback_base", bind<&asset_loopback_base>(caller_param)},
      {"plugin:window|start_dragging", act(WindowAction::StartDragging)},
      {"plugin:window|minimize", act(WindowAction::Minimize)},
      {"plugin:window|unminimize", act(WindowAction::Unminimize)},
      {"plugin:window|maximize", act(WindowAction::Maximize)},
      {"plugin:window|internal_toggle_maximize", act(WindowAction::ToggleMaximize)},
      {"plugin:window|close", bind<&close>(shell_param, caller_param, arg<OptLabel>("label"))},
      {"plugin:window|set_focus", bind<&set_focus>(shell_param, caller_param, arg<OptLabel>("label"))},
      {"plugin:window|set_title",
       bind<&set_title>(shell_param, caller_param, arg<OptLabel>("label"), arg<std::string>("title"))},
  };
}

// True means the name was known, not that the command succeeded. No lock is held while the handler
// runs: listen and unlisten take the mutex themselves, and it is not recursive.
bool PageApi::call(dispatcher::Call& call, const dispatcher::Env& env) const {
  auto it = handlers_.find(call.name);
  if (it == handlers_.end()) return false;
  it->second.handler(call, env);
  return true;
}

std::vector<std::string> PageApi::implemented() const {
  std::vector<std::string> out;
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  return out;
}

// Names come out in the map's sorted order, the same as in implemented().
std::vector<std::pair<std::string, std::vector<dispatcher::Key>>> PageApi::described() const {
  std::vector<std::pair<std::string, std::vector<dispatcher::Key>>> out;
  for (const auto& [name, handler] : handlers_) out.emplace_back(name, handler.keys);
  return out;
}

// Ids start at 1 and are not reused: after 1 and 2 are given out and 2 is removed, the next is 3,
// so a late unlisten cannot hit a newer entry. Listening twice to the same event makes two
// entries.
std::uint64_t PageApi::add_listener(Listener listener) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  listeners_[id] = std::move(listener);
  return id;
}

// Ids run in one sequence across all windows, so the id alone does not show whose listener it is;
// window and event must match as well.
void PageApi::remove_listener(const std::string& window_label, const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = listeners_.find(id);
  // A page removes its own listeners only; an unknown id is already gone.
  if (it != listeners_.end() && it->second.window_label == window_label && it->second.event == event)
    listeners_.erase(it);
}

// Returns a copy made under the lock, so the caller can walk it while pages go on adding and
// removing listeners; it does not follow later changes.
std::map<std::uint64_t, Listener> PageApi::listeners() const {
  std::lock_guard lock(mu_);
  return listeners_;
}

}  // namespace marlow::page_api
