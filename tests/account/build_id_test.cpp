#include <gtest/gtest.h>

#include "account/build_id.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using build_id::BuildId;
using build_id::plist_string;

namespace {
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "\n</dict>\n</plist>\n";
}
}  // namespace

TEST(PlistScan, Table) {
  struct Case {
    std::string text;
    std::string key;
    std::optional<std::string> expected;
  } cases[] = {
      {plist("<key>K</key><string>v</string>"), "K", "v"},
      {plist("<key>K</key>\n\t <string>  v w \n</string>"), "K", "v w"},
      {plist("<key>K</key>\xC2\xA0<string>v</string>"), "K", "v"},  // Unicode white space in the gap
      {plist("<key>K</key><string></string>"), "K", ""},
      {plist("<key>K</key><string/><key>L</key><string>x</string>"), "K", std::nullopt},
      {plist("<key>K</key><true/><key>L</key><string>x</string>"), "K", std::nullopt},
      {plist("<key>K</key><string>bad"), "K", std::nullopt},
      {plist("<key> K </key><string>v</string>"), "K", std::nullopt},
      {plist("<key>k</key><string>v</string>"), "K", std::nullopt},
      {plist("<key>K</key><true/>\n<key>K</key><string>second</string>"), "K", std::nullopt},  // first counts
      {plist("<key>K</key><string>a &amp; b</string>"), "K", "a &amp; b"},
      {plist(""), "K", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plist_string(c.text, c.key), c.expected) << c.text;
}

TEST(BuildIdentity, FieldsAndFallbacks) {
  struct Case {
    std::string body;
    std::string version, commit;
    bool dirty;
    std::string environment, target;
  } cases[] = {
      {"", "0.4.14", "unstamped", false, "", ""},
      {"<key>CFBundleShortVersionString</key><string></string><key>MarlowBuildCommit</key><string></string>", "",
       "unstamped", false, "", ""},
      {"<key>MarlowBuildDirty</key><string> yes\n</string>", "0.4.14", "unstamped", true, "", ""},
      {"<key>MarlowBuildDirty</key><string>Yes</string>", "0.4.14", "unstamped", false, "", ""},
      {"<key>MarlowBuildDirty</key><string>true</string>", "0.4.14", "unstamped", false, "", ""},
      {"<key>MarlowBuildDirty</key><true/>", "0.4.14", "unstamped", false, "", ""},
      {"<key>CFBundleShortVersionString</key><string>1.2.3</string><key>MarlowBuildCommit</key><string>abc123</"
       "string><key>MarlowWebEnvironment</key><string>prod</string><key>MarlowWebTarget</key><string>https://"
       "editor.example</string>",
       "1.2.3", "abc123", false, "prod", "https://editor.example"},
  };
  for (const auto& c : cases) {
    BuildId id = BuildId::from_plist_text(plist(c.body), "0.4.14");
    EXPECT_EQ(id.version, c.version) << c.body;
    EXPECT_EQ(id.commit, c.commit) << c.body;
    EXPECT_EQ(id.dirty, c.dirty) << c.body;
    EXPECT_EQ(id.environment, c.environment) << c.body;
    EXPECT_EQ(id.target, c.target) << c.body;
  }
}

TEST(BuildIdentity, ShortVersionAndAboutCredits) {
  BuildId id{"0.4.14", "abc123", true, "", "https://editor.example"};
  EXPECT_EQ(id.about_short_version(), "abc123, modified");
  auto about = id.about_metadata("Marlow", std::nullopt);
  EXPECT_EQ(about.credits, "Build abc123, modified\nhttps://editor.example");
  EXPECT_EQ(about.copyright, "");
  id.environment = "prod";
  EXPECT_EQ(id.about_metadata("Marlow", "(c) Fenwick").credits,
            "Build abc123, modified\nEnvironment prod\nhttps://editor.example");
  BuildId unstamped{"0.4.14", "unstamped", true, "", ""};
  EXPECT_EQ(unstamped.about_short_version(), "unstamped build");
  EXPECT_EQ(unstamped.about_metadata("Marlow", std::nullopt).credits, "Build unstamped build");
}

TEST(BuildIdentity, UpdateChannelIsExact) {
  auto ch = [](const std::string& v) {
    return build_id::update_channel_from(plist("<key>MarlowUpdateChannel</key><string>" + v + "</string>"));
  };
  EXPECT_EQ(ch("stable"), "stable");
  EXPECT_EQ(ch(" staging "), "staging");
  EXPECT_EQ(ch("Stable"), std::nullopt);
  EXPECT_EQ(ch("beta"), std::nullopt);
  EXPECT_EQ(build_id::update_channel_from(plist("")), std::nullopt);
}

TEST(BuildIdentity, PlistFoundFromTheExecutablesGrandparent) {
  testkit::TempDir dir;
  EXPECT_FALSE(BuildId::plist_path_for_exe(dir / "bin/marlow-desktop"));
  testkit::write_file(dir / "lib/marlow/Info.plist", plist(""));
  EXPECT_EQ(BuildId::plist_path_for_exe(dir / "bin/marlow-desktop"), dir / "lib/marlow/Info.plist");
}

TEST(BuildIdentity, StagedProgramCarriesTheStampedTarget) {
  // The build stamps the staged Info.plist; the test build aims at its development origin.
  std::string text = testkit::read_file(testkit::stage_dir() / "lib/marlow/Info.plist");
  BuildId id = BuildId::from_plist_text(text, "x");
  EXPECT_EQ(id.version, "0.4.14");
  EXPECT_EQ(id.target, "https://localhost:47443");
  EXPECT_EQ(id.environment, "test");
  EXPECT_NE(id.commit, "");
}
