// Our facts scripts (conform, picture, motion) as staged, run by the spine's analyzer runs on tiny
// lavfi media through the real node, ffmpeg and ffprobe: what each file holds lands in the
// measured part body and in the measured lines where they read it. Then the hostile inputs: what
// is not a regular media file is refused in words, without blocking.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "analysis/analyzer_runs.hpp"
#include "core/json.hpp"
#include "media/media_fixtures.hpp"
#include "readings/measured_lines.hpp"
#include "readings/outbox_bodies.hpp"
#include "runtime/trimhall.hpp"
#include "support/testkit.hpp"

namespace marlow::editor_reading {
namespace {

using core::Json;
namespace fs = std::filesystem;

std::string node() { return trimhall::resolve_tool(trimhall::NODE_VAR, "node"); }

fs::path resources() { return fs::path(MARLOW_STAGE_DIR) / "lib" / "marlow" / "resources" / "trimhall"; }

// One analyzer over one file, as a spine run calls it; the shots payload gives motion its cuts.
core::Result<std::string> analyze(std::string_view name, const fs::path& file,
                                  std::optional<std::string> shots = std::nullopt) {
  testkit::TempDir scratch;
  perception_spine::SourceContext ctx;
  ctx.shots = std::move(shots);
  return perception_spine::run_analyzer_while("", resources(), name, file, scratch.path(), {}, {}, {}, ctx,
                                              [](const Json&) {}, {});
}

// A facts record holding one "ok" track with the analyzer's payload as its data.
Json record_of(std::string_view track, const std::string& payload) {
  Json r = Json{{"schema", 1}, {"project_id", "p"}, {"media_id", "m"}, {"tracks", Json::object()}};
  r["tracks"][std::string(track)] = Json{{"status", "ok"}, {"data", core::parse_json(payload).value()}};
  return r;
}

std::string line(const std::vector<Line>& lines, const std::string& lead) {
  for (const auto& [l, text] : lines)
    if (l == lead) return text;
  return "(none)";
}

std::vector<std::string> lavfi(std::initializer_list<std::string> sources) {
  std::vector<std::string> args;
  for (const auto& s : sources) args.insert(args.end(), {"-f", "lavfi", "-i", s});
  return args;
}

std::vector<std::string> plus(std::vector<std::string> a, std::initializer_list<std::string> b) {
  a.insert(a.end(), b);
  return a;
}

class FactsScripts : public ::testing::Test {
 protected:
  void SetUp() override { node_.emplace("TRIMHALL_NODE_BIN", std::nullopt); }
  fs::path make(const std::string& name, std::vector<std::string> args) {
    return media_test::make_media(dir_.path() / name, std::move(args));
  }
  testkit::TempDir dir_;
  std::optional<testkit::ScopedEnv> node_;
};

TEST_F(FactsScripts, PictureFactsFindTwoSecondsOfBlackAndALetterbox) {
  const auto black = make("black then picture.mkv",
                          plus(lavfi({"color=black:s=64x48:r=25:d=2", "testsrc=s=64x48:r=25:d=1"}),
                               {"-filter_complex", "[0:v][1:v]concat=n=2:v=1", "-c:v", "libx264", "-preset", "ultrafast"}));
  const auto letterbox = make("letterbox.mkv", plus(lavfi({"testsrc=s=64x36:r=25:d=1"}),
                                                    {"-vf", "pad=64:48:0:6:black", "-c:v", "libx264", "-preset", "ultrafast"}));
  auto b = analyze("picture_facts", black);
  ASSERT_TRUE(b) << b.error();
  const Json body = measured_body(record_of("picture_facts", *b), 400);
  const Json& data = body["tracks"]["picture_facts"]["data"];
  ASSERT_EQ(data["black"].size(), 1u) << data.dump();
  EXPECT_EQ(data["black"][0]["t0_ms"], 0) << data.dump();
  EXPECT_NEAR(data["black"][0]["t1_ms"].get<double>(), 2000, 40) << data.dump();
  EXPECT_EQ(data["bars"], nullptr) << "a full picture has no bars: " << data.dump();
  EXPECT_EQ(data["frame"], (Json{{"w", 64}, {"h", 48}}));

  auto l = analyze("picture_facts", letterbox);
  ASSERT_TRUE(l) << l.error();
  const Json boxed = measured_body(record_of("picture_facts", *l), 400)["tracks"]["picture_facts"]["data"];
  EXPECT_EQ(boxed["black"], Json::array()) << boxed.dump();
  EXPECT_EQ(boxed["bars"], (Json{{"w", 64}, {"h", 36}, {"x", 0}, {"y", 6}, {"share", 0.25}})) << boxed.dump();
}

TEST_F(FactsScripts, MotionFactsFindAFrozenSecondInTheShotItFallsIn) {
  // One second of picture, the last frame held a second, one more second of picture.
  const auto frozen = make("frozen.mkv", plus(lavfi({"testsrc=s=64x48:r=25:d=1", "testsrc=s=64x48:r=25:d=1"}),
                                              {"-filter_complex", "[0:v]tpad=stop_mode=clone:stop_duration=1[a];[a][1:v]concat=n=2:v=1",
                                               "-c:v", "libx264", "-preset", "ultrafast"}));
  auto m = analyze("motion_facts", frozen, R"({"boundaries":[{"t_ms":1000},{"t_ms":2000}]})");
  ASSERT_TRUE(m) << m.error();
  const Json rec = record_of("motion_facts", *m);
  const Json data = measured_body(rec, 400)["tracks"]["motion_facts"]["data"];
  ASSERT_EQ(data["frozen"].size(), 1u) << data.dump();
  EXPECT_NEAR(data["frozen"][0]["t0_ms"].get<double>(), 1000, 80) << data.dump();
  EXPECT_NEAR(data["frozen"][0]["t1_ms"].get<double>(), 2000, 80) << data.dump();
  EXPECT_NEAR(data["frozen"][0]["frames"].get<double>(), 25, 2) << data.dump();
  // The held frames repeat the one before them.
  EXPECT_NEAR(data["duplicates"]["count"].get<double>(), 25, 2) << data.dump();
  ASSERT_EQ(data["shots"].size(), 3u) << data.dump();
  EXPECT_EQ(data["shots"][1]["t0_ms"], 1000);
  EXPECT_EQ(data["shots"][1]["t1_ms"], 2000);
  EXPECT_GE(data["shots"][1]["frozen_ms"].get<double>(), 900) << data.dump();
  EXPECT_LE(data["shots"][2]["frozen_ms"].get<double>(), 80) << data.dump();
  EXPECT_LT(data["shots"][1]["motion"].get<double>(), data["shots"][2]["motion"].get<double>()) << data.dump();
  // What is not measured is left out: no camera moves or colours are made up.
  EXPECT_EQ(data["camera"], Json::array());
  EXPECT_EQ(data["settles_ms"], nullptr);
  EXPECT_EQ(data["colours"], nullptr);
  const auto lines = measured_lines(rec);
  const std::string text = line(lines, "  frozen picture: ");
  EXPECT_TRUE(text == "0:01.0-0:02.0" || text == "0:00.9-0:02.0") << text;
  EXPECT_EQ(line(lines, "  camera moves (static the rest of the time): "), "(none)");

  // Without a cuts file the video is one shot.
  auto whole = analyze("motion_facts", frozen);
  ASSERT_TRUE(whole) << whole.error();
  const Json one = core::parse_json(*whole).value();
  ASSERT_EQ(one["shots"].size(), 1u) << *whole;
  EXPECT_NEAR(one["shots"][0]["t1_ms"].get<double>(), 3000, 40) << *whole;
}

TEST_F(FactsScripts, ConformFactsLandInTheMeasuredBodyAndLines) {
  const auto late = make("late.mkv", plus(plus(lavfi({"testsrc=s=64x48:r=25:d=2"}), {"-itsoffset", "0.5"}),
                                          {"-f", "lavfi", "-i", "sine=f=440:d=1.5", "-map", "0:v", "-map", "1:a",
                                           "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le"}));
  const auto right = make("silent right.mkv", plus(lavfi({"sine=f=440:d=2", "anullsrc=cl=mono:r=44100"}),
                                                   {"-filter_complex", "[0:a][1:a]amerge=inputs=2", "-t", "2", "-c:a",
                                                    "pcm_s16le"}));
  const auto rates = make("25 then 30.mkv",
                          plus(lavfi({"testsrc=s=64x48:r=25:d=2", "testsrc=s=64x48:r=30:d=2"}),
                               {"-filter_complex", "[0:v][1:v]concat=n=2:v=1", "-vsync", "vfr", "-c:v", "libx264",
                                "-preset", "ultrafast"}));
  const auto steady = make("steady.mkv", plus(lavfi({"testsrc=s=64x48:r=30000/1001:d=2"}), {"-c:v", "libx264", "-preset",
                                                                                             "ultrafast", "-color_trc",
                                                                                             "smpte2084"}));

  auto a = analyze("conform_facts", late);
  ASSERT_TRUE(a) << a.error();
  Json rec = record_of("conform_facts", *a);
  Json data = measured_body(rec, 400)["tracks"]["conform_facts"]["data"];
  EXPECT_EQ(data["audio_minus_video_ms"], 500) << data.dump();
  auto lines = measured_lines(rec);
  EXPECT_EQ(line(lines, "  sound against picture: "), "the sound starts 500 ms after the picture in the file");
  EXPECT_EQ(line(lines, "  frame rate: "), "(none)") << "a steady 25 frames a second says nothing";
  EXPECT_EQ(line(lines, "  sound channels: "), "(none)") << "one channel says nothing";

  auto s = analyze("conform_facts", right);
  ASSERT_TRUE(s) << s.error();
  rec = record_of("conform_facts", *s);
  data = measured_body(rec, 400)["tracks"]["conform_facts"]["data"];
  ASSERT_EQ(data["channels"].size(), 2u) << data.dump();
  EXPECT_EQ(data["channels"][0]["silent"], Json::array()) << data.dump();
  EXPECT_EQ(data["channels"][1]["silent_share"], 1) << data.dump();
  EXPECT_EQ(data["channels"][1]["silent"], (Json::array({Json{{"t0_ms", 0}, {"t1_ms", 2000}}}))) << data.dump();
  EXPECT_NEAR(data["channels"][0]["rms_db"].get<double>(), -21, 1.5) << "a sine at -18 dBFS peak: " << data.dump();
  EXPECT_EQ(data["pick"], (Json{{"channel", 0}, {"basis", "levels"}}));
  EXPECT_EQ(data["audio_minus_video_ms"], nullptr) << "no picture, no offset between them";
  EXPECT_EQ(data["rate"], nullptr);
  EXPECT_EQ(data["colour"], nullptr);
  lines = measured_lines(rec);
  EXPECT_EQ(line(lines, "  sound channels: "),
            "2; channel 1 is the one to listen to (the Mac's pick from the levels); silent: channel 2");

  auto r = analyze("conform_facts", rates);
  ASSERT_TRUE(r) << r.error();
  rec = record_of("conform_facts", *r);
  data = measured_body(rec, 400)["tracks"]["conform_facts"]["data"];
  EXPECT_EQ(data["rate"]["variable"], true) << data.dump();
  EXPECT_EQ(data["rate"]["declared_holds"], false) << data.dump();
  EXPECT_EQ(data["rate"]["declared_fps"], 25) << data.dump();
  EXPECT_NEAR(data["rate"]["real_fps"].get<double>(), 27.5, 0.1) << data.dump();
  lines = measured_lines(rec);
  const std::string rate = line(lines, "  frame rate: ");
  EXPECT_TRUE(rate.starts_with("27.")) << rate;
  EXPECT_NE(rate.find(" frames a second as measured (the file says 25), not steady: "), std::string::npos) << rate;
  EXPECT_NE(rate.find(" ms at 0:0"), std::string::npos) << rate;
  EXPECT_EQ(line(lines, "  sound channels: "), "(none)");
  EXPECT_EQ(lines.front().first, "  measured on the Mac ");

  auto c = analyze("conform_facts", steady);
  ASSERT_TRUE(c) << c.error();
  rec = record_of("conform_facts", *c);
  data = measured_body(rec, 400)["tracks"]["conform_facts"]["data"];
  EXPECT_EQ(data["rate"]["variable"], false) << data.dump();
  EXPECT_EQ(data["rate"]["declared_holds"], true) << data.dump();
  EXPECT_NEAR(data["rate"]["real_fps"].get<double>(), 29.97, 0.01) << data.dump();
  EXPECT_EQ(data["colour"]["kind"], "pq") << data.dump();
  EXPECT_EQ(data["colour"]["hdr"], true) << data.dump();
  EXPECT_EQ(line(measured_lines(rec), "  colour: "), "HDR (PQ)");
  EXPECT_EQ(line(measured_lines(rec), "  frame rate: "), "(none)");
}

// What is not a media file is refused in words by each script; a FIFO is never opened, so the
// run ends rather than waiting on a writer; a name with a leading dash or a newline is a name.
TEST_F(FactsScripts, WhatIsNotARegularMediaFileIsRefusedInWords) {
  const fs::path text = dir_.path() / "notes.txt";
  testkit::write_file(text, "not a video");
  const fs::path fifo = dir_.path() / "fifo.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path odd = dir_.path() / "-odd\nname.mkv";
  media_test::make_media(odd, plus(lavfi({"testsrc=s=64x48:r=25:d=1"}), {"-c:v", "libx264", "-preset", "ultrafast"}));
  const fs::path tone = media_test::make_tone(dir_.path() / "tone.wav", 1);
  const struct {
    std::string_view analyzer;
    fs::path file;
    std::string words;  // empty: the run is answered
  } rows[] = {
      {"conform_facts", text, "could not read the file"},
      {"picture_facts", text, "could not read the file"},
      {"motion_facts", text, "could not read the file"},
      {"conform_facts", fifo, "is not a regular file"},
      {"picture_facts", fifo, "is not a regular file"},
      {"motion_facts", fifo, "is not a regular file"},
      {"picture_facts", dir_.path(), "is not a regular file"},
      {"conform_facts", "/dev/zero", "is not a regular file"},
      {"picture_facts", dir_.path() / "missing.mkv", "cannot read"},
      {"picture_facts", tone, "the file has no picture"},
      {"motion_facts", tone, "the file has no picture"},
      {"conform_facts", tone, ""},
      {"picture_facts", odd, ""},
      {"motion_facts", odd, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.analyzer) + " " + row.file.string());
    auto r = analyze(row.analyzer, row.file);
    if (row.words.empty()) {
      EXPECT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r) << *r;
    EXPECT_TRUE(r.error().starts_with(std::string(row.analyzer) + " failed: ")) << r.error();
    EXPECT_NE(r.error().find(row.words), std::string::npos) << r.error();
  }
  // A sound file's conform facts hold its levels and no picture measures.
  auto t = analyze("conform_facts", tone);
  ASSERT_TRUE(t);
  const Json data = core::parse_json(*t).value();
  EXPECT_FALSE(data.contains("rate")) << *t;
  EXPECT_FALSE(data.contains("colour")) << *t;
  EXPECT_EQ(data["audio"]["total_channels"], 1) << *t;

  // The cuts file motion reads: a FIFO or a folder is refused, unreadable entries are passed over.
  const fs::path clip = media_test::make_clip(dir_.path() / "clip.mkv", 1);
  for (const auto& [cuts, words] : std::vector<std::pair<fs::path, std::string>>{
           {fifo, "the cuts file is not a regular file"}, {dir_.path(), "the cuts file is not a regular file"}}) {
    auto out = testkit::run({node(), (resources() / "sidecar" / "motion_facts.mjs").string(), "--in", clip.string(),
                             "--cuts-file", cuts.string()});
    auto answer = perception_spine::facts_answer(out.out, "__TRIMHALL_MOTION_FACTS__", "motion_facts", "/shots");
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find(words), std::string::npos) << answer.error();
  }
  const fs::path junk = dir_.path() / "cuts.txt";
  testkit::write_file(junk, "0,-5,abc,500,500,1e3,99999999999999999999,700");
  auto out = testkit::run({node(), (resources() / "sidecar" / "motion_facts.mjs").string(), "--in", clip.string(),
                           "--cuts-file", junk.string()});
  auto answer = perception_spine::facts_answer(out.out, "__TRIMHALL_MOTION_FACTS__", "motion_facts", "/shots");
  ASSERT_TRUE(answer) << answer.error();
  const Json shots = core::parse_json(*answer).value()["shots"];
  ASSERT_EQ(shots.size(), 3u) << shots.dump();
  EXPECT_EQ(shots[1]["t0_ms"], 500);
  EXPECT_EQ(shots[2]["t0_ms"], 700);
}

}  // namespace
}  // namespace marlow::editor_reading
