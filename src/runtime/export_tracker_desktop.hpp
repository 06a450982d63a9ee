// The export tracker's effects on this desktop: keep-awake through the idle inhibitor, the
// launcher-entry progress bar, the finish notification through the notification server, and the
// editor window's urgency hint where a notice cannot be posted. Nothing here waits for the main
// loop: the tracker calls it under its own lock.
#pragma once

#include <memory>

#include "platform/webshell.hpp"
#include "runtime/export_tracker.hpp"

namespace marlow::export_tracker {

std::shared_ptr<Effects> desktop_effects(platform::Webshell& shell);

}  // namespace marlow::export_tracker
