// Building the application context: on its own thread with an 8 MiB stack, failing as a whole
// when a value does not parse, and ending the process with status 101 and one line.
#include <gtest/gtest.h>

#include <cstdio>

#include "config/app_context.hpp"
#include "config/grants.hpp"

using namespace marlow;

namespace {

// A small command list and capability set are enough to build a context.
app_context::Inputs small_inputs() {
  // The two capabilities differ on purpose: the first lists no remote URLs and the second names
  // one origin, which lets the tests tell local pages from remote ones.
  app_context::Inputs in;
  in.config = app_config::Inputs::of_this_build();
  // Permissions spell these names with hyphens: kv_get is granted by allow-kv-get. A permission
  // that matches no known command fails the build.
  in.app_commands = {"kv_get", "surface_title_set"};
  // Static storage keeps the text alive after this function returns, so the entries stay valid
  // whether they copy it or only refer to it.
  static const std::string local = R"({"identifier": "local", "windows": ["main"],
                                       "permissions": ["allow-kv-get", "core:window:allow-close"]})";
  static const std::string remote = R"({"identifier": "editor", "windows": ["main", "stu*"],
                                        "remote": {"urls": ["https://editor.example"]},
                                        "permissions": ["allow-surface-title-set", "core:event:default"]})";
  // Each text is paired with a file name, which is what an error about that capability quotes.
  in.capabilities = {{"local.json", local}, {"editor.json", remote}};
  return in;
}

}  // namespace

TEST(AppContext, BuildsTheContextFromItsInputs) {
  auto ctx = app_context::build_on_context_thread(small_inputs());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx->config.version_text, "0.4.14");
  EXPECT_EQ(ctx->package.version, ctx->config.version);
  EXPECT_EQ(ctx->icon.rgba.size(), 4096u);
  const auto& g = ctx->grants;
  EXPECT_TRUE(g.allows("kv_get", "main", "marlow://localhost/index.html"));
  // The window is right but the page is remote, and the capability granting kv_get has no remote
  // URLs.
  EXPECT_FALSE(g.allows("kv_get", "main", "https://editor.example/"));
  // "studio" matches the pattern "stu*", and the page is matched by origin alone, so its path,
  // query and fragment do not matter.
  EXPECT_TRUE(g.allows("surface_title_set", "studio", "https://editor.example/x?y#z"));
  // Listing a remote origin adds to a capability's reach: local pages in its windows keep the
  // grant.
  EXPECT_TRUE(g.allows("surface_title_set", "main", "marlow://localhost/a.html"));
  // The origin is listed, but "help" matches neither "main" nor "stu*". Window and page must both
  // fit.
  EXPECT_FALSE(g.allows("surface_title_set", "help", "https://editor.example/"));
  // core:event:default stands for a set of commands, and emit_to of the event plugin is among
  // them.
  EXPECT_TRUE(g.allows("plugin:event|emit_to", "main", "https://editor.example/"));
  EXPECT_TRUE(g.allows("plugin:window|close", "main", "marlow://localhost/"));
  EXPECT_FALSE(g.allows("plugin:window|close", "main", "https://editor.example/"));
  // Only marlow://localhost is local: another host or the media scheme are remote pages.
  EXPECT_FALSE(g.allows("kv_get", "main", "marlow://elsewhere/index.html"));
  EXPECT_FALSE(g.allows("kv_get", "main", "marlow-media://localhost/token"));
  // Exactly marlow://localhost: no port, no user part.
  const struct {
    const char* page;
    bool local;
  } pages[] = {
      {"marlow://localhost/index.html", true},  {"marlow://localhost/consent.html?next=x#y", true},
      {"marlow://LOCALHOST/index.html", false}, {"marlow://localhost", true},
      {"marlow://localhost:1/", false},         {"marlow://localhost:0/index.html", false},
      {"marlow://user@localhost/", false},      {"marlow://user:pw@localhost/index.html", false},
      {"marlow://:pw@localhost/", false},       {"marlow://localhost.evil.example/", false},
      {"marlow:localhost/index.html", false},
  };
  // Only the local capability grants kv_get, so for each page the grant must agree with
  // is_local_page. The host is compared by exact case, and even port 0 makes a page remote.
  for (const auto& p : pages) {
    EXPECT_EQ(grants::is_local_page(p.page), p.local) << p.page;
    EXPECT_EQ(g.allows("kv_get", "main", p.page), p.local) << p.page;
  }
}

TEST(AppContext, AnyValueThatDoesNotParseFailsTheWholeBuild) {
  const struct {
    const char* what;
    void (*change)(app_context::Inputs&);
    // The fragment expected in the error; here the label only identifies the case in failure
    // output.
    const char* says;
  } cases[] = {
      {"version", [](app_context::Inputs& in) { in.config.version = "0.4"; }, "is not a semantic version"},
      {"command name", [](app_context::Inputs& in) { in.app_commands.push_back("Bad-Name"); }, "lower snake case"},
      {"command twice", [](app_context::Inputs& in) { in.app_commands.push_back("kv_get"); }, "routed twice"},
      {"unknown permission",
       [](app_context::Inputs& in) {
         // One letter more than the valid allow-kv-get, so near misses are refused and not
         // skipped.
         static const std::string t = R"({"identifier": "x", "windows": ["main"], "permissions": ["allow-kv-gets"]})";
         in.capabilities.push_back({"x.json", t});
       },
       "unknown permission allow-kv-gets"},
      {"wildcard origin",
       [](app_context::Inputs& in) {
         // With an empty permission list, the URL is the only thing left in this entry that can
         // fail.
         static const std::string t =
             R"({"identifier": "x", "windows": ["main"], "remote": {"urls": ["https://*.example.com"]}, "permissions": []})";
         in.capabilities.push_back({"x.json", t});
       },
       "wildcards are not allowed"},
      {"origin with a path",
       [](app_context::Inputs& in) {
         static const std::string t =
             R"({"identifier": "x", "windows": ["main"], "remote": {"urls": ["https://editor.example/app"]}, "permissions": []})";
         in.capabilities.push_back({"x.json", t});
       },
       "is not an origin"},
      {"window pattern",
       [](app_context::Inputs& in) {
         static const std::string t = R"({"identifier": "x", "windows": ["ma[in"], "permissions": []})";
         in.capabilities.push_back({"x.json", t});
       },
       "window pattern"},
      {"capability text",
       [](app_context::Inputs& in) {
         // The JSON stops where a value is due. The error must name the file, which tells a
         // maintainer which capability to open.
         static const std::string t = R"({"identifier": "x", "windows": )";
         in.capabilities.push_back({"x.json", t});
       },
       "capability file x.json"},
  };
  for (const auto& c : cases) {
    // The change is made to a new copy, so each error comes from a single bad value.
    auto in = small_inputs();
    c.change(in);
    auto r = app_context::build_on_context_thread(in);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.what << ": " << r.error();
  }
}

TEST(AppContextDeathTest, ABadVersionExitsWith101AndOneLine) {
  // This style runs the test binary again for the child instead of only forking, which matters
  // because the context is built on a thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto in = small_inputs();
  in.config.version = "0.4.x";
  // Exactly one line on standard error, naming the failure.
  EXPECT_EXIT(app_context::start(in), testing::ExitedWithCode(101),
              "^marlow-desktop: the generated application context failed during creation: version \"0.4.x\" is not a "
              "semantic version[^\n]*\n$");
}

// Started ahead and joined later: the same context as the blocking build, and a failure still
// ends the process with 101 and one line, at the join.
TEST(AppContext, APendingBuildGivesTheSameContextWhenJoined) {
  app_context::PendingBuild pending(small_inputs());
  // finish() hands back the context itself and not a result to test, since a failed build ends the
  // process inside this call.
  auto ctx = pending.finish();
  auto direct = app_context::build_on_context_thread(small_inputs());
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(ctx.config.version_text, direct->config.version_text);
  EXPECT_EQ(ctx.catalogue.size(), direct->catalogue.size());
  EXPECT_TRUE(ctx.grants.allows("kv_get", "main", "marlow://localhost/index.html"));
  EXPECT_FALSE(ctx.grants.allows("kv_get", "main", "https://editor.example/"));
}

// Its end waits for the thread, which would otherwise write its answer into freed memory (the
// sanitizer build reports that); a failure without a join ends nothing.
TEST(AppContext, APendingBuildNeverJoinedIsWaitedForAtItsEnd) {
  // The second version cannot parse. With no call to finish(), that failure must stay silent: an
  // exit here would take down the whole test run. The inner braces end the object's life within
  // each round, so its destructor does the waiting.
  for (const char* version : {"0.4.14", "0.4.x"}) {
    auto in = small_inputs();
    in.config.version = version;
    { app_context::PendingBuild pending(in); }
  }
}

TEST(AppContextDeathTest, APendingBuildThatFailsExitsWith101AtTheJoin) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto in = small_inputs();
  in.config.version = "0.4.x";
  // The marker is written after the build has started and before the join. The pattern requires it
  // to come first, so a failure reported from the build thread ahead of finish() would not match.
  EXPECT_EXIT(
      {
        app_context::PendingBuild pending(in);
        std::fputs("joining\n", stderr);
        (void)pending.finish();
      },
      testing::ExitedWithCode(101),
      "^joining\nmarlow-desktop: the generated application context failed during creation: version \"0.4.x\"[^\n]*\n$");
}
