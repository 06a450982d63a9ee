// The Studio's waveform peaks of a local file, read natively whatever the file's size: the sound
// of a real recording (loud, then silent) lands in the right buckets, and a path that is no
// regular file is refused before any decoder opens it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "media/media_fixtures.hpp"
#include "studio/studio_peaks.hpp"

using namespace marlow;

TEST(StudioPeaks, a_recording_with_picture_gives_its_sound_in_buckets_and_non_files_are_refused) {
  testkit::TempDir dir;
  // Two seconds of picture with noise and a tone for the first second, silence after, in the
  // container and codecs a phone writes.
  const auto clip = dir / "take one.mp4";
  media_test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=d=2:s=160x90:r=25", "-f", "lavfi", "-i",
                      "aevalsrc=if(lt(t\\,1)\\,0.3*sin(2*PI*300*t)+0.3*(random(0)*2-1)\\,0)|0:s=48000:d=2", "-c:v",
                      "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip.string()});
  auto got = studio::studio_peaks(clip.string(), 100);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->peak_count, 100u);
  ASSERT_GE(got->peaks.size(), 1u);
  ASSERT_EQ(got->peaks[0].size(), 100u);
  EXPECT_NEAR(got->duration_s, 2.0, 0.1);
  for (int i = 5; i < 45; ++i) EXPECT_GT(got->peaks[0][i], 0.3f) << "bucket " << i;
  for (int i = 55; i < 95; ++i) EXPECT_LT(got->peaks[0][i], 0.02f) << "bucket " << i;

  ::mkfifo((dir / "pipe").c_str(), 0600);
  std::filesystem::create_directory(dir / "folder");
  struct Row {
    std::string path;
    std::uint64_t count;
    const char* why;
  };
  const std::vector<Row> rows = {
      {"take one.mp4", 100, "not named by a full path"},
      {(dir / "pipe").string(), 100, "not a regular file"},
      {(dir / "folder").string(), 100, "not a regular file"},
      {"/dev/zero", 100, "not a regular file"},
      {(dir / "gone.mp4").string(), 100, "not there any more"},
      {"", 100, "not named by a full path"},
      {clip.string(), 0, "peak_count"},
      {clip.string(), ~std::uint64_t{0}, "peak_count"},
  };
  for (const auto& r : rows) {
    auto refused = studio::studio_peaks(r.path, r.count);
    ASSERT_FALSE(refused) << r.path;
    EXPECT_NE(refused.error().find(r.why), std::string::npos) << r.path << ": " << refused.error();
  }
}
