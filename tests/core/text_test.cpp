/*
 * Checks the text helpers on small inputs written as raw bytes or code points: UTF-8 validity and
 * repair, trimming, cutting, number parsing, normalization and case mapping. The functions differ
 * in how they treat invalid bytes: utf8_code_points refuses the text, while the repair,
 * normalization and case functions put U+FFFD in their place. They also differ in their unit,
 * since char_boundary_floor counts bytes and grapheme_prefix counts what a reader sees as
 * characters.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"

using namespace marlow::core;

TEST(Text, Utf8ValidityAndRepair) {
  EXPECT_TRUE(is_valid_utf8("plain \xE2\x82\xAC"));
  // In order: a byte that never occurs in UTF-8, an overlong form of NUL, a surrogate, a sequence
  // missing its last byte, and a value just past U+10FFFF.
  for (const char* bad : {"\xff", "\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(bad)));
  }
  EXPECT_EQ(to_valid_utf8("a\xff"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode(" \t\n x y \r"), "x y");
  EXPECT_EQ(trim_unicode("\xE2\x80\x83x\xC2\xA0"), "x");      // em space, no-break space
  EXPECT_EQ(trim_unicode("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  // Empty text counts as white space only.
  EXPECT_TRUE(is_unicode_whitespace_only(""));
  EXPECT_TRUE(is_unicode_whitespace_only(" \n\xE3\x80\x80"));
  EXPECT_FALSE(is_unicode_whitespace_only(" <true/> "));
  // Only A to Z change: the two bytes of the capital A with diaeresis stay as they are.
  EXPECT_EQ(ascii_lower("TRUE \xC3\x84"), "true \xC3\x84");
}

TEST(Text, CodePointsRoundTripThroughUtf8) {
  // One character each of one, two, three and four bytes, so every UTF-8 length is decoded and
  // encoded again.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e acute, euro, emoji
  auto cps = utf8_code_points(text);
  ASSERT_TRUE(cps);
  EXPECT_EQ(*cps, (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
  std::string back;
  for (char32_t c : *cps) append_utf8(back, c);
  EXPECT_EQ(back, text);
  // One bad sequence refuses the whole text, and the valid start is not returned.
  EXPECT_FALSE(utf8_code_points("ok\xC0\x80"));
  // Empty text is valid and gives an empty result, which is not the same as nullopt.
  EXPECT_EQ(utf8_code_points(""), std::u32string());
}

TEST(Text, CharBoundaryFloorNeverSplitsACharacter) {
  const std::string s =
      "ab\xE2\x82\xAC"
      "c";  // a b euro c
  // Pairs of a byte limit and the expected cut. The euro sign fills bytes 2 to 4, so limits 3 and
  // 4 fall inside it and go back to 2, while 5 lies just after it. A limit past the end gives the
  // size, 6.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 0}, {1, 1}, {2, 2}, {3, 2},
                                                                  {4, 2}, {5, 5}, {6, 6}, {100, 6}};
  for (auto [max, n] : cases) EXPECT_EQ(char_boundary_floor(s, max), n) << max;
}

// Signs and spaces are refused on either side, as is empty text. The last row is one past the
// 64-bit maximum and must be refused, not wrapped round to 0.
TEST(Text, DecimalCountsAreDigitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  } cases[] = {{"0", 0},
               {"1234567", 1234567},
               {"9999999999999999999", 9999999999999999999ull},
               {"", std::nullopt},
               {"-1", std::nullopt},
               {" 1", std::nullopt},
               {"1 ", std::nullopt},
               {"+5", std::nullopt},
               {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(marlow::core::parse_decimal_u64(c.text), c.value) << c.text;
}

// The limit counts neither bytes nor code points: with a limit of 1 the flag row keeps two code
// points, which are eight bytes, and the joined emoji keeps three code points.
TEST(Text, GraphemePrefixCutsBetweenUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"hello", 3, "hel"},
      {"hello", 10, "hello"},
      {"hello", 0, ""},
      {"", 5, ""},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},                           // letter + combining accent
      {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 1, "\U0001F1EB\U0001F1F7"},  // a flag is two code points
      {"\U0001F469\u200D\U0001F4BB!", 1, "\U0001F469\u200D\U0001F4BB"},         // a joined emoji sequence
      {"a\r\nb", 2, "a\r\n"},                                                   // CR LF is one character
  };
  for (const auto& c : cases) EXPECT_EQ(grapheme_prefix(c.text, c.max), c.want) << c.text << " " << c.max;
}

TEST(Text, NfcCodePointsComposeCanonically) {
  EXPECT_EQ(nfc_code_points("e\u0301"), std::u32string(U"\u00e9"));
  EXPECT_EQ(nfc_code_points("\u00e9"), std::u32string(U"\u00e9"));
  // Normalization can replace a single code point even when there is no combining mark to join.
  EXPECT_EQ(nfc_code_points("\u212b"), std::u32string(U"\u00c5"));  // the angstrom sign
  EXPECT_EQ(nfc_code_points("ab"), std::u32string(U"ab"));
  EXPECT_EQ(nfc_code_points("\U0001F600"), std::u32string(U"\U0001F600"));
  // Unlike utf8_code_points, this replaces the invalid byte and still returns a result.
  EXPECT_EQ(nfc_code_points("a\xff"), std::u32string(U"a\ufffd"));
}

TEST(Text, UnicodeLowerIsTheFullLocaleFreeMapping) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {"HOST", "host"},
      {"\u00c9LODIE", "\u00e9lodie"},
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"},  // a final sigma
      {"\u0130", "i\u0307"},                         // one to two code points, not the Turkish i
      {"ǅ", "ǆ"},
      {"\xff"
       "A",
       "\ufffd"
       "a"},  // invalid bytes are replaced, not dropped
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(marlow::core::unicode_lower(row.in), row.want) << row.in;
}

// The rest of the text keeps its case, so the second mic stays lower and the X in iX stays upper.
// An invalid first byte counts as the first character once replaced, so the a after it is not
// raised.
TEST(Text, UpperFirstMapsOnlyTheFirstCharacterFully) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {"mic 1 and mic 2", "Mic 1 and mic 2"},
      {"\u00dfe", "SSe"},                  // one to two characters
      {"\u01c6x", "\u01c4x"},              // upper case, not title case
      {"\u00e9t\u00e9", "\u00c9t\u00e9"},  // a two-byte first character, the rest untouched
      {"iX", "IX"},                        // not the Turkish dotted I
      {"1 mic", "1 mic"},
      {"\xff"
       "a",
       "\ufffd"
       "a"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(marlow::core::upper_first(row.in), row.want) << row.in;
}
