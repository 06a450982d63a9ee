// Window titles of the product surfaces.
#include <gtest/gtest.h>

#include "shell/diagnostics.hpp"
#include "platform/headless/headless_shell.hpp"

using namespace marlow;

TEST(WindowTitle, ComposesSurfaceAndProject) {
  // 48 characters is the longest project name shown whole. One more and it is cut to 47 plus the
  // ellipsis, which makes 48 again.
  const std::string name48 = std::string(24, 'a') + std::string(24, 'b');
  const std::string name49 = name48 + "c";
  // Repeats a whole string, because é and 🎬 take several bytes and the std::string(n, c) form
  // repeats a single char.
  const auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    const char* surface;
    std::optional<std::string> project;
    std::string title;
  } cases[] = {
      {"Editor", std::nullopt, "Marlow · Editor"},
      {"Studio", "  Pilot  \n episode\t two ", "Marlow · Studio · Pilot episode two"},
      {"Editor", "   \t\n ", "Marlow · Editor"},
      {"Editor", "", "Marlow · Editor"},
      {"Editor", "a\u00a0b\u2003c", "Marlow · Editor · a b c"},  // Unicode white space too
      {"Trimhall", name48, "Marlow · Trimhall · " + name48},
      {"Editor", name49, "Marlow · Editor · " + name48.substr(0, 47) + "…"},
      // The 47th character is a blank: it goes before the ellipsis.
      {"Editor", std::string(46, 'x') + " yyyy", "Marlow · Editor · " + std::string(46, 'x') + "…"},
      // Shortened by characters, never inside one.
      {"Editor", repeat("é", 60), "Marlow · Editor · " + repeat("é", 47) + "…"},
      {"Editor", repeat("🎬", 49), "Marlow · Editor · " + repeat("🎬", 47) + "…"},
      {"Editor", "🎬🎬🎬", "Marlow · Editor · 🎬🎬🎬"},
  };
  for (const auto& c : cases) {
    // The view points into the row's own string, which outlives the call.
    auto title =
        diagnostics::window_title(c.surface, c.project ? std::optional<std::string_view>(*c.project) : std::nullopt);
    EXPECT_EQ(title, c.title) << (c.project ? *c.project : "(none)");
  }
}

// The window's label decides both whether it may be retitled and which surface name the title
// gets; "trimhall" becomes "Trimhall".
TEST(WindowTitle, CommandRetitlesTheCallersProductWindow) {
  platform::HeadlessShell shell;
  for (const char* label : {"main", "studio", "trimhall", "diagnostics"})
    shell.open_window({.label = label, .title = "old"});
  EXPECT_TRUE(diagnostics::surface_title_set(shell, {"trimhall", ""}, "Show").ok());
  EXPECT_EQ(shell.window("trimhall")->title, "Marlow · Trimhall · Show");
  auto refused = diagnostics::surface_title_set(shell, {"diagnostics", ""}, "Show");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "window diagnostics is not a product surface");
  // A refusal leaves the old title in place.
  EXPECT_EQ(shell.window("diagnostics")->title, "old");
  // "main" is a label the command accepts, so with its window closed the failure comes from
  // setting the title and not from the product surface check.
  shell.close_window("main");
  auto gone = diagnostics::surface_title_set(shell, {"main", ""}, std::nullopt);
  ASSERT_FALSE(gone.ok());
  // Only the prefix is compared; the words after it are left open.
  EXPECT_EQ(gone.error().rfind("set title: ", 0), 0u);
}
