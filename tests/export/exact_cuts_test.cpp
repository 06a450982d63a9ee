// Exports measured against the edit that made them. One fixture: a picture that flashes white
// for one frame and a beep that sounds for as long, together, on every whole second. Each cut list
// goes through the native routes the editor calls (the cuts, the sequence, the Studio's export on
// both its engines, the paper cut's and the multi-camera cut's render, the fast clip render), and
// the output is decoded in full: every flash lies within half a frame of where the edit puts it,
// every beep within 10 ms of its flash where the sound is the source's own, and the file is as
// long as the programme within one frame.
// Levels: mono and stereo WAVs through the routes keep each channel's RMS within 0.1 dB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "core/paths.hpp"
#include "export/export_encode.hpp"
#include "export/export_program.hpp"
#include "export/exports.hpp"
#include "jobs/child_run.hpp"
#include "jobs/cut_steps.hpp"
#include "jobs/job_table.hpp"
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

constexpr double FPS = 25;
constexpr double FRAME = 1 / FPS;
constexpr double SOURCE_S = 6;

// One clip of the edit: [in, out) of the fixture at `t0` on the programme; layer 1 covers layer 0.
struct Clip {
  double in = 0, out = 0, t0 = 0;
  int layer = 0;
};
double programme_of(const std::vector<Clip>& clips) {
  double end = 0;
  for (const auto& c : clips) end = std::max(end, c.t0 + c.out - c.in);
  return end;
}

// Where the edit puts the fixture's flashes: every whole second n shown by a clip, at
// t0 + n - in (a top-layer clip hides what lies under it). `sure` when the flash is at least a
// frame inside its clip, so that no rounding of an edge can take it away.
struct Flash {
  double at = 0;
  bool sure = false;
};
std::vector<Flash> flashes_of(const std::vector<Clip>& clips) {
  std::vector<Flash> out;
  const auto hidden = [&](double t, int layer) {
    for (const auto& c : clips)
      if (c.layer > layer && t >= c.t0 - FRAME && t < c.t0 + c.out - c.in + FRAME) return true;
    return false;
  };
  for (const auto& c : clips) {
    // A flash lasts one frame: one that began up to a frame before the in point still shows.
    for (int n = static_cast<int>(std::ceil(std::max(c.in - FRAME + 1e-9, 0.0))); n < c.out && n < SOURCE_S; ++n) {
      const double at = c.t0 + n - c.in;
      if (hidden(at, c.layer)) continue;
      out.push_back({at, n >= c.in + FRAME - 1e-9 && n <= c.out - 2 * FRAME + 1e-9});
    }
  }
  return out;
}

// The first frame of each run of white pictures, in seconds.
std::vector<double> seen_flashes(const fs::path& file, long* frames) {
  const auto r = testkit::run_ffmpeg({"-v", "error", "-noautorotate", "-i", "file:" + file.string(), "-vf",
                                      "scale=1:1:flags=area", "-pix_fmt", "gray", "-f", "rawvideo", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  *frames = static_cast<long>(r.out.size());
  std::vector<double> out;
  bool white = false;
  for (std::size_t k = 0; k < r.out.size(); ++k) {
    const bool now = static_cast<unsigned char>(r.out[k]) > 128;
    if (now && !white) out.push_back(static_cast<double>(k) / FPS);
    white = now;
  }
  return out;
}

// The sound decoded whole: 48 kHz samples of each channel.
std::vector<std::vector<float>> channels_of(const fs::path& file, int channels) {
  return numbered_media::channels_in(file, channels);
}

// Beep onsets (s): where 1 ms windows rise above a quarter of the beep's level after 10 ms of quiet.
struct Heard {
  std::vector<double> onsets;
  std::vector<double> rms;  // per 1 ms window
  double seconds = 0;
};
Heard heard(const fs::path& file) {
  const auto mono = channels_of(file, 1)[0];
  Heard h;
  h.seconds = static_cast<double>(mono.size()) / 48000;
  for (std::size_t at = 0; at + 48 <= mono.size(); at += 48) {
    double sum = 0;
    for (std::size_t i = at; i < at + 48; ++i) sum += static_cast<double>(mono[i]) * mono[i];
    h.rms.push_back(std::sqrt(sum / 48));
  }
  int quiet = 10;
  for (std::size_t i = 0; i < h.rms.size(); ++i) {
    if (h.rms[i] > 0.09) {
      if (quiet >= 10) h.onsets.push_back(static_cast<double>(i) / 1000);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return h;
}

double db(double rms) { return 20 * std::log10(std::max(rms, 1e-12)); }

// Each channel's RMS (the file read as `channels` channels) from `from` s to `tail` s before the end.
std::vector<double> channel_db(const fs::path& file, int channels = 2, double from = 0.2, double tail = 0.2) {
  std::vector<double> out;
  for (const auto& ch : channels_of(file, channels)) {
    const auto a = static_cast<std::size_t>(from * 48000);
    const auto b =
        ch.size() > static_cast<std::size_t>(tail * 48000) ? ch.size() - static_cast<std::size_t>(tail * 48000) : 0;
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(ch[i]) * ch[i];
    out.push_back(b > a ? db(std::sqrt(sum / static_cast<double>(b - a))) : -240);
  }
  return out;
}

struct ExactCuts : ::testing::Test {
  testkit::ShellFixture f;
  fs::path downloads = f.home.home() / "Downloads";
  fs::path media;
  fs::path source;  // the flash-and-beep fixture

  ExactCuts() {
    exports::init();
    fs::create_directories(downloads);
    media = cache::cache_root_path(core::app_data_dir().value()) / "videos" / "k1";
    fs::create_directories(media);
    source = make_media(media / "flashes.mp4",
                        {"-f",       "lavfi",
                         "-i",       "nullsrc=s=64x48:r=25:d=6,geq=lum='if(lt(mod(N,25),1),235,16)':cb=128:cr=128",
                         "-f",       "lavfi",
                         "-i",       "aevalsrc='if(lt(mod(t,1),0.04),0.5*sin(2*PI*1000*t),0)':s=48000:d=6",
                         "-c:v",     "libx264",
                         "-crf",     "10",
                         "-g",       "25",
                         "-pix_fmt", "yuv420p",
                         "-c:a",     "aac",
                         "-b:a",     "192k",
                         "-shortest"});
  }

  fs::path silence(const std::string& name, double seconds) {
    return make_media(media / name, {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t",
                                     fmt::format("{:.3f}", seconds), "-c:a", "pcm_s16le"});
  }

  // The flashes against the edit, the beeps against the flashes, the length against the programme.
  void check(const fs::path& file, const std::vector<Clip>& clips, const std::string& why, bool own_sound) {
    SCOPED_TRACE(why);
    const double programme = programme_of(clips);
    long frames = 0;
    const auto seen = seen_flashes(file, &frames);
    EXPECT_NEAR(static_cast<double>(frames) / FPS, programme, FRAME + 1e-9) << "the picture's length";
    const auto want = flashes_of(clips);
    std::string a, b;
    for (double x : seen) a += fmt::format(" {:.3f}", x);
    for (const auto& w : want) b += fmt::format(" {:.3f}{}", w.at, w.sure ? "" : "?");
    SCOPED_TRACE("flashes seen:" + a + "; where the edit puts them (? at an edge):" + b);
    const double half = FRAME / 2 + 1e-6;
    for (const double s : seen) {
      const bool placed =
          std::any_of(want.begin(), want.end(), [&](const Flash& w) { return std::abs(w.at - s) <= half; });
      EXPECT_TRUE(placed) << "a flash at " << s << " s where the edit puts none within half a frame";
    }
    for (const auto& w : want) {
      if (!w.sure) continue;
      const bool found = std::any_of(seen.begin(), seen.end(), [&](double s) { return std::abs(w.at - s) <= half; });
      EXPECT_TRUE(found) << "the flash the edit puts at " << w.at << " s is not within half a frame of it";
    }
    const Heard h = heard(file);
    EXPECT_NEAR(h.seconds, programme, FRAME + 1e-9) << "the sound's length";
    if (!own_sound) return;
    for (const double s : seen) {
      const bool after_flash =
          std::any_of(seen.begin(), seen.end(), [&](double o) { return std::abs(s - FRAME - o) < 1e-6; });
      if (after_flash) continue;  // its beep runs on from the one before
      const bool beep =
          std::any_of(h.onsets.begin(), h.onsets.end(), [&](double b) { return std::abs(b - s) <= 0.010; });
      EXPECT_TRUE(beep) << "no beep within 10 ms of the flash at " << s << " s";
    }
    for (const double b : h.onsets) {
      const bool flash = std::any_of(seen.begin(), seen.end(), [&](double s) { return std::abs(b - s) <= 0.010; });
      EXPECT_TRUE(flash) << "a beep at " << b << " s without a flash within 10 ms";
    }
  }
};

std::string native_clips(const std::vector<Clip>& clips) {
  Json list = Json::array();
  for (const auto& c : clips) list.push_back({{"sourceStart", c.in}, {"sourceEnd", c.out}, {"timelineStart", c.t0}});
  return list.dump();
}

// The cut lists. Times are the page's: off the frame grid, back to back or with gaps.
struct CutList {
  const char* why;
  std::vector<Clip> clips;
};
std::vector<CutList> cut_lists() {
  std::vector<CutList> rows;
  {
    // Twenty clips of 1,016 ms: a 20.32 s programme whose cuts fall 16 ms later each time.
    CutList r{"twenty clips of 1,016 ms", {}};
    for (int i = 0; i < 20; ++i) {
      const double in = 0.13 + std::fmod(0.37 * i, 4.5);
      r.clips.push_back({in, in + 1.016, 1.016 * i});
    }
    rows.push_back(r);
  }
  {
    // Two hundred cuts a few frames long.
    CutList r{"200 cuts of 87 ms", {}};
    for (int i = 0; i < 200; ++i) {
      const double in = std::fmod(0.613 * i, 5.8);
      r.clips.push_back({in, in + 0.087, 0.087 * i});
    }
    rows.push_back(r);
  }
  rows.push_back({"gaps of black between clips", {{1.5, 2.7, 0.33}, {3.1, 4.62, 2.0}, {0.21, 1.3, 4.13}}});
  rows.push_back({"a clip that starts 200 ms before its source", {{-0.2, 1.5, 0}, {2.9, 4.21, 1.7}}});
  rows.push_back({"a clip that runs past its source's end", {{4.3, 6.6, 0}}});
  return rows;
}

TEST_F(ExactCuts, CutsOfOneSourceKeepEveryFlashAndBeepWhereTheEditPutsThem) {
  for (const auto& row : cut_lists()) {
    const auto a = f.editor(
        "export_mux_video_edl",
        {{"sourceVideoPath", source.string()}, {"clipsJson", native_clips(row.clips)}, {"outFilename", "cut"}});
    ASSERT_TRUE(a.ok) << row.why << ": " << a.value.dump();
    const fs::path made =
        a.value.is_object() ? fs::path(a.value["path"].get<std::string>()) : fs::path(a.value.get<std::string>());
    check(made, row.clips, row.why, true);
    fs::remove(made);
  }
}

TEST_F(ExactCuts, AProgramWhoseClipStartsBeforeItsSourceKeepsPictureAndSoundTogether) {
  // srcIn below zero in a Program EDL: the 200 ms before the file are black and silent.
  const std::string program =
      R"({"v":2,"timebase":{"fps":25,"unit":"ms"},"clips":[{"id":"a","source":{"mediaId":"m1"},"srcIn":-200,"srcOut":2300,"t0":0}]})";
  const auto a = f.editor("export_mux_video_edl",
                          {{"sourceVideoPath", source.string()}, {"clipsJson", program}, {"outFilename", "early"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  const fs::path made =
      a.value.is_object() ? fs::path(a.value["path"].get<std::string>()) : fs::path(a.value.get<std::string>());
  check(made, {{-0.2, 2.3, 0}}, "a Program EDL clip from -200 ms", true);
  long frames = 0;
  const auto seen = seen_flashes(made, &frames);
  ASSERT_FALSE(seen.empty());
  EXPECT_NEAR(seen.front(), 0.2, 1e-6) << "the file's first picture, its flash, plays 200 ms in";
}

TEST_F(ExactCuts, AClipWhollyPastItsSourcesEndIsRefusedBySentence) {
  const std::vector<std::string> lists = {native_clips({{1, 2, 0}, {7, 8, 1}}), native_clips({{6, 7, 0}})};
  for (const auto& clips : lists) {
    const auto a = f.editor("export_mux_video_edl",
                            {{"sourceVideoPath", source.string()}, {"clipsJson", clips}, {"outFilename", "late"}});
    ASSERT_FALSE(a.ok) << clips;
    const std::string text = a.value.dump();
    EXPECT_NE(text.find("of its source, which ends at 6.000 s, so it has no picture or sound to show"),
              std::string::npos)
        << text;
  }
  EXPECT_TRUE(fs::is_empty(downloads)) << "nothing is written for a refused cut";
}

TEST_F(ExactCuts, TheStudioPlanPlacesItsPictureOnTheProgrammeClock) {
  for (const auto& row : cut_lists()) {
    std::vector<export_route::PlacementItem> items;
    std::vector<Clip> laid;
    double t = 0;
    bool gaps = false;
    for (const auto& c : row.clips) {
      gaps = gaps || std::abs(c.t0 - t) > 1e-9;
      items.push_back(export_route::PlacementItem::clip(c.in, c.out));
      laid.push_back({c.in, c.out, t});
      t += c.out - c.in;
    }
    if (gaps) continue;  // the Studio plan has no black gaps
    const fs::path wav = silence("mix.wav", t);
    const fs::path out = downloads / "studio.mp4";
    auto cut =
        export_encode::mux_plan(source.string(), items, wav.string(), export_encode::Output{out.string(), true, true});
    ASSERT_TRUE(cut) << row.why << ": " << cut.error();
    check(out, laid, row.why, false);
    fs::remove(out);
  }
}

TEST_F(ExactCuts, ASequenceOnTwoLayersPlacesEachPictureOnTheProgrammeClock) {
  struct Row {
    const char* why;
    std::vector<Clip> clips;
  };
  std::vector<Row> rows = {
      {"twelve pieces off the grid", {}},
      {"a top layer over part of the bottom one", {{0.5, 5.5, 0, 0}, {2.33, 4.5, 1.27, 1}}},
  };
  for (int i = 0; i < 12; ++i)
    rows[0].clips.push_back({0.11 + std::fmod(0.41 * i, 4.0), 0.11 + std::fmod(0.41 * i, 4.0) + 1.016, 1.016 * i, 0});
  for (const auto& row : rows) {
    Json segments = Json::array();
    for (const auto& c : row.clips)
      segments.push_back({{"path", source.string()},
                          {"srcIn", c.in},
                          {"srcOut", c.out},
                          {"at", c.t0},
                          {"length", c.out - c.in},
                          {"layer", c.layer}});
    const double programme = programme_of(row.clips);
    const Json plan = {{"segments", segments}, {"duration", programme}};
    const fs::path wav = silence("seq.wav", programme);
    const auto a = f.editor("export_mux_sequence",
                            {{"planJson", plan.dump()}, {"audioWavPath", wav.string()}, {"outFilename", "seq"}});
    ASSERT_TRUE(a.ok) << row.why << ": " << a.value.dump();
    check(fs::path(a.value.get<std::string>()), row.clips, row.why, false);
    fs::remove(fs::path(a.value.get<std::string>()));
  }
  // A piece wholly past its file's end is refused by name.
  const Json late = {
      {"segments",
       Json::array(
           {{{"path", source.string()}, {"srcIn", 6.5}, {"srcOut", 7.5}, {"at", 0}, {"length", 1}, {"layer", 0}}})},
      {"duration", 1}};
  const auto refused =
      f.editor("export_mux_sequence",
               {{"planJson", late.dump()}, {"audioWavPath", silence("late.wav", 1).string()}, {"outFilename", "late"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.value.dump().find("ends at 6.000 s"), std::string::npos) << refused.value.dump();
}

TEST_F(ExactCuts, PictureWithItsOwnSoundAsAWavStaysTogether) {
  const fs::path wav = make_media(media / "own.wav", {"-i", source.string(), "-vn", "-c:a", "pcm_s16le"});
  const auto a = f.editor("export_mux_video_audio",
                          {{"videoPath", source.string()}, {"audioWavPath", wav.string()}, {"outFilename", "joined"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  const fs::path made =
      a.value.is_object() ? fs::path(a.value["path"].get<std::string>()) : fs::path(a.value.get<std::string>());
  check(made, {{0, SOURCE_S, 0}}, "the whole picture with its WAV", true);
}

// Levels: a mono WAV plays at its own level on both channels, a stereo one as it is.
TEST_F(ExactCuts, MonoAndStereoSoundKeepTheirLevelThroughEveryRoute) {
  const fs::path mono = make_media(media / "mono.wav", {"-f", "lavfi", "-i", "sine=f=1000:d=3:sample_rate=48000", "-af",
                                                        "volume=0.25", "-ac", "1", "-c:a", "pcm_s16le"});
  const fs::path stereo = make_media(
      media / "stereo.wav",
      {"-f", "lavfi", "-i", "sine=f=1000:d=3:sample_rate=48000", "-f", "lavfi", "-i",
       "sine=f=500:d=3:sample_rate=48000", "-filter_complex",
       "[0:a]volume=0.25[l];[1:a]volume=0.5[r];[l][r]join=inputs=2:channel_layout=stereo", "-c:a", "pcm_s16le"});
  // A picture whose own sound is mono, for the cut that plays the source's sound.
  const fs::path mono_film =
      make_media(media / "mono-film.mp4", {"-f", "lavfi", "-i", "testsrc=s=64x48:r=25:d=3", "-i", mono.string(), "-c:v",
                                           "libx264", "-c:a", "aac", "-b:a", "192k", "-shortest"});
  for (const auto& wav : {mono, stereo}) {
    const bool is_mono = wav == mono;
    const auto in = channel_db(wav, is_mono ? 1 : 2);
    const auto routes = mix_routes::over(f, mono_film, wav, 3);
    for (const auto& route : routes) {
      const auto made = route.run();
      if (!made) continue;
      const auto out = channel_db(*made);
      ASSERT_EQ(out.size(), 2u);
      for (int c = 0; c < 2; ++c) {
        const double want = is_mono ? in[0] : in[c];
        EXPECT_NEAR(out[c], want, 0.1) << route.name << (is_mono ? " (mono)" : " (stereo)") << " channel " << c;
      }
      fs::remove(*made);
    }
  }
  // The cut that plays the mono film's own sound.
  const auto cut = f.editor(
      "export_mux_video_edl",
      {{"sourceVideoPath", mono_film.string()}, {"clipsJson", native_clips({{0, 3, 0}})}, {"outFilename", "own"}});
  ASSERT_TRUE(cut.ok) << cut.value.dump();
  const fs::path made =
      cut.value.is_object() ? fs::path(cut.value["path"].get<std::string>()) : fs::path(cut.value.get<std::string>());
  const auto in = channel_db(mono, 1);
  const auto out = channel_db(made);
  for (int c = 0; c < 2; ++c) EXPECT_NEAR(out[c], in[0], 0.1) << "the source's own mono sound, channel " << c;
}

// ---- the Studio's export command, on its native engine and on its ffmpeg one

// The Studio's export list of a cut list: one source at its own size, a mixed sound of the
// programme's length.
std::string studio_edl(const fs::path& source, const std::vector<Clip>& clips, const fs::path& mix) {
  Json video = Json::array();
  for (const auto& c : clips)
    video.push_back({{"path", source.string()}, {"src_in_s", c.in}, {"src_out_s", c.out}, {"t0_s", c.t0}});
  return Json{{"w", 64},
              {"h", 48},
              {"fps", FPS},
              {"video", video},
              {"audio_wav", mix.string()},
              {"duration_s", programme_of(clips)},
              {"captions", Json::array()},
              {"source_w", 64},
              {"source_h", 48},
              {"source_rotation", 0}}
      .dump();
}

struct StudioEngines : ExactCuts {
  // Every cut list through the Studio's export command on one engine (`native`: the native one
  // wherever the list allows it, the rest on ffmpeg; otherwise ffmpeg for all).
  void export_all(bool native) {
    studio_export::Env env;
    env.res_root = testkit::source_dir();
    env.observer = [](const Json&) {};
    testkit::ScopedEnv engine("MARLOW_NATIVE_EXPORT", native ? std::nullopt : std::optional<std::string>("0"));
    for (const auto& row : cut_lists()) {
      const std::string why = fmt::format("{} ({})", row.why, native ? "native unless it cannot" : "ffmpeg");
      const fs::path mix = silence("studio-mix.wav", programme_of(row.clips));
      auto done = studio_export::export_in(env, studio_edl(source, row.clips, mix), "studio", std::nullopt);
      ASSERT_TRUE(done) << why << ": " << done.error();
      const Json answer = Json::parse(*done);
      ASSERT_TRUE(answer["out"].is_string()) << why << ": " << *done;
      const fs::path made = answer["out"].get<std::string>();
      check(made, row.clips, why, false);
      fs::remove(made);
    }
    // A clip wholly past its source's end is refused on either engine, and nothing is left.
    const std::vector<Clip> late = {{1, 2, 0}, {6.5, 7.5, 1}};
    auto refused =
        studio_export::export_in(env, studio_edl(source, late, silence("late.wav", 2)), "late", std::nullopt);
    ASSERT_FALSE(refused) << *refused;
    EXPECT_NE(refused.error().find("ends at 6.000 s"), std::string::npos) << refused.error();
    EXPECT_TRUE(fs::is_empty(downloads)) << "nothing is left beside the exports";
  }
};

TEST_F(StudioEngines, TheNativeEngineKeepsEveryFlashWhereTheEditPutsIt) { export_all(true); }
TEST_F(StudioEngines, TheFfmpegEngineKeepsEveryFlashWhereTheEditPutsIt) { export_all(false); }

// ---- the paper cut's and the multi-camera cut's render (one renderer of Program documents)

// A Program document of a cut list over the fixture (one sound channel at the fixture's rate).
Json program_doc(const fs::path& source, const std::vector<Clip>& clips, bool grouped) {
  return program_routes::program_doc(source, clips, FPS, 1, grouped);
}

struct ProgramRoutes : ExactCuts {
  program_routes::Renderer cuts{f.home.home() / "jobs-data", "exact", {64, 48}};
  core::Result<fs::path> paper_cut(const Json& doc) { return cuts.paper_cut(doc); }
  core::Result<fs::path> multicam_cut(const Json& doc) { return cuts.multicam_cut(doc); }
};

struct ProgramCuts : ProgramRoutes {
  void cut_all(bool grouped) {
    for (const auto& row : cut_lists()) {
      const std::string why = fmt::format("{} ({})", row.why, grouped ? "multi-camera cut" : "paper cut");
      // The documents count whole milliseconds.
      std::vector<Clip> clips;
      for (const auto& c : row.clips)
        clips.push_back(
            {std::round(c.in * 1000) / 1000, std::round(c.out * 1000) / 1000, std::round(c.t0 * 1000) / 1000});
      const Json doc = program_doc(source, clips, grouped);
      auto made = grouped ? multicam_cut(doc) : paper_cut(doc);
      ASSERT_TRUE(made) << why << ": " << made.error();
      check(*made, clips, why, true);
    }
  }
};

TEST_F(ProgramCuts, ThePaperCutKeepsEveryFlashAndBeepWhereTheEditPutsThem) { cut_all(false); }
TEST_F(ProgramCuts, TheMultiCameraCutKeepsEveryFlashAndBeepWhereTheEditPutsThem) { cut_all(true); }

// Levels: a mono film's own sound and a mono microphone play at their own level on both sides.
TEST_F(ProgramRoutes, MonoAndStereoSoundKeepTheirLevelThroughTheProgramRender) {
  const fs::path mono = make_media(media / "mono.wav", {"-f", "lavfi", "-i", "sine=f=1000:d=3:sample_rate=48000", "-af",
                                                        "volume=0.25", "-ac", "1", "-c:a", "pcm_s16le"});
  const fs::path stereo = make_media(
      media / "stereo.wav",
      {"-f", "lavfi", "-i", "sine=f=1000:d=3:sample_rate=48000", "-f", "lavfi", "-i",
       "sine=f=500:d=3:sample_rate=48000", "-filter_complex",
       "[0:a]volume=0.25[l];[1:a]volume=0.5[r];[l][r]join=inputs=2:channel_layout=stereo", "-c:a", "pcm_s16le"});
  for (const auto& wav : {mono, stereo}) {
    const bool is_mono = wav == mono;
    const auto in = channel_db(wav, is_mono ? 1 : 2);
    // The film carries the WAV as its own sound (AAC, as a camera records it).
    const fs::path film = make_media(media / (is_mono ? "mono-film.mp4" : "stereo-film.mp4"),
                                     {"-f", "lavfi", "-i", "testsrc=s=64x48:r=25:d=3", "-i", wav.string(), "-c:v",
                                      "libx264", "-c:a", "aac", "-b:a", "256k", "-shortest"});
    const auto film_db = channel_db(film, is_mono ? 1 : 2);
    for (int c = 0; c < (is_mono ? 1 : 2); ++c) ASSERT_NEAR(film_db[c], in[c], 0.1) << "the film as made";
    for (const bool grouped : {false, true}) {
      Json doc = program_doc(film, {{0, 3, 0}}, grouped);
      if (grouped) doc["sources"][1]["localPath"] = wav.string();  // the microphone is the WAV itself
      auto made = grouped ? multicam_cut(doc) : paper_cut(doc);
      ASSERT_TRUE(made) << made.error();
      const auto out = channel_db(*made);
      ASSERT_EQ(out.size(), 2u);
      for (int c = 0; c < 2; ++c)
        EXPECT_NEAR(out[c], is_mono ? in[0] : in[c], 0.1) << (grouped ? "the microphone" : "the film's own sound")
                                                          << (is_mono ? " (mono)" : " (stereo)") << " channel " << c;
    }
  }
}

// ---- the fast clip render

TEST_F(ExactCuts, TheFastClipRenderKeepsItsWindowWithBlackAndSilenceBeforeTheSource) {
  const fs::path mute = make_media(media / "mute.mp4", {"-i", source.string(), "-an", "-c:v", "copy"});
  struct Row {
    const char* why;
    fs::path src;
    double start_ms, end_ms;
    bool sound;
  };
  const std::vector<Row> rows = {
      {"a window from -1000 to 2000 ms", source, -1000, 2000, true},
      {"a window from -230 to 1870 ms", source, -230, 1870, true},
      {"a window off the frame grid", source, 1130, 3417, true},
      {"a window that runs past the end", source, 4300, 9000, true},
      {"a silent source from -1000 to 2000 ms", mute, -1000, 2000, false},
  };
  for (const auto& row : rows) {
    const fs::path out = downloads / "fast.mp4";
    auto done = program_routes::quick_clip(row.src, row.start_ms, row.end_ms, 64, 48, out);
    ASSERT_TRUE(done) << row.why << ": " << done.error();
    const std::vector<Clip> window = {{row.start_ms / 1000, std::min(row.end_ms / 1000, SOURCE_S), 0}};
    // The window starts on the source frame nearest its start, so its length is the one asked
    // for unless the source's end cuts it there.
    EXPECT_NEAR(static_cast<double>(done->duration_ms), programme_of(window) * 1000, FRAME * 1000 + 1e-6) << row.why;
    const auto streams = media_test::probe(out, "a", "codec_name");
    if (!row.sound) {
      EXPECT_TRUE(streams.empty()) << row.why << ": a source without sound gives a clip without a sound track";
      long frames = 0;
      const auto seen = seen_flashes(out, &frames);
      EXPECT_NEAR(static_cast<double>(frames) / FPS, programme_of(window), FRAME + 1e-9) << row.why;
      ASSERT_FALSE(seen.empty()) << row.why;
      EXPECT_NEAR(seen.front(), -row.start_ms / 1000, FRAME / 2 + 1e-6) << row.why << ": the source's first picture";
    } else {
      check(out, window, row.why, true);
      if (row.start_ms < 0) {
        // The lead is silent: no sound at all before the source's first instant.
        const Heard h = heard(out);
        const auto lead_ms = static_cast<std::size_t>(-row.start_ms) - 15;
        for (std::size_t i = 0; i < lead_ms && i < h.rms.size(); ++i)
          ASSERT_LT(h.rms[i], 1e-3) << row.why << ": sound at " << i << " ms, before the source starts";
      }
    }
    fs::remove(out);
  }
}

}  // namespace
