// The two workspace windows, Studio and Trimhall. This build carries their commands and pages
// but does not show them: opening either only logs so. Test builds show them when the tests ask
// (MARLOW_E2E_WORKSPACES), so the pages' end-to-end tests run in the real windows. Files dropped
// on a workspace window reach that window's page alone, as the event DROP_EVENT with {paths}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/webshell.hpp"

namespace marlow::workspace_windows {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib";
// Under the program's own prefix (page_api::PROGRAM_EVENT_PREFIX): no page can send it.
inline constexpr const char* DROP_EVENT = "marlow://drag-drop";

struct Workspace {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
};
inline constexpr Workspace STUDIO{"studio", "studio.html", "Marlow · Studio", 1440, 900, 960, 600};
inline constexpr Workspace TRIMHALL{"trimhall", "trimhall.html", "Marlow · Trimhall", 1180, 820, 880, 600};

// The workspace a window label names; nothing for any other window.
const Workspace* workspace_of(std::string_view label);

// Whether this build shows the workspace windows: only a test build whose tests switched them on.
bool shown();

// The address a workspace window opens on: its own page, or in a test build the local page the
// tests name in MARLOW_E2E_WORKSPACE_PAGE (a plain page name; anything else is ignored).
std::string page_url(const Workspace& w);

// Opens the window on its page, or brings the open one forward; in a build that does not show
// it, logs "<label>: not shown in this build".
void open(platform::Webshell& shell, const Workspace& w);

// The payload of a drop for a workspace page: {paths}, the paths that are text (a name that is
// not UTF-8 cannot be named to a page and is left out); nothing when none remain.
std::optional<core::Json> drop_payload(const platform::FileDrop& drop);

// Hands a drop on a workspace window to that window's page, and to no other; false for any
// other window.
bool forward_drop(platform::Webshell& shell, const platform::FileDrop& drop);

// At start-up, once the main window exists: the one drop handler, the main window's drops
// recorded for the editor's claims (editor_local), the workspace windows' handed to their pages.
void install_drops(platform::Webshell& shell);

}  // namespace marlow::workspace_windows
