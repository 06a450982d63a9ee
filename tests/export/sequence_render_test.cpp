// The framed sequence render on real media made with lavfi: the canvas rule, retiming, layer
// order, fades and letterbox bars, length and sync, each output read back with ffprobe/ffmpeg.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "av/av_module.hpp"
#include "core/temp_dir.hpp"
#include "export/export_encode.hpp"
#include "export/fake_caption_pass.hpp"
#include "media/media_fixtures.hpp"
#include "sequence_render/sequence_render.hpp"
#include "support/testkit.hpp"

namespace marlow::export_encode {
namespace {

namespace fs = std::filesystem;
using media_test::ffprobe_text;
using media_test::make_media;

// Y, U and V of each picture averaged over a region (x, y, w, h in pixels; w 0: the whole frame).
std::vector<std::array<int, 3>> means(const fs::path& file, int x = 0, int y = 0, int w = 0, int h = 0) {
  // The trailing comma joins the crop to the scale that follows, and with w 0 the chain simply
  // starts at the scale. The crop must come first, because after the scale there is only one pixel
  // left.
  const std::string crop = w > 0 ? fmt::format("crop={}:{}:{}:{},", w, h, x, y) : "";
  // Area scaling to 1x1 averages the region, and yuv444p keeps one sample per plane, so each
  // picture leaves ffmpeg as three raw bytes. A 2 s film at 10 fps gives 60 bytes and 20 entries,
  // which is why the tests use the size of this vector as the picture count.
  const auto r = testkit::run_ffmpeg({"-v", "error", "-i", "file:" + file.string(), "-vf",
                                      crop + "scale=1:1:flags=area,format=yuv444p", "-f", "rawvideo", "-"});
  // A non-void function cannot use ASSERT, so a failed ffmpeg is recorded here and the function
  // goes on. The caller may then get an empty vector, so check the size before indexing.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::array<int, 3>> out;
  for (std::size_t i = 0; i + 3 <= r.out.size(); i += 3) {
    out.push_back({static_cast<unsigned char>(r.out[i]), static_cast<unsigned char>(r.out[i + 1]),
                   static_cast<unsigned char>(r.out[i + 2])});
  }
  return out;
}

std::string size_of(const fs::path& file) {
  // The csv options put an x between the values and drop the section name, so the answer reads
  // like 1920x1080 and can be compared as text.
  return ffprobe_text(file, {"-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=s=x:p=0"});
}

double seconds_of(const fs::path& file, const std::string& stream) {
  const std::string d =
      ffprobe_text(file, {"-select_streams", stream, "-show_entries", "stream=duration", "-of", "default=nw=1:nk=1"});
  // A stream that is absent or has no known duration becomes -1, which is outside the tolerances
  // the tests use, so the check fails with a message instead of std::stod throwing on text that is
  // no number.
  return d.empty() || d == "N/A" ? -1 : std::stod(d);
}

// GoogleTest builds a new fixture for each test, so each test has its own folder and the fixed
// file names below cannot meet those of another test.
struct SequenceRender : ::testing::Test {
  testkit::TempDir dir;
  fs::path at(const std::string& name) const { return dir.path() / name; }
  Output out(const std::string& name) const { return Output{at(name).string(), true, true}; }

  // A still colour (lavfi colour name) at a size, 10 fps.
  fs::path colour(const std::string& name, const std::string& c, int w, int h, double seconds = 1,
                  const std::string& format = "yuv420p") {
    // The low crf keeps the encoded colour close to the one asked for, so the tolerances of a few
    // levels in the tests measure the render and not this fixture. At 10 fps, -g 10 allows at most
    // one second between key frames.
    return make_media(
        at(name), {"-f", "lavfi", "-i", fmt::format("color=c={}:s={}x{}:r=10:d={},format={}", c, w, h, seconds, format),
                   "-c:v", "libx264", "-crf", "4", "-g", "10"});
  }
  // The name is fixed, so a test calls this once and shares the file among its renders; a second
  // length in the same test would need a second name.
  fs::path wav(double seconds) {
    return make_media(at("mix.wav"),
                      {"-f", "lavfi", "-i", "sine=f=440:d=" + std::to_string(seconds), "-c:a", "pcm_s16le"});
  }
  // A plan that cannot be read is recorded with its text, and an empty Plan is returned so the
  // caller never dereferences a failed result. The test carries on, so later failures may only be
  // consequences of this one.
  sequence_render::Plan plan(const std::string& text) {
    auto p = sequence_render::read_plan(text);
    EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error());
    return p ? *p : sequence_render::Plan{};
  }
  // Source seconds run from `in` to `out`, and timeline seconds from `at` for `length`. Speed is
  // not written down; it follows from the two spans: 0 to 4 shown in a length of 2 is double
  // speed. The path goes through Json so quotes and backslashes in it are escaped, and the doubled
  // braces are fmt's way to write a literal one.
  static std::string segment(const fs::path& path, double in, double out, double at, double length, int layer) {
    return fmt::format(R"({{"path":{},"srcIn":{},"srcOut":{},"at":{},"length":{},"layer":{}}})",
                       core::Json(path.string()).dump(), in, out, at, length, layer);
  }
};

TEST_F(SequenceRender, CanvasFollowsTheFirstFileOrTheShape) {
  const fs::path wide = colour("wide.mp4", "blue", 1920, 1080, 0.3);
  // The odd size needs yuv444p, since x264 refuses odd dimensions in 4:2:0, where a chroma sample
  // covers two pixels each way.
  const fs::path odd = colour("odd.mp4", "blue", 1081, 607, 0.3, "yuv444p");
  const fs::path stored = colour("stored.mp4", "blue", 1920, 1080, 0.3);
  // Stream copy leaves the coded picture at 1920x1080 and changes only how it is to be shown, as a
  // phone held upright would record it.
  media_test::ffmpeg({"-i", stored.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", at("phone.mp4").string()});
  // Makes sure this ffmpeg really wrote the rotation. Without it the phone row would be an
  // ordinary landscape file, and its failure would point at the render instead of at the fixture.
  ASSERT_FALSE(ffprobe_text(at("phone.mp4"), {"-select_streams", "v:0", "-show_entries", "stream_side_data=rotation",
                                              "-of", "default=nw=1:nk=1"})
                   .empty());
  const fs::path mix = wav(0.3);
  struct Row {
    const char* why;
    fs::path file;
    std::string aspect;
    std::string size;
  };
  // The shapes keep the file's height and cut the width: 4:5 of 1080 is 864, and 9:16 is 607.5,
  // which comes down to the even 606. The odd file loses one pixel each way, 1081x607 to 1080x606.
  // Each aspect text starts with a comma because it is spliced in after the duration.
  const std::vector<Row> rows = {
      {"1080p as it is", wide, "", "1920x1080"},
      {"a quarter-turned file stands upright", at("phone.mp4"), "", "1080x1920"},
      {"an odd size rounds down to even", odd, "", "1080x606"},
      {"4:5 never asks for more height than the file has", wide, R"(,"aspect":"4:5")", "864x1080"},
      {"9:16 from 1080p", wide, R"(,"aspect":"9:16")", "606x1080"},
  };
  int n = 0;
  for (const Row& row : rows) {
    const auto p =
        plan(R"({"segments":[)" + segment(row.file, 0, 0.3, 0, 0.3, 0) + R"(],"duration":0.3)" + row.aspect + "}");
    const std::string name = "canvas" + std::to_string(n++) + ".mp4";
    auto done = mux_sequence_framed(p, mix.string(), out(name));
    ASSERT_TRUE(done) << row.why << ": " << done.error();
    EXPECT_EQ(size_of(at(name)), row.size) << row.why;
    EXPECT_EQ(fmt::format("{}x{}", done->width, done->height), row.size) << row.why;
    // The turn has to be drawn into the pixels once. Rotation data left on the output as well
    // would make a player turn the upright picture again.
    EXPECT_TRUE(ffprobe_text(at(name), {"-select_streams", "v:0", "-show_entries", "stream_side_data=rotation", "-of",
                                        "default=nw=1:nk=1"})
                    .empty())
        << row.why << ": the canvas is drawn upright";
    // Blue all over: the picture covers the canvas in every shape.
    const auto m = means(at(name));
    ASSERT_FALSE(m.empty()) << row.why;
    // Blue has a U of about 240 and black has 128, and this is the mean of the whole picture. Bars
    // over a little more than a third of the canvas would pull it under 200.
    EXPECT_GT(m.back()[1], 200) << row.why;
  }
}

TEST_F(SequenceRender, DoubleSpeedShowsFourSecondsInTwo) {
  // Luma serves as a clock: it rises by 40 a second, or 4 per source picture, from 20 to 176 at
  // the last one, so a picture's brightness tells which source moment it shows.
  const fs::path ramp =
      make_media(at("ramp.mp4"), {"-f", "lavfi", "-i", "nullsrc=s=64x64:r=10:d=4,geq=lum='20+40*T':cb=128:cr=128",
                                  "-c:v", "libx264", "-crf", "4", "-g", "10"});
  const fs::path mix = wav(2);
  const auto p = plan(R"({"segments":[)" + segment(ramp, 0, 4, 0, 2, 0) + R"(],"duration":2})");
  auto done = mux_sequence_framed(p, mix.string(), out("fast.mp4"));
  ASSERT_TRUE(done) << done.error();
  const auto m = means(at("fast.mp4"));
  ASSERT_EQ(m.size(), 20u);
  // Output frame j shows the source at 2j/10 s: luma 20 + 40 × 0.2 j.
  for (std::size_t j = 0; j < m.size(); ++j) EXPECT_NEAR(m[j][0], 20 + 8.0 * j, 5) << "frame " << j;
  EXPECT_NEAR(seconds_of(at("fast.mp4"), "v:0"), 2, 0.05);
  EXPECT_NEAR(seconds_of(at("fast.mp4"), "a:0"), 2, 0.05);

  // The same source at normal speed in a later slot shows its own first two seconds.
  const auto q = plan(R"({"segments":[)" + segment(ramp, 1, 3, 1, 2, 0) + R"(],"duration":3})");
  // The mix lasts 2 s and this plan 3 s. The 30 pictures expected below show that the plan sets
  // the length and that a shorter sound does not cut the film.
  ASSERT_TRUE(mux_sequence_framed(q, mix.string(), out("slot.mp4")));
  const auto s = means(at("slot.mp4"));
  ASSERT_EQ(s.size(), 30u);
  // 16 is black in limited-range video, not 0, so empty timeline is compared with 16 throughout
  // these tests.
  for (std::size_t j = 0; j < 10; ++j) EXPECT_NEAR(s[j][0], 16, 3) << "black before the picture, frame " << j;
  // The segment starts at source second 1 in a slot that also starts at second 1, so frame 10
  // expects luma 60 and frame 20 expects 100. The loop starts at 10, which keeps the unsigned j -
  // 10 from wrapping.
  for (std::size_t j = 10; j < 30; ++j) EXPECT_NEAR(s[j][0], 20 + 40 * (1 + (j - 10) / 10.0), 5) << "frame " << j;
}

TEST_F(SequenceRender, LayerOneIsDrawnOverLayerZero) {
  const fs::path blue = colour("blue.mp4", "blue", 64, 64);
  const fs::path red = colour("red.mp4", "red", 64, 64);
  const fs::path mix = wav(1);
  // Layer 0 starts first; the later picture on layer 1 is the one seen.
  const auto p = plan(R"({"segments":[)" + segment(blue, 0, 1, 0, 1, 0) + "," + segment(red, 0, 0.5, 0.5, 0.5, 1) +
                      R"(],"duration":1})");
  ASSERT_TRUE(mux_sequence_framed(p, mix.string(), out("layers.mp4")));
  const auto m = means(at("layers.mp4"));
  ASSERT_EQ(m.size(), 10u);
  // Frame 2 is at 0.2 s, before red starts at 0.5 s, and frame 8 is at 0.8 s, well after it.
  // Frames beside the change are left out.
  EXPECT_GT(m[2][1], 200) << "blue alone";
  EXPECT_GT(m[8][2], 200) << "red over blue";
  // High V alone would not show that red hides blue. Blue's U of about 240 must be gone too: red's
  // is about 90, while an even mix of the two would stay near 165.
  EXPECT_LT(m[8][1], 128) << "red over blue";
}

TEST_F(SequenceRender, FadesBlendAndLetterboxBarsFadeWithThePicture) {
  const fs::path dark = make_media(
      at("dark.mp4"),
      {"-f", "lavfi", "-i", "color=c=0x141414:s=160x90:r=10:d=2,format=yuv420p", "-c:v", "libx264", "-crf", "4"});
  const fs::path light = make_media(
      at("light.mp4"),
      {"-f", "lavfi", "-i", "color=c=0xdcdcdc:s=160x90:r=10:d=2,format=yuv420p", "-c:v", "libx264", "-crf", "4"});
  const fs::path tall = make_media(
      at("tall.mp4"),
      {"-f", "lavfi", "-i", "color=c=0xdcdcdc:s=90x160:r=10:d=2,format=yuv420p", "-c:v", "libx264", "-crf", "4"});
  const fs::path mix = wav(2);
  // The ramp takes the upper picture's opacity from 0 to 1 over seconds 0 to 2. At 10 fps frame j
  // therefore has opacity j/20: 0 at frame 0, 0.5 at frame 10 and 0.95 at frame 19.
  const auto fade = plan(R"({"segments":[)" + segment(dark, 0, 2, 0, 2, 0) + "," + segment(light, 0, 2, 0, 2, 1) +
                         R"(],"ramps":[[1,0,1,0,2]],"duration":2})");
  ASSERT_TRUE(mux_sequence_framed(fade, mix.string(), out("fade.mp4")));
  const auto f = means(at("fade.mp4"));
  ASSERT_EQ(f.size(), 20u);
  // The expected levels are measured from the encoded fixtures rather than worked out from the hex
  // colours, so the colour conversion and encoding loss of the inputs do not count against the
  // render.
  const int dark_y = means(dark)[0][0], light_y = means(light)[0][0];
  EXPECT_NEAR(f[0][0], dark_y, 4) << "the fade starts from the bottom layer";
  EXPECT_NEAR(f[10][0], (dark_y + light_y) / 2.0, 5) << "half and half midway";
  EXPECT_GT(f[19][0], light_y - 16) << "nearly the top layer at the end";

  // A portrait picture fading in over a landscape one: its bars are black at its opacity, so the
  // bars' region darkens as the picture comes in instead of showing the bottom layer whole.
  const auto boxed = plan(R"({"segments":[)" + segment(light, 0, 2, 0, 2, 0) + "," + segment(tall, 0, 2, 0, 2, 1) +
                          R"(],"ramps":[[1,0,1,0,2]],"duration":2})");
  ASSERT_TRUE(mux_sequence_framed(boxed, mix.string(), out("boxed.mp4")));
  // The tall picture, 90x160, fits the 160x90 canvas at about 51 pixels wide, which leaves bars of
  // about 55 on each side. Columns 0 to 39 thus lie wholly in the left bar, and columns 70 to 89,
  // read next, wholly in the picture. Changing the fixture sizes means moving both regions.
  const auto bars = means(at("boxed.mp4"), 0, 0, 40, 90);
  const auto middle = means(at("boxed.mp4"), 70, 0, 20, 90);
  ASSERT_EQ(bars.size(), 20u);
  EXPECT_NEAR(bars[10][0], (light_y + 16) / 2.0, 6) << "bars at half opacity midway";
  // At frame 19 the opacity is 0.95, so a twentieth of the bottom layer's light above black is
  // left: with a light luma of about 205 that is 16 + 189 x 0.05, about 25.
  EXPECT_NEAR(bars[19][0], 16 + (light_y - 16) * 0.05, 8) << "bars nearly black at the end";
  EXPECT_NEAR(middle[10][0], light_y, 6) << "light over light stays light";
  // Without a fade the same picture is letterboxed over the bottom layer, which shows through.
  const auto still = plan(R"({"segments":[)" + segment(light, 0, 2, 0, 2, 0) + "," + segment(tall, 0, 2, 0, 2, 1) +
                          R"(],"duration":2})");
  ASSERT_TRUE(mux_sequence_framed(still, mix.string(), out("still.mp4")));
  EXPECT_NEAR(means(at("still.mp4"), 0, 0, 40, 90)[10][0], light_y, 6);
}

TEST_F(SequenceRender, LengthAndSoundFollowThePlan) {
  const fs::path pic = colour("pic.mp4", "blue", 64, 64, 3);
  const fs::path mix = wav(5);
  // Three lengths compete here: a 3 s file of which one second is used, a 5 s sound and a 2.5 s
  // plan. The picture fills 0.5 to 1.5 s, which is frames 5 to 14, with black on both sides;
  // frames 2, 10 and 20 sample each part away from its edges.
  const auto p = plan(R"({"segments":[)" + segment(pic, 0, 1, 0.5, 1, 0) + R"(],"duration":2.5})");
  auto done = mux_sequence_framed(p, mix.string(), out("len.mp4"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_DOUBLE_EQ(done->seconds, 2.5);
  EXPECT_NEAR(seconds_of(at("len.mp4"), "v:0"), 2.5, 0.05);
  EXPECT_NEAR(seconds_of(at("len.mp4"), "a:0"), 2.5, 0.05) << "a longer WAV stops with the picture";
  const auto m = means(at("len.mp4"));
  ASSERT_EQ(m.size(), 25u);
  EXPECT_NEAR(m[2][0], 16, 3) << "black before the picture";
  EXPECT_GT(m[10][1], 200) << "the picture in its slot";
  EXPECT_NEAR(m[20][0], 16, 3) << "black after it";
}

TEST_F(SequenceRender, RefusesBadInputsBeforeWriting) {
  const fs::path pic = colour("pic.mp4", "blue", 64, 64);
  const fs::path mix = wav(1);
  // Opening a FIFO for reading blocks until someone writes to it, and nobody does here. If the
  // kind of file were not checked before the opening, this test would hang rather than fail.
  ASSERT_EQ(::mkfifo(at("fifo.mp4").c_str(), 0600), 0);
  fs::create_directory(at("folder.mp4"));
  // The link's target is never created. The link itself exists, so a check that did not follow
  // links would take it for a file; the expected answer is the one for a missing video.
  fs::create_symlink(at("nowhere.mp4"), at("dangling.mp4"));
  struct Row {
    const char* why;
    std::string text;
    std::string wav;
    std::string error;
  };
  const auto one = [&](const fs::path& file) {
    return R"({"segments":[)" + segment(file, 0, 1, 0, 1, 0) + R"(],"duration":1})";
  };
  // plan() records a failure when read_plan refuses a text, so the empty segment list must pass
  // the reading and be refused by mux_sequence_framed itself. The WAV given as a video is a
  // regular file that exists, so that refusal needs a look at its streams, and 129600 s is 36
  // hours.
  const std::vector<Row> rows = {
      {"a plan that fails its check", R"({"segments":[],"duration":1})", mix.string(),
       "the sequence has no picture to export"},
      {"a missing file", one(at("gone.mp4")), mix.string(),
       "a clip's video is not on this computer: " + at("gone.mp4").string()},
      {"a dangling link", one(at("dangling.mp4")), mix.string(),
       "a clip's video is not on this computer: " + at("dangling.mp4").string()},
      {"a FIFO", one(at("fifo.mp4")), mix.string(), "a clip's video is not a regular file: " + at("fifo.mp4").string()},
      {"a folder", one(at("folder.mp4")), mix.string(),
       "a clip's video is not a regular file: " + at("folder.mp4").string()},
      {"a device", one("/dev/zero"), mix.string(), "a clip's video is not a regular file: /dev/zero"},
      {"no WAV", one(pic), at("none.wav").string(), "mixed-audio file not found: " + at("none.wav").string()},
      {"a WAV that is a FIFO", one(pic), at("fifo.mp4").string(),
       "mixed-audio file is not a regular file: " + at("fifo.mp4").string()},
      {"a picture file without a picture", one(mix), mix.string(), "no picture in " + mix.string()},
      {"a day and a half", R"({"segments":[)" + segment(pic, 0, 1, 0, 1, 0) + R"(],"duration":129600})", mix.string(),
       "this timeline is longer than 24 hours; the native export stops there"},
  };
  for (const Row& row : rows) {
    auto done = mux_sequence_framed(plan(row.text), row.wav, out("refused.mp4"));
    ASSERT_FALSE(done) << row.why;
    EXPECT_EQ(done.error(), row.error) << row.why;
    // The rows share one output name, so a file left by one row would also show up in the rows
    // after it; the first `why` reported is the one to look at.
    EXPECT_FALSE(fs::exists(at("refused.mp4"))) << row.why;
  }
  // The export writes to a hidden part beside its target. Checking the folder for that name shows
  // that no refusal leaves one behind, even where the target itself never appeared.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".marlow-export-"), std::string::npos) << e.path();
}

// A layered job as the renderer takes it: a 64 x 64 canvas at 10 fps, `under` for the whole run
// and `over` drawn over it from the middle on.
av_compose::Job layered(const fs::path& under, const fs::path& over, std::int64_t frames, const fs::path& output) {
  av_compose::Job job;
  // The pair is the length of one frame in seconds, 1/10, and not the rate; swapping the two would
  // ask for ten seconds per frame.
  job.frame_num = 1;
  job.frame_den = 10;
  job.layers.width = 64;
  job.layers.height = 64;
  job.layers.frames = frames;
  // The upper picture gets frames - frames / 2, so the halves add up for odd counts too: 80 gives
  // 40 and 40, 5 gives 2 and 3. The spans below name these pictures by their index, so the order
  // of this list and the numbers in `bottom` and `top` must change together.
  job.layers.pictures = {{under.string(), 0, frames, 0, 0.1}, {over.string(), frames / 2, frames - frames / 2, 0, 0.1}};
  av_compose::LayerSpan bottom;
  bottom.picture = 0;
  bottom.frames = frames;
  av_compose::LayerSpan top;
  top.picture = 1;
  top.first = frames / 2;
  top.frames = frames - frames / 2;
  job.layers.spans = {bottom, top};
  job.output = output.string();
  return job;
}

TEST_F(SequenceRender, ALayeredRenderEndsOnAFailingStageAStopOrItsDeadlineWithoutWaitingForTheRest) {
  // The module is called directly because mux_sequence_framed refuses a missing file or a FIFO
  // before it starts, so those rows could not fail in the middle of a run through it.
  auto av = av_module::table();
  ASSERT_TRUE(av) << av.error();
  const fs::path blue = colour("blue.mp4", "blue", 64, 64, 8);
  const fs::path red = colour("red.mp4", "red", 64, 64, 8);
  ASSERT_EQ(::mkfifo(at("fifo.mp4").c_str(), 0600), 0);
  using Kind = av_compose::Failure::Kind;
  struct Row {
    const char* why;
    fs::path over;
    double budget_s;
    bool stop_at_first_picture;
    Kind kind;
    std::string detail;
  };
  // The upper picture's file is opened when its turn comes, half-way, after pictures have been
  // written: the reading stage fails while the others are busy.
  const std::vector<Row> rows = {
      {"the upper picture's file is gone when its turn comes", at("gone.mp4"), 600, false, Kind::Failed,
       "No such file or directory"},
      {"the upper picture's file is a FIFO", at("fifo.mp4"), 600, false, Kind::Failed, "not a regular file"},
      {"the caller stops the run after its first picture", red, 600, true, Kind::Cancelled, ""},
      {"a run without time", red, 0, false, Kind::TimedOut, ""},
  };
  for (const Row& row : rows) {
    // The job keeps a pointer to this flag and its progress callback refers to it and to `last`,
    // so both must outlive compose. Each row has its own flag, since one left set would cancel the
    // next row.
    std::atomic<bool> stop{false};
    auto job = layered(blue, row.over, 80, at("layers.mp4"));
    job.budget_s = row.budget_s;
    job.stop = &stop;
    float last = 0;
    job.progress = [&](float f) {
      last = f;
      // Stopping strictly between 0 and 1 means the run has made progress but is not complete, so
      // the cancel meets stages that still have work.
      if (row.stop_at_first_picture && f > 0 && f < 1) stop = true;
    };
    auto done = (*av)->compose(job);
    ASSERT_FALSE(done) << row.why;
    EXPECT_EQ(done.error().kind, row.kind) << row.why << ": " << done.error().detail;
    EXPECT_NE(done.error().detail.find(row.detail), std::string::npos) << row.why << ": " << done.error().detail;
    // Progress reaching 1 would tell a caller the film is complete, so a run that ends in a
    // failure must stay below it.
    EXPECT_LT(last, 1.0f) << row.why;
  }
  // With both files there the same job runs whole: blue, then red over it.
  auto whole = (*av)->compose(layered(blue, red, 80, at("layers.mp4")));
  // This run uses the output path of the four failed ones, so it also shows that they left nothing
  // there that blocks a later render. Red starts at frame 40; frames 10 and 70 lie well inside the
  // two halves.
  ASSERT_TRUE(whole) << whole.error().detail;
  EXPECT_EQ(whole->frames, 80);
  const auto m = means(at("layers.mp4"));
  ASSERT_EQ(m.size(), 80u);
  EXPECT_GT(m[10][1], 200) << "blue alone";
  EXPECT_GT(m[70][2], 200) << "red over blue";
}

// The U plane of picture `n`, as coded (4:2:0).
std::vector<int> u_plane(const fs::path& file, int w, int h, int n) {
  // The comma inside eq() is escaped because a bare one would end the filter. For a 4:4:4 file the
  // pix_fmt option makes ffmpeg do the conversion to 4:2:0, which the 4:4:4 test relies on for its
  // reference.
  const auto r =
      testkit::run_ffmpeg({"-v", "error", "-i", "file:" + file.string(), "-vf", fmt::format("select=eq(n\\,{})", n),
                           "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Raw yuv420p stores the whole Y plane, then U, then V, and each chroma plane has a quarter of
  // the samples. At 64x64 the U plane is the 1024 bytes from 4096 to 5119.
  const std::size_t y = static_cast<std::size_t>(w) * h, c = y / 4;
  std::vector<int> out;
  // Output too short for both planes gives an empty result, so the size checks in the callers fail
  // instead of this loop reading past the end.
  if (r.out.size() < y + c) return out;
  for (std::size_t i = y; i < y + c; ++i) out.push_back(static_cast<unsigned char>(r.out[i]));
  return out;
}

TEST_F(SequenceRender, APictureShownAsItStandsKeepsItsColourDetail) {
  // Colour that changes from one chroma sample to the next: any resampling on the way (to 4:4:4
  // and back) smears it; only the encoder's own loss is allowed.
  const fs::path stripes = make_media(at("stripes.mp4"), {"-f", "lavfi", "-i",
                                                          "nullsrc=s=64x64:r=10:d=1,format=yuv420p,geq=lum=128:cb='if("
                                                          "mod(X\\,2)\\,200\\,56)':cr='if(mod(Y\\,2)\\,180\\,76)'",
                                                          "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"});
  const fs::path mix = wav(1);
  const auto p = plan(R"({"segments":[)" + segment(stripes, 0, 1, 0, 1, 0) + R"(],"duration":1})");
  auto done = mux_sequence_framed(p, mix.string(), out("stripes-out.mp4"));
  ASSERT_TRUE(done) << done.error();
  const auto in = u_plane(stripes, 64, 64, 5);
  const auto got = u_plane(at("stripes-out.mp4"), 64, 64, 5);
  ASSERT_EQ(in.size(), 32u * 32u);
  ASSERT_EQ(got.size(), in.size());
  double off = 0;
  for (std::size_t i = 0; i < in.size(); ++i) off += std::abs(in[i] - got[i]);
  off /= static_cast<double>(in.size());
  // The U samples alternate between 200 and 56. Smearing them into their average of 128 would put
  // each one 72 off, so a limit of 12 leaves room for encoder loss but not for resampling.
  EXPECT_LT(off, 12) << "mean difference of the colour samples";
}

TEST_F(SequenceRender, FourFourFourPicturesBlendInEveryChromaSampleAndConvertLikeFfmpeg) {
  // 4:4:4 pictures standing unmoved are blended in their own format and converted once: every
  // chroma sample (the right and lower ones too, which a 4:2:0-sized plane would miss) blends,
  // and an opaque top picture hides the one under it.
  const fs::path blue = colour("blue444.mp4", "blue", 64, 64, 2, "yuv444p");
  const fs::path red = colour("red444.mp4", "red", 64, 64, 2, "yuv444p");
  const fs::path mix = wav(2);
  // Red fades in over blue during the first second, then stays opaque.
  const auto p = plan(R"({"segments":[)" + segment(blue, 0, 2, 0, 2, 0) + "," + segment(red, 0, 2, 0, 2, 1) +
                      R"(],"ramps":[[1,0,1,0,1]],"duration":2})");
  ASSERT_TRUE(mux_sequence_framed(p, mix.string(), out("fade444.mp4")));
  const auto b = means(blue)[0], r = means(red)[0];
  // The chroma planes are 64x64 here but would be 32x32 in 4:2:0. The second region starts at 40,
  // wholly outside that smaller plane, so a blend that stopped at 32 would leave it unblended
  // while the upper left region still passed.
  for (const auto& [x, y, where] : {std::tuple{0, 0, "upper left"}, std::tuple{40, 40, "lower right"}}) {
    const auto m = means(at("fade444.mp4"), x, y, 24, 24);
    ASSERT_EQ(m.size(), 20u) << where;
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(m[0][c], b[c], 4) << where << ", plane " << c << ": blue before the fade";
      // The ramp lasts one second, so frame 5 is at half opacity. Frame 15 comes half a second
      // after the ramp has ended and checks that the top picture stays opaque.
      EXPECT_NEAR(m[5][c], (b[c] + r[c]) / 2.0, 6) << where << ", plane " << c << ": half and half midway";
      EXPECT_NEAR(m[15][c], r[c], 4) << where << ", plane " << c << ": red alone once opaque";
    }
  }

  // A lone picture's colour detail comes out as ffmpeg's own conversion of it to 4:2:0 makes it.
  const fs::path stripes =
      make_media(at("stripes444.mp4"), {"-f", "lavfi", "-i",
                                        "nullsrc=s=64x64:r=10:d=1,format=yuv444p,geq=lum=128:cb='if(mod(X\\,2)\\,200\\,"
                                        "56)':cr='if(mod(Y\\,2)\\,180\\,76)'",
                                        "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p"});
  const auto q = plan(R"({"segments":[)" + segment(stripes, 0, 1, 0, 1, 0) + R"(],"duration":1})");
  ASSERT_TRUE(mux_sequence_framed(q, mix.string(), out("stripes444-out.mp4")));
  // The reference is the source itself read through u_plane, so ffmpeg converts it there; the
  // render's output is already 4:2:0 by the time it is read.
  const auto want = u_plane(stripes, 64, 64, 5);
  const auto got = u_plane(at("stripes444-out.mp4"), 64, 64, 5);
  ASSERT_EQ(want.size(), 32u * 32u);
  ASSERT_EQ(got.size(), want.size());
  double off = 0;
  for (std::size_t i = 0; i < want.size(); ++i) off += std::abs(want[i] - got[i]);
  EXPECT_LT(off / static_cast<double>(want.size()), 12) << "mean difference of the colour samples";
}

// Adds what a caption pass needs: a temporary folder inside the test's own and a fake node. Both
// are handed over by environment variables, which belong to the whole process, so they have to be
// put back for the tests that run afterwards.
struct CaptionPass : SequenceRender {
  fs::path tmp;
  std::optional<std::string> old_tmp, old_node;
  void SetUp() override {
    tmp = at("tmp");
    fs::create_directory(tmp);
    // An unset variable is kept as nullopt rather than as an empty text, so TearDown can unset it
    // again. Both reads have to come before the setenv calls, or the test's own values would be
    // restored.
    const auto keep = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    old_tmp = keep("TMPDIR");
    old_node = keep("TRIMHALL_NODE_BIN");
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const fs::path node = at("fake-node");
    // The unnamed stream closes at the end of the statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(node) << fake_caption_pass::NODE;
    fs::permissions(node, fs::perms::owner_all);
    ::setenv("TRIMHALL_NODE_BIN", node.c_str(), 1);
  }
  // GoogleTest runs this even when an ASSERT ended the test early, so the environment is restored
  // on failures too.
  void TearDown() override {
    const auto put = [](const char* name, const std::optional<std::string>& v) {
      if (v) ::setenv(name, v->c_str(), 1);
      else ::unsetenv(name);
    };
    put("TMPDIR", old_tmp);
    put("TRIMHALL_NODE_BIN", old_node);
  }
  // The file holds just the mode word and no JavaScript, which works because TRIMHALL_NODE_BIN
  // names the fake node. A test that switches to the real node needs a real script.
  fs::path script(const std::string& mode) {
    const fs::path s = at("pass-" + mode + ".mjs");
    std::ofstream(s) << mode;
    return s;
  }
};

TEST_F(CaptionPass, SucceedsOnlyOnAWrittenFileAndAnOkAnswer) {
  const fs::path pic = colour("pic.mp4", "blue", 64, 64, 0.5);
  const fs::path mix = wav(0.5);
  const auto p = plan(R"({"segments":[)" + segment(pic, 0, 0.5, 0, 0.5, 0) +
                      R"(],"duration":0.5,"captions":[{"t0_s":0,"words":[{"text":"hi","rel_s":0,"end_s":0.4}]}]})");
  struct Row {
    const char* mode;
    std::string error;  // empty: success
  };
  const std::string tail = "the caption pass failed: line 2 | line 3 | line 4 | line 5";
  const std::vector<Row> rows = {
      {"ok", ""},
      {"false", tail},
      {"spaced-false", tail},
      {"silent", tail},
      {"exit1", tail},
      {"empty", tail},
      {"array", tail},
      {"hang", "the caption pass failed: stopped after 3 s without finishing"},
  };
  for (const Row& row : rows) {
    const fs::path target = at(std::string("out-") + row.mode + ".mp4");
    // The 3000 ms are what the "hang" row runs into, and its sentence reports them as 3 s; change
    // the two together. The other modes must finish within the same time.
    auto done = mux_sequence_captioned(p, mix.string(), out(target.filename().string()), script(row.mode).string(),
                                       std::chrono::milliseconds(3000));
    if (row.error.empty()) {
      ASSERT_TRUE(done) << row.mode << ": " << done.error();
      EXPECT_EQ(done->path, target.string());
      EXPECT_GT(fs::file_size(target), 0u);
      EXPECT_EQ(size_of(target), "64x64") << "the pass was handed the rendered picture";
    } else {
      ASSERT_FALSE(done) << row.mode;
      EXPECT_EQ(done.error(), row.error) << row.mode;
      EXPECT_FALSE(fs::exists(target)) << row.mode;
    }
    // TMPDIR points here, so the export's scratch folders land in `tmp`. rfind with position 0
    // only matches a prefix, and the check runs after successes and failures alike.
    for (const auto& e : fs::recursive_directory_iterator(tmp))
      EXPECT_NE(e.path().filename().string().rfind("marlow-seq-", 0), 0u) << row.mode << ": left " << e.path();
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find(".marlow-export-"), std::string::npos) << row.mode << " " << e.path();
  }
  // What the pass was given: the script, the document and a hidden part beside the target.
  std::ifstream args_file(at("args.txt"));
  std::vector<std::string> args;
  for (std::string line; std::getline(args_file, line);) args.push_back(line);
  // Eight runs came before and still there are five lines, so args.txt holds the arguments of a
  // single run: the script, then two options with their values.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[1], "--edl");
  EXPECT_EQ(args[3], "--out");
  // The part lies in the target's own folder, hence on the same file system, which a rename into
  // place needs.
  EXPECT_EQ(fs::path(args[4]).parent_path(), dir.path());
  EXPECT_EQ(fs::path(args[4]).filename().string().rfind(".marlow-export-", 0), 0u);
  std::ifstream edl_file(at("edl.json"));
  const auto edl = core::Json::parse(edl_file);
  EXPECT_EQ(edl["w"], 64.0);
  EXPECT_EQ(edl["captions"].size(), 1u);
  // The sound is passed on by its original path, so the mix has to stay in place until the pass
  // has ended.
  EXPECT_EQ(edl["audio_wav"], mix.string());
}

TEST_F(CaptionPass, AMissingScriptIsNamed) {
  const fs::path pic = colour("pic.mp4", "blue", 64, 64, 0.5);
  const fs::path mix = wav(0.5);
  const auto p = plan(R"({"segments":[)" + segment(pic, 0, 0.5, 0, 0.5, 0) + R"(],"duration":0.5,"look":{}})");
  // `tmp` is a folder that exists, so finding something at the path is not enough; the script has
  // to be a file, and both cases get the same sentence.
  for (const fs::path& missing : {at("none.mjs"), at("tmp")}) {
    auto done = mux_sequence_captioned(p, mix.string(), out("x.mp4"), missing.string());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "the caption pass is missing: " + missing.string());
  }
  for (const auto& e : fs::recursive_directory_iterator(tmp))
    EXPECT_NE(e.path().filename().string().rfind("marlow-seq-", 0), 0u) << e.path();
}

// A pass that ends (answering, or killed) with an ffmpeg of its own still running takes it along:
// nothing is left under init, whatever held our pipes. The pass keeps its temporary files in
// the export's own folder, which goes with the export.
TEST_F(CaptionPass, NoFfmpegOutlivesItsPass) {
  const fs::path pic = colour("pic.mp4", "blue", 64, 64, 0.5);
  const fs::path mix = wav(0.5);
  const auto p = plan(R"({"segments":[)" + segment(pic, 0, 0.5, 0, 0.5, 0) +
                      R"(],"duration":0.5,"captions":[{"t0_s":0,"words":[{"text":"hi","rel_s":0,"end_s":0.4}]}]})");
  // In /proc the process state follows the closing bracket of the name. A zombie, state Z, has
  // ended and merely waits to be reaped, so it does not count as running, nor does a pid whose
  // stat file gives nothing.
  const auto running = [](pid_t pid) {
    const std::string stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && stat.find(") Z") == std::string::npos;
  };
  for (const std::string mode : {"orphan", "died", "stuck"}) {
    SCOPED_TRACE(mode);
    // Without this, a mode whose pass never started its ffmpeg would be judged by the pid the
    // previous mode left.
    fs::remove(at("ffmpeg.pid"));
    const fs::path target = at("out-" + mode + ".mp4");
    // Only "stuck" is meant to meet its deadline, so it gets 3 s. The other two get two minutes,
    // so that they end by themselves even on a slow machine.
    auto done = mux_sequence_captioned(p, mix.string(), out(target.filename().string()), script(mode).string(),
                                       std::chrono::milliseconds(mode == "stuck" ? 3000 : 120000));
    if (mode == "orphan") {
      EXPECT_TRUE(done) << done.error();
    } else {
      EXPECT_FALSE(done);
    }
    // Stops here when no pid was written, because std::stoi throws on text without a number.
    ASSERT_TRUE(fs::exists(at("ffmpeg.pid")));
    const pid_t ffmpeg = std::stoi(testkit::read_file(at("ffmpeg.pid")));
    // A killed process may take a moment to disappear, so this polls for up to 400 x 5 ms, two
    // seconds, before the check.
    for (int i = 0; i < 400 && running(ffmpeg); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(running(ffmpeg)) << "ffmpeg " << ffmpeg << " outlived its pass";
    // Reached with a live process only after the check above has failed; it keeps a failing test
    // from leaving an ffmpeg behind on the machine.
    if (running(ffmpeg)) ::kill(ffmpeg, SIGKILL);
    const fs::path scratch = testkit::read_file(at("tmpdir.txt"));
    EXPECT_TRUE(scratch.filename().string().starts_with("marlow-seq-"))
        << "the pass's TMPDIR is the export's own folder";
    EXPECT_FALSE(fs::exists(scratch));
  }
}

// Captions past the pass's bounds are refused with the pass's own sentence before any picture is
// rendered or any pass starts; at the bounds they go through.
TEST_F(CaptionPass, CaptionsPastTheBoundsAreRefusedBeforeAnyWork) {
  const fs::path pic = colour("pic.mp4", "blue", 64, 64, 0.5);
  const fs::path mix = wav(0.5);
  // Words are a tenth of a millisecond long, so even 1,000 of them end at 0.1 s, inside the 0.5 s
  // film. The counts are then what is wrong with a row, not the times.
  const auto words = [](int n, const std::string& text) {
    core::Json list = core::Json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"text", text}, {"rel_s", i * 0.0001}, {"end_s", i * 0.0001 + 0.0001}});
    return list;
  };
  const auto captions = [&](int count, int each, const std::string& text) {
    core::Json list = core::Json::array();
    for (int i = 0; i < count; ++i) list.push_back({{"t0_s", 0}, {"words", words(each, text)}});
    return list;
  };
  // 500 characters in 1,000 bytes of UTF-8. The row that uses it must go through, which shows the
  // limit of 500 counts characters; a count of bytes would refuse it.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "\xc3\xa9";
    return s;
  }();
  struct Row {
    const char* what;
    core::Json captions;
    std::string error;  // empty: within the bounds
  };
  // Each refused row breaks one bound and keeps the others: 32 x 63 is 2,016 words with no caption
  // over 64, and the 10,001 captions have no words at all. The accepted rows stand exactly on a
  // bound, such as 40 x 50 for 2,000, so an off-by-one in either direction shows.
  const std::vector<Row> rows = {
      {"one caption of 1,000 words", captions(1, 1000, "word"),
       "caption 1 has 1000 words; a burnt-in caption holds at most 64, so nothing was exported"},
      {"65 words", captions(1, 65, "w"),
       "caption 1 has 65 words; a burnt-in caption holds at most 64, so nothing was exported"},
      {"501 characters", captions(1, 1, std::string(501, 'x')),
       "caption 1 is 501 characters long; a burnt-in caption holds at most 500, so nothing was exported"},
      {"2,016 words in all", captions(32, 63, "w"), "more than 2000 caption words; nothing was exported"},
      {"10,001 captions", captions(10001, 0, "w"),
       "the export has 10001 captions; at most 10000 are burnt in, so nothing was exported"},
      {"64 words", captions(1, 64, "w"), ""},
      {"500 characters, each two bytes", captions(1, 1, accents), ""},
      {"2,000 words in all", captions(40, 50, "w"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The fake node writes this file when it runs, so removing it first lets its presence or
    // absence speak for this row alone.
    fs::remove(at("args.txt"));
    core::Json doc = core::Json::parse(R"({"segments":[)" + segment(pic, 0, 0.5, 0, 0.5, 0) + R"(],"duration":0.5})");
    doc["captions"] = row.captions;
    const fs::path target = at("bounded.mp4");
    fs::remove(target);
    auto done = mux_sequence_captioned(plan(doc.dump()), mix.string(), out("bounded.mp4"), script("ok").string());
    if (row.error.empty()) {
      EXPECT_TRUE(done) << done.error();
      EXPECT_TRUE(fs::exists(at("args.txt")));
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), row.error);
    // The check on its own must give the same sentence as the export, so a caller can ask in
    // advance and show the user the same words.
    EXPECT_EQ(sequence_render::caption_bounds_problem(plan(doc.dump())), row.error);
    EXPECT_FALSE(fs::exists(at("args.txt"))) << "the pass was started";
    EXPECT_FALSE(fs::exists(target));
    for (const auto& e : fs::recursive_directory_iterator(tmp))
      EXPECT_NE(e.path().filename().string().rfind("marlow-seq-", 0), 0u) << "a picture was rendered: " << e.path();
  }
}

// The caption pass this program ships, with node, titlepaint and ffmpeg: white words in the
// caption band of a black picture while the caption is spoken, and only then.
TEST_F(CaptionPass, TheStandInBurnsCaptionsInDuringTheirWords) {
  ::setenv("TRIMHALL_NODE_BIN", "node", 1);
  const std::string titlepaint = std::string(MARLOW_STAGE_DIR) + "/lib/marlow/resources/trimhall/sidecar/titlepaint";
  ASSERT_TRUE(fs::is_regular_file(titlepaint)) << titlepaint;
  // The fixture does not look after this variable, so the test saves it itself, again telling
  // unset from set.
  const std::optional<std::string> old_paint = std::getenv("TRIMHALL_TITLEPAINT_BIN")
                                                   ? std::optional<std::string>(std::getenv("TRIMHALL_TITLEPAINT_BIN"))
                                                   : std::nullopt;
  ::setenv("TRIMHALL_TITLEPAINT_BIN", titlepaint.c_str(), 1);
  const fs::path pic = colour("black.mp4", "black", 640, 360, 3);
  const fs::path mix = wav(3);
  const std::string script = std::string(MARLOW_SOURCE_DIR) + "/sidecar/export_timeline.mjs";
  const auto p = plan(R"({"segments":[)" + segment(pic, 0, 3, 0, 3, 0) +
                      R"(],"duration":3,"captions":[{"t0_s":1,"words":[{"text":"HELLO","rel_s":0,"end_s":0.5},)"
                      R"({"text":"WORLD","rel_s":0.5,"end_s":1}]}]})");
  auto done = mux_sequence_captioned(p, mix.string(), out("captioned.mp4"), script);
  // Restored before the first ASSERT that follows, since a failed ASSERT returns at once and would
  // leave the changed value to later tests.
  if (old_paint) ::setenv("TRIMHALL_TITLEPAINT_BIN", old_paint->c_str(), 1);
  else ::unsetenv("TRIMHALL_TITLEPAINT_BIN");
  ASSERT_TRUE(done) << done.error();
  EXPECT_NEAR(seconds_of(at("captioned.mp4"), "v:0"), 3, 0.1);
  EXPECT_NEAR(seconds_of(at("captioned.mp4"), "a:0"), 3, 0.1);
  // White pixels per picture in the lowest quarter (the caption line) and the top quarter.
  const auto bright = [&](int y) {
    const auto r = testkit::run_ffmpeg({"-v", "error", "-i", "file:" + at("captioned.mp4").string(), "-vf",
                                        fmt::format("crop=640:90:0:{},format=gray", y), "-f", "rawvideo", "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<int> counts;
    // One gray picture of the 640x90 strip is 57,600 bytes, a byte per pixel, so each step is one
    // picture and a cut-off last one is dropped. The local `at` hides the fixture's at() inside
    // this loop.
    for (std::size_t at = 0; at + 640 * 90 <= r.out.size(); at += 640 * 90) {
      int n = 0;
      for (std::size_t i = at; i < at + 640 * 90; ++i) n += static_cast<unsigned char>(r.out[i]) > 200;
      counts.push_back(n);
    }
    return counts;
  };
  // Rows 270 to 359 are the lowest quarter of the 360-line picture, and rows 0 to 89 the top one.
  const auto band = bright(270);
  const auto top = bright(0);
  ASSERT_EQ(band.size(), 30u);
  ASSERT_EQ(top.size(), 30u);
  for (std::size_t j = 0; j < 30; ++j) {
    // The caption starts at 1 s and its two words last until 2 s, which is about frames 10 to 20.
    // Frames 11 to 18 must show text and frames up to 8 or from 22 on must not; those between are
    // left unjudged, so the exact moment of appearing and going does not matter.
    const bool spoken = j >= 11 && j <= 18;
    const bool quiet = j <= 8 || j >= 22;
    if (spoken) {
      EXPECT_GT(band[j], 100) << "frame " << j;
    }
    if (quiet) {
      EXPECT_EQ(band[j], 0) << "frame " << j;
    }
    // Checked for each frame, the spoken ones too, so text drawn in the wrong place fails even if
    // the caption band also has some.
    EXPECT_EQ(top[j], 0) << "frame " << j;
  }

  // A look is not drawn by the stand-in: it says so and nothing is exported.
  const auto looked =
      plan(R"({"segments":[)" + segment(pic, 0, 1, 0, 1, 0) + R"(],"duration":1,"look":{"lut":"warm"}})");
  auto refused = mux_sequence_captioned(looked, mix.string(), out("looked.mp4"), script);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("does not draw look"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(at("looked.mp4")));
}

}  // namespace
}  // namespace marlow::export_encode
