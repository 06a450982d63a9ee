// Effect bakes: the native-safe rule and log names by table, the freshness tag, renders against a
// loopback server (hit, refetch of a damaged source, no retry of an intact one), and what a kill
// at any moment leaves behind.
#include <gtest/gtest.h>

#include <csignal>
#include <fmt/format.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "cache/cache_tree.hpp"
#include "cache/audio_bakes.hpp"
#include "cache/audio_cache.hpp"
#include "dsp/chain.hpp"
#include "cache_fixture.hpp"
#include "core/child.hpp"
#include "media/media_fixtures.hpp"
#include "support/loopback_http.hpp"
#include "support/silent_flac.hpp"

using namespace marlow;
namespace fs = std::filesystem;
namespace ac = audio_cache;

namespace {

constexpr const char* SAFE_CHAIN =
    R"([{"effect":"gain","parameters":{"gain_db":-6}},{"type":"pan","parameters":{"pan_amount":0.5}}])";

TEST(EffectBakes, OnlyChainsOfNativeSafeEffectsAreBaked) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"[]", false},
      {R"([{"effect":"gain"},{"effect":"compressor"}])", false},
      {R"([{"effect":"reverb"}])", false},
      {R"([{"effect":"fade"}])", false},
      {R"([{"effect":null,"type":"gain"}])", false},
      {R"([{"type":"gain"}])", true},
      {R"([{"effect":"Gain"}])", false},
      {R"(["gain"])", false},
      {"{}", false},
      {"[{", false},
      {R"([{"effect":"eq"},{"effect":"pan"},{"effect":"gain"},{"effect":"delay"},{"effect":"filter"},{"effect":"smootheq"},{"effect":"fadeinout"}])",
       true},
  };
  for (const auto& [chain, safe] : rows) {
    auto refused = ac::refuse_unless_native_safe(chain);
    EXPECT_EQ(!refused.has_value(), safe) << chain;
    if (refused) {
      EXPECT_EQ(*refused, "chain not supported by native bake (use browser render)");
    }
  }
}

TEST(EffectBakes, LogNamesAreShortAndPlain) {
  std::string forty = "[";
  for (int i = 0; i < 40; ++i) forty += std::string(i ? "," : "") + R"({"effect":"gain"})";
  forty += "]";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"([{"effect":"gain"},{"type":"pan"}])", "gain,pan"},
      {R"([{"effect":"a very.long name with spaces and dots and more"}])", "averylongnamewithspacesa"},
      {R"([{"effect":5},{},{"effect":" . "},"x"])", "?,?,?,?"},
      {"not json", "unparsed"},
      {"{}", "unparsed"},
  };
  for (const auto& [chain, names] : rows) EXPECT_EQ(ac::effect_names(chain), names) << chain;
  const std::string logged = ac::effect_names(forty);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), ','), 31);
}

class Bakes : public cache_test::CacheFixture {
 protected:
  fs::path folder(const std::string& key) const { return ac::bake_dir(root, key); }
  void plant(const std::string& key, const std::string& wav, std::optional<std::string> meta) {
    testkit::write_file(folder(key) / "baked.wav", wav);
    if (meta) testkit::write_file(folder(key) / "baked.meta.json", *meta);
  }
  std::string state_of(const std::string& key) {
    const ac::BakeState s = ac::inspect_bake(folder(key));
    if (std::holds_alternative<ac::BakeMissing>(s)) return "missing";
    if (auto* stale = std::get_if<ac::BakeStale>(&s)) return "stale " + stale->reason;
    return "fresh " + std::get<ac::BakedResult>(s).engine;
  }
};

TEST_F(Bakes, TheTagDecidesFreshness) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> rows = {
      {"RIFF", R"({"engine":"web","dsp":7})", "fresh web"},
      {"RIFF", R"({"engine":"web"})", "fresh web"},
      {"RIFF", R"({"engine":"native","dsp":1,"extra":true})", "fresh native"},
      {"RIFF", R"({"engine":"native","dsp":2})", "stale dsp2"},
      {"RIFF", R"({"engine":"native","dsp":null})", "stale untagged"},
      {"RIFF", R"({"engine":"native"})", "stale untagged"},
      {"RIFF", R"({"engine":"other","dsp":1})", "stale untagged"},
      {"RIFF", R"({"dsp":1})", "stale untagged"},
      {"RIFF", "{not json", "stale untagged"},
      {"RIFF", std::nullopt, "stale untagged"},
      {"", R"({"engine":"native","dsp":1})", "missing"},
  };
  int n = 0;
  for (const auto& [wav, meta, expect] : rows) {
    const std::string key = "k" + std::to_string(n++);
    plant(key, wav, meta);
    EXPECT_EQ(state_of(key), expect) << key;
    EXPECT_EQ(ac::get_baked_in(root, key).has_value(), expect.rfind("fresh", 0) == 0) << key;
  }
  EXPECT_EQ(state_of("never"), "missing");
  fs::create_directories(folder("dir") / "baked.wav");
  EXPECT_EQ(state_of("dir"), "missing");
}

// A tag the program did not write as it stands vouches for nothing: the sound is rendered again.
TEST_F(Bakes, AHostileTagVouchesForNothing) {
  const std::string deep = R"({"engine":"web","x":)" + std::string(10'000, '[') + std::string(10'000, ']') + "}";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "stale untagged"},
      {R"({"engine":"native","dsp":1)", "stale untagged"},
      {R"(["native",1])", "stale untagged"},
      {R"("native")", "stale untagged"},
      {R"({"engine":5,"dsp":1})", "stale untagged"},
      {R"({"engine":null,"dsp":1})", "stale untagged"},
      {R"({"engine":"native","dsp":"1"})", "stale untagged"},
      {R"({"engine":"native","dsp":-1})", "stale untagged"},
      {R"({"engine":"native","dsp":1.0})", "stale untagged"},
      {R"({"engine":"native","dsp":true})", "stale untagged"},
      {R"({"engine":"native","dsp":4294967297})", "stale untagged"},
      {R"({"engine":"native","dsp":1e400})", "stale untagged"},
      {R"({"engine":"native","dsp":NaN})", "stale untagged"},
      {deep, "stale untagged"},
      {R"({"engine":")" + std::string(1 << 20, 'w') + R"("})", "stale untagged"},
      {R"({"engine":"native","dsp":1,"extra":{"a":[1,{"b":null}]}})", "fresh native"},
      // A key written twice: which of the two was meant is a guess, so the tag is none.
      {R"({"engine":"web","engine":"native","dsp":2})", "stale untagged"},
      {R"({"engine":"native","dsp":2,"dsp":1})", "stale untagged"},
      {R"({"engine":"web","extra":{"a":1,"a":2}})", "stale untagged"},
  };
  int n = 0;
  for (const auto& [meta, expect] : rows) {
    const std::string key = "h" + std::to_string(n++);
    plant(key, "RIFF", meta);
    EXPECT_EQ(state_of(key), expect) << meta.substr(0, 80);
  }
  // The tag's place taken by a folder or a FIFO: read as no tag, never waited on.
  plant("folder", "RIFF", std::nullopt);
  fs::create_directories(folder("folder") / "baked.meta.json");
  EXPECT_EQ(state_of("folder"), "stale untagged");
  plant("fifo", "RIFF", std::nullopt);
  ASSERT_EQ(::mkfifo((folder("fifo") / "baked.meta.json").c_str(), 0600), 0);
  EXPECT_EQ(state_of("fifo"), "stale untagged");

  // The reader's own refusals.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"[]", "missing field `engine`"},
      {"{}", "missing field `engine`"},
      {R"({"engine":5})", "missing field `engine`"},
      {R"({"engine":"native","dsp":-1})", "invalid `dsp`"},
      {R"({"engine":"native","dsp":4294967296})", "invalid `dsp`"},
  };
  for (const auto& [text, words] : refusals) {
    auto meta = ac::BakeMeta::from_json(core::Json::parse(text));
    ASSERT_FALSE(meta.ok()) << text;
    EXPECT_EQ(meta.error(), words) << text;
  }
  auto good = ac::BakeMeta::from_json(core::Json::parse(R"({"dsp":null,"engine":"web","more":[1]})"));
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->engine, "web");
  EXPECT_EQ(good->dsp, std::nullopt);
}

TEST_F(Bakes, ARenderIsKeptAndAnsweredAgainWithoutTheSource) {
  testkit::TempDir media;
  const std::string wav = testkit::read_file(media_test::sine(media / "s.wav", 1.0, 8000, 1));
  testkit::LoopbackHttp server([&](const testkit::SeenRequest&, testkit::HttpConnection& c) {
    c.respond(200, {{"Content-Length", std::to_string(wav.size())}}, wav);
  });
  auto first = ac::bake_effects_in(root, "take-1", server.url("/s.wav?sig=a"), SAFE_CHAIN, 0.25, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->hit);
  EXPECT_EQ(first->engine, "native");
  EXPECT_EQ(first->path, (folder("take-1") / "baked.wav").string());
  EXPECT_EQ(first->bytes, 44u + 6000u * 4u);
  EXPECT_EQ(testkit::read_file(folder("take-1") / "baked.meta.json"), R"({"engine":"native","dsp":1})");

  // Another take of the same source shares its cached copy; the same take is a hit.
  auto other = ac::bake_effects_in(root, "take-2", server.url("/s.wav?sig=b"), SAFE_CHAIN, std::nullopt, std::nullopt);
  ASSERT_TRUE(other.ok()) << other.error();
  testkit::write_file(folder("take-1") / "input.old", "x");
  auto again = ac::bake_effects_in(root, "take-1", "https://127.0.0.1:9/unreachable", SAFE_CHAIN, 0.25, std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->hit);
  EXPECT_FALSE(fs::exists(folder("take-1") / "input.old"));
  EXPECT_EQ(server.seen().size(), 1u);

  // A page-rendered bake replaces it.
  auto put = ac::put_baked_in(root, "take-1", "page bytes");
  ASSERT_TRUE(put.ok()) << put.error();
  EXPECT_EQ(put->engine, "web");
  EXPECT_EQ(ac::get_baked_in(root, "take-1")->engine, "web");
  EXPECT_EQ(testkit::read_file(folder("take-1") / "baked.wav"), "page bytes");
}

TEST_F(Bakes, ADamagedSourceIsFetchedOnceMoreAndAnIntactOneIsNot) {
  testkit::TempDir media;
  const std::string wav = testkit::read_file(media_test::sine(media / "s.wav", 0.5, 8000, 1));
  testkit::LoopbackHttp server([&](const testkit::SeenRequest& r, testkit::HttpConnection& c) {
    const std::string body = r.target == "/noise" ? std::string("this is not a sound") : wav;
    c.respond(200, {{"Content-Length", std::to_string(body.size())}}, body);
  });
  auto source =
      ac::get_source_in(root, "bake-src|" + cache_tree::url_identity(server.url("/s.wav")), server.url("/s.wav"));
  ASSERT_TRUE(source.ok()) << source.error();
  testkit::write_file(source->path, "damaged on disk");

  auto healed = ac::bake_effects_in(root, "k", server.url("/s.wav"), SAFE_CHAIN, std::nullopt, std::nullopt);
  ASSERT_TRUE(healed.ok()) << healed.error();
  EXPECT_FALSE(healed->hit);
  EXPECT_EQ(server.seen().size(), 2u);
  EXPECT_TRUE(fs::is_empty(root / "tmp"));

  // The source is what the server sends: intact, just not sound. No second download.
  auto refused = ac::bake_effects_in(root, "n", server.url("/noise"), SAFE_CHAIN, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("probe: ", 0), 0u) << refused.error();
  EXPECT_EQ(server.seen().size(), 3u);
  EXPECT_EQ(state_of("n"), "missing");
  EXPECT_TRUE(fs::is_empty(folder("n")));
}

TEST_F(Bakes, AKillAtAnyMomentNeverLeavesASoundTaggedForAnother) {
  testkit::TempDir media;
  const fs::path source = media_test::sine(media / "s.wav", 0.2, 8000, 1);
  const fs::path reference = media / "reference.wav";
  ASSERT_TRUE(ac::bake_to(source, SAFE_CHAIN, reference, std::nullopt, std::nullopt).ok());
  const std::string rendered = testkit::read_file(reference);
  fs::remove(media / "baked.meta.json");

  std::mt19937 gen(11);
  std::uniform_int_distribution<int> pause_us(0, 20'000);
  for (int round = 0; round < 12; ++round) {
    core::Command cmd;
    cmd.program = BAKE_KILL_CHILD;
    cmd.args = {root.string(), "k", source.string(), SAFE_CHAIN};
    auto child = core::spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error();
    char ready[6] = {0};
    ASSERT_EQ(::read(child->stdout_fd(), ready, 6), 6);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(gen)));
    child->kill(SIGKILL);
    child->wait();

    const ac::BakeState s = ac::inspect_bake(folder("k"));
    if (auto* fresh = std::get_if<ac::BakedResult>(&s)) {
      const std::string bytes = testkit::read_file(folder("k") / "baked.wav");
      if (fresh->engine == "web") {
        EXPECT_EQ(bytes, "OLD SOUND FROM THE PAGE") << round;
      } else {
        EXPECT_EQ(bytes, rendered) << round;
      }
    }
  }
}

// Three hours of silence in a FLAC of under two megabytes: the bake is refused from the file's
// stated length before a sample is decoded, and leaves nothing in the bake folder.
TEST_F(Bakes, HoursOfSilenceInASmallFileAreRefusedBeforeDecoding) {
  const fs::path source = testkit::silent_flac(root / "hours.flac", 3 * 3600);
  EXPECT_LT(fs::file_size(source), 2'000'000u);
  fs::create_directories(folder("long"));
  auto r = ac::bake_to(source, SAFE_CHAIN, folder("long") / "baked.wav", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            fmt::format("decode: sound too long to bake (over {} frames, 70 min at 48000 Hz)", ac::BAKE_MAX_FRAMES));
  EXPECT_TRUE(fs::is_empty(folder("long")));
  EXPECT_EQ(ac::running_bakes(), 0u);
}

// A bake stopped while it renders (the quit, clearing the cache) ends "bake cancelled" and
// leaves no sound under its name and no part file; the next bake runs as usual.
TEST_F(Bakes, AStoppedBakeEndsCancelledAndLeavesNoFile) {
  const fs::path source = testkit::silent_flac(root.parent_path() / "three-minutes.flac", 180);
  // Many passes over the sound, so the stop finds the render still running.
  core::Json chain = core::Json::array();
  for (std::size_t i = 0; i < dsp::MAX_CHAIN_EFFECTS; ++i)
    chain.push_back({{"effect", "gain"},
                     {"automation", {{"gain_db", {{{"time", 0}, {"value", 0}}, {{"time", 180}, {"value", -1}}}}}}});
  const std::string text = chain.dump();
  struct Row {
    const char* what;
    std::function<void()> stop;
  };
  const std::vector<Row> rows = {
      {"the quit", [] { ac::stop_bakes(); }},
      {"clearing the cache", [&] { ASSERT_TRUE(cache_tree::cache_clear(data).ok()); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::create_directories(folder("stopped"));
    const fs::path target = folder("stopped") / "baked.wav";
    core::Status result;
    std::thread bake([&] { result = ac::bake_to(source, text, target, std::nullopt, std::nullopt); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (ac::running_bakes() == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    row.stop();
    bake.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "bake cancelled");
    EXPECT_FALSE(fs::exists(target));
    if (fs::exists(folder("stopped"))) {
      EXPECT_TRUE(fs::is_empty(folder("stopped")));
    }
    EXPECT_EQ(ac::running_bakes(), 0u);
  }
  fs::create_directories(folder("after"));
  ASSERT_TRUE(ac::bake_to(testkit::silent_flac(root.parent_path() / "second.flac", 1), SAFE_CHAIN,
                          folder("after") / "baked.wav", std::nullopt, std::nullopt)
                  .ok());
}

// A chain past its bounds is refused by the command before its source is asked for.
TEST_F(Bakes, AChainPastItsBoundsFetchesNothing) {
  testkit::LoopbackHttp server(
      [&](const testkit::SeenRequest&, testkit::HttpConnection& c) { c.respond(404, {}, ""); });
  core::Json chain = core::Json::array();
  for (std::size_t i = 0; i <= dsp::MAX_CHAIN_EFFECTS; ++i) chain.push_back({{"effect", "gain"}});
  auto r = ac::command::cache_bake_effects("k", server.url("/s.wav"), chain.dump(), std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "chain: 65 effects, more than the 64 a chain may hold");
  EXPECT_TRUE(server.seen().empty());
}

}  // namespace
