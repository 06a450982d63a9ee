// The diagnostics snapshot as the diagnostics window gets it through the real dispatcher, with
// the key-value store, the cache and the session store of a temporary HOME.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "shell/diagnostics.hpp"
#include "account/session.hpp"
#include "cache/cache.hpp"
#include "cache/kv_cache.hpp"
#include "config/build_options.hpp"
#include "core/json.hpp"
#include "account/update_fixture.hpp"
#include "shell/shell_fixture.hpp"
#include "studio/sound_ledger.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

// This host stands in for both the app's web target and the server of the paired session; OTHER is
// a second host under the same domain, used where the sound target must differ from the pairing.
const std::string ORIGIN = std::string("https://api.") + build_options::MAKER_DOMAIN;
const std::string OTHER = std::string("https://other.") + build_options::MAKER_DOMAIN;

// One temporary HOME with its environment, set up before the first snapshot. Members are built in
// the order they stand here: store reads fx and store_env reads store, so moving either one up
// would use a member that is not built yet.
struct Panel {
  testkit::ShellFixture fx;
  fs::path store = fx.home.home() / "store" / "paired-session.json";
  testkit::ScopedEnv store_env{"MARLOW_SESSION_STORE_FILE", store.string()};
  testkit::ScopedEnv base{"MARLOW_API_BASE", ORIGIN};
  // Without a value the variable is unset, so one from the shell that runs the tests cannot change
  // the sound lines; tests that want a value put their own ScopedEnv over this one.
  testkit::ScopedEnv sound{"MARLOW_SOUND_TARGET", std::nullopt};

  // Every call asks the dispatcher anew under the diagnostics window's label, so a test that
  // changes something has to call it again. The check is EXPECT because ASSERT cannot be used in a
  // function that returns a value; on a refusal the caller still gets the reply.
  core::Json snap() {
    auto a = fx.local("diagnostics", "diagnostics_snapshot");
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  // Dereferenced without a check, so call it only while the environment still gives a data folder;
  // TheCacheLine takes its path before it unsets HOME.
  fs::path data() const { return *cache::app_data_dir(); }
  // The path comes from the store's own entry_path, so a file planted here lies where the
  // snapshot's reader looks, and the tests need not know how entries are named.
  fs::path kv_file(const char* ns, const char* key) const { return kv_cache::entry_path(data() / "kv", ns, key); }
  // Saves a session to the file that store_env names, with both expiries at the same second. A
  // failed ASSERT in here leaves only this helper, not the test that called it.
  void pair(const std::string& api_base, std::int64_t refresh_exp, const std::string& email = "ada@example.com") {
    session::StoredSession s;
    s.api_base = api_base;
    s.access = "a";
    s.refresh = "r";
    s.access_exp = refresh_exp;
    s.refresh_exp = refresh_exp;
    s.account.email = email;
    ASSERT_TRUE(session::save_to({session::Location::Kind::File, store}, s));
  }
};

// The names come out in iteration order, so comparing with a list checks the order of the members
// as well as which ones there are.
std::vector<std::string> keys(const core::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// A value given as a string becomes a JSON string that itself holds JSON text:
// {"crash_reports":true} is stored as text under "v", not as a nested object. The crash log rows
// depend on this double encoding.
std::string kv_entry(const std::string& key, const core::Json& v) {
  return core::dump_compact(core::Json{{"k", key}, {"v", v}});
}

}  // namespace

TEST(DiagnosticsSnapshot, MembersInOrderAndOnlyForTheDiagnosticsWindow) {
  Panel p;
  const auto s = p.snap();
  EXPECT_EQ(keys(s),
            (std::vector<std::string>{"version", "commit", "dirty", "environment", "target", "flags", "bind_report",
                                      "handshake", "cache", "account", "sound", "crash_log", "log_file"}));
  EXPECT_EQ(keys(s["cache"]),
            (std::vector<std::string>{"bytes", "files", "ceiling_bytes", "root", "classes", "protected_bytes"}));
  EXPECT_EQ(keys(s["account"]), (std::vector<std::string>{"paired", "summary", "detail", "expires_at", "expires_in_s",
                                                          "expired", "api_base", "kept"}));
  EXPECT_EQ(keys(s["sound"]), (std::vector<std::string>{"target", "source", "detail", "egress"}));
  EXPECT_EQ(keys(s["sound"]["egress"]), (std::vector<std::string>{"calls", "sent", "received", "label", "blind"}));
  EXPECT_EQ(keys(s["crash_log"]), (std::vector<std::string>{"enabled", "entries", "path"}));
  // The first row stands for the shape of the flag rows; FlagRows checks their values.
  EXPECT_EQ(keys(s["flags"][0]), (std::vector<std::string>{"name", "value", "default", "set", "effect"}));
  EXPECT_FALSE(s["environment"].get<std::string>().empty());
  EXPECT_FALSE(s["target"].get<std::string>().empty());
  // 5 × 1024 × 1024 × 1024 bytes, which HumanBytes expects to read as 5.00 GB.
  EXPECT_EQ(s["cache"]["ceiling_bytes"], 5368709120ull);
  // No traffic yet in this process.
  EXPECT_EQ(s["sound"]["egress"]["calls"], 0);
  EXPECT_EQ(s["sound"]["egress"]["sent"], "0 B");
  EXPECT_EQ(s["sound"]["egress"]["received"], "0 B");
  // A report of nothing moved still carries the ledger's fixed texts, so the two lines are
  // compared with the ledger's own words and not with a copy of them.
  const auto ledger = studio::report(studio::Moved{});
  EXPECT_EQ(s["sound"]["egress"]["blind"], "It cannot see " + ledger["not_counted"][0].get<std::string>());
  EXPECT_EQ(s["sound"]["egress"]["label"], ledger["label"]);
  // The log file, written from HOME.
  EXPECT_EQ(s["log_file"], "~/.local/state/com.fenwick.marlow/logs/Marlow.log");
  // Another window, or the editor page, is refused.
  EXPECT_FALSE(p.fx.local("main", "diagnostics_snapshot").ok);
  EXPECT_FALSE(p.fx.editor("diagnostics_snapshot").ok);
}

// Both members are null until the editor page logs its events; after that the snapshot carries the
// latest line of each kind. The query of the logged address is dropped: /p?t=1 comes back as /p.
TEST(DiagnosticsSnapshot, ThePageReportsBeforeAndAfterTheBridge) {
  Panel p;
  auto s = p.snap();
  EXPECT_TRUE(s["handshake"].is_null());
  EXPECT_TRUE(s["bind_report"].is_null());
  ASSERT_TRUE(
      p.fx.editor("log_bridge_event", core::Json{{"event", "desktop-handshake"}, {"data", core::Json{{"n", 1}}}}).ok);
  ASSERT_TRUE(p.fx.editor("log_bridge_event",
                          core::Json{{"event", "desktop-bind-report"},
                                     {"data", core::Json{{"pre_auth", true}, {"href", "https://e.example/p?t=1"}}}})
                  .ok);
  s = p.snap();
  ASSERT_TRUE(s["handshake"].is_string());
  EXPECT_TRUE(s["handshake"].get<std::string>().starts_with("[bridge] desktop-handshake")) << s["handshake"];
  EXPECT_EQ(s["bind_report"],
            "[bridge] desktop-bind-report: not signed in yet, desktop couplings bind after login (pre_auth=true, "
            "href=https://e.example/p)");
  // A later report replaces the kept one.
  ASSERT_TRUE(p.fx.editor("log_bridge_event",
                          core::Json{{"event", "desktop-bind-report"},
                                     {"data", core::Json{{"pre_auth", true}, {"href", "https://f.example/"}}}})
                  .ok);
  EXPECT_NE(p.snap()["bind_report"].get<std::string>().find("href=https://f.example/"), std::string::npos);
}

TEST(DiagnosticsSnapshot, FlagRows) {
  struct Case {
    const char* name;
    // No value means the variable is unset for that row.
    std::optional<std::string> value;
    // expect_value is the state the flag ends up in, expect_set whether the environment decided
    // it. Blank text and a byte that is not UTF-8 count as not set and leave the default; " OFF "
    // is read without its blanks and in either case; "maybe" counts as set but does not switch a
    // default-on flag off.
    bool expect_value, expect_set;
  };
  const std::vector<Case> cases = {
      {"EPISODE_RECIPE", "off", false, true},
      {"EPISODE_RECIPE", "   ", false, false},
      {"EPISODE_RECIPE", std::nullopt, false, false},
      {"EPISODE_RECIPE", "yes", true, true},
      {"TRIMHALL_BASIC", "0", false, true},
      {"TRIMHALL_BASIC", std::nullopt, false, false},
      {"PERCEPTION_SPINE", "\xff", true, false},
      {"MARLOW_NATIVE_EXPORT", "0", false, true},
      {"MARLOW_NATIVE_EXPORT", " OFF ", false, true},
      {"MARLOW_NATIVE_EXPORT", "maybe", true, true},
      {"MARLOW_NATIVE_EXPORT", std::nullopt, true, false},
  };
  Panel p;
  for (const auto& c : cases) {
    // Lives for one pass only, so a row's variable is gone before the next row, which may expect
    // the default of the same flag.
    testkit::ScopedEnv env(c.name, c.value);
    const auto flags = p.snap()["flags"];
    // A new flag changes this count, and also the index 4 used for the last row below.
    ASSERT_EQ(flags.size(), 5u);
    // Without this a misspelt or renamed flag would match no row and the case would pass with
    // nothing checked.
    bool found = false;
    for (const auto& row : flags)
      if (row["name"] == c.name) {
        found = true;
        EXPECT_EQ(row["value"], c.expect_value) << c.name << " " << c.value.value_or("(unset)");
        EXPECT_EQ(row["set"], c.expect_set) << c.name << " " << c.value.value_or("(unset)");
        // The two pages' extras are off until asked for; the rest are on.
        const bool off_by_default = std::string(c.name) == "EPISODE_RECIPE" || std::string(c.name) == "TRIMHALL_BASIC";
        EXPECT_EQ(row["default"], !off_by_default) << c.name;
      }
    EXPECT_TRUE(found) << c.name;
  }
  const auto last = p.snap()["flags"][4];
  EXPECT_EQ(last["name"], "MARLOW_UPDATE_CHANNEL");
  EXPECT_EQ(last["default"], false);
  const std::string effect = last["effect"].get<std::string>();
  // The value depends on how the tests were built. With updates off the whole text is pinned; with
  // updates on, effect is compared with itself and only the prefix check below says anything.
  EXPECT_EQ(effect, last["value"].get<bool>()
                        ? effect
                        : "native updates: off in this build (MarlowUpdateChannel=off, stamped at build time)");
  EXPECT_TRUE(effect.starts_with("native updates: ")) << effect;
}

// The updates row reads what the updater needs, not the channel alone: without a usable update
// key the updater refuses every release, so the row says updates are off.
TEST(DiagnosticsSnapshot, TheUpdatesRowIsOnOnlyWithAChannelAndAUsableKey) {
  update_test::Keys keys;
  // Channel and key are passed in, so the rows hold for any build. A missing channel is reported
  // as off even beside a usable key; with a channel but no usable key the text still names the
  // channel and gives the key as the reason.
  const struct {
    const char* what;
    std::optional<std::string> channel;
    std::string key;
    bool on;
    const char* effect;
  } rows[] = {
      {"no channel", std::nullopt, keys.pubkey(), false,
       "native updates: off in this build (MarlowUpdateChannel=off, stamped at build time)"},
      {"a channel and its key", "stable", keys.pubkey(), true,
       "native updates: stable channel (MarlowUpdateChannel=stable, stamped at build time)"},
      {"a channel without a key", "stable", "", false,
       "native updates: off in this build (MarlowUpdateChannel=stable, no update key)"},
      {"a key that is no key", "beta", "bm90IGEga2V5", false,
       "native updates: off in this build (MarlowUpdateChannel=beta, no update key)"},
      {"a key cut short", "beta", keys.pubkey().substr(0, 20), false,
       "native updates: off in this build (MarlowUpdateChannel=beta, no update key)"},
  };
  for (const auto& r : rows) {
    const auto row = diagnostics::update_row(r.channel, r.key).to_json();
    EXPECT_EQ(row["name"], "MARLOW_UPDATE_CHANNEL") << r.what;
    EXPECT_EQ(row["value"], r.on) << r.what;
    EXPECT_EQ(row["effect"], r.effect) << r.what;
  }
}

TEST(DiagnosticsSnapshot, HumanBytes) {
  // Units step by 1024, with two decimals below 10 and one from 10 up. The choice is made before
  // rounding, so 10239 bytes, 9.999 KB, reads 10.00 KB while 10240 reads 10.0 KB. TB is the
  // largest unit, so 2^50 bytes stay 1024.0 TB. 1043 / 1024 is 1.0186 and rounds to 1.02.
  const std::vector<std::pair<std::uint64_t, std::string>> rows = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {10240, "10.0 KB"},
      {1048576, "1.00 MB"},
      {5368709120ull, "5.00 GB"},
      {1ull << 50, "1024.0 TB"},
      {UINT64_MAX, "16777216.0 TB"},
      {10239, "10.00 KB"},
      {1043, "1.02 KB"},
  };
  for (const auto& [bytes, text] : rows) EXPECT_EQ(diagnostics::human_bytes(bytes), text) << bytes;
}

TEST(DiagnosticsSnapshot, TheCacheLine) {
  Panel p;
  const fs::path root = p.data() / "cache";
  fs::create_directories(root / "blobs");
  testkit::write_file(root / "blobs" / "a", std::string(1000, 'x'));
  testkit::write_file(root / "b", std::string(24, 'x'));
  fs::create_directory_symlink("/usr", root / "link");  // counted as a link, never walked
  auto c = p.snap()["cache"];
  EXPECT_EQ(c["root"], root.string());
  // The two written files and the link itself.
  EXPECT_EQ(c["files"], 3);
  // The files hold 1000 + 24 = 1024 bytes. The range leaves room for the link's own size, its
  // target being four characters long, and is far too small for anything under /usr to have been
  // added.
  EXPECT_GE(c["bytes"].get<std::uint64_t>(), 1024u);
  EXPECT_LT(c["bytes"].get<std::uint64_t>(), 1100u);
  EXPECT_TRUE(c["classes"].is_array());
  // No data folder: the line says why and counts nothing; the crash log line has no path.
  testkit::ScopedEnv home("HOME", std::nullopt);
  // Either variable can give the data folder, so both have to go. The snapshot itself must still
  // succeed, since snap() expects that: a missing folder is told in the lines, not by a refusal.
  testkit::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  const auto s = p.snap();
  c = s["cache"];
  EXPECT_TRUE(c["root"].get<std::string>().starts_with("unavailable (")) << c["root"];
  EXPECT_EQ(c["bytes"], 0);
  EXPECT_EQ(c["files"], 0);
  EXPECT_EQ(c["protected_bytes"], 0);
  EXPECT_EQ(c["classes"], core::Json::array());
  EXPECT_EQ(c["ceiling_bytes"], 5368709120ull);
  EXPECT_EQ(s["crash_log"]["path"], "unavailable");
  // Null means the consent is not known, which is not the same as false.
  EXPECT_TRUE(s["crash_log"]["enabled"].is_null());
}

TEST(DiagnosticsSnapshot, TheCrashLogLine) {
  enum Kind { Text, Fifo, Folder, Absent };
  // One state of the two entry files and the line it must give. Unreadable or misshapen content
  // yields null and 0 and never makes the snapshot fail.
  struct Case {
    const char* what;
    Kind kind;
    std::string consent;  // the consent entry file
    std::string reports;  // the reports entry file
    core::Json enabled;
    std::uint64_t entries;
  };
  // Valid JSON 100000 arrays deep. A reader that recurses once for each level could run out of
  // stack, so this has to end as an unknown value and not as a crash.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<Case> cases = {
      {"missing", Absent, "", "", nullptr, 0},
      {"not JSON", Text, "{nope", "{nope", nullptr, 0},
      {"v not text", Text, R"({"k":"first-run","v":{"crash_reports":true}})", R"({"k":"reports","v":[1,2,3]})", nullptr,
       0},
      {"v is true", Text, kv_entry("first-run", "true"), kv_entry("reports", "3"), nullptr, 0},
      {"enabled, three reports", Text, kv_entry("first-run", R"({"crash_reports":true})"),
       kv_entry("reports", "[1,{},\"x\"]"), true, 3},
      {"disabled, an object", Text, kv_entry("first-run", R"({"crash_reports":false})"),
       kv_entry("reports", R"({"a":1})"), false, 0},
      {"not a boolean", Text, kv_entry("first-run", R"({"crash_reports":"true"})"), kv_entry("reports", "[]"), nullptr,
       0},
      {"nested deep", Text, kv_entry("first-run", deep), kv_entry("reports", deep), nullptr, 0},
      {"a FIFO", Fifo, "", "", nullptr, 0},
      {"a folder", Folder, "", "", nullptr, 0},
  };
  for (const auto& c : cases) {
    // A fresh HOME for each row, so no file, FIFO or folder of the row before stands in the way.
    Panel p;
    const fs::path consent = p.kv_file("consent", "first-run");
    const fs::path reports = p.kv_file("crash", "reports");
    // Made for the Absent row too, so there the folders exist and just the entries are missing.
    for (const auto& f : {consent, reports}) fs::create_directories(f.parent_path());
    if (c.kind == Text) {
      testkit::write_file(consent, c.consent);
      testkit::write_file(reports, c.reports);
    } else if (c.kind == Fifo) {
      // Opening a FIFO for reading normally waits until a writer comes. None ever does here, so a
      // reader that opened it that way would hang the test.
      ASSERT_EQ(::mkfifo(consent.c_str(), 0600), 0);
      ASSERT_EQ(::mkfifo(reports.c_str(), 0600), 0);
    } else if (c.kind == Folder) {
      // The entry's own path becomes a folder: it exists, but cannot be read as a file.
      fs::create_directories(consent);
      fs::create_directories(reports);
    }
    const auto line = p.snap()["crash_log"];
    EXPECT_EQ(line["enabled"], c.enabled) << c.what;
    EXPECT_EQ(line["entries"], c.entries) << c.what;
    EXPECT_EQ(line["path"], reports.string()) << c.what;
  }
}

TEST(DiagnosticsSnapshot, TheAccountAndSoundLines) {
  // A fixed clock handed to account_state, so the seconds left can be compared exactly.
  const std::int64_t now = 1'800'000'000;
  const std::string not_paired =
      "Studio and Trimhall hold no account yet. Open either window and press Connect; the approval page opens in your "
      "browser and this computer is paired when you press Connect there.";
  const std::string ran_out =
      "This connection has run out. Press Reconnect in Studio or Trimhall; it opens the approval page in your browser.";
  auto stored = [&](std::int64_t refresh_exp, std::string email = "ada@example.com") {
    session::StoredSession s;
    s.api_base = ORIGIN;
    s.refresh_exp = refresh_exp;
    s.account.email = std::move(email);
    return s;
  };
  struct Case {
    const char* what;
    std::optional<session::StoredSession> s;
    core::Json expect;
  };
  // 129,600 s is a day and a half and shows as 1 day, rounded down. A session counts as expired in
  // the very second it runs out. With INT64_MIN the plain difference to now does not fit in 64
  // bits, so the row checks that the time left is 0 and not a wrapped number.
  const std::vector<Case> cases = {
      {"not paired",
       std::nullopt,
       {{"paired", false},
        {"summary", "Not paired"},
        {"detail", not_paired},
        {"expires_at", 0},
        {"expires_in_s", 0},
        {"expired", false},
        {"api_base", ORIGIN},
        {"kept", ""}}},
      {"36 h left",
       stored(now + 129'600),
       {{"paired", true},
        {"summary", "ada@example.com"},
        {"detail",
         "Studio and Trimhall carry this account. A paired session lasts four days and cannot be extended from "
         "here, so this one has 1 day(s) left and then asks to reconnect."},
        {"expires_at", now + 129'600},
        {"expires_in_s", 129'600},
        {"expired", false},
        {"api_base", ORIGIN},
        {"kept", ""}}},
      {"expired right now",
       stored(now, ""),
       {{"paired", true},
        {"summary", "Paired"},
        {"detail", ran_out},
        {"expires_at", now},
        {"expires_in_s", 0},
        {"expired", true},
        {"api_base", ORIGIN},
        {"kept", ""}}},
      {"expired long ago",
       stored(INT64_MIN),
       {{"paired", true},
        {"summary", "ada@example.com"},
        {"detail", ran_out},
        {"expires_at", INT64_MIN},
        {"expires_in_s", 0},
        {"expired", true},
        {"api_base", ORIGIN},
        {"kept", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::account_state(c.s, now, ORIGIN).to_json(), c.expect) << c.what;
  // When the server address cannot be resolved, the error's text takes its place in the line.
  EXPECT_EQ(diagnostics::account_state(std::nullopt, now, core::err("no backend")).api_base, "no backend");

  // Through the panel: the store of this HOME and the target of the environment.
  Panel p;
  auto s = p.snap();
  EXPECT_EQ(s["account"]["paired"], false);
  EXPECT_EQ(s["account"]["kept"],
            "The paired session is kept in " + p.store.string() + ", the file MARLOW_SESSION_STORE_FILE names.");
  EXPECT_EQ(s["sound"]["target"], ORIGIN);
  EXPECT_EQ(s["sound"]["source"], "the app's web target");
  EXPECT_EQ(s["sound"]["detail"], "This device is not paired, so no sound call can be made yet.");
  // The saved address ends in a slash and must still match the target without one. The extra 100 s
  // keep the count at 3 whole days while the test runs.
  p.pair(ORIGIN + "/", session::now_s() + 3 * 86'400 + 100);
  s = p.snap();
  EXPECT_EQ(s["account"]["paired"], true);
  EXPECT_EQ(s["account"]["summary"], "ada@example.com");
  EXPECT_NE(s["account"]["detail"].get<std::string>().find("3 day(s) left"), std::string::npos);
  EXPECT_EQ(s["sound"]["detail"], "This is the server this device is paired with, so sound calls carry the session.");
  {
    testkit::ScopedEnv env("MARLOW_SOUND_TARGET", OTHER);
    s = p.snap();
    EXPECT_EQ(s["sound"]["source"], "environment");
    EXPECT_EQ(s["sound"]["target"], OTHER);
    // The sentence quotes the address as it was saved, slash included.
    EXPECT_EQ(s["sound"]["detail"],
              fmt::format("This device is paired with {}, so sound calls refuse rather than send that "
                          "session anywhere else.",
                          ORIGIN + "/"));
  }
  {
    // The target set in this app, as the sound service itself reads it.
    studio::sound_target_set(OTHER);
    s = p.snap();
    EXPECT_EQ(s["sound"]["source"], "set in this app") << s["sound"];
    EXPECT_EQ(s["sound"]["target"], OTHER);
    // No guard undoes this setting at the end of the block, as ScopedEnv does for the variable, so
    // it is cleared by hand and the next line checks that the web target is back.
    studio::sound_target_set(std::nullopt);
    EXPECT_EQ(p.snap()["sound"]["source"], "the app's web target");
  }
  {
    // A target that is refused does not fall back to the web target: the line has no target and
    // gives the reason.
    testkit::ScopedEnv env("MARLOW_SOUND_TARGET", "http://plain.example");
    s = p.snap();
    EXPECT_TRUE(s["sound"]["target"].is_null());
    EXPECT_EQ(s["sound"]["source"], "unresolved");
    EXPECT_TRUE(s["sound"]["detail"].get<std::string>().starts_with("refused: ")) << s["sound"]["detail"];
  }
}

TEST(DiagnosticsSnapshot, TheBuildIdentity) {
  // With no stamps to read, the version is the one passed as the second argument and the other
  // members say so in words.
  const auto unstamped = diagnostics::identity_members(build_id::BuildId::from_plist_text("", "9.8.7"));
  EXPECT_EQ(unstamped, (core::Json{{"version", "9.8.7"},
                                   {"commit", "unstamped build"},
                                   {"dirty", false},
                                   {"environment", "unstamped"},
                                   {"target", "unstamped"}}));
  // What the running build says, as the panel shows it.
  Panel p;
  const auto s = p.snap();
  // Read the same way for the comparison, so the test holds for stamped and unstamped builds
  // alike.
  const auto id = build_id::BuildId::current(build_options::VERSION);
  EXPECT_EQ(s["version"], id.version);
  EXPECT_EQ(s["commit"], id.about_short_version());
}
