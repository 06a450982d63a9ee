/*
 * Checks how a process start time is read from the text of /proc/<pid>/stat, first on made-up
 * lines and then on this process and a real child. The start time is field 22, but the name in
 * field 2 may hold spaces, newlines and parentheses, so fields can only be counted after the last
 * closing parenthesis. Text without a usable number there gives nullopt.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "core/child.hpp"
#include "core/file_io.hpp"
#include "core/startup_clock.hpp"

using namespace marlow;

namespace {

// A /proc/<pid>/stat line with the given name and start-time word; every other field is its number.
std::string stat_line(const std::string& name, const std::string& start, int fields = 52) {
  // The pid, name and state written here are fields 1 to 3, so the loop goes on from 4.
  std::string s = "4242 (" + name + ") S";
  for (int f = 4; f <= fields; ++f) s += " " + (f == 22 ? start : std::to_string(f));
  return s + "\n";
}

}  // namespace

// In the row with the mimicking name, counting from the first parenthesis would land on the wrong
// word; counting from the last one finds 77.
TEST(StatStartTicks, CountsFieldsFromTheNamesLastParenthesis) {
  struct Case {
    std::string text;
    std::optional<unsigned long long> ticks;
  } cases[] = {
      {stat_line("marlow-desktop", "5678"), 5678},
      {stat_line("a) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 (b", "77"), 77},  // a name that mimics fields
      {stat_line("two words", "0"), 0},
      {stat_line("new\nline", "18446744073709551615"), 18446744073709551615ull},
      {stat_line("-dash", "12"), 12},
      {stat_line("x", "18446744073709551616"), std::nullopt},  // past 64 bits
      {stat_line("x", "-5"), std::nullopt},
      {stat_line("x", "12a"), std::nullopt},
      {stat_line("x", "9", 21), std::nullopt},  // the line ends before the start time
      {"4242 marlow S 1 2 3", std::nullopt},    // no name in parentheses
      {"", std::nullopt},
      {")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(core::stat_start_ticks(c.text), c.ticks) << c.text;
}

TEST(StatStartTicks, AChildStartedNowStartedNoEarlierThanThisProcess) {
  auto own = core::read_regular_file("/proc/self/stat", 4096);
  ASSERT_TRUE(own);
  // The child sleeps so that it is still alive when its stat file is read.
  auto child = core::spawn({.program = "sleep", .args = {"5"}});
  ASSERT_TRUE(child) << child.error();
  auto theirs = core::read_regular_file("/proc/" + std::to_string(child->pid()) + "/stat", 4096);
  child->kill(SIGKILL);
  (void)child->wait();
  // Checked only after the kill and wait, so a failed read does not leave the child running.
  ASSERT_TRUE(theirs);
  const auto own_ticks = core::stat_start_ticks(*own);
  const auto child_ticks = core::stat_start_ticks(*theirs);
  ASSERT_TRUE(own_ticks && child_ticks);
  // Equal is allowed, because both processes may start within the same clock tick.
  EXPECT_GE(*child_ticks, *own_ticks);
  ASSERT_TRUE(core::ms_since_exec());
  EXPECT_GE(*core::ms_since_exec(), 0.0);
}
