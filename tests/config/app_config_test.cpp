// The configuration record built from this build's inputs, and refused inputs.
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "config/build_options.hpp"

using namespace marlow;

TEST(AppConfig, RecordOfThisBuild) {
  auto c = app_config::build_config(app_config::Inputs::of_this_build());
  // ASSERT leaves the test here on failure, because every check below reads through c, which holds
  // a record only when ok() is true.
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->product_name, "Marlow");
  EXPECT_EQ(c->version_text, "0.4.14");
  EXPECT_EQ(c->version.to_string(), "0.4.14");
  EXPECT_EQ(c->identifier, "com.fenwick.marlow");
  ASSERT_EQ(c->windows.size(), 1u);
  const auto* main = c->window("main");
  // The lookup answers with a pointer that tests false when no window has the name, so it has to
  // be checked before the reads below.
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url(), "marlow://localhost/index.html");
  EXPECT_EQ(main->title, "Marlow · Editor");
  EXPECT_FALSE(main->create_at_start);
  EXPECT_FALSE(main->native_file_drop);
  EXPECT_FALSE(main->max_size);
  EXPECT_EQ(main->background.r, 10);
  EXPECT_EQ(main->background.a, 255);
  // Names must match exactly: "Main" differs from the existing "main" only in case, and an empty
  // name must find nothing instead of falling back to the first window.
  for (const char* other : {"studio", "trimhall", "diagnostics", "help", "Main", ""})
    EXPECT_FALSE(c->window(other)) << other;
  // Comparing whole vectors pins order and count as well as content. The entries still begin with
  // names such as $HOME, so the record keeps these patterns unexpanded.
  EXPECT_EQ(c->security.asset_scope,
            (std::vector<std::string>{"$HOME/**", "$TEMP/**", "$DOWNLOAD/**", "$DESKTOP/**", "$MOVIE/**"}));
  ASSERT_EQ(c->updater.endpoints.size(), 1u);
  EXPECT_EQ(c->updater.endpoints[0], build_options::UPDATE_ENDPOINT);
  // The placeholder must survive into the record as literal text; building the configuration does
  // not fill in a channel.
  EXPECT_NE(c->updater.endpoints[0].find("{{channel}}"), std::string::npos);
  EXPECT_EQ(c->updater.pubkey, build_options::UPDATE_PUBKEY);
  EXPECT_EQ(c->packaging.icons.size(), 5u);
  auto pkg = app_config::package_info(*c);
  EXPECT_EQ(pkg.name, "Marlow");
  EXPECT_EQ(pkg.package_name, "marlow-desktop");
  EXPECT_EQ(pkg.version, c->version);
}

// The policy is compared as one string, so a moved directive, a reordered source or a changed
// separator fails the test. The adjacent literals join into one, which makes the space at the end
// of each piece part of the expected text.
TEST(AppConfig, ContentSecurityPolicyHasTenDirectivesInOrder) {
  auto csp = app_config::content_security_policy("https://editor.example");
  EXPECT_EQ(app_config::csp_text(csp),
            "default-src 'self' asset: asset://localhost ipc: ipc://localhost blob: data:; "
            "script-src 'self' 'unsafe-inline' 'unsafe-eval' asset: asset://localhost blob:; "
            "style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; "
            "img-src 'self' asset: asset://localhost blob: data:; "
            "media-src 'self' asset: asset://localhost blob: data:; "
            "connect-src 'self' ipc: ipc://localhost asset: asset://localhost blob: data: https://editor.example "
            "https://oauth2.googleapis.com; "
            "frame-src 'none'; "
            "object-src 'none'; "
            "worker-src 'self' blob:");
  // A build aimed at another editor origin may also connect there: the launch gate probes it.
  EXPECT_NE(app_config::csp_text(app_config::content_security_policy("https://editor.example", "https://dev.example"))
                .find("https://editor.example https://dev.example https://oauth2.googleapis.com;"),
            std::string::npos);
  // Passing the same origin twice must give the text of the one-argument call, so a repeated
  // origin is listed once in connect-src.
  EXPECT_EQ(
      app_config::csp_text(app_config::content_security_policy("https://editor.example", "https://editor.example")),
      app_config::csp_text(csp));
  // The policy names the production origin of the build and the one it is stamped with, no other.
  auto c = app_config::build_config(app_config::Inputs::of_this_build());
  ASSERT_TRUE(c.ok());
  const auto text = app_config::csp_text(c->security.csp);
  EXPECT_NE(text.find(build_options::ORIGIN_PRODUCTION), std::string::npos);
  EXPECT_NE(text.find(build_options::WEB_TARGET), std::string::npos);
  // When both constants hold the same origin, the check above already requires that text to be
  // present, so its absence can only be demanded when they differ.
  if (std::string(build_options::ORIGIN_ACCEPTANCE) != build_options::ORIGIN_PRODUCTION) {
    EXPECT_EQ(text.find(build_options::ORIGIN_ACCEPTANCE), std::string::npos);
  }
}

TEST(AppConfig, ValuesThatMustParse) {
  const struct {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each case changes
    // only the inputs it is handed.
    void (*change)(app_config::Inputs&);
  } cases[] = {
      {"version", [](app_config::Inputs& in) { in.version = "0.4"; }},
      {"version", [](app_config::Inputs& in) { in.version = "zero"; }},
      {"development page server", [](app_config::Inputs& in) { in.dev_url = "localhost:3000 please"; }},
      {"production origin", [](app_config::Inputs& in) { in.production_origin = "https://editor.example/app"; }},
      {"production origin", [](app_config::Inputs& in) { in.production_origin = "editor.example"; }},
  };
  for (const auto& c : cases) {
    // Fresh inputs for each case keep one broken value from causing the next case's failure.
    auto in = app_config::Inputs::of_this_build();
    c.change(in);
    auto r = app_config::build_config(in);
    ASSERT_FALSE(r.ok()) << c.what;
    // The label doubles as the text expected in the error, so rewording it in the table changes
    // what is tested.
    EXPECT_NE(r.error().find(c.what), std::string::npos) << r.error();
  }
}

TEST(AppConfig, WindowIconIs32By32Rgba) {
  auto icon = app_config::default_window_icon();
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 * 32 pixels at 4 bytes each give 4096.
  EXPECT_EQ(icon.rgba.size(), 4096u);
  // Alpha is the fourth byte of a pixel, so index 3 belongs to the first one.
  EXPECT_EQ(icon.rgba[3], 0);                         // a transparent corner
  // Row 16, column 16 is pixel 528, whose alpha sits at 528 * 4 + 3 = 2115.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);  // an opaque middle
}
