// The Studio's waveform peaks of a local file, read natively whatever the file's size: the sound
// of a real recording (loud, then silent) lands in the right buckets, and a path that is no
// regular file is refused before any decoder opens it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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
  std::filesystem::create_symlink(clip, dir / "link.mp4");
  std::filesystem::create_symlink(dir / "pipe", dir / "link-to-pipe");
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
      // The name before the NUL is the clip: the part after it must not be dropped unseen.
      {clip.string() + std::string("\0.txt", 5), 100, "NUL"},
      {(dir / "link.mp4").string(), 100, "a link"},
      {(dir / "link-to-pipe").string(), 100, "a link"},
      {clip.string(), 0, "peak_count"},
      {clip.string(), ~std::uint64_t{0}, "peak_count"},
  };
  for (const auto& r : rows) {
    auto refused = studio::studio_peaks(r.path, r.count);
    ASSERT_FALSE(refused) << r.path;
    EXPECT_NE(refused.error().find(r.why), std::string::npos) << r.path << ": " << refused.error();
  }
}

// A FIFO renamed over the file again and again while the Studio draws it: every call answers, with
// the clip's peaks or a refusal, and none reads the FIFO (a FIFO opened for reading would wait for
// a writer for ever; here a helper lets such a read end at once, so it shows as a decode error).
TEST(StudioPeaks, a_fifo_swapped_in_under_the_name_is_refused_never_read) {
  testkit::TempDir dir;
  const auto clip = dir / "clip.wav";
  media_test::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=0.2:r=8000", clip.string()});
  const auto named = dir / "take.wav";
  std::filesystem::copy_file(clip, named);
  std::filesystem::create_directory(dir / "fifos");

  constexpr int FIFOS = 64;
  for (int i = 0; i < FIFOS; ++i) ASSERT_EQ(::mkfifo((dir / "fifos" / std::to_string(i)).c_str(), 0600), 0);

  std::atomic<bool> done{false};
  // Swaps a hard link of the clip and a hard link of one of the FIFOs over the name, by rename.
  std::thread swapper([&] {
    for (int round = 0; !done; ++round) {
      const auto tmp = dir / "tmp";
      std::filesystem::remove(tmp);
      if (round % 2 == 0) {
        ::link(clip.c_str(), tmp.c_str());
      } else {
        ::link((dir / "fifos" / std::to_string((round / 2) % FIFOS)).c_str(), tmp.c_str());
      }
      ::rename(tmp.c_str(), named.c_str());
    }
  });
  // Lets any reader waiting on a FIFO go on: a writer comes and goes, and the reader sees the end.
  std::thread releaser([&] {
    while (!done) {
      for (int i = 0; i < FIFOS; ++i) {
        const int fd = ::open((dir / "fifos" / std::to_string(i)).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      std::this_thread::yield();
    }
  });

  std::vector<std::string> answers;
  for (int i = 0; i < 200; ++i) {
    auto got = studio::studio_peaks(named.string(), 50);
    if (got) continue;
    answers.push_back(got.error());
  }
  done = true;
  swapper.join();
  releaser.join();
  for (const auto& a : answers) EXPECT_NE(a.find("not a regular file"), std::string::npos) << a;
}
