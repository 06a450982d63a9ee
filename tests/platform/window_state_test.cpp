/*
 * Exercises saved window states from text to screen: which labels may be restored, how the JSON
 * text is read back, how the file is saved and loaded, and how a saved state is placed on the
 * screens at hand. The parsing and fitting cases work on values alone. The cases that touch the
 * disk create a ScopedHome before they ask for the state file, because load and save take no path
 * and find the file below the home folder. Damage is expected to cost as little as possible: a bad
 * position loses the position, a bad size loses the window, and unreadable text loses everything.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/window_state.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::platform::window_state;

TEST(WindowState, StudioIsNeverRestored) {
  EXPECT_FALSE(restorable("studio"));
  EXPECT_TRUE(restorable("main"));
  EXPECT_TRUE(restorable("diagnostics"));
}

TEST(WindowState, FileRoundTripsAndSkipsWhatItCannotRead) {
  // State lists width, height, x, y and maximized; empty braces leave a coordinate unset, which
  // differs from a coordinate of 0.
  std::map<std::string, State> states{{"main", State{1440, 900, 10, 20, true}},
                                      {"help", State{600, 400, {}, {}, false}}};
  // The count has to be checked apart from the fields: operator[] on a map inserts an empty State
  // for a lost label, so the check that "help" has no x would pass without any entry.
  EXPECT_EQ(parse(serialize(states)).size(), 2u);
  auto back = parse(serialize(states));
  EXPECT_EQ(back["main"].width, 1440);
  EXPECT_EQ(back["main"].x, 10);
  EXPECT_TRUE(back["main"].maximized);
  EXPECT_FALSE(back["help"].x);

  // Only "main" and "d" survive. A negative width, a width given as text and a bare 7 each drop
  // their entry, while a lone x, a coordinate of 1e9 or a textual "maximized" falls back to unset
  // or false and keeps the size.
  auto mixed = parse(R"({"main": {"width": 800, "height": 600, "x": 5},
                         "a": {"width": -1, "height": 600}, "b": {"width": "800", "height": 600},
                         "c": 7, "d": {"width": 800, "height": 600, "x": 1e9, "y": 3, "maximized": "yes"}})");
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_FALSE(mixed["main"].x) << "a position needs both coordinates";
  EXPECT_FALSE(mixed["d"].x) << "an absurd coordinate is no position";
  EXPECT_FALSE(mixed["d"].maximized);
  EXPECT_TRUE(parse("not json").empty());
  EXPECT_TRUE(parse("[]").empty());
}

// The file as something other than this program may have left it: what is read of it.
TEST(WindowState, AHostileFileReadsAsWhatItHoldsOrNothing) {
  const std::string main = R"("main":{"width":800,"height":600,"x":5,"y":6,"maximized":true})";
  const auto summary = [](const std::map<std::string, State>& states) {
    std::string out;
    for (const auto& [label, s] : states) {
      out += label + "=" + std::to_string(s.width) + "x" + std::to_string(s.height);
      // Reading y under a test of x alone relies on parse setting both coordinates or neither.
      if (s.x) out += "@" + std::to_string(*s.x) + "," + std::to_string(*s.y);
      if (s.maximized) out += "+max";
      out += ";";
    }
    return out;
  };
  // An empty expectation means no window survived. Broken syntax, a number too large for a double,
  // deep nesting and a repeated key cost the whole file, even when a good "main" stands in it. The
  // limits are inclusive: -100000 and 100000 are kept as coordinates, -100001 loses only the
  // position, and a width of 100001 loses the window.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"{" + main + "}", "main=800x600@5,6+max;"},
      {"", ""},
      {"{" + main, ""},
      {"{" + main + R"(,"x":)" + std::string(10'000, '[') + std::string(10'000, ']') + "}", ""},
      {R"({"main":{"width":1e400,"height":600}})", ""},
      {R"({"main":{"width":NaN,"height":600}})", ""},
      {R"({"main":{"width":800.0,"height":600}})", ""},
      {R"({"main":{"width":800,"height":600,"x":"5","y":6}})", "main=800x600;"},
      {R"({"main":{"width":800,"height":600,"x":-100001,"y":6}})", "main=800x600;"},
      {R"({"main":{"width":800,"height":600,"x":-100000,"y":100000}})", "main=800x600@-100000,100000;"},
      {R"({"main":{"width":100001,"height":600}})", ""},
      {R"({"main":{"width":800,"height":600,"maximized":1}})", "main=800x600;"},
      {R"({"main":{"width":800,"height":600,"more":{"a":[1]}},"help":[800,600]})", "main=800x600;"},
      // A key written twice, naming a window or inside one.
      {"{" + main + R"(,"main":{"width":1000,"height":700}})", ""},
      {R"({"main":{"width":800,"width":1000,"height":600}})", ""},
  };
  // The cut to 100 characters keeps a failure of the row with 20,000 brackets readable.
  for (const auto& [text, expect] : rows) EXPECT_EQ(summary(parse(text)), expect) << text.substr(0, 100);
  std::string many = "{";
  for (int i = 0; i < 10'000; ++i)
    many += std::string(i ? "," : "") + "\"w" + std::to_string(i) + R"(":{"width":1,"height":2})";
  EXPECT_EQ(parse(many + "}").size(), 10'000u);

  // The file's place taken by a folder or a FIFO: no saved state, never waited on.
  testkit::ScopedHome home;
  auto file = state_file();
  ASSERT_TRUE(file);
  // Creating the folder at the file's own path also creates its parents, which remain after the
  // remove below and give mkfifo a place to work in.
  std::filesystem::create_directories(*file);
  EXPECT_TRUE(load().empty());
  std::filesystem::remove(*file);
  ASSERT_EQ(::mkfifo(file->c_str(), 0600), 0);
  EXPECT_TRUE(load().empty());
}

TEST(WindowState, SavedStateIsFittedOntoTheScreensThereAreNow) {
  // A Rect is the left and top edge followed by width and height, so this screen covers x from 0
  // to 1920.
  const std::vector<Rect> one{{0, 0, 1920, 1050}};
  // Bigger than the screen: shrunk to it.
  auto big = fit(State{4000, 3000, 0, 0, false}, one, 1024, 640);
  EXPECT_EQ(big.width, 1920);
  EXPECT_EQ(big.height, 1050);
  // Smaller than the minimum: grown to it.
  auto small = fit(State{300, 200, 100, 100, false}, one, 1024, 640);
  EXPECT_EQ(small.width, 1024);
  EXPECT_EQ(small.height, 640);
  // The grown window ends at 100 + 1024 = 1124, still on the screen, so its position stands.
  EXPECT_EQ(small.x, 100);
  // Saved on a screen that is gone: the desktop places it.
  auto gone = fit(State{1440, 900, 2500, 100, false}, one, 1024, 640);
  EXPECT_FALSE(gone.x);
  EXPECT_FALSE(fit(State{1440, 900, 100, -300, false}, one, 1024, 640).x) << "title strip above the screen";
  // Partly off to the left, its title strip still reachable: kept.
  EXPECT_EQ(fit(State{1440, 900, -1000, 50, false}, one, 1024, 640).x, -1000);
  // Two screens side by side: a window on the second keeps its place.
  const std::vector<Rect> two{{0, 0, 1920, 1050}, {1920, 0, 2560, 1400}};
  // The second screen covers x from 1920 to 4480, and the window from 2500 to 3940 lies inside it.
  EXPECT_EQ(fit(State{1440, 900, 2500, 100, false}, two, 1024, 640).x, 2500);
  // No screen known: the saved size stands.
  EXPECT_EQ(fit(State{1440, 900, 1, 1, false}, {}, 1024, 640).width, 1440);
}

TEST(WindowState, SavingKeepsTheOtherWindowsEntries) {
  testkit::ScopedHome home;
  ASSERT_TRUE(save("main", State{1440, 900, 1, 2, false}));
  ASSERT_TRUE(save("help", State{600, 400, {}, {}, false}));
  ASSERT_TRUE(save("studio", State{800, 600, {}, {}, false}));  // quietly not kept
  ASSERT_TRUE(save("main", State{1500, 950, 3, 4, true}));
  auto states = load();
  // Two entries show that the second save of "main" replaced the first and that "studio" left
  // none, although its save reported success.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states["main"].width, 1500);
  EXPECT_TRUE(states["main"].maximized);
  EXPECT_EQ(states["help"].height, 400);
  auto file = state_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), home.home() / ".local/share/com.fenwick.marlow");
  for (const auto& e : std::filesystem::directory_iterator(file->parent_path())) {
    EXPECT_EQ(e.path().extension(), ".json") << "a temporary file was left: " << e.path();
  }
}
