// The permission catalogue generated from the command table and the grants the capability
// records resolve to, with the properties and decisions the pages rely on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "config/app_context.hpp"
#include "config/build_options.hpp"
#include "core/url.hpp"
#include "shell/command_table.hpp"
#include "shell/lib.hpp"

using namespace marlow;

namespace {

const app_context::AppContext& context() {
  static const app_context::AppContext ctx = lib::start_context();
  return ctx;
}

constexpr const char* LOCAL = "marlow://localhost/index.html";

std::set<std::string> granted_set(std::string_view window, std::string_view url) {
  std::set<std::string> names;
  for (const auto& [cmd, entries] : context().grants.allowed())
    if (context().grants.allows(cmd, window, url)) names.insert(cmd);
  return names;
}

}  // namespace

TEST(PermissionCatalogue, HoldsFourteenManifestsAndTwoPermissionsPerCommand) {
  const auto& cat = context().catalogue;
  std::vector<std::string> keys;
  std::size_t permissions = 0;
  for (const auto& [key, m] : cat) {
    keys.push_back(key);
    permissions += m.permissions.size();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                            "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                            "log", "updater", "window-state"}));
  // The program's own manifest: an allow and a deny for each command of the table, and nothing else.
  const std::size_t commands = dispatcher::command_names().size();
  EXPECT_EQ(cat.at("__app-acl__").permissions.size(), 2 * commands);
  const std::map<std::string, std::size_t> sizes = {
      {"core", 0},       {"core:app", 30},      {"core:event", 8},  {"core:image", 10},   {"core:menu", 44},
      {"core:path", 16}, {"core:resources", 2}, {"core:tray", 24},  {"core:webview", 38}, {"core:window", 156},
      {"log", 2},        {"updater", 8},        {"window-state", 6}};
  std::size_t fixed = 0;
  for (const auto& [key, n] : sizes) {
    EXPECT_EQ(cat.at(key).permissions.size(), n) << key;
    fixed += n;
  }
  EXPECT_EQ(permissions, fixed + 2 * commands);
  EXPECT_FALSE(cat.at("__app-acl__").default_set);
  EXPECT_TRUE(cat.at("core").default_set);
}

TEST(PermissionCatalogue, EveryCommandHasOneAllowAndOneDenyThatNameItBack) {
  const auto& app = context().catalogue.at("__app-acl__").permissions;
  for (const auto& name : dispatcher::command_names()) {
    std::string stem = name;
    std::replace(stem.begin(), stem.end(), '_', '-');
    auto allow = app.find("allow-" + stem), deny = app.find("deny-" + stem);
    ASSERT_NE(allow, app.end()) << name;
    ASSERT_NE(deny, app.end()) << name;
    EXPECT_EQ(allow->second.allow, std::vector<std::string>{name});
    EXPECT_TRUE(allow->second.deny.empty());
    EXPECT_EQ(deny->second.deny, std::vector<std::string>{name});
    EXPECT_TRUE(deny->second.allow.empty());
  }
  EXPECT_EQ(app.begin()->first.substr(0, 6), "allow-");  // byte order: every allow- before every deny-
}

TEST(PermissionCatalogue, DefaultSetsExpandToTheShellCommands) {
  auto all = permission_catalogue::expand(context().catalogue, "core:default");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->allow.size(), 8u + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28);
  auto window = permission_catalogue::expand(context().catalogue, "core:window:default");
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(window->allow.size(), 28u);
  for (const char* c : {"start_dragging", "minimize", "close", "maximize", "set_focus", "set_title", "unminimize"})
    EXPECT_EQ(std::count(window->allow.begin(), window->allow.end(), fmt::format("plugin:window|{}", c)), 0) << c;
  auto one = permission_catalogue::expand(context().catalogue, "core:window:allow-minimize");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->allow, std::vector<std::string>{"plugin:window|minimize"});
  EXPECT_FALSE(permission_catalogue::expand(context().catalogue, "allow-no-such-command").ok());
  EXPECT_FALSE(permission_catalogue::expand(context().catalogue, "core:nothing:default").ok());
}

// The grant table names exactly the commands of the table (and shell plugin commands), each with
// its local entries first; a command reaches remote pages exactly when the table grants it the
// editor, and then through the three editor origins.
TEST(Grants, TableNamesTheCommandsOfTheTableAndTheEditorColumnAlone) {
  const auto& g = context().grants;
  EXPECT_TRUE(g.denied().empty());
  std::map<std::string, bool> editor;
  for (const auto& e : dispatcher::command_table()) editor[std::string(e.name)] = e.editor;
  std::set<std::string> app;
  std::size_t entries_seen = 0;
  for (const auto& [cmd, entries] : g.allowed()) {
    entries_seen += entries.size();
    const auto remote = std::count_if(entries.begin(), entries.end(), [](const auto& e) { return !e.local; });
    if (remote > 0) {
      EXPECT_EQ(remote, 3) << cmd;
    }
    // Local entries stand before remote ones.
    EXPECT_TRUE(std::is_partitioned(entries.begin(), entries.end(), [](const auto& e) { return e.local; })) << cmd;
    if (cmd.starts_with("plugin:")) continue;
    app.insert(cmd);
    auto it = editor.find(cmd);
    if (it == editor.end()) {
      ADD_FAILURE() << cmd << " is granted but not in the command table";
      continue;
    }
    EXPECT_EQ(remote > 0, it->second) << cmd
                                      << (it->second ? " is granted the editor but reaches no remote page"
                                                     : " is local-only but reaches a remote page");
  }
  for (const auto& [name, granted_editor] : editor) EXPECT_TRUE(app.contains(name)) << name << " is in no grant";
  EXPECT_EQ(g.entry_count(), entries_seen);
}

// What each window may call from each kind of page. Remote pages are judged by their origin
// against the stamped editor origin of this build: the stamped page reaches the same commands in
// every product window, every near miss of it reaches nothing, and a window's local pages keep all
// that its editor page has. The diagnostics window reads its snapshot alone; other windows nothing.
TEST(Grants, DecisionsByWindowAndOrigin) {
  auto target = core::parse_url(build_options::WEB_TARGET);
  ASSERT_TRUE(target);
  const std::string host = target->host;
  const std::uint16_t port = core::origin_of(*target).port;
  const std::string stamped = fmt::format("https://{}:{}/app/edit?id=4#t", host, port);
  const std::string near_misses[] = {
      fmt::format("http://{}:{}/app", host, port),   fmt::format("https://{}:{}/app", host, port + 1),
      fmt::format("https://x{}:{}/app", host, port), fmt::format("https://{}@evil.example/app", host),
      fmt::format("https://{}.:{}/app", host, port),
  };
  const auto from_editor = granted_set("main", stamped);
  ASSERT_FALSE(from_editor.empty());
  for (const char* window : {"main", "trimhall", "studio"}) {
    EXPECT_EQ(granted_set(window, stamped), from_editor) << window;
    const auto local = granted_set(window, LOCAL);
    for (const auto& cmd : from_editor) EXPECT_TRUE(local.contains(cmd)) << window << " locally lacks " << cmd;
    EXPECT_GT(local.size(), from_editor.size()) << window;
  }
  for (const char* window : {"main", "trimhall", "studio", "diagnostics", "help", "settings"})
    for (const auto& url : near_misses) EXPECT_TRUE(granted_set(window, url).empty()) << window << " on " << url;
  EXPECT_EQ(granted_set("diagnostics", LOCAL), std::set<std::string>{"diagnostics_snapshot"});
  EXPECT_TRUE(granted_set("diagnostics", stamped).empty());
  for (const char* window : {"help", "settings"})
    for (const std::string& url : {stamped, std::string(LOCAL)})
      EXPECT_TRUE(granted_set(window, url).empty()) << window;
}

// No remote page reaches a command the table keeps to local pages, from any window, whatever
// editor origin the build was aimed at.
TEST(Grants, NoRemoteOriginReachesALocalOnlyCommand) {
  const auto& g = context().grants;
  std::vector<std::string> remote_pages;
  for (const char* origin :
       {build_options::ORIGIN_PRODUCTION, build_options::ORIGIN_ACCEPTANCE, build_options::ORIGIN_DEVELOPMENT})
    remote_pages.push_back(std::string(origin) + "/project/1");
  remote_pages.push_back(std::string(build_options::WEB_TARGET) + "/p");
  std::size_t local_only = 0;
  for (const auto& e : dispatcher::command_table()) {
    if (e.editor) continue;
    ++local_only;
    for (const char* window : {"main", "trimhall", "studio", "diagnostics", "help"})
      for (const auto& url : remote_pages)
        EXPECT_FALSE(g.allows(e.name, window, url)) << e.name << " from " << window << " on " << url;
  }
  EXPECT_GT(local_only, 0u);
}

TEST(Grants, EveryEditorOriginIsGrantedAndNothingElse) {
  const auto& g = context().grants;
  for (const char* origin :
       {build_options::ORIGIN_PRODUCTION, build_options::ORIGIN_ACCEPTANCE, build_options::ORIGIN_DEVELOPMENT})
    EXPECT_TRUE(g.allows("cache_status", "main", std::string(origin) + "/any/path?q=1#f")) << origin;
  EXPECT_FALSE(g.allows("cache_status", "main", "https://evil.example/"));
  EXPECT_FALSE(g.allows("cache_status", "main", "not a url"));
  EXPECT_FALSE(g.allows("cache_status", "main", "marlow-media://localhost/x"));
  EXPECT_FALSE(g.allows("cache_status", "main", "data:text/html,x"));
}

// Every command of the table can be called by some window from some page it shows (the program's
// own pages or the stamped editor): a command no grant names would answer "not allowed" to every
// caller, a door that no page can open.
TEST(Grants, EveryCommandOfTheTableIsGrantedToSomePage) {
  const auto& g = context().grants;
  const std::string editor = std::string(build_options::WEB_TARGET) + "/p";
  for (const auto& name : dispatcher::command_names()) {
    bool granted = false;
    for (const char* window : {"main", "trimhall", "studio", "diagnostics"})
      for (const std::string& url : {std::string(LOCAL), editor}) granted = granted || g.allows(name, window, url);
    EXPECT_TRUE(granted) << name << " is granted to no window on any page";
  }
}

TEST(Grants, SingleDecisionsThePagesRelyOn) {
  const auto& g = context().grants;
  const std::string editor = std::string(build_options::WEB_TARGET) + "/p";
  const struct {
    const char* command;
    const char* window;
    std::string url;
    bool allowed;
  } cases[] = {
      {"kv_get", "main", LOCAL, true},
      {"kv_get", "main", editor, false},
      {"machine_profile", "main", LOCAL, true},
      {"machine_profile", "studio", LOCAL, false},
      {"machine_profile", "main", editor, false},
      {"diagnostics_snapshot", "diagnostics", LOCAL, true},
      {"diagnostics_snapshot", "main", LOCAL, false},
      {"kv_get", "diagnostics", LOCAL, false},
      {"editor_local_list", "studio", LOCAL, true},  // the caller check of the command refuses it later
      {"plugin:window|start_dragging", "main", editor, true},
      {"plugin:window|minimize", "main", editor, true},
      {"plugin:window|close", "main", editor, false},
      {"plugin:window|maximize", "main", editor, false},
      {"plugin:window|close", "main", LOCAL, true},
      {"plugin:window|internal_toggle_maximize", "main", editor, true},
      {"plugin:app|version", "main", editor, true},
      {"plugin:event|listen", "main", editor, true},
      {"plugin:webview|internal_toggle_devtools", "main", editor, false},
      {"plugin:webview|internal_toggle_devtools", "main", LOCAL, true},
      {"plugin:updater|check", "main", LOCAL, false},
      {"plugin:window-state|save_window_state", "main", LOCAL, false},
      {"plugin:log|log", "main", LOCAL, false},
      {"plugin:window|create", "main", LOCAL, false},
      {"trimhall_figurecut", "main", LOCAL, true},
      {"trimhall_figurecut", "trimhall", LOCAL, true},
      {"trimhall_figurecut", "main", editor, false},
      {"trimhall_figurecut", "diagnostics", LOCAL, false},
      {"trimhall_ingest_preflight", "studio", LOCAL, true},
      {"trimhall_ingest_preflight", "main", editor, false},
      {"export_list", "studio", LOCAL, true},
      {"export_list", "main", LOCAL, false},
      {"who_am_i", "trimhall", LOCAL, true},
      {"who_am_i", "main", LOCAL, false},
      {"crash_log_person", "studio", LOCAL, true},
      {"crash_log_person", "main", LOCAL, true},
      {"crash_log_person", "main", editor, false},
      {"crash_log_person", "diagnostics", LOCAL, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(g.allows(c.command, c.window, c.url), c.allowed) << c.command << " from " << c.window << " on " << c.url;
}
