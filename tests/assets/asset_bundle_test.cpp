/*
 * Checks lookup in an asset bundle twice: on a small one built by hand, where each rule can be
 * seen alone, and on the one compiled into the program, where every entry is unpacked and compared
 * with the listed script hashes. The build helpers serve both, compressing the hand-made entries
 * and recomputing the hashes of the embedded ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "assets/asset_bundle.hpp"
#include "assets/bundle_build.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::asset_bundle;

namespace {

std::string packed(std::string_view text) { return *build::brotli_compress(text); }

}  // namespace

TEST(AssetBundle, LooksUpByExactKeyAndDecompressesEachTime) {
  const std::string help = packed("<p>help</p>"), index = packed("<p>gate</p>");
  // Three bytes are too few for a whole compressed stream. The key is therefore present, so
  // contains() finds it, but get() has nothing to return.
  const std::string corrupt = packed("<p>x</p>").substr(0, 3);
  // Listed in ascending key order, the order the embedded bundle is also held to.
  const Entry entries[] = {{"/broken.html", corrupt}, {"/help.html", help}, {"/index.html", index}};
  const std::string_view hashes[] = {"'sha256-js1'", "'sha256-js2'"};
  const PageHash pages[] = {{"/help.html", "'sha256-help'"}};
  const PlainCopy plain[] = {{"window-drag.js", "drag()"}};
  Bundle b{entries, hashes, pages, plain, "{\"permissions\":[]}"};

  EXPECT_EQ(get(b, "/help.html"), "<p>help</p>");
  // The leading slash may be left out, but case counts, as /Help.html shows.
  EXPECT_EQ(get(b, "help.html"), "<p>help</p>");
  EXPECT_EQ(get(b, "index.html"), "<p>gate</p>");
  EXPECT_FALSE(get(b, "/Help.html"));
  EXPECT_FALSE(get(b, "/broken.html"));
  EXPECT_FALSE(get(b, "/nope"));
  EXPECT_TRUE(contains(b, "broken.html"));
  // The hashes common to all pages come first, then the page's own. A page without an entry, like
  // index.html, gets the common ones alone.
  EXPECT_EQ(hashes_for_page(b, "help.html"),
            (std::vector<std::string>{"'sha256-js1'", "'sha256-js2'", "'sha256-help'"}));
  EXPECT_EQ(hashes_for_page(b, "/index.html"), (std::vector<std::string>{"'sha256-js1'", "'sha256-js2'"}));
  EXPECT_EQ(plain_copy(b, "window-drag.js"), "drag()");
  EXPECT_FALSE(plain_copy(b, "offline-card.js"));
}

// The bundle compiled into the program matches the folders it was built from.
TEST(AssetBundle, EmbeddedBundleHashesEveryScriptAndKeepsPlainCopiesVerbatim) {
  const Bundle& b = embedded();
  ASSERT_FALSE(b.entries.empty());
  std::set<std::string> listed(b.script_hashes.begin(), b.script_hashes.end());
  std::size_t scripts = 0;
  for (std::size_t i = 0; i < b.entries.size(); ++i) {
    if (i > 0) {
      // Strictly less, so a duplicate key fails as well.
      EXPECT_LT(b.entries[i - 1].key, b.entries[i].key) << "keys must stay sorted";
    }
    const std::string key(b.entries[i].key);
    auto bytes = get(b, key);
    ASSERT_TRUE(bytes) << key;
    if (key.ends_with(".js")) {
      ++scripts;
      // Hashed after unpacking, since the listed hash is that of the script's text and not of its
      // compressed form.
      EXPECT_TRUE(listed.count(build::hash_source(*bytes))) << key;
    }
    if (key.ends_with(".html")) {
      auto inline_scripts = build::inline_scripts(*bytes);
      auto hashes = hashes_for_page(b, key);
      if (inline_scripts.empty()) continue;
      // Only the first inline script of a page is looked up.
      bool admitted = std::find(hashes.begin(), hashes.end(), build::hash_source(inline_scripts[0])) != hashes.end();
      // Test builds carry one page changed after hashing; every other page's script is admitted.
      EXPECT_EQ(admitted, key != "/e2e-tampered.html") << key;
    }
  }
  // Each script was found in the list; equal counts also catch a hash left there without a script.
  EXPECT_EQ(scripts, b.script_hashes.size());
  auto drag = plain_copy(b, "window-drag.js");
  ASSERT_TRUE(drag);
  EXPECT_EQ(*drag, *get(b, "/window-drag.js"));
  // Read from the source folder at run time, so a bundle built from an older copy of the script
  // fails here.
  EXPECT_EQ(std::string(*drag), testkit::read_file(testkit::source_dir() / "ui/window-drag.js"));
}
