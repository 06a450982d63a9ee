#include "platform/button_layout.hpp"

#include <algorithm>
#include <optional>

namespace marlow::platform::button_layout {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Button> named(std::string_view name) {
  if (name == "close") return Button::Close;
  if (name == "minimize") return Button::Minimize;
  if (name == "maximize") return Button::Maximize;
  if (name == "menu" || name == "appmenu" || name == "icon") return Button::Menu;
  return std::nullopt;
}

bool holds(const Layout& l, Button b) {
  return std::find(l.start.begin(), l.start.end(), b) != l.start.end() ||
         std::find(l.end.begin(), l.end.end(), b) != l.end.end();
}

void read_side(std::string_view side, Layout& layout, std::vector<Button>& into) {
  while (!side.empty()) {
    const auto comma = side.find(',');
    const auto b = named(trimmed(side.substr(0, comma)));
    if (b && !holds(layout, *b)) into.push_back(*b);
    if (comma == std::string_view::npos) break;
    side.remove_prefix(comma + 1);
  }
}

}  // namespace

Layout parse(std::string_view setting) {
  Layout layout;
  const auto colon = setting.find(':');
  read_side(setting.substr(0, colon), layout, layout.start);
  if (colon != std::string_view::npos) read_side(setting.substr(colon + 1), layout, layout.end);
  const bool window_buttons =
      holds(layout, Button::Close) || holds(layout, Button::Minimize) || holds(layout, Button::Maximize);
  if (!window_buttons && !holds(layout, Button::Menu))
    return {{Button::Close, Button::Minimize, Button::Maximize, Button::Menu}, {}};
  if (!holds(layout, Button::Menu)) {
    const bool close_at_end = std::find(layout.end.begin(), layout.end.end(), Button::Close) != layout.end.end();
    (close_at_end ? layout.end : layout.start).push_back(Button::Menu);
  }
  return layout;
}

}  // namespace marlow::platform::button_layout
