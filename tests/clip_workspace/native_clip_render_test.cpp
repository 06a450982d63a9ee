// The native clip render on files ffmpeg makes here, read back with ffprobe: the window, the
// canvas, the rate, the sound, the framing read off a picture whose brightness tells its column,
// where the output lands (and what is refused), and the command-line mode's answer line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "av/av_module.hpp"
#include "core/json.hpp"
#include "platform/desktop/downloads_folder.hpp"
#include "runtime/export_tracker.hpp"
#include "support/testkit.hpp"
#include "clip_workspace/native_clip.hpp"

namespace marlow {
namespace {

namespace fs = std::filesystem;
using core::Json;

using testkit::ffmpeg;

struct Probed {
  std::string video_codec, audio_codec, rate;
  int width = 0, height = 0;
  double duration = 0;
};
Probed ffprobe(const fs::path& file) {
  const auto r =
      testkit::run_ffprobe({"-v", "error", "-show_streams", "-show_format", "-of", "json", "--", file.string()});
  Probed p;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (r.exit_code != 0) return p;
  const Json doc = Json::parse(r.out);
  for (const Json& s : doc.at("streams")) {
    if (s.at("codec_type") == "video") {
      p.video_codec = s.at("codec_name");
      p.width = s.at("width");
      p.height = s.at("height");
      p.rate = s.at("r_frame_rate");
    } else if (s.at("codec_type") == "audio") {
      p.audio_codec = s.at("codec_name");
    }
  }
  p.duration = std::stod(doc.at("format").at("duration").get<std::string>());
  return p;
}

// The loudness of a file's sound in dB (ffmpeg's mean volume); -200 when it has none.
double mean_volume(const fs::path& file) {
  const auto r = testkit::run_ffmpeg({"-i", file.string(), "-map", "0:a:0?", "-af", "volumedetect", "-f", "null", "-"});
  const auto at = r.err.find("mean_volume: ");
  if (at == std::string::npos) return -200;
  return std::stod(r.err.substr(at + 13));
}

// Made once: a 1920x1080 30 fps picture with a tone, the same without sound (25 fps), and a
// 320x64 picture whose brightness rises from left to right, 2 s each.
class FastRender : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    ffmpeg({"-f",      "lavfi",     "-i",        "testsrc2=size=1920x1080:rate=30",
            "-f",      "lavfi",     "-i",        "sine=frequency=440:sample_rate=48000",
            "-t",      "2",         "-c:v",      "libx264",
            "-preset", "ultrafast", "-pix_fmt",  "yuv420p",
            "-c:a",    "aac",       "-shortest", (*dir_ / "film.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", (*dir_ / "silent.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "nullsrc=size=320x64:rate=30,format=gray,geq=lum='X*255/W'", "-t", "2", "-c:v",
            "libx264", "-preset", "ultrafast", "-crf", "10", "-pix_fmt", "yuv420p", (*dir_ / "ramp.mp4").string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path at(const std::string& name) { return *dir_ / name; }

  // The page's path: the request text read, checked and rendered into `out`.
  static core::Result<native_clip::RenderOutcome> render(const std::string& req, const fs::path& out,
                                                         const std::function<void(float)>& progress = {}) {
    auto request = native_clip::read_request(req);
    if (!request) return core::err(request.error());
    auto canvas = native_clip::check_request(*request);
    if (!canvas) return core::err(canvas.error());
    return native_clip::render_native(*request, *canvas, out, progress);
  }
  static std::string req(const fs::path& src, const std::string& rest, const std::string& name = "clip.mp4") {
    return "{\"src_path\":" + Json(src.string()).dump() + ",\"out_filename\":" + Json(name).dump() + "," + rest + "}";
  }
  static testkit::TempDir* dir_;
};
testkit::TempDir* FastRender::dir_ = nullptr;

TEST_F(FastRender, WindowsCanvasesAndSoundComeOutAsAsked) {
  struct Row {
    std::string name, src, rest;
    std::string error;  // a prefix; empty: renders
    int width, height;
    std::int64_t duration_ms;
    std::string rate;
    bool loud;  // the tone is heard
  };
  const std::string film = "film.mp4";
  const Row rows[] = {
      {"no canvas", film, "\"start_ms\":500,\"end_ms\":700", "", 1080, 1920, 200, "30/1", true},
      {"width only", film, "\"start_ms\":0,\"end_ms\":200,\"canvas\":{\"width\":64}", "", 64, 1920, 200, "30/1", true},
      {"odd width", film, "\"start_ms\":0,\"end_ms\":200,\"canvas\":{\"width\":81,\"height\":47}", "", 80, 46, 200,
       "30/1", true},
      {"window past the end", film, "\"start_ms\":1800,\"end_ms\":9000,\"canvas\":{\"width\":32,\"height\":32}", "", 32,
       32, 200, "30/1", true},
      // The part before the source's start is black and silent, and the window keeps its length.
      {"negative start", film, "\"start_ms\":-500,\"end_ms\":300,\"canvas\":{\"width\":32,\"height\":32}", "", 32, 32,
       800, "30/1", true},
      {"silent source", "silent.mp4", "\"start_ms\":0,\"end_ms\":400,\"canvas\":{\"width\":32,\"height\":48}", "", 32,
       48, 400, "25/1", false},
      {"a window wholly before the source", film, "\"start_ms\":-900,\"end_ms\":-100",
       "clip window falls outside the source", 0, 0, 0, "", false},
      {"40 ms of the source after a lead", film, "\"start_ms\":-900,\"end_ms\":40",
       "clip window falls outside the source", 0, 0, 0, "", false},
      {"15 wide", film, "\"start_ms\":0,\"end_ms\":200,\"canvas\":{\"width\":15,\"height\":1920}",
       "canvas is too small to render", 0, 0, 0, "", false},
      {"100000 square", film, "\"start_ms\":0,\"end_ms\":200,\"canvas\":{\"width\":100000,\"height\":100000}",
       "canvas is too large to render", 0, 0, 0, "", false},
      {"end = start", film, "\"start_ms\":300,\"end_ms\":300", "clip end must be after clip start", 0, 0, 0, "", false},
      {"starts after the end", film, "\"start_ms\":5000,\"end_ms\":6000", "clip window falls outside the source", 0, 0,
       0, "", false},
      {"50 ms", film, "\"start_ms\":100,\"end_ms\":150", "clip window falls outside the source", 0, 0, 0, "", false},
      {"40 ms left before the end", film, "\"start_ms\":1960,\"end_ms\":3000", "clip window falls outside the source",
       0, 0, 0, "", false},
      {"a folder as source", ".", "\"start_ms\":0,\"end_ms\":200", "source video not found: ", 0, 0, 0, "", false},
      {"not a movie", "notes.mp4", "\"start_ms\":0,\"end_ms\":200", "source has no video track", 0, 0, 0, "", false},
  };
  testkit::write_file(at("notes.mp4"), "words, not pictures\n");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path out = at("out-" + std::to_string(&r - rows) + ".mp4");
    std::vector<float> seen;
    auto got = render(req(at(r.src), r.rest), out, [&](float f) { seen.push_back(f); });
    if (!r.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().starts_with(r.error)) << got.error();
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->width, r.width);
    EXPECT_EQ(got->height, r.height);
    EXPECT_EQ(got->duration_ms, r.duration_ms);
    EXPECT_EQ(got->keyframes, 1u);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    const Probed p = ffprobe(out);
    EXPECT_EQ(p.video_codec, "h264");
    EXPECT_EQ(p.width, r.width);
    EXPECT_EQ(p.height, r.height);
    EXPECT_EQ(p.rate, r.rate);
    EXPECT_NEAR(p.duration * 1000, static_cast<double>(r.duration_ms), 60);
    // A source without sound gives a clip without a sound track.
    EXPECT_EQ(p.audio_codec, r.src == "silent.mp4" ? "" : "aac");
    if (r.loud) {
      EXPECT_GT(mean_volume(out), -30);
    } else {
      EXPECT_LT(mean_volume(out), -80);
    }
  }
  // Nothing half-written is left beside the outputs.
  for (const auto& e : fs::directory_iterator(dir_->path())) EXPECT_FALSE(e.path().extension() == ".part") << e.path();
}

// The brightness of column `x`, row `y`, of picture `n` of a file, as ffmpeg decodes it to gray.
int brightness(const fs::path& file, int n, int width, int x, int y) {
  const auto r =
      testkit::run_ffmpeg({"-loglevel", "error", "-i", file.string(), "-vf", "select=eq(n\\," + std::to_string(n) + ")",
                           "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::size_t i = static_cast<std::size_t>(y) * width + x;
  if (r.out.size() <= i) return -1;
  return static_cast<unsigned char>(r.out[i]);
}

TEST_F(FastRender, TheCropGlidesOrStepsBetweenKeyframes) {
  // A 32 x 64 canvas over the 320 x 64 ramp: the crop's centre column shows brightness
  // 255 * x / 320. The subject moves from x = 32 (t 0) to x = 288 (t 500 ms).
  const std::string track = "\"track\":[{\"t_ms\":0,\"focus_x\":0.1},{\"t_ms\":500,\"focus_x\":0.9}]";
  struct Row {
    std::string motion;
    int frame;
    double centre_x;
  };
  const Row rows[] = {
      {"null", 0, 32},      {"null", 6, 32 + 256 * 6 / 15.0},
      {"null", 20, 288},    {"\"glide\"", 6, 32 + 256 * 6 / 15.0},
      {"\"step\"", 0, 32},  {"\"step\"", 6, 32},
      {"\"step\"", 14, 32}, {"\"step\"", 20, 288},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.motion + " frame " + std::to_string(r.frame));
    const fs::path out = at("moving-" + std::to_string(&r - rows) + ".mp4");
    auto got = render(
        req(at("ramp.mp4"), "\"start_ms\":0,\"end_ms\":1000,\"canvas\":{\"width\":32,\"height\":64},\"motion\":" +
                                r.motion + "," + track),
        out);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->keyframes, 2u);
    EXPECT_NEAR(brightness(out, r.frame, 32, 16, 32), 255 * r.centre_x / 320, 12);
  }
}

// PSNR of `file`'s luma and two chroma planes against `reference` (ffmpeg's psnr filter), over
// their first frames; zeros when ffmpeg gives none.
std::array<double, 3> psnr_yuv(const fs::path& file, const fs::path& reference) {
  const auto r = testkit::run_ffmpeg(
      {"-i", file.string(), "-i", reference.string(), "-lavfi", "[0:v][1:v]psnr", "-f", "null", "-"});
  std::array<double, 3> out{};
  const char* keys[3] = {"PSNR y:", " u:", " v:"};
  std::size_t at = r.err.find(keys[0]);
  for (int p = 0; p < 3 && at != std::string::npos; ++p) {
    at = r.err.find(keys[p], at);
    if (at == std::string::npos) break;
    at += std::strlen(keys[p]);
    out[p] = std::strtod(r.err.c_str() + at, nullptr);
  }
  return out;
}

TEST_F(FastRender, TheReframedPictureKeepsItsTextureAndColour) {
  // A noisy coloured 128 x 64 picture onto a 128 x 256 canvas: the cover scale is 4 and the crop's
  // left edge, focus_x x 512 less 64 (held inside 0..384), falls on whole pixels, so ffmpeg's
  // bilinear scale and crop (each plane on its own grid) draws the same framing independently.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=128x64:rate=30,noise=alls=16:allf=t", "-t", "0.4", "-c:v", "libx264",
          "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p", at("texture.mp4").string()});
  for (const double focus : {0.5, 0.25, 0.95}) {
    SCOPED_TRACE(focus);
    const int left = static_cast<int>(std::clamp(focus * 512 - 64, 0.0, 384.0));
    const fs::path out = at(fmt::format("texture-{}.mp4", left));
    const fs::path reference = at(fmt::format("texture-{}.nut", left));
    auto got = render(req(at("texture.mp4"), fmt::format("\"start_ms\":0,\"end_ms\":400,\"canvas\":{{\"width\":128,"
                                                         "\"height\":256}},\"track\":[{{\"t_ms\":0,\"focus_x\":{}}}]",
                                                         focus)),
                      out);
    ASSERT_TRUE(got.ok()) << got.error();
    ffmpeg({"-i", at("texture.mp4").string(), "-vf",
            fmt::format("scale=512:256:flags=bilinear,crop=128:256:{}:0", left), "-c:v", "rawvideo", "-pix_fmt",
            "yuv420p", reference.string()});
    // What the encoder alone loses: the reference encoded as the render encodes.
    const fs::path encoded = at(fmt::format("texture-{}-encoded.mp4", left));
    ffmpeg({"-i", reference.string(), "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", encoded.string()});
    // The render's picture loses little more than its encoder: a shifted or smeared plane (chroma
    // sampled off its grid, or through a second resampling) loses several dB more.
    const auto psnr = psnr_yuv(out, reference);
    const auto ceiling = psnr_yuv(encoded, reference);
    for (int p = 0; p < 3; ++p) {
      SCOPED_TRACE(p);
      EXPECT_GT(ceiling[p], 30);
      EXPECT_GT(psnr[p], ceiling[p] - 1.5);
    }
  }
}

TEST_F(FastRender, OutputsAreReplacedWholeOrNotAtAll) {
  const std::string window = "\"start_ms\":0,\"end_ms\":200,\"canvas\":{\"width\":32,\"height\":32}";
  const auto source_size = fs::file_size(at("film.mp4"));
  fs::create_directory(at("folder.mp4"));
  ASSERT_EQ(::mkfifo(at("fifo.mp4").c_str(), 0600), 0);
  fs::create_directory(at("real"));
  fs::create_directory_symlink(at("real"), at("linked"));
  fs::create_symlink(at("film.mp4"), at("film-link.mp4"));
  testkit::write_file(at("old.mp4"), "an earlier clip");
  struct Row {
    std::string name;
    fs::path out;
    std::string error;
  };
  const Row rows[] = {
      {"the source itself", at("film.mp4"), "the output is the source video itself"},
      {"a link to the source", at("film-link.mp4"), "the output is the source video itself"},
      {"the source through a linked folder", at("linked") / ".." / "film.mp4", "the output is the source video itself"},
      {"a folder", at("folder.mp4"), "is not a regular file"},
      {"a FIFO", at("fifo.mp4"), "is not a regular file"},
      {"a device", "/dev/null", "is not a regular file"},
      {"a folder that is not there", at("nowhere") / "clip.mp4", "cannot write in "},
      {"an earlier clip", at("old.mp4"), ""},
      {"a newline and a leading dash", at("-clip\nnew.mp4"), ""},
      {"through a linked folder", at("linked") / "clip.mp4", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = render(req(at("film.mp4"), window), r.out);
    if (r.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(ffprobe(r.out).width, 32);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().find(r.error), std::string::npos) << got.error();
    }
  }
  EXPECT_EQ(fs::file_size(at("film.mp4")), source_size);
  EXPECT_TRUE(fs::is_symlink(at("film-link.mp4")));
  EXPECT_EQ(ffprobe(at("film.mp4")).width, 1920);
  // A render that fails leaves the earlier file as it was.
  testkit::write_file(at("kept.mp4"), "keep me");
  ASSERT_FALSE(render(req(at("film.mp4"), "\"start_ms\":5000,\"end_ms\":6000"), at("kept.mp4")).ok());
  EXPECT_EQ(testkit::read_file(at("kept.mp4")), "keep me");
  for (const auto& e : fs::directory_iterator(dir_->path())) EXPECT_FALSE(e.path().extension() == ".part") << e.path();
}

// A clip gets the mode the umask gives a new file, also where it replaces one of another mode.
TEST_F(FastRender, ClipsTakeTheModeTheUmaskGivesANewFile) {
  const std::string window = "\"start_ms\":0,\"end_ms\":200,\"canvas\":{\"width\":32,\"height\":32}";
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t was = ::umask(mask);
    const fs::path fresh = at(fmt::format("mode-new-{:o}.mp4", mask)), old = at(fmt::format("mode-old-{:o}.mp4", mask));
    testkit::write_file(old, "an earlier clip");
    ::chmod(old.c_str(), 0640);
    const bool rendered =
        render(req(at("film.mp4"), window), fresh).ok() && render(req(at("film.mp4"), window), old).ok();
    ::umask(was);
    ASSERT_TRUE(rendered);
    for (const fs::path& p : {fresh, old}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << p;
    }
  }
}

TEST_F(FastRender, TheCommandClaimsANameRecordsTheClipAndClosesItsExport) {
  const fs::path downloads = at("Downloads");
  fs::create_directory(downloads);
  testkit::write_file(downloads / "clip.mp4", "someone else's file");
  std::vector<std::pair<fs::path, double>> records;
  native_clip::FastPlaces places;
  places.downloads = downloads;
  fs::create_directory(at("tmp"));
  places.temp_root = at("tmp");
  places.record = [&](const fs::path& out, double s) { records.emplace_back(out, s); };
  int evicted = 0, released = 0;
  export_tracker::set_background_hooks({[&] { ++evicted; }, [&] { ++released; }});

  const std::string small = "\"canvas\":{\"width\":32,\"height\":32}";
  struct Row {
    std::string name, req;
    std::string error;  // a prefix; empty: renders
    fs::path out;       // where the clip lands
    bool recorded;
  };
  const std::string film = Json(at("film.mp4").string()).dump();
  const Row rows[] = {
      {"a free name", req(at("film.mp4"), "\"start_ms\":0,\"end_ms\":200," + small), "", downloads / "clip (1).mp4",
       true},
      {"the next number", req(at("film.mp4"), "\"start_ms\":0,\"end_ms\":300," + small), "", downloads / "clip (2).mp4",
       true},
      {"a scratch render",
       "{\"src_path\":" + film + ",\"start_ms\":0,\"end_ms\":200,\"out_filename\":\"a/b c.mov\",\"scratch\":true," +
           small + "}",
       "", at("tmp") / "marlow-trimhall" / "b_c.mov.mp4", false},
      {"the scratch name again",
       "{\"src_path\":" + film + ",\"start_ms\":0,\"end_ms\":400,\"out_filename\":\"a/b c.mov\",\"scratch\":true," +
           small + "}",
       "", at("tmp") / "marlow-trimhall" / "b_c.mov.mp4", false},
      {"not a request", "{\"src_path\":" + film + "}", "bad fast-clip request: ", {}, false},
      {"nested deep", std::string(100000, '[') + std::string(100000, ']'), "bad fast-clip request: ", {}, false},
      {"a folder", req(at("."), "\"start_ms\":0,\"end_ms\":200"), "source video not found: ", {}, false},
      {"outside the source",
       req(at("film.mp4"), "\"start_ms\":4000,\"end_ms\":5000," + small),
       "clip window falls outside the source",
       {},
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int before = evicted;
    const std::size_t recorded = records.size();
    auto got = native_clip::render_clip_fast_in(r.req, places);
    EXPECT_EQ(evicted, before + 1);
    EXPECT_EQ(released, evicted);
    EXPECT_EQ(records.size(), recorded + (r.recorded ? 1 : 0));
    if (!r.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().starts_with(r.error)) << got.error();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    // The answer is the document as text.
    const Json doc = Json::parse(*got);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "out_path", "width", "height", "duration_ms", "engine", "captions",
                                              "keyframes", "ms"}));
    EXPECT_EQ(doc.value("out_path", ""), r.out.string());
    EXPECT_EQ(doc.value("engine", ""), "avfoundation");
    const Probed p = ffprobe(r.out);
    EXPECT_EQ(p.width, 32);
    EXPECT_NEAR(p.duration * 1000, doc.value("duration_ms", 0.0), 60);
    if (r.recorded) {
      EXPECT_EQ(records.back().first, r.out);
      EXPECT_DOUBLE_EQ(records.back().second, doc.value("duration_ms", 0.0) / 1000);
    }
  }
  // Failed renders gave their claimed names back; the other file was never touched.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"clip (1).mp4", "clip (2).mp4", "clip.mp4"}));
  EXPECT_EQ(testkit::read_file(downloads / "clip.mp4"), "someone else's file");

  places.downloads = core::err(std::string(platform::desktop::NO_DOWNLOADS_FOLDER));
  auto none = native_clip::render_clip_fast_in(req(at("film.mp4"), "\"start_ms\":0,\"end_ms\":200," + small), places);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), platform::desktop::NO_DOWNLOADS_FOLDER);
  EXPECT_EQ(released, evicted);
  export_tracker::set_background_hooks({});
}

// A render that fails gives its claimed name back only while the claim is still the empty file it
// made: what another writer has put under the name meanwhile stays.
TEST_F(FastRender, AFailedRenderKeepsWhatAnotherWriterPutUnderItsClaim) {
  const fs::path downloads = at("Downloads-claim");
  fs::create_directory(downloads);
  native_clip::FastPlaces places;
  places.downloads = downloads;
  places.emit = [&](const Json& v) {
    // Once the name is claimed, someone else's program writes into it.
    if (v.value("phase", "") == "start") {
      std::ofstream into(downloads / "held.mp4", std::ios::binary | std::ios::in | std::ios::out);
      into << "someone else's clip";
    }
  };
  const auto got = native_clip::render_clip_fast_in(
      req(at("film.mp4"), "\"start_ms\":4000,\"end_ms\":5000,\"canvas\":{\"width\":32,\"height\":32}", "held.mp4"),
      places);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "clip window falls outside the source");
  ASSERT_TRUE(fs::exists(downloads / "held.mp4"));
  EXPECT_EQ(testkit::read_file(downloads / "held.mp4"), "someone else's clip");
}

// The quick cut is the first clip a person waits for: its picture is encoded at the quick preset
// (the encoder's own settings line in the file says so), its progress goes out as the pages'
// progress values, and a stop (a quit) ends it mid-render with its claimed name given back.
TEST_F(FastRender, TheQuickCutIsEncodedFastSaysHowFarItIsAndStopsOnAQuit) {
  const fs::path downloads = at("QuickDownloads");
  fs::create_directory(downloads);
  std::vector<Json> told;
  std::atomic<bool> stop{false};
  native_clip::FastPlaces places;
  places.downloads = downloads;
  places.temp_root = at("tmp");
  fs::create_directories(at("tmp"));
  places.emit = [&](const Json& v) { told.push_back(v); };
  places.stop = &stop;

  const std::string canvas = "\"canvas\":{\"width\":144,\"height\":256}";
  auto got = native_clip::render_clip_fast_in(req(at("film.mp4"), "\"start_ms\":0,\"end_ms\":2000," + canvas), places);
  ASSERT_TRUE(got.ok()) << got.error();
  const fs::path out = Json::parse(*got).at("out_path").get<std::string>();
  // x264 writes the options it ran with into the stream; the quick preset's are one reference
  // frame and sub-pixel refinement 2, its default preset's three and 7.
  const std::string bytes = testkit::read_file(out);
  const auto settings = bytes.find("x264 - core");
  ASSERT_NE(settings, std::string::npos);
  const std::string line = bytes.substr(settings, bytes.find('\0', settings) - settings);
  EXPECT_NE(line.find(" ref=1 "), std::string::npos) << line;
  EXPECT_NE(line.find(" subme=2 "), std::string::npos) << line;
  EXPECT_EQ(ffprobe(out).video_codec, "h264");
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told.front(), (Json{{"phase", "start"}, {"stage", "quick cut"}}));
  const Json& end = told.back();
  EXPECT_EQ(end.at("phase"), "done");
  EXPECT_EQ(end.at("ok"), true);
  EXPECT_EQ(end.at("stage"), "quick cut");
  double last = -1;
  for (std::size_t i = 1; i + 1 < told.size(); ++i) {
    EXPECT_EQ(told[i].at("stage"), "quick cut") << told[i].dump();
    const double pct = told[i].at("pct").get<double>();
    EXPECT_GE(pct, last) << told[i].dump();
    EXPECT_LE(pct, 100) << told[i].dump();
    last = pct;
  }

  // Stopped while it renders: the first progress value sets the stop, as a quit would.
  told.clear();
  places.emit = [&](const Json& v) {
    told.push_back(v);
    if (v.contains("pct")) stop = true;
  };
  auto stopped = native_clip::render_clip_fast_in(
      req(at("film.mp4"), "\"start_ms\":0,\"end_ms\":2000," + canvas, "stopped.mp4"), places);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "native export cancelled");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().at("phase"), "failed");
  EXPECT_EQ(told.back().at("note"), "native export cancelled");
  EXPECT_FALSE(fs::exists(downloads / "stopped.mp4")) << "the claimed name is given back";
  for (const auto& e : fs::directory_iterator(downloads))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "no part file is left: " << e.path();
}

// A layered run stops when no picture is written for its stall limit, and not while pictures come.
TEST_F(FastRender, TheRendererStopsWhenNoPictureComesForItsStallLimit) {
  auto av = av_module::table();
  ASSERT_TRUE(av) << av.error();
  av_compose::Job job;
  job.layers.width = 32;
  job.layers.height = 32;
  job.layers.frames = 30;
  job.layers.pictures.push_back(av_compose::LayerPicture{at("film.mp4").string(), 0, 30, 0, 1.0 / 30});
  av_compose::LayerSpan span;
  span.frames = 30;
  span.from = span.to = {32.0 / 1920, 0, 0, 32.0 / 1080, 0, 0};
  job.layers.spans.push_back(span);
  job.budget_s = 1e7;
  job.output = at("stalled.mp4").string();
  // Opening the encoders alone takes longer than a millisecond.
  job.stall_s = 0.001;
  auto stopped = (*av)->compose(job);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, av_compose::Failure::Kind::TimedOut) << stopped.error().detail;
  job.stall_s = native_clip::STALL_LIMIT_S;
  auto done = (*av)->compose(job);
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(done->frames, 30);
}

// The answer line of the command-line mode and its status.
struct CliAnswer {
  int status = -1;
  Json doc;
};
CliAnswer run_cli(const std::vector<std::string>& args) {
  testing::internal::CaptureStdout();
  CliAnswer a;
  a.status = native_clip::cli_render_clip(args);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string mark = std::string("\n") + native_clip::CLI_MARKER + " ";
  EXPECT_TRUE(out.starts_with(mark)) << out;
  EXPECT_TRUE(out.ends_with("\n")) << out;
  if (out.starts_with(mark)) a.doc = Json::parse(out.substr(mark.size()));
  return a;
}

TEST_F(FastRender, TheCommandLineModeAnswersOneMarkedLine) {
  const std::string src = at("film.mp4").string();
  const std::string out = at("cli.mp4").string();
  testkit::write_file(at("no-foci.json"), R"({"keyframes":[{"t_ms":0},{"t_ms":100}]})");
  ASSERT_EQ(::mkfifo(at("track-fifo").c_str(), 0600), 0);
  { std::ofstream big(at("huge.json")); }
  fs::resize_file(at("huge.json"), std::uintmax_t{1} << 30);  // sparse: 1 GiB of nothing on disk
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string error;  // a prefix; empty: renders
  };
  const Row rows[] = {
      {"--src last", {"m", "--render-clip", "--out", out, "--src"}, "--src is required"},
      {"no --out", {"m", "--render-clip", "--src", src}, "--out is required"},
      {"no times", {"m", "--render-clip", "--src", src, "--out", out}, "clip end must be after clip start"},
      {"a folder",
       {"m", "--render-clip", "--src", at(".").string(), "--out", out, "--end-ms", "300"},
       "source video not found: "},
      {"a FIFO track",
       {"m", "--render-clip", "--src", src, "--out", out, "--end-ms", "300", "--track", at("track-fifo").string()},
       "track file unusable: "},
      {"a 1 GiB track",
       {"m", "--render-clip", "--src", src, "--out", out, "--end-ms", "300", "--track", at("huge.json").string()},
       "track file unusable: "},
      {"--out is --src",
       {"m", "--render-clip", "--src", src, "--out", src, "--end-ms", "300"},
       "the output is the source video itself"},
      {"start is text",
       {"m", "--render-clip", "--start-ms", "x", "--end-ms", "300", "--src", src, "--out", out, "--track",
        at("no-foci.json").string()},
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const CliAnswer a = run_cli(r.args);
    if (!r.error.empty()) {
      EXPECT_EQ(a.status, 1);
      ASSERT_TRUE(a.doc.is_object());
      EXPECT_EQ(a.doc.size(), 2u);
      EXPECT_EQ(a.doc.begin().key(), "error");
      EXPECT_TRUE(a.doc.value("error", "").starts_with(r.error)) << a.doc.dump();
      EXPECT_EQ(a.doc.value("ok", true), false);
      continue;
    }
    EXPECT_EQ(a.status, 0) << a.doc.dump();
    std::vector<std::string> keys;
    for (auto it = a.doc.begin(); it != a.doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "captions", "duration_ms", "engine", "height", "keyframes", "ms",
                                              "ok", "out", "width"}));
    EXPECT_EQ(a.doc.value("bytes", 0u), fs::file_size(out));
    EXPECT_EQ(a.doc.value("duration_ms", 0), 300);
    EXPECT_EQ(a.doc.value("engine", ""), "avfoundation");
    EXPECT_EQ(a.doc.value("width", 0), 1080);
    EXPECT_EQ(a.doc.value("height", 0), 1920);
    EXPECT_EQ(a.doc.value("keyframes", 0), 1);
    EXPECT_EQ(a.doc.value("out", ""), out);
    const Probed p = ffprobe(out);
    EXPECT_EQ(p.width, 1080);
    EXPECT_EQ(p.height, 1920);
    EXPECT_EQ(p.audio_codec, "aac");
  }
  EXPECT_EQ(ffprobe(src).width, 1920);
}

}  // namespace
}  // namespace marlow
