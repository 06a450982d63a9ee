// The application's icon (icons/com.fenwick.marlow.svg), compiled in: the windows and the About
// panel show it whether or not the icon is installed in the desktop's theme.
#pragma once

namespace marlow::platform::app_icon {

extern const char* const SVG;

}  // namespace marlow::platform::app_icon
