// A fetched source keeps the extension of its address, so "source.mp4" may hold an HLS playlist, a
// DASH manifest or an ffconcat script that names a local file. The cache's picture passes must
// read such a file as no media: each row checks the refusal, that nothing is kept, and (through
// an inotify watch) that the named local file is never opened.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include "cache/timeline_sprites.hpp"
#include "cache/video_cache.hpp"
#include "cache_fixture.hpp"
#include "media/media_fixtures.hpp"

using namespace marlow;
namespace fs = std::filesystem;

namespace {

class FetchedMedia : public cache_test::CacheFixture {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    folder = root / "sources" / "fetched";
    fs::create_directories(folder);
    // The local media a hostile list names: one outside the cache by absolute path, and one
    // beside the script (an ffconcat script only names files relative to itself).
    media_test::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=2:s=64x48", "-c:v", "libx264", "-f", "mpegts",
                        (outside / "secret.ts").string()});
    fs::copy_file(outside / "secret.ts", folder / "secret.ts");
  }

  struct Row {
    const char* kind;
    std::string text;
  };
  std::vector<Row> rows() const {
    const std::string secret = (outside / "secret.ts").string();
    return {
        {"hls", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + secret + "\n#EXT-X-ENDLIST\n"},
        {"dash",
         "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
         "mediaPresentationDuration=\"PT2S\" minBufferTime=\"PT1S\" "
         "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\"><Period><AdaptationSet "
         "mimeType=\"video/mp2t\"><Representation id=\"1\" bandwidth=\"1000\"><BaseURL>" +
             secret + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n"},
        {"ffconcat", "ffconcat version 1.0\nfile secret.ts\n"},
    };
  }

  // Watches both copies of the named file; `opened` says whether either was opened since.
  struct Watch {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    Watch(const std::vector<fs::path>& files) {
      EXPECT_GE(fd, 0);
      for (const auto& f : files) EXPECT_GE(::inotify_add_watch(fd, f.c_str(), IN_OPEN | IN_ACCESS), 0) << f;
    }
    ~Watch() { ::close(fd); }
    bool opened() const {
      char events[4096];
      return ::read(fd, events, sizeof events) > 0;
    }
  };

  fs::path folder;
  testkit::TempDir outside;
};

TEST_F(FetchedMedia, ThumbnailsAndSpritesReadAListNamedAsAVideoAsNoMedia) {
  // The guard of each row: a real video under the same name is read.
  media_test::ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=d=2:s=64x48", "-pix_fmt", "yuv420p", (folder / "real.mp4").string()});
  ASSERT_TRUE(
      video_cache::thumbnail_for(data, "/usr/bin/ffmpeg", {"studio", ""}, "real", (folder / "real.mp4").string(), 64));

  for (const auto& row : rows()) {
    const fs::path source = folder / row.kind / "source.mp4";
    fs::create_directories(source.parent_path());
    testkit::write_file(source, row.text);
    if (std::string(row.kind) == "ffconcat") fs::copy_file(folder / "secret.ts", source.parent_path() / "secret.ts");
    std::vector<fs::path> watched = {outside / "secret.ts", folder / "secret.ts"};
    if (fs::exists(source.parent_path() / "secret.ts")) watched.push_back(source.parent_path() / "secret.ts");
    const Watch watch(watched);

    const std::string key = std::string("page-") + row.kind;
    auto thumb = video_cache::thumbnail_for(data, "/usr/bin/ffmpeg", {"studio", ""}, key, source.string(), 64);
    ASSERT_FALSE(thumb.ok()) << row.kind;
    EXPECT_EQ(thumb.error(), "not media: source.mp4 is a playlist, a manifest or a list of other files") << row.kind;
    EXPECT_FALSE(fs::exists(video_cache::video_dir(root, key) / "thumbnail.png")) << row.kind;

    for (const bool coarse : {true, false}) {
      auto sprites =
          timeline_sprites::sprites_for(data, "/usr/bin/ffmpeg", {"studio", ""}, key, source.string(), 2, coarse);
      ASSERT_FALSE(sprites.ok()) << row.kind;
      EXPECT_EQ(sprites.error(), "not media: source.mp4 is a playlist, a manifest or a list of other files")
          << row.kind;
    }
    const fs::path sheets = root / "sprites" / cache::hash_key(key);
    EXPECT_FALSE(fs::exists(sheets / "sprites.json")) << row.kind;
    EXPECT_FALSE(fs::exists(sheets / "sprite.jpg")) << row.kind;
    EXPECT_FALSE(watch.opened()) << row.kind << ": the file the list names was opened";
  }
}

}  // namespace
