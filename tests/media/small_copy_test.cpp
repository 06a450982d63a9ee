// Small upload copies: the rates and limits a duration gives, the encode of real clips made
// with lavfi (540 lines, H.264 + AAC, under the ceiling), the ways it fails, and a rebind during
// an encode, which must never leave a copy of the old source behind.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/cache.hpp"
#include "media/local_originals.hpp"
#include "media/media_fixtures.hpp"
#include "media/originals_fixtures.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::local_originals;
using namespace marlow::originals_test;
using core::Json;

namespace {

TEST(SmallPlan, RatesAndLimitsFollowTheDuration) {
  struct Case {
    double d;
    std::uint64_t audio, first, second, limit;
  };
  const Case cases[] = {
      {100, 128'000, 2'500'000, 1'875'000, 600},
      {3600, 128'000, 730'900, 548'175, 14'400},
      {7200, 128'000, 301'450, 226'087, 28'800},
      {7200.5, 64'000, 365'420, 274'065, 28'802},
      {10'000, 64'000, 245'204, 183'903, 40'000},
      {1e-300, 128'000, 2'500'000, 1'875'000, 600},  // a budget past 64 bits saturates
  };
  for (const auto& c : cases) {
    auto p = plan_small(c.d);
    ASSERT_TRUE(p.ok()) << c.d;
    EXPECT_EQ(p->audio_rate, c.audio) << c.d;
    EXPECT_EQ(p->first_rate, c.first) << c.d;
    EXPECT_EQ(p->second_rate, c.second) << c.d;
    EXPECT_EQ(p->time_limit_s, c.limit) << c.d;
  }
  auto too_long = plan_small(16'804.58);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "too_long");
  EXPECT_TRUE(plan_small(16'804.5).ok());
}

TEST(SmallPlan, ArgumentsNameBothFilesAsFilesAndCapTheRate) {
  const auto args =
      small_args("/c/local-originals/m/source.mov", "/c/local-originals/m/small.1.part.mp4", 730'900, 128'000);
  const auto at = [&](const std::string& flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    EXPECT_NE(it, args.end()) << flag;
    return it == args.end() ? std::string() : *(it + 1);
  };
  EXPECT_EQ(at("-i"), "file:/c/local-originals/m/source.mov");
  EXPECT_EQ(args.back(), "file:/c/local-originals/m/small.1.part.mp4");
  EXPECT_EQ(at("-b:v"), "730900");
  EXPECT_EQ(at("-maxrate"), "913625");
  EXPECT_EQ(at("-bufsize"), "730900");
  EXPECT_EQ(at("-b:a"), "128000");
  EXPECT_EQ(at("-vf"), "scale=-2:'min(540,ih)'");
  EXPECT_EQ(at("-c:v"), "libx264");
  EXPECT_EQ(at("-protocol_whitelist"), "file");
}

class SmallCopy : public ::testing::Test {
 protected:
  testkit::ScopedHome home;
  fs::path root = *cache::cache_root();
  fs::path media = home.home() / "Movies";
  SmallTools tools{"ffmpeg", "ffprobe"};
  Events events;

  void SetUp() override { fs::create_directories(media); }

  Bound bind(const std::string& id, const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    auto b = bind_in(root, id, file.string(), st.st_size, mtime_ms(st), st.st_dev, st.st_ino, {});
    EXPECT_TRUE(b.ok());
    return b.ok() ? *b : Bound{};
  }

  // Starts a make and waits for the end event of that media id after `already` such events.
  Json make_and_wait(const std::string& id, std::size_t already = 0) {
    auto r = small_copy_make(main_caller(), id, tools, sink_to(events));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().sentence);
    return wait_end(id, already);
  }

  Json wait_end(const std::string& id, std::size_t already = 0) {
    return events.wait_for([&](const Json& e) { return e["media_id"] == id; }, already);
  }

  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = home.home() / name;
    testkit::write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  std::vector<fs::path> parts(const std::string& id) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(media_dir(root, id)))
      if (e.path().filename().string().find(".part.") != std::string::npos) out.push_back(e.path());
    return out;
  }
};

TEST_F(SmallCopy, A1080pClipBecomes540LinesOfH264AndAac) {
  const fs::path clip = media_test::make_media(
      media / "talk.mov", {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=3", "-f", "lavfi", "-i", "sine=f=440:d=3",
                           "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"});
  bind("tall", clip);
  const Json end = make_and_wait("tall");
  EXPECT_EQ(end["stage"], "small-copy");
  EXPECT_EQ(end["phase"], "done");
  EXPECT_TRUE(end["code"].is_null());
  const fs::path small = small_path(root, "tall");
  ASSERT_TRUE(fs::exists(small));
  EXPECT_EQ(end["bytes"], fs::file_size(small));
  EXPECT_LE(fs::file_size(small), SMALL_CEILING);
  EXPECT_EQ(media_test::probe(small, "v", "height"), "540");
  EXPECT_EQ(media_test::probe(small, "v", "width"), "960");
  EXPECT_EQ(media_test::probe(small, "v", "codec_name"), "h264");
  EXPECT_EQ(media_test::probe(small, "a", "codec_name"), "aac");
  EXPECT_TRUE(parts("tall").empty());

  auto status = editor_small_copy_status(main_caller(), "tall");
  EXPECT_EQ(*status, (Json{{"ok", true}, {"state", "done"}, {"bytes", fs::file_size(small)}, {"code", nullptr}}));
  auto kept = editor_local_original_status(main_caller(), {"tall"});
  EXPECT_EQ(kept->at("clips")[0]["small_bytes"], fs::file_size(small));

  // The kept original can be registered again for another project.
  auto claim = editor_local_original_claim(main_caller(), "proj-9", "tall");
  ASSERT_TRUE(claim.ok()) << claim.error().sentence;
  EXPECT_EQ(claim->at("ok"), true);
  EXPECT_EQ(claim->at("token").get<std::string>().size(), 32u);
}

TEST_F(SmallCopy, SmallSourcesAreNeverEnlargedAndSoundIsOptionalButPictureIsNot) {
  const fs::path mute = media_test::make_media(media / "mute.mp4", {"-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=1",
                                                                    "-c:v", "libx264", "-preset", "ultrafast"});
  const fs::path tone = media_test::make_tone(media / "tone.m4a", 1);
  bind("mute", mute);
  bind("tone", tone);
  const Json a = make_and_wait("mute");
  EXPECT_EQ(a["phase"], "done");
  EXPECT_EQ(media_test::probe(small_path(root, "mute"), "v", "height"), "240");
  EXPECT_EQ(media_test::probe(small_path(root, "mute"), "a", "codec_name"), "");
  const Json b = make_and_wait("tone");
  EXPECT_EQ(b["phase"], "failed");
  EXPECT_EQ(b["code"], "encode_failed");
  EXPECT_FALSE(fs::exists(small_path(root, "tone")));
  EXPECT_TRUE(parts("tone").empty());
  EXPECT_EQ(*editor_small_copy_status(main_caller(), "tone"),
            (Json{{"ok", true}, {"state", "failed"}, {"bytes", 0}, {"code", "encode_failed"}}));
}

// A playlist kept under a video's name: neither the length probe nor the encoder may open the
// segment it names (the second row forges a length so that the encoder is reached).
TEST_F(SmallCopy, APlaylistNamedAsAVideoNeverOpensWhatItNames) {
  const fs::path segment = media_test::make_media(
      home.home() / "segment.ts", {"-f", "lavfi", "-i", "testsrc=s=64x48:d=2", "-c:v", "libx264", "-f", "mpegts"});
  const fs::path list = media / "list.mp4";
  testkit::write_file(list, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + segment.string() + "\n#EXT-X-ENDLIST\n");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, segment.c_str(), IN_OPEN | IN_ACCESS), 0);
  bind("list", list);
  EXPECT_EQ(make_and_wait("list")["code"], "unreadable");
  tools.ffprobe = script("two.sh", "echo 2.000000").string();
  const Json forged = make_and_wait("list", 1);
  EXPECT_EQ(forged["phase"], "failed");
  EXPECT_EQ(forged["code"], "encode_failed");
  EXPECT_FALSE(fs::exists(small_path(root, "list")));
  EXPECT_TRUE(parts("list").empty());
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the listed segment was opened";
  ::close(watch);
}

TEST_F(SmallCopy, UnusableDurationsAreUnreadable) {
  const fs::path clip = media_test::make_clip(media / "c.mp4", 1);
  bind("probe", clip);
  int n = 0;
  for (const std::string& out :
       std::vector<std::string>{"N/A", "", "0", "-3", "nan", "inf", "0x10", "1e999", "12abc"}) {
    tools.ffprobe = script("probe" + std::to_string(n) + ".sh", "printf '%s\\n' '" + out + "'").string();
    const Json end = make_and_wait("probe", n++);
    EXPECT_EQ(end["code"], "unreadable") << out;
  }
  tools.ffprobe = (home.home() / "no-such-ffprobe").string();
  EXPECT_EQ(make_and_wait("probe", n++)["code"], "unreadable");
  tools.ffprobe = script("long.sh", "echo 16804.58").string();
  EXPECT_EQ(make_and_wait("probe", n++)["code"], "too_long");
}

TEST_F(SmallCopy, CopiesOverTheCeilingEndTooBigAndLeaveNothing) {
  const fs::path clip = media_test::make_clip(media / "c.mp4", 1);
  bind("big", clip);
  testkit::write_file(small_path(root, "big"), "the copy from before");
  tools.ceiling = 100;
  const Json end = make_and_wait("big");
  EXPECT_EQ(end["code"], "too_big");
  EXPECT_EQ(testkit::read_file(small_path(root, "big")), "the copy from before");
  EXPECT_TRUE(parts("big").empty());
}

TEST_F(SmallCopy, AnEncodePastItsLimitIsStoppedWithoutASecondAttempt) {
  const fs::path clip = media_test::make_clip(media / "c.mp4", 1);
  bind("slow", clip);
  // An encoder that never finishes: it records each start, then waits.
  const fs::path starts = home.home() / "starts";
  tools.ffmpeg = script("ffmpeg.sh", "echo start >> '" + starts.string() + "'\nexec sleep 600").string();
  tools.time_limit_s = 1;
  const Json end = make_and_wait("slow");
  EXPECT_EQ(end["code"], "encode_failed");
  EXPECT_EQ(testkit::read_file(starts), "start\n");
}

TEST_F(SmallCopy, ChangedOrMissingOriginalsAreReportedAsSuch) {
  const fs::path clip = media_test::make_clip(media / "c.mp4", 1);
  Bound b = bind("gone", clip);
  testkit::write_file(clip, "replaced");
  EXPECT_EQ(make_and_wait("gone")["code"], "file_changed");
  fs::remove(clip);
  EXPECT_EQ(make_and_wait("gone", 1)["code"], "file_missing");
}

TEST_F(SmallCopy, MakeRefusesUnboundAndBadIdsAndRunsOneEncodeAtATime) {
  auto unbound = small_copy_make(main_caller(), "nothing-here", tools, sink_to(events));
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().code, "not_bound");
  auto bad = small_copy_make(main_caller(), "a/b", tools, sink_to(events));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "bad_id");
  auto caller = small_copy_make(other_caller(), "a", tools, sink_to(events));
  ASSERT_FALSE(caller.ok());
  EXPECT_EQ(caller.error().code, "not_main_window");
  EXPECT_EQ(*editor_small_copy_status(main_caller(), "nothing-here"),
            (Json{{"ok", true}, {"state", "none"}, {"bytes", 0}}));

  const fs::path clip = media_test::make_clip(media / "c.mp4", 1);
  bind("once", clip);
  const fs::path gate = home.home() / "gate";
  tools.ffmpeg = script("ffmpeg.sh", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\nexit 1").string();
  ASSERT_TRUE(small_copy_make(main_caller(), "once", tools, sink_to(events)).ok());
  const auto first = small_job("once");
  ASSERT_TRUE(first);
  auto again = small_copy_make(main_caller(), "once", tools, sink_to(events));
  EXPECT_EQ(*again, (Json{{"ok", true}, {"state", "running"}}));
  EXPECT_EQ(small_job("once")->generation, first->generation);
  EXPECT_EQ(*editor_small_copy_status(main_caller(), "once"),
            (Json{{"ok", true}, {"state", "running"}, {"bytes", 0}, {"code", nullptr}}));
  testkit::write_file(gate, "");
  EXPECT_EQ(wait_end("once")["code"], "encode_failed");
  // After a failure the next make starts afresh.
  tools.ffmpeg = "ffmpeg";
  EXPECT_EQ(make_and_wait("once", 1)["phase"], "done");
}

// A rebind while the old source is encoding stops that encode; whatever the timing, the
// small copy that remains is never one of the old source.
TEST_F(SmallCopy, RebindDuringAnEncodeNeverLeavesACopyOfTheOldSource) {
  const fs::path old_clip = media_test::make_media(
      media / "old.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=8", "-c:v", "libx264", "-preset", "ultrafast"});
  const fs::path new_clip = media_test::make_media(
      media / "new.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=2", "-c:v", "libx264", "-preset", "ultrafast"});
  bind("swap", old_clip);
  ASSERT_TRUE(small_copy_make(main_caller(), "swap", tools, sink_to(events)).ok());
  // Wait until the old encode has its part file, so the rebind lands mid-encode.
  for (int i = 0; i < 2000 && parts("swap").empty() && !fs::exists(small_path(root, "swap")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool mid_encode = !parts("swap").empty();
  bind("swap", new_clip);
  EXPECT_FALSE(small_job("swap"));
  const Json old_end = wait_end("swap");
  if (mid_encode) {
    EXPECT_EQ(old_end["phase"], "failed");
  }
  EXPECT_FALSE(fs::exists(small_path(root, "swap")));
  // The stopped make wrote no row: status answers from the (absent) file.
  EXPECT_EQ(editor_small_copy_status(main_caller(), "swap")->at("state"), "none");

  EXPECT_EQ(make_and_wait("swap", 1)["phase"], "done");
  EXPECT_EQ(media_test::probe(small_path(root, "swap"), "v", "height"), "360");
  EXPECT_TRUE(parts("swap").empty());
}

TEST_F(SmallCopy, ForgetDuringAnEncodeStopsItAndLeavesNoFolder) {
  const fs::path clip = media_test::make_clip(media / "c.mp4", 1);
  bind("fg", clip);
  const fs::path started = home.home() / "started";
  tools.ffmpeg = script("ffmpeg.sh", "touch '" + started.string() + "'\nexec sleep 600").string();
  ASSERT_TRUE(small_copy_make(main_caller(), "fg", tools, sink_to(events)).ok());
  for (int i = 0; i < 2000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(editor_local_original_forget(main_caller(), "fg").ok());
  // The encoder's group was killed: the make ends long before the sleeper would.
  EXPECT_EQ(wait_end("fg")["code"], "encode_failed");
  EXPECT_FALSE(fs::exists(media_dir(root, "fg")));
  EXPECT_EQ(editor_small_copy_status(main_caller(), "fg")->at("state"), "none");
  EXPECT_TRUE(fs::exists(clip));
}

}  // namespace

namespace {

TEST_F(SmallCopy, QuitStopsEveryRunningEncoder) {
  const fs::path clip = media_test::make_clip(media / "c.mp4", 1);
  bind("q1", clip);
  bind("q2", clip);
  const fs::path started = home.home() / "started";
  tools.ffmpeg = script("ffmpeg.sh", "echo x >> '" + started.string() + "'\nexec sleep 600").string();
  ASSERT_TRUE(small_copy_make(main_caller(), "q1", tools, sink_to(events)).ok());
  ASSERT_TRUE(small_copy_make(main_caller(), "q2", tools, sink_to(events)).ok());
  for (int i = 0; i < 2000 && (!fs::exists(started) || testkit::read_file(started).size() < 4); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Both encoders have registered their groups once their rows name them.
  for (int i = 0; i < 2000 && (small_job("q1")->group == 0 || small_job("q2")->group == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop_small_copies();
  EXPECT_EQ(wait_end("q1")["code"], "encode_failed");
  EXPECT_EQ(wait_end("q2")["code"], "encode_failed");
}

}  // namespace
