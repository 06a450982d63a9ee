#include <gtest/gtest.h>

#include "assets/bundle_build.hpp"
#include "assets/local_pages.hpp"

using namespace marlow;
using namespace marlow::local_pages;

namespace {

// A small bundle laid out like the real one.
struct Fixture {
  std::vector<std::string> data;
  std::vector<asset_bundle::Entry> entries;
  std::vector<std::string_view> hashes{"'sha256-js'"};
  std::vector<asset_bundle::PageHash> pages{{"/help.html", "'sha256-help'"}};
  asset_bundle::Bundle bundle;

  Fixture() {
    const std::pair<const char*, const char*> files[] = {
        {"/.gitkeep", ""},
        {"/fonts/anton-latin.woff2", "wOF2\x01\x02"},
        {"/help.html", "<!doctype html><style nonce=\"__MARLOW_STYLE_NONCE__\"></style><script>help()</script>"},
        {"/index.html", "<!doctype html><p>gate</p>"},
        {"/marlow-tokens.css", ":root{}"},
        {"/sub/index.html", "<!doctype html><p>sub</p>"},
        {"/window-drag.js", "drag()"},
        {"/\xEF\xBF\xBD.html", "<!doctype html><p>replacement</p>"},
    };
    data.reserve(std::size(files));
    for (const auto& [key, text] : files) data.push_back(*asset_bundle::build::brotli_compress(text));
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < std::size(files); ++i) entries.push_back({files[i].first, data[i]});
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.key < b.key; });
    bundle = asset_bundle::Bundle{entries, hashes, pages, {}, ""};
  }
};

platform::SchemeRequest get(std::string url, std::string method = "GET") {
  return platform::SchemeRequest{"main", std::move(method), std::move(url), {}, ""};
}

}  // namespace

TEST(LocalPages, RequestPathsResolveLikeThePagesExpect) {
  Fixture f;
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/help", "/help.html"},
      {"/help/", "/help.html"},
      {"/help.html", "/help.html"},
      {"/help%2Ehtml", "/help.html"},
      {"/fonts/", "/index.html"},
      {"/fonts/anton-latin.woff2", "/fonts/anton-latin.woff2"},
      {"/sub", "/sub/index.html"},
      {"/sub/", "/sub/index.html"},
      {"/nothing/here", "/index.html"},
      {"/.gitkeep", "/.gitkeep"},
      {"/%FF", "/\xEF\xBF\xBD.html"},
      {"//help", "/index.html"},
  };
  for (const auto& [path, want] : cases) {
    auto r = resolve(f.bundle, path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->key, want) << path;
  }
  EXPECT_EQ(resolve(f.bundle, "/.gitkeep")->bytes, "");
  asset_bundle::Bundle empty{};
  EXPECT_FALSE(resolve(empty, "/"));
}

TEST(LocalPages, EachServeGetsItsPolicyWithHashesAndAFreshStyleNonce) {
  const std::vector<app_config::CspDirective> policy{{"default-src", {"'self'", "ipc:", "ipc://localhost"}},
                                                     {"script-src", {"'self'", "'unsafe-inline'", "'unsafe-eval'"}},
                                                     {"style-src", {"'self'", "'unsafe-inline'"}},
                                                     {"frame-src", {"'none'"}}};
  std::uint64_t n = 41;
  auto next = [&] { return ++n; };
  auto page =
      build_page(policy, "<style nonce=\"__MARLOW_STYLE_NONCE__\"></style>", {"'sha256-a'", "'sha256-b'"}, next);
  EXPECT_EQ(page.text, "<style nonce=\"42\"></style>");
  EXPECT_EQ(page.policy,
            "default-src 'self' ipc: ipc://localhost; script-src 'self' 'unsafe-inline' 'unsafe-eval' 'sha256-a' "
            "'sha256-b'; style-src 'self' 'unsafe-inline' 'nonce-42'; frame-src 'none'");
  auto again = build_page(policy, "<style nonce=\"__MARLOW_STYLE_NONCE__\"></style>", {}, next);
  EXPECT_EQ(again.text, "<style nonce=\"43\"></style>");

  // Directives the policy lacks are added, with 'self'; script nonces get sources too.
  auto bare = build_page({{"default-src", {"'none'"}}}, "<script nonce=\"__MARLOW_SCRIPT_NONCE__\"></script>",
                         {"'sha256-a'"}, next);
  EXPECT_EQ(bare.text, "<script nonce=\"44\"></script>");
  EXPECT_EQ(bare.policy, "default-src 'none'; script-src 'self' 'nonce-44' 'sha256-a'; style-src 'self'");
}

TEST(LocalPages, ServesPagesWithTheirPolicyAndOtherFilesAsTheyAre) {
  Fixture f;
  const std::vector<app_config::CspDirective> policy{{"script-src", {"'self'"}}, {"style-src", {"'self'"}}};
  auto page = serve(f.bundle, policy, true, get("marlow://localhost/help?x=1#top"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_NE(page.headers["Content-Security-Policy"].find("script-src 'self' 'sha256-js' 'sha256-help'"),
            std::string::npos);
  EXPECT_EQ(page.body.find("__MARLOW_STYLE_NONCE__"), std::string::npos);
  auto page2 = serve(f.bundle, policy, true, get("marlow://localhost/help"));
  EXPECT_NE(page.headers["Content-Security-Policy"], page2.headers["Content-Security-Policy"]) << "nonces repeat";

  auto font = serve(f.bundle, policy, true, get("marlow://localhost/fonts/anton-latin.woff2"));
  EXPECT_EQ(font.headers["Content-Type"], "font/woff2");
  EXPECT_EQ(font.headers.count("Content-Security-Policy"), 0u);
  EXPECT_EQ(font.body, std::string("wOF2\x01\x02"));

  auto head = serve(f.bundle, policy, true, get("marlow://localhost/index.html", "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(serve(f.bundle, policy, true, get("marlow://localhost/index.html", "POST")).status, 405);
  EXPECT_EQ(serve(f.bundle, policy, true, get("marlow://elsewhere/index.html")).status, 404);
  asset_bundle::Bundle empty{};
  EXPECT_EQ(serve(empty, policy, true, get("marlow://localhost/")).status, 404);

  // A configuration that forbids changing the policy gets it as written.
  auto fixed = serve(f.bundle, policy, false, get("marlow://localhost/help"));
  EXPECT_EQ(fixed.headers["Content-Security-Policy"], "script-src 'self'; style-src 'self'");
  EXPECT_NE(fixed.body.find("__MARLOW_STYLE_NONCE__"), std::string::npos);
}

TEST(LocalPages, MediaTypesComeFromContentThenName) {
  const std::tuple<const char*, std::string, const char*> cases[] = {
      {"/a.html", "<p>", "text/html"},
      {"/noext", "<!DOCTYPE html><p>", "text/html"},
      {"/a.js", "x()", "text/javascript"},
      {"/a.css", ":root{}", "text/css"},
      {"/a.json", "{}", "application/json"},
      {"/f.woff2", "wOF2....", "font/woff2"},
      {"/f.bin", "wOF2....", "font/woff2"},
      {"/i.png", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"/i.svg", "<svg/>", "image/svg+xml"},
      {"/i.svg", "<!doctype html>", "image/svg+xml"},
      {"/.gitkeep", "", "application/octet-stream"},
      {"/x.unknown", "data", "application/octet-stream"},
  };
  for (const auto& [key, bytes, want] : cases) EXPECT_EQ(media_type(key, bytes), want) << key;
  EXPECT_EQ(page_url("/help.html"), "marlow://localhost/help.html");
  EXPECT_EQ(page_url("index.html"), "marlow://localhost/index.html");
}
