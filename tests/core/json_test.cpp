/*
 * Checks how JSON text becomes typed values and how values are written back. parse_json turns text
 * into a Json, and the read_ functions then give either the value or a refusal that names what was
 * found and what was expected. Most tests walk a table and compare refusals as whole strings, so
 * rewording a message breaks them. Nesting depth is measured in two ways: on raw text before it is
 * parsed, and on a Json already built in memory.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"

using namespace marlow::core;

// Each text is valid JSON, so a refusal can only come from read_u64. The largest accepted value is
// 18446744073709551615; one more no longer fits 64 bits, is held as a floating point number, and
// is refused as one, which is why its reason shows the rounded 1.8446744073709552e+19.
TEST(StrictNumbers, OnlyWrittenUnsignedIntegersReadAsU64) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
    const char* reason;
  } cases[] = {
      {"0", true, 0, ""},
      {"42", true, 42, ""},
      {"18446744073709551615", true, UINT64_MAX, ""},
      {"-1", false, 0, "invalid value: integer `-1`, expected u64"},
      {"1.5", false, 0, "invalid type: floating point `1.5`, expected u64"},
      {"18446744073709551616", false, 0, "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"\"5\"", false, 0, "invalid type: string \"5\", expected u64"},
      {"true", false, 0, "invalid type: boolean `true`, expected u64"},
      {"null", false, 0, "invalid type: null, expected u64"},
      {"[1]", false, 0, "invalid type: a sequence, expected u64"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    // This has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(parsed.ok()) << c.text;
    auto r = read_u64(*parsed);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      EXPECT_EQ(r.error(), c.reason) << c.text;
    }
  }
}

TEST(StrictNumbers, SignedAndFloatReaders) {
  EXPECT_EQ(*read_i64(*parse_json("-7")), -7);
  // 9223372036854775808 is 2^63, one past the largest signed 64-bit value.
  EXPECT_FALSE(read_i64(*parse_json("9223372036854775808")).ok());
  // A whole value written with a fraction is still a float, so 2.0 is no integer. The other
  // direction is allowed: read_f64 below takes the integer 3.
  EXPECT_FALSE(read_i64(*parse_json("2.0")).ok());
  EXPECT_DOUBLE_EQ(*read_f64(*parse_json("3")), 3.0);
  EXPECT_FALSE(read_f64(*parse_json("\"3\"")).ok());
  EXPECT_FALSE(read_bool(*parse_json("1")).ok());
  EXPECT_EQ(read_string(*parse_json("5")).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_bool(*parse_json("1")).error(), "invalid type: integer `1`, expected a boolean");
}

// A refusal that quotes a long string shows its start, cut between characters, and its length:
// a 10 MiB string of control bytes once came back as a 60 MiB refusal.
TEST(StrictNumbers, RefusalsQuoteALongStringByItsStartAndLength) {
  // The limit is 64 bytes of the value, counted before escaping: 64 bytes are quoted whole, 65 are
  // cut and get the mark and the length. The control bytes show the difference, since 64 of them
  // are quoted as 64 escapes of six characters each. The length in parentheses is that of the
  // whole value in bytes, such as 63 + 2 + 3 = 68 in the last row.
  const struct {
    std::string value;
    std::string described;
  } cases[] = {
      {std::string(64, 'a'), "string \"" + std::string(64, 'a') + "\""},
      {std::string(65, 'a'), "string \"" + std::string(64, 'a') + "…\" (65 bytes)"},
      {std::string(10u << 20, '\x01'), "string \"" +
                                           [] {
                                             std::string e;
                                             for (int i = 0; i < 64; ++i) e += "\\u0001";
                                             return e;
                                           }() +
                                           "…\" (10485760 bytes)"},
      // The 64th byte falls inside "é": the cut goes back to the character's start.
      {std::string(63, 'a') + "\xC3\xA9" + "zzz", "string \"" + std::string(63, 'a') + "…\" (68 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(Json(c.value)), c.described) << c.value.size();
    // The reader's refusal must embed the same shortened description, not the full value.
    EXPECT_EQ(read_u64(Json(c.value)).error(), "invalid type: " + c.described + ", expected u64");
  }
}

TEST(JsonText, KeepsMemberOrderAndReplacesInvalidUtf8) {
  Json j = Json::object();
  // Inserted out of alphabetical order, so sorted output would fail the comparison below.
  j["zeta"] = 1;
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  j["alpha"] = std::string(
      "a\xff"
      "b");
  // The bytes EF BF BD are U+FFFD, which stands in for the one invalid byte.
  EXPECT_EQ(dump_compact(j),
            "{\"zeta\":1,\"alpha\":\"a\xEF\xBF\xBD"
            "b\"}");
  EXPECT_FALSE(parse_json("{\"a\":").ok());
}

TEST(JsonDepth, DocumentsNestingPastTheBoundAreRefusedBeforeParsing) {
  auto open_close = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // Two refused rows are also malformed, the unclosed brackets and the leading closers. They must
  // still get the depth message and not a syntax error, which shows that depth is checked first.
  // In the escaped quote row the braces are string content, and the two backslashes at the end
  // form one escaped backslash, so the quote after them does close the string.
  const struct {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the bound", open_close(MAX_JSON_DEPTH, '[', ']'), true},
      {"arrays one past", open_close(MAX_JSON_DEPTH + 1, '[', ']'), false},
      {"100,000 open brackets", std::string(100000, '['), false},
      {"objects one past",
       [] {
         std::string t;
         // The loop includes MAX_JSON_DEPTH itself, so it opens one object more than the bound,
         // matched by the closing braces below.
         for (std::size_t i = 0; i <= MAX_JSON_DEPTH; ++i) t += "{\"a\":";
         t += "1";
         t += std::string(MAX_JSON_DEPTH + 1, '}');
         return t;
       }(),
       false},
      {"brackets inside a string", "[\"" + std::string(100000, '[') + "\"]", true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\\\\\"]", true},
      {"closers first never go below zero", "]]]]" + open_close(MAX_JSON_DEPTH + 1, '[', ']'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_nests_deeper_than(c.text, MAX_JSON_DEPTH), !c.ok) << c.what;
    auto parsed = parse_json(c.text);
    if (c.ok) {
      EXPECT_TRUE(parsed.ok()) << c.what << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.what;
      EXPECT_EQ(parsed.error(), "the JSON nests deeper than 256 levels") << c.what;
    }
  }
  // The bound is inclusive and a number adds no level: [[1]] is two deep, so it fails a bound of 1
  // and passes a bound of 2.
  EXPECT_FALSE(parse_json("[[1]]", 1).ok());
  EXPECT_TRUE(parse_json("[[1]]", 2).ok());
}

TEST(JsonDepth, BuiltValuesAreMeasuredWithoutRecursion) {
  Json root = Json::object();
  Json* at = &root;
  // Each round hangs a new object under the current one and steps into it, giving 200,000 levels
  // with the root. A walk that used a stack frame per level could overflow the stack here.
  for (int i = 1; i < 200000; ++i) at = &((*at)["k"] = Json::object());
  EXPECT_TRUE(nests_deeper_than(root, MAX_JSON_DEPTH));
  EXPECT_FALSE(nests_deeper_than(Json(5), 0));
  // The deepest path is outer array, inner array, object, then the array around 3, which makes
  // four levels: not deeper than 4, but deeper than 3.
  EXPECT_FALSE(nests_deeper_than(*parse_json("[1,[2,{\"a\":[3]}],{}]"), 4));
  EXPECT_TRUE(nests_deeper_than(*parse_json("[1,[2,{\"a\":[3]}],{}]"), 3));
}
