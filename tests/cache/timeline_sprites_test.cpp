// Timeline sprite sheets: the naming and planning rules by table, and real passes of ffmpeg over
// videos made by the test, checked with ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

#include "cache/timeline_sprites.hpp"
#include "cache_fixture.hpp"
#include "media/media_fixtures.hpp"

using namespace marlow;
namespace fs = std::filesystem;
namespace ts = timeline_sprites;

namespace {

TEST(TimelineSprites, NumbersAndNamesAreWrittenTheOneWay) {
  const std::vector<std::pair<double, std::string>> numbers = {
      {600, "600"}, {21.5, "21.5"}, {0.25, "0.25"},           {0.1, "0.1"},
      {2.5, "2.5"}, {0, "0"},       {300.00000000001, "300"}, {1e-11, "0"}};
  for (const auto& [v, text] : numbers) EXPECT_EQ(ts::fmt(v), text) << v;

  struct Row {
    std::uint64_t index, sheets;
    double interval;
    const char* name;
  };
  const Row rows[] = {
      {0, 1, 30, "sprite_30s.jpg"},
      {0, 1, 2.5, "sprite.jpg"},
      {1, 2, 2.5, "sprite_part1.jpg"},
      {2, 3, 1, "sprite_1s_part2.jpg"},
      {0, 1, 0.5, "sprite_0_5s.jpg"},
      {0, 1, 0.25, "sprite_0_25s.jpg"},
      {27, 28, 0.1, "sprite_0_1s_part27.jpg"},
      {0, 0, 5, "sprite_5s.jpg"},
  };
  for (const auto& r : rows) EXPECT_EQ(ts::filename(r.index, r.sheets, r.interval), r.name);
}

TEST(TimelineSprites, TenMinutesPlanFiftyFiveSheets) {
  const ts::Plan plan = ts::build_jobs(600, false);
  const std::vector<std::pair<double, std::uint64_t>> tiers = {{30, 1}, {15, 1},  {10, 1},    {5, 1},   {2.5, 2},
                                                               {1, 3},  {0.5, 6}, {0.25, 12}, {0.1, 28}};
  EXPECT_EQ(plan.tiers, tiers);
  ASSERT_EQ(plan.jobs.size(), 55u);
  // The 2.5 s tier: two sheets of 120 tiles, 0-300 s and 300-600 s.
  EXPECT_EQ(plan.jobs[4].count, 120u);
  EXPECT_EQ(plan.jobs[4].start, 0.0);
  EXPECT_EQ(plan.jobs[4].end, 300.0);
  EXPECT_EQ(plan.jobs[5].start, 300.0);
  EXPECT_EQ(plan.jobs[5].end, 600.0);
  // The 0.1 s tier: 27 sheets of 215 and a last one of 195.
  std::uint64_t tiles = 0;
  for (std::size_t i = 27; i < 55; ++i) {
    EXPECT_EQ(plan.jobs[i].count, i == 54 ? 195u : 215u) << i;
    tiles += plan.jobs[i].count;
  }
  EXPECT_EQ(tiles, 6000u);
  for (const auto& job : plan.jobs) EXPECT_LE(job.count * 300, 65'100u);
}

TEST(TimelineSprites, LongVideosDropDenseTiersButNeverTheMainOne) {
  const ts::Plan three_hours = ts::build_jobs(10'800, false);
  ASSERT_EQ(three_hours.tiers.size(), 6u);
  EXPECT_EQ(three_hours.tiers.back(), (std::pair<double, std::uint64_t>{1, 50}));
  EXPECT_EQ(three_hours.jobs.back().count, 216u);

  EXPECT_TRUE(ts::build_jobs(600'001, true).jobs.empty());
  const ts::Plan huge = ts::build_jobs(1'000'000, false);
  ASSERT_EQ(huge.tiers.size(), 1u);
  EXPECT_EQ(huge.tiers[0].first, 2.5);
  EXPECT_TRUE(ts::build_jobs(0, false).jobs.empty());
  EXPECT_TRUE(ts::build_jobs(-3, false).jobs.empty());
}

TEST(TimelineSprites, AFourSecondGraphUsesTheFirstFrameForSingleTiles) {
  const ts::Plan plan = ts::build_jobs(4, false);
  ASSERT_EQ(plan.jobs.size(), 9u);
  const std::string graph = ts::filter_complex(plan.jobs, 4);
  EXPECT_EQ(graph.rfind("[0:v]split=9[p0][p1][p2][p3][p4][p5][p6][p7][p8];", 0), 0u) << graph;
  EXPECT_NE(graph.find("[p0]select=eq(n\\,0),scale=300:90:force_original_aspect_ratio=increase:flags=lanczos+"
                       "accurate_rnd+full_chroma_int,crop=300:90,setsar=1,format=yuvj420p[v0]"),
            std::string::npos);
  EXPECT_NE(graph.find("[p4]tpad=stop_mode=clone:stop=481,fps=2/4,"), std::string::npos) << graph;
  EXPECT_NE(graph.find("setsar=1,tpad=stop_mode=clone:stop=-1,trim=end_frame=2,tile=2x1,format=yuvj420p[v4]"),
            std::string::npos);
  EXPECT_NE(graph.find("tile=40x1,format=yuvj420p[v8]"), std::string::npos);
  const std::string ten = ts::filter_complex(ts::build_jobs(600, false).jobs, 600);
  EXPECT_NE(ten.find("[p5]trim=start=300:end=600,setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop=601,fps=120/300,"),
            std::string::npos)
      << ten;
  EXPECT_NE(ten.find("setsar=1,tpad=stop_mode=clone:stop=-1,trim=end_frame=120,format=yuvj420p[v5]"),
            std::string::npos);
}

// The kept manifest's reader, one fault a row, with its own words for each.
TEST(TimelineSprites, AKeptManifestIsReadStrictly) {
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"([])", "sprites: not an object"},
      {R"("x")", "sprites: not an object"},
      {R"({"tiers":[],"files":[],"complete":true})", "sprites: missing dir"},
      {R"({"dir":"d","files":[],"complete":true})", "sprites: missing tiers"},
      {R"({"dir":"d","tiers":[],"complete":true})", "sprites: missing files"},
      {R"({"dir":"d","tiers":[],"files":[]})", "sprites: missing complete"},
      {R"({"dir":5,"tiers":[],"files":[],"complete":true})", "sprites: ill-typed member"},
      {R"({"dir":"d","tiers":{},"files":[],"complete":true})", "sprites: ill-typed member"},
      {R"({"dir":"d","tiers":[],"files":"a","complete":true})", "sprites: ill-typed member"},
      {R"({"dir":"d","tiers":[],"files":[],"complete":1})", "sprites: ill-typed member"},
      {R"({"dir":"d","tiers":[[30.0]],"files":[],"complete":true})", "sprites: ill-typed tier"},
      {R"({"dir":"d","tiers":[[30.0,1,2]],"files":[],"complete":true})", "sprites: ill-typed tier"},
      {R"({"dir":"d","tiers":[["30",1]],"files":[],"complete":true})", "sprites: ill-typed tier"},
      {R"({"dir":"d","tiers":[[30.0,-1]],"files":[],"complete":true})", "sprites: ill-typed tier"},
      {R"({"dir":"d","tiers":[[30.0,1.5]],"files":[],"complete":true})", "sprites: ill-typed tier"},
      {R"({"dir":"d","tiers":[{"interval":30.0}],"files":[],"complete":true})", "sprites: ill-typed tier"},
      {R"({"dir":"d","tiers":[[30.0,1]],"files":["a"],"complete":true})", "sprites: ill-typed files"},
      {R"({"dir":"d","tiers":[[30.0,1]],"files":[["a",5]],"complete":true})", "sprites: ill-typed file"},
      {R"({"dir":"d","tiers":[[30.0,1]],"files":[[)" + deep + "]],\"complete\":true}", "sprites: ill-typed file"},
  };
  for (const auto& [text, words] : rows) {
    auto set = ts::SpriteSet::from_json(core::Json::parse(text));
    ASSERT_FALSE(set.ok()) << text.substr(0, 80);
    EXPECT_EQ(set.error(), words) << text.substr(0, 80);
  }
  // A kept manifest's text: a key written twice anywhere, or text that is no JSON or nests past
  // the bound, is refused before it is read.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {R"({"dir":"a","dir":"d","tiers":[],"files":[],"complete":true})", "sprites: duplicate field `dir`"},
      {R"({"dir":"d","tiers":[],"files":[],"complete":true,"more":{"x":1,"x":2}})", "sprites: duplicate field `x`"},
      {R"({"dir":"d",)", "sprites: "},
      {"", "sprites: "},
      {R"({"dir":"d","tiers":[],"files":[],"complete":true,"more":)" + deep + "}", "sprites: "},
  };
  for (const auto& [text, words] : texts) {
    auto set = ts::SpriteSet::from_text(text);
    ASSERT_FALSE(set.ok()) << text.substr(0, 80);
    EXPECT_EQ(set.error().rfind(words, 0), 0u) << text.substr(0, 80) << ": " << set.error();
  }
  EXPECT_TRUE(ts::SpriteSet::from_text(R"({"dir":"d","tiers":[],"files":[],"complete":true})").ok());
  // Numbers as a person might write them, unknown members skipped, and a large set read whole.
  std::string many = R"({"more":{"x":[1]},"complete":false,"files":[[)";
  for (int i = 0; i < 10'000; ++i) many += std::string(i ? "," : "") + "\"s" + std::to_string(i) + ".jpg\"";
  many += R"(]],"tiers":[[30,1],[0.1,40]],"dir":"d"})";
  auto set = ts::SpriteSet::from_json(core::Json::parse(many));
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set->dir, "d");
  EXPECT_FALSE(set->complete);
  EXPECT_EQ(set->tiers, (std::vector<std::pair<double, std::uint64_t>>{{30.0, 1}, {0.1, 40}}));
  ASSERT_EQ(set->files.size(), 1u);
  EXPECT_EQ(set->files[0].size(), 10'000u);
  EXPECT_EQ(set->files[0].back(), "s9999.jpg");
}

class SpritePasses : public cache_test::CacheFixture {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    video = root / "videos" / "clip.mp4";
    fs::create_directories(video.parent_path());
    media_test::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=4:s=320x180:r=25", "-pix_fmt", "yuv420p", video.string()});
  }

  core::Result<ts::SpriteSet> ask(const std::string& key, double duration, bool coarse,
                                  const fs::path& ffmpeg = "/usr/bin/ffmpeg", const std::string& window = "studio") {
    return ts::sprites_for(data, ffmpeg, core::Caller{window, ""}, key, video.string(), duration, coarse);
  }

  fs::path set_dir(const std::string& key) const { return root / "sprites" / cache::hash_key(key); }

  // 100 s of small picture: the 0.25 s tier takes two sheets and the 0.1 s tier five, in more
  // than two groups of tiers.
  fs::path hundred_seconds() const {
    const fs::path longer = root / "videos" / "long.mp4";
    media_test::ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=d=100:s=64x36:r=5", "-g", "50", "-pix_fmt", "yuv420p", longer.string()});
    EXPECT_GT(ts::runs(ts::build_jobs(100, false).jobs).size(), 2u);
    return longer;
  }

  // An executable "ffmpeg" in `bin` that runs `script` (sh) first.
  static fs::path ffmpeg_wrapper(const fs::path& bin, const std::string& script) {
    const fs::path wrapper = bin / "ffmpeg";
    testkit::write_file(wrapper, "#!/bin/sh\n" + script + "exec /usr/bin/ffmpeg \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper;
  }

  fs::path video;
};

TEST_F(SpritePasses, AFullPassMakesEverySheetAtItsSizeAndKeepsTheManifest) {
  auto set = ask("clip", 4, false);
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_TRUE(set->complete);
  const fs::path dir = set_dir("clip");
  EXPECT_EQ(set->dir, dir.string());
  const std::vector<std::pair<std::string, int>> sheets = {
      {"sprite_30s.jpg", 1},  {"sprite_15s.jpg", 1},    {"sprite_10s.jpg", 1},
      {"sprite_5s.jpg", 1},   {"sprite.jpg", 2},        {"sprite_1s.jpg", 4},
      {"sprite_0_5s.jpg", 8}, {"sprite_0_25s.jpg", 16}, {"sprite_0_1s.jpg", 40}};
  ASSERT_EQ(set->files.size(), sheets.size());
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const fs::path sheet = dir / sheets[i].first;
    ASSERT_EQ(set->files[i], std::vector<std::string>{sheet.string()});
    EXPECT_EQ(media_test::probe(sheet, "v", "width"), std::to_string(300 * sheets[i].second)) << sheet;
    EXPECT_EQ(media_test::probe(sheet, "v", "height"), "90") << sheet;
  }
  EXPECT_FALSE(fs::exists(dir / ".full-tmp"));
  const std::string manifest = testkit::read_file(dir / "sprites.json");
  EXPECT_EQ(manifest, core::dump_compact(set->to_json()));
  EXPECT_NE(manifest.find("\"tiers\":[[30.0,1],[15.0,1],[10.0,1],[5.0,1],[2.5,1],[1.0,1],[0.5,1],[0.25,1],[0.1,1]]"),
            std::string::npos)
      << manifest;

  // Kept: answered without ffmpeg, for a coarse request too.
  auto kept = ask("clip", 4, true, "/nonexistent/ffmpeg");
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_TRUE(kept->complete);
  EXPECT_EQ(kept->to_json(), set->to_json());

  // One sheet gone: the set is made again and the manifest rewritten.
  fs::remove(dir / "sprite_0_1s.jpg");
  EXPECT_EQ(ask("clip", 4, false, "/nonexistent/ffmpeg").error().rfind("ffmpeg: ", 0), 0u);
  auto again = ask("clip", 4, false);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(fs::exists(dir / "sprite_0_1s.jpg"));
}

// A kept manifest that is damaged, or not one this program wrote, is no answer: the set is made
// again (and with no ffmpeg to make it, the request fails rather than answering from it).
TEST_F(SpritePasses, AHostileManifestIsMadeAgain) {
  const std::string sheet = core::Json(video.string()).dump();
  const std::string good = R"({"dir":"kept","tiers":[[30.0,1]],"files":[[)" + sheet + R"(]],"complete":true})";
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  const std::vector<std::pair<std::string, std::string>> rows = {
      {good, "kept"},
      {R"({"x":{"y":[null]},)" + good.substr(1), "kept"},
      {"", "made again"},
      {good.substr(0, good.size() - 1), "made again"},
      {"not json", "made again"},
      {R"({"x":)" + deep + "," + good.substr(1), "made again"},
      {R"({"dir":"kept","tiers":[[30.0,1]],"files":[["/nonexistent/sheet.jpg"]],"complete":true})", "made again"},
      {R"({"dir":"kept","tiers":[[30.0,1]],"files":[[)" + sheet + R"(]]})", "made again"},
      // A key written twice, at the top or inside.
      {R"({"dir":"other",)" + good.substr(1), "made again"},
      {R"({"x":{"a":1,"a":2},)" + good.substr(1), "made again"},
      // An interval too large for a number.
      {R"({"dir":"kept","tiers":[[1e400,1]],"files":[[)" + sheet + R"(]],"complete":true})", "made again"},
  };
  const fs::path manifest = set_dir("hostile") / "sprites.json";
  for (const auto& [text, expect] : rows) {
    testkit::write_file(manifest, text);
    auto got = ask("hostile", 4, false, "/nonexistent/ffmpeg");
    if (expect == "kept") {
      ASSERT_TRUE(got.ok()) << got.error() << " for " << text.substr(0, 80);
      EXPECT_EQ(got->dir, "kept") << text.substr(0, 80);
    } else {
      ASSERT_FALSE(got.ok()) << text.substr(0, 80);
      EXPECT_EQ(got.error().rfind("ffmpeg: ", 0), 0u) << got.error();
    }
  }
  // The manifest's place taken by a folder or a FIFO: no manifest, never waited on.
  fs::remove(manifest);
  fs::create_directories(manifest);
  EXPECT_EQ(ask("hostile", 4, false, "/nonexistent/ffmpeg").error().rfind("ffmpeg: ", 0), 0u);
  fs::remove(manifest);
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
  EXPECT_EQ(ask("hostile", 4, false, "/nonexistent/ffmpeg").error().rfind("ffmpeg: ", 0), 0u);
}

TEST_F(SpritePasses, ACoarsePassMakesTheWideTiersAndNoManifest) {
  auto set = ask("coarse", 4, true);
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_FALSE(set->complete);
  ASSERT_EQ(set->tiers.size(), 4u);
  EXPECT_TRUE(fs::exists(set_dir("coarse") / "sprite_5s.jpg"));
  EXPECT_FALSE(fs::exists(set_dir("coarse") / "sprites.json"));
  EXPECT_FALSE(fs::exists(set_dir("coarse") / ".coarse-tmp"));
}

TEST_F(SpritePasses, BadLengthsAndCallersAreRefusedBeforeAnythingIsMade) {
  for (double d : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto r = ask("bad", d, false);
    ASSERT_FALSE(r.ok()) << d;
    EXPECT_EQ(r.error(), "video has no length") << d;
  }
  EXPECT_FALSE(fs::exists(root / "sprites"));

  testkit::TempDir outside;
  media_test::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", (outside / "x.mp4").string()});
  auto r = ts::sprites_for(data, "/usr/bin/ffmpeg", {"main", ""}, "k", (outside / "x.mp4").string(), 1, false);
  EXPECT_EQ(r.error(), "not a cached media file");
  EXPECT_FALSE(fs::exists(root / "sprites"));

  // A length far beyond what the container states would only build an enormous graph.
  auto far = ask("far", 100'000, false);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error(), "durationS 100000 is far beyond the video's own 4 s");

  // A FIFO where the video should be never reaches ffmpeg.
  const fs::path fifo = root / "videos" / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto blocked = ts::sprites_for(data, "/usr/bin/ffmpeg", {"studio", ""}, "f", fifo.string(), 4, false);
  EXPECT_EQ(blocked.error(), "video not found at " + fifo.string());
}

TEST_F(SpritePasses, AFailingFfmpegIsQuotedAtMostFourHundredCharacters) {
  testkit::TempDir bin;
  const fs::path fake = bin / "ffmpeg";
  testkit::write_file(fake, "#!/bin/sh\nprintf 'é%.0s' $(seq 1 1000) >&2\nexit 1\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto r = ask("fails", 4, false, fake);
  ASSERT_FALSE(r.ok());
  std::string expected = "ffmpeg failed: ";
  for (int i = 0; i < 400; ++i) expected += "é";
  EXPECT_EQ(r.error(), expected);
  EXPECT_FALSE(fs::exists(set_dir("fails") / "sprites.json"));
}

TEST_F(SpritePasses, DenseTiersAreCutIntoTrimmedSheets) {
  // 100 s: the 0.25 s tier takes two sheets of 200 tiles and the 0.1 s tier five; the other seven one.
  const fs::path longer = hundred_seconds();
  auto set = ts::sprites_for(data, "/usr/bin/ffmpeg", {"studio", ""}, "long", longer.string(), 100, false);
  ASSERT_TRUE(set.ok()) << set.error();
  std::size_t sheets = 0;
  for (const auto& tier : set->files) sheets += tier.size();
  EXPECT_EQ(sheets, 14u);
  ASSERT_EQ(set->files[8].size(), 5u);
  EXPECT_EQ(fs::path(set->files[8][4]).filename(), "sprite_0_1s_part4.jpg");
  for (const auto& sheet : set->files[8]) EXPECT_EQ(media_test::probe(sheet, "v", "width"), "60000") << sheet;
  ASSERT_EQ(set->files[7].size(), 2u);
  EXPECT_EQ(media_test::probe(set->files[7][1], "v", "width"), "60000");
  EXPECT_EQ(media_test::probe(set->files[6][0], "v", "width"), "60000");
  EXPECT_EQ(media_test::probe(set->files[0][0], "v", "width"), "1200");
}

// Files the decoding run cannot read are refused with ffmpeg's own words, and nothing is left
// under a sheet's name or as a manifest.
TEST_F(SpritePasses, UnreadableVideosAreRefusedAndLeaveNoSheets) {
  const fs::path truncated = root / "videos" / "truncated.mp4";
  {
    const std::string whole = testkit::read_file(video);
    testkit::write_file(truncated, whole.substr(0, whole.size() / 3));
  }
  const fs::path sound = root / "videos" / "sound.m4a";
  media_test::sine(sound, 4, 48000, 1, {"-c:a", "aac"});
  const fs::path text = root / "videos" / "text.mp4";
  testkit::write_file(text, "not a video at all\n");
  // At a minute the sheet threads of the later tiers wait for tiles that never come: they end
  // with the decoding run, and its words are the answer.
  ASSERT_GT(ts::streamed(ts::build_jobs(60, false).jobs).size(), 2u);
  for (const auto& [bad, length] :
       {std::pair{truncated, 4.0}, {sound, 4.0}, {text, 4.0}, {truncated, 60.0}, {text, 60.0}}) {
    SCOPED_TRACE(bad.filename().string() + " " + std::to_string(length));
    const std::string key = "bad " + bad.filename().string() + std::to_string(length);
    auto r = ts::sprites_for(data, "/usr/bin/ffmpeg", {"studio", ""}, key, bad.string(), length, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("ffmpeg failed: ", 0), 0u) << r.error();
    std::size_t left = 0;
    if (fs::exists(set_dir(key))) {
      for (const auto& entry : fs::directory_iterator(set_dir(key))) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".jpg") || name == "sprites.json") ++left;
      }
    }
    EXPECT_EQ(left, 0u);
  }
}

// The video is decoded by one ffmpeg run however many groups of tiers the pass makes, and no other
// program is started: the later groups' sheets are made by the pass itself from the tiles that run
// hands over, and every sheet is still made at its size.
TEST_F(SpritePasses, AVideoIsDecodedOnceForEveryGroupOfTiers) {
  const fs::path longer = hundred_seconds();
  testkit::TempDir bin;
  const fs::path log = bin / "runs.log";
  // Each run's arguments on one line of the log, then the real ffmpeg.
  const fs::path wrapper = ffmpeg_wrapper(bin.path(), "printf '%s \\n' \"$*\" >> '" + log.string() + "'\n");
  auto set = ts::sprites_for(data, wrapper, {"studio", ""}, "once", longer.string(), 100, false);
  ASSERT_TRUE(set.ok()) << set.error();
  std::size_t runs = 0, decoding = 0;
  std::istringstream lines(testkit::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    ++runs;
    if (line.find(longer.string()) != std::string::npos) ++decoding;
  }
  EXPECT_EQ(decoding, 1u) << testkit::read_file(log);
  EXPECT_EQ(runs, 1u) << testkit::read_file(log);
  const auto jobs = ts::build_jobs(100, false).jobs;
  EXPECT_EQ(ts::streamed(jobs).size(), ts::branches(jobs).size() - ts::branches(ts::runs(jobs).front()).size());
  std::size_t sheets = 0;
  for (const auto& tier : set->files) {
    for (const auto& sheet : tier) {
      ++sheets;
      EXPECT_EQ(media_test::probe(sheet, "v", "height"), "90") << sheet;
    }
  }
  EXPECT_EQ(sheets, 14u);
  EXPECT_EQ(media_test::probe(set->files[8][4], "v", "width"), "60000");
  EXPECT_FALSE(fs::exists(set_dir("once") / ".full-tmp"));
}

// The later tiers' sheets are made while the video is decoded, from tiles handed over as they
// come: when the decoding run ends, the 0.1 s tier's first three sheets are written (the tiles of
// its fourth, megabytes more than a pipe holds, cannot all wait in the pipe), no tile is kept on
// disk on the way, and no other program has run.
TEST_F(SpritePasses, LaterTiersAreMadeWhileTheVideoIsDecoded) {
  const fs::path longer = hundred_seconds();
  testkit::TempDir bin;
  const fs::path log = bin / "runs.log";
  const fs::path scratch = set_dir("streamed") / ".full-tmp";
  // The decoding run's end is logged once it has ended, with what its scratch folder holds
  // besides sheets and how many of the 0.1 s tier's first three sheets are there; any other run
  // is logged as it starts.
  const fs::path wrapper =
      ffmpeg_wrapper(bin.path(), "case \"$*\" in *long.mp4*) /usr/bin/ffmpeg \"$@\"; s=$?; echo \"decoded $(ls -A '" +
                                     scratch.string() + "' | grep -v '\\.jpg$' | wc -l) $(ls '" + scratch.string() +
                                     "' | grep -c '^sprite_0_1s_part[012]\\.jpg$')\" >> '" + log.string() +
                                     "'; exit $s;; esac\necho other >> '" + log.string() + "'\n");
  auto set = ts::sprites_for(data, wrapper, {"studio", ""}, "streamed", longer.string(), 100, false);
  ASSERT_TRUE(set.ok()) << set.error();
  ASSERT_GT(ts::streamed(ts::build_jobs(100, false).jobs).size(), 0u);
  EXPECT_EQ(testkit::read_file(log), "decoded 0 3\n");
  EXPECT_EQ(media_test::probe(set->files[8][3], "v", "width"), "60000");
}

// A later tier's sheet that cannot be written fails the pass with its own words (not the decoding
// run's, whose pipe it broke), after the other sheets have ended, and no manifest vouches for the
// set.
TEST_F(SpritePasses, ASheetThatCannotBeWrittenFailsThePass) {
  const fs::path longer = hundred_seconds();
  testkit::TempDir bin;
  const fs::path scratch = set_dir("torn") / ".full-tmp";
  // A folder stands where the 0.1 s tier's first sheet is to be written; the decoding run is the
  // real ffmpeg's.
  const fs::path wrapper =
      ffmpeg_wrapper(bin.path(), "mkdir -p '" + (scratch / "sprite_0_1s_part0.jpg").string() + "'\n");
  auto set = ts::sprites_for(data, wrapper, {"studio", ""}, "torn", longer.string(), 100, false);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "sheets: sprite_0_1s_part0.jpg: Is a directory");
  EXPECT_FALSE(fs::exists(set_dir("torn") / "sprites.json"));
  EXPECT_FALSE(fs::exists(set_dir("torn") / "sprite_0_1s_part0.jpg"));
}

// A picture that stops long before its sound (a short clip under a long recording) leaves the
// sheets that begin after it without a frame: the pass holds its last picture to the end instead.
TEST_F(SpritePasses, APictureThatStopsLongBeforeItsSoundHoldsItsLastPictureToTheEnd) {
  const fs::path clip = root / "videos" / "short_picture.mp4";
  // Five seconds of white picture in a hundred seconds of sound.
  media_test::ffmpeg({"-f",         "lavfi",   "-i",   "color=white:s=64x36:r=5:d=5",
                      "-f",         "lavfi",   "-i",   "anullsrc=r=8000:cl=mono",
                      "-map",       "0:v",     "-map", "1:a",
                      "-t",         "100",     "-c:v", "libx264",
                      "-pix_fmt",   "yuv420p", "-c:a", "aac",
                      clip.string()});
  auto set = ts::sprites_for(data, "/usr/bin/ffmpeg", {"studio", ""}, "short picture", clip.string(), 100, false);
  ASSERT_TRUE(set.ok()) << set.error();
  const ts::Plan plan = ts::build_jobs(100, false);
  ASSERT_EQ(set->tiers, plan.tiers);
  ASSERT_TRUE(std::any_of(plan.jobs.begin(), plan.jobs.end(), [](const ts::Part& p) { return p.start > 5; }));
  // A row through the middle of every sheet: each tile white, none black.
  testkit::TempDir scratch;
  std::vector<std::string> argv = {"-v", "error", "-filter_threads", "1"};
  for (const ts::Part& part : plan.jobs) {
    argv.insert(
        argv.end(),
        {"-threads", "1", "-i",
         "file:" + (set_dir("short picture") / ts::filename(part.index, part.tier_sheets, part.interval)).string()});
  }
  for (std::size_t i = 0; i < plan.jobs.size(); ++i)
    argv.insert(argv.end(), {"-map", std::to_string(i) + ":v", "-vf", "format=gray,crop=iw:1:0:45", "-pix_fmt", "gray",
                             "-f", "rawvideo", (scratch / ("row" + std::to_string(i))).string()});
  const auto read = testkit::run_ffmpeg(argv);
  ASSERT_EQ(read.exit_code, 0) << read.err;
  for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
    const ts::Part& part = plan.jobs[i];
    const std::string row = testkit::read_file(scratch / ("row" + std::to_string(i)));
    ASSERT_EQ(row.size(), part.count * 300) << ts::filename(part.index, part.tier_sheets, part.interval);
    for (std::size_t j = 0; j < part.count; ++j) {
      EXPECT_GT(static_cast<unsigned char>(row[j * 300 + 150]), 200)
          << ts::filename(part.index, part.tier_sheets, part.interval) << " tile " << j;
    }
  }
}

// Which frame every tile shows, for short and odd videos: constant and varying frame rates, one
// frame, a twentieth of a second, and tiers cut into several sheets. Each frame's three stripes
// spell its number (as above); its time is read back from the container. A tile shows the last
// frame before the middle of its span, counted from the first frame its sheet reads; the last
// frame holds to the end of the video, so a tile whose middle lies past it (the end of a video
// whose last frame comes early, or whose sound outlasts its picture) shows that frame, never black.
TEST_F(SpritePasses, EveryTileShowsTheLastFrameBeforeTheMiddleOfItsSpan) {
  struct Row {
    const char* name;
    int frames;
    int rate;          // the frames' nominal rate, which sets the last one's length
    const char* pts;   // each frame's time in ms, from its number N
    double duration;   // as the page names it
    std::size_t held;  // tiles whose middle lies past the last frame
    double sound_s;    // a silent sound track this long beside the picture, if above 0
  };
  const Row rows[] = {
      {"thirty", 120, 30, "N*1000/30", 4, 0, 0},
      {"varying", 40, 10, "N*100+mod(N\\,2)*30", 4, 1, 0},
      {"one frame", 1, 25, "N*40", 0.04, 0, 0},
      {"a twentieth", 3, 60, "N*1000/60", 0.05, 0, 0},
      {"two sheets", 750, 30, "N*1000/30", 25, 0, 0},
      {"early end", 500, 5, "N*200", 100, 3, 0},
      // Two seconds of picture in four of sound: the second half of every dense tier holds.
      {"sound outlasts", 60, 30, "N*1000/30", 4, 1 + 2 + 4 + 8 + 20, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir scratch;
    std::string levels;
    for (int n = 0; n < row.frames; ++n)
      for (int digit : {n / 529, n / 23 % 23, n % 23}) levels.push_back(static_cast<char>(16 + 9 * digit));
    testkit::write_file(scratch / "levels.gray", levels);
    const fs::path clip = root / "videos" / "numbered.mp4";
    std::vector<std::string> make = {"-f",       "rawvideo",
                                     "-pix_fmt", "gray",
                                     "-s",       "3x1",
                                     "-r",       std::to_string(row.rate),
                                     "-i",       (scratch / "levels.gray").string()};
    if (row.sound_s > 0) {
      make.insert(make.end(), {"-f", "lavfi", "-t", std::to_string(row.sound_s), "-i", "anullsrc=r=8000:cl=mono",
                               "-map", "0:v", "-map", "1:a", "-c:a", "aac"});
    }
    make.insert(make.end(), {"-vf", std::string("scale=96:54:flags=neighbor,settb=1/1000,setpts=") + row.pts,
                             "-fps_mode", "passthrough", "-enc_time_base", "1/1000", "-c:v", "libx264", "-crf", "4",
                             "-g", "30", "-pix_fmt", "yuv420p", "-video_track_timescale", "1000", clip.string()});
    media_test::ffmpeg(make);
    // The frames' times (ms) as the container holds them, in showing order.
    std::vector<long long> at;
    std::istringstream pts(
        media_test::ffprobe_text(clip, {"-select_streams", "v:0", "-show_entries", "packet=pts", "-of", "csv=p=0"}));
    for (std::string line; std::getline(pts, line);) at.push_back(std::stoll(line));
    std::sort(at.begin(), at.end());
    ASSERT_EQ(at.size(), static_cast<std::size_t>(row.frames));
    ASSERT_EQ(at.front(), 0);

    const std::string key = std::string("numbered ") + row.name;
    auto set = ts::sprites_for(data, "/usr/bin/ffmpeg", {"studio", ""}, key, clip.string(), row.duration, false);
    ASSERT_TRUE(set.ok()) << set.error();
    const ts::Plan plan = ts::build_jobs(row.duration, false);
    ASSERT_EQ(set->tiers, plan.tiers);
    // Four rows through the middle of every sheet, grey, each to a file of its own: one ffmpeg
    // run for the row's sheets, on one thread (a pool of threads per sheet costs more to start on
    // a busy machine than its small pictures take to read).
    std::vector<std::string> argv = {"-v", "error", "-filter_threads", "1"};
    for (const ts::Part& part : plan.jobs) {
      const fs::path sheet = set_dir(key) / ts::filename(part.index, part.tier_sheets, part.interval);
      argv.insert(argv.end(), {"-threads", "1", "-i", "file:" + sheet.string()});
    }
    for (std::size_t i = 0; i < plan.jobs.size(); ++i)
      argv.insert(argv.end(), {"-map", std::to_string(i) + ":v", "-vf", "crop=iw:4:0:44", "-pix_fmt", "gray", "-f",
                               "rawvideo", (scratch / ("rows" + std::to_string(i))).string()});
    const auto read = testkit::run_ffmpeg(argv);
    ASSERT_EQ(read.exit_code, 0) << read.err;
    std::size_t held = 0;
    for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
      const ts::Part& part = plan.jobs[i];
      SCOPED_TRACE(ts::filename(part.index, part.tier_sheets, part.interval));
      const std::string rows = testkit::read_file(scratch / ("rows" + std::to_string(i)));
      const std::size_t width = part.count * 300;
      ASSERT_EQ(rows.size(), width * 4) << "not " << part.count << " tiles of 300 x 90";
      const auto mean = [&](std::size_t x) {
        double sum = 0;
        for (std::size_t y = 0; y < 4; ++y)
          for (std::size_t dx = 0; dx < 20; ++dx) sum += static_cast<unsigned char>(rows[y * width + x - 10 + dx]);
        return sum / 80.0;
      };
      const auto digit = [&](std::size_t x) { return static_cast<int>(std::lround((mean(x) - 16.0) / 9.0)); };
      // The last sheet of a tier cut into several starts at its first frame; the others count
      // from the video's start.
      const bool last_of_several = part.tier_sheets > 1 && part.index + 1 == part.tier_sheets;
      const long long start = std::llround(part.start * 1000);
      const long long span = std::llround((part.end - part.start) * 1000);
      long long base = last_of_several ? -1 : start;
      if (last_of_several) {
        for (long long t : at) {
          if (t >= start) {
            base = t;
            break;
          }
        }
      }
      ASSERT_GE(base, 0);
      const long long count = static_cast<long long>(part.count);
      for (long long j = 0; j < count; ++j) {
        const std::size_t x = static_cast<std::size_t>(j) * 300;
        // The middle of tile j: base + (j + 1/2) x span / count, compared without rounding.
        const auto before_middle = [&](long long t) { return 2 * (t - base) * count < (2 * j + 1) * span; };
        if (part.tier_tiles > 1 && before_middle(at.back())) ++held;
        long long expected = 0;
        if (part.tier_tiles > 1) {
          for (std::size_t n = 0; n < at.size(); ++n)
            if (before_middle(at[n])) expected = static_cast<long long>(n);
        }
        const int shown = digit(x + 50) * 529 + digit(x + 150) * 23 + digit(x + 250);
        EXPECT_EQ(shown, expected) << "tile " << j;
      }
    }
    // The tiles past the last frame, which show it (above) as every other tile shows its own.
    EXPECT_EQ(held, row.held);
  }
}

// Three hours at one frame a second, small: each frame's three stripes spell its second in base
// 23 (grey levels 16 + 9 x digit), which JPEG keeps well enough to read back from every tile.
// The pass must hold no more for this than for a short clip (one graph over all 91 sheets keeps
// every sheet's picture and encoder to the end: gigabytes), and every tile must show its time.
TEST_F(SpritePasses, ThreeHoursOfSheetsInBoundedMemoryWithEveryTileAtItsTime) {
  constexpr int HOURS_S = 3 * 3600;
  const fs::path clip = root / "videos" / "three-hours.mp4";
  // Every frame written as its three grey levels, widened to stripes of 32 columns without
  // blending: the same pictures an expression filter draws pixel by pixel, at a fraction of the cost.
  std::string levels;
  levels.reserve(HOURS_S * 3);
  for (int t = 0; t < HOURS_S; ++t)
    for (int digit : {t / 529, t / 23 % 23, t % 23}) levels.push_back(static_cast<char>(16 + 9 * digit));
  testkit::TempDir scratch;
  testkit::write_file(scratch / "levels.gray", levels);
  media_test::ffmpeg({"-f",         "rawvideo",
                      "-pix_fmt",   "gray",
                      "-s",         "3x1",
                      "-r",         "1",
                      "-i",         (scratch / "levels.gray").string(),
                      "-vf",        "scale=96:54:flags=neighbor",
                      "-c:v",       "libx264",
                      "-crf",       "4",
                      "-g",         "30",
                      "-pix_fmt",   "yuv420p",
                      clip.string()});
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);

  auto set = ts::sprites_for(data, "/usr/bin/ffmpeg", {"studio", ""}, "three-hours", clip.string(), HOURS_S, false);
  ASSERT_TRUE(set.ok()) << set.error();
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  // The largest child's peak (KiB): a short clip's pass stays near 200 MB.
  EXPECT_LT(after.ru_maxrss, 700L * 1024) << "a sprite run held " << after.ru_maxrss / 1024 << " MiB";

  // The same sheets the plan names: 30 s to 1 s, the denser tiers left out.
  const ts::Plan plan = ts::build_jobs(HOURS_S, false);
  ASSERT_EQ(set->tiers, plan.tiers);
  ASSERT_EQ(set->tiers.size(), 6u);
  std::size_t job = 0;
  std::size_t tiles_read = 0;
  // Four rows through the middle of every sheet, as ffmpeg decodes them (Y plane first); a
  // tier's full sheets in one run, its last sheet in another.
  const auto middle_rows = [](std::vector<std::string> input, std::size_t frames) {
    std::vector<std::string> argv = {"-v", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-frames:v", std::to_string(frames), "-vf", "crop=iw:4:0:44", "-f", "rawvideo", "-"});
    auto r = testkit::run_ffmpeg(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  for (std::size_t t = 0; t < set->tiers.size(); ++t) {
    const auto [interval, sheets] = set->tiers[t];
    ASSERT_EQ(set->files[t].size(), sheets);
    EXPECT_EQ(media_test::probe(set->files[t][0], "v", "height"), "90");
    std::string full_rows;
    if (sheets > 1) {
      std::string pattern = set->files[t][0];
      pattern.replace(pattern.size() - std::string("0.jpg").size(), std::string::npos, "%d.jpg");
      full_rows = middle_rows({"-start_number", "0", "-i", pattern}, sheets - 1);
    }
    const std::string last_rows = middle_rows({"-i", set->files[t].back()}, 1);
    std::size_t full_at = 0;
    for (std::size_t k = 0; k < sheets; ++k, ++job) {
      const ts::Part& part = plan.jobs[job];
      const fs::path sheet = set->files[t][k];
      EXPECT_EQ(sheet.filename(), ts::filename(k, sheets, interval));
      const std::size_t width = part.count * 300;
      const std::size_t frame_bytes = width * 4 * 3 / 2;
      const bool last = k + 1 == sheets;
      const std::string& rows = last ? last_rows : full_rows;
      const std::size_t at = last ? 0 : full_at;
      ASSERT_GE(rows.size(), at + frame_bytes) << sheet << ": not " << part.count << " tiles of 300 x 90";
      if (last) {
        ASSERT_EQ(rows.size(), frame_bytes) << sheet << ": not " << part.count << " tiles of 300 x 90";
      } else {
        full_at += frame_bytes;
      }
      const auto level = [&](std::size_t x) {
        double sum = 0;
        for (std::size_t y = 0; y < 4; ++y)
          for (std::size_t dx = 0; dx < 20; ++dx) sum += static_cast<unsigned char>(rows[at + y * width + x - 10 + dx]);
        return static_cast<int>(std::lround((sum / 80.0 - 16.0) / 9.0));
      };
      const double step = (part.end - part.start) / static_cast<double>(part.count);
      for (std::size_t j = 0; j < part.count; ++j, ++tiles_read) {
        const std::size_t x = j * 300;
        const int shown = level(x + 50) * 529 + level(x + 150) * 23 + level(x + 250);
        // ffmpeg's rate filter gives each tile the last frame that rounds to it: the one just before
        // the middle of the tile's span.
        const double due = part.start + step * (static_cast<double>(j) + 0.5);
        ASSERT_LE(std::fabs(shown - due), 1.0) << sheet.filename() << " tile " << j << " shows " << shown << " s";
      }
    }
    EXPECT_EQ(full_at, full_rows.size()) << "tier " << interval;
  }
  EXPECT_EQ(job, plan.jobs.size());
  EXPECT_EQ(tiles_read, 360u + 720 + 1080 + 2160 + 4320 + 10800);
}

}  // namespace
