// The fill launcher over canned spine documents and records on disk: the order and the turns of the
// launched work, what a task checks before it fills, and that lexicon jobs take turns instead of
// filling the blocking pool.
#include "facts/fill_launch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "analysis/perception_spine.hpp"
#include "cache/cache.hpp"
#include "core/runtime.hpp"
#include "facts/canned_spine.hpp"
#include "facts/facts_state.hpp"
#include "media/media_fixtures.hpp"
#include "runtime/resources.hpp"
#include "support/testkit.hpp"

namespace marlow::facts {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// An upper limit and not a pause: settle returns soon after the last fill ends, so a quick run
// hardly uses it.
constexpr auto SETTLE_BOUND = 120s;

// FillFlags is positional: the flag for a track stands where its name stands in BACKGROUND_TRACKS,
// so the order in which a test lists names does not reach the launcher. An unknown name fails the
// test but leaves the other flags set.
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

// Launched fills run on other threads and call back into this object through lambdas that hold
// this. A test must therefore settle before it ends, or a late fill would touch a destroyed
// fixture. mu guards ran, calls, max_inside and announced while fills run; after settle nothing is
// in flight, and tests read the first three directly.
class Launch : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(dir / "cache");
    testkit::write_file(source, "the source's bytes");
    sha256 = perception_spine::source_sha(dir / "cache", source)->first;
    setting.cache_root = [this]() -> core::Result<fs::path> { return dir / "cache"; };
    setting.resources = dir / "res";
    // Turning source_held off makes the cache answer as if the file were gone. The checks inside
    // pin that root, key and URL arrive unchanged from the setting and the launch context.
    setting.present_source = [this](const fs::path& root, const std::string& key,
                                    const std::string& url) -> std::optional<std::string> {
      EXPECT_EQ(root, dir / "cache");
      EXPECT_EQ(key, "k1");
      EXPECT_EQ(url, "https://media.example/clip.mp4");
      if (!source_held) return std::nullopt;
      return source.string();
    };
    setting.hold = [] { return Hold{}; };
    // The real tools come first, and the pause, the spine and the lexicon are then replaced; in
    // the other order this assignment would undo the replacements.
    setting.tools = real_fill_tools();
    setting.tools.pause_step = 10ms;
    setting.tools.spine = [this](const SpineContext&, const std::vector<std::string>& names, const Sink&,
                                 const perception_spine::RunOptions&,
                                 const std::optional<std::string>&) -> core::Result<std::string> {
      const int now_inside = ++inside;
      {
        std::lock_guard lock(mu);
        ran.insert(ran.end(), names.begin(), names.end());
        calls.push_back(names);
        max_inside = std::max(max_inside, now_inside);
      }
      // Called with mu released, because a test's during may take the same lock, which is not
      // recursive. It gets the first name alone, so a call for picture_facts and motion_facts
      // shows up as picture_facts.
      if (during) during(names.at(0));
      std::this_thread::sleep_for(5ms);
      --inside;
      Json analyzers = Json::object();
      for (const auto& name : names) {
        // A failing track is marked inside an otherwise good document, so one analyzer can fail
        // while the track beside it in the same call gets its answer.
        analyzers[name] = failing.count(name) ? Json{{"ok", false}, {"version", "1"}, {"error", name + " failed"}}
                                              : ok(Json{{"n", 1}});
      }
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
    // 18 is the length of the text written as the source, and the hash is the one taken in SetUp,
    // so record and source agree.
    EXPECT_TRUE(
        cache::atomic_write(path, *record_text(build_record_from("p", media, sha256, 18, facts, tracks, 1)), {}));
    return path;
  }

  LaunchContext context(const std::string& media = "m") {
    // The generation is read when the context is built, so a cancel made after this call makes the
    // launch outdated, while one made before it does not.
    return LaunchContext{"p", media, "k1", "https://media.example/clip.mp4", generation_now()};
  }

  // Polls until no launched work is left or the bound runs out. The ASSERT returns from this
  // helper alone, so after a timeout the test's later checks still run.
  void settle(std::chrono::seconds bound = SETTLE_BOUND) {
    const auto end = std::chrono::steady_clock::now() + bound;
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
  std::vector<std::vector<std::string>> calls;
  std::set<std::string> failing;  // tracks whose analyzer answers a failure
  std::function<void(const std::string&)> during;
  std::vector<std::pair<std::string, Fill>> announced;
};

TEST_F(Launch, NoFlagsStartNothing) {
  const fs::path record = write_record("m");
  launch_fills(setting, context(), record, FillFlags{});
  // Checked before settle: with nothing asked for, no task may be started, not even one that ends
  // at once.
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
  // conform_facts was listed last and runs first, so the order is the launcher's own. ran joins
  // the names of all calls, so picture tracks that share one call appear here as neighbours.
  EXPECT_EQ(ran,
            (std::vector<std::string>{"conform_facts", "pixelprobe", "sonoprobe", "picture_facts", "motion_facts"}));
  EXPECT_EQ(max_inside, 1) << "measured fills never overlap";
  ASSERT_EQ(announcements().size(), 5u);
  for (const auto& [track, fill] : announcements()) EXPECT_EQ(fill, Fill::wrote("ok")) << track;
  auto after = read_record(record);
  for (auto t : MEASURED_TRACKS) EXPECT_EQ(at(*after, {"tracks", t, "status"})->get<std::string>(), "ok") << t;
}

// With lanes to spare, one media's measured fills run side by side (the picture tracks still one
// fill), each announced as it ends; another media's wait for the whole task, so two media's never
// overlap; and the number of lanes follows the cores the load leaves idle.
TEST_F(Launch, MeasuredFillsOfOneMediaRunSideBySideAndTwoMediaNever) {
  // Four lanes are more than either media can use: the picture tracks share a fill, so each launch
  // below has two fills, and a third one inside would have to come from the other media.
  setting.side_by_side = [] { return 4u; };
  std::condition_variable met;
  std::multiset<std::string> inside_now;
  std::vector<std::multiset<std::string>> together;  // who was inside as each fill came in
  during = [&](const std::string& name) {
    std::unique_lock lock(mu);
    // inside_now and together are shared by the fills and guarded by mu. The wait below gives the
    // lock up, which is what lets a second fill come in and be listed. If fills ran one by one,
    // the wait would end after 30 s with a single name.
    inside_now.insert(name);
    together.push_back(inside_now);
    met.notify_all();
    // Each fill waits (boundedly) for another to come in beside it.
    met.wait_for(lock, 30s, [&] { return inside_now.size() >= 2; });
    together.push_back(inside_now);
    lock.unlock();
    // The name stays listed for 20 ms more with the lock free, so a partner that is slow to wake
    // still finds two inside and does not wait out its 30 s.
    std::this_thread::sleep_for(20ms);
    lock.lock();
    inside_now.erase(inside_now.find(name));
  };
  const fs::path first = write_record("m1");
  const fs::path second = write_record("m2");
  launch_fills(setting, context("m1"), first, flags_of({"conform_facts", "pixelprobe"}));
  launch_fills(setting, context("m2"), second, flags_of({"sonoprobe", "picture_facts", "motion_facts"}));
  settle();
  EXPECT_EQ(max_inside, 2) << "one media's two fills side by side, never more";
  // Side by side fills reach the spine in no fixed order, so the calls are sorted before they are
  // compared.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"conform_facts"}, {"picture_facts", "motion_facts"}, {"pixelprobe"}, {"sonoprobe"}}));
  const std::set<std::string> of_first = {"conform_facts", "pixelprobe"};
  bool overlapped = false;
  for (const auto& seen : together) {
    // A sample with names of both launches gives a count between 0 and its size: {pixelprobe,
    // sonoprobe} has 1 of 2 and fails. Either 0 or the full size means one media had the lanes to
    // itself.
    const auto firsts = std::count_if(seen.begin(), seen.end(), [&](const auto& n) { return of_first.count(n); });
    EXPECT_TRUE(firsts == 0 || firsts == static_cast<long>(seen.size())) << "two media's fills overlapped";
    overlapped = overlapped || seen.size() == 2;
  }
  EXPECT_TRUE(overlapped);
  ASSERT_EQ(announcements().size(), 5u);
  for (const auto& [track, fill] : announcements()) EXPECT_EQ(fill, Fill::wrote("ok")) << track;
  for (const auto& record : {first, second}) {
    const auto after = read_record(record);
    ASSERT_TRUE(after);
    std::size_t ok = 0;
    for (auto t : MEASURED_TRACKS) {
      const Json* status = at(*after, {"tracks", t, "status"});
      ok += status && status->get<std::string>() == "ok";
    }
    EXPECT_EQ(ok, record == first ? 2u : 3u);
  }
  // The samples agree with half the argument, rounded down and at least one: 5 gives 2, 8 gives 4,
  // and 0 still gives 1, so a busy machine slows measured fills down but does not stop them.
  EXPECT_EQ(measured_side_by_side(0), 1u);
  EXPECT_EQ(measured_side_by_side(1), 1u);
  EXPECT_EQ(measured_side_by_side(5), 2u);
  EXPECT_EQ(measured_side_by_side(8), 4u);
}

// The picture tracks due together are filled from one spine call at the place of the first of
// them, and still judged, written and announced track by track in their order: a failed one beside
// the other's answer; one the record already holds, or another fill of it runs, left out.
TEST_F(Launch, PictureTracksDueTogetherAreFilledFromOneCallTrackByTrack) {
  using Calls = std::vector<std::vector<std::string>>;
  using Said = std::vector<std::pair<std::string, Fill>>;
  const Fill wrote_ok = Fill::wrote("ok");
  // before works on the record once it is written and ahead of the launch. said lists the
  // announcements in order and stored the state on disk, so a row can tell a track left out
  // silently from one announced as Nothing.
  struct Row {
    std::string name;
    std::set<std::string> failing;
    std::function<void(const fs::path& record)> before;
    bool cancel;
    Calls calls;
    Said said;
    std::map<std::string, std::string> stored;  // each picture track's status after; "" for absent
  };
  // When one of the pair fails, the call still names both and only that track is stored as failed.
  // A track the record already holds is dropped before the call and not announced; one that
  // another fill is working on is dropped too, but announced as Nothing. Either way the other
  // picture track still gets its call.
  const std::vector<Row> rows = {
      {"both answer",
       {},
       nullptr,
       false,
       {{"sonoprobe"}, {"picture_facts", "motion_facts"}},
       {{"sonoprobe", wrote_ok}, {"picture_facts", wrote_ok}, {"motion_facts", wrote_ok}},
       {{"picture_facts", "ok"}, {"motion_facts", "ok"}}},
      {"the picture facts fail",
       {"picture_facts"},
       nullptr,
       false,
       {{"sonoprobe"}, {"picture_facts", "motion_facts"}},
       {{"sonoprobe", wrote_ok}, {"picture_facts", Fill::wrote("failed")}, {"motion_facts", wrote_ok}},
       {{"picture_facts", "failed"}, {"motion_facts", "ok"}}},
      {"the motion facts fail",
       {"motion_facts"},
       nullptr,
       false,
       {{"sonoprobe"}, {"picture_facts", "motion_facts"}},
       {{"sonoprobe", wrote_ok}, {"picture_facts", wrote_ok}, {"motion_facts", Fill::wrote("failed")}},
       {{"picture_facts", "ok"}, {"motion_facts", "failed"}}},
      {"the record holds the picture facts already",
       {},
       [](const fs::path& record) {
         // The entry is a failure and its version is not listed under analyzers; its presence
         // alone is enough to keep the track from being filled again.
         Json r = *read_record(record);
         r["tracks"]["picture_facts"] = Json{{"status", "failed"}, {"error", "earlier"}};
         ASSERT_TRUE(cache::atomic_write(record, *record_text(r), {}));
       },
       false,
       {{"sonoprobe"}, {"motion_facts"}},
       {{"sonoprobe", wrote_ok}, {"motion_facts", wrote_ok}},
       {{"picture_facts", "failed"}, {"motion_facts", "ok"}}},
      {"another fill of the picture facts runs",
       {},
       [](const fs::path& record) { ASSERT_TRUE(filling::enter(record, "picture_facts")); },
       false,
       {{"sonoprobe"}, {"motion_facts"}},
       {{"sonoprobe", wrote_ok}, {"picture_facts", Fill::nothing()}, {"motion_facts", wrote_ok}},
       {{"picture_facts", ""}, {"motion_facts", "ok"}}},
      {"a cancel before the turn", {}, nullptr, true, {}, {}, {{"picture_facts", ""}, {"motion_facts", ""}}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu);
      calls.clear();
      announced.clear();
      failing = row.failing;
    }
    const std::string media = "m" + std::to_string(i);
    const fs::path record = write_record(media);
    if (row.before) row.before(record);
    if (row.cancel) {
      // Holding the facts turn keeps the launched task waiting, so the cancel is certain to come
      // before its turn. The lock is let go at the end of this block; a settle while it was held
      // would time out.
      auto held = facts_turn::T().lock();
      launch_fills(setting, context(media), record, flags_of({"sonoprobe", "picture_facts", "motion_facts"}));
      cancel_analyses();
    } else {
      launch_fills(setting, context(media), record, flags_of({"sonoprobe", "picture_facts", "motion_facts"}));
    }
    settle();
    // Ends the mark that one row set by hand. It comes after settle, since the launched fill has
    // to find the mark still there.
    filling::leave(record, "picture_facts");
    EXPECT_EQ(calls, row.calls);
    EXPECT_EQ(announcements(), row.said);
    EXPECT_EQ(max_inside, 1) << "measured fills never overlap";
    auto after = read_record(record);
    ASSERT_TRUE(after);
    for (const auto& [track, status] : row.stored) {
      const Json* got = at(*after, {"tracks", track, "status"});
      EXPECT_EQ(got ? got->get<std::string>() : "", status) << track;
    }
  }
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
  // This launch does not wait for the first, so its flags ask for both tracks again. The task that
  // comes second must look again at its turn and find the work done; four announcements would mean
  // it had spoken up as well.
  launch_fills(setting, context(), record, flags_of({"pixelprobe", "speakers"}));
  settle();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "pixelprobe"), 1);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "speakers"), 1);
  EXPECT_EQ(announcements().size(), 2u) << "the second launch's tasks end silently";
}

TEST_F(Launch, ASourceGoneFromTheCacheFillsOnlyWhatNeedsNoSource) {
  source_held = false;
  // Without a picture, pixelprobe can be answered from the record alone and is stored as skipped.
  // sonoprobe and speakers have sound to read but no file to read it from, so they stay absent
  // instead of failed, and a later launch can still fill them.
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
    // Both turns are held, so the speakers and picture_facts tasks are still waiting when the
    // cancel comes; after this block they get their turn and find their generation outdated. The
    // lexicon entry is written all the same, since a cancel does not stop that fill.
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
      // Extending the file sets its size to one byte past the limit without writing that much
      // data.
      fs::resize_file(record, MAX_RECORD_BYTES + 1);
    }
    launch_fills(setting, context(hostile), record, flags_of({"lexicon", "speakers", "pixelprobe"}));
    settle();
    EXPECT_TRUE(ran.empty());
    // announced is not emptied between rounds, so each pass covers the earlier kinds of file as
    // well. A task may end with Nothing or stay silent; what it may not do is report a write or a
    // change.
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
    // Keeps the highest count seen without a lock: when another thread got in between, the failed
    // exchange loads its value into seen, and the loop ends once that is at least n.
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
  // The first lexicon call has not been released yet. If each waiting lexicon held a pool thread,
  // this small job could find none free and would run into the bound.
  ASSERT_EQ(other.wait_for(SETTLE_BOUND), std::future_status::ready) << "the blocking pool is full of sidecars";
  EXPECT_EQ(other.get(), 7);
  release.set_value();
  settle();
  EXPECT_EQ(most.load(), 1) << "one lexicon sidecar at a time";
  EXPECT_EQ(done.load(), 50);
  for (const auto& r : records)
    EXPECT_EQ(at(*read_record(r), {"tracks", "lexicon", "status"})->get<std::string>(), "ok");
}

// The fills over a real clip through the real spine, node and ffmpeg, each ffmpeg start noted by a
// wrapper: a textured, noisy picture with a cut at one second, letterboxed, and the shots the
// real spine finds in it in the record, as a main run leaves them.
class LaunchOnMedia : public Launch {
 public:
  void SetUp() override {
    Launch::SetUp();
    // trim keeps 25 frames of the second picture, one second at 25 fps, so the clip has 50 frames,
    // lasts 2 s and cuts at 1 s. Both pictures are 90 lines high and padded to 120 with an offset
    // of 15, which leaves black bars of 15 lines above and below.
    media_test::make_media(
        source, {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=1", "-f", "lavfi", "-i", "mandelbrot=s=160x90:r=25",
                 "-filter_complex",
                 "[1:v]trim=end_frame=25,setpts=PTS-STARTPTS[b];[0:v][b]concat=n=2:v=1,noise=alls=8:allf=t,"
                 "pad=160:120:0:15:black,format=yuv420p",
                 "-c:v", "libx264", "-preset", "ultrafast", "-g", "10"});
    // The base SetUp took its hash from the text that stood here before; the clip has replaced it,
    // so hash and size are read again for the records.
    auto sha = perception_spine::source_sha(dir / "cache", source);
    ASSERT_TRUE(sha) << sha.error();
    sha256 = sha->first;
    bytes = sha->second;
    setting.resources = fs::path(MARLOW_STAGE_DIR) / "lib" / "marlow" / "resources" / "trimhall";
    setting.tools = real_fill_tools();
    // cache_now is read at each call and not copied, so a test can move to another cache between
    // launches.
    setting.cache_root = [this]() -> core::Result<fs::path> { return cache_now; };
    setting.present_source = [this](const fs::path& root, const std::string& key,
                                    const std::string&) -> std::optional<std::string> {
      EXPECT_EQ(root, cache_now);
      EXPECT_EQ(key, "k1");
      return source.string();
    };
    // The shots come from a cache folder of their own, so this run leaves nothing in cache_now
    // that could spare a test its decode.
    auto doc = perception_spine::analyze_blocking_seeded(
        setting.resources, dir / "shots cache", "", source.string(), {"shots"}, {}, false, [](const Json&) {}, {},
        std::nullopt);
    ASSERT_TRUE(doc) << doc.error();
    shots = track_entry(*doc, "shots");
    ASSERT_EQ(shots["status"], "ok") << shots.dump();
    ASSERT_EQ(shots["data"]["boundaries"].size(), 1u) << "the cut: " << shots.dump();
  }

  fs::path media_record(const std::string& media) {
    FileFacts facts;
    facts.duration_ms = 2000;
    facts.has_video = true;
    facts.ok = true;
    const fs::path path = facts_path(dir / "data", "p", media);
    EXPECT_TRUE(cache::ensure_dir(path.parent_path()));
    EXPECT_TRUE(cache::atomic_write(
        path, *record_text(build_record_from("p", media, sha256, bytes, facts, {{"shots", shots}}, 1)), {}));
    return path;
  }

  // The ffmpeg starts noted in `log` that decode the whole file (not the key frames alone).
  static long full_decodes(const fs::path& log) {
    // Each ffmpeg start is one line of the log. A look at the key frames alone carries -skip_frame
    // nokey and is left out, so a track that also takes such a look is not counted twice.
    const auto starts = media_test::lines_of(log);
    return std::count_if(starts.begin(), starts.end(),
                         [](const std::string& line) { return line.find("-skip_frame nokey") == std::string::npos; });
  }

  testkit::ScopedEnv node{"TRIMHALL_NODE_BIN", std::nullopt};
  std::uint64_t bytes = 0;
  Json shots;
  fs::path cache_now = dir / "cache";
};

Json timeless(Json entry) {
  entry.erase("compute_ms");
  return entry;
}

// Picture facts and motion facts due together: the file is decoded once for both, and each entry
// is what its own fill writes (but for the time it took), announced in order; when the motion
// facts cannot find their picture box, the picture facts still land.
TEST_F(LaunchOnMedia, PictureTracksDueTogetherAreReadFromOneDecodeAsTheirOwnFillsWriteThem) {
  // Looked up before the environment names the wrapper, which has to start the real program and
  // not itself.
  const std::string real_ffmpeg = runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg");
  const fs::path log = dir / "ffmpeg starts";
  const std::vector<std::string> pair = {"picture_facts", "motion_facts"};
  // Each track by its own fill, one after the other.
  const fs::path alone = media_record("alone");
  {
    testkit::ScopedEnv ffmpeg("TRIMHALL_FFMPEG_BIN",
                              media_test::noting_wrapper(dir / "ffmpeg", log, real_ffmpeg).string());
    const FillPlace place{setting.resources, dir / "alone cache", alone, source};
    fs::create_directories(place.cache_root);
    for (const auto& track : pair) {
      EXPECT_EQ(fill_facts(
                    place, track, [] { return true; }, [] { return Hold{}; }, setting.tools),
                Fill::wrote("ok"))
          << track;
    }
    // Both fills share one cache and there are still two full decodes, so the first leaves nothing
    // that spares the second its own. The launch below has to do it in one.
    EXPECT_EQ(full_decodes(log), 2) << "each on its own decodes the file";
  }
  const Json own = *read_record(alone);
  // The black bars give the letterbox, and the single cut gives two shots. Checking this first
  // keeps the later comparisons from agreeing on empty data.
  EXPECT_EQ(own["tracks"]["picture_facts"]["data"]["crop"]["kind"], "letterbox") << own.dump();
  EXPECT_EQ(own["tracks"]["motion_facts"]["data"]["shots"].size(), 2u) << own.dump();

  // In the second row the wrapper kills itself when its arguments hold -skip_frame nokey, so the
  // look at the key frames dies while the full decode still goes through. That fails the motion
  // facts without touching the picture facts.
  const struct {
    std::string name;
    std::string then;  // shell run by the wrapper before ffmpeg
    std::vector<std::pair<std::string, Fill>> said;
  } rows[] = {
      {"both answer", "", {{"picture_facts", Fill::wrote("ok")}, {"motion_facts", Fill::wrote("ok")}}},
      {"the motion facts' look at the key frames dies",
       "case \"$*\" in *'-skip_frame nokey'*) kill -9 $$ ;; esac\n",
       {{"picture_facts", Fill::wrote("ok")}, {"motion_facts", Fill::wrote("failed")}}},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    // Each row counts from an empty log; lines of an earlier row would add to its decodes.
    fs::remove(log);
    {
      std::lock_guard lock(mu);
      announced.clear();
    }
    const std::string media = "m" + std::to_string(i);
    // A fresh analysis cache: nothing is served from an earlier run.
    cache_now = dir / ("cache " + media);
    fs::create_directories(cache_now);
    const fs::path record = media_record(media);
    testkit::ScopedEnv ffmpeg(
        "TRIMHALL_FFMPEG_BIN",
        media_test::noting_wrapper(dir / ("ffmpeg-" + media), log, real_ffmpeg, row.then).string());
    launch_fills(setting, context(media), record, flags_of({"picture_facts", "motion_facts"}));
    settle(600s);
    EXPECT_EQ(full_decodes(log), 1) << "one decode: " << testing::PrintToString(media_test::lines_of(log));
    EXPECT_EQ(announcements(), row.said);
    const Json after = *read_record(record);
    for (const auto& track : pair) {
      SCOPED_TRACE(track);
      EXPECT_EQ(after["analyzers"][track], own["analyzers"][track]);
      if (std::count(row.said.begin(), row.said.end(), std::pair<std::string, Fill>{track, Fill::wrote("ok")})) {
        EXPECT_EQ(timeless(after["tracks"][track]), timeless(own["tracks"][track]));
      } else {
        EXPECT_EQ(after["tracks"][track]["status"], "failed");
        EXPECT_NE(after["tracks"][track]["error"].get<std::string>().find(track), std::string::npos)
            << after["tracks"][track].dump();
      }
    }
  }
}

// An analysis and the fills it launches read the picture once: the shots' decode also reads the
// picture facts and the motion facts, and their fills are served from what it kept, with the data
// their own fills find.
TEST_F(LaunchOnMedia, AnAnalysisAndItsPictureFillsDecodeThePictureOnce) {
  const std::string real_ffmpeg = runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg");
  const fs::path log = dir / "ffmpeg starts";
  const std::vector<std::string> pair = {"picture_facts", "motion_facts"};
  // What each track's own fill writes, from a cache of its own.
  const fs::path alone = media_record("alone");
  {
    const FillPlace place{setting.resources, dir / "alone cache", alone, source};
    fs::create_directories(place.cache_root);
    for (const auto& track : pair)
      EXPECT_EQ(fill_facts(
                    place, track, [] { return true; }, [] { return Hold{}; }, setting.tools),
                Fill::wrote("ok"))
          << track;
  }
  const Json own = *read_record(alone);

  // The analysis and the later launch must share this cache: what the shots' decode read beside
  // the shots is kept here, and this is where the fills find it.
  cache_now = dir / "cache analysis";
  fs::create_directories(cache_now);
  testkit::ScopedEnv ffmpeg("TRIMHALL_FFMPEG_BIN",
                            media_test::noting_wrapper(dir / "ffmpeg-analysis", log, real_ffmpeg).string());
  RunInput input;
  input.context = SpineContext{setting.resources, cache_now, "", source.string()};
  input.has_video = true;
  input.picture_facts_with_shots = true;
  std::vector<Json> events;
  auto ran = run_tracks(
      input, [] { return true; }, [&](const Json& e) { events.push_back(e); });
  ASSERT_TRUE(std::holds_alternative<Ran>(ran));
  const Json found = std::get<Ran>(ran).tracks.at("shots");
  ASSERT_EQ(found["status"], "ok") << found.dump();
  EXPECT_EQ(found["data"], shots["data"]) << "the shots as their own run finds them";
  for (const auto& e : events)
    EXPECT_FALSE(e.value("name", "") == "picture_facts" || e.value("name", "") == "motion_facts") << e.dump();
  EXPECT_EQ(full_decodes(log), 1);

  FileFacts facts;
  facts.duration_ms = 2000;
  facts.has_video = true;
  facts.ok = true;
  const fs::path record = facts_path(dir / "data", "p", "analysed");
  ASSERT_TRUE(cache::ensure_dir(record.parent_path()));
  ASSERT_TRUE(cache::atomic_write(
      record, *record_text(build_record_from("p", "analysed", sha256, bytes, facts, {{"shots", found}}, 1)), {}));
  launch_fills(setting, context("analysed"), record, flags_of({"picture_facts", "motion_facts"}));
  settle(600s);
  // The log has not been emptied since the analysis, so 1 is the total for the analysis and both
  // fills together. The fills made on their own ran before the wrapper was in place and are not in
  // it.
  EXPECT_EQ(full_decodes(log), 1) << "the fills decode nothing again: "
                                  << testing::PrintToString(media_test::lines_of(log));
  EXPECT_EQ(announcements(), (std::vector<std::pair<std::string, Fill>>{{"picture_facts", Fill::wrote("ok")},
                                                                        {"motion_facts", Fill::wrote("ok")}}));
  const Json after = *read_record(record);
  for (const auto& track : pair) {
    SCOPED_TRACE(track);
    EXPECT_EQ(after["tracks"][track]["status"], "ok") << after["tracks"][track].dump();
    // Data and params are compared instead of whole entries, since fields about the run itself,
    // such as compute_ms, may differ when the answer comes from the cache.
    EXPECT_EQ(after["tracks"][track]["data"], own["tracks"][track]["data"]);
    EXPECT_EQ(after["tracks"][track]["params"], own["tracks"][track]["params"]);
  }
}

}  // namespace
}  // namespace marlow::facts
