/*
 * Checks how env_flag turns an environment variable into a bool, with a caller's default for
 * values it does not recognise.
 */
#include <gtest/gtest.h>

#include "core/flags.hpp"
#include "support/testkit.hpp"

using namespace marlow;

TEST(FlagWords, TrimLowerThenMatchWholeWord) {
  struct Case {
    std::optional<std::string> value;
    // For a recognised word the fallback is the opposite of the expected result, so returning the
    // default by mistake fails the row. For the others the two are equal.
    bool fallback;
    bool expected;
  } cases[] = {
      {std::nullopt, true, true},
      {std::nullopt, false, false},
      {"1", false, true},
      {"true", false, true},
      {"YES", false, true},
      {" On\t", false, true},
      {"\xC2\xA0yes\xE3\x80\x80", false, true},  // NBSP and ideographic space are white space
      {"0", true, false},
      {"False", true, false},
      {"no", true, false},
      {"OFF\n", true, false},
      {"", true, true},
      {"   ", false, false},
      {"2", true, true},
      {"enabled", false, false},
      {"t rue", true, true},
      {"\xC4\xB0", true, true},  // only ASCII letters are lowered
      {"y\xffs", false, false},  // not valid UTF-8: the default
  };
  for (const auto& c : cases) {
    // An empty optional stands for an unset variable, which is a different case from one set to
    // "".
    testkit::ScopedEnv env("MARLOW_TEST_FLAG", c.value);
    EXPECT_EQ(core::env_flag("MARLOW_TEST_FLAG", c.fallback), c.expected)
        << (c.value ? *c.value : "<unset>") << " default " << c.fallback;
  }
}
