// The update channel: the feed address, the Debian floor, the download title, the feed document,
// and whole checks against a real HTTPS server on 127.0.0.1 (the test certificate) with an
// installed tree in a temporary prefix: what is offered, what each outcome says, that nothing is
// unpacked before its signature holds and that the installed program stays whole on failure.
#include "account/update_channel.hpp"
#include "account/update_signature.hpp"

#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/startup_clock.hpp"

#include "platform/headless/headless_shell.hpp"
#include "support/loopback_tls.hpp"
#include "support/testkit.hpp"
#include "tests/account/update_fixture.hpp"

namespace marlow {
namespace {
namespace fs = std::filesystem;
using core::Json;
using update_channel::Off;
using update_channel::Outcome;

constexpr const char* TEMPLATE = "https://releases.example/updater/{{channel}}/{{target}}-{{arch}}/latest.json";

TEST(UpdateFeedUrl, ChannelTemplateOffReasonsAndLegacyPaths) {
  struct Row {
    const char* what;
    std::optional<std::string> channel;
    std::optional<Json> feeds;
    std::variant<std::string, Off> want;
  };
  const Row rows[] = {
      {"stable", "stable", Json::array({TEMPLATE}),
       std::string("https://releases.example/updater/stable/{{target}}-{{arch}}/latest.json")},
      {"percent form", "staging", Json::array({"https://releases.example/updater/%7B%7Bchannel%7D%7D/x/latest.json"}),
       std::string("https://releases.example/updater/staging/x/latest.json")},
      {"every placeholder filled", "stable", Json::array({"https://h/{{channel}}/{{channel}}/%7B%7Bchannel%7D%7D"}),
       std::string("https://h/stable/stable/stable")},
      {"only the first entry counts", "stable", Json::array({TEMPLATE, 7}),
       std::string("https://releases.example/updater/stable/{{target}}-{{arch}}/latest.json")},
      {"no channel", std::nullopt, Json::array({TEMPLATE}), Off::NoChannel},
      {"no channel, no feed", std::nullopt, std::nullopt, Off::NoChannel},
      {"no feed list", "stable", std::nullopt, Off::NoFeed},
      {"not an array", "stable", Json(TEMPLATE), Off::NoFeed},
      {"empty list", "stable", Json::array(), Off::NoFeed},
      {"first entry not text", "stable", Json::array({Json::array({TEMPLATE})}), Off::NoFeed},
      {"blank entry", "stable", Json::array({" \t\n "}), Off::NoFeed},
      {"empty entry", "stable", Json::array({""}), Off::NoFeed},
      {"no channel placeholder", "stable",
       Json::array({"https://releases.example/updater/{{target}}-{{arch}}/latest.json"}), Off::NotAChannelFeed},
      {"legacy: target straight after /updater/", "stable",
       Json::array({"https://releases.example/updater/{{target}}-{{arch}}/{{channel}}/latest.json"}), Off::LegacyFeed},
      {"legacy: the target spelled out", "stable",
       Json::array({"https://releases.example/updater/linux-x86_64/{{channel}}.json"}), Off::LegacyFeed},
      {"another bucket's flat layout is not ours to judge", "stable",
       Json::array({"https://elsewhere.example/updater/{{target}}/{{channel}}.json"}),
       std::string("https://elsewhere.example/updater/{{target}}/stable.json")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = update_channel::feed_url(r.channel, r.feeds, "releases.example");
    if (std::holds_alternative<Off>(r.want)) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(update_channel::off_name(got.error()), update_channel::off_name(std::get<Off>(r.want)));
    } else {
      ASSERT_TRUE(got) << update_channel::off_name(got.error());
      EXPECT_EQ(*got, std::get<std::string>(r.want));
    }
  }
  EXPECT_EQ(update_channel::fill_target("https://h/u/stable/{{target}}-{{arch}}/%7B%7Barch%7D%7D", "aarch64"),
            "https://h/u/stable/linux-aarch64/aarch64");
}

TEST(UpdateFloor, DebianTextsAgainstTheMinimum) {
  struct Row {
    std::optional<std::string> minimum, here;
    std::optional<bool> below;  // nothing: unreadable
  };
  const Row rows[] = {
      {"12.0", "12.11", false},
      {"12.11", "12.11", false},
      {"12.12", "12.11", true},
      {"13.0", "12.11", true},
      {"11.9", "12.0", false},
      {"12.1", "12", true},
      {"12.0", "12", false},
      {"12.1", "12.0.1", true},
      {"12.0", "12.0.1", false},
      {"12.0", " 12.4\n", false},
      {"12.0", "trixie/sid", std::nullopt},
      {"12.0", "bookworm/sid", std::nullopt},
      {"12.0", "", std::nullopt},
      {"12.0", std::nullopt, std::nullopt},
      {std::nullopt, "12.4", std::nullopt},
      {"12", "12.4", std::nullopt},
      {"12.0.1", "12.4", std::nullopt},
      {"", "12.4", std::nullopt},
      {"12.0", "12.4.1.2", std::nullopt},
      {"12.0", "12..4", std::nullopt},
      {"12.0", "4294967296.0", std::nullopt},
      {"4294967295.0", "4294967295.0", false},
      {"12.0", "-12.4", std::nullopt},
      {"12.0", "+12.4", std::nullopt},
      {"12.0", "12.4a", std::nullopt},
      {"12.0", "١٢.٤", std::nullopt},
      {"NaN.0", "12.4", std::nullopt},
      {"12.0", "12.99999999999", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.minimum.value_or("<none>") + " vs " + r.here.value_or("<none>"));
    EXPECT_EQ(update_channel::floor_check(r.minimum, r.here), r.below);
  }
  auto twelve = update_channel::parse_debian("12.11");
  ASSERT_TRUE(twelve);
  EXPECT_EQ(twelve->major, 12u);
  EXPECT_EQ(twelve->minor, 11u);
}

TEST(UpdateProgress, TitleChangesOncePerWholePercentAndNeverPastOneHundred) {
  using P = update_channel::DownloadProgress;
  {  // no total, and a total of 0: one text throughout
    P p;
    EXPECT_EQ(p.add(10, std::nullopt), "Downloading update…");
    EXPECT_EQ(p.add(10, std::nullopt), std::nullopt);
    EXPECT_EQ(p.add(10, 0), std::nullopt);
  }
  {  // a percent at a time, floored
    P p;
    std::vector<std::string> shown;
    for (int i = 0; i < 1000; ++i)
      if (auto t = p.add(1, 1000)) shown.push_back(*t);
    ASSERT_EQ(shown.size(), 101u);  // 0% .. 100%
    EXPECT_EQ(shown.front(), "Downloading update 0%…");
    EXPECT_EQ(shown[50], "Downloading update 50%…");
    EXPECT_EQ(shown.back(), "Downloading update 100%…");
  }
  {  // more than announced stays at 100
    P p;
    EXPECT_EQ(p.add(150, 100), "Downloading update 100%…");
    EXPECT_EQ(p.add(150, 100), std::nullopt);
  }
  {  // saturation: the count and its percentage never wrap
    P p;
    EXPECT_EQ(p.add(UINT64_MAX - 1, UINT64_MAX), "Downloading update 1%…");  // (max-1)*100 saturates to max
    p.add(UINT64_MAX, UINT64_MAX);
    EXPECT_EQ(p.received(), UINT64_MAX);
    P q;
    EXPECT_EQ(q.add(UINT64_MAX / 50, UINT64_MAX / 100), "Downloading update 100%…");
  }
}

// A release's signature as scripts/make-release makes it: the trusted comment names the version
// and this computer's platform.
std::string sign_release(const update_test::Keys& keys, const fs::path& file, const std::string& version,
                         const std::string& arch = update_channel::machine_arch()) {
  return keys.sign(file, false, "marlow " + version + " linux-" + arch);
}

std::string feed_text(const std::string& version, const std::string& url, const std::string& signature,
                      std::optional<std::string> minimum = "12.0") {
  Json doc = {{"version", version},
              {"platforms", {{"linux-" + update_channel::machine_arch(), {{"url", url}, {"signature", signature}}}}}};
  if (minimum) doc["minimum_debian"] = *minimum;
  return doc.dump();
}

TEST(UpdateFeed, HostileAndMalformedDocumentsAreRefused) {
  const std::string key = "linux-x86_64";
  auto doc = [&](Json entry, Json version = "1.2.0") {
    return Json{{"version", version}, {"platforms", {{key, entry}}}}.dump();
  };
  const Json good = {{"url", "https://cdn.example/m.tar.gz"}, {"signature", "c2ln"}};
  ASSERT_TRUE(update_channel::parse_feed(doc(good), key));
  EXPECT_EQ(update_channel::parse_feed(doc(good, "v1.2.0"), key)->version_text, "1.2.0");
  struct Row {
    const char* what;
    std::string body;
  };
  std::string deep = "{\"version\":\"1.2.0\",\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  const Row rows[] = {
      {"not JSON", "<html>captive portal</html>"},
      {"an array", "[]"},
      {"deep nesting", deep},
      {"too long", std::string(update_channel::MAX_FEED_BYTES + 1, ' ')},
      {"no version", Json{{"platforms", {{key, good}}}}.dump()},
      {"a number as version", doc(good, 1.2)},
      {"not a version", doc(good, "1.x")},
      {"a version of huge numbers", doc(good, "99999999999999999999999.0.0")},
      {"a version too long", doc(good, "1.0.0-" + std::string(200, 'a'))},
      {"no platforms", Json{{"version", "1.2.0"}}.dump()},
      {"another platform only", Json{{"version", "1.2.0"}, {"platforms", {{"darwin-aarch64", good}}}}.dump()},
      {"plain http archive", doc({{"url", "http://cdn.example/m.tar.gz"}, {"signature", "c2ln"}})},
      {"file archive", doc({{"url", "file:///etc/passwd"}, {"signature", "c2ln"}})},
      {"no signature", doc({{"url", "https://cdn.example/m.tar.gz"}})},
      {"empty signature", doc({{"url", "https://cdn.example/m.tar.gz"}, {"signature", ""}})},
      {"huge signature", doc({{"url", "https://cdn.example/m.tar.gz"}, {"signature", std::string(100000, 'A')}})},
      {"bad sha256", doc({{"url", "https://cdn.example/m.tar.gz"}, {"signature", "c2ln"}, {"sha256", "ABC"}})},
      {"negative size", doc({{"url", "https://cdn.example/m.tar.gz"}, {"signature", "c2ln"}, {"size", -1}})},
      {"infinite size", "{\"version\":\"1.2.0\",\"platforms\":{\"" + key +
                            "\":{\"url\":\"https://c.example/m\",\"signature\":\"c2ln\",\"size\":1e999}}}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(update_channel::parse_feed(r.body, key));
  }
}

// A staged tree for make-release: the staged program (its version check) and an Info.plist of 1.0.0.
fs::path staged_tree(const fs::path& stage) {
  fs::create_directories(stage / "bin");
  fs::create_directories(stage / "lib" / "marlow");
  fs::create_symlink(testkit::stage_dir() / "bin" / "marlow-desktop", stage / "bin" / "marlow-desktop");
  testkit::write_file(stage / "lib" / "marlow" / "Info.plist", update_test::plist_of("1.0.0"));
  return stage;
}

// scripts/make-release signs only what every client's feed reader takes, exactly as written: one
// table, judged by the reader itself and by the script (which asks the staged program's check
// mode). What it publishes reads back through the reader and its signature names the release.
TEST(UpdateRelease, MakeReleaseTakesExactlyTheVersionsTheFeedReaderTakes) {
  testkit::TempDir dir;
  const fs::path stage = staged_tree(dir / "stage");
  update_test::Keys keys;
  const std::string arch = update_channel::machine_arch();
  struct Row {
    std::string version;
    bool published;
  };
  const std::vector<Row> rows = {
      {"1.0.0-..", false},
      {"01.2.3", false},
      {"1.0.0+a+b", false},  // refused by the reader, once let through
      {"1.2.3", true},
      {"1.2.3-rc.1+build.5", true},
      {"v1.2.3", false},  // the reader keeps "1.2.3": the names and the signature would disagree
      {"1.2.3\n", false},
      {"-1.2.3", false},
      {"1.0.0-01", false},
      {"99999999999999999999.0.0", false},
      {"1.2.3-" + std::string(70, 'a'), false},
      {"1.2.3|x/../y", false},
      {"1.2.3-\xff", false},
  };
  // Each run starts the sanitized program and packs it when it publishes: the rows run side by
  // side, each into a folder of its own, so a busy machine pays for about one of them.
  std::vector<std::future<testkit::RunResult>> runs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return testkit::run({(testkit::source_dir() / "scripts/make-release").string(), "--stage", stage.string(),
                           "--secret-key", keys.secret().string(), "--url-base", "https://releases.example/r", "--out",
                           (dir / ("out" + std::to_string(i))).string(), "--version", rows[i].version});
    }));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.version);
    auto read = update_channel::read_release_version(r.version);
    EXPECT_EQ(read && *read == r.version, r.published);  // the reader's own verdict
    const fs::path out = dir / ("out" + std::to_string(i));
    const auto made = runs[i].get();
    EXPECT_EQ(made.exit_code == 0, r.published) << made.err;
    if (!r.published) {
      EXPECT_FALSE(fs::exists(out / "latest.json"));
      continue;
    }
    auto release = update_channel::parse_feed(testkit::read_file(out / "latest.json"), "linux-" + arch);
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version_text, r.version);
    const fs::path archive = out / ("marlow-" + r.version + "-linux-" + arch + ".tar.gz");
    EXPECT_EQ(release->url, "https://releases.example/r/" + archive.filename().string());
    EXPECT_TRUE(update_signature::verify_file(keys.pubkey(), release->signature, archive, nullptr,
                                              update_channel::signed_comment(r.version, arch)));
  }
}

// The archive's address is the feed's: make-release publishes only a base every client's feed
// reader takes (an https address of a host), written into the feed exactly.
TEST(UpdateRelease, MakeReleaseTakesOnlyAnHttpsUrlBaseTheClientsTake) {
  testkit::TempDir dir;
  const fs::path stage = staged_tree(dir / "stage");
  update_test::Keys keys;
  const std::string arch = update_channel::machine_arch();
  const std::string name = "marlow-1.0.0-linux-" + arch + ".tar.gz";
  const struct {
    std::string base;
    std::string url;  // the archive's address in the feed; empty: refused
  } rows[] = {
      {"https://releases.example/r", "https://releases.example/r/" + name},
      {"https://releases.example:8443/r/", "https://releases.example:8443/r/" + name},
      {"https://releases.example", "https://releases.example/" + name},
      {"http://releases.example/r", ""},
      {"HTTP://releases.example/r", ""},
      {"ftp://releases.example/r", ""},
      {"https://", ""},
      {"https:///r", ""},
      {"releases.example/r", ""},
      {"https://releases.example/r\"x", ""},
      {"https://releases.example/r x", ""},
      {"https://releases.example/r\nhttps://evil.example", ""},
      {"https://user@releases.example/r", ""},
      {"-https://releases.example/r", ""},
  };
  std::vector<std::future<testkit::RunResult>> runs;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return testkit::run({(testkit::source_dir() / "scripts/make-release").string(), "--stage", stage.string(),
                           "--secret-key", keys.secret().string(), "--url-base", rows[i].base, "--out",
                           (dir / ("out" + std::to_string(i))).string()});
    }));
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.base);
    const fs::path out = dir / ("out" + std::to_string(i));
    const auto made = runs[i].get();
    EXPECT_EQ(made.exit_code == 0, !r.url.empty()) << made.err;
    if (r.url.empty()) {
      EXPECT_FALSE(fs::exists(out / "latest.json"));
      continue;
    }
    auto release = update_channel::parse_feed(testkit::read_file(out / "latest.json"), "linux-" + arch);
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->url, r.url);
  }
}

// Whole checks against the test's HTTPS server and an installed tree.
class UpdateCheck : public ::testing::Test {
 protected:
  testkit::ScopedHome home;
  testkit::TemporaryCertificate cert;
  testkit::ScopedEnv trust{"MARLOW_TEST_TLS_CERT", cert.cert().string()};
  update_test::InstalledTree tree{"1.0.0"};
  update_test::Keys keys;
  platform::HeadlessShell shell;
  std::atomic<bool> stop{false};
  std::atomic<int> archive_requests{0};
  std::mutex mu;
  // What the server answers for the feed and for the archive.
  std::function<void(testkit::TlsConnection&)> feed, archive;
  testkit::LoopbackTls server{cert, [this](const testkit::SeenRequest& req, testkit::TlsConnection& conn) {
                                std::function<void(testkit::TlsConnection&)> f;
                                {
                                  std::lock_guard lock(mu);
                                  if (req.target.find("/latest.json") != std::string::npos) f = feed;
                                  else if (req.target.rfind("/r/", 0) == 0) {
                                    ++archive_requests;
                                    f = archive;
                                  }
                                }
                                if (f) f(conn);
                                else conn.respond(404);
                              }};
  fs::path archive_file = tree.scratch() / "marlow-1.1.0.tar.gz";
  std::optional<fs::path> restarted;

  void SetUp() override {
    shell.open_window(platform::WindowSpec{.label = "main", .url = "https://localhost/", .title = "Marlow · Editor"});
    update_test::make_archive(archive_file, update_test::release_entries("1.1.0"));
    serve_feed(feed_text("1.1.0", server.url("/r/marlow.tar.gz"), sign_release(keys, archive_file, "1.1.0")));
    serve_archive(testkit::read_file(archive_file));
  }
  void TearDown() override { stop = true; }

  void serve_feed(std::string body, std::string type = "application/json") {
    std::lock_guard lock(mu);
    feed = [body, type](testkit::TlsConnection& c) { c.respond(200, {{"Content-Type", type}}, body); };
  }
  void serve_archive(std::string bytes) {
    std::lock_guard lock(mu);
    archive = [bytes](testkit::TlsConnection& c) { c.respond(200, {{"Content-Type", "application/gzip"}}, bytes); };
  }

  // 1.0.0 installs 1.1.0 and restarts into it: `s` is what the new release, started by its own
  // path, runs with (its first page not painted yet).
  void install_and_restart(update_channel::Settings& s) {
    core::forget_first_page_painted();
    shell.script_alert_answer(0);
    ASSERT_EQ(check(settings(), false), Outcome::Installed);
    ASSERT_TRUE(restarted);
    s = settings();
    const fs::path exe = *restarted;
    s.layout = [exe]() -> core::Result<update_install::Layout> { return update_install::layout_for_exe(exe); };
    s.running_version = "1.1.0";
  }

  update_channel::Settings settings() {
    update_channel::Settings s;
    s.channel = "stable";
    s.endpoints = Json::array({server.url("/updater/{{channel}}/{{target}}-{{arch}}/latest.json")});
    s.pubkey = keys.pubkey();
    s.running_version = "1.0.0";
    s.bucket = "releases.example";
    s.layout = [this]() -> core::Result<update_install::Layout> { return update_install::layout_for_exe(tree.exe()); };
    s.debian = [] { return std::optional<std::string>("12.11"); };
    s.data_dir = home.home() / "data";
    // A guard against a download that hangs; the stall row sets a short one of its own, so a busy
    // machine's slow handshake is never taken for a stall.
    s.stall_limit = std::chrono::seconds(60);
    s.restart = [this](const update_install::Layout& layout, const std::string& release) {
      restarted = layout.program_of(release);
    };
    return s;
  }

  // Runs a check off the main loop while the main loop answers its alerts.
  static Outcome check_on(platform::HeadlessShell& sh, const update_channel::Settings& s, bool interactive) {
    auto done = std::async(std::launch::async, [&] { return update_channel::check_now(sh, s, interactive); });
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) sh.pump();
    sh.pump();
    return done.get();
  }
  Outcome check(const update_channel::Settings& s, bool interactive) { return check_on(shell, s, interactive); }
  static std::vector<std::string> alert_titles(const platform::HeadlessShell& sh) {
    std::vector<std::string> out;
    for (const auto& a : sh.alerts()) out.push_back(a.title);
    return out;
  }
  std::vector<std::string> alert_titles() { return alert_titles(shell); }
  std::string title() { return shell.window("main")->title; }
  void sweep_updates() { (void)update_channel::sweep_downloads(home.home() / "data" / "updates", true); }
  std::string current() { return fs::read_symlink(tree.root() / "current").string(); }
};

constexpr const char* OFFER = "Marlow 1.1.0 is available. You have 1.0.0.";
constexpr const char* STILL_RUNNING = "The update could not be installed. Marlow 1.0.0 is still running.";

// The files in the downloads folder that are not a resumable part.
std::vector<std::string> whole_archives(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".part")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Notes which whole archives the downloads folder holds whenever an alert goes up.
class ArchiveWatchingShell : public platform::HeadlessShell {
 public:
  explicit ArchiveWatchingShell(fs::path folder) : folder_(std::move(folder)) {}
  void show_alert(const platform::AlertSpec& spec, std::function<void(int)> done) override {
    archives_at_alerts.push_back(whole_archives(folder_));
    HeadlessShell::show_alert(spec, std::move(done));
  }
  std::vector<std::vector<std::string>> archives_at_alerts;

 private:
  fs::path folder_;
};

// Keeps every title the main window is given, in order.
class TitleRecordingShell : public platform::HeadlessShell {
 public:
  bool set_title(const std::string& label, const std::string& title) override {
    if (label == "main") {
      std::lock_guard lock(titles_mu);
      titles.push_back(title);
    }
    return HeadlessShell::set_title(label, title);
  }
  std::mutex titles_mu;
  std::vector<std::string> titles;
};

TEST_F(UpdateCheck, AcceptedOfferInstallsAndRestartsIntoTheNewRelease) {
  // A release large enough to report progress on the way (noise does not compress).
  auto entries = update_test::release_entries("1.1.0");
  std::string noise(10 << 20, '\0');
  std::mt19937_64 rng(7);
  for (auto& c : noise) c = "abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36];
  entries.push_back({{"name", "lib/marlow/resources/noise"}, {"type", "file"}, {"data", noise}});
  update_test::make_archive(archive_file, entries);
  serve_feed(feed_text("1.1.0", server.url("/r/marlow.tar.gz"), sign_release(keys, archive_file, "1.1.0")));
  serve_archive(testkit::read_file(archive_file));

  TitleRecordingShell recording;
  recording.open_window(platform::WindowSpec{.label = "main", .url = "https://localhost/", .title = "Marlow · Editor"});
  recording.script_alert_answer(0);  // Install and Restart
  EXPECT_EQ(check_on(recording, settings(), false), Outcome::Installed);
  {
    // The title sequence: download percentages rising once each, then the install.
    std::lock_guard lock(recording.titles_mu);
    ASSERT_GE(recording.titles.size(), 2u);
    EXPECT_EQ(recording.titles.back(), "Marlow · Installing update…");
    int last = -1;
    for (std::size_t i = 0; i + 1 < recording.titles.size(); ++i) {
      const std::string& t = recording.titles[i];
      ASSERT_EQ(t.rfind("Marlow · Downloading update ", 0), 0u) << t;
      const int pct = std::stoi(t.substr(std::string("Marlow · Downloading update ").size()));
      EXPECT_GT(pct, last) << t;
      EXPECT_LE(pct, 100);
      last = pct;
    }
  }
  EXPECT_EQ(alert_titles(recording), std::vector<std::string>{OFFER});
  const auto offer = recording.alerts()[0];
  EXPECT_EQ(offer.buttons, (std::vector<std::string>{"Install and Restart", "Later"}));
  EXPECT_EQ(offer.dismissed, 1);  // closing the offer is "Later", never an install
  EXPECT_EQ(offer.message.find("Mac"), std::string::npos);
  EXPECT_EQ(recording.window("main")->title, "Marlow · Installing update…");
  // The new release is on trial: it runs by its own path, and `current` waits for it to come up.
  EXPECT_EQ(current(), "releases/1.0.0");
  ASSERT_TRUE(restarted);
  EXPECT_EQ(*restarted, tree.root() / "releases" / "1.1.0" / "bin" / "marlow-desktop");
  EXPECT_EQ(testkit::run({restarted->string()}).out, "Marlow 1.1.0\n");
  EXPECT_EQ(tree.releases(), (std::vector<std::string>{"1.0.0", "1.1.0"}));
  // The downloaded archive does not stay behind.
  EXPECT_TRUE(fs::is_empty(home.home() / "data" / "updates"));
  EXPECT_FALSE(update_channel::BUSY.load());
}

TEST_F(UpdateCheck, WhatEachOutcomeSaysAndThatTheInstallStaysWhole) {
  const std::string url = server.url("/r/marlow.tar.gz");
  const std::string good_sig = sign_release(keys, archive_file, "1.1.0");
  update_test::Keys stranger;
  const std::string foreign_sig = sign_release(stranger, archive_file, "1.1.0");
  // Genuine signatures of this archive that say it is something else.
  const std::string other_platform_sig = sign_release(keys, archive_file, "1.1.0", "aarch64");
  const std::string other_version_sig = sign_release(keys, archive_file, "1.2.0");
  const std::string unbound_sig = keys.sign(archive_file, false, "marlow release");
  const fs::path replay = tree.scratch() / "replay.tar.gz";
  update_test::make_archive(replay, update_test::release_entries("1.1.0", "1.0.0"));
  const std::string replay_bytes = testkit::read_file(replay), replay_sig = sign_release(keys, replay, "1.1.0");
  const std::string good_bytes = testkit::read_file(archive_file);

  struct Row {
    const char* what;
    std::function<void(update_channel::Settings&)> arrange;
    std::vector<int> answers;  // the alerts' scripted answers
    Outcome want;
    std::vector<std::string> alerts;
    int archive_requests = 0;
  };
  auto feed_of = [&](std::string version, std::optional<std::string> minimum = "12.0", std::string sig = {}) {
    return [=, this](update_channel::Settings&) {
      serve_feed(feed_text(version, url, sig.empty() ? good_sig : sig, minimum));
    };
  };
  const std::vector<Row> rows = {
      {"the same version", feed_of("1.0.0"), {}, Outcome::UpToDate, {"Marlow 1.0.0 is up to date."}},
      {"an older version", feed_of("0.9.9"), {}, Outcome::UpToDate, {"Marlow 1.0.0 is up to date."}},
      {"a pre-release of the running version",
       feed_of("1.0.0-rc.1"),
       {},
       Outcome::UpToDate,
       {"Marlow 1.0.0 is up to date."}},
      {"the server says nothing newer (204)",
       [this](auto&) {
         std::lock_guard lock(mu);
         feed = [](testkit::TlsConnection& c) { c.respond(204); };
       },
       {},
       Outcome::UpToDate,
       {"Marlow 1.0.0 is up to date."}},
      {"below the floor",
       feed_of("1.1.0", "13.0"),
       {},
       Outcome::BelowFloor,
       {"Marlow 1.1.0 needs Debian 13.0 or later."}},
      {"floor of one part",
       feed_of("1.1.0", "12"),
       {},
       Outcome::Unreadable,
       {"Marlow 1.1.0 could not be checked against this computer, so it was not offered."}},
      {"no floor",
       feed_of("1.1.0", std::nullopt),
       {},
       Outcome::Unreadable,
       {"Marlow 1.1.0 could not be checked against this computer, so it was not offered."}},
      {"this computer unreadable",
       [&](update_channel::Settings& s) {
         feed_of("1.1.0")(s);
         s.debian = [] { return std::optional<std::string>("trixie/sid"); };
       },
       {},
       Outcome::Unreadable,
       {"Marlow 1.1.0 could not be checked against this computer, so it was not offered."}},
      {"a malformed version",
       feed_of("1.x"),
       {},
       Outcome::Failed,
       {"Could not reach the update server. Try again later."}},
      {"a huge feed",
       [this](auto&) { serve_feed(std::string(update_channel::MAX_FEED_BYTES + 10, ' ')); },
       {},
       Outcome::Failed,
       {"Could not reach the update server. Try again later."}},
      {"an HTML page",
       [&](auto&) { serve_feed(feed_text("1.1.0", url, good_sig), "text/html"); },
       {},
       Outcome::Failed,
       {"Could not reach the update server. Try again later."}},
      {"feed 404",
       [this](auto&) {
         std::lock_guard lock(mu);
         feed = [](testkit::TlsConnection& c) { c.respond(404); };
       },
       {},
       Outcome::Failed,
       {"Could not reach the update server. Try again later."}},
      {"a redirect to another origin",
       [&, this](auto&) {
         std::lock_guard lock(mu);
         const std::string elsewhere = "https://localhost:" + std::to_string(server.port()) + "/r/latest.json";
         feed = [elsewhere](testkit::TlsConnection& c) { c.respond(302, {{"Location", elsewhere}}); };
       },
       {},
       Outcome::Failed,
       {"Could not reach the update server. Try again later."}},
      {"no channel",
       [](update_channel::Settings& s) { s.channel.reset(); },
       {},
       Outcome::Off,
       {"Updates are off in this build."}},
      {"a feed outside the channel layout",
       [](update_channel::Settings& s) {
         s.endpoints = Json::array({"https://releases.example/updater/{{target}}-{{arch}}/latest.json"});
       },
       {},
       Outcome::Off,
       {"Updates are off in this build."}},
      {"an install that cannot replace itself",
       [](update_channel::Settings& s) {
         s.layout = [] { return update_install::layout_for_exe(testkit::stage_dir() / "bin" / "marlow-desktop"); };
       },
       {},
       Outcome::Off,
       {"Updates are off in this build."}},
      {"Later", feed_of("1.1.0"), {1}, Outcome::Deferred, {OFFER}},
      {"the offer closed without a button",
       feed_of("1.1.0"),
       {platform::HeadlessShell::DISMISS},
       Outcome::Deferred,
       {OFFER}},
      {"archive 404",
       [this, feed_of](auto& s) {
         feed_of("1.1.0")(s);
         std::lock_guard lock(mu);
         archive = [](testkit::TlsConnection& c) { c.respond(404); };
       },
       {0},
       Outcome::InstallFailed,
       {OFFER, STILL_RUNNING},
       1},
      {"archive stalls",
       [this, feed_of](auto& s) {
         feed_of("1.1.0")(s);
         s.stall_limit = std::chrono::milliseconds(1500);  // the server then stays silent for 10 s
         std::lock_guard lock(mu);
         archive = [this](testkit::TlsConnection& c) {
           c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
           for (int i = 0; i < 200 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
         };
       },
       {0},
       Outcome::InstallFailed,
       {OFFER, STILL_RUNNING},
       1},
      {"signed by another key",
       feed_of("1.1.0", "12.0", foreign_sig),
       {0},
       Outcome::InstallFailed,
       {OFFER, STILL_RUNNING},
       1},
      {"a signature of another file",
       [&](auto& s) { feed_of("1.1.0", "12.0", replay_sig)(s); },
       {0},
       Outcome::InstallFailed,
       {OFFER, STILL_RUNNING},
       1},
      {"a replayed older signed release under a newer version",
       [&, this](auto& s) {
         feed_of("1.1.0", "12.0", replay_sig)(s);
         serve_archive(replay_bytes);
       },
       {0},
       Outcome::InstallFailed,
       {OFFER, STILL_RUNNING},
       1},
      {"a signature naming another platform",
       feed_of("1.1.0", "12.0", other_platform_sig),
       {0},
       Outcome::InstallFailed,
       {OFFER, STILL_RUNNING},
       1},
      {"a signature naming another version",
       feed_of("1.1.0", "12.0", other_version_sig),
       {0},
       Outcome::InstallFailed,
       {OFFER, STILL_RUNNING},
       1},
      {"a signature naming no version",
       feed_of("1.1.0", "12.0", unbound_sig),
       {0},
       Outcome::InstallFailed,
       {OFFER, STILL_RUNNING},
       1},
      // A build without a key says so before it offers anything it could never install.
      {"no update key in this build",
       [&](update_channel::Settings& s) {
         feed_of("1.1.0")(s);
         s.pubkey = "";
       },
       {},
       Outcome::Off,
       {"Updates are off in this build."},
       0},
      {"an update key that is not one",
       [&](update_channel::Settings& s) {
         feed_of("1.1.0")(s);
         s.pubkey = "bm90IGEga2V5";
       },
       {},
       Outcome::Off,
       {"Updates are off in this build."},
       0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ArchiveWatchingShell sh(home.home() / "data" / "updates");
    sh.open_window(platform::WindowSpec{.label = "main", .url = "https://localhost/", .title = "Marlow · Editor"});
    serve_archive(good_bytes);
    archive_requests = 0;
    auto s = settings();
    r.arrange(s);
    for (int a : r.answers) sh.script_alert_answer(a);
    EXPECT_EQ(check_on(sh, s, true), r.want);
    EXPECT_EQ(alert_titles(sh), r.alerts);
    EXPECT_EQ(archive_requests.load(), r.archive_requests);
    EXPECT_EQ(sh.window("main")->title, "Marlow · Editor");  // restored, or never touched
    EXPECT_EQ(current(), "releases/1.0.0");
    EXPECT_EQ(tree.releases(), std::vector<std::string>{"1.0.0"});
    EXPECT_EQ(tree.launched(), "Marlow 1.0.0\n");
    EXPECT_FALSE(restarted);
    EXPECT_FALSE(update_channel::BUSY.load());
    // No whole archive outlives the check, and none was there while its failure was shown (the
    // person may quit from that alert); a part of a broken download may stay, to resume.
    EXPECT_EQ(whole_archives(home.home() / "data" / "updates"), std::vector<std::string>{});
    for (const auto& seen : sh.archives_at_alerts) EXPECT_EQ(seen, std::vector<std::string>{});
    sweep_updates();
  }
}

// The launch after an install, on the main loop's side as the program runs it.
update_install::TrialEnd settle_on(platform::HeadlessShell& sh, const update_channel::Settings& s) {
  auto done = std::async(std::launch::async, [&] { return update_channel::settle_at_launch(sh, s); });
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) sh.pump();
  sh.pump();
  return done.get();
}

TEST_F(UpdateCheck, ANewReleaseThatNeverComesUpLeavesTheNextLaunchOnTheOneBefore) {
  shell.script_alert_answer(0);  // Install and Restart
  ASSERT_EQ(check(settings(), false), Outcome::Installed);
  ASSERT_TRUE(restarted);
  // The restart ran 1.1.0 by its own path and it ended at once. The person starts Marlow again:
  // the launcher runs what `current` names.
  ASSERT_EQ(tree.launched(), "Marlow 1.0.0\n");
  // Leftovers of earlier runs: a whole archive goes at launch, a part of a download stays.
  const fs::path updates = home.home() / "data" / "updates";
  testkit::write_file(updates / "marlow-0.9.0-linux-x86_64.tar.gz", "old");
  testkit::write_file(updates / "marlow-1.1.0-linux-x86_64.tar.gz.part", "resume me");

  platform::HeadlessShell next;
  next.open_window(platform::WindowSpec{.label = "main", .url = "https://localhost/", .title = "Marlow · Editor"});
  const auto end = settle_on(next, settings());
  EXPECT_EQ(end.kind, update_install::TrialEnd::Kind::DidNotStart);
  EXPECT_EQ(alert_titles(next), std::vector<std::string>{"Marlow 1.1.0 did not start, so Marlow 1.0.0 is back."});
  EXPECT_EQ(current(), "releases/1.0.0");
  EXPECT_EQ(whole_archives(updates), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(updates / "marlow-1.1.0-linux-x86_64.tar.gz.part"));

  // The launch check does not offer it again by itself; the release that never came up goes.
  EXPECT_EQ(check_on(next, settings(), false), Outcome::NotRetried);
  EXPECT_EQ(alert_titles(next).size(), 1u);
  EXPECT_EQ(tree.releases(), std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(tree.launched(), "Marlow 1.0.0\n");
  // A second launch has nothing more to say.
  EXPECT_EQ(settle_on(next, settings()).kind, update_install::TrialEnd::Kind::None);
  EXPECT_EQ(alert_titles(next).size(), 1u);
  // Asked from the menu, it is offered: the person's choice.
  next.script_alert_answer(1);
  EXPECT_EQ(check_on(next, settings(), true), Outcome::Deferred);
  EXPECT_EQ(alert_titles(next).back(), OFFER);
}

// The new release, started by its own path, becomes current, and the one before it goes, only
// once its first page has painted.
TEST_F(UpdateCheck, ANewReleaseThatComesUpBecomesCurrentAndTheOneBeforeGoes) {
  update_channel::Settings s;
  ASSERT_NO_FATAL_FAILURE(install_and_restart(s));
  // 1.1.0 runs by its own path and reaches the end of its set-up with its window up.
  platform::HeadlessShell next;
  EXPECT_EQ(settle_on(next, s).kind, update_install::TrialEnd::Kind::Waiting);
  EXPECT_EQ(current(), "releases/1.0.0");
  EXPECT_EQ(tree.releases(), (std::vector<std::string>{"1.0.0", "1.1.0"}));
  serve_feed(feed_text("1.1.0", server.url("/r/marlow.tar.gz"), sign_release(keys, archive_file, "1.1.0")));
  EXPECT_EQ(check_on(next, s, false), Outcome::UpToDate);
  EXPECT_EQ(tree.releases(), (std::vector<std::string>{"1.0.0", "1.1.0"}));
  // Its first page paints.
  core::first_page_painted();
  for (int k = 0; k < 3000 && tree.releases().size() != 1; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(next.alerts().empty());
  EXPECT_EQ(current(), "releases/1.1.0");
  EXPECT_EQ(tree.launched(), "Marlow 1.1.0\n");
  EXPECT_EQ(tree.releases(), std::vector<std::string>{"1.1.0"});
  core::forget_first_page_painted();
}

// A new release that comes as far as its window and ends (a crash) before its first page paints:
// the launcher still runs the release before, which says so and takes the new one away.
TEST_F(UpdateCheck, ANewReleaseThatEndsBeforeItsFirstPaintLeavesTheNextLaunchOnTheOneBefore) {
  update_channel::Settings s;
  ASSERT_NO_FATAL_FAILURE(install_and_restart(s));
  {
    platform::HeadlessShell crashing;
    EXPECT_EQ(settle_on(crashing, s).kind, update_install::TrialEnd::Kind::Waiting);
    serve_feed(feed_text("1.1.0", server.url("/r/marlow.tar.gz"), sign_release(keys, archive_file, "1.1.0")));
    EXPECT_EQ(check_on(crashing, s, false), Outcome::UpToDate);
  }
  core::forget_first_page_painted();  // the process ended: its paint never comes
  EXPECT_EQ(current(), "releases/1.0.0");
  EXPECT_EQ(tree.launched(), "Marlow 1.0.0\n");
  platform::HeadlessShell again;
  const auto end = settle_on(again, settings());
  EXPECT_EQ(end.kind, update_install::TrialEnd::Kind::DidNotStart);
  EXPECT_EQ(alert_titles(again), std::vector<std::string>{"Marlow 1.1.0 did not start, so Marlow 1.0.0 is back."});
  EXPECT_EQ(check_on(again, settings(), false), Outcome::NotRetried);
  EXPECT_EQ(tree.releases(), std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(tree.launched(), "Marlow 1.0.0\n");
}

TEST_F(UpdateCheck, TheLaunchCheckSpeaksOnlyToOffer) {
  struct Row {
    const char* version;
    std::optional<std::string> minimum;
    Outcome want;
  };
  const Row rows[] = {{"1.0.0", "12.0", Outcome::UpToDate},
                      {"1.1.0", "13.0", Outcome::BelowFloor},
                      {"1.1.0", "12", Outcome::Unreadable},
                      {"1.x", "12.0", Outcome::Failed}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.version);
    serve_feed(
        feed_text(r.version, server.url("/r/marlow.tar.gz"), sign_release(keys, archive_file, "1.1.0"), r.minimum));
    EXPECT_EQ(check(settings(), false), r.want);
  }
  EXPECT_TRUE(shell.alerts().empty());
  auto off = settings();
  off.channel.reset();
  EXPECT_EQ(check(off, false), Outcome::Off);
  EXPECT_TRUE(shell.alerts().empty());
}

TEST_F(UpdateCheck, AMenuCheckWhileTheLaunchOfferIsOpenOnlyLogs) {
  const auto s = settings();
  shell.script_alert_answer(1);  // the offer, once the main loop runs: Later
  auto launch = std::async(std::launch::async, [&] { return update_channel::check_now(shell, s, false); });
  // The offer is up (its answer waits on the main loop, which nobody pumps yet).
  for (int i = 0; i < 6000 && shell.alerts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(alert_titles(), std::vector<std::string>{OFFER});
  EXPECT_EQ(update_channel::check_now(shell, s, true), Outcome::Busy);
  while (launch.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) shell.pump();
  EXPECT_EQ(launch.get(), Outcome::Deferred);
  EXPECT_EQ(alert_titles(), std::vector<std::string>{OFFER});  // no second alert
  EXPECT_FALSE(update_channel::BUSY.load());
}

}  // namespace
}  // namespace marlow
