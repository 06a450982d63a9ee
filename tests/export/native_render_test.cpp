// The native renders on real media the tests make with ffmpeg's lavfi sources, each output read
// back with ffprobe and ffmpeg: frame counts, lengths, black by luma, sound by level, the
// picture and sound of a cut staying together, the source's orientation, and what an export
// leaves behind when it cannot be made.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/temp_dir.hpp"
#include "export/export_encode.hpp"
#include "export/export_program.hpp"
#include "av/av_module.hpp"
#include "media/media_fixtures.hpp"
#include "support/testkit.hpp"

namespace marlow::export_encode {
namespace {

namespace fs = std::filesystem;
using export_route::PlacementItem;
using media_test::ffprobe_text;
using media_test::make_media;

// Pictures decoded, counted by ffprobe.
long frames_of(const fs::path& file) {
  // With -count_frames ffprobe decodes the whole stream, so the number is of pictures that really
  // decode, not a count the container claims.
  const std::string n = ffprobe_text(file, {"-select_streams", "v:0", "-count_frames", "-show_entries",
                                            "stream=nb_read_frames", "-of", "default=nw=1:nk=1"});
  // An empty answer becomes -1, which matches no expected count, so the test fails on its
  // comparison instead of on an exception from stol.
  return n.empty() ? -1 : std::stol(n);
}

// Without a stream the container's length is read; with a specifier such as "a:0" that stream's
// own length is. Tests ask for both because one track can be longer than the other inside a file
// of the right length.
double duration_of(const fs::path& file, const std::string& stream = "") {
  const std::string d = stream.empty()
                            ? ffprobe_text(file, {"-show_entries", "format=duration", "-of", "default=nw=1:nk=1"})
                            : ffprobe_text(file, {"-select_streams", stream, "-show_entries", "stream=duration", "-of",
                                                  "default=nw=1:nk=1"});
  // ffprobe prints N/A for a stream that records no length. That and an empty answer give -1, so a
  // missing length can't pass as a short one.
  return d.empty() || d == "N/A" ? -1 : std::stod(d);
}

// The mean luma of every picture, in order, as coded (no range conversion, no display matrix):
// each picture scaled to one 4:2:0 pixel, its Y byte first.
std::vector<int> lumas(const fs::path& file) {
  // The area scaler averages the whole picture into its one pixel. In yuv420p a 1x1 picture is
  // three bytes, Y, U and V, and the raw output puts pictures back to back with nothing between
  // them.
  const auto r = testkit::run_ffmpeg({"-v", "error", "-noautorotate", "-i", "file:" + file.string(), "-vf",
                                      "scale=1:1:flags=area", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<int> out;
  // Steps of three bytes land on each Y, and the bound drops an incomplete last picture. The cast
  // matters where char is signed: a luma of 235 would otherwise read as -21.
  for (std::size_t i = 0; i + 3 <= r.out.size(); i += 3) out.push_back(static_cast<unsigned char>(r.out[i]));
  return out;
}

// The sound's level in 10 ms windows (mono, 8 kHz).
std::vector<double> levels(const fs::path& file) {
  // -vn leaves the picture out, and the rest mixes and resamples the sound to raw 32-bit floats,
  // so the bytes can be read straight into a float array.
  const auto r = testkit::run_ffmpeg(
      {"-v", "error", "-i", "file:" + file.string(), "-vn", "-ac", "1", "-ar", "8000", "-f", "f32le", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::size_t n = r.out.size() / sizeof(float);
  std::vector<float> samples(n);
  // The bytes are copied instead of cast, because a char buffer need not be aligned for float. The
  // check avoids handing memcpy a possibly null pointer when there is no sound.
  if (n > 0) std::memcpy(samples.data(), r.out.data(), n * sizeof(float));
  std::vector<double> out;
  // At 8 kHz 80 samples last 10 ms, so entry i covers the sound from i * 0.01 s: l[150] is the
  // level at 1.5 s. An incomplete last window is dropped, which can make the list one entry short.
  for (std::size_t at = 0; at + 80 <= n; at += 80) {
    double sum = 0;
    for (std::size_t i = at; i < at + 80; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    // Root mean square, so a steady sine of amplitude A reads about A / 1.414 whatever its phase.
    out.push_back(std::sqrt(sum / 80));
  }
  return out;
}

// Starts (in seconds) of runs where a series rises above a threshold.
std::vector<double> onsets(const std::vector<double>& series, double threshold, double step_s) {
  std::vector<double> out;
  bool above = false;
  for (std::size_t i = 0; i < series.size(); ++i) {
    const bool now = series[i] > threshold;
    // Counts the step from below to above, not each high entry. For 16, 235, 235, 16, 235 with
    // threshold 128 and step 0.04 the starts are 0.04 and 0.16. A series that begins high has its
    // first start at 0.
    if (now && !above) out.push_back(static_cast<double>(i) * step_s);
    above = now;
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so a test's media and exports live in the
// folder of its own dir member.
struct NativeRender : ::testing::Test {
  testkit::TempDir dir;
  fs::path at(const std::string& name) const { return dir.path() / name; }
  // With replace true a test may render to the same name again, as the rows of the WAV test do;
  // with false a taken name is kept and another is claimed.
  Output out(const std::string& name, bool replace = true) const { return Output{at(name).string(), true, replace}; }

  // A picture whose luma steps every second (20, 40, ... per second index) with a 440 Hz tone.
  fs::path stepped(double seconds = 10) {
    // The luma tells which source second a frame came from: second 2 gives 60, second 7 gives 160.
    // Keep the length to 12 s at most, since second 12 would need 260, more than eight bits hold.
    // The low crf keeps the coded values close to these.
    const std::string d = std::to_string(seconds);
    return make_media(at("stepped.mp4"),
                      {"-f", "lavfi", "-i", "nullsrc=s=64x48:r=25:d=" + d + ",geq=lum='20+20*floor(T)':cb=128:cr=128",
                       "-f", "lavfi", "-i", "sine=f=440:d=" + d, "-c:v", "libx264", "-crf", "10", "-pix_fmt", "yuv420p",
                       "-g", "25", "-c:a", "aac", "-shortest"});
  }
  fs::path tone(const std::string& name, double seconds, int hz = 1000) {
    // The default of 1000 Hz differs from the 440 Hz in stepped(), so the two tones add up when
    // mixed instead of cancelling by phase. No rate is given, so the WAV has lavfi's default of
    // 44100 Hz, which the M4A check relies on.
    return make_media(at(name), {"-f", "lavfi", "-i", "sine=f=" + std::to_string(hz) + ":d=" + std::to_string(seconds),
                                 "-c:a", "pcm_s16le"});
  }
  fs::path silence(const std::string& name, double seconds) {
    // anullsrc has no end of its own; -t is what stops it.
    return make_media(at(name), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", std::to_string(seconds),
                                 "-c:a", "pcm_s16le"});
  }
  // No part file of a render is left in the folder.
  void no_parts() const {
    // Looks at the top folder without descending, and for the marker anywhere in a name, so what
    // comes before or after it doesn't matter.
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find(".marlow-export-"), std::string::npos) << e.path();
  }
};

// At 25 fps the plan is 25 + 25 + 13 + 37 = 100 frames, or 4 s. Each piece is a whole number of
// frames, so this test checks placement without rounding.
TEST_F(NativeRender, ACutOfOneSourceHasItsFramesBlackGapsAndLength) {
  const fs::path src = stepped();
  // 1 s of black, source 2..3 s, 13 frames of black, source 7..8.48 s (37 frames).
  const std::vector<PlacementItem> plan = {PlacementItem::gap(1), PlacementItem::clip(2, 3), PlacementItem::gap(0.52),
                                           PlacementItem::clip(7, 8.48)};
  // No WAV is given, so the sound has to come from the source itself.
  auto cut = mux_edl_plan(src.string(), plan, std::nullopt, false, out("cut.mp4"));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->path, at("cut.mp4").string());
  EXPECT_NEAR(cut->seconds, 4.0, 1e-9);
  EXPECT_EQ(frames_of(at("cut.mp4")), 100);
  EXPECT_NEAR(duration_of(at("cut.mp4"), "v:0"), cut->seconds, 0.04);
  EXPECT_NEAR(duration_of(at("cut.mp4")), cut->seconds, 0.04);
  EXPECT_EQ(ffprobe_text(at("cut.mp4"), {"-select_streams", "v:0", "-show_entries", "stream=codec_name,pix_fmt", "-of",
                                         "default=nw=1:nk=1"}),
            "h264\nyuv420p");
  EXPECT_EQ(ffprobe_text(at("cut.mp4"), {"-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate",
                                         "-of", "default=nw=1:nk=1"}),
            "aac\n48000");

  const auto y = lumas(at("cut.mp4"));
  // Stops the test here on a wrong count, because the loops below index up to 99 without a check.
  ASSERT_EQ(y.size(), 100u);
  // The slack of 3 takes up coding loss, while the steps between source seconds are 20, so a frame
  // from the wrong second can't pass.
  auto near = [](int got, int want) { return std::abs(got - want) <= 3; };
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(near(y[i], 16)) << "black frame " << i << ": " << y[i];
  for (int i = 25; i < 50; ++i) EXPECT_TRUE(near(y[i], 60)) << "source second 2, frame " << i << ": " << y[i];
  // The second gap fills frames 50 to 62 and source second 7 fills 63 to 87. The last frame of
  // each, 62 and 87, is left out of the checks.
  for (int i = 50; i < 62; ++i) EXPECT_TRUE(near(y[i], 16)) << "black frame " << i << ": " << y[i];
  for (int i = 63; i < 87; ++i) EXPECT_TRUE(near(y[i], 160)) << "source second 7, frame " << i << ": " << y[i];
  for (int i = 88; i < 100; ++i) EXPECT_TRUE(near(y[i], 180)) << "source second 8, frame " << i << ": " << y[i];

  // The source's tone plays under the clips and nothing under the black.
  const auto l = levels(at("cut.mp4"));
  // 4 s make 400 windows; a few may be missing at the end, and the highest index used below is
  // 300.
  ASSERT_GE(l.size(), 395u);
  EXPECT_LT(l[50], 0.005) << "black at 0.5 s is silent";
  EXPECT_GT(l[150], 0.06) << "the clip at 1.5 s has its sound";
  EXPECT_LT(l[225], 0.005) << "the gap at 2.25 s is silent";
  EXPECT_GT(l[300], 0.06);
  no_parts();
}

// A source frame handed to the encoder as it is carries only its picture: the source's key
// frames (one every five frames here) are not asked of the encoder, which places its own.
TEST_F(NativeRender, ACutsKeyFramesAreTheEncodersOwnNotTheSources) {
  const fs::path src =
      make_media(at("keyed.mp4"), {"-f", "lavfi", "-i", "nullsrc=s=64x48:r=25:d=5,geq=lum=90:cb=120:cr=140", "-c:v",
                                   "libx264", "-pix_fmt", "yuv420p", "-g", "5", "-bf", "0", "-sc_threshold", "0"});
  const auto types = [](const fs::path& file) {
    return ffprobe_text(file, {"-select_streams", "v:0", "-show_entries", "frame=pict_type", "-of", "csv=p=0"});
  };
  const std::string source_types = types(src);
  // 125 frames with a key frame every five give 25. The check makes sure the source really has the
  // key frames whose absence from the cut is tested below.
  ASSERT_GE(std::count(source_types.begin(), source_types.end(), 'I'), 20) << "the source has a key frame every five";
  auto cut = mux_edl_plan(src.string(), {PlacementItem::clip(0, 2), PlacementItem::clip(2.4, 4.4)}, std::nullopt, false,
                          out("keyed-cut.mp4"));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(frames_of(at("keyed-cut.mp4")), 100);
  // One unchanging picture: the encoder's only key frame is its first.
  const std::string cut_types = types(at("keyed-cut.mp4"));
  // The clips take source frames 0 to 49 and 60 to 109, which hold ten key frames each. Had their
  // picture types been passed on, some 20 would show here instead of one.
  EXPECT_EQ(std::count(cut_types.begin(), cut_types.end(), 'I'), 1) << cut_types;
  const auto y = lumas(at("keyed-cut.mp4"));
  ASSERT_EQ(y.size(), 100u);
  // One frame from each clip: 10 lies in the first, 80 in the second, so both are shown to carry
  // the source's picture.
  EXPECT_NEAR(y[10], 90, 3);
  EXPECT_NEAR(y[80], 90, 3);
}

TEST_F(NativeRender, TheMixedWavIsCutToTheProgramOrFallsSilentAfterItsEnd) {
  const fs::path src = stepped(4);
  struct Row {
    const char* why;
    double wav_s;
    bool full_mix;
  };
  // The program is 3 s in each row. The WAV lengths of 20 s and 1 s lie on either side of it, and
  // the last row repeats the short WAV with the source's sound kept.
  for (const Row& row :
       {Row{"a longer WAV is cut to the program", 20, true}, Row{"a shorter WAV leaves silence", 1, true},
        Row{"with the source's own sound, the shorter WAV plays over it", 1, false}}) {
    SCOPED_TRACE(row.why);
    const fs::path wav = tone("mix.wav", row.wav_s);
    auto cut = mux_edl_plan(src.string(), {PlacementItem::clip(0, 3)}, wav.string(), row.full_mix, out("wav.mp4"));
    ASSERT_TRUE(cut) << cut.error();
    // The sound track must last the whole program even when the WAV ends after 1 s: the rest is
    // coded silence, not a shorter track.
    EXPECT_NEAR(duration_of(at("wav.mp4"), "a:0"), 3.0, 0.05);
    EXPECT_NEAR(duration_of(at("wav.mp4")), 3.0, 0.05);
    const auto l = levels(at("wav.mp4"));
    ASSERT_GE(l.size(), 290u);
    // lavfi's sine has an amplitude of 1/8: a level near 0.088.
    EXPECT_GT(l[50], 0.06) << "the WAV at 0.5 s";
    // 2 s is past the end of a 1 s WAV. A full mix replaces the source's sound, so nothing is left
    // to hear there; otherwise the source's 440 Hz goes on.
    if (row.wav_s < 3 && row.full_mix) {
      EXPECT_LT(l[200], 0.005) << "silent past the WAV's end";
    }
    if (!row.full_mix) {
      EXPECT_GT(l[200], 0.06) << "the source's tone past the WAV's end";
    }
  }
  // Both at once are summed, never halved: the WAV's tone keeps its level over the source's.
  const fs::path wav = tone("mix.wav", 3, 1000);
  auto alone = mux_edl_plan(src.string(), {PlacementItem::clip(0, 3)}, wav.string(), true, out("alone.mp4"));
  auto both = mux_edl_plan(src.string(), {PlacementItem::clip(0, 3)}, wav.string(), false, out("both.mp4"));
  ASSERT_TRUE(alone && both);
  // Two tones of different pitch at about 0.088 each sum to about 0.125, some 1.4 times one alone.
  // A mix that halved its inputs would come to about 0.7 times, so 1.1 separates the two.
  EXPECT_GT(levels(at("both.mp4"))[100], levels(at("alone.mp4"))[100] * 1.1);
}

TEST_F(NativeRender, EachBeepStaysWithinAFrameOfItsFlashAcrossCutsAndGaps) {
  // A flash of two frames and a beep of 80 ms at every whole second.
  const fs::path src =
      make_media(at("flash.mp4"),
                 {"-f", "lavfi", "-i", "nullsrc=s=64x48:r=25:d=12,geq=lum='if(lt(mod(T,1),0.08),235,16)':cb=128:cr=128",
                  "-f", "lavfi", "-i", "aevalsrc='if(lt(mod(t,1),0.08),0.8*sin(2*PI*1000*t),0)':s=48000:d=12", "-c:v",
                  "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  // Several edges fall between frames on purpose: 1.5 s is frame 37.5 and a gap of 0.33 s is 8.25
  // frames. Rounding picture and sound apart would let them drift. The flashes of source seconds
  // 2, 3, 6, 7, 10 and 11 should appear near 0.5, 1.5, 3.6, 4.6, 5.53 and 6.53 s.
  const std::vector<PlacementItem> plan = {PlacementItem::clip(1.5, 3.7), PlacementItem::gap(0.7),
                                           PlacementItem::clip(5.3, 7.5), PlacementItem::gap(0.33),
                                           PlacementItem::clip(9.9, 11.5)};
  auto cut = mux_edl_plan(src.string(), plan, std::nullopt, false, out("sync.mp4"));
  ASSERT_TRUE(cut) << cut.error();
  std::vector<double> y;
  for (int v : lumas(at("sync.mp4"))) y.push_back(v);
  // 128 lies between the dark 16 and the bright 235, and each entry is one frame of 1/25 s.
  const auto flashes = onsets(y, 128, 1.0 / 25);
  // A beep of amplitude 0.8 has a level near 0.57, so 0.2 is well above coding noise and still
  // crossed early in the beep.
  const auto beeps = onsets(levels(at("sync.mp4")), 0.2, 0.01);
  ASSERT_GE(flashes.size(), 5u);
  // Starts are compared by index, so a lost or extra one has to stop the test before it shifts the
  // pairs.
  ASSERT_EQ(flashes.size(), beeps.size());
  for (std::size_t i = 0; i < flashes.size(); ++i) EXPECT_NEAR(beeps[i], flashes[i], 0.04) << "flash " << i;
  EXPECT_NEAR(duration_of(at("sync.mp4")), cut->seconds, 0.04);
}

TEST_F(NativeRender, TheStudioPlanCutsOnTheSourcesOwnFrames) {
  const fs::path wav = tone("mix.wav", 30);
  // 25 fps: a second's 25 frames carry lumas 16, 24, ... 208.
  auto coded = [&](const std::string& name, std::vector<std::string> extra) {
    // Neighbouring lumas are 8 apart and the checks allow 3, so a luma names one frame within its
    // second. It repeats after 25 frames.
    std::vector<std::string> args = {
        "-f",       "lavfi",   "-i",   "nullsrc=s=64x48:r=25:d=14,geq=lum='16+8*mod(N,25)':cb=128:cr=128",
        "-c:v",     "libx264", "-crf", "8",
        "-pix_fmt", "yuv420p", "-bf",  "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return make_media(at(name), args);
  };
  const fs::path src = coded("coded.mp4", {});
  auto whole = mux_plan(src.string(), {PlacementItem::clip(0, 5.01), PlacementItem::clip(7, 12.01)}, wav.string(),
                        out("plan.mp4"));
  ASSERT_TRUE(whole) << whole.error();
  // Each clip is 125.25 frames, together 250.5. The result of 251 fits rounding on the running
  // total; rounding each clip alone would give 250 or 252.
  EXPECT_EQ(frames_of(at("plan.mp4")), 251);
  // The reported length is that of the frames written, 251 / 25 = 10.04 s, not the 10.02 s asked
  // for.
  EXPECT_DOUBLE_EQ(whole->seconds, 10.04);
  EXPECT_NEAR(duration_of(at("plan.mp4")), 10.04, 0.04);
  EXPECT_NEAR(duration_of(at("plan.mp4"), "a:0"), 10.04, 0.05);

  auto tiny = mux_plan(src.string(), {PlacementItem::clip(1, 1.02), PlacementItem::clip(3, 3.02)}, wav.string(),
                       out("tiny.mp4"));
  ASSERT_TRUE(tiny) << tiny.error();
  // Two clips of half a frame each make one frame in total. Rounding them one by one would give
  // none or two.
  EXPECT_EQ(frames_of(at("tiny.mp4")), 1);

  // The first frame a third of a frame late: the frame nearest 1 s is frame 25 (a third of a frame
  // after it), not frame 24 (two thirds before).
  const fs::path late = coded("late.mp4", {"-output_ts_offset", "0.013333"});
  auto phased = mux_plan(late.string(), {PlacementItem::clip(1, 2)}, wav.string(), out("phased.mp4"));
  ASSERT_TRUE(phased) << phased.error();
  const auto y = lumas(at("phased.mp4"));
  ASSERT_EQ(y.size(), 25u);
  // Frame 25 has luma 16, as 25 mod 25 is 0, while frame 24 has 208, so taking the wrong neighbour
  // shows at once. The second check shows that the frames go on in order from there.
  EXPECT_NEAR(y[0], 16, 3);
  EXPECT_NEAR(y[1], 24, 3);

  auto gaps = mux_plan(src.string(), {PlacementItem::clip(0, 1), PlacementItem::gap(1)}, wav.string(), out("gap.mp4"));
  ASSERT_FALSE(gaps);
  // Unlike mux_edl_plan, mux_plan refuses a plan with a gap, and does so without leaving a file
  // under the output's name.
  EXPECT_EQ(gaps.error(), BLACK_GAPS);
  EXPECT_FALSE(fs::exists(at("gap.mp4")));
  no_parts();
}

TEST_F(NativeRender, PictureWithAWavAndWavAsM4a) {
  const fs::path src = stepped(3);
  const fs::path quiet = silence("quiet.wav", 5);
  // The WAV is 5 s and the picture 3 s, so the join has to cut the sound; the 75 frames show that
  // the picture is kept whole.
  auto joined = mux(src.string(), quiet.string(), out("joined.mp4"));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(frames_of(at("joined.mp4")), 75);
  EXPECT_NEAR(duration_of(at("joined.mp4"), "a:0"), 3.0, 0.05) << "the WAV no longer than the picture";
  const auto l = levels(at("joined.mp4"));
  ASSERT_FALSE(l.empty());
  // The WAV is silent, so the loudest window of the whole file must be too. The source's 440 Hz
  // leaking in would read near 0.088.
  EXPECT_LT(*std::max_element(l.begin(), l.end()), 0.005) << "the video's own tone is not used";

  const fs::path wav = tone("song.wav", 3.5);
  auto m4a = encode_m4a(wav.string(), Output{at("song.m4a").string(), false, false});
  ASSERT_TRUE(m4a) << m4a.error();
  EXPECT_EQ(*m4a, at("song.m4a").string());
  // One line pair means one stream: the file holds the AAC sound and nothing else.
  EXPECT_EQ(ffprobe_text(at("song.m4a"), {"-show_entries", "stream=codec_name,codec_type", "-of", "default=nw=1:nk=1"}),
            "aac\naudio");
  EXPECT_EQ(media_test::probe(at("song.m4a"), "a", "sample_rate"), "44100") << "the WAV's own rate is kept";
  EXPECT_NEAR(duration_of(at("song.m4a")), 3.5, 0.05);
  // A major brand is four characters, so the space after M4A belongs to the value.
  EXPECT_EQ(ffprobe_text(at("song.m4a"), {"-show_entries", "format_tags=major_brand", "-of", "default=nw=1:nk=1"}),
            "M4A ");
  no_parts();
}

TEST_F(NativeRender, TheSourcesDisplayMatrixIsKept) {
  const fs::path plain = stepped(2);
  // Stream copy leaves the coded pictures as they are and sets just the rotation, as a phone does
  // when it is held upright.
  media_test::ffmpeg({"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", at("phone.mp4").string()});
  const fs::path wav = tone("mix.wav", 2);
  auto cut = mux_edl_plan(at("phone.mp4").string(), {PlacementItem::clip(0, 1)}, wav.string(), true, out("up.mp4"));
  ASSERT_TRUE(cut) << cut.error();
  auto joined = mux(at("phone.mp4").string(), wav.string(), out("up2.mp4"));
  ASSERT_TRUE(joined) << joined.error();
  for (const char* name : {"up.mp4", "up2.mp4"}) {
    const std::string rotation = ffprobe_text(
        at(name), {"-select_streams", "v:0", "-show_entries", "stream_side_data=rotation", "-of", "default=nw=1:nk=1"});
    EXPECT_EQ(rotation, ffprobe_text(at("phone.mp4"), {"-select_streams", "v:0", "-show_entries",
                                                       "stream_side_data=rotation", "-of", "default=nw=1:nk=1"}))
        << name;
    // Two empty answers would also compare equal, so this makes sure there was a rotation to keep.
    EXPECT_FALSE(rotation.empty());
  }
}

TEST_F(NativeRender, AFailedOrRefusedRenderLeavesTheOlderFileAndNoPart) {
  const fs::path src = stepped(2);
  const fs::path wav = tone("mix.wav", 2);
  // Known bytes under an output name that several failing rows use; they are compared after the
  // loop, so a row that had touched the file would show.
  testkit::write_file(at("keep.mp4"), "an older export");
  const fs::path audio_only = tone("voice.wav", 2);
  ::mkfifo(at("pipe.mp4").c_str(), 0600);
  fs::create_directories(at("folder.mp4"));
  fs::create_symlink(src, at("link-to-source.mp4"));
  struct Row {
    const char* why;
    std::string source;
    std::string output;
    std::string error;
  };
  // Rows with a bad source write to the older file, and rows with a bad output use a good source,
  // so each has one reason to fail. Opening a FIFO that has no writer can block, so those rows
  // also need the refusal to come before such an open.
  const std::vector<Row> rows = {
      {"a source without a picture", audio_only.string(), at("keep.mp4").string(), "source video has no video track"},
      {"the output is the source", src.string(), src.string(),
       "export failed: the export would overwrite its own input"},
      {"the output is a link to the source", src.string(), at("link-to-source.mp4").string(),
       "export failed: the export would overwrite its own input"},
      {"the output is a FIFO", src.string(), at("pipe.mp4").string(), "export failed: "},
      {"the output is a folder", src.string(), at("folder.mp4").string(), "export failed: "},
      {"the output in a folder that is gone", src.string(), at("gone/x.mp4").string(), "export failed: cannot write"},
      {"a relative output", src.string(), "x.mp4", "export failed: "},
      {"a source that is a FIFO", at("pipe.mp4").string(), at("keep.mp4").string(),
       "source video is not a regular file"},
      {"a source that is missing", at("none.mp4").string(), at("keep.mp4").string(), "source video not found: "},
  };
  // Taken before the loop because two rows aim the export at the source itself, one of them
  // through a link.
  const auto before = testkit::read_file(src);
  for (const auto& row : rows) {
    auto cut =
        mux_edl_plan(row.source, {PlacementItem::clip(0, 1)}, wav.string(), false, Output{row.output, true, true});
    ASSERT_FALSE(cut) << row.why;
    // rfind from position 0 matches at the start or not at all, so this is a prefix test: a row
    // gives the fixed beginning and leaves the detail after it open.
    EXPECT_EQ(cut.error().rfind(row.error, 0), 0u) << row.why << ": " << cut.error();
  }
  EXPECT_EQ(testkit::read_file(at("keep.mp4")), "an older export");
  EXPECT_EQ(testkit::read_file(src), before);
  EXPECT_TRUE(fs::is_fifo(at("pipe.mp4")));
  EXPECT_TRUE(fs::is_directory(at("folder.mp4")));
  no_parts();

  // An automatic name taken meanwhile is not replaced: the next free name is claimed.
  testkit::write_file(at("Talk.mp4"), "someone else's");
  auto claimed = mux_edl_plan(src.string(), {PlacementItem::clip(0, 1)}, wav.string(), false, out("Talk.mp4", false));
  ASSERT_TRUE(claimed) << claimed.error();
  // The path in the result is the one really written, so a caller has to use it and not the name
  // it asked for.
  EXPECT_EQ(claimed->path, at("Talk (1).mp4").string());
  EXPECT_EQ(testkit::read_file(at("Talk.mp4")), "someone else's");
  // A confirmed path replaces what is there.
  auto replaced = mux_edl_plan(src.string(), {PlacementItem::clip(0, 1)}, wav.string(), false, out("keep.mp4", true));
  ASSERT_TRUE(replaced) << replaced.error();
  // One second at 25 fps: the file that held plain text is now a video that decodes.
  EXPECT_EQ(frames_of(at("keep.mp4")), 25);
  no_parts();
}

TEST_F(NativeRender, TheRendererStopsAtItsDeadlineAndReportsProgressOnTheWay) {
  const fs::path src = stepped(6);
  auto av = av_module::table();
  ASSERT_TRUE(av) << av.error();
  auto plan = frames_for_cut({PlacementItem::clip(0, 6)}, 25, true);
  ASSERT_TRUE(plan);
  // The renderer is called directly here, since the job is where the time budget and the progress
  // callback are set. The inserts go in together with the time base and frame values of the same
  // plan.
  av_compose::Job job;
  job.source = src.string();
  job.inserts = plan->inserts;
  job.tb_num = plan->tb_num;
  job.tb_den = plan->tb_den;
  job.frame_num = plan->frame_num;
  job.frame_den = plan->frame_den;
  job.output = at("late.mp4").string();
  // A budget of nothing has run out as the render starts, so the deadline is met without depending
  // on how fast the machine is.
  job.budget_s = 0;
  auto stopped = (*av)->compose(job);
  ASSERT_FALSE(stopped);
  // The kind sets a timeout apart from other failures, so callers need not read the message.
  EXPECT_EQ(stopped.error().kind, av_compose::Failure::Kind::TimedOut);

  std::vector<float> seen;
  // The same job and output path are used again, so a render stopped by its deadline must not
  // stand in the way of the next.
  job.budget_s = 600;
  job.progress = [&](float f) { seen.push_back(f); };
  auto done = (*av)->compose(job);
  ASSERT_TRUE(done) << done.error().detail;
  // 6 s at 25 fps.
  EXPECT_EQ(done->frames, 150);
  ASSERT_FALSE(seen.empty());
  // Progress may repeat a value but not go back. The last report must be exactly 1, so a listener
  // can take it as the end.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 1.0f);
  for (float f : seen) EXPECT_TRUE(f >= 0 && f <= 1) << f;
}

}  // namespace
}  // namespace marlow::export_encode
