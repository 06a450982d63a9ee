// Our facts scripts (conform, picture, motion) as staged, run by the spine's analyzer runs on tiny
// lavfi media through the real node, ffmpeg and ffprobe: what each file holds lands in the
// measured part body and in the measured lines where they read it. Then the hostile inputs: what
// is not a regular media file is refused in words, without blocking.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>

#include "analysis/analyzer_runs.hpp"
#include "analysis/spine_driver.hpp"
#include "core/json.hpp"
#include "facts/digest_text.hpp"
#include "media/media_fixtures.hpp"
#include "facts/measured_lines.hpp"
#include "readings/outbox_bodies.hpp"
#include "runtime/resources.hpp"
#include "support/testkit.hpp"

namespace marlow::readings {
namespace {

using core::Json;
using media_test::lines_of;
using media_test::noting_wrapper;
namespace fs = std::filesystem;

std::string node() { return runtime::resolve_tool(runtime::NODE_VAR, "node"); }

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

std::string line(const std::vector<measured_lines::Line>& lines, const std::string& lead) {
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
  const auto black =
      make("black then picture.mkv",
           plus(lavfi({"color=black:s=64x48:r=25:d=2", "testsrc=s=64x48:r=25:d=1"}),
                {"-filter_complex", "[0:v][1:v]concat=n=2:v=1", "-c:v", "libx264", "-preset", "ultrafast"}));
  const auto letterbox =
      make("letterbox.mkv", plus(lavfi({"testsrc=s=64x36:r=25:d=1"}),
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
  const auto frozen =
      make("frozen.mkv", plus(lavfi({"testsrc=s=64x48:r=25:d=1", "testsrc=s=64x48:r=25:d=1"}),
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
  const auto lines = measured_lines::measured_lines(rec);
  const std::string text = line(lines, "  frozen picture: ");
  EXPECT_TRUE(text == "0:01.0-0:02.0" || text == "0:00.9-0:02.0") << text;

  // Without a cuts file the video is one shot.
  auto whole = analyze("motion_facts", frozen);
  ASSERT_TRUE(whole) << whole.error();
  const Json one = core::parse_json(*whole).value();
  ASSERT_EQ(one["shots"].size(), 1u) << *whole;
  EXPECT_NEAR(one["shots"][0]["t1_ms"].get<double>(), 3000, 40) << *whole;
}

// A still picture with texture everywhere: 640x360, one frame repeated for three seconds at 30
// frames a second. The clips below look at it through a 320x180 window, so a moving window is a
// camera move whose size and direction are known.
const std::string PICTURE =
    "nullsrc=s=40x23:r=30,geq=lum='random(1)*255':cb='128+60*sin(X/4)':cr='128+60*cos(Y/3)',trim=end_frame=1,"
    "scale=640:360:flags=bicubic,loop=loop=89:size=1,setpts=N/30/TB";

struct MadeClip {
  std::string name;
  std::vector<std::string> args;  // after the inputs: the filter and the encoder
};

std::vector<std::string> of_picture(const std::string& filter) {
  return {"-f",   "lavfi",   "-i",      PICTURE,     "-vf",  filter + ",format=yuv420p",
          "-c:v", "libx264", "-preset", "ultrafast", "-crf", "16"};
}

// Camera moves, shake, focus, exposure, flicker and colours of clips made with a known answer;
// each row also holds the negative rows: what its clip does not do is not reported.
TEST_F(FactsScripts, MotionFactsMeasureTheCameraThePictureAndItsColours) {
  // Checks read a copy: a key the answer lacks reads as null and fails the check instead of aborting.
  using Check = std::function<void(Json data)>;
  const auto spans = [](Json data, const char* key) { return data[key]["spans"]; };
  const auto near_span = [](Json span, double t0, double t1, double slack) {
    EXPECT_NEAR(span["t0_ms"].get<double>(), t0, slack) << span.dump();
    EXPECT_NEAR(span["t1_ms"].get<double>(), t1, slack) << span.dump();
  };
  // A still camera: one static span, no settle.
  const auto holds_still = [&](Json data) {
    ASSERT_EQ(spans(data, "camera").size(), 1u) << data["camera"].dump();
    EXPECT_EQ(spans(data, "camera")[0]["state"], "static");
    EXPECT_EQ(data["camera"]["settles_ms"], Json::array());
  };
  const auto one_move = [&](const char* word, double speed) {
    return [&, word, speed](Json data) {
      const Json camera = spans(data, "camera");
      ASSERT_EQ(camera.size(), 1u) << camera.dump();
      EXPECT_EQ(camera[0]["state"], "moving");
      EXPECT_EQ(camera[0]["move"], word) << camera.dump();
      near_span(camera[0], 0, 3000, 100);
      if (speed > 0) {
        EXPECT_NEAR(camera[0]["speed"].get<double>(), speed, 0.02) << camera.dump();
      }
      EXPECT_EQ(data["shots"][0]["camera"], "moving");
    };
  };
  const auto none = [&](std::initializer_list<const char*> keys) {
    return [&, keys = std::vector<const char*>(keys)](Json data) {
      for (const char* key : keys) {
        if (std::string(key) == "blown" || std::string(key) == "crushed")
          EXPECT_EQ(data["exposure"][key]["spans"], Json::array()) << key << ": " << data.dump();
        else EXPECT_EQ(spans(data, key), Json::array()) << key << ": " << data.dump();
      }
    };
  };
  struct Row {
    MadeClip clip;
    std::vector<Check> checks;
  };
  const std::vector<Row> rows = {
      {{"still", of_picture("crop=320:180:160:90")},
       {holds_still, none({"shake", "soft", "flicker", "blown", "crushed"})}},
      // The window slides right 60 pixels a second: the picture moves left, the camera pans right,
      // at 60/320 of a frame width a second.
      {{"pan right", of_picture("crop=320:180:'50+60*t':90")},
       {one_move("pan right", 0.1875), none({"shake", "soft", "flicker"})}},
      {{"pan left", of_picture("crop=320:180:'250-60*t':90")}, {one_move("pan left", 0.1875)}},
      // The window rises: the picture moves down, the camera tilts up.
      {{"tilt up", of_picture("crop=320:180:160:'178-60*t'")}, {one_move("tilt up", 0.1875)}},
      {{"zoom in", of_picture("zoompan=z='1+0.01*on':x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=1:s=320x180:fps=30")},
       {one_move("zoom in", 0), none({"shake", "flicker"})}},
      {{"zoom out",
        of_picture("zoompan=z='1.9-0.01*on':x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=1:s=320x180:fps=30")},
       {one_move("zoom out", 0)}},
      // A pan that stops at 1.5 s and holds: the camera comes to rest there.
      {{"settle", of_picture("crop=320:180:'50+60*min(t\\,1.5)':90")},
       {[&](Json data) {
          const Json camera = spans(data, "camera");
          ASSERT_EQ(camera.size(), 2u) << camera.dump();
          EXPECT_EQ(camera[0]["move"], "pan right");
          near_span(camera[0], 0, 1500, 70);
          EXPECT_EQ(camera[1]["state"], "static");
          near_span(camera[1], 1500, 3000, 70);
          ASSERT_EQ(data["camera"]["settles_ms"].size(), 1u) << data["camera"].dump();
          EXPECT_NEAR(data["camera"]["settles_ms"][0].get<double>(), 1500, 70);
        },
        none({"shake", "soft", "flicker"})}},
      // The window jumps up to 6 pixels each way every frame: shaky, but not going anywhere.
      {{"shake", of_picture("crop=320:180:'160+12*(random(1)-0.5)':'90+12*(random(2)-0.5)'")},
       {holds_still,
        [&](Json data) {
          ASSERT_EQ(spans(data, "shake").size(), 1u) << data["shake"].dump();
          near_span(spans(data, "shake")[0], 0, 3000, 100);
          EXPECT_GT(spans(data, "shake")[0]["score"].get<double>(), 0.005);
        },
        none({"flicker"})}},
      // Sharp, then blurred from 1.5 s on.
      {{"blur", of_picture("crop=320:180:160:90,gblur=sigma=10:enable='gte(t\\,1.5)'")},
       {holds_still,
        [&](Json data) {
          ASSERT_EQ(spans(data, "soft").size(), 1u) << data["soft"].dump();
          near_span(spans(data, "soft")[0], 1500, 3000, 70);
          EXPECT_EQ(spans(data, "soft")[0]["moving"], false);
          EXPECT_LT(spans(data, "soft")[0]["sharp"].get<double>(), 0.35);
        },
        none({"shake", "flicker", "blown", "crushed"})}},
      // Driven into white from 0.5 to 1.2 s, into black from 1.8 to 2.5 s.
      {{"exposure", of_picture("crop=320:180:160:90,eq=brightness=0.7:enable='between(t\\,0.5\\,1.2)',"
                               "eq=brightness=-0.4:contrast=1.5:enable='between(t\\,1.8\\,2.5)'")},
       {holds_still,
        [&](Json data) {
          const Json blown = data["exposure"]["blown"]["spans"], crushed = data["exposure"]["crushed"]["spans"];
          ASSERT_EQ(blown.size(), 1u) << data["exposure"].dump();
          ASSERT_EQ(crushed.size(), 1u) << data["exposure"].dump();
          near_span(blown[0], 500, 1233, 70);
          near_span(crushed[0], 1800, 2533, 70);
          EXPECT_GT(blown[0]["share"].get<double>(), 0.5);
          EXPECT_GT(crushed[0]["share"].get<double>(), 0.3);
        },
        none({"shake", "flicker"})}},
      // Brightness swinging ten times a second from 1 to 2.5 s.
      {{"flicker", of_picture("crop=320:180:160:90,eq=brightness='0.12*sin(2*PI*10*t)':eval=frame:"
                              "enable='between(t\\,1\\,2.5)'")},
       {holds_still,
        [&](Json data) {
          ASSERT_EQ(spans(data, "flicker").size(), 1u) << data["flicker"].dump();
          near_span(spans(data, "flicker")[0], 1000, 2500, 100);
          EXPECT_GT(spans(data, "flicker")[0]["strength"].get<double>(), 0.02);
        },
        none({"shake", "soft"})}},
      // Half red, a quarter blue, a quarter white.
      {{"colours",
        {"-f",
         "lavfi",
         "-i",
         "color=c=red:s=160x90:r=30:d=2",
         "-f",
         "lavfi",
         "-i",
         "color=c=0x1060E0:s=80x90:r=30:d=2",
         "-f",
         "lavfi",
         "-i",
         "color=c=white:s=80x90:r=30:d=2",
         "-filter_complex",
         "[0][1][2]hstack=3,format=yuv420p",
         "-c:v",
         "libx264",
         "-preset",
         "ultrafast",
         "-crf",
         "16"}},
       {[&](Json data) {
          const Json top = data["colours"]["top"];
          ASSERT_EQ(top.size(), 3u) << data["colours"].dump();
          const std::vector<std::pair<std::string, double>> want{{"red", 0.5}, {"blue", 0.25}, {"white", 0.25}};
          for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(top[i]["name"], want[i].first) << top.dump();
            EXPECT_NEAR(top[i]["share"].get<double>(), want[i].second, 0.03) << top.dump();
          }
          EXPECT_EQ(data["colours"]["tone"], "warm");
          EXPECT_EQ(data["shots"][0]["colours"], top);
          // Flat fields give nothing to follow: the camera is not reported still, it is not reported.
          EXPECT_EQ(data["camera"]["spans"], Json::array()) << data["camera"].dump();
          EXPECT_EQ(data["shots"][0].count("camera"), 0u) << data["shots"][0].dump();
        },
        none({"shake", "flicker"})}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.clip.name);
    const auto file = make(row.clip.name + ".mkv", row.clip.args);
    auto m = analyze("motion_facts", file);
    ASSERT_TRUE(m) << m.error();
    const Json data = core::parse_json(*m).value();
    for (const auto& check : row.checks) check(data);
  }
}

// Footage-like clips: a still picture with texture everywhere, twice the size of the frame, seen
// through a moving window and scaled down (so a move is smooth, not whole pixels), with light
// sensor noise on every frame, coded as a camera would (a key frame every 20 frames). Each row
// says what the clip holds; the checks also hold its negative rows: what the clip does not do is
// not reported.
const std::string FOOTAGE =
    "nullsrc=s=80x45:r=30,geq=lum='random(1)*255':cb='128+60*sin(X/4)':cr='128+60*cos(Y/3)',trim=end_frame=1,"
    "scale=2560:1440:flags=bicubic,loop=loop=59:size=1,setpts=N/30/TB";
const std::string NOISE = "noise=alls=6:allf=t";

// The inputs and filter graph of `args`, coded as a camera would (a key frame every 20 frames),
// `seconds` long.
std::vector<std::string> as_footage(std::vector<std::string> args, const std::string& seconds = "2") {
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "18", "-g", "20", "-t", seconds});
  return args;
}

std::vector<std::string> footage(const std::string& graph, bool complex = false) {
  return as_footage({"-f", "lavfi", "-i", FOOTAGE, complex ? "-filter_complex" : "-vf", graph});
}

// The same, three seconds long.
std::vector<std::string> footage_3s(const std::string& graph) {
  std::string picture = FOOTAGE;
  picture.replace(picture.find("loop=59"), 7, "loop=89");
  return as_footage({"-f", "lavfi", "-i", picture, "-vf", graph}, "3");
}

// The picture at a camera's size, `seconds` long, through `graph` (which ends in the pixel format),
// coded as footage() codes it: 1920x1080 is its middle, 3840x2160 the whole of it scaled up.
std::vector<std::string> at_size(const std::string& size, const std::string& graph, const std::string& seconds) {
  const std::string frame = size == "3840x2160" ? "scale=3840:2160:flags=bicubic" : "crop=1920:1080:320:180";
  return as_footage({"-f", "lavfi", "-i", FOOTAGE, "-filter_complex", frame + "," + graph}, seconds);
}
// Light sensor noise: 42 to 56 dB between the decoded frames of a still shot at these sizes.
const std::string LIGHT_NOISE = "noise=alls=3:allf=t";

// The footage at another frame rate (`rate` frames a second), two seconds of it through `graph`.
std::vector<std::string> at_rate(const std::string& rate, const std::string& graph) {
  std::string picture = FOOTAGE;
  picture.replace(picture.find("r=30"), 4, "r=" + rate);
  picture.replace(picture.find("N/30"), 4, "N/" + rate);
  auto args = footage(graph);
  args[3] = picture;
  return args;
}

// A 640x360 window of the picture at (x, y) in its own pixels (expressions of t allowed).
std::string window(const std::string& x, const std::string& y, const std::string& w = "1280",
                   const std::string& h = "720") {
  return "crop=" + w + ":" + h + ":'" + x + "':'" + y + "',scale=iw/2:ih/2:flags=area";
}

// A 640x360 view of the middle of the picture scaled by `z`, an expression of the output frame
// number `on` (1: a 1920x1080 window whose top is at `top`, an expression of the time `t`).
std::string zoom(const std::string& z, const std::string& top = "180") {
  return "crop=1920:1080:320:'" + top + "',zoompan=z='" + z +
         "':x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=1:s=640x360:fps=30";
}

// Another part of the picture, half the frame wide, turned over, sliding right 120 pixels a second
// over the still window.
const std::string SUBJECT = "split[p][q];[p]" + window("640", "360") +
                            "[b];[q]crop=640:540:1800:800,scale=320:270,hflip[s];[b][s]overlay=x='40+120*t':y=45," +
                            NOISE + ",format=yuv420p";

// Clips of several lavfi inputs joined by one filter graph, coded as footage() codes them.
std::vector<std::string> joined(std::initializer_list<std::string> inputs, const std::string& graph) {
  std::vector<std::string> args;
  for (const auto& i : inputs) args.insert(args.end(), {"-f", "lavfi", "-i", i});
  args.insert(args.end(), {"-filter_complex", graph});
  return as_footage(args);
}

// A picture of broad soft shapes, as a speaker against a plain room is: a closer framing of it
// changes little between frames.
const std::string BROAD =
    "nullsrc=s=20x12:r=30,geq=lum='random(1)*255':cb='128+60*sin(X/2)':cr='128+60*cos(Y/2)',trim=end_frame=1,"
    "scale=2560:1440:flags=bicubic,loop=loop=59:size=1,setpts=N/30/TB";

// The picture with hard edges (its cells kept square), for focus.
const std::string DETAIL =
    "nullsrc=s=80x45:r=30,geq=lum='random(1)*255':cb='128+60*sin(X/4)':cr='128+60*cos(Y/3)',trim=end_frame=1,"
    "scale=2560:1440:flags=neighbor,loop=loop=59:size=1,setpts=N/30/TB";
// A plain wall, in focus: one colour with a door in its dark frame, a light switch and a skirting board.
const std::string WALL =
    "color=c=0x9a9080:s=640x360:r=30:d=2,drawbox=x=400:y=40:w=120:h=300:color=0x6a5a48:t=fill,"
    "drawbox=x=400:y=40:w=120:h=300:color=0x4a3a28:t=6,drawbox=x=150:y=150:w=24:h=36:color=0xf0f0f0:t=fill,"
    "drawbox=x=0:y=330:w=640:h=30:color=0x706050:t=fill";

// A number of the answer, or NaN (which fails every comparison) where it holds none.
double number(const Json& value) { return value.is_number() ? value.get<double>() : std::nan(""); }

// A clip of footage, and the checks of what the motion facts make of it (each reads a copy: a
// key the answer lacks reads as null and fails the check instead of aborting).
struct FootageRow {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::function<void(Json motion)>> checks;
};

const std::vector<FootageRow>& footage_rows() {
  static const std::vector<FootageRow> rows = [] {
    const auto spans = [](Json data, const char* key) { return data[key]["spans"]; };
    const auto camera = [](Json data) { return data["camera"]["spans"]; };
    const auto holds_still = [=](Json data) {
      ASSERT_EQ(camera(data).size(), 1u) << data["camera"].dump();
      EXPECT_EQ(camera(data)[0]["state"], "static") << data["camera"].dump();
      EXPECT_EQ(data["camera"]["settles_ms"], Json::array());
    };
    const auto not_frozen = [=](Json data) {
      EXPECT_EQ(spans(data, "frozen"), Json::array()) << data["frozen"].dump();
      EXPECT_LE(number(data["duplicates"]["share"]), 0.05) << data["duplicates"].dump();
    };
    // The coder may hand out a frame right after a key frame all but unchanged; no stretch is frozen.
    const auto no_freeze = [=](Json data) {
      EXPECT_EQ(spans(data, "frozen"), Json::array()) << data["frozen"].dump();
      EXPECT_LE(number(data["duplicates"]["share"]), 0.1) << data["duplicates"].dump();
    };
    const auto one_pan = [=](const char* word, double speed, double slack) {
      return [=](Json data) {
        ASSERT_EQ(camera(data).size(), 1u) << data["camera"].dump();
        EXPECT_EQ(camera(data)[0]["move"], word) << data["camera"].dump();
        EXPECT_NEAR(number(camera(data)[0]["t0_ms"]), 0, 100) << data["camera"].dump();
        EXPECT_NEAR(number(camera(data)[0]["t1_ms"]), 2000, 100) << data["camera"].dump();
        EXPECT_NEAR(number(camera(data)[0]["speed"]), speed, slack) << data["camera"].dump();
        EXPECT_EQ(data["camera"]["settles_ms"], Json::array()) << data["camera"].dump();
      };
    };
    const auto no = [=](std::initializer_list<const char*> keys) {
      return [=, keys = std::vector<const char*>(keys)](Json data) {
        for (const char* key : keys) EXPECT_EQ(spans(data, key), Json::array()) << key << ": " << data.dump();
      };
    };
    // Moves one after another, each its own word, times (ms, within 100) and speed, none coming to rest.
    struct Move {
      const char* word;
      double t0, t1, speed;
    };
    const auto moves = [=](std::vector<Move> want) {
      return [=](Json data) {
        ASSERT_EQ(camera(data).size(), want.size()) << data["camera"].dump();
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(camera(data)[i]["state"], "moving") << data["camera"].dump();
          EXPECT_EQ(camera(data)[i]["move"], want[i].word) << data["camera"].dump();
          EXPECT_NEAR(number(camera(data)[i]["t0_ms"]), want[i].t0, 100) << data["camera"].dump();
          EXPECT_NEAR(number(camera(data)[i]["t1_ms"]), want[i].t1, 100) << data["camera"].dump();
          EXPECT_NEAR(number(camera(data)[i]["speed"]), want[i].speed, 0.012) << data["camera"].dump();
        }
        EXPECT_EQ(data["camera"]["settles_ms"], Json::array()) << data["camera"].dump();
        EXPECT_EQ(data["shots"][0]["camera"], "moving") << data["shots"].dump();
      };
    };
    // Shake, one stretch from the first frame to the last.
    const auto shaky_throughout = [=](Json data) {
      ASSERT_EQ(spans(data, "shake").size(), 1u) << data["shake"].dump();
      EXPECT_NEAR(number(spans(data, "shake")[0]["t0_ms"]), 0, 100) << data["shake"].dump();
      EXPECT_NEAR(number(spans(data, "shake")[0]["t1_ms"]), 2000, 100) << data["shake"].dump();
    };
    const auto no_bars_as_black = [=](Json data) {
      EXPECT_EQ(data["exposure"]["crushed"]["spans"], Json::array()) << data["exposure"].dump();
      for (const auto& c : data["colours"]["top"]) EXPECT_NE(c["name"], "black") << data["colours"].dump();
    };
    const std::string still = window("640", "360");
    return std::vector<FootageRow>{
        // A still scene is not a stalled stream: its grain moves every frame.
        {"still with sensor noise",
         footage(still + "," + NOISE + ",format=yuv420p"),
         {not_frozen, holds_still, no({"shake", "soft", "flicker"})}},
        {"grain only",
         footage(still + ",noise=alls=20:allf=t+u,format=yuv420p"),
         {not_frozen, holds_still, no({"shake", "soft", "flicker"})}},
        // Frames 21 to 40 repeat frame 20 exactly (a stalled stream), a key frame among them; the
        // window pans right 120 pixels a second of the 640 before and after.
        {"freeze inside a pan",
         footage(window("200+240*t", "360") + "," + NOISE +
                     ",split[a][b];[a][b]freezeframes=first=21:last=40:replace=20,"
                     "format=yuv420p",
                 true),
         {[=](Json data) {
           ASSERT_EQ(spans(data, "frozen").size(), 1u) << data["frozen"].dump();
           EXPECT_NEAR(number(spans(data, "frozen")[0]["t0_ms"]), 700, 70) << data["frozen"].dump();
           EXPECT_NEAR(number(spans(data, "frozen")[0]["t1_ms"]), 1367, 70) << data["frozen"].dump();
           EXPECT_GE(number(data["duplicates"]["count"]), 15) << data["duplicates"].dump();
           EXPECT_LE(number(data["duplicates"]["count"]), 20) << data["duplicates"].dump();
           ASSERT_FALSE(camera(data).empty()) << data["camera"].dump();
           EXPECT_EQ(camera(data)[0]["move"], "pan right") << data["camera"].dump();
           EXPECT_EQ(camera(data).back()["move"], "pan right") << data["camera"].dump();
         }}},
        // A still shot at a camera's size: its light grain survives only on single pixels, and a
        // still scene is no frozen picture there either; a true repeat in such a file is one.
        {"still at 1080p", at_size("1920x1080", LIGHT_NOISE + ",format=yuv420p", "1"), {no_freeze, holds_still}},
        {"still at 4K", at_size("3840x2160", LIGHT_NOISE + ",format=yuv420p", "1"), {no_freeze}},
        // Frames 12 to 31 repeat frame 11: frozen from 0.4 to 1.067 s. The coder spends the first few
        // frames of the hold settling on it, by as much as the grain moves a frame: the stretch may
        // be read from a few frames in.
        {"freeze in a still at 1080p",
         at_size("1920x1080",
                 LIGHT_NOISE + ",split[a][b];[a][b]freezeframes=first=12:last=31:replace=11,format=yuv420p", "1.5"),
         {[=](Json data) {
           ASSERT_EQ(spans(data, "frozen").size(), 1u) << data["frozen"].dump();
           EXPECT_GE(number(spans(data, "frozen")[0]["t0_ms"]), 370) << data["frozen"].dump();
           EXPECT_LE(number(spans(data, "frozen")[0]["t0_ms"]), 540) << data["frozen"].dump();
           EXPECT_NEAR(number(spans(data, "frozen")[0]["t1_ms"]), 1067, 70) << data["frozen"].dump();
           EXPECT_GE(number(data["duplicates"]["count"]), 15) << data["duplicates"].dump();
           EXPECT_LE(number(data["duplicates"]["count"]), 25) << data["duplicates"].dump();
         }}},
        // A textured subject a third of the frame wide crosses a still shot: the background holds.
        // A textured subject half the frame wide and three quarters high crosses a still shot, a
        // third of its patches at most: the background holds.
        {"subject crossing a still shot", footage(SUBJECT, true), {holds_still, not_frozen, no({"shake"})}},
        // A slow pan: 40 of the picture's pixels a second, 0.031 frame widths a second.
        {"slow pan",
         footage(window("200+40*t", "360") + "," + NOISE + ",format=yuv420p"),
         {one_pan("pan right", 0.03125, 0.006), not_frozen}},
        // A hand-held pan: 0.0625 frame widths a second under jitter of up to 6 pixels each way,
        // one move to the end, without a rest in it.
        {"shaky pan",
         footage(window("200+80*t+24*(random(1)-0.5)", "360+24*(random(2)-0.5)") + "," + NOISE + ",format=yuv420p"),
         {one_pan("pan right", 0.0625, 0.012), not_frozen,
          [=](Json data) { EXPECT_FALSE(spans(data, "shake").empty()) << data["shake"].dump(); }}},
        // A pan right that turns straight back left at 1.5 s, 0.08 frame widths a second each way:
        // two moves, though the whole run's motion cancels.
        {"pan right and back",
         footage_3s(window("200+102.4*(1.5-abs(t-1.5))", "360") + "," + NOISE + ",format=yuv420p"),
         {moves({{"pan right", 0, 1500, 0.08}, {"pan left", 1500, 3000, 0.08}}), not_frozen, no({"shake"})}},
        // Right, down, then left, 0.08 frame widths a second, a second each.
        {"pan right, down and left",
         footage_3s(window("200+102.4*min(t\\,1)-102.4*max(0\\,t-2)", "360+102.4*min(max(t-1\\,0)\\,1)") + "," + NOISE +
                    ",format=yuv420p"),
         {moves({{"pan right", 0, 1000, 0.08}, {"tilt down", 1000, 2000, 0.08}, {"pan left", 2000, 3000, 0.08}}),
          no({"shake"})}},
        // A hand-held walk sways a twentieth of the frame to and fro once a second, bobs twice a
        // second and jitters: shake all through, and no pan either way.
        {"hand-held walk",
         footage(window("640+60*sin(2*PI*t)+16*(random(1)-0.5)", "360+40*sin(4*PI*t)+16*(random(2)-0.5)") + "," +
                 NOISE + ",format=yuv420p"),
         {holds_still, shaky_throughout}},
        // A walk with the camera panning right 0.0625 frame widths a second: the picture bobs 2.8% of
        // its height 1.8 times a second, with a pixel of jitter. The bob moves it little from one
        // frame to the next, and the motion's running median follows some of it: shake all the same,
        // all through the walk, and one pan.
        {"walk while panning",
         footage(window("200+80*t+4*(random(1)-0.5)", "360+20*sin(2*PI*1.8*t)+4*(random(2)-0.5)") + "," + NOISE +
                 ",format=yuv420p"),
         {one_pan("pan right", 0.0625, 0.012), not_frozen, shaky_throughout}},
        // Walking forward: a zoom in of 0.08 a second under the same bob. The zoom is no shake, the bob is.
        {"walk forward",
         footage(zoom("exp(0.08*on/30)", "180+30*sin(2*PI*1.8*t)+6*(random(2)-0.5)") + "," + NOISE + ",format=yuv420p"),
         {one_pan("zoom in", 0.08, 0.008), shaky_throughout}},
        // A still shot of broad shapes fading in from black over its first second: the spread of its
        // shading grows with its brightness, and is no move; nothing in it is soft.
        {"fade in",
         joined({BROAD}, still + "," + NOISE + ",fade=in:st=0:d=1,format=yuv420p"),
         {holds_still, no({"soft", "shake"})}},
        // A second of exact black frames, one like the next, as a fade in starts: black, which is no
        // frozen picture and holds no repeated frames.
        {"fade in from a second of black",
         footage(still + "," + NOISE + ",fade=in:st=1:d=0.5,format=yuv420p"),
         {holds_still, not_frozen, no({"shake"})}},
        // A dim textured scene shot at 24 frames a second fading in from black over its first
        // second, its grain faded with it: its dark frames hold what detail their light allows, and
        // are not soft.
        {"fade in of a dim scene at 24 fps",
         at_rate("24", still + ",eq=contrast=0.1:brightness=0.05,noise=alls=8:allf=t,fade=in:st=0:d=1,format=yuv420p"),
         {holds_still, not_frozen, no({"soft", "shake"})}},
        // A textured subject three fifths of the frame wide and five sixths high crosses a still
        // shot, more of its patches than the background's: the background holds.
        {"wide subject crossing a still shot",
         footage("split[p][q];[p]" + window("640", "360") +
                     "[b];[q]crop=800:600:1700:800,scale=400:300,hflip[s];[b][s]overlay=x='-40+120*t':y=30," + NOISE +
                     ",format=yuv420p",
                 true),
         {holds_still, not_frozen, no({"shake"})}},
        // Three quarters of the frame are upright stripes (edges along the move, which seem to go
        // nowhere as the camera tilts up 200 of the picture's pixels a second): only the texture at
        // the left says how fast.
        {"tilt over stripes",
         as_footage({"-f", "lavfi", "-i", FOOTAGE, "-f", "lavfi", "-i",
                     "nullsrc=s=1920x1440:r=30,geq=lum='128+90*sin(X/5)':cb=128:cr=128,trim=end_frame=1,"
                     "loop=loop=59:size=1,setpts=N/30/TB",
                     "-filter_complex",
                     "[0][1]overlay=x=640:y=0," + window("320", "600-200*t") + "," + NOISE + ",format=yuv420p"}),
         {one_pan("tilt up", 0.156, 0.008), no({"shake"})}},
        // A second of the busy picture, then (a cut the shots missed) a second of a plain wall, or
        // of a dark room: less detail, edges as steep, nothing soft.
        {"plain wall after a busy shot",
         joined({FOOTAGE, WALL}, "[0]" + still +
                                     ",trim=end_frame=30[a];[1]trim=start_frame=30,setpts=N/30/TB[b];"
                                     "[a][b]concat=n=2:v=1," +
                                     NOISE + ",format=yuv420p"),
         {no({"soft"})}},
        {"dark room after a busy shot",
         joined({FOOTAGE}, "[0]split[p][q];[p]" + still + ",trim=end_frame=30[a];[q]" + window("1200", "600") +
                               ",eq=brightness=-0.3:contrast=0.3,trim=start_frame=30,setpts=N/30/TB[b];"
                               "[a][b]concat=n=2:v=1," +
                               NOISE + ",format=yuv420p"),
         {no({"soft"})}},
        // Focus pulled away from hard edges at 0.8 s and further at 1.2 s: soft from 0.8 s on.
        {"focus pull",
         joined({DETAIL}, still + ",gblur=sigma=3:enable='gte(t\\,0.8)',gblur=sigma=5:enable='gte(t\\,1.2)'," + NOISE +
                              ",format=yuv420p"),
         {holds_still,
          [=](Json data) {
            ASSERT_EQ(spans(data, "soft").size(), 1u) << data["soft"].dump();
            EXPECT_NEAR(number(spans(data, "soft")[0]["t0_ms"]), 800, 70) << data["soft"].dump();
            EXPECT_NEAR(number(spans(data, "soft")[0]["t1_ms"]), 2000, 70) << data["soft"].dump();
            EXPECT_EQ(spans(data, "soft")[0]["moving"], false) << data["soft"].dump();
          }}},
        // Zooms into the middle of the picture at a known rate (the change of scale a second, as a
        // logarithm): a slow one over the whole clip, and a faster one that comes to rest at 1.2 s.
        {"slow zoom in",
         footage(zoom("exp(0.05*on/30)") + "," + NOISE + ",format=yuv420p"),
         {one_pan("zoom in", 0.05, 0.008), not_frozen, no({"shake", "soft"})}},
        {"zoom in to a hold",
         footage(zoom("exp(0.3*min(on\\,36)/30)") + "," + NOISE + ",format=yuv420p"),
         {[=](Json data) {
            ASSERT_EQ(camera(data).size(), 2u) << data["camera"].dump();
            EXPECT_EQ(camera(data)[0]["move"], "zoom in") << data["camera"].dump();
            EXPECT_NEAR(number(camera(data)[0]["t0_ms"]), 0, 70) << data["camera"].dump();
            EXPECT_NEAR(number(camera(data)[0]["t1_ms"]), 1200, 70) << data["camera"].dump();
            EXPECT_NEAR(number(camera(data)[0]["speed"]), 0.3, 0.02) << data["camera"].dump();
            EXPECT_EQ(camera(data)[1]["state"], "static") << data["camera"].dump();
            ASSERT_EQ(data["camera"]["settles_ms"].size(), 1u) << data["camera"].dump();
            EXPECT_NEAR(number(data["camera"]["settles_ms"][0]), 1200, 70) << data["camera"].dump();
          },
          // The magnified picture holds less detail: it is not out of focus.
          no({"shake", "soft"})}},
        // Bars are not picture: the pan's speed is of the picture's width, and the bars are no
        // crushed shadows and no colour.
        {"letterbox pan",
         footage(window("200+240*t", "360", "1280", "540") + ",pad=640:360:0:45:black," + NOISE + ",format=yuv420p"),
         {one_pan("pan right", 0.1875, 0.015), no_bars_as_black}},
        {"pillarbox pan",
         footage(window("200+240*t", "360", "960", "720") + ",pad=640:360:80:0:black," + NOISE + ",format=yuv420p"),
         {one_pan("pan right", 0.25, 0.02), no_bars_as_black}},
    };
  }();
  return rows;
}

// A gtest name of a row's name: its runs of other characters than letters and digits as one "_".
std::string case_name(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
    else if (!out.empty() && out.back() != '_') out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// One case a row, so that a parallel run takes them side by side.
class FactsScriptsOnFootage : public FactsScripts, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FactsScriptsOnFootage, MeasuredFactsReportOnlyWhatIsThere) {
  const FootageRow& row = footage_rows()[GetParam()];
  SCOPED_TRACE(row.name);
  const auto file = make(row.name + ".mkv", row.args);
  auto m = analyze("motion_facts", file);
  ASSERT_TRUE(m) << m.error();
  const Json data = core::parse_json(*m).value();
  for (const auto& check : row.checks) check(data);
}
INSTANTIATE_TEST_SUITE_P(Clips, FactsScriptsOnFootage, ::testing::Range<std::size_t>(0, footage_rows().size()),
                         [](const auto& info) { return case_name(footage_rows()[info.param].name); });

// The picture with detail four times finer: bright and dark specks a few pixels across, which a
// copy of means would average away.
const std::string FINE =
    "nullsrc=s=320x180:r=30,geq=lum='random(1)*255':cb='128+60*sin(X/4)':cr='128+60*cos(Y/3)',trim=end_frame=1,"
    "scale=2560:1440:flags=bicubic,loop=loop=59:size=1,setpts=N/30/TB";

// Specks a pixel or two across at 1280x720 and above, where the camera's own pixels clip one by
// one: a copy of means (or of a smaller copy's pixels) loses them.
const std::string SPECKS =
    "nullsrc=s=960x540:r=30,geq=lum='random(1)*255':cb='128+60*sin(X/4)':cr='128+60*cos(Y/3)',trim=end_frame=1,"
    "scale=1920:1080:flags=bicubic,loop=loop=59:size=1,setpts=N/30/TB";

// What every frame of a w x h clip holds, read by a full decode: the shares of its pixels blown
// (at least 250 of 255), crushed (at most 5) and dark (at most 25, as a black frame is).
struct Exposure {
  double blown, crushed, dark;
};
std::vector<Exposure> exposure_of(const fs::path& clip, std::size_t w = 640, std::size_t h = 360) {
  const fs::path raw = clip.parent_path() / (clip.stem().string() + ".gray");
  media_test::ffmpeg({"-i", clip.string(), "-vf", "scale=out_range=full,format=gray", "-f", "rawvideo", raw.string()});
  const std::string bytes = testkit::read_file(raw);
  const std::size_t n = w * h;
  std::vector<Exposure> frames;
  for (std::size_t at = 0; at + n <= bytes.size(); at += n) {
    double blown = 0, crushed = 0, dark = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      const auto v = static_cast<unsigned char>(bytes[k]);
      blown += v >= 250;
      crushed += v <= 5;
      dark += v <= 25;
    }
    frames.push_back({blown / n, crushed / n, dark / n});
  }
  return frames;
}

// Exposure stretches where a tenth of the picture or more is blown or crushed (a picture all but
// wholly dark is a black frame instead): the spans and their shares are those of the full
// picture, wherever its clipped pixels lie between the pixels of the measuring copy; a bright
// picture that clips nowhere has none.
TEST_F(FactsScripts, ExposureSpansAndSharesAreThoseOfTheFullPicture) {
  const struct {
    std::string name;
    std::string graph;
    bool any;  // whether the clip clips at all
    std::string input = FINE;
    std::size_t w = 640, h = 360, frames = 60;
  } rows[] = {
      // From crushed shadows to blown highlights over two seconds.
      {"ramp up", window("640", "360") + ",eq=brightness='0.5*t-0.25':eval=frame," + NOISE + ",format=yuv420p", true},
      // From blown highlights down into black: the crushed stretch lasts until the picture is black.
      {"ramp down", window("640", "360") + ",eq=brightness='0.2-0.5*t':eval=frame," + NOISE + ",format=yuv420p", true},
      {"bright, not clipped", window("640", "360") + ",eq=brightness=0.15:contrast=0.6," + NOISE + ",format=yuv420p",
       false},
      // The same ramp at 1280x720, its specks a pixel or two across.
      {"ramp up at 720p", "crop=1280:720:320:180,eq=brightness='0.5*t-0.25':eval=frame," + NOISE + ",format=yuv420p",
       true, SPECKS, 1280, 720},
      // A night shot at 1920x1080: about a sixth of its pixels crushed, one by one among the grain.
      {"night at 1080p", "eq=brightness=-0.27:contrast=0.5,noise=alls=10:allf=t,format=yuv420p", true, SPECKS, 1920,
       1080, 30},
      {"dim night at 1080p, not crushed", "eq=brightness=-0.2:contrast=0.5,noise=alls=10:allf=t,format=yuv420p", false,
       SPECKS, 1920, 1080, 30},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto args = joined({row.input}, row.graph);
    args.back() = std::to_string(row.frames / 30);
    const auto file = make(row.name + ".mkv", args);
    const auto truth = exposure_of(file, row.w, row.h);
    ASSERT_EQ(truth.size(), row.frames);
    auto m = analyze("motion_facts", file);
    ASSERT_TRUE(m) << m.error();
    const Json data = core::parse_json(*m).value();
    const Json exposure = data["exposure"];
    for (const char* key : {"blown", "crushed"}) {
      SCOPED_TRACE(key);
      const bool blown = std::string(key) == "blown";
      // The shot's mean share, over every frame.
      double mean = 0;
      for (const auto& f : truth) mean += (blown ? f.blown : f.crushed) / truth.size();
      EXPECT_NEAR(number(data["shots"][0][key]), mean, 0.02) << data["shots"].dump();
      // The frames the truth clips: one run at most in these clips.
      std::vector<std::size_t> on;
      double sum = 0;
      for (std::size_t i = 0; i < truth.size(); ++i) {
        const double share = blown ? truth[i].blown : truth[i].crushed;
        if (share >= 0.1 && (blown || truth[i].dark < 0.98)) {
          on.push_back(i);
          sum += share;
        }
      }
      const Json spans = exposure[key]["spans"];
      if (on.empty()) {
        EXPECT_EQ(spans, Json::array()) << exposure.dump();
        continue;
      }
      ASSERT_TRUE(row.any);
      ASSERT_EQ(on.back() - on.front() + 1, on.size()) << "the clip clips in one run";
      ASSERT_EQ(spans.size(), 1u) << exposure.dump();
      EXPECT_NEAR(number(spans[0]["t0_ms"]), on.front() * 1000.0 / 30, 20) << exposure.dump();
      EXPECT_NEAR(number(spans[0]["t1_ms"]), (on.back() + 1) * 1000.0 / 30, 20) << exposure.dump();
      EXPECT_NEAR(number(spans[0]["share"]), sum / on.size(), 0.03) << exposure.dump();
    }
  }
}

// Bars that come or go inside a clip: the picture facts find them for their stretch (the box of
// every frame together holds the whole frame), the motion facts do not count them as crushed
// shadows or as a colour, and the shots find no cut where they come. Each row is a pan right of
// 0.1875 frame widths a second over two seconds, bright enough that the bars' coming scores as a
// cut on the whole frame.
TEST_F(FactsScripts, BarsThatComeAndGoAreFoundForTheirStretchAndAreNoPictureAndNoCut) {
  const std::string pan = window("200+240*t", "360") + ",eq=brightness=0.1:contrast=0.8,";
  // 2.39:1 bars of 46 rows top and bottom, on while `when`.
  const auto scope = [](const std::string& when) {
    return "drawbox=x=0:y=0:w=640:h=46:color=black:t=fill:enable='" + when +
           "',drawbox=x=0:y=314:w=640:h=46:color=black:t=fill:enable='" + when + "',";
  };
  struct Bars {
    double t0, t1;
  };
  const struct {
    std::string name;
    std::string graph;
    std::vector<Bars> bars;  // 2.39:1 letterbox stretches
  } rows[] = {
      {"scope bars from 1 s", pan + scope("gte(t\\,1)") + NOISE + ",format=yuv420p", {{1000, 2000}}},
      {"scope bars until 1 s", pan + scope("lt(t\\,1)") + NOISE + ",format=yuv420p", {{0, 1000}}},
      {"scope bars throughout", pan + scope("1") + NOISE + ",format=yuv420p", {{0, 2000}}},
      {"no bars", pan + NOISE + ",format=yuv420p", {}},
      // Dark rows at the edges for under half a second are the picture's, not bars.
      {"scope bars for a moment", pan + scope("between(t\\,1\\,1.3)") + NOISE + ",format=yuv420p", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto file = make(row.name + ".mkv", footage(row.graph));
    auto shots = analyze("shots", file);
    ASSERT_TRUE(shots) << shots.error();
    EXPECT_EQ(core::parse_json(*shots).value()["boundaries"], Json::array()) << *shots;
    auto p = analyze("picture_facts", file);
    ASSERT_TRUE(p) << p.error();
    const Json crop = core::parse_json(*p).value()["crop"];
    ASSERT_EQ(crop["spans"].size(), row.bars.size()) << crop.dump();
    for (std::size_t i = 0; i < row.bars.size(); ++i) {
      const Json span = crop["spans"][i];
      EXPECT_NEAR(number(span["t0_ms"]), row.bars[i].t0, 40) << crop.dump();
      EXPECT_NEAR(number(span["t1_ms"]), row.bars[i].t1, 40) << crop.dump();
      EXPECT_NEAR(number(span["y"]), 46, 4) << crop.dump();
      EXPECT_NEAR(number(span["h"]), 268, 8) << crop.dump();
      EXPECT_EQ(span["w"], 640) << crop.dump();
      EXPECT_EQ(span["kind"], "letterbox") << crop.dump();
      EXPECT_NEAR(number(span["share"]), 0.256, 0.03) << crop.dump();
    }
    // The box of every frame: bars only where they stand throughout.
    const bool throughout = row.bars.size() == 1 && row.bars[0].t0 == 0 && row.bars[0].t1 == 2000;
    EXPECT_EQ(crop["bars"], throughout) << crop.dump();
    auto m = analyze("motion_facts", file, *shots);
    ASSERT_TRUE(m) << m.error();
    const Json data = core::parse_json(*m).value();
    const Json camera = data["camera"]["spans"];
    ASSERT_EQ(camera.size(), 1u) << data["camera"].dump();
    EXPECT_EQ(camera[0]["move"], "pan right") << camera.dump();
    EXPECT_NEAR(number(camera[0]["t1_ms"]), 2000, 100) << camera.dump();
    EXPECT_EQ(data["exposure"]["crushed"]["spans"], Json::array()) << data["exposure"].dump();
    EXPECT_LT(number(data["shots"][0]["crushed"]), 0.05) << data["shots"].dump();
    for (const auto& c : data["colours"]["top"]) EXPECT_NE(c["name"], "black") << data["colours"].dump();
  }
}

// A phone's portrait clip stored turned (a display matrix of 270 degrees on a landscape coding):
// the facts are of the picture as shown, 360 wide and 640 high, whose window rises (a tilt up).
TEST_F(FactsScripts, MeasuredFactsOfAPictureStoredTurnedAreOfThePictureAsShown) {
  const auto coded = make(
      "coded.mp4", footage(window("800", "150-70*t", "720", "1280") + "," + NOISE + ",transpose=2,format=yuv420p"));
  const auto turned = make("portrait.mp4", {"-i", coded.string(), "-c", "copy", "-metadata:s:v:0", "rotate=270"});
  auto p = analyze("picture_facts", turned);
  ASSERT_TRUE(p) << p.error();
  Json picture = core::parse_json(*p).value();
  EXPECT_EQ(picture["frame"], (Json{{"w", 360}, {"h", 640}})) << *p;
  EXPECT_EQ(picture["crop"]["bars"], false) << *p;
  auto m = analyze("motion_facts", turned);
  ASSERT_TRUE(m) << m.error();
  Json camera = core::parse_json(*m).value()["camera"];
  ASSERT_EQ(camera["spans"].size(), 1u) << camera.dump();
  EXPECT_EQ(camera["spans"][0]["move"], "tilt up") << camera.dump();
  // 35 pixels a second of a picture 360 wide.
  EXPECT_NEAR(number(camera["spans"][0]["speed"]), 0.0972, 0.01) << camera.dump();
}

// A second of one window of the picture, then a second of another (`first` and `second` each a
// filter of the picture, `first` on frames 0-29 and `second` on frames 30-59, each timed from its
// own start), joined and then passed through `after`.
std::string two_shots(const std::string& first, const std::string& second, const std::string& after) {
  return "split[p][q];[p]trim=end_frame=30," + first + "[a];[q]trim=start_frame=30,setpts=PTS-STARTPTS," + second +
         "[b];[a][b]concat=n=2:v=1," + after + ",format=yuv420p";
}

// Cuts between five shots of like brightness score just under the threshold, and are cuts; a
// still shot, a subject crossing it and a slow pan score nothing that stands out.
TEST_F(FactsScripts, ShotsFindClearCutsJustUnderTheThresholdAndNothingElse) {
  std::string shots = "[0]split=5[a][b][c][d][e];";
  const char* corners[] = {"0:0", "1280:0", "0:720", "1280:720", "640:360"};
  for (int i = 0; i < 5; ++i)
    shots += std::string("[") + char('a' + i) + "]crop=1280:720:" + corners[i] + ",scale=640:360:flags=area" +
             (i == 4 ? ",hflip" : "") + ",trim=end_frame=12,setpts=N/30/TB[s" + std::to_string(i) + "];";
  shots += "[s0][s1][s2][s3][s4]concat=n=5:v=1,eq=contrast=0.4," + NOISE + ",format=yuv420p";
  const auto five = make("five shots.mkv", footage(shots, true));
  const std::string still = window("640", "360");
  const std::string elsewhere = window("1500", "600");
  // Camera flashes: bright for 50 ms at 0.4 s and 100 ms at 1 s, and a strobe every quarter
  // second from 1.4 s.
  const std::string flashes =
      "eq=brightness='0.6*(between(t\\,0.4\\,0.45)+between(t\\,1.0\\,1.1))+"
      "0.5*between(mod(t\\,0.25)\\,0\\,0.03)*between(t\\,1.4\\,1.95)':eval=frame";
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::vector<double> cuts;
    bool under = true;  // whether the cuts score under the plain threshold
  } rows[] = {
      {"five shots", {}, {400, 800, 1200, 1600}},
      {"still", footage(window("640", "360") + "," + NOISE + ",format=yuv420p"), {}},
      {"subject crossing", footage(SUBJECT, true), {}},
      {"slow pan", footage(window("200+40*t", "360") + "," + NOISE + ",format=yuv420p"), {}},
      // A pan right that turns straight back: one shot.
      {"pan right and back", footage(window("200+102.4*(1-abs(t-1))", "360") + "," + NOISE + ",format=yuv420p"), {}},
      // A flash returns to the picture it left: no change of shot.
      {"flashes and a strobe", footage(still + "," + flashes + "," + NOISE + ",format=yuv420p"), {}},
      // A flash over a cut: the picture after it is another.
      {"flash over a cut",
       footage(two_shots(still, elsewhere, "eq=brightness='0.6*between(t\\,0.97\\,1.07)':eval=frame," + NOISE), true),
       {1000},
       false},
      // A wide shot, then the middle of it 1.25 times closer: a cut between framings of one scene.
      {"wide to closer",
       as_footage({"-f", "lavfi", "-i", BROAD, "-filter_complex",
                   two_shots(still, "crop=1024:576:768:432,scale=640:360:flags=area", "eq=contrast=0.4," + NOISE)}),
       {1000}},
      // A fade through black is a change of shot where it goes to another picture, and none where
      // it comes back to the same one or opens the clip.
      {"fade through black",
       footage(two_shots(still + ",fade=out:st=0.5:d=0.5", elsewhere + ",fade=in:st=0:d=0.5", NOISE), true),
       {1000}},
      {"fade through black to the same shot",
       footage(two_shots(still + ",fade=out:st=0.5:d=0.5", still + ",fade=in:st=0:d=0.5", NOISE), true),
       {}},
      {"fade in", footage(still + ",fade=in:st=0:d=0.7," + NOISE + ",format=yuv420p"), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto file = row.args.empty() ? five : make(row.name + ".mkv", row.args);
    auto s = analyze("shots", file);
    ASSERT_TRUE(s) << s.error();
    Json boundaries = core::parse_json(*s).value()["boundaries"];
    ASSERT_EQ(boundaries.size(), row.cuts.size()) << *s;
    for (std::size_t i = 0; i < row.cuts.size(); ++i) {
      EXPECT_NEAR(number(boundaries[i]["t_ms"]), row.cuts[i], 40) << *s;
      if (row.under) {
        EXPECT_LT(number(boundaries[i]["score"]), 0.3) << "a cut the plain threshold misses: " << *s;
      }
    }
  }
}

// A reading of a clip that pans, holds and is then driven into white: the facts record's
// measured lines reach the clip facts digest.
TEST_F(FactsScripts, MeasuredCameraAndExposureLinesReachTheDigest) {
  const auto file = make("pan hold white.mkv",
                         of_picture("crop=320:180:'50+60*min(t\\,1.5)':90,eq=brightness=0.7:enable='gte(t\\,2.2)'"));
  auto m = analyze("motion_facts", file);
  ASSERT_TRUE(m) << m.error();
  Json record = record_of("motion_facts", *m);
  record["duration_ms"] = 3000;
  facts_digest::Clip clip{"m", "pan.mov", record, 1, facts_digest::State::WithFacts, {}};
  std::vector<std::string> text;
  for (const auto& l : facts_digest::detail_lines(0, clip)) text.push_back(l.text);
  EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](const std::string& t) {
    return t.starts_with("  measured on this computer (numbers");
  })) << testing::PrintToString(text);
  const auto starting = [&](const std::string& lead) {
    for (const auto& t : text)
      if (t.starts_with(lead)) return t.substr(lead.size());
    return std::string("(none)");
  };
  const std::string camera = starting("  camera moves (static the rest of the time): ");
  EXPECT_TRUE(camera == "pan right 0:00.0-0:01.5; comes to rest at 0:01.5" ||
              camera == "pan right 0:00.0-0:01.6; comes to rest at 0:01.6")
      << camera;
  const std::string blown = starting("  blown highlights: ");
  EXPECT_TRUE(blown == "0:02.2-0:03.0" || blown == "0:02.3-0:03.0") << blown;
  EXPECT_TRUE(starting("  colours: ").ends_with(")")) << testing::PrintToString(text);
  EXPECT_EQ(starting("  shaky: "), "(none)");
  EXPECT_EQ(starting("  flicker: "), "(none)");
}

// The picture tracks of a file as a reading runs them: the shots, then the picture facts and the
// motion facts cut at those shots.
struct PictureTracks {
  std::string shots, picture, motion;
};
core::Result<PictureTracks> picture_tracks(const fs::path& file) {
  auto shots = analyze("shots", file);
  if (!shots) return core::err("shots: " + shots.error());
  auto picture = analyze("picture_facts", file);
  if (!picture) return core::err("picture_facts: " + picture.error());
  auto motion = analyze("motion_facts", file, *shots);
  if (!motion) return core::err("motion_facts: " + motion.error());
  return PictureTracks{*shots, *picture, *motion};
}

// Clips of the measured tables read as a reading reads them (shots, then the picture and motion
// facts cut at those shots): the digest's lines say how many shots, the picture's size, which way
// up it stands and its bars, each way the camera went, whether it shook, and where the picture is
// black and where frozen.
struct DigestRow {
  std::string name;
  std::vector<std::string> args;             // none: the portrait clip
  std::map<std::string, std::string> lines;  // lead: the start of its text ("(none)": no such line)
};

const std::vector<DigestRow>& digest_rows() {
  static const std::vector<DigestRow> rows = [] {
    const std::string still = window("640", "360");
    return std::vector<DigestRow>{
        {"pan right and back.mkv",
         footage_3s(window("200+102.4*(1.5-abs(t-1.5))", "360") + "," + NOISE + ",format=yuv420p"),
         {{"  shots: ", "1 ("},
          {"  picture: ", "640x360, landscape; no bars"},
          {"  camera moves (static the rest of the time): ", "pan right 0:00.0-0:01."}}},
        {"flashes.mkv",
         footage(still + ",eq=brightness='0.6*(between(t\\,0.4\\,0.45)+between(t\\,1.0\\,1.1))':eval=frame," + NOISE +
                 ",format=yuv420p"),
         {{"  shots: ", "1 ("}, {"  camera moves (static the rest of the time): ", "(none)"}}},
        {"fade through black.mkv",
         footage(two_shots(still + ",fade=out:st=0.5:d=0.5", window("1500", "600") + ",fade=in:st=0:d=0.5", NOISE),
                 true),
         {{"  shots: ", "2 ("}}},
        {"letterbox.mkv",
         footage(window("640", "360", "1280", "540") + ",pad=640:360:0:45:black," + NOISE + ",format=yuv420p"),
         {{"  picture: ",
           "640x360, landscape; letterbox bars over 25% of the frame, the picture inside them 640x270"}}},
        {"portrait.mp4", {}, {{"  picture: ", "360x640, portrait; no bars"}}},
        // A walk with the camera panning right, the picture bobbing under it: shaky all through.
        {"walk while panning.mkv",
         footage(window("200+80*t+4*(random(1)-0.5)", "360+20*sin(2*PI*1.8*t)+4*(random(2)-0.5)") + "," + NOISE +
                 ",format=yuv420p"),
         {{"  shaky: ", "0:00.0-0:02.0"},
          {"  camera moves (static the rest of the time): ", "pan right 0:00.0-0:02.0"}}},
        // A second of black as a fade in starts (exact black frames, one like the next), then the
        // picture fades up: black, and no frozen picture. Nor is a plain grey card held a frozen one.
        {"fade in from black.mkv",
         footage(still + "," + NOISE + ",fade=in:st=1:d=0.5,format=yuv420p"),
         {{"  black picture (never start or end a moment in it): ", "0:00.0-0:01.1"},
          {"  frozen picture: ", "(none)"}}},
        {"fade in from grey.mkv",
         footage(still + "," + NOISE + ",fade=in:st=1:d=0.5:color=gray,format=yuv420p"),
         {{"  frozen picture: ", "(none)"}}},
        // Half a second of black, then a fade up that stalls on a dim frame (a sixth of full light,
        // two thirds of its pixels dark) from 0.7 to 1.53 s: that stretch is frozen, the black is not.
        {"stall in a fade in.mkv",
         footage(still + "," + NOISE +
                     ",fade=in:st=0.5:d=1,split[a][b];[a][b]freezeframes=first=21:last=45:replace=20,format=yuv420p",
                 true),
         {{"  black picture (never start or end a moment in it): ", "0:00.0-0:00.6"},
          {"  frozen picture: ", "0:00.7-0:01.5"}}},
        // 2.39:1 bars from 1 s on: their stretch, and none before it.
        {"bars from 1 s.mkv",
         footage(still +
                 ",drawbox=x=0:y=0:w=640:h=46:color=black:t=fill:enable='gte(t\\,1)',"
                 "drawbox=x=0:y=314:w=640:h=46:color=black:t=fill:enable='gte(t\\,1)'," +
                 NOISE + ",format=yuv420p"),
         {{"  picture: ", "640x360, landscape; letterbox bars 0:01.0-0:02.0 over 2"}}},
    };
  }();
  return rows;
}

// One case a row, so that a parallel run takes them side by side.
class FactsScriptsDigest : public FactsScripts, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FactsScriptsDigest, ShotsPictureAndCameraLinesOfMadeClipsReachTheDigest) {
  const DigestRow& row = digest_rows()[GetParam()];
  SCOPED_TRACE(row.name);
  fs::path file;
  if (row.args.empty()) {
    const auto coded = make("coded.mp4", footage(window("800", "150", "720", "1280") + "," + NOISE + ",transpose=2"));
    file = make(row.name, {"-i", coded.string(), "-c", "copy", "-metadata:s:v:0", "rotate=270"});
  } else {
    file = make(row.name, row.args);
  }
  auto ran = picture_tracks(file);
  ASSERT_TRUE(ran) << ran.error();
  const auto& [shots, picture, motion] = *ran;
  Json record = record_of("shots", shots);
  record["tracks"]["picture_facts"] = Json{{"status", "ok"}, {"data", core::parse_json(picture).value()}};
  record["tracks"]["motion_facts"] = Json{{"status", "ok"}, {"data", core::parse_json(motion).value()}};
  record["duration_ms"] = row.name == "pan right and back.mkv" ? 3000 : 2000;
  facts_digest::Clip clip{"m", row.name, record, 1, facts_digest::State::WithFacts, {}};
  // Each line with what wraps onto the lines after it.
  std::vector<std::string> text;
  for (const auto& l : facts_digest::detail_lines(0, clip)) {
    if (l.text.starts_with("    ") && !text.empty()) text.back() += " " + l.text.substr(4);
    else text.push_back(l.text);
  }
  for (const auto& [lead, start] : row.lines) {
    std::string found = "(none)";
    for (const auto& t : text)
      if (t.starts_with(lead)) found = t.substr(lead.size());
    EXPECT_TRUE(found.starts_with(start)) << lead << testing::PrintToString(text);
  }
  if (row.name == "bars from 1 s.mkv") {
    std::string picture;
    for (const auto& t : text)
      if (t.starts_with("  picture: ")) picture = t;
    EXPECT_TRUE(picture.ends_with(", the picture inside them 640x268; no bars the rest of the time") ||
                picture.ends_with(", the picture inside them 640x270; no bars the rest of the time"))
        << picture;
  }
  if (row.name == "pan right and back.mkv") {
    std::string camera;
    for (const auto& t : text)
      if (t.starts_with("  camera moves")) camera = t;
    EXPECT_NE(camera.find(", pan left 0:01."), std::string::npos) << camera;
    EXPECT_EQ(camera.find("comes to rest"), std::string::npos) << camera;
  }
}
INSTANTIATE_TEST_SUITE_P(Clips, FactsScriptsDigest, ::testing::Range<std::size_t>(0, digest_rows().size()),
                         [](const auto& info) { return case_name(digest_rows()[info.param].name); });

// The transcriber names every word as the page would: a recogniser stand-in hears "Hello world."
// twice, and each word carries the id the shared word id rules give it at its place.
TEST_F(FactsScripts, TranscriptWordsCarryThePagesWordIds) {
  const fs::path fake = dir_.path() / "whisper-cli";
  const std::string heard =
      R"({"result":{"language":"en"},"transcription":[)"
      R"({"text":" Hello","offsets":{"from":0,"to":480}},{"text":" world.","offsets":{"from":520,"to":900}},)"
      R"({"text":" Hello","offsets":{"from":0,"to":480}},{"text":" world.","offsets":{"from":520,"to":900}}]})";
  testkit::write_file(dir_.path() / "heard.json", heard);
  testkit::write_file(fake, "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -of ] && stem=\"$2\"; shift; done\ncp \"" +
                                (dir_.path() / "heard.json").string() + "\" \"$stem.json\"\n");
  ::chmod(fake.c_str(), 0755);
  testkit::write_file(dir_.path() / "model.bin", "model");
  const auto tone = make("tone.wav", lavfi({"sine=f=440:d=1"}));
  auto out = testkit::run({node(), (resources() / "sidecar" / "transcribe.mjs").string(), "--in", tone.string()},
                          {{"TRIMHALL_WHISPER_BIN", fake.string()},
                           {"TRIMHALL_WHISPER_MODEL", (dir_.path() / "model.bin").string()},
                           {"TRIMHALL_FFMPEG_BIN", runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg")}});
  ASSERT_EQ(out.exit_code, 0) << out.err << out.out;
  const auto text = runtime::extract_marked_json(out.out, "__TRIMHALL_TRANSCRIBE__");
  ASSERT_TRUE(text) << out.out;
  Json words = core::parse_json(*text).value()["words"];
  ASSERT_EQ(words.size(), 4u) << *text;
  for (const auto& w : words) ASSERT_TRUE(w.contains("id") && w["id"].is_string()) << w.dump();
  // The first two as the rules' own example names them; the repeat at other places gets other ids.
  EXPECT_EQ(words[0]["id"], "w0-fbc238c51b3c") << words.dump();
  EXPECT_EQ(words[1]["id"], "w1-b77cb04d4fd6") << words.dump();
  // The page's own assignment over the same words gives the same ids.
  Json bare = words;
  for (auto& w : bare) w.erase("id");
  testkit::write_file(dir_.path() / "words.json", bare.dump());
  const auto page = testkit::run(
      {node(), "-e",
       "const ids = require(process.argv[1]); const words = JSON.parse(require('fs').readFileSync(process.argv[2]));"
       "process.stdout.write(JSON.stringify(ids.assignWordIds(words).map((w) => w.id)));",
       (resources() / "sidecar" / "shared" / "word-ids.js").string(), (dir_.path() / "words.json").string()});
  ASSERT_EQ(page.exit_code, 0) << page.err;
  const Json page_ids = core::parse_json(page.out).value();
  ASSERT_EQ(page_ids.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(words[i]["id"], page_ids[i]) << i;
  EXPECT_NE(words[2]["id"], words[0]["id"]);
}

TEST_F(FactsScripts, ConformFactsLandInTheMeasuredBodyAndLines) {
  const auto late = make("late.mkv", plus(plus(lavfi({"testsrc=s=64x48:r=25:d=2"}), {"-itsoffset", "0.5"}),
                                          {"-f", "lavfi", "-i", "sine=f=440:d=1.5", "-map", "0:v", "-map", "1:a",
                                           "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le"}));
  const auto right =
      make("silent right.mkv", plus(lavfi({"sine=f=440:d=2", "anullsrc=cl=mono:r=44100"}),
                                    {"-filter_complex", "[0:a][1:a]amerge=inputs=2", "-t", "2", "-c:a", "pcm_s16le"}));
  const auto rates = make("25 then 30.mkv", plus(lavfi({"testsrc=s=64x48:r=25:d=2", "testsrc=s=64x48:r=30:d=2"}),
                                                 {"-filter_complex", "[0:v][1:v]concat=n=2:v=1", "-vsync", "vfr",
                                                  "-c:v", "libx264", "-preset", "ultrafast"}));
  const auto steady = make("steady.mkv", plus(lavfi({"testsrc=s=64x48:r=30000/1001:d=2"}),
                                              {"-c:v", "libx264", "-preset", "ultrafast", "-color_trc", "smpte2084"}));

  auto a = analyze("conform_facts", late);
  ASSERT_TRUE(a) << a.error();
  Json rec = record_of("conform_facts", *a);
  Json data = measured_body(rec, 400)["tracks"]["conform_facts"]["data"];
  EXPECT_EQ(data["audio_minus_video_ms"], 500) << data.dump();
  auto lines = measured_lines::measured_lines(rec);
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
  lines = measured_lines::measured_lines(rec);
  EXPECT_EQ(line(lines, "  sound channels: "),
            "2; channel 1 is the one to listen to (the computer's pick from the levels); silent: channel 2");

  auto r = analyze("conform_facts", rates);
  ASSERT_TRUE(r) << r.error();
  rec = record_of("conform_facts", *r);
  data = measured_body(rec, 400)["tracks"]["conform_facts"]["data"];
  EXPECT_EQ(data["rate"]["variable"], true) << data.dump();
  EXPECT_EQ(data["rate"]["declared_holds"], false) << data.dump();
  EXPECT_EQ(data["rate"]["declared_fps"], 25) << data.dump();
  EXPECT_NEAR(data["rate"]["real_fps"].get<double>(), 27.5, 0.1) << data.dump();
  lines = measured_lines::measured_lines(rec);
  const std::string rate = line(lines, "  frame rate: ");
  EXPECT_TRUE(rate.starts_with("27.")) << rate;
  EXPECT_NE(rate.find(" frames a second as measured (the file says 25), not steady: "), std::string::npos) << rate;
  EXPECT_NE(rate.find(" ms at 0:0"), std::string::npos) << rate;
  EXPECT_EQ(line(lines, "  sound channels: "), "(none)");
  EXPECT_EQ(lines.front().first, "  measured on this computer ");

  auto c = analyze("conform_facts", steady);
  ASSERT_TRUE(c) << c.error();
  rec = record_of("conform_facts", *c);
  data = measured_body(rec, 400)["tracks"]["conform_facts"]["data"];
  EXPECT_EQ(data["rate"]["variable"], false) << data.dump();
  EXPECT_EQ(data["rate"]["declared_holds"], true) << data.dump();
  EXPECT_NEAR(data["rate"]["real_fps"].get<double>(), 29.97, 0.01) << data.dump();
  EXPECT_EQ(data["colour"]["kind"], "pq") << data.dump();
  EXPECT_EQ(data["colour"]["hdr"], true) << data.dump();
  EXPECT_EQ(line(measured_lines::measured_lines(rec), "  colour: "), "HDR (PQ)");
  EXPECT_EQ(line(measured_lines::measured_lines(rec), "  frame rate: "), "(none)");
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

// A clip of the kind every picture track has something to say about: a pan, a cut to another
// part of the picture, black bars above and below, and the last 400 ms black.
std::vector<std::string> cut_letterbox_black() {
  return footage("split[a][b];[a]" + window("200+120*t", "360") + ",trim=end_frame=30[x];[b]" + window("1000", "600") +
                     ",trim=end_frame=30[y];[x][y]concat=n=2:v=1,pad=640:400:0:20:black,"
                     "drawbox=t=fill:color=black:enable='gte(t\\,1.6)'," +
                     NOISE + ",format=yuv420p",
                 true);
}

// The picture tracks of a reading from one decode: one ffmpeg reads the whole file for the three
// of them (and one its key frames alone, for the motion facts' picture box), and each track's
// answer is byte for byte the one its own run gives. What one call keeps, the next is served.
TEST_F(FactsScripts, ThePictureTracksComeFromOneDecodeWithTheirOwnAnswers) {
  const auto file = make("cut letterbox black.mkv", cut_letterbox_black());
  auto ran = picture_tracks(file);
  ASSERT_TRUE(ran) << ran.error();
  const auto& [shots, picture, motion] = *ran;
  // The clip holds what it says, so that equal answers are answers about something.
  const Json cuts = core::parse_json(shots).value()["boundaries"];
  ASSERT_EQ(cuts.size(), 2u) << "the cut, and the fall into black: " << shots;
  EXPECT_NEAR(number(cuts[0]["t_ms"]), 1000, 40) << shots;
  EXPECT_NEAR(number(cuts[1]["t_ms"]), 1600, 40) << shots;
  const Json facts = core::parse_json(picture).value();
  EXPECT_EQ(facts["crop"]["kind"], "letterbox") << picture;
  ASSERT_EQ(facts["black"]["spans"].size(), 1u) << picture;
  EXPECT_EQ(core::parse_json(motion).value()["shots"].size(), 3u) << motion;

  const fs::path log = dir_.path() / "ffmpeg starts";
  testkit::ScopedEnv ffmpeg(
      "TRIMHALL_FFMPEG_BIN",
      noting_wrapper(dir_.path() / "ffmpeg", log, runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg")).string());
  testkit::TempDir cache;
  const std::vector<std::string> tracks = {"shots", "picture_facts", "motion_facts"};
  const auto together = [&] {
    auto doc = perception_spine::analyze_blocking_seeded(
        resources(), cache.path(), "", file.string(), tracks, {}, false, [](const Json&) {}, {}, std::nullopt);
    EXPECT_TRUE(doc) << doc.error();
    return doc ? core::parse_json(*doc).value()["analyzers"] : Json();
  };
  Json analyzers = together();
  EXPECT_EQ(analyzers["shots"]["payload"], shots);
  EXPECT_EQ(analyzers["picture_facts"]["payload"], picture);
  EXPECT_EQ(analyzers["motion_facts"]["payload"], motion);
  const auto starts = lines_of(log);
  const auto key_frames_only = std::count_if(starts.begin(), starts.end(), [](const std::string& line) {
    return line.find("-skip_frame nokey") != std::string::npos;
  });
  EXPECT_EQ(static_cast<long>(starts.size()) - key_frames_only, 1)
      << "one full decode: " << testing::PrintToString(starts);
  EXPECT_EQ(key_frames_only, 1) << testing::PrintToString(starts);

  fs::remove(log);
  analyzers = together();
  for (const auto& track : tracks) EXPECT_EQ(analyzers[track]["cached"], true) << track;
  EXPECT_EQ(analyzers["motion_facts"]["payload"], motion);
  EXPECT_TRUE(lines_of(log).empty()) << testing::PrintToString(lines_of(log));
}

// The run of several picture tracks answers for each on its own: a track that cannot run fails
// in its own words beside the others' answers, a size from the file past what is read fails
// every track before anything is decoded, and an ffmpeg that dies fails each with why.
TEST_F(FactsScripts, EachPictureTrackOfOneDecodeAnswersOnItsOwn) {
  const fs::path clip = media_test::make_clip(dir_.path() / "clip.mkv", 1);
  auto alone = analyze("picture_facts", clip);
  ASSERT_TRUE(alone) << alone.error();
  const std::string real_ffmpeg = runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg");
  const std::string real_ffprobe = runtime::resolve_tool(runtime::FFPROBE_VAR, "ffprobe");
  const fs::path log = dir_.path() / "starts";
  const fs::path wide_probe = dir_.path() / "wide-ffprobe";
  testkit::write_file(wide_probe,
                      "#!/bin/sh\n'" + real_ffprobe + "' \"$@\" | sed -E 's/\"width\": [0-9]+/\"width\": 100000/'\n");
  fs::permissions(wide_probe, fs::perms::owner_all);
  const fs::path noting = noting_wrapper(dir_.path() / "ffmpeg", log, real_ffmpeg);
  const fs::path dying = noting_wrapper(dir_.path() / "dying-ffmpeg", log, real_ffmpeg, "kill -9 $$\n");
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string ffmpeg, ffprobe;
    std::map<std::string, std::string> words;  // per track: a word of its failure, or "" for its answer
  } rows[] = {
      {"cuts file a folder",
       {"--tracks", "picture_facts,motion_facts", "--cuts-file", dir_.path().string()},
       real_ffmpeg,
       real_ffprobe,
       {{"picture_facts", ""}, {"motion_facts", "motion_facts: the cuts file is not a regular file"}}},
      {"a width past what is read",
       {"--tracks", "shots,picture_facts,motion_facts"},
       noting.string(),
       wide_probe.string(),
       {{"shots", "shots: the picture is 100000x48, past the 16384"},
        {"picture_facts", "picture_facts: the picture is 100000x48, past the 16384"},
        {"motion_facts", "motion_facts: the picture is 100000x48, past the 16384"}}},
      {"ffmpeg killed",
       {"--tracks", "shots,picture_facts"},
       dying.string(),
       real_ffprobe,
       {{"shots", "shots: ffmpeg could not read the video: ended by SIGKILL"},
        {"picture_facts", "picture_facts: ffmpeg could not read the file: ended by SIGKILL"}}},
  };
  const std::map<std::string, std::pair<std::string, std::string>> MARKS = {
      {"shots", {"__TRIMHALL_SHOTS__", "/boundaries"}},
      {"picture_facts", {"__TRIMHALL_PICTURE_FACTS__", "/black/spans"}},
      {"motion_facts", {"__TRIMHALL_MOTION_FACTS__", "/shots"}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(log);
    testkit::ScopedEnv ffmpeg("TRIMHALL_FFMPEG_BIN", row.ffmpeg);
    testkit::ScopedEnv ffprobe("TRIMHALL_FFPROBE_BIN", row.ffprobe);
    std::vector<std::string> command = {node(), (resources() / "sidecar" / "picture_tracks.mjs").string(), "--in",
                                        clip.string()};
    command.insert(command.end(), row.args.begin(), row.args.end());
    const auto out = testkit::run(command);
    for (const auto& [track, words] : row.words) {
      const auto& [marker, pointer] = MARKS.at(track);
      auto answer = perception_spine::facts_answer(out.out, marker, track, pointer);
      if (words.empty()) {
        ASSERT_TRUE(answer) << track << ": " << answer.error() << "\n" << out.err;
        EXPECT_EQ(*answer, *alone) << track;
      } else {
        ASSERT_FALSE(answer) << track << ": " << *answer;
        EXPECT_NE(answer.error().find(words), std::string::npos) << track << ": " << answer.error();
      }
    }
    if (row.name == "a width past what is read") {
      EXPECT_TRUE(lines_of(log).empty()) << "nothing is decoded";
    }
  }
}

}  // namespace
}  // namespace marlow::readings
