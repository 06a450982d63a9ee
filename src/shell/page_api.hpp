// The shell's own commands that pages call by their "plugin:" names, as far as this program
// implements them: the application's version and name; listening to, unlistening from and
// emitting application events; and the window operations the grants give pages (start a
// drag, minimize, maximize, toggle maximize, unminimize, close, focus, set the title). Window
// operations act on the calling window only. Owns the table of page listeners.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "shell/dispatcher.hpp"

namespace marlow::page_api {

// Event names pages may use: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// Events under this prefix are the program's own (a drop on a window, ...): a page may listen to
// them but never send one, so no page can make another window believe files were dropped on it.
inline constexpr std::string_view PROGRAM_EVENT_PREFIX = "marlow://";
// The other names the program sends under itself (a child's progress, the sign-in's hand-off,
// the sound pass ...), which the pages trust as the program's word: a page may listen to them,
// never send one. Every name an emit in src/ uses is here or under the prefix.
inline constexpr std::string_view PROGRAM_EVENTS[] = {
    "native-progress",     "trimhall-model-progress", "trimhall-browser-progress", "perception-progress",
    "sound-pass-progress", "marlow-oauth-handoff",    "marlow-e2e-signal",
};
// Whether a name is the program's own (under the prefix or in the list).
bool is_program_event(std::string_view name);

struct Listener {
  std::string window_label;
  std::string event;
};

class PageApi {
 public:
  explicit PageApi(const app_config::Config& config);
  PageApi(const PageApi&) = delete;
  PageApi& operator=(const PageApi&) = delete;

  // Answers a call of an implemented command and returns true; false (call untouched) for
  // every other name.
  bool call(dispatcher::Call& call, const dispatcher::Env& env) const;

  // The "plugin:" names this page API answers.
  std::vector<std::string> implemented() const;
  // The same names, each with the argument keys its handler reads (the page's command list).
  std::vector<std::pair<std::string, std::vector<dispatcher::Key>>> described() const;

  // The page listeners: an id per listen call, removed by unlisten from the same window.
  std::uint64_t add_listener(Listener listener);
  void remove_listener(const std::string& window_label, const std::string& event, std::uint64_t id);
  std::map<std::uint64_t, Listener> listeners() const;

  const app_config::Config& config() const { return *config_; }

 private:
  const app_config::Config* config_;
  std::map<std::string, dispatcher::Bound, std::less<>> handlers_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace marlow::page_api
