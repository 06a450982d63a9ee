/*
 * Checks that version strings are parsed strictly, survive a round trip through to_string, and
 * compare by semantic version precedence. The ordering test builds on the parser, since compare
 * works on parsed versions and not on text.
 */
#include <gtest/gtest.h>

#include "config/semver.hpp"

using namespace marlow;

// The number limit is that of 64 unsigned bits: 18446744073709551615 is accepted and one more is
// refused instead of wrapping to 0. Leading zeros are refused in the three main numbers and in a
// numeric pre-release part such as 01.
TEST(Semver, ParsesVersionsAndRefusesTheRest) {
  const struct {
    const char* text;
    bool ok;
    const char* back;  // to_string of the parsed version
  } cases[] = {
      {"0.4.14", true, "0.4.14"},
      {"1.0.0-alpha.1+build.5", true, "1.0.0-alpha.1+build.5"},
      {"1.0.0-0.3.7", true, "1.0.0-0.3.7"},
      {"1.0.0+20130313144700", true, "1.0.0+20130313144700"},
      {"18446744073709551615.0.0", true, "18446744073709551615.0.0"},
      {"0.4", false, nullptr},
      {"0.4.14.1", false, nullptr},
      {"v0.4.14", false, nullptr},
      {"00.4.14", false, nullptr},
      {"0.04.14", false, nullptr},
      {"0.4.14-", false, nullptr},
      {"0.4.14-01", false, nullptr},
      {"0.4.14-a..b", false, nullptr},
      {"0.4.14+", false, nullptr},
      {"0.4.14+a_b", false, nullptr},
      {"0.4. 14", false, nullptr},
      {"18446744073709551616.0.0", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    auto v = semver::parse(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.text;
    // Both flags are tested because a mismatch has already been reported above, and the version
    // may be read only when parsing succeeded.
    if (c.ok && v.ok()) {
      EXPECT_EQ(v->to_string(), c.back);
    }
    if (!c.ok && !v.ok()) {
      EXPECT_FALSE(v.error().empty());
    }
  }
  auto v = semver::parse("0.4.14");
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 4u);
  EXPECT_EQ(v->patch, 14u);
}

TEST(Semver, OrdersByPrecedence) {
  // Each is lower than the next.
  const char* order[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0"};
  // Only neighbours are compared, so the bound is i + 1 to keep order[i + 1] inside the array.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = semver::parse(order[i]), b = semver::parse(order[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok());
    // Numeric parts compare as numbers: beta.2 comes before beta.11 and 1.2.0 before 1.10.0, where
    // plain text order would turn both round.
    EXPECT_LT(semver::compare(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(semver::compare(*b, *a), 0);
  }
  // Build metadata has no part in precedence, so versions differing only after the plus sign
  // compare equal.
  EXPECT_EQ(semver::compare(*semver::parse("1.0.0+a"), *semver::parse("1.0.0+b")), 0);
}
