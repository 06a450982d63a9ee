// The fill launcher over canned spine documents and records on disk: the order and the turns of the
// launched work, what a task checks before it fills, and that lexicon jobs take turns instead of
// filling the blocking pool.
#include "facts/fill_launch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "analysis/perception_spine.hpp"
#include "cache/cache.hpp"
#include "core/runtime.hpp"
#include "facts/canned_spine.hpp"
#include "facts/facts_state.hpp"
#include "support/testkit.hpp"

namespace marlow::facts {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

constexpr auto SETTLE_BOUND = 120s;

FillFlags flags_of(std::initializer_list<std::string_view> names) {
  static constexpr std::array<std::string_view, 8> order = BACKGROUND_TRACKS;
  FillFlags flags{};
  for (auto n : names) {
    const auto at = std::find(order.begin(), order.end(), n);
    if (at == order.end()) {
      ADD_FAILURE() << "no background track " << n;
      continue;
    }
    flags[static_cast<std::size_t>(at - order.begin())] = true;
  }
  return flags;
}

class Launch : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(dir / "cache");
    testkit::write_file(source, "the source's bytes");
    sha256 = perception_spine::source_sha(dir / "cache", source)->first;
    setting.cache_root = [this]() -> core::Result<fs::path> { return dir / "cache"; };
    setting.resources = dir / "res";
    setting.present_source = [this](const fs::path& root, const std::string& key,
                                    const std::string& url) -> std::optional<std::string> {
      EXPECT_EQ(root, dir / "cache");
      EXPECT_EQ(key, "k1");
      EXPECT_EQ(url, "https://media.example/clip.mp4");
      if (!source_held) return std::nullopt;
      return source.string();
    };
    setting.hold = [] { return Hold{}; };
    setting.tools = real_fill_tools();
    setting.tools.pause_step = 10ms;
    setting.tools.spine = [this](const SpineContext&, const std::vector<std::string>& names, const Sink&,
                                 const perception_spine::RunOptions&,
                                 const std::optional<std::string>&) -> core::Result<std::string> {
      const int now_inside = ++inside;
      {
        std::lock_guard lock(mu);
        ran.push_back(names.at(0));
        max_inside = std::max(max_inside, now_inside);
      }
      if (during) during(names.at(0));
      std::this_thread::sleep_for(5ms);
      --inside;
      Json analyzers{{names.at(0), ok(Json{{"n", 1}})}};
      if (names.at(0) == "speakers") analyzers["speakers"] = ok(Json{{"segments", Json::array()}});
      return core::dump_compact(Json{{"analyzers", analyzers}});
    };
    setting.tools.lexicon = [](const fs::path&,
                               std::string_view) -> core::Result<std::pair<std::string, std::uint64_t>> {
      return std::pair{std::string(R"({"terms":[]})"), std::uint64_t{3}};
    };
    setting.announce = [this](const Fill& fill, const LaunchContext& c, std::string_view track) {
      std::lock_guard lock(mu);
      EXPECT_EQ(c.project_id, "p");
      announced.emplace_back(std::string(track), fill);
    };
  }

  fs::path write_record(const std::string& media, bool audio = true, bool video = true) {
    FileFacts facts;
    facts.duration_ms = 1000;
    facts.has_audio = audio;
    facts.has_video = video;
    facts.ok = true;
    Tracks tracks;
    tracks["shots"] = Json{{"status", "ok"}, {"data", {{"boundaries", Json::array()}}}};
    tracks["transcribe"] = Json{{"status", "ok"}, {"data", {{"words", words_of({{"w1", "Hi", 0, 500}})}}}};
    const fs::path path = facts_path(dir / "data", "p", media);
    EXPECT_TRUE(cache::ensure_dir(path.parent_path()));
    EXPECT_TRUE(
        cache::atomic_write(path, *record_text(build_record_from("p", media, sha256, 18, facts, tracks, 1)), {}));
    return path;
  }

  LaunchContext context(const std::string& media = "m") {
    return LaunchContext{"p", media, "k1", "https://media.example/clip.mp4", generation_now()};
  }

  void settle() {
    const auto end = std::chrono::steady_clock::now() + SETTLE_BOUND;
    while (fills_in_flight() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(fills_in_flight(), 0u) << "the launched work never ended";
  }

  std::vector<std::pair<std::string, Fill>> announcements() {
    std::lock_guard lock(mu);
    return announced;
  }

  testkit::TempDir dir;
  fs::path source = dir / "clip.mp4";
  std::string sha256;
  bool source_held = true;
  LaunchSetting setting;
  std::atomic<int> inside{0};
  std::mutex mu;
  int max_inside = 0;
  std::vector<std::string> ran;
  std::function<void(const std::string&)> during;
  std::vector<std::pair<std::string, Fill>> announced;
};

TEST_F(Launch, NoFlagsStartNothing) {
  const fs::path record = write_record("m");
  launch_fills(setting, context(), record, FillFlags{});
  EXPECT_EQ(fills_in_flight(), 0u);
  settle();
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(announcements().empty());
}

TEST_F(Launch, FiveMeasuredTracksRunOneByOneConformFirst) {
  const fs::path record = write_record("m");
  launch_fills(setting, context(), record,
               flags_of({"pixelprobe", "sonoprobe", "picture_facts", "motion_facts", "conform_facts"}));
  settle();
  EXPECT_EQ(ran,
            (std::vector<std::string>{"conform_facts", "pixelprobe", "sonoprobe", "picture_facts", "motion_facts"}));
  EXPECT_EQ(max_inside, 1) << "measured fills never overlap";
  ASSERT_EQ(announcements().size(), 5u);
  for (const auto& [track, fill] : announcements()) EXPECT_EQ(fill, Fill::wrote("ok")) << track;
  auto after = read_record(record);
  for (auto t : MEASURED_TRACKS) EXPECT_EQ(at(*after, {"tracks", t, "status"})->get<std::string>(), "ok") << t;
}

TEST_F(Launch, EveryKindOfFillFromOneLaunch) {
  const fs::path record = write_record("m");
  launch_fills(setting, context(), record, flags_of({"lexicon", "speakers", "sonoprobe"}));
  settle();
  auto after = read_record(record);
  ASSERT_TRUE(after);
  for (auto t : {"lexicon", "speakers", "sonoprobe"}) {
    EXPECT_EQ(at(*after, {"tracks", t, "status"})->get<std::string>(), "ok") << t;
  }
  auto got = announcements();
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "lexicon");
  EXPECT_EQ(got[1].first, "sonoprobe");
  EXPECT_EQ(got[2].first, "speakers");
}

TEST_F(Launch, TwoLaunchesFillATrackOnce) {
  const fs::path record = write_record("m");
  launch_fills(setting, context(), record, flags_of({"pixelprobe", "speakers"}));
  launch_fills(setting, context(), record, flags_of({"pixelprobe", "speakers"}));
  settle();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "pixelprobe"), 1);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "speakers"), 1);
  EXPECT_EQ(announcements().size(), 2u) << "the second launch's tasks end silently";
}

TEST_F(Launch, ASourceGoneFromTheCacheFillsOnlyWhatNeedsNoSource) {
  source_held = false;
  const fs::path record = write_record("m", true, false);  // no picture
  launch_fills(setting, context(), record, flags_of({"pixelprobe", "sonoprobe", "speakers"}));
  settle();
  EXPECT_TRUE(ran.empty()) << "nothing ran without a source";
  auto after = read_record(record);
  EXPECT_EQ(at(*after, {"tracks", "pixelprobe", "status"})->get<std::string>(), "skipped");
  EXPECT_TRUE(track_absent(*after, "sonoprobe"));
  EXPECT_TRUE(track_absent(*after, "speakers"));
  ASSERT_EQ(announcements().size(), 1u);
  EXPECT_EQ(announcements()[0].second, Fill::wrote("skipped")) << "the announcement itself drops it";
}

TEST_F(Launch, ACancelBeforeTheTurnEndsTheTaskButNotTheLexicon) {
  const fs::path record = write_record("m");
  {
    auto held = facts_turn::T().lock();
    auto speakers = fill_turn::T().lock();
    launch_fills(setting, context(), record, flags_of({"lexicon", "speakers", "picture_facts"}));
    cancel_analyses();
  }
  settle();
  EXPECT_TRUE(ran.empty());
  auto after = read_record(record);
  EXPECT_TRUE(track_absent(*after, "picture_facts"));
  EXPECT_TRUE(track_absent(*after, "speakers"));
  EXPECT_EQ(at(*after, {"tracks", "lexicon", "status"})->get<std::string>(), "ok");
}

TEST_F(Launch, ARecordThatNoLongerReadsEndsTheTask) {
  for (const auto& hostile : {"fifo", "folder", "huge"}) {
    SCOPED_TRACE(hostile);
    const fs::path record = facts_path(dir / "data", "p", hostile);
    fs::create_directories(record.parent_path());
    if (std::string(hostile) == "fifo") {
      ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    }
    if (std::string(hostile) == "folder") fs::create_directories(record);
    if (std::string(hostile) == "huge") {
      testkit::write_file(record, "{}");
      fs::resize_file(record, MAX_RECORD_BYTES + 1);
    }
    launch_fills(setting, context(hostile), record, flags_of({"lexicon", "speakers", "pixelprobe"}));
    settle();
    EXPECT_TRUE(ran.empty());
    for (const auto& [track, fill] : announcements()) EXPECT_EQ(fill, Fill::nothing()) << track;
  }
}

TEST_F(Launch, FiftyLexiconLaunchesLeaveTheBlockingPoolFree) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> at_once{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  setting.tools.lexicon = [&](const fs::path&,
                              std::string_view) -> core::Result<std::pair<std::string, std::uint64_t>> {
    const int n = ++at_once;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
    EXPECT_EQ(released.wait_for(SETTLE_BOUND), std::future_status::ready);
    --at_once;
    ++done;
    return std::pair{std::string(R"({"terms":[]})"), std::uint64_t{1}};
  };
  std::vector<fs::path> records;
  for (int i = 0; i < 50; ++i) {
    records.push_back(write_record("m" + std::to_string(i)));
    launch_fills(setting, context("m" + std::to_string(i)), records.back(), flags_of({"lexicon"}));
  }
  // Blocking commands still get a thread while every lexicon waits behind the first.
  auto other = core::runtime().run_blocking([] { return 7; });
  ASSERT_EQ(other.wait_for(SETTLE_BOUND), std::future_status::ready) << "the blocking pool is full of sidecars";
  EXPECT_EQ(other.get(), 7);
  release.set_value();
  settle();
  EXPECT_EQ(most.load(), 1) << "one lexicon sidecar at a time";
  EXPECT_EQ(done.load(), 50);
  for (const auto& r : records)
    EXPECT_EQ(at(*read_record(r), {"tracks", "lexicon", "status"})->get<std::string>(), "ok");
}

}  // namespace
}  // namespace marlow::facts
