// The handshake script the program installs in every page: the build and capability blocks and
// how they are put into the bootstrap.
#include <gtest/gtest.h>

#include <set>

#include "assets/asset_bundle.hpp"
#include "config/capabilities.hpp"
#include "shell/command_table.hpp"
#include "shell/handshake.hpp"
#include "shell/page_scripts.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using core::Json;

namespace {

// Sets fixed values for five fields, so the whole block can be compared as text. The platform and
// surfaces keys in that text are not set here.
build_id::BuildId stamped() {
  build_id::BuildId id;
  id.version = "0.4.14";
  id.commit = "a1b2c3d4e5f6";
  id.dirty = true;
  id.environment = "test";
  id.target = "https://localhost:47443";
  return id;
}

}  // namespace

TEST(Handshake, BuildBlockInItsOrderWithUnstampedGaps) {
  // Comparing the compact text pins the key order as well as the values: commit comes first and
  // version last, although stamped() sets version first.
  EXPECT_EQ(core::dump_compact(handshake::build_block(stamped())),
            R"({"commit":"a1b2c3d4e5f6","dirty":true,"environment":"test","platform":"linux","surfaces":false,)"
            R"("target":"https://localhost:47443","version":"0.4.14"})");
  // With no plist text, commit, environment and target have no source and read "unstamped", while
  // the version still comes from the second argument.
  auto bare = build_id::BuildId::from_plist_text("", "0.4.14");
  auto block = handshake::build_block(bare);
  EXPECT_EQ(block["commit"], "unstamped");
  EXPECT_EQ(block["environment"], "unstamped");
  EXPECT_EQ(block["target"], "unstamped");
  EXPECT_EQ(block["version"], "0.4.14");
}

TEST(Handshake, GrantedCommandsComeFromTheAllowEntries) {
  // Only text that starts with "allow-" counts: the prefix goes and dashes become underscores, so
  // "allow-log-bridge-event" gives log_bridge_event. "core:window:allow-minimize" holds the prefix
  // further in and is left out. The number 7 is passed over without losing the entry after it.
  EXPECT_EQ(handshake::granted_commands(R"({"permissions":["core:app:default","allow-log-bridge-event",
      "core:window:allow-minimize","deny-kv-get",7,"allow-editor-local-model-status"]})"),
            (std::vector<std::string>{"log_bridge_event", "editor_local_model_status"}));
  // Empty text, broken JSON, a list at the top, permissions that are no list and permissions that
  // are absent all give an empty list, not an exception.
  for (const char* bad : {"", "not json", "[]", R"({"permissions":"allow-x"})", R"({"identifier":"default"})"})
    EXPECT_TRUE(handshake::granted_commands(bad).empty()) << bad;

  // The capability this build carries: its app commands, in the file's order, each once: exactly
  // the commands the table grants the editor.
  auto commands = handshake::granted_commands(capabilities::default_text());
  // A multiset ignores order but counts repeats, so a command listed twice would differ from the
  // table, where a plain set would hide it. The order is pinned by the positions checked further
  // down.
  std::multiset<std::string> listed(commands.begin(), commands.end());
  std::multiset<std::string> editor_granted;
  for (const auto& e : dispatcher::command_table())
    if (e.editor) editor_granted.insert(std::string(e.name));
  EXPECT_EQ(listed, editor_granted);
  // front() and back() are undefined on an empty vector, so the test must stop here if nothing was
  // granted.
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front(), "start_google_oauth");
  EXPECT_EQ(commands[2], "log_bridge_event");
  EXPECT_EQ(commands.back(), "editor_local_original_upload");
}

TEST(Handshake, FeaturesFollowWhatTheMachineOffers) {
  handshake::Facts facts;
  auto plain = handshake::capability_block(facts);
  ASSERT_EQ(plain["features"].size(), 39u);
  EXPECT_EQ(plain["features"].back(), "dock_progress");
  EXPECT_EQ(plain["macos"], Json(nullptr));
  EXPECT_EQ(plain["memoryGb"], Json(nullptr));
  EXPECT_EQ(plain["surfaces"], Json::array({"editor"}));
  EXPECT_EQ(plain["commands"], Json::array());

  // The same facts object is changed step by step, so each later block includes the earlier
  // changes: 39 features, then 40, then 41.
  facts.overlay_titlebar = true;
  EXPECT_EQ(handshake::capability_block(facts)["features"].size(), 40u);
  EXPECT_EQ(handshake::capability_block(facts)["features"].back(), "overlay_titlebar");

  facts.local_model_server = true;
  facts.memory_gb = 16;
  auto full = handshake::capability_block(facts);
  // local_plan takes index 39, the place overlay_titlebar held in the list of 40. Optional
  // features therefore have a fixed order of their own, not the order in which the facts were set.
  ASSERT_EQ(full["features"].size(), 41u);
  EXPECT_EQ(full["features"][38], "dock_progress");
  EXPECT_EQ(full["features"][39], "local_plan");
  EXPECT_EQ(full["memoryGb"], 16);
  std::vector<std::string> keys;
  for (auto it = full.begin(); it != full.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"commands", "features", "macos", "memoryGb", "surfaces"}));
}

TEST(Handshake, ScriptWrapsTheModuleAndFillsEachPlaceholderOnce) {
  Json build = Json::object();
  build["commit"] = "__MARLOW_HANDSHAKE_CAPS__";  // a value that looks like the other placeholder
  Json caps = Json::object();
  caps["features"] = Json::array({"busy"});
  // The build placeholder stands twice in the text and both places are filled. The commit value
  // must come out untouched: filling the build block first and then searching the result for the
  // other placeholder would write the capabilities into the middle of that string.
  auto script = handshake::compose_script("MODULE",
                                          "var B = __MARLOW_HANDSHAKE_BUILD__; var C = __MARLOW_HANDSHAKE_CAPS__; "
                                          "var B2 = __MARLOW_HANDSHAKE_BUILD__;",
                                          build, caps);
  // The wrapper declares module and exports as locals without a value, so the module text cannot
  // see page globals of those names. The bootstrap stays outside the function.
  EXPECT_EQ(script,
            "(function(){ var module, exports;\nMODULE\n})();\n"
            R"(var B = {"commit":"__MARLOW_HANDSHAKE_CAPS__"}; var C = {"features":["busy"]}; )"
            R"(var B2 = {"commit":"__MARLOW_HANDSHAKE_CAPS__"};)");

  // The real bootstrap names both placeholders and nothing is left of them once filled.
  const std::string bootstrap = page_scripts::HANDSHAKE_BOOTSTRAP;
  // These two checks give the later search its meaning: a bootstrap that never named the
  // placeholders would also have none left over.
  EXPECT_NE(bootstrap.find(handshake::BUILD_PLACEHOLDER), std::string::npos);
  EXPECT_NE(bootstrap.find(handshake::CAPS_PLACEHOLDER), std::string::npos);
  auto module = asset_bundle::plain_copy(asset_bundle::embedded(), handshake::MODULE_FILE);
  ASSERT_TRUE(module.has_value()) << "the bundle keeps no plain copy of the handshake module";
  auto real = handshake::install_script(*module, stamped(), handshake::Facts{});
  EXPECT_EQ(real.find("__MARLOW_HANDSHAKE_"), std::string::npos);
  EXPECT_NE(real.find(R"("platform":"linux")"), std::string::npos);
  EXPECT_EQ(real.find("(function(){ var module, exports;\n"), 0u);

  // The injected module is the page folder's file, byte for byte.
  EXPECT_EQ(std::string(*module), testkit::read_file(testkit::source_dir() / "ui/desktop-handshake.js"));
}
