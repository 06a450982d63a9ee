// Exports of sources as people record them, each read back frame by frame. The sources number
// every frame in their picture and click on every whole second of their sound (numbered_media):
// constant rates of 23.976, 25, 29.97 and 60 frames a second, two phones' variable rates (frames
// 1/60 s to 1/20 s apart; frames scattered around 1/30 s, slowing to 1/24 s late on), a phone's
// frames scattered around 1/30 s that never slow (the edge of what counts as variable), and sound
// that starts after its picture (a camera's 0.478 s, a phone's 21 ms). Each route renders one edit
// of each; the output is decoded whole and every frame must be the source frame showing at the
// instant the edit puts there (by timestamps), the output constant-rate at the rate the route
// promises, the clicks of the source's own sound where the edit puts them, and the file as long as
// the programme.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "clip_workspace/media_intake.hpp"
#include "core/paths.hpp"
#include "export/export_encode.hpp"
#include "export/exports.hpp"
#include "jobs/child_run.hpp"
#include "jobs/cut_steps.hpp"
#include "jobs/paper_render.hpp"
#include "jobs/registry.hpp"
#include "media/media_fixtures.hpp"
#include "shell/shell_fixture.hpp"
#include "studio/studio_export.hpp"
#include "support/numbered_media.hpp"
#include "mix_routes.hpp"
#include "program_routes.hpp"

using namespace marlow;
using core::Json;
namespace fs = std::filesystem;
using media_test::make_media;

namespace {

constexpr double SOURCE_S = 4;
constexpr double NONE = std::numeric_limits<double>::quiet_NaN();

struct Kind {
  const char* name;
  const char* id;  // the name in the test's own (letters, digits and underscores)
  numbered_media::Spec spec;
  double out_fps;  // the rate the routes promise for it (the programme's 30 for the variable one)
};
std::vector<Kind> kinds() {
  const auto spec = [](const char* rate, bool variable, double late = 0) {
    numbered_media::Spec s;
    s.rate = rate;
    s.variable = variable;
    s.seconds = SOURCE_S;
    s.sound_late_s = late;
    return s;
  };
  // Longer than the others: its slower stretch starts past the packets a probe reads first.
  auto phone = spec("", false);
  phone.phone = true;
  phone.seconds = 10;
  // The same phone's recording ended before it slows: its frames only scattered about 1/30 s.
  auto scattered = phone;
  scattered.seconds = SOURCE_S;
  return {
      {"23.976 fps", "Fps23_976", spec("24000/1001", false), 24000.0 / 1001},
      {"25 fps", "Fps25", spec("25", false), 25},
      {"29.97 fps", "Fps29_97", spec("30000/1001", false), 30000.0 / 1001},
      {"60 fps", "Fps60", spec("60", false), 60},
      {"variable rate (1/60 s to 1/20 s)", "VariableRate", spec("", true), 30},
      {"25 fps, sound 0.478 s after the picture", "Fps25SoundLate", spec("25", false, 0.478), 25},
      {"variable rate, sound a phone's 21 ms after the picture", "VariableRateSoundLate",
       spec("", true, 0.021 + 1024.0 / 48000), 30},
      {"a phone's (30 fps, each frame up to 1.5 ms off, 24 fps after 8 s)", "PhoneSlowing", phone, 30},
      {"a phone's (30 fps, each frame up to 1.5 ms off, no slower stretch)", "PhoneScattered", scattered, 30},
  };
}

// One clip of an edit: [in, out) of the source at `t0` on the programme.
struct Clip {
  double in = 0, out = 0, t0 = 0;
};
double programme_of(const std::vector<Clip>& clips) {
  double end = 0;
  for (const auto& c : clips) end = std::max(end, c.t0 + c.out - c.in);
  return end;
}

// The edits, off every frame grid: back to back (the Studio's) and with a gap of black.
const std::vector<Clip> BACK_TO_BACK = {{0.37, 1.12, 0}, {2.05, 2.93, 0.75}, {0.9, 1.61, 1.63}, {3.0, 3.71, 2.34}};
const std::vector<Clip> WITH_GAP = {{0.37, 1.12, 0}, {2.05, 2.93, 0.75}, {3.0, 3.71, 2.13}};
// The same, with most sources about half a 30 fps frame off the programme's frames: where laying
// a clip on those frames would move it furthest from the edit.
const std::vector<Clip> BACK_TO_BACK_OFF = {
    {0.385, 1.12, 0}, {2.05, 2.93, 0.735}, {0.9, 1.61, 1.615}, {2.985, 3.71, 2.325}};
const std::vector<Clip> WITH_GAP_OFF = {{0.385, 1.12, 0}, {2.05, 2.93, 0.735}, {2.985, 3.71, 2.125}};

// For each output frame (at its own time), the source instant the edit puts there; NaN where
// the edit puts black. A frame within half a frame and a millisecond of a cut is left out
// (either side's picture is right there): the value is -inf.
std::vector<double> wanted(const std::vector<Clip>& clips, const std::vector<double>& times, double frame) {
  std::vector<double> out;
  for (const double t : times) {
    double at = NONE;
    bool edge = false;
    for (const auto& c : clips) {
      const double end = c.t0 + c.out - c.in;
      if (std::abs(t - c.t0) < frame / 2 + 0.001 || std::abs(t - end) < frame / 2 + 0.001) edge = true;
      if (t >= c.t0 && t < end) at = c.in + (t - c.t0);
    }
    out.push_back(edge ? -std::numeric_limits<double>::infinity() : at);
  }
  return out;
}

bool source_variable(const numbered_media::Source& source) {
  return source.shortest_frame() * 1.2 <
         (source.frame_s.back() - source.frame_s.front()) / static_cast<double>(source.frame_s.size() - 1);
}

struct AnySource : ::testing::Test {
  testkit::ShellFixture f;
  fs::path downloads = f.home.home() / "Downloads";
  fs::path media;

  AnySource() {
    exports::init();
    fs::create_directories(downloads);
    media = cache::cache_root_path(core::app_data_dir().value()) / "videos" / "k1";
    fs::create_directories(media);
  }

  fs::path silence(const std::string& name, double seconds) {
    return make_media(media / name, {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t",
                                     fmt::format("{:.3f}", seconds), "-c:a", "pcm_s16le"});
  }

  // The Studio's export document of `clips` over one file at `fps`, over a silent mix.
  std::string studio_edl(const fs::path& file, const std::vector<Clip>& clips, double fps) {
    Json video = Json::array();
    for (const auto& c : clips)
      video.push_back({{"path", file.string()}, {"src_in_s", c.in}, {"src_out_s", c.out}, {"t0_s", c.t0}});
    const double programme = programme_of(clips);
    return Json{{"w", 128},
                {"h", 32},
                {"fps", fps},
                {"video", video},
                {"audio_wav", silence("studio.wav", programme).string()},
                {"duration_s", programme},
                {"captions", Json::array()},
                {"source_w", 128},
                {"source_h", 32},
                {"source_rotation", 0}}
        .dump();
  }

  // The Studio's export of `edl` on its native engine or on its ffmpeg one (and no other): the
  // file it wrote, or nothing after a failure.
  std::string studio_export_on(bool native, const std::string& edl, const std::string& name) {
    studio_export::Env env;
    env.res_root = testkit::source_dir();
    env.observer = [](const Json&) {};
    testkit::ScopedEnv engine("MARLOW_NATIVE_EXPORT", native ? std::nullopt : std::optional<std::string>("0"));
    auto done = studio_export::export_in(env, edl, name, std::nullopt);
    EXPECT_TRUE(done) << done.error();
    if (!done) return {};
    const Json answer = Json::parse(*done);
    EXPECT_EQ(answer["engine"], native ? "avfoundation" : "ffmpeg") << *done;
    return answer["out"].is_string() ? answer["out"].get<std::string>() : std::string();
  }

  // The picture against the edit, the rate against the promise, the length against the
  // programme; with `own_sound`, the source's clicks against the edit.
  void check(const numbered_media::Source& source, const fs::path& file, const std::vector<Clip>& clips, double fps,
             bool own_sound) {
    const double frame = 1 / fps;
    const auto times = numbered_media::picture_times(file);
    const auto seen = numbered_media::numbers_in(file);
    ASSERT_EQ(times.size(), seen.size());
    ASSERT_FALSE(times.empty());
    const double programme = programme_of(clips);
    EXPECT_NEAR(static_cast<double>(times.size()) * frame, programme, frame + 1e-6) << "the picture's length";
    // Constant rate at the promised one: frame k at k frames.
    int off_grid = 0;
    for (std::size_t k = 0; k < times.size(); ++k)
      off_grid += std::abs(times[k] - static_cast<double>(k) * frame) > 0.001;
    EXPECT_EQ(off_grid, 0) << "pictures not at " << fps << " frames a second";
    // And the file says so (a phone's 30 is 30, not its average's 29.999).
    const std::string stated = media_test::probe(file, "v", "avg_frame_rate");
    const auto slash = stated.find('/');
    ASSERT_NE(slash, std::string::npos) << stated;
    const double rate = std::stod(stated.substr(0, slash)) / std::stod(stated.substr(slash + 1));
    EXPECT_NEAR(rate / fps, 1, 1e-5) << "the file states " << stated << " frames a second, not " << fps;
    auto want = wanted(clips, times, frame);
    std::vector<int> kept_seen;
    std::vector<double> kept_want;
    for (std::size_t k = 0; k < want.size(); ++k) {
      if (std::isinf(want[k])) continue;
      kept_seen.push_back(seen[k]);
      kept_want.push_back(want[k]);
    }
    const auto misses = numbered_media::picture_misses(source, kept_seen, kept_want);
    EXPECT_EQ(misses.count, 0) << "of " << kept_want.size() << " frames away from the cuts:" << misses.lines;

    const auto sound = numbered_media::channels_in(file, 2);
    ASSERT_EQ(sound.size(), 2u);
    EXPECT_NEAR(static_cast<double>(sound[0].size()) / 48000, programme, frame + 0.025) << "the sound's length";
    if (!own_sound) return;
    // The source clicks on every whole second: each one the edit shows (away from a cut) is
    // heard where the edit puts it, and nothing else is heard. On a constant-rate source a clip's
    // picture and sound start together from its source frame nearest the cut (within half a
    // frame of it); a variable-rate source has no frames to round to, and its sound starts at the
    // very instant.
    const double tol = source_variable(source) ? 0.005 : frame / 2 + 0.004;
    std::vector<double> expected;
    for (const auto& c : clips)
      for (int n = 1; n < source.seconds; ++n)
        if (n >= c.in + 0.01 && n + 0.04 <= c.out) expected.push_back(c.t0 + n - c.in);
    const auto heard = numbered_media::click_onsets(sound[0]);
    std::string a, b;
    for (double x : heard) a += fmt::format(" {:.3f}", x);
    for (double x : expected) b += fmt::format(" {:.3f}", x);
    SCOPED_TRACE("clicks heard:" + a + "; where the edit puts them:" + b);
    for (const double e : expected) {
      EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [&](double h) { return std::abs(h - e) <= tol; }))
          << "no click within " << tol * 1000 << " ms of " << e << " s";
    }
    for (const double h : heard) {
      const bool placed =
          std::any_of(expected.begin(), expected.end(), [&](double e) { return std::abs(h - e) <= tol; });
      const bool at_cut = std::any_of(clips.begin(), clips.end(), [&](const Clip& c) {
        return std::abs(h - c.t0) < 0.04 || std::abs(h - (c.t0 + c.out - c.in)) < 0.04;
      });
      EXPECT_TRUE(placed || at_cut) << "a click at " << h << " s where the edit puts none";
    }
  }
};

std::string path_of(const platform::PageAnswer& a) {
  EXPECT_TRUE(a.ok) << a.value.dump();
  if (!a.ok) return {};
  return a.value.is_object() ? a.value["path"].get<std::string>() : a.value.get<std::string>();
}

// One source of kinds() a test, each a test of its own so that a parallel run takes them side by
// side: the source, made for the test.
struct OneKind : AnySource, ::testing::WithParamInterface<std::size_t> {
  const Kind kind = kinds()[GetParam()];

  numbered_media::Source source() {
    return numbered_media::make(media / fmt::format("source-{}.mp4", GetParam()), kind.spec);
  }
};
std::string kind_id(const ::testing::TestParamInfo<std::size_t>& info) { return kinds()[info.param].id; }

// Every source through every native route.
using NativeRoutes = OneKind;
TEST_P(NativeRoutes, EveryRouteShowsTheSourceFrameOnScreenWhereTheEditPutsIt) {
  SCOPED_TRACE(kind.name);
  const auto source = this->source();
  ASSERT_FALSE(source.frame_s.empty());
  {
    SCOPED_TRACE("export_mux_video_edl with the source's own sound");
    Json list = Json::array();
    for (const auto& c : WITH_GAP)
      list.push_back({{"sourceStart", c.in}, {"sourceEnd", c.out}, {"timelineStart", c.t0}});
    const std::string made = path_of(
        f.editor("export_mux_video_edl",
                 {{"sourceVideoPath", source.file.string()}, {"clipsJson", list.dump()}, {"outFilename", "cut"}}));
    if (!made.empty()) check(source, made, WITH_GAP, kind.out_fps, true);
  }
  {
    SCOPED_TRACE("export_mux_video_audio");
    const std::string made =
        path_of(f.editor("export_mux_video_audio", {{"videoPath", source.file.string()},
                                                    {"audioWavPath", silence("joined.wav", source.seconds).string()},
                                                    {"outFilename", "joined"}}));
    const double length = std::stod(media_test::probe(source.file, "v", "duration"));
    if (!made.empty()) check(source, made, {{0, length, 0}}, kind.out_fps, false);
  }
  {
    SCOPED_TRACE("export_mux_sequence");
    Json segments = Json::array();
    for (const auto& c : BACK_TO_BACK)
      segments.push_back({{"path", source.file.string()},
                          {"srcIn", c.in},
                          {"srcOut", c.out},
                          {"at", c.t0},
                          {"length", c.out - c.in},
                          {"layer", 0}});
    const double programme = programme_of(BACK_TO_BACK);
    const Json plan = {{"segments", segments}, {"duration", programme}};
    const std::string made = path_of(f.editor(
        "export_mux_sequence",
        {{"planJson", plan.dump()}, {"audioWavPath", silence("seq.wav", programme).string()}, {"outFilename", "seq"}}));
    if (!made.empty()) check(source, made, BACK_TO_BACK, kind.out_fps, false);
  }
  {
    SCOPED_TRACE("studio_export on its native engine");
    const std::string made = studio_export_on(true, studio_edl(source.file, BACK_TO_BACK, kind.out_fps), "studio");
    if (!made.empty()) check(source, made, BACK_TO_BACK, kind.out_fps, false);
  }
}
INSTANTIATE_TEST_SUITE_P(AnySource, NativeRoutes, ::testing::Range<std::size_t>(0, kinds().size()), kind_id);

// The Trimhall's quick clip of each phone's recording (and of the other variable-rate source):
// constant-rate at the rate the import states the source is worked at (for the phones the standard
// 30, not an average of 28.8 or 29.999), every frame the source frame on screen at its instant,
// its own clicks where they were.
TEST_F(AnySource, TheQuickClipOfAPhonesRecordingRunsAtAStandardRate) {
  const auto rows = kinds();
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const Kind& kind = rows[row];
    if ((!kind.spec.variable && !kind.spec.phone) || kind.spec.sound_late_s > 0) continue;
    SCOPED_TRACE(kind.name);
    const auto source = numbered_media::make(media / fmt::format("source-{}.mp4", row), kind.spec);
    ASSERT_FALSE(source.frame_s.empty());
    // A window from a frame of the programme's rate (the clip starts on the frame nearest its
    // start) to well into the phone's slower stretch.
    const Clip window{1.2, source.seconds - 0.4, 0};
    auto probed = clip_workspace::trimhall_probe_media(source.file.string());
    ASSERT_TRUE(probed) << probed.error();
    const double fps = (*probed)["fps_num"].get<double>() / (*probed)["fps_den"].get<double>();
    if (kind.spec.phone) {
      EXPECT_EQ(fps, 30) << probed->dump();
    }
    const fs::path out = downloads / "quick.mp4";
    auto done = program_routes::quick_clip(source.file, window.in * 1000, window.out * 1000, 128, 32, out);
    ASSERT_TRUE(done) << done.error();
    check(source, out, {window}, fps, true);
    fs::remove(out);
  }
}

// ---- the routes that render under node with ffmpeg: the Studio's ffmpeg engine, the paper cut and
// the multi-camera cut (one renderer of Program documents)

// The paper cut's and the multi-camera cut's render steps, their jobs under the home's data.
struct SidecarRoutes : OneKind {
  program_routes::Renderer cuts{f.home.home() / "jobs-data", "any", {128, 32}};
};

// Every source through the Studio's ffmpeg engine and the Program document's render, as the
// paper cut and the multi-camera cut run it (each clip with its own sound).
TEST_P(SidecarRoutes, EveryRouteShowsTheSourceFrameOnScreenWhereTheEditPutsIt) {
  SCOPED_TRACE(kind.name);
  const auto source = this->source();
  ASSERT_FALSE(source.frame_s.empty());
  {
    SCOPED_TRACE("studio_export on its ffmpeg engine");
    const std::string made = studio_export_on(false, studio_edl(source.file, BACK_TO_BACK, kind.out_fps), "studio");
    if (!made.empty()) {
      check(source, made, BACK_TO_BACK, kind.out_fps, false);
      fs::remove(made);
    }
  }
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "the multi-camera cut" : "the paper cut");
    const auto& clips = grouped ? WITH_GAP_OFF : BACK_TO_BACK_OFF;
    const Json doc = program_routes::program_doc(source.file, clips, kind.out_fps, 2, grouped);
    auto made = grouped ? cuts.multicam_cut(doc) : cuts.paper_cut(doc);
    ASSERT_TRUE(made) << made.error();
    check(source, *made, clips, kind.out_fps, true);
  }
}
INSTANTIATE_TEST_SUITE_P(AnySource, SidecarRoutes, ::testing::Range<std::size_t>(0, kinds().size()), kind_id);

// The sequence's pieces: back to back on exact half frames (at 30 fps every edit at .x50 s,
// where a sum of seconds falls an ulp either side of the edge), and a piece that starts before
// its source, black until the source's first instant as on every other route.
TEST_F(AnySource, SequencePiecesMeetOnHalfFrameEdgesAndMayStartBeforeTheirSource) {
  numbered_media::Spec spec;
  spec.rate = "30";
  spec.seconds = SOURCE_S;
  const auto source = numbered_media::make(media / "thirty.mp4", spec);
  ASSERT_FALSE(source.frame_s.empty());
  struct Row {
    const char* why;
    std::vector<Clip> clips;
  };
  std::vector<Row> rows = {{"ten pieces of 350 ms back to back", {}},
                           {"a piece from 200 ms before its source", {{-0.2, 1.5, 0}, {2.0, 2.6, 1.7}}}};
  for (int i = 0; i < 10; ++i) {
    const double in = std::fmod(0.41 * i, 3.5);
    // The page's times: whole milliseconds, each start written as the decimal it is.
    rows[0].clips.push_back({in, in + 0.35, std::round(350.0 * i) / 1000});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Json segments = Json::array();
    for (const auto& c : row.clips)
      segments.push_back({{"path", source.file.string()},
                          {"srcIn", c.in},
                          {"srcOut", c.out},
                          {"at", c.t0},
                          {"length", std::round((c.out - c.in) * 1000) / 1000},
                          {"layer", 0}});
    const double programme = programme_of(row.clips);
    const Json plan = {{"segments", segments}, {"duration", programme}};
    const std::string made =
        path_of(f.editor("export_mux_sequence", {{"planJson", plan.dump()},
                                                 {"audioWavPath", silence("edges.wav", programme).string()},
                                                 {"outFilename", "edges"}}));
    if (made.empty()) continue;
    check(source, made, row.clips, 30, false);
    // Where the edit puts a picture, there is one: no black frame between pieces.
    const auto seen = numbered_media::numbers_in(made);
    for (std::size_t k = 0; k < seen.size(); ++k) {
      const double t = static_cast<double>(k) / 30;
      const bool before_source = row.clips[0].in < 0 && t < -row.clips[0].in - 1.0 / 60;
      if (before_source) {
        EXPECT_EQ(seen[k], -1) << "frame " << k << ": black before the source's first instant";
      } else {
        EXPECT_NE(seen[k], -1) << "frame " << k << " is black where the edit puts a picture";
      }
    }
    fs::remove(made);
  }
}

// ---- the sound's layout: one rule on every route, the Studio's ffmpeg engine and the paper and
// multi-camera cuts' render included

// What the rule puts of source channel `c` (of `channels`) on output side `side`: a mono
// channel whole on both sides, stereo as it is, 5.1 (FL FR FC LFE BL BR) folded with the fronts
// whole on their side, the centre on both and each surround on its side at -3 dB, the
// low-frequency channel left out, each side divided by its weights' sum (1 + 2 x 0.7071) so that
// the fold cannot pass full scale.
double fold(int channels, int c, int side) {
  if (channels == 1) return 1;
  if (channels == 2) return c == side ? 1 : 0;
  constexpr double H = 0.70710678, SUM = 1 + 2 * H;
  static constexpr double LEFT[] = {1 / SUM, 0, H / SUM, 0, H / SUM, 0};
  static constexpr double RIGHT[] = {0, 1 / SUM, H / SUM, 0, 0, H / SUM};
  return (side == 0 ? LEFT : RIGHT)[c];
}

// The RMS level of samples [from, to) of a channel.
template <typename T>
double rms(const std::vector<T>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to && i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
}

struct Sound {
  const char* name;
  const char* id;  // the name in the test's own
  int channels;
  double loudness;
  double peak;  // each channel's own noise up to this peak (0: tones alone)
};
const Sound SOUNDS[] = {
    {"mono", "Mono", 1, 1, 0},
    {"stereo", "Stereo", 2, 1, 0},
    // Every channel near full scale at once: a fold that adds without dividing clips.
    {"loud 5.1, each channel its own noise", "Loud5_1", 6, 3, 0.97},
};

// One sound layout a test, each a test of its own so that a parallel run takes them side by side.
struct SoundLayout : AnySource, ::testing::WithParamInterface<std::size_t> {};

TEST_P(SoundLayout, TakesOneStereoFoldOnEveryRoute) {
  const Sound& sound = SOUNDS[GetParam()];
  constexpr double SECONDS = 2;
  SCOPED_TRACE(sound.name);
  numbered_media::Spec spec;
  spec.seconds = SECONDS;
  spec.channels = sound.channels;
  spec.clicks = false;
  spec.loudness = sound.loudness;
  spec.peak = sound.peak;
  const fs::path wav =
      numbered_media::make_wav(media / fmt::format("mix-{}-{}.wav", sound.channels, sound.loudness), spec);
  // What the rule makes of a source, read by ffmpeg: its fold side by side (each route's sound
  // must match it in level) and each channel's tone as the source carries it.
  struct Reference {
    std::vector<std::vector<double>> folded = std::vector<std::vector<double>>(2);
    std::vector<double> tone;
  };
  const auto reference = [&](const fs::path& from) {
    Reference r;
    const auto in = numbered_media::channels_in(from, sound.channels);
    EXPECT_EQ(in.size(), static_cast<std::size_t>(sound.channels));
    if (in.size() != static_cast<std::size_t>(sound.channels)) return r;
    for (int side = 0; side < 2; ++side) {
      for (std::size_t i = 0; i < in[0].size(); ++i) {
        double v = 0;
        for (int c = 0; c < sound.channels; ++c)
          v += fold(sound.channels, c, side) * in[static_cast<std::size_t>(c)][i];
        r.folded[static_cast<std::size_t>(side)].push_back(v);
      }
    }
    for (int c = 0; c < sound.channels; ++c) {
      r.tone.push_back(
          numbered_media::tone_level(in[static_cast<std::size_t>(c)], numbered_media::tone_hz(c), 0.3, SECONDS - 0.3));
      EXPECT_NEAR(r.tone.back(), numbered_media::tone_amplitude(c) * sound.loudness, 0.1 * sound.loudness)
          << "the source's channel " << c;
    }
    return r;
  };
  const Reference mix = reference(wav);
  // A film whose own sound is the same.
  const auto film = numbered_media::make(media / fmt::format("film-{}-{}.mp4", sound.channels, sound.loudness), spec);
  ASSERT_FALSE(film.frame_s.empty());
  const Reference own = reference(film.file);
  const Json one_clip = Json::array({{{"sourceStart", 0}, {"sourceEnd", SECONDS}, {"timelineStart", 0}}});
  const std::string edl = Json{
      {"w", 128},
      {"h", 32},
      {"fps", 25},
      {"video", Json::array({{{"path", film.file.string()}, {"src_in_s", 0}, {"src_out_s", SECONDS}, {"t0_s", 0}}})},
      {"audio_wav", wav.string()},
      {"duration_s", SECONDS},
      {"captions", Json::array()},
      {"source_w", 128},
      {"source_h", 32},
      {"source_rotation", 0}}.dump();
  struct Route {
    const char* name;
    std::function<std::string()> run;
    bool own_sound = false;  // the film's own sound, not the mix
  };
  std::vector<Route> routes = {
      {"export_mux_video_edl with the film's own sound",
       [&] {
         return path_of(f.editor(
             "export_mux_video_edl",
             {{"sourceVideoPath", film.file.string()}, {"clipsJson", one_clip.dump()}, {"outFilename", "own"}}));
       },
       true},
      {"studio_export on its native engine", [&] { return studio_export_on(true, edl, "native"); }},
      {"studio_export on its ffmpeg engine", [&] { return studio_export_on(false, edl, "ffmpeg"); }},
      {"the paper and multi-camera cuts' render",
       [&]() -> std::string {
         const fs::path work = media / fmt::format("program-{}", sound.channels);
         fs::create_directories(work);
         const Json doc = {
             {"v", 2},
             {"timebase", {{"fps", 25}, {"unit", "ms"}}},
             {"sources",
              Json::array(
                  {{{"id", "f"}, {"localPath", film.file.string()}, {"kind", "video"}, {"channels", sound.channels}}})},
             {"clips", Json::array({{{"id", "c1"},
                                     {"sourceId", "f"},
                                     {"srcIn", 0},
                                     {"srcOut", static_cast<int>(SECONDS * 1000)},
                                     {"t0", 0}}})}};
         const fs::path doc_file = work / "program.json";
         testkit::write_file(doc_file, doc.dump());
         const fs::path out = work / "cut.mp4";
         const auto r = testkit::run({"node", (testkit::source_dir() / "sidecar" / "render_program.mjs").string(),
                                      "--doc", doc_file.string(), "--out", out.string(), "--w", "128", "--h", "32"});
         EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
         return r.exit_code == 0 ? out.string() : std::string();
       },
       true},
  };
  for (const auto& route : mix_routes::over(f, film.file, wav, SECONDS)) {
    routes.push_back({route.name, [run = route.run] {
                        const auto made = run();
                        return made ? made->string() : std::string();
                      }});
  }
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    const std::string made = route.run();
    if (made.empty()) continue;
    EXPECT_EQ(media_test::probe(made, "a", "channels"), "2") << "stereo, whatever the source's layout";
    const auto out = numbered_media::channels_in(made, 2);
    ASSERT_EQ(out.size(), 2u);
    float peak = 0;
    for (const auto& side : out)
      for (const float x : side) peak = std::max(peak, std::abs(x));
    EXPECT_LT(peak, 0.999f) << "no sample at full scale: nothing clipped";
    // Each side as loud as the rule's fold of the mix (its noise and its tones together).
    for (int side = 0; side < 2; ++side) {
      const auto from = static_cast<std::size_t>(0.3 * 48000), to = static_cast<std::size_t>((SECONDS - 0.3) * 48000);
      const auto& got_side = out[static_cast<std::size_t>(side)];
      const Reference& ref = route.own_sound ? own : mix;
      const auto& want_side = ref.folded[static_cast<std::size_t>(side)];
      ASSERT_GE(got_side.size(), to);
      ASSERT_GE(want_side.size(), to);
      const double got = rms(got_side, from, to), want = rms(want_side, from, to);
      EXPECT_NEAR(20 * std::log10(std::max(got, 1e-9) / want), 0, 0.5) << "side " << side << "'s level";
    }
    for (int side = 0; side < 2; ++side) {
      for (int c = 0; c < sound.channels; ++c) {
        const double want =
            (route.own_sound ? own : mix).tone[static_cast<std::size_t>(c)] * fold(sound.channels, c, side);
        const double got = numbered_media::tone_level(out[side], numbered_media::tone_hz(c), 0.3, SECONDS - 0.3);
        if (want == 0) {
          EXPECT_LT(got, 0.004) << "channel " << c << " has no place on side " << side;
        } else {
          EXPECT_NEAR(20 * std::log10(std::max(got, 1e-9) / want), 0, 0.3)
              << "channel " << c << " (" << numbered_media::tone_hz(c) << " Hz) on side " << side << ": " << got
              << ", the rule puts " << want;
        }
      }
    }
    fs::remove(made);
  }
}
INSTANTIATE_TEST_SUITE_P(AnySource, SoundLayout, ::testing::Range<std::size_t>(0, std::size(SOUNDS)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return SOUNDS[info.param].id; });

}  // namespace
