/*
 * Opens the workspace windows and passes files dropped on them to their own pages. open() asks
 * shown() first, then fills a window spec from the workspace's constants and leaves it to the
 * platform to build a window or raise the existing one. Drops arrive through the single handler
 * set by install_drops, and the window label decides whether they are forwarded.
 */
#include "shell/workspace_windows.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "core/flags.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "media/editor_local.hpp"

namespace marlow::workspace_windows {
namespace {

// A page name as the bundle serves it: letters, digits, dot, dash and underscore, ending ".html".
bool plain_page_name(std::string_view name) {
  // Six is the shortest useful name: "a.html" passes and ".html" does not. With no slash among the
  // allowed characters, the name cannot lead into another directory.
  if (name.size() < 6 || name.size() > 64 || !name.ends_with(".html") || name.front() == '.') return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The result points at a constant with static storage, so callers may keep it and must not free
// it.
const Workspace* workspace_of(std::string_view label) {
  if (label == STUDIO.label) return &STUDIO;
  if (label == TRIMHALL.label) return &TRIMHALL;
  return nullptr;
}

bool shown() {
#ifdef MARLOW_TEST_BUILD
  return core::env_flag("MARLOW_E2E_WORKSPACES", false);
#else
  return false;
#endif
}

std::string page_url(const Workspace& w) {
  std::string page(w.page);
#ifdef MARLOW_TEST_BUILD
  if (const char* test_page = std::getenv("MARLOW_E2E_WORKSPACE_PAGE"); test_page && plain_page_name(test_page))
    page = test_page;
#endif
  return fmt::format("{}/{}", app_config::LOCAL_ORIGIN, page);
}

void open(platform::Webshell& shell, const Workspace& w) {
  const std::string label(w.label);
  if (!shown()) {
    core::log(LOG_TARGET, core::Level::Info, "{}: not shown in this build", label);
    return;
  }
  platform::WindowSpec spec;
  spec.label = label;
  spec.url = page_url(w);
  spec.title = std::string(w.title);
  spec.width = w.width;
  spec.height = w.height;
  spec.min_width = w.min_width;
  spec.min_height = w.min_height;
  spec.restore_state = label != "studio";
  spec.media_autoplay = true;
  const auto result = platform::show_or_open(shell, spec);
  // The window already existed and was brought forward, so the "window opened" line below would be
  // untrue.
  if (result == platform::Shown::Forward) return;
  if (result == platform::Shown::Failed) {
    core::log(LOG_TARGET, core::Level::Error, "{}: the window could not be built", label);
    return;
  }
  core::log(LOG_TARGET, core::Level::Info, "{}: window opened on {}", label, spec.url);
}

std::optional<core::Json> drop_payload(const platform::FileDrop& drop) {
  core::Json paths = core::Json::array();
  std::size_t skipped = 0;
  for (const auto& p : drop.paths) {
    if (core::is_valid_utf8(p)) paths.push_back(p);
    else ++skipped;
  }
  if (skipped)
    core::log(LOG_TARGET, core::Level::Warn, "{} dropped name(s) on window {} are not UTF-8 and were left out", skipped,
              drop.label);
  if (paths.empty()) return std::nullopt;
  return core::Json{{"paths", std::move(paths)}};
}

bool forward_drop(platform::Webshell& shell, const platform::FileDrop& drop) {
  if (!workspace_of(drop.label)) return false;
  auto payload = drop_payload(drop);
  // True means the drop belonged to a workspace window, even when no path was left to send.
  if (!payload) return true;
  shell.emit_to(drop.label, DROP_EVENT, *payload);
  return true;
}

void install_drops(platform::Webshell& shell) {
  // The handler keeps a pointer to the shell, so the shell must outlive it. The result is ignored
  // because a drop on another window needs nothing more here.
  editor_local::seed_claim_gate(shell, [sh = &shell](const platform::FileDrop& drop) { forward_drop(*sh, drop); });
}

}  // namespace marlow::workspace_windows
