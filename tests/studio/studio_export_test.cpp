// The Studio's export commands: the mix chunks the page hands over, the whole-program export on
// its native and ffmpeg routes (real node, ffmpeg and titlepaint on media made here, read back by
// ffprobe and ffmpeg's own meter), and the interchange timelines checked by independent readers
// (python3's XML parser, xmllint, python3's json). Sidecars that misbehave are small node scripts
// of the test's own resources folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/temp_dir.hpp"
#include "export/exports.hpp"
#include "runtime/export_tracker.hpp"
#include "runtime/resources.hpp"
#include "shell/shell_fixture.hpp"
#include "studio/mix_chunk.hpp"
#include "studio/studio_export.hpp"
#include "media/media_fixtures.hpp"
#include "support/numbered_media.hpp"

using namespace marlow;
using core::Json;
namespace fs = std::filesystem;
using media_test::make_media;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<std::string> names_in(const fs::path& dir, std::string_view prefix = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- mix chunks

TEST(MixChunk, SafeTokenKeepsLettersAndDigitsInOrderUpTo32) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"ab-c_d.e/f9", "abcdef9"},
      {std::string(40, 'k'), std::string(32, 'k')},
      {"../../etc/passwd", "etcpasswd"},
      {"-rf\n\tx", "rfx"},
      {"caf\xc3\xa9\xe2\x80\x8b"
       "1",
       "caf1"},
      {"!!--..//", ""},
      {"", ""},
  };
  for (const auto& [token, safe] : rows) EXPECT_EQ(mix_chunk::safe_token(token), safe) << token;
}

TEST(MixChunk, DecodesStrictBase64AndRefusesTheRest) {
  testkit::TempDir dir;
  struct Row {
    std::string b64;
    std::optional<std::string> bytes;  // nothing: refused
  };
  const std::vector<Row> rows = {
      {"", ""},
      {"UklGRg==", "RIFF"},
      {"AAEC", std::string("\0\1\2", 3)},
      {"UklGRg", std::nullopt},        // padding left out
      {"UklGRg=", std::nullopt},       // short padding
      {"UklGRg==AAAA", std::nullopt},  // junk after padding
      {"UklGRh==", std::nullopt},      // stray bits under the padding
      {"Ukl GRg==", std::nullopt},     // a blank
      {"UklG\nRg==", std::nullopt},    // a line break
      {"Ukl-Rg==", std::nullopt},      // the URL alphabet
      {std::string("Ukl\0Rg==", 8), std::nullopt},
  };
  for (const auto& row : rows) {
    fs::remove(dir.path() / "studio-mix-t1.wav");
    auto r = mix_chunk::write_audio_chunk_in(dir.path(), "t1", row.b64, false);
    if (row.bytes) {
      ASSERT_TRUE(r) << row.b64 << ": " << r.error();
      EXPECT_EQ(*r, (dir.path() / "studio-mix-t1.wav").string());
      EXPECT_EQ(read_all(*r), *row.bytes) << row.b64;
    } else {
      ASSERT_FALSE(r) << row.b64;
      EXPECT_TRUE(r.error().starts_with("b64 decode: ")) << r.error();
      EXPECT_GT(r.error().size(), std::string("b64 decode: ").size()) << "the fault is named";
      EXPECT_FALSE(fs::exists(dir.path() / "studio-mix-t1.wav")) << row.b64;
    }
  }
}

TEST(MixChunk, AppendsTruncatesAndRefusesABadToken) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "studio-mix-abc12.wav";
  // Append with no file yet creates it; append adds; a fresh start empties it first.
  ASSERT_TRUE(mix_chunk::write_audio_chunk_in(dir.path(), "abc-12", core::base64_encode("one"), true));
  ASSERT_TRUE(mix_chunk::write_audio_chunk_in(dir.path(), "abc-12", core::base64_encode("two"), true));
  EXPECT_EQ(read_all(file), "onetwo");
  ASSERT_TRUE(mix_chunk::write_audio_chunk_in(dir.path(), "abc-12", core::base64_encode("3"), false));
  EXPECT_EQ(read_all(file), "3");
  ASSERT_TRUE(mix_chunk::write_audio_chunk_in(dir.path(), "abc-12", "", false));
  EXPECT_EQ(fs::file_size(file), 0u);

  for (const char* token : {"", "-.-/", "\n"}) {
    auto r = mix_chunk::write_audio_chunk_in(dir.path(), token, "AAAA", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bad token");
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"studio-mix-abc12.wav"});
}

TEST(MixChunk, NeverWritesThroughALinkAFifoOrAFolder) {
  testkit::TempDir dir;
  testkit::TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  testkit::write_file(victim, "keep me");
  fs::create_symlink(victim, dir.path() / "studio-mix-link.wav");
  fs::create_symlink(elsewhere.path() / "absent", dir.path() / "studio-mix-dangling.wav");
  ASSERT_EQ(::mkfifo((dir.path() / "studio-mix-fifo.wav").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "studio-mix-dir.wav");
  // A FIFO with a reader waiting opens at once; it is still no file to write a mix into.
  const int reader = ::open((dir.path() / "studio-mix-fifo.wav").c_str(), O_RDONLY | O_NONBLOCK);
  for (const char* token : {"link", "dangling", "fifo", "dir"}) {
    for (bool append : {false, true}) {
      auto r = mix_chunk::write_audio_chunk_in(dir.path(), token, "AAAA", append);
      ASSERT_FALSE(r) << token;
      EXPECT_TRUE(r.error().starts_with("open: ")) << token << ": " << r.error();
    }
  }
  ::close(reader);
  EXPECT_EQ(read_all(victim), "keep me");
  EXPECT_FALSE(fs::exists(elsewhere.path() / "absent"));
}

TEST(MixChunk, StopsAtFourGibibytes) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "studio-mix-big.wav";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(mix_chunk::FILE_CAP - 2)), 0);  // sparse
    ::close(fd);
  }
  ASSERT_TRUE(mix_chunk::write_audio_chunk_in(dir.path(), "big", core::base64_encode("ab"), true));
  EXPECT_EQ(fs::file_size(file), mix_chunk::FILE_CAP);
  auto over = mix_chunk::write_audio_chunk_in(dir.path(), "big", core::base64_encode("c"), true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), mix_chunk::TOO_LARGE);
  EXPECT_EQ(fs::file_size(file), mix_chunk::FILE_CAP);
  // A fresh start is measured from nothing.
  ASSERT_TRUE(mix_chunk::write_audio_chunk_in(dir.path(), "big", core::base64_encode("c"), false));
  EXPECT_EQ(fs::file_size(file), 1u);
}

// A page that sends mix after mix never fills the disk: at most a few chunk files stand at any
// moment, the one an export named goes when that export ends, and the quit takes the rest.
TEST(MixChunk, FiftyTokensKeepABoundAndTheQuitTakesThemAll) {
  testkit::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    auto r =
        mix_chunk::write_audio_chunk_in(dir.path(), fmt::format("tok{}", i), core::base64_encode("RIFF...."), false);
    ASSERT_TRUE(r) << r.error();
    paths.push_back(*r);
    EXPECT_LE(names_in(dir.path(), "studio-mix-").size(), mix_chunk::MAX_OPEN_FILES) << i;
  }
  // The latest ones stand; the oldest went to make room.
  for (std::size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(fs::exists(paths[i]), i + mix_chunk::MAX_OPEN_FILES >= paths.size()) << paths[i];
  // A path that is not one of ours is never removed by an export's end.
  const fs::path foreign = dir.path() / "studio-mix-foreign.wav";
  testkit::write_file(foreign, "someone else's");
  mix_chunk::export_ended(foreign.string());
  mix_chunk::export_ended("/etc/passwd");
  EXPECT_TRUE(fs::exists(foreign));
  mix_chunk::export_ended(paths.back());
  EXPECT_FALSE(fs::exists(paths.back()));
  EXPECT_TRUE(fs::exists(paths[paths.size() - 2]));
  mix_chunk::remove_all();
  EXPECT_EQ(names_in(dir.path(), "studio-mix-"), std::vector<std::string>{"studio-mix-foreign.wav"});
  EXPECT_TRUE(mix_chunk::open_files().empty());
}

// The same through the program: fifty tokens from the Studio's page, then the program ends.
TEST(MixChunk, FiftyTokensThroughTheProgramLeaveNothingAfterTheQuit) {
  testkit::ScopedHome home;
  std::vector<std::string> argv;
  for (int i = 0; i < 50; ++i) {
    if (i > 0) argv.push_back("--then");
    argv.push_back("studio_write_audio_chunk");
    argv.push_back(core::dump_compact(
        core::Json{{"token", fmt::format("page{}", i)}, {"b64", core::base64_encode("RIFF....")}, {"append", false}}));
  }
  for (const char* a : {"--window", "studio", "--url", "marlow://localhost/studio.html"}) argv.push_back(a);
  auto r = testkit::ipc(argv);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::size_t answered = 0;
  while (std::getline(lines, line)) {
    auto j = core::parse_json(line);
    ASSERT_TRUE(j && j->is_string()) << line;
    EXPECT_TRUE(j->get<std::string>().find("studio-mix-page") != std::string::npos) << line;
    EXPECT_FALSE(fs::exists(j->get<std::string>())) << "left after the quit: " << line;
    ++answered;
  }
  EXPECT_EQ(answered, 50u);
  auto tmp = core::private_temp_dir();
  ASSERT_TRUE(tmp);
  EXPECT_TRUE(names_in(*tmp, "studio-mix-").empty());
}

// ---- the stamp on an export's answer

TEST(StampEngine, SetsEngineAndReasonAndKeepsAnElapsedOfItsOwn) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"elapsed_ms":5,"engine":"x"})", R"({"elapsed_ms":5,"engine":"ffmpeg","route_reason":"plain-cut"})"},
      {R"({"z":1,"route_reason":"old","a":[2]})",
       R"({"a":[2],"elapsed_ms":1200,"engine":"ffmpeg","route_reason":"plain-cut","z":1})"},
      {R"([1,2])", R"([1,2])"},
      {"not json", "not json"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(runtime::stamp_engine(in, "ffmpeg", "plain-cut", 1200), out) << in;
}

// ---- the export

TEST(StudioExportNumbers, NativeSecondsAreRoundedToHundredthsHalvesAwayFromZero) {
  for (const auto& [in, out] : std::vector<std::pair<double, double>>{
           {12.346, 12.35}, {12.344, 12.34}, {0.125, 0.13}, {2.5, 2.5}, {0, 0}, {-0.125, -0.13}})
    EXPECT_DOUBLE_EQ(studio_export::round_hundredths(in), out) << in;
}

struct StudioExport : ::testing::Test {
  testkit::ShellFixture f;
  fs::path downloads = f.home.home() / "Downloads";
  testkit::TempDir media;
  testkit::TempDir fake_res;
  std::vector<fs::path> revealed;
  std::optional<testkit::ScopedEnv> paint;

  StudioExport() {
    exports::init();
    fs::create_directories(downloads);
    fs::create_directories(fake_res.path() / "sidecar");
    const std::string titlepaint = std::string(MARLOW_STAGE_DIR) + "/lib/marlow/resources/trimhall/sidecar/titlepaint";
    paint.emplace("TRIMHALL_TITLEPAINT_BIN", titlepaint);
  }

  studio_export::Env env(const fs::path& res_root) {
    studio_export::Env e;
    e.res_root = res_root;
    e.observer = [](const Json&) {};
    e.reveal = [this](const fs::path& p) { revealed.push_back(p); };
    return e;
  }
  studio_export::Env real() { return env(testkit::source_dir()); }
  studio_export::Env fake(const std::string& script_body, const char* name = "export_timeline.mjs") {
    testkit::write_file(fake_res.path() / "sidecar" / name, script_body);
    return env(fake_res.path());
  }

  // A colour source of its own size and rate, with a tone.
  fs::path colour(const std::string& name, const std::string& c, int w, int h, double seconds, int rate = 25) {
    const std::string d = std::to_string(seconds);
    return make_media(media.path() / name, {"-f", "lavfi", "-i",
                                            "color=c=" + c + ":s=" + std::to_string(w) + "x" + std::to_string(h) +
                                                ":r=" + std::to_string(rate) + ":d=" + d,
                                            "-f", "lavfi", "-i", "sine=f=300:d=" + d, "-c:v", "libx264", "-pix_fmt",
                                            "yuv420p", "-g", "12", "-c:a", "aac", "-shortest"});
  }
  fs::path mix_wav(double seconds, double volume_db = -12) {
    return make_media(media.path() / "mix.wav",
                      {"-f", "lavfi", "-i", "sine=f=997:d=" + std::to_string(seconds), "-af",
                       "volume=" + std::to_string(volume_db) + "dB", "-ac", "2", "-c:a", "pcm_s16le"});
  }
  // Six clips of `source` back to back, their in points where the page puts them (whole
  // milliseconds), rendered natively at `fps_num`/`fps_den`; the timelines beside the render are read
  // by the script `check` (their clips' first output frames and in points, as JSON). Returns the
  // source number of every frame the render shows and the script's answer.
  std::pair<std::vector<int>, Json> timelines_beside_render(const numbered_media::Source& source, int fps_num,
                                                            int fps_den, const fs::path& check,
                                                            const std::string& name) {
    Json video = Json::array();
    double t = 0;
    for (int i = 0; i < 6; ++i) {
      const double in = 0.137 + 1.173 * i, length = 0.611 + 0.087 * i;
      video.push_back({{"path", source.file.string()}, {"src_in_s", in}, {"src_out_s", in + length}, {"t0_s", t}});
      t += length;
    }
    const Json edl = {{"w", 128},
                      {"h", 32},
                      {"fps", static_cast<double>(fps_num) / fps_den},
                      {"fps_num", fps_num},
                      {"fps_den", fps_den},
                      {"duration_s", t},
                      {"video", video},
                      {"audio_wav", mix_wav(t).string()},
                      {"source_w", 128},
                      {"source_h", 32},
                      {"source_rotation", 0}};
    auto done = studio_export::export_in(real(), edl.dump(), fmt::format("render {}", name), std::nullopt);
    EXPECT_TRUE(done) << done.error();
    if (!done) return {};
    const fs::path render = Json::parse(*done)["out"].get<std::string>();
    EXPECT_EQ(Json::parse(*done)["engine"], "avfoundation");
    auto shown = numbered_media::numbers_in(render);
    auto beside = studio_export::interchange_in(real(), edl.dump(), render.string());
    EXPECT_TRUE(beside) << beside.error();
    fs::remove(render);
    if (!beside) return {};
    const Json files = Json::parse(*beside);
    EXPECT_EQ(files["ok"], true) << *beside;
    auto read =
        testkit::run({"python3", check.string(), files["fcpxml"].get<std::string>(), files["otio"].get<std::string>()});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    if (read.exit_code != 0) return {};
    return {std::move(shown), Json::parse(read.out)};
  }
  std::vector<std::string> temp_leftovers() const {
    auto tmp = core::private_temp_dir();
    std::vector<std::string> left;
    for (const auto& n : names_in(*tmp))
      if (n.starts_with("studio-edl-") || n.starts_with("studio-interchange-")) left.push_back(n);
    return left;
  }
  // The timelines written beside a render this program exported (`film` copied to `render` and
  // listed in the ledger) for `edl`: the answer is ok and names the three files.
  struct Timelines {
    Json answer;
    fs::path fcpxml, otio, srt;
  };
  void timelines_beside(const fs::path& film, const fs::path& render, const Json& edl, Timelines* out) {
    fs::copy_file(film, render);
    exports::record("studio_export", render, std::string("ffmpeg"), 2.0, false);
    auto done = studio_export::interchange_in(real(), edl.dump(), render.string());
    ASSERT_TRUE(done) << done.error();
    out->answer = Json::parse(*done);
    ASSERT_EQ(out->answer["ok"], true) << *done;
    out->fcpxml = out->answer["fcpxml"].get<std::string>();
    out->otio = out->answer["otio"].get<std::string>();
    out->srt = out->answer["srt"].get<std::string>();
  }
  std::vector<std::string> parts_in_downloads() const {
    std::vector<std::string> parts;
    for (const auto& n : names_in(downloads))
      if (n.ends_with(".part")) parts.push_back(n);
    return parts;
  }
};

// The mean colour of a frame at a time, as 8-bit RGB, over a box given in fractions of the picture.
std::array<int, 3> colour_at(const fs::path& file, double t, double x0 = 0.25, double y0 = 0.25, double x1 = 0.75,
                             double y1 = 0.75) {
  testkit::TempDir d;
  const fs::path png = d.path() / "f.rgb";
  auto r = testkit::run_ffmpeg({"-v", "error", "-ss", std::to_string(t), "-i", "file:" + file.string(), "-frames:v",
                                "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "file:" + png.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string px = read_all(png);
  const int w = std::stoi(media_test::probe(file, "v", "width")), h = std::stoi(media_test::probe(file, "v", "height"));
  if (px.size() != static_cast<std::size_t>(w * h * 3)) return {-1, -1, -1};
  long sum[3] = {0, 0, 0}, n = 0;
  for (int y = static_cast<int>(y0 * h); y < static_cast<int>(y1 * h); ++y)
    for (int x = static_cast<int>(x0 * w); x < static_cast<int>(x1 * w); ++x, ++n)
      for (int c = 0; c < 3; ++c) sum[c] += static_cast<unsigned char>(px[(y * w + x) * 3 + c]);
  return {static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n)};
}

// Integrated loudness and true peak by ffmpeg's EBU R128 meter.
std::pair<double, double> loudness(const fs::path& file) {
  auto r = testkit::run_ffmpeg(
      {"-i", "file:" + file.string(), "-map", "0:a:0", "-af", "ebur128=peak=true", "-f", "null", "-"});
  const std::string summary = r.err.substr(r.err.rfind("Summary:"));
  std::smatch i, p;
  EXPECT_TRUE(std::regex_search(summary, i, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"))) << summary;
  EXPECT_TRUE(std::regex_search(summary, p, std::regex(R"(Peak:\s+(-?[0-9.]+) dBFS)"))) << summary;
  return {std::stod(i[1]), std::stod(p[1])};
}

double seconds_of(const fs::path& file, const std::string& stream) {
  return std::stod(media_test::probe(file, stream, "duration"));
}

TEST_F(StudioExport, TheFfmpegRoutePlacesGapsOverlapsPunchInsAndCaptions) {
  const fs::path red = colour("red.mp4", "red", 320, 240, 3);
  // A portrait source turned on its side by its display matrix: ffmpeg shows it upright.
  const fs::path blue = colour("blue src.mp4", "blue", 240, 320, 3);
  const fs::path wav = mix_wav(6);
  // 0-1 red; 1-1.5 black; 1.5-2.5 blue punched in; 2.2 red again overlaps 0.3 s (its head
  // trimmed); captions at 3.4-3.9; black from 3.2 to the end at 4.
  const Json edl = {
      {"w", 640},
      {"h", 360},
      {"fps", 25},
      {"duration_s", 4},
      {"video", Json::array({
                    {{"path", red.string()}, {"src_in_s", 0.5}, {"src_out_s", 1.5}, {"t0_s", 0}},
                    {{"path", blue.string()},
                     {"src_in_s", 0},
                     {"src_out_s", 1},
                     {"t0_s", 1.5},
                     {"reframe", {{"scale", 2}, {"cx", 0.5}, {"cy", 0.5}}}},
                    {{"path", red.string()}, {"src_in_s", 0}, {"src_out_s", 1}, {"t0_s", 2.2}},
                })},
      {"audio_wav", wav.string()},
      {"captions",
       Json::array({{{"t0_s", 3.3}, {"words", Json::array({{{"text", "HELLO"}, {"rel_s", 0}, {"end_s", 0.6}}})}}})},
      {"caption_preset", "pop"},
      {"caption_size_frac", 0.12},
  };
  auto done = studio_export::export_in(real(), edl.dump(), "Episode one", std::nullopt);
  ASSERT_TRUE(done) << done.error();
  const Json answer = Json::parse(*done);
  const fs::path out = downloads / "Episode one.mp4";
  EXPECT_EQ(answer["out"], out.string());
  EXPECT_EQ(answer["engine"], "ffmpeg");
  EXPECT_EQ(answer["route_reason"], "captions");  // the first reason the decision finds
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["segments"], 3);
  EXPECT_EQ(answer["overlaps_trimmed"], 1);
  EXPECT_EQ(answer["segments_dropped"], 0);
  EXPECT_EQ(answer["captions_burned"], 1);
  EXPECT_TRUE(answer["elapsed_ms"].is_number_unsigned());

  // Length within a frame, picture and sound alike.
  EXPECT_NEAR(seconds_of(out, "v"), 4, 0.04);
  EXPECT_NEAR(seconds_of(out, "a"), 4, 0.04);
  EXPECT_EQ(media_test::probe(out, "v", "width"), "640");
  EXPECT_EQ(media_test::probe(out, "v", "height"), "360");
  const auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(got[c] - want[c]) > 40) return false;
    return true;
  };
  EXPECT_TRUE(near(colour_at(out, 0.5), {255, 0, 0}));
  EXPECT_TRUE(near(colour_at(out, 1.25), {0, 0, 0}));
  // The portrait punched in 2x shows as the monitor shows it: its middle quarter, fitted to the
  // canvas's height (270 of 640 px wide, centred), black bars either side.
  EXPECT_TRUE(near(colour_at(out, 2.0, 0.32, 0.0, 0.68, 1.0), {0, 0, 255}));
  EXPECT_TRUE(near(colour_at(out, 2.0, 0.0, 0.0, 0.27, 1.0), {0, 0, 0}));
  EXPECT_TRUE(near(colour_at(out, 2.0, 0.73, 0.0, 1.0, 1.0), {0, 0, 0}));
  EXPECT_TRUE(near(colour_at(out, 2.8), {255, 0, 0}));
  EXPECT_TRUE(near(colour_at(out, 3.7, 0.0, 0.0, 1.0, 0.5), {0, 0, 0}));
  // The caption: light pixels in the lower part while the word is spoken, none before.
  const auto caption = colour_at(out, 3.6, 0.0, 0.6, 1.0, 0.95);
  const auto before = colour_at(out, 3.25, 0.0, 0.6, 1.0, 0.95);
  EXPECT_GT(caption[1], before[1] + 3) << caption[1] << " vs " << before[1];

  // The sound is the mix, fitted to the program: its loudness, and the true peak the answer states.
  const auto [mix_i, mix_tp] = loudness(wav);
  const auto [out_i, out_tp] = loudness(out);
  EXPECT_NEAR(out_i, mix_i, 0.5);
  ASSERT_TRUE(answer["audio_tp_dbtp"].is_number()) << *done;
  EXPECT_NEAR(answer["audio_tp_dbtp"].get<double>(), out_tp, 0.2);

  const auto ledger = exports::read_at(exports::root().value());
  ASSERT_EQ(ledger.entries.size(), 1u);
  EXPECT_EQ(ledger.entries[0].kind, "studio_export");
  EXPECT_EQ(ledger.entries[0].engine, "ffmpeg");
  ASSERT_TRUE(ledger.entries[0].duration_s);
  EXPECT_NEAR(*ledger.entries[0].duration_s, 4, 0.05);
  EXPECT_FALSE(ledger.entries[0].chosen);
  EXPECT_EQ(revealed, std::vector<fs::path>{out});
  EXPECT_EQ(export_tracker::RUNNING.load(), 0u);
  EXPECT_TRUE(temp_leftovers().empty());
  EXPECT_TRUE(parts_in_downloads().empty());
}

// Captions past the pass's bounds are refused with a sentence before anything is drawn; within
// them a thousand word pictures over a short program are drawn once each and laid over the
// picture as one stream, at their times.
// A phone's portrait clip stored on its side with a display matrix: the export frames it as the
// monitor does, upright and fitted inside the landscape canvas with black bars left and right,
// never cropped to fill. Read back by a full decode of the frame.
TEST_F(StudioExport, APortraitPhoneClipIsPillarboxedAsTheMonitorShowsIt) {
  const fs::path stored = make_media(
      media.path() / "stored.mp4", {"-f", "lavfi", "-i", "color=c=gray:s=320x180:r=25:d=2,noise=alls=40:allf=t", "-c:v",
                                    "libx264", "-pix_fmt", "yuv420p"});
  // The display matrix is written as a phone writes it: on the stream, the pixels untouched.
  const fs::path phone = make_media(media.path() / "phone.mp4",
                                    {"-i", "file:" + stored.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  ASSERT_NE(media_test::ffprobe_text(phone, {"-show_entries", "stream_side_data=rotation"}).find("rotation"),
            std::string::npos)
      << "the fixture carries a display matrix";
  const Json edl = {
      {"w", 640},
      {"h", 360},
      {"fps", 25},
      {"duration_s", 2},
      {"video", Json::array({{{"path", phone.string()}, {"src_in_s", 0}, {"src_out_s", 2}, {"t0_s", 0}}})},
      {"captions",
       Json::array({{{"t0_s", 1.9}, {"words", Json::array({{{"text", "x"}, {"rel_s", 0}, {"end_s", 0.1}}})}}})},
      {"caption_preset", "pop"}};
  auto done = studio_export::export_in(real(), edl.dump(), "Portrait", std::nullopt);
  ASSERT_TRUE(done) << done.error();
  const fs::path out = downloads / "Portrait.mp4";
  testkit::TempDir d;
  const fs::path raw = d.path() / "f.rgb";
  auto r = testkit::run_ffmpeg({"-v", "error", "-ss", "1.0", "-i", "file:" + out.string(), "-frames:v", "1", "-f",
                                "rawvideo", "-pix_fmt", "rgb24", "file:" + raw.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string px = read_all(raw);
  const int w = 640, h = 360;
  ASSERT_EQ(px.size(), static_cast<std::size_t>(w * h * 3));
  // Columns with picture in them: the textured grey is never near black, the bars are.
  int first = -1, last = -1;
  for (int x = 0; x < w; ++x) {
    long sum = 0;
    for (int y = 0; y < h; ++y)
      for (int c = 0; c < 3; ++c) sum += static_cast<unsigned char>(px[(static_cast<std::size_t>(y) * w + x) * 3 + c]);
    if (sum / (h * 3) > 40) {
      if (first < 0) first = x;
      last = x;
    }
  }
  ASSERT_GE(first, 0) << "no picture at all";
  const double shown = last - first + 1;
  EXPECT_NEAR(shown / h, 9.0 / 16.0, 0.02) << "the picture keeps the clip's upright shape";
  EXPECT_NEAR(first, (w - shown) / 2, 4) << "centred, bars either side";
  EXPECT_GT(first, 200);
  EXPECT_LT(last, 440);
}

TEST_F(StudioExport, CaptionsAreBoundedAndEachWordPictureDrawnOnce) {
  const fs::path src = colour("c.mp4", "black", 160, 90, 2);
  const auto caption = [](double t0, int words, double each) {
    Json list = Json::array();
    for (int i = 0; i < words; ++i)
      list.push_back({{"text", "w" + std::to_string(i)}, {"rel_s", i * each}, {"end_s", (i + 1) * each}});
    return Json{{"t0_s", t0}, {"words", list}};
  };
  Json edl = {{"w", 160},
              {"h", 90},
              {"fps", 25},
              {"duration_s", 2},
              {"video", Json::array({{{"path", src.string()}, {"src_in_s", 0}, {"src_out_s", 2}, {"t0_s", 0}}})},
              {"caption_preset", "pop"},
              {"caption_size_frac", 0.2}};
  edl["captions"] = Json::array({caption(0, 1000, 0.002)});
  auto refused = studio_export::export_in(real(), edl.dump(), "Thousand", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "export failed (stderr: caption 1 has 1000 words; a burnt-in caption holds at most 64, so nothing was exported)");
  EXPECT_TRUE(names_in(downloads).empty());

  // 992 words: 16 captions of 62 in the first second, then one word alone from 1.2 to 1.6 s.
  Json many = Json::array();
  for (int c = 0; c < 16; ++c) many.push_back(caption(c / 16.0, 62, 1.0 / 16 / 62));
  many.push_back(caption(1.2, 1, 0.4));
  edl["captions"] = many;
  auto done = studio_export::export_in(real(), edl.dump(), "Many", std::nullopt);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(Json::parse(*done)["captions_burned"], 993);
  const fs::path out = downloads / "Many.mp4";
  EXPECT_NEAR(seconds_of(out, "v"), 2, 0.04);
  const auto lit = [&](double t) { return colour_at(out, t, 0.0, 0.5, 1.0, 1.0)[1]; };
  EXPECT_GT(lit(1.4), lit(1.1) + 3) << "the lone word shows while it is spoken";
  EXPECT_GT(lit(1.4), lit(1.8) + 3) << "and not after";
  EXPECT_TRUE(temp_leftovers().empty());
}

// A pass past its limit is stopped with a sentence, and its whole group goes with it: the
// ffmpeg it started is not left running under init, nor the scratch folder it was given. One
// that ends by itself with an ffmpeg still running takes it along too.
TEST_F(StudioExport, NoFfmpegOutlivesAStoppedOrEndedPass) {
  const fs::path src = colour("s.mp4", "red", 64, 48, 1);
  const std::string edl =
      Json{{"w", 64},
           {"h", 48},
           {"fps", 25},
           {"duration_s", 1},
           {"caption_preset", "pop"},
           {"captions",
            Json::array({{{"t0_s", 0}, {"words", Json::array({{{"text", "x"}, {"rel_s", 0}, {"end_s", 1}}})}}})},
           {"video", Json::array({{{"path", src.string()}, {"src_in_s", 0}, {"src_out_s", 1}, {"t0_s", 0}}})}}
          .dump();
  const fs::path pid_file = media.path() / "ffmpeg.pid";
  const fs::path tmp_file = media.path() / "tmpdir.txt";
  // The stand-in starts an ffmpeg that would run for ever, then waits, or ends at once.
  const auto stand_in = [&](bool wait) {
    return fmt::format(R"(
import {{ spawn }} from "node:child_process";
import {{ writeFileSync }} from "node:fs";
const ff = spawn("ffmpeg", ["-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "anullsrc", "-f", "null", "-"], {{ stdio: "ignore" }});
writeFileSync({}, String(ff.pid));
writeFileSync({}, process.env.TMPDIR || "");
{}
)",
                       Json(pid_file.string()).dump(), Json(tmp_file.string()).dump(),
                       wait ? "setInterval(() => {}, 1000);" : "ff.unref(); process.exit(0);");
  };
  const auto running = [](pid_t pid) {
    const std::string stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && stat.find(") Z") == std::string::npos;
  };
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "stopped at its limit" : "ended by itself");
    fs::remove(pid_file);
    auto e = fake(stand_in(wait));
    e.pass_limit = std::chrono::seconds(2);
    auto r = studio_export::export_in(e, edl, "stopped", std::nullopt);
    ASSERT_FALSE(r);
    if (wait) {
      EXPECT_EQ(r.error(), "export failed: stopped after 2 s without finishing");
    }
    ASSERT_TRUE(fs::exists(pid_file));
    const pid_t ffmpeg = std::stoi(testkit::read_file(pid_file));
    for (int i = 0; i < 400 && running(ffmpeg); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(running(ffmpeg)) << "ffmpeg " << ffmpeg << " outlived its pass";
    if (running(ffmpeg)) ::kill(ffmpeg, SIGKILL);
    const fs::path scratch = testkit::read_file(tmp_file);
    EXPECT_EQ(scratch.parent_path(), *core::private_temp_dir());
    EXPECT_TRUE(fs::path(scratch).filename().string().starts_with(studio_export::SCRATCH_PREFIX));
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_EQ(export_tracker::RUNNING.load(), 0u);
  }
  EXPECT_TRUE(names_in(downloads).empty());
  // The limit grows with the program: ten times its length, never under ten minutes.
  EXPECT_EQ(studio_export::pass_limit_for(1), std::chrono::minutes(10));
  EXPECT_EQ(studio_export::pass_limit_for(3600), std::chrono::hours(10));
}

// The pass run by itself: whatever ends it (a source ffmpeg cannot read, after the caption
// pictures were drawn), its marlow-export- folder is gone from the temporary folder it was given.
TEST_F(StudioExport, AFailingPassLeavesNoFolderBehind) {
  testkit::TempDir tmp;
  const fs::path fake_source = media.path() / "not media.mp4";
  testkit::write_file(fake_source, "this is no film");
  const fs::path good = colour("g.mp4", "red", 64, 48, 1);
  const fs::path edl_file = media.path() / "edl.json";
  const auto edl_with = [&](const fs::path& source, Json captions) {
    return Json{{"w", 64},
                {"h", 48},
                {"fps", 25},
                {"duration_s", 1},
                {"caption_preset", "pop"},
                {"captions", std::move(captions)},
                {"video", Json::array({{{"path", source.string()}, {"src_in_s", 0}, {"src_out_s", 1}, {"t0_s", 0}}})}}
        .dump();
  };
  const Json words =
      Json::array({{{"t0_s", 0}, {"words", Json::array({{{"text", "x"}, {"rel_s", 0}, {"end_s", 1}}})}}});
  struct Row {
    const char* what;
    std::string edl;
    int status;
  };
  const std::vector<Row> rows = {
      {"ffmpeg cannot read the source", edl_with(fake_source, words), 1},
      {"a caption word without times",
       edl_with(good, Json::array({{{"t0_s", 0}, {"words", Json::array({{{"text", "x"}}})}}})), 1},
      {"a good pass", edl_with(good, words), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testkit::write_file(edl_file, row.edl);
    const fs::path out = media.path() / "pass.mp4";
    fs::remove(out);
    auto r = testkit::run({"node", (testkit::source_dir() / "sidecar" / "export_timeline.mjs").string(), "--edl",
                           edl_file.string(), "--out", out.string()},
                          {{"TMPDIR", tmp.path().string()}});
    EXPECT_EQ(r.exit_code, row.status) << r.err;
    for (const auto& left : names_in(tmp.path())) ADD_FAILURE() << "left in the temporary folder: " << left;
  }
}

TEST_F(StudioExport, APlainCutTakesTheNativeRoute) {
  const fs::path src = colour("plain.mp4", "green", 320, 240, 3);
  const fs::path wav = mix_wav(2.5);
  const Json edl = {
      {"w", 320},
      {"h", 240},
      {"fps", 25},
      {"duration_s", 2.5},
      {"video", Json::array({{{"path", src.string()}, {"src_in_s", 0}, {"src_out_s", 1.5}, {"t0_s", 0}},
                             {{"path", src.string()}, {"src_in_s", 2}, {"src_out_s", 3}, {"t0_s", 1.5}}})},
      {"audio_wav", wav.string()},
      {"source_w", 320},
      {"source_h", 240},
      {"source_rotation", 0}};
  auto done = studio_export::export_in(real(), edl.dump(), "plain", std::nullopt);
  ASSERT_TRUE(done) << done.error();
  const Json answer = Json::parse(*done);
  EXPECT_EQ(answer["engine"], "avfoundation");
  EXPECT_EQ(answer["route_reason"], "plain-cut");
  EXPECT_EQ(answer["segments"], 2);
  EXPECT_EQ(answer["captions_burned"], 0);
  // The composed length on the source's own frame grid, within a frame, in hundredths.
  const double seconds = answer["duration_s"].get<double>();
  EXPECT_NEAR(seconds, 2.5, 0.04);
  EXPECT_DOUBLE_EQ(seconds, studio_export::round_hundredths(seconds));
  // Keys in ascending order, as the page's reader and the ledger's tools expect.
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_NEAR(seconds_of(downloads / "plain.mp4", "v"), 2.5, 0.05);
  EXPECT_EQ(exports::read_at(exports::root().value()).entries.at(0).engine, "avfoundation");
  EXPECT_EQ(export_tracker::RUNNING.load(), 0u);
}

TEST_F(StudioExport, RefusalsEndTheScopeAndLeaveNothingBehind) {
  const fs::path src = colour("s.mp4", "red", 64, 48, 1);
  const std::string edl =
      Json{{"w", 64},
           {"h", 48},
           {"fps", 25},
           {"video", Json::array({{{"path", src.string()}, {"src_in_s", 0}, {"src_out_s", 1}, {"t0_s", 0}}})}}
          .dump();
  // A token redeemed once is gone; the second use is refused before anything runs.
  const std::string token = exports::mint(downloads / "chosen.mp4", true);
  auto first = studio_export::export_in(real(), edl, "x", token);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(Json::parse(*first)["out"], (downloads / "chosen.mp4").string());
  EXPECT_TRUE(exports::read_at(exports::root().value()).entries.back().chosen);
  auto again = studio_export::export_in(real(), edl, "x", token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), exports::TOKEN_GONE);

  struct Row {
    const char* what;
    std::string edl;
    std::string sidecar;  // empty: the real one
    std::string starts;
  };
  const std::vector<Row> rows = {
      {"not JSON", "{not json", "", "export failed (stderr: "},
      {"nested past any bound", std::string(100000, '[') + std::string(100000, ']'), "", "export failed (stderr: "},
      {"NaN times",
       R"({"w":64,"h":48,"video":[{"path":")" + src.string() + R"(","src_in_s":NaN,"src_out_s":1,"t0_s":0}]})", "",
       "export failed (stderr: "},
      {"a folder as the source", R"({"w":64,"h":48,"video":[{"path":"/tmp","src_in_s":0,"src_out_s":1,"t0_s":0}]})", "",
       "export failed (stderr: "},
      {"a device as the source",
       R"({"w":64,"h":48,"video":[{"path":"/dev/zero","src_in_s":0,"src_out_s":1,"t0_s":0}]})", "",
       "export failed (stderr: "},
      {"ok false with blanks", edl, "console.log('__STUDIO_EXPORT__' + '{\"ok\" : false, \"error\": \"no\"}');",
       "export failed (stderr: "},
      {"no answer", edl, "process.stderr.write('boom\\n');", "export failed (stderr: boom)"},
      {"answer but no file", edl, "console.log('__STUDIO_EXPORT__{\"ok\":true}');",
       "export failed: the sidecar answered but wrote no file"},
  };
  for (const auto& row : rows) {
    auto e = row.sidecar.empty() ? real() : fake(row.sidecar);
    auto r = studio_export::export_in(e, row.edl, "refused", std::nullopt);
    ASSERT_FALSE(r) << row.what;
    EXPECT_TRUE(r.error().starts_with(row.starts)) << row.what << ": " << r.error();
    EXPECT_EQ(export_tracker::RUNNING.load(), 0u) << row.what;
  }
  // A confirmed path that is the export's own source is refused, and the source kept whole.
  const auto source_bytes = fs::file_size(src);
  auto onto_source = studio_export::export_in(real(), edl, "x", exports::mint(src, true));
  ASSERT_FALSE(onto_source);
  EXPECT_NE(onto_source.error().find("would overwrite its own input"), std::string::npos) << onto_source.error();
  EXPECT_EQ(fs::file_size(src), source_bytes);
  EXPECT_EQ(export_tracker::RUNNING.load(), 0u);

  auto missing = studio_export::export_in(env(media.path()), edl, "refused", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "export sidecar missing: " + (media.path() / "sidecar" / "export_timeline.mjs").string());

  EXPECT_EQ(names_in(downloads), std::vector<std::string>{"chosen.mp4"});
  EXPECT_EQ(exports::read_at(exports::root().value()).entries.size(), 1u);
  EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(StudioExport, AFailedNativeAttemptFallsBackAndTwoExportsRunSideBySide) {
  const fs::path src = colour("n.mp4", "red", 64, 48, 2);
  const fs::path wav = media.path() / "broken.wav";
  testkit::write_file(wav, "RIFF but not a sound");
  const std::string edl =
      Json{{"w", 64},
           {"h", 48},
           {"fps", 25},
           {"source_w", 64},
           {"source_h", 48},
           {"source_rotation", 0},
           {"audio_wav", wav.string()},
           {"video", Json::array({{{"path", src.string()}, {"src_in_s", 0}, {"src_out_s", 1}, {"t0_s", 0}}})}}
          .dump();
  // The stand-in copies the source to --out, reports its own elapsed time and an engine of its own.
  auto e = fake(R"(
const fs = require("node:fs");
const a = process.argv;
const edl = JSON.parse(fs.readFileSync(a[a.indexOf("--edl") + 1], "utf8"));
fs.copyFileSync(edl.video[0].path, a[a.indexOf("--out") + 1]);
console.log("__STUDIO_EXPORT__" + JSON.stringify({ok: true, elapsed_ms: 7, engine: "mine", duration_s: 1}));
)");
  fs::rename(fake_res.path() / "sidecar" / "export_timeline.mjs", fake_res.path() / "sidecar" / "export_timeline.cjs");
  fs::create_symlink("export_timeline.cjs", fake_res.path() / "sidecar" / "export_timeline.mjs");
  auto one = std::async(std::launch::async, [&] { return studio_export::export_in(e, edl, "Same", std::nullopt); });
  auto two = std::async(std::launch::async, [&] { return studio_export::export_in(e, edl, "Same", std::nullopt); });
  auto a = one.get(), b = two.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  const Json ja = Json::parse(*a), jb = Json::parse(*b);
  for (const auto& j : {ja, jb}) {
    EXPECT_TRUE(j["route_reason"].get<std::string>().starts_with("native-failed: ")) << j.dump();
    EXPECT_EQ(j["engine"], "ffmpeg");
    EXPECT_EQ(j["elapsed_ms"], 7);
  }
  EXPECT_NE(ja["out"], jb["out"]);
  EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"Same (1).mp4", "Same.mp4"}));
  EXPECT_EQ(fs::file_size(downloads / "Same.mp4"), fs::file_size(src));
  EXPECT_EQ(export_tracker::RUNNING.load(), 0u);
  EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(StudioExport, ThroughTheDispatcherFromTheStudioWindow) {
  auto chunk =
      f.local("studio", "studio_write_audio_chunk", {{"token", "pg-1"}, {"b64", "UklGRg=="}, {"append", false}});
  ASSERT_TRUE(chunk.ok) << chunk.value.dump();
  const fs::path path = chunk.value.get<std::string>();
  EXPECT_EQ(path, *core::private_temp_dir() / "studio-mix-pg1.wav");
  EXPECT_EQ(read_all(path), "RIFF");
  auto bad = f.local("studio", "studio_write_audio_chunk", {{"token", "pg-1"}, {"b64", "UklGRg"}, {"append", true}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(read_all(path), "RIFF");
  auto nowhere =
      f.local("studio", "studio_export_interchange", {{"edlJson", "{}"}, {"renderPath", "/nonexistent/x.mp4"}});
  ASSERT_TRUE(nowhere.ok) << nowhere.value.dump();
  const Json said = Json::parse(nowhere.value.get<std::string>());
  EXPECT_EQ(said["ok"], false);
  fs::remove(path);
}

// ---- the interchange

constexpr const char* FCPXML_CHECK = R"PY(
import sys, json, re, xml.etree.ElementTree as ET
from fractions import Fraction
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "fcpxml", root.tag
fmt = root.find("resources/format")
m = re.fullmatch(r"(\d+)/(\d+)s", fmt.get("frameDuration"))
frame = Fraction(int(m.group(1)), int(m.group(2)))
ids = {e.get("id"): e for e in root.find("resources")}
def t(s):
    m = re.fullmatch(r"(\d+)(?:/(\d+))?s", s)
    assert m, s
    v = Fraction(int(m.group(1)), int(m.group(2) or 1))
    assert (v / frame).denominator == 1, ("off the frame grid", s)
    return v
seq = root.find("library/event/project/sequence")
assert seq.get("format") in ids
total = t(seq.get("duration"))
at = Fraction(0)
clips = gaps = markers = 0
for item in seq.find("spine"):
    assert t(item.get("offset")) == at, (item.get("offset"), at)
    at += t(item.get("duration"))
    if item.tag == "asset-clip":
        clips += 1
        asset = ids[item.get("ref")]
        rep = asset.find("media-rep")
        assert rep.get("src").startswith("file:///"), rep.get("src")
        assert t(item.get("start")) + t(item.get("duration")) <= t(asset.get("duration"))
    else:
        assert item.tag == "gap", item.tag
        gaps += 1
    for sub in item:
        if sub.tag == "marker":
            markers += 1
            t(sub.get("start"))
        elif sub.tag == "asset-clip":
            assert sub.get("ref") in ids and sub.get("lane") == "-1"
            assert t(sub.get("duration")) == total
assert at == total, (at, total)
print(json.dumps({"clips": clips, "gaps": gaps, "markers": markers, "frames": int(total / frame),
                  "srcs": [a.find("media-rep").get("src") for a in root.find("resources").findall("asset")]}))
)PY";

constexpr const char* OTIO_CHECK = R"PY(
import sys, json
doc = json.load(open(sys.argv[1]))
assert doc["OTIO_SCHEMA"] == "Timeline.1"
stack = doc["tracks"]
assert stack["OTIO_SCHEMA"] == "Stack.1"
video = [t for t in stack["children"] if t["kind"] == "Video"][0]
frames = 0
for c in video["children"]:
    assert c["OTIO_SCHEMA"] in ("Clip.2", "Gap.1"), c["OTIO_SCHEMA"]
    r = c["source_range"]
    assert r["OTIO_SCHEMA"] == "TimeRange.1" and r["duration"]["OTIO_SCHEMA"] == "RationalTime.1"
    frames += r["duration"]["value"]
    if c["OTIO_SCHEMA"] == "Clip.2":
        ref = c["media_references"][c["active_media_reference_key"]]
        assert ref["OTIO_SCHEMA"] == "ExternalReference.1" and ref["target_url"].startswith("file:///")
print(json.dumps({"frames": frames}))
)PY";

TEST_F(StudioExport, InterchangeFilesReadBackByIndependentReaders) {
  // Source names a timeline must carry intact: blanks, "#", "%", non-ASCII, a line break, a leading dash.
  const fs::path a = colour("-my clip #1 100% caf\xc3\xa9.mp4", "red", 64, 48, 3);
  const fs::path b = media.path() / "two\nlines.mp4";
  fs::copy_file(colour("b.mp4", "blue", 64, 48, 3), b);
  const fs::path wav = mix_wav(3);
  const fs::path render = downloads / "Cut #2 caf\xc3\xa9.mp4";
  const Json edl = {
      {"w", 64},
      {"h", 48},
      {"fps", 29.97},
      {"fps_num", 30000},
      {"fps_den", 1001},
      {"duration_s", 3},
      {"name", "Episode <1> & \"2\""},
      {"asset_durations", {{a.string(), 3}, {b.string(), 3}}},
      {"video", Json::array({{{"path", a.string()}, {"src_in_s", 0.25}, {"src_out_s", 1.25}, {"t0_s", 0}},
                             {{"path", b.string()}, {"src_in_s", 1}, {"src_out_s", 2}, {"t0_s", 1.5}}})},
      {"audio_wav", wav.string()},
      {"decisions", Json::array({{{"t_s", 0.5}, {"label", "keep\nthis <one>"}},
                                 {{"t_s", 1.2}, {"text", "in the gap"}},
                                 {{"t_s", "bad"}},
                                 {{"t_s", 1e308}}})},
      {"captions", Json::array({{{"t0_s", 0.5},
                                 {"words", Json::array({{{"text", "hi"}, {"rel_s", 0}, {"end_s", 0.4}},
                                                        {{"text", "there"}, {"rel_s", 0.4}, {"end_s", 1.1}}})}}})},
      {"caption_preset", "pop"},
  };
  Timelines made;
  ASSERT_NO_FATAL_FAILURE(timelines_beside(a, render, edl, &made));
  const Json& answer = made.answer;
  const fs::path &fcpxml = made.fcpxml, &otio = made.otio, &srt = made.srt;
  EXPECT_EQ(fcpxml, downloads / "Cut #2 caf\xc3\xa9.fcpxml");
  EXPECT_EQ(answer["stats"]["markers"], 2);

  const fs::path check = media.path() / "check.py";
  testkit::write_file(check, FCPXML_CHECK);
  auto read = testkit::run({"python3", check.string(), fcpxml.string()});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  const Json facts = Json::parse(read.out);
  EXPECT_EQ(facts["clips"], 2);
  EXPECT_EQ(facts["gaps"], 2);
  EXPECT_EQ(facts["markers"], 2);
  EXPECT_EQ(facts["frames"], 90);  // 3 s at 30000/1001
  // File URLs decode back to the very paths.
  auto urls = testkit::run(
      {"python3", "-c",
       "import sys,json,urllib.parse as u;print(json.dumps([u.unquote(s[7:]) for s in json.loads(sys.argv[1])]))",
       facts["srcs"].dump()});
  EXPECT_EQ(Json::parse(urls.out), (Json::array({a.string(), b.string(), wav.string()})));
  auto lint = testkit::run({"xmllint", "--noout", fcpxml.string()});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;

  testkit::write_file(check, OTIO_CHECK);
  auto otio_read = testkit::run({"python3", check.string(), otio.string()});
  ASSERT_EQ(otio_read.exit_code, 0) << otio_read.err;
  EXPECT_EQ(Json::parse(otio_read.out)["frames"], 90);

  EXPECT_EQ(read_all(srt), "1\n00:00:00,500 --> 00:00:01,600\nhi there\n");

  // The ledger's record of the render names the three files.
  const auto entry = exports::read_at(exports::root().value()).entries.back();
  EXPECT_EQ(entry.sidecars,
            (std::vector<std::string>{fcpxml.filename().string(), otio.filename().string(), srt.filename().string()}));
  // A second run never replaces them.
  auto again = studio_export::interchange_in(real(), edl.dump(), render.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(Json::parse(*again)["fcpxml"], (downloads / "Cut #2 caf\xc3\xa9 (1).fcpxml").string());
  EXPECT_TRUE(parts_in_downloads().empty());
  EXPECT_TRUE(temp_leftovers().empty());
}

// Each of the six clips' starts in each timeline beside a render (`starts`: [program frame, start]
// a clip), handed to `check` with the source frame the render shows at that program frame.
void each_clip_start(
    const Json& starts, const std::vector<int>& shown,
    const std::function<void(const char* format, std::size_t at, const Json& start, int on_screen)>& check) {
  ASSERT_FALSE(starts.is_null());
  for (const char* format : {"fcpxml", "otio"}) {
    ASSERT_EQ(starts[format].size(), 6u) << starts.dump();
    for (const auto& clip : starts[format]) {
      const auto at = clip[0].get<std::size_t>();
      ASSERT_LT(at, shown.size());
      check(format, at, clip[1], shown[at]);
    }
  }
}

// Each clip of the timelines beside a render starts on the very source frame the render shows
// there: the render is decoded frame by frame (each source frame numbers itself), the FCPXML read
// by python's parser and the OTIO by its JSON reader, at the common rates.
TEST_F(StudioExport, TheTimelinesBesideARenderStartEachClipOnTheFrameItShows) {
  constexpr const char* STARTS = R"PY(
import sys, json, re, xml.etree.ElementTree as ET
from fractions import Fraction
root = ET.parse(sys.argv[1]).getroot()
frame = Fraction(*map(int, re.fullmatch(r"(\d+)/(\d+)s", root.find("resources/format").get("frameDuration")).groups()))
def frames(s):
    m = re.fullmatch(r"(\d+)(?:/(\d+))?s", s)
    return int(Fraction(int(m.group(1)), int(m.group(2) or 1)) / frame)
fcpxml = [[frames(c.get("offset")), frames(c.get("start"))] for c in root.find("library/event/project/sequence/spine")
          if c.tag == "asset-clip"]
doc = json.load(open(sys.argv[2]))
video = [t for t in doc["tracks"]["children"] if t["kind"] == "Video"][0]
otio, at = [], 0
for c in video["children"]:
    if c["OTIO_SCHEMA"] == "Clip.2":
        otio.append([at, c["source_range"]["start_time"]["value"]])
    at += c["source_range"]["duration"]["value"]
print(json.dumps({"fcpxml": fcpxml, "otio": otio}))
)PY";
  const fs::path check = media.path() / "starts.py";
  testkit::write_file(check, STARTS);
  struct Rate {
    const char* text;
    int num, den;
  };
  for (const Rate rate :
       {Rate{"30000/1001", 30000, 1001}, Rate{"24000/1001", 24000, 1001}, Rate{"60", 60, 1}, Rate{"25", 25, 1}}) {
    SCOPED_TRACE(rate.text);
    numbered_media::Spec spec;
    spec.rate = rate.text;
    spec.seconds = 8;
    const auto source = numbered_media::make(media.path() / fmt::format("numbered-{}.mp4", rate.num), spec);
    ASSERT_FALSE(source.frame_s.empty());
    const auto [shown, starts] = timelines_beside_render(source, rate.num, rate.den, check, std::to_string(rate.num));
    each_clip_start(starts, shown, [](const char* format, std::size_t at, const Json& start, int on_screen) {
      EXPECT_EQ(start.get<long>(), on_screen) << format << ": the clip at frame " << at;
    });
  }
}

// On a variable-rate source the timelines' in points are instants, not frame numbers: each names
// the very source frame the render shows at the clip's first frame (the one on screen there), for
// a phone's recording with frames 1/60 s to 1/20 s apart and one with frames scattered around
// 1/30 s that slows to 1/24 s late on. So on the same phone's recording ended before it slows,
// constant-rate with each frame up to 1.5 ms off its place (k / 30 s can fall just before frame
// k): its in point names the frame the render shows by its timestamps and as a count of 1/30 s.
TEST_F(StudioExport, TheTimelinesBesideARenderStartVariableRateClipsOnTheFrameItShows) {
  constexpr const char* STARTS = R"PY(
import sys, json, re, xml.etree.ElementTree as ET
from fractions import Fraction
root = ET.parse(sys.argv[1]).getroot()
def seconds(s):
    m = re.fullmatch(r"(\d+)(?:/(\d+))?s", s)
    return Fraction(int(m.group(1)), int(m.group(2) or 1))
frame = seconds(root.find("resources/format").get("frameDuration"))
fcpxml = [[int(seconds(c.get("offset")) / frame), float(seconds(c.get("start")))]
          for c in root.find("library/event/project/sequence/spine") if c.tag == "asset-clip"]
doc = json.load(open(sys.argv[2]))
video = [t for t in doc["tracks"]["children"] if t["kind"] == "Video"][0]
otio, at = [], 0
for c in video["children"]:
    if c["OTIO_SCHEMA"] == "Clip.2":
        start = c["source_range"]["start_time"]
        otio.append([round(at), start["value"] / start["rate"]])
    at += c["source_range"]["duration"]["value"]
print(json.dumps({"fcpxml": fcpxml, "otio": otio}))
)PY";
  const fs::path check = media.path() / "instants.py";
  testkit::write_file(check, STARTS);
  numbered_media::Spec steps;
  steps.variable = true;
  steps.seconds = 8;
  numbered_media::Spec phone;
  phone.phone = true;
  phone.seconds = 10;
  auto scattered = phone;
  scattered.seconds = 8;
  for (const auto& [name, spec] :
       {std::pair{"steps", steps}, std::pair{"phone", phone}, std::pair{"scattered", scattered}}) {
    SCOPED_TRACE(name);
    const auto source = numbered_media::make(media.path() / fmt::format("{}.mp4", name), spec);
    ASSERT_FALSE(source.frame_s.empty());
    const auto [shown, starts] = timelines_beside_render(source, 30, 1, check, name);
    each_clip_start(starts, shown, [&](const char* format, std::size_t at, const Json& start, int on_screen) {
      const double instant = start.get<double>();
      EXPECT_EQ(source.showing_at(instant), on_screen)
          << format << ": the clip at frame " << at << " starts at " << instant << " s";
      if (std::string_view(name) == "scattered") {
        EXPECT_EQ(static_cast<int>(std::floor(instant * 30)), on_screen)
            << format << ": the clip at frame " << at << " starts at " << instant << " s, not in that frame";
      }
    });
  }
}

// A render named as long as an export may be: the timeline files beside it, and the hidden parts
// they are written through, fit the 255-byte name limit; the stem gives way (whole characters,
// "é" is two bytes), never the extension.
TEST_F(StudioExport, TimelineFilesBesideALongNameFitTheNameLimit) {
  const fs::path a = colour("long.mp4", "red", 64, 48, 1);
  const fs::path wav = mix_wav(1);
  std::string stem;
  for (int i = 0; i < 122; ++i) stem += "\xc3\xa9";  // 244 bytes
  const fs::path render = downloads / (stem + ".mp4");
  const Json edl = {
      {"w", 64},
      {"h", 48},
      {"fps", 30},
      {"duration_s", 1},
      {"asset_durations", {{a.string(), 1}}},
      {"video", Json::array({{{"path", a.string()}, {"src_in_s", 0}, {"src_out_s", 1}, {"t0_s", 0}}})},
      {"audio_wav", wav.string()},
      {"captions",
       Json::array({{{"t0_s", 0}, {"words", Json::array({{{"text", "hi"}, {"rel_s", 0}, {"end_s", 0.5}}})}}})},
      {"caption_preset", "pop"},
  };
  Timelines made;
  ASSERT_NO_FATAL_FAILURE(timelines_beside(a, render, edl, &made));
  // ".fcpxml" needs 7 bytes and " (999)" 6 more: 121 letters of the stem are left.
  std::string fitted;
  for (int i = 0; i < 121; ++i) fitted += "\xc3\xa9";
  EXPECT_EQ(made.fcpxml, downloads / (fitted + ".fcpxml"));
  EXPECT_EQ(made.otio, downloads / (stem + ".otio"));
  EXPECT_EQ(made.srt, downloads / (stem + ".srt"));
  EXPECT_EQ(read_all(made.srt), "1\n00:00:00,000 --> 00:00:00,500\nhi\n");
  // Numbered names fit as well.
  auto again = studio_export::interchange_in(real(), edl.dump(), render.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(Json::parse(*again)["fcpxml"], (downloads / (fitted + " (1).fcpxml")).string());
  EXPECT_TRUE(parts_in_downloads().empty());
}

// Text XML 1.0 cannot carry (U+FFFE, U+FFFF, control characters) in every field that reaches
// the timelines: each file still reads in a validating parser and a JSON reader, the rest of the
// text intact; and a caption word shaped like a SubRip timing line, or holding what ffmpeg takes
// for invalid text, stays a caption's text when ffmpeg reads the SRT back.
TEST_F(StudioExport, HostileTextReadsBackFromEveryTimelineFile) {
  const std::string bad = "\xef\xbf\xbe\xef\xbf\xbf\x01\x1b";  // U+FFFE U+FFFF SOH ESC
  const fs::path a = colour("clip" + bad + ".mp4", "red", 64, 48, 2);
  const fs::path wav = mix_wav(2);
  const fs::path render = downloads / ("Cut" + std::string("\xef\xbf\xbe") + ".mp4");
  const std::string stamp = "00:00:50,000 --> 00:00:59,000";
  const Json edl = {
      {"w", 64},
      {"h", 48},
      {"fps", 25},
      {"duration_s", 2},
      {"name", "Episode" + bad + "<1>"},
      {"video", Json::array({{{"path", a.string()}, {"src_in_s", 0}, {"src_out_s", 2}, {"t0_s", 0}}})},
      {"audio_wav", wav.string()},
      {"decisions", Json::array({{{"t_s", 0.5}, {"label", "keep" + bad + "this"}}})},
      {"captions",
       Json::array({
           {{"t0_s", 0.2}, {"words", Json::array({{{"text", stamp}, {"rel_s", 0}, {"end_s", 0.5}}})}},
           {{"t0_s", 0.8}, {"words", Json::array({{{"text", "after" + bad}, {"rel_s", 0}, {"end_s", 0.5}}})}},
           {{"t0_s", 1.4}, {"words", Json::array({{{"text", "--->"}, {"rel_s", 0}, {"end_s", 0.3}}})}},
       })},
      {"caption_preset", "pop"},
  };
  Timelines made;
  ASSERT_NO_FATAL_FAILURE(timelines_beside(a, render, edl, &made));
  const fs::path &fcpxml = made.fcpxml, &otio = made.otio, &srt = made.srt;
  auto lint = testkit::run({"xmllint", "--noout", fcpxml.string()});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;
  auto names = testkit::run({"python3", "-c",
                             "import sys,json,xml.etree.ElementTree as E\n"
                             "r=E.parse(sys.argv[1]).getroot()\n"
                             "print(json.dumps(sorted({e.get('name') or e.get('value') for e in r.iter() if "
                             "e.get('name') or e.get('value')})))",
                             fcpxml.string()});
  ASSERT_EQ(names.exit_code, 0) << names.err;
  const Json seen = Json::parse(names.out);
  // Control characters become blanks in labels; what XML cannot carry is dropped.
  for (const char* want : {"Episode <1>", "keep this", "clip .mp4"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), Json(want)), seen.end()) << want << " in " << seen.dump();
  auto json_read = testkit::run({"python3", "-c", "import sys,json;json.load(open(sys.argv[1]))", otio.string()});
  EXPECT_EQ(json_read.exit_code, 0) << json_read.err;

  // ffmpeg's own SubRip reader: three cues at their times, the stamp-shaped word among the text.
  auto back = testkit::run_ffmpeg({"-v", "error", "-i", "file:" + srt.string(), "-f", "srt", "-"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  std::vector<std::string> timings, texts;
  std::istringstream lines(back.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("-->") != std::string::npos) timings.push_back(line);
    else if (!line.empty() && line.find_first_not_of("0123456789") != std::string::npos) texts.push_back(line);
  }
  EXPECT_EQ(timings, (std::vector<std::string>{"00:00:00,200 --> 00:00:00,700", "00:00:00,800 --> 00:00:01,300",
                                               "00:00:01,400 --> 00:00:01,700"}))
      << back.out;
  ASSERT_EQ(texts.size(), 3u) << back.out;
  EXPECT_EQ(texts[0], "00:00:50,000 -> 00:00:59,000");
  EXPECT_EQ(texts[1], "after");
  EXPECT_EQ(texts[2], "->");
}

TEST_F(StudioExport, InterchangeFailuresAnswerWithoutRejecting) {
  const fs::path render = downloads / "r.mp4";
  testkit::write_file(render, "x");
  ASSERT_EQ(::mkfifo((downloads / "fifo.mp4").c_str(), 0600), 0);
  fs::create_directory(downloads / "folder.mp4");
  // Nothing starts for a render that is no regular file.
  for (const fs::path& p :
       {downloads / "absent.mp4", downloads / "fifo.mp4", downloads / "folder.mp4", fs::path("/dev/null")}) {
    auto r = studio_export::interchange_in(fake("throw new Error('must not run')", "export_interchange.mjs"), "{}",
                                           p.string());
    ASSERT_TRUE(r) << r.error();
    const Json j = Json::parse(*r);
    EXPECT_EQ(j["ok"], false) << p;
    EXPECT_TRUE(j["error"].get<std::string>().find("not an existing file") != std::string::npos) << *r;
  }
  // Nor for an existing file the ledger does not list: a page could otherwise have timelines
  // written beside any file, in any folder. The real script is given the chance to write.
  const fs::path autostart = media.path() / ".config" / "autostart";
  fs::create_directories(autostart);
  testkit::write_file(autostart / "x.desktop", "[Desktop Entry]\n");
  for (const fs::path& p : {autostart / "x.desktop", render}) {
    const Json small = {
        {"w", 64},
        {"h", 48},
        {"fps", 30},
        {"duration_s", 1},
        {"asset_durations", {{p.string(), 1}}},
        {"video", Json::array({{{"path", p.string()}, {"src_in_s", 0}, {"src_out_s", 1}, {"t0_s", 0}}})}};
    auto r = studio_export::interchange_in(real(), small.dump(), p.string());
    ASSERT_TRUE(r) << r.error();
    const Json j = Json::parse(*r);
    EXPECT_EQ(j["ok"], false) << p;
    EXPECT_NE(j.value("error", "").find("not one of this program's exports"), std::string::npos) << *r;
  }
  EXPECT_EQ(names_in(autostart), std::vector<std::string>{"x.desktop"});
  EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"fifo.mp4", "folder.mp4", "r.mp4"}));
  exports::record("studio_export", render, std::string("ffmpeg"), 1.0, false);
  testkit::write_file(downloads / "r.fcpxml", "<fcpxml/>");
  // ok true: only string paths of existing files are attached; the answer passes unchanged.
  const std::string said = R"({"ok" : true, "fcpxml": ")" + (downloads / "r.fcpxml").string() + R"(", "srt": 5})";
  auto ok = studio_export::interchange_in(
      fake("console.log('__STUDIO_INTERCHANGE__' + JSON.stringify(" + said + "))", "export_interchange.mjs"), "{}",
      render.string());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(Json::parse(*ok), Json::parse(said));
  EXPECT_EQ(exports::read_at(exports::root().value()).entries.back().sidecars, std::vector<std::string>{"r.fcpxml"});
  // ok false is passed on as it is; no answer at all becomes the failure sentence.
  auto refused = studio_export::interchange_in(
      fake("console.log('__STUDIO_INTERCHANGE__{\"ok\":false,\"error\":\"x\"}')", "export_interchange.mjs"), "{}",
      render.string());
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, R"({"ok":false,"error":"x"})");
  auto silent = studio_export::interchange_in(fake("process.stderr.write('late\\n')", "export_interchange.mjs"), "{}",
                                              render.string());
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, R"X({"error":"interchange failed (stderr: late)","ok":false})X");
  EXPECT_TRUE(temp_leftovers().empty());
  // The real script refuses hostile documents with a sentence, and writes nothing.
  for (const std::string& doc : {std::string("[1]"), std::string(200000, '['),
                                 std::string(R"({"video":[{"path":"x","src_in_s":0,"src_out_s":1e999,"t0_s":0}]})")}) {
    auto r = studio_export::interchange_in(real(), doc, render.string());
    ASSERT_TRUE(r);
    EXPECT_EQ(Json::parse(*r)["ok"], false) << *r;
  }
  EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"fifo.mp4", "folder.mp4", "r.fcpxml", "r.mp4"}));
}

}  // namespace
