// Where the overlay title bar puts its window buttons: the desktop's own decoration layout (GTK's
// gtk-decoration-layout, "menu:minimize,maximize,close" and the like), read as the desktop's
// title bars read it. Toolkit-free; the GTK backend places its buttons by it.
#pragma once

#include <string_view>
#include <vector>

namespace marlow::platform::button_layout {

enum class Button { Close, Minimize, Maximize, Menu };

struct Layout {
  std::vector<Button> start;  // at the window's leading edge, in this order
  std::vector<Button> end;    // at its trailing edge, in this order
  bool operator==(const Layout&) const = default;
};

// The layout of a setting: the names before the first ":" stand at the start, those after it at
// the end, separated by ","; "close", "minimize" and "maximize" name the window buttons, "menu",
// "appmenu" and "icon" the program's menu button; other names and repeats are passed over. The
// menu button is always there (it is the way to the menu where the window has no menu bar): when
// the setting names none, it follows the buttons on the side that holds the close button (the
// start when none does). An empty or unreadable setting gives close, minimize, maximize and the
// menu at the start.
Layout parse(std::string_view setting);

}  // namespace marlow::platform::button_layout
