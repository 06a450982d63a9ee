// Video thumbnails made with ffmpeg from videos the test makes; the tool's failures through
// small stand-in programs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cache/video_cache.hpp"
#include "cache_fixture.hpp"
#include "media/media_fixtures.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

// Checks how video_cache::thumbnail_for makes, keeps and refuses thumbnails. SetUp makes one real
// two-second 320x180 video under the cache root, and most tests ask for its thumbnail through ask,
// which passes on either the real ffmpeg or a script from fake_tool. A thumbnail lands as
// thumbnail.png in the folder of its key, so a test that reuses a key meets whatever the earlier
// request left there.
class Thumbnails : public cache_test::CacheFixture {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    video = root / "videos" / "clip 100%.mov";
    fs::create_directories(video.parent_path());
    media_test::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=2:s=320x180:r=25", "-pix_fmt", "yuv420p", video.string()});
  }

  core::Result<audio_cache::SourceResult> ask(const std::string& key, std::optional<std::uint32_t> size,
                                              const fs::path& ffmpeg = "/usr/bin/ffmpeg",
                                              const std::string& window = "studio") {
    return video_cache::thumbnail_for(data, ffmpeg, core::Caller{window, ""}, key, video.string(), size);
  }

  // A stand-in for ffmpeg: a shell script with the given body.
  fs::path fake_tool(const std::string& body) {
    const fs::path p = bin.path() / "ffmpeg";
    testkit::write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  fs::path video;
  testkit::TempDir bin;
};

// The video is 16:9, so the height follows from the width: 64 gives 36 and 2048 gives 1152, while
// 300 would give 168.75 and comes out as 168. Sizes outside 64 to 2048 are pulled to the nearer
// bound, and no size at all means 512.
TEST_F(Thumbnails, TheLongestSideIsTheClampedSize) {
  const std::vector<std::tuple<std::optional<std::uint32_t>, std::string, std::string>> rows = {
      {10u, "64", "36"}, {5000u, "2048", "1152"}, {std::nullopt, "512", "288"}, {300u, "300", "168"}};
  int n = 0;
  for (const auto& [size, width, height] : rows) {
    const std::string key = "clip-" + std::to_string(n++);
    auto r = ask(key, size);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->hit);
    const fs::path thumb = video_cache::video_dir(root, key) / "thumbnail.png";
    EXPECT_EQ(r->path, thumb.string());
    EXPECT_EQ(r->bytes, fs::file_size(thumb));
    EXPECT_EQ(media_test::probe(thumb, "v", "width"), width);
    EXPECT_EQ(media_test::probe(thumb, "v", "height"), height);
    EXPECT_FALSE(fs::exists(video_cache::video_dir(root, key) / ".thumb-tmp"));
  }
}

TEST_F(Thumbnails, AKeptThumbnailIsAnsweredWithoutTheToolAndAnEmptyOneIsRemade) {
  auto made = ask("k", 128);
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string bytes = testkit::read_file(made->path);
  // A tool path that can't be run shows that the kept file answers alone. The size isn't compared
  // either: asking for 2000 returns the 128-pixel picture unchanged.
  auto kept = ask("k", 2000, "/nonexistent/ffmpeg");
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_TRUE(kept->hit);
  EXPECT_EQ(kept->bytes, bytes.size());
  EXPECT_EQ(testkit::read_file(kept->path), bytes);

  testkit::write_file(made->path, "");
  auto remade = ask("k", 128);
  ASSERT_TRUE(remade.ok()) << remade.error();
  EXPECT_FALSE(remade->hit);
  EXPECT_GT(remade->bytes, 0u);
}

TEST_F(Thumbnails, TheToolsFailuresNameTheToolAndLeaveNoWorkingFolder) {
  struct Row {
    std::string body;
    std::string error;
  };
  // Three ways to fail: an exit code with a message on standard error, death by a signal, which
  // leaves no exit code to report, and exit code 0 without the output file.
  const std::vector<Row> rows = {
      {"echo 'no such codec' >&2; exit 1", "ffmpeg failed (exit Some(1)): no such codec\n"},
      {"kill -9 $$", "ffmpeg failed (exit None): "},
      {"exit 0", "ffmpeg didn't write expected output"},
  };
  for (const auto& row : rows) {
    auto r = ask("fail", std::nullopt, fake_tool(row.body));
    ASSERT_FALSE(r.ok()) << row.body;
    EXPECT_EQ(r.error(), row.error);
    EXPECT_FALSE(fs::exists(video_cache::video_dir(root, "fail") / ".thumb-tmp"));
    EXPECT_FALSE(fs::exists(video_cache::video_dir(root, "fail") / "thumbnail.png"));
  }
  auto missing_tool = ask("fail", std::nullopt, bin.path() / "none");
  EXPECT_EQ(missing_tool.error().rfind("ffmpeg spawn: ", 0), 0u) << missing_tool.error();

  // The output is looked for under the video's whole name plus ".png".
  const fs::path seen = bin.path() / "args.txt";
  // The script takes its last argument as the output, notes it, strips the "file:" prefix and
  // writes three bytes there. The space and the percent sign have to arrive unchanged, and the
  // bytes are kept although they are no picture.
  auto named = ask("named", std::nullopt,
                   fake_tool("for a in \"$@\"; do last=\"$a\"; done\nprintf '%s' \"$last\" > '" + seen.string() +
                             "'\nprintf png > \"${last#file:}\""));
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(testkit::read_file(seen),
            "file:" + (video_cache::video_dir(root, "named") / ".thumb-tmp" / "clip 100%.mov.png").string());
  EXPECT_EQ(testkit::read_file(named->path), "png");
}

TEST_F(Thumbnails, RefusalsComeBeforeAnythingIsMade) {
  testkit::TempDir outside;
  const fs::path elsewhere = outside / "x.mp4";
  testkit::write_file(elsewhere, "not even a video");
  auto main = video_cache::thumbnail_for(data, "/usr/bin/ffmpeg", {"main", ""}, "m", elsewhere.string(), std::nullopt);
  EXPECT_EQ(main.error(), "not a cached media file");
  EXPECT_FALSE(fs::exists(root / "videos" / cache::hash_key("m")));

  // Opening a FIFO for reading blocks until a writer comes, so it has to be turned down by its
  // kind, as the folder below is.
  const fs::path fifo = root / "videos" / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {fifo, root / "videos" / "gone.mp4", root / "videos"}) {
    auto r = video_cache::thumbnail_for(data, "/usr/bin/ffmpeg", {"studio", ""}, "x", p.string(), std::nullopt);
    EXPECT_EQ(r.error(), "video not found at " + p.string());
  }
}

}  // namespace
