// The overlay title bar's buttons follow the desktop's button layout, as its own title bars do.
#include <gtest/gtest.h>

#include <string>

#include "platform/button_layout.hpp"

using namespace marlow::platform::button_layout;

TEST(ButtonLayout, TheDesktopsSettingPlacesTheButtons) {
  using B = Button;
  const Layout fallback{{B::Close, B::Minimize, B::Maximize, B::Menu}, {}};
  const struct {
    std::string setting;
    Layout layout;
  } rows[] = {
      {"menu:minimize,maximize,close", {{B::Menu}, {B::Minimize, B::Maximize, B::Close}}},
      {"appmenu:close", {{B::Menu}, {B::Close}}},                                         // GNOME's default
      {"close,minimize,maximize:", {{B::Close, B::Minimize, B::Maximize, B::Menu}, {}}},  // the menu joins close
      {":minimize,maximize,close", {{}, {B::Minimize, B::Maximize, B::Close, B::Menu}}},
      {"icon,close:maximize", {{B::Menu, B::Close}, {B::Maximize}}},
      {" close , maximize : minimize ", {{B::Close, B::Maximize, B::Menu}, {B::Minimize}}},
      {"close,close,menu:close,menu", {{B::Close, B::Menu}, {}}},  // each button once
      {"close:minimize:maximize", {{B::Close, B::Menu}, {}}},      // after a second colon: nothing known
      {"spacer,Close,MAXIMIZE:help", fallback},                    // names are exact
      {"", fallback},
      {":", fallback},
      {",,,:,,", fallback},
      {"menu:", {{B::Menu}, {}}},                      // the desktop shows no window buttons at all
      {std::string("close\0minimize", 14), fallback},  // one name with a NUL in it
      {"\xff\xfe:close", {{}, {B::Close, B::Menu}}},
      {std::string(100000, ','), fallback},
      {std::string(100000, ':') + "close", fallback},
  };
  for (const auto& r : rows) EXPECT_EQ(parse(r.setting), r.layout) << r.setting.substr(0, 40);
}
