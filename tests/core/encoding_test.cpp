/*
 * Pins down the text encodings and the id format with fixed input and output pairs. Hex and base64
 * refuse malformed input, while percent decoding has no failure result and leaves a bad escape as
 * it stands.
 */
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "core/encoding.hpp"

using namespace marlow::core;

TEST(Encoding, HexRoundTripAndRefusals) {
  // The length is given because the first byte is NUL, and a plain C string would end there.
  EXPECT_EQ(hex_encode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(*hex_decode("007FfF"), std::string("\x00\x7f\xff", 3));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(Encoding, Base64KnownVectorsAndStrictDecode) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(*base64_decode(encoded), plain);
  }
  // The bits of fb ff split into 62, 63 and 60, which are the characters +, / and 8. The URL form
  // below swaps the first two for - and _ and drops the padding.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64url_encode_nopad("\xfb\xff"), "-_8");
  // Zh== differs from Zg== only in bits that padding discards, so a lax decoder would read both as
  // "f". Refusing it leaves one accepted spelling for those bytes. The last entry has data after
  // the padding.
  for (const char* bad : {"Zg=", "Zh==", "Zm9v!A==", "Z===", "Zg==Zg=="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Encoding, IdsAre32LowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_id();
    ASSERT_TRUE(is_id(id)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a single repeated id would make it smaller than 1000.
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_FALSE(is_id("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(is_id("0123456789abcdef0123456789abcde"));
}

TEST(Encoding, PercentDecodeKeepsMalformedEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"help%2Ehtml", "help.html"},
      {"a%20b", "a b"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"%%41", "%A"},
      {"plugin%3Awindow%7Cminimize", "plugin:window|minimize"},
  };
  // In %%41 the first percent sign has no two hex digits after it and is kept alone. Decoding then
  // resumes at the very next character, so %41 still becomes A.
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode(in), want) << in;
}
