#include <gtest/gtest.h>

#include <map>

#include "assets/asset_bundle.hpp"
#include "assets/bundle_build.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::asset_bundle;

TEST(BundleBuild, InlineScriptsAreTheBodiesWithoutSrc) {
  struct Case {
    std::string html;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<script src=\"x.js\"></script><script>b()</script>", {"b()"}},
      {"<SCRIPT type=\"text/javascript\">c()</SCRIPT >", {"c()"}},
      {"<script data-x='a>b'>d()</script>", {"d()"}},
      {"<script src=x.js></script>", {}},
      {"<script defer src = 'y.js'></script>", {}},
      {"<!-- <script>hidden()</script> --><script>e()</script>", {"e()"}},
      {"<scripts>no</scripts><script-x>no</script-x>", {}},
      {"<script>\n  multi\n  line\n</script>", {"\n  multi\n  line\n"}},
      {"<script>f()</script><p>between</p><script>g()</script>", {"f()", "g()"}},
      {"<script>never closed", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(build::inline_scripts(c.html), c.want) << c.html;
}

TEST(BundleBuild, HashSourcesAreSha256InBase64) {
  EXPECT_EQ(build::hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(build::hash_source("window.__E2E_INLINE_RAN__ = true;"),
            "'sha256-vEUu+3GoFZcyRQ5tPZzm2vqJANcvz6QD3BOcpVu9XzM='");
  EXPECT_EQ(build::hash_source("x").size(), 53u);
}

TEST(BundleBuild, RefusesBundlesThePolicyCouldNotServe) {
  using build::Inputs;
  const std::pair<Inputs, std::string> cases[] = {
      {Inputs{{{"/a.js", "1"}, {"/a.js", "2"}}}, "/a.js is in the bundle twice"},
      {Inputs{{{"/p.html", "<script>1</script><script>2</script>"}}}, "/p.html has 2 inline scripts; a page has one"},
      {Inputs{{{"/p.html", "<script>var n='__MARLOW_STYLE_NONCE__'</script>"}}},
       "/p.html: the inline script holds __MARLOW_STYLE_NONCE__, which serving would change"},
      {Inputs{{{"/a.js", "1"}}, {"b.js"}}, "plain copy b.js is not in the bundle"},
      {Inputs{{{"/p.html", "<p>"}}, {}, "", {"/p.html"}}, "cannot tamper with /p.html: no inline script"},
      {Inputs{{}, {}, "", {"/q.html"}}, "cannot tamper with /q.html: not in the bundle"},
  };
  for (const auto& [inputs, want] : cases) {
    auto src = build::generate_source(inputs);
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error(), want);
  }
  EXPECT_TRUE(build::generate_source(build::Inputs{}));
}

TEST(BundleBuild, ReadsFoldersFlatWithHiddenFilesAndSubfolders) {
  testkit::TempDir dir;
  testkit::write_file(dir / "index.html", "<p>");
  testkit::write_file(dir / ".gitkeep", "");
  testkit::write_file(dir / "fonts/a.woff2", "wOF2");
  auto files = build::read_folder(dir.path());
  ASSERT_TRUE(files) << files.error();
  std::map<std::string, std::string> got;
  for (const auto& f : *files) got[f.key] = f.bytes;
  EXPECT_EQ(
      got, (std::map<std::string, std::string>{{"/.gitkeep", ""}, {"/fonts/a.woff2", "wOF2"}, {"/index.html", "<p>"}}));
  EXPECT_FALSE(build::read_folder(dir / "missing"));
}

TEST(BundleBuild, BrotliRoundTripsAndCorruptDataReadsAsAbsent) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  auto packed = build::brotli_compress(text);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), text.size() / 3);
  EXPECT_EQ(brotli_decompress(*packed), text);
  EXPECT_EQ(brotli_decompress(*build::brotli_compress("")), "");
  EXPECT_FALSE(brotli_decompress(packed->substr(0, packed->size() / 2)));  // cut short
  EXPECT_FALSE(brotli_decompress(*packed + "trailing"));                   // bytes after the end
  EXPECT_FALSE(brotli_decompress("not brotli at all"));
}
