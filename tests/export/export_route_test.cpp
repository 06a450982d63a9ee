// The export EDL reader, the engine switch, the route decision and the placement rule; the
// native export's front end (the clips text read into one source) and its frame plans.
#include "export/export_route.hpp"

#include <cmath>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "export/export_program.hpp"

namespace marlow::export_route {
namespace {

using Item = PlacementItem;

// A plain program the native route takes; each row of the decision table changes one thing.
const std::string BASE_SEG = R"({"path":"/m/a.mp4","src_in_s":0,"src_out_s":5,"t0_s":0})";
// Builds the base program with optional further keys. The extra text must not repeat a key already
// present, because the reader refuses a key given twice; to change a base value, use with. The
// base states no duration_s, so it reads as 0.
std::string doc(const std::string& extra, const std::string& video = "[" + BASE_SEG + "]") {
  std::string text = R"({"w":1920,"h":1080,"fps":25,"video":)" + video +
                     R"(,"audio_wav":"/m/mix.wav","source_w":1920,"source_h":1080,"source_rotation":0)";
  if (!extra.empty()) text += "," + extra;
  return text + "}";
}

// The text with one piece changed.
std::string with(std::string text, const std::string& from, const std::string& to) {
  // Changes the first occurrence only. The piece must be present: otherwise find returns npos and
  // replace throws std::out_of_range, so a mistyped row fails loudly instead of testing the
  // unchanged text.
  return text.replace(text.find(from), from.size(), to);
}

// Stands in for the disk, so the decision is tested without real files. Paths outside the set,
// such as /m/gone.mp4 and /m/folder, count as no file.
bool known_file(const std::string& path) {
  static const std::set<std::string> files{"/m/a.mp4", "/m/phone.mp4", "/m/mix.wav"};
  return files.count(path) > 0;
}

// Reduces a decision to one word for the table: the refusal's reason, or "native" when the variant
// holds a plan.
std::string reason(const std::string& text, bool enabled = true) {
  auto edl = read_edl(text);
  EXPECT_TRUE(edl) << text << ": " << edl.error();
  // An unreadable text has no value to decide on. The marker equals no expected reason, so the row
  // fails as well as the read.
  if (!edl) return "<unread>";
  const Decision d = decide(*edl, enabled, known_file);
  if (const auto* r = std::get_if<std::string>(&d)) return *r;
  return "native";
}

// The order shows in rows that fail several checks at once. The row with two files names /m/b.mp4,
// which is not a known file, yet answers multi-source. The "no canvas" row also lacks a rotation
// and a mixed sound, yet answers no-canvas.
TEST(ExportRouteDecision, EachCheckRefusesInItsOrder) {
  struct Row {
    const char* why;
    std::string text;
    std::string expected;
  };
  const std::string two = "[" + BASE_SEG + R"(,{"path":"/m/a.mp4","src_in_s":5,"src_out_s":10,"t0_s":5}])";
  // The gap rows sit on either side of half a frame, which is 20 ms at 25 fps: 19 ms late follows
  // on and 21 ms late is a gap. At 30 fps it is 16.7 ms, so a picture ending 10 ms early passes,
  // while 100 ms early at 25 fps does not. The dropped segment would run from -10 to -5 s, wholly
  // before the programme starts.
  const std::vector<Row> rows = {
      {"the plain program", doc(""), "native"},
      {"captions without a preset count as off", doc(R"("captions":[{"t":1}])"), "native"},
      {"captions with the preset off", doc(R"("captions":[{}],"caption_preset":"off")"), "native"},
      {"captions with Off, capital O", doc(R"("captions":[{}],"caption_preset":"Off")"), "captions"},
      {"captions with an empty preset", doc(R"("captions":[{}],"caption_preset":"")"), "captions"},
      {"no captions, any preset", doc(R"("captions":[],"caption_preset":"bold")"), "native"},
      {"no picture", doc("", "[]"), "no-video"},
      {"two files", doc("", "[" + BASE_SEG + R"(,{"path":"/m/b.mp4","src_in_s":0,"src_out_s":1,"t0_s":5}])"),
       "multi-source"},
      {"two spellings of one file differ byte for byte",
       doc("", "[" + BASE_SEG + R"(,{"path":"/m//a.mp4","src_in_s":0,"src_out_s":1,"t0_s":5}])"), "multi-source"},
      {"a punch-in of exactly 1.0001 is none",
       doc("", R"([{"path":"/m/a.mp4","src_in_s":0,"src_out_s":5,"t0_s":0,"reframe":{"scale":1.0001}}])"), "native"},
      {"a punch-in above it",
       doc("", R"([{"path":"/m/a.mp4","src_in_s":0,"src_out_s":5,"t0_s":0,"reframe":[1.00011,0.2]}])"), "reframed"},
      {"source size missing though the canvas is 0 too",
       R"({"w":0,"h":1080,"video":[)" + BASE_SEG + R"(],"source_h":1080})", "no-source-metadata"},
      {"no canvas", R"({"w":0,"h":0,"video":[)" + BASE_SEG + R"(],"source_w":0,"source_h":0})", "no-canvas"},
      {"another size", with(doc(""), "\"source_w\":1920", "\"source_w\":1280"), "scale-required"},
      {"rotation unstated", R"({"w":2,"h":2,"video":[)" + BASE_SEG + R"(],"source_w":2,"source_h":2})",
       "no-source-metadata"},
      {"rotation null is unstated",
       R"({"w":2,"h":2,"video":[)" + BASE_SEG + R"(],"source_w":2,"source_h":2,"source_rotation":null})",
       "no-source-metadata"},
      {"turned half round", with(doc(""), "\"source_rotation\":0", "\"source_rotation\":180"), "rotated-source"},
      {"no mixed sound", R"({"w":2,"h":2,"video":[)" + BASE_SEG + R"(],"source_w":2,"source_h":2,"source_rotation":0})",
       "no-mixed-audio"},
      {"an empty mixed sound",
       R"({"w":2,"h":2,"video":[)" + BASE_SEG + R"(],"source_w":2,"source_h":2,"source_rotation":0,"audio_wav":""})",
       "no-mixed-audio"},
      {"a mixed sound that is no file",
       R"({"w":2,"h":2,"video":[)" + BASE_SEG +
           R"(],"source_w":2,"source_h":2,"source_rotation":0,"audio_wav":"/m/folder"})",
       "no-mixed-audio"},
      {"the source gone", doc("", R"([{"path":"/m/gone.mp4","src_in_s":0,"src_out_s":5,"t0_s":0}])"), "source-missing"},
      {"everything dropped", doc("", R"([{"path":"/m/a.mp4","src_in_s":0,"src_out_s":5,"t0_s":-10}])"),
       "no-renderable-segments"},
      {"a late first segment", doc("", R"([{"path":"/m/a.mp4","src_in_s":0,"src_out_s":5,"t0_s":0.5}])"), "black-gap"},
      {"19 ms late at 25 fps follows on",
       doc("", "[" + BASE_SEG + R"(,{"path":"/m/a.mp4","src_in_s":9,"src_out_s":10,"t0_s":5.019}])"), "native"},
      {"21 ms late at 25 fps is a gap",
       doc("", "[" + BASE_SEG + R"(,{"path":"/m/a.mp4","src_in_s":9,"src_out_s":10,"t0_s":5.021}])"), "black-gap"},
      {"picture to 9.99 of 10 s at 30 fps",
       with(doc(R"("duration_s":10)", R"([{"path":"/m/a.mp4","src_in_s":0,"src_out_s":9.99,"t0_s":0}])"), "\"fps\":25",
            "\"fps\":30"),
       "native"},
      {"picture to 9.9 of 10 s",
       doc(R"("duration_s":10)", R"([{"path":"/m/a.mp4","src_in_s":0,"src_out_s":9.9,"t0_s":0}])"), "black-gap"},
      // Both engines place a variable-rate source's frames by their timestamps: its rate is no reason
      // to leave the native engine (the renders themselves are checked on such a source).
      {"a phone's variable-rate recording on a 30 fps programme",
       with(doc("", R"([{"path":"/m/phone.mp4","src_in_s":0.37,"src_out_s":1.12,"t0_s":0},)"
                    R"({"path":"/m/phone.mp4","src_in_s":2.05,"src_out_s":2.93,"t0_s":0.75}])"),
            "\"fps\":25", "\"fps\":30"),
       "native"},
      {"segments given out of order are sorted",
       doc("", R"([{"path":"/m/a.mp4","src_in_s":5,"src_out_s":10,"t0_s":5},)" + BASE_SEG + "]"), "native"},
  };
  for (const auto& row : rows) EXPECT_EQ(reason(row.text), row.expected) << row.why << "\n" << row.text;
  EXPECT_EQ(reason(doc(""), false), "flag-off");
  // This program joins exactly at 5 s and has no fault of its own, so the switch alone decides.
  EXPECT_EQ(reason(doc("", two), false), "flag-off") << "the switch comes first";
}

TEST(ExportRouteDecision, TheNativePlanCarriesThePlacementAndItsCounts) {
  // The later segment starts where the first does and is longer: its tail is placed. The
  // program length comes from the last-starting segment, not the latest end.
  auto edl = read_edl(doc("", "[" + BASE_SEG +
                                  R"(,{"path":"/m/a.mp4","src_in_s":20,"src_out_s":28,"t0_s":0},)"
                                  R"({"path":"/m/a.mp4","src_in_s":40,"src_out_s":40.5,"t0_s":8}])"));
  ASSERT_TRUE(edl);
  const Decision d = decide(*edl, true, known_file);
  // The message's std::get runs only if the assertion fails, and the variant then holds the
  // reason, so it does not throw.
  ASSERT_TRUE(std::holds_alternative<NativePlan>(d)) << std::get<std::string>(d);
  const auto& plan = std::get<NativePlan>(d);
  EXPECT_EQ(plan.video_path, "/m/a.mp4");
  EXPECT_EQ(plan.mixed_wav, "/m/mix.wav");
  // The first clip fills the programme to 5 s. The second would cover 0 to 8 s, so its first 5 s
  // are cut and its source starts at 20 + 5 = 25. The third starts at 8 s, just where the second
  // ends, and needs neither a gap nor a trim.
  EXPECT_EQ(plan.placement, (std::vector<Item>{Item::clip(0, 5), Item::clip(25, 28), Item::clip(40, 40.5)}));
  EXPECT_EQ(plan.overlaps_trimmed, 1u);
  EXPECT_EQ(plan.segments_dropped, 0u);
  EXPECT_EQ(plan.clip_count, 3u);
  // The last-starting segment begins at 8 s and lasts 0.5 s, which gives 8.5.
  EXPECT_DOUBLE_EQ(plan.duration_s, 8.5);

  // duration 0 and the last-starting segment ends before an earlier long one.
  auto early = read_edl(doc("", R"([{"path":"/m/a.mp4","src_in_s":0,"src_out_s":30,"t0_s":0},)"
                                R"({"path":"/m/a.mp4","src_in_s":0,"src_out_s":2,"t0_s":3}])"));
  ASSERT_TRUE(early);
  const Decision e = decide(*early, true, known_file);
  ASSERT_TRUE(std::holds_alternative<NativePlan>(e));
  // The last start is 3 s and that segment lasts 2 s, so the length is 5, although the first
  // segment's picture runs to 30 s. The second lies wholly under the first and is dropped.
  EXPECT_DOUBLE_EQ(std::get<NativePlan>(e).duration_s, 5.0);
  EXPECT_EQ(std::get<NativePlan>(e).segments_dropped, 1u);
}

TEST(ExportRoutePlacement, GapsTrimsAndDropsFollowTheTolerance) {
  // Path and reframe play no part in the placement, so each segment gets the same path and no
  // reframe.
  auto seg = [](double in, double out, double t0) { return Seg{"/a", in, out, t0, std::nullopt}; };
  struct Row {
    const char* why;
    std::vector<Seg> segs;
    // The programme's stated length in seconds. With 0 no trailing gap is expected after the last
    // clip.
    double total;
    double fps;
    std::vector<Item> items;
    // A segment that is dropped because it is covered counts here too: the third row expects 1
    // trimmed and 1 dropped for the same segment.
    std::uint32_t trimmed;
    std::uint32_t dropped;
  };
  // At 25 fps the tolerance is 20 ms, so a tail of 5.01 - 5 = 10 ms is dropped. At fps 0 it is
  // 16.67 ms, which puts 1.016 inside and 1.017 outside. In the row of small errors each start
  // slips 15 ms further. Measured against summed clip lengths the fifth would be 60 ms late and
  // get a gap; measured against the previous segment's own end, each is 15 ms late and none does.
  const std::vector<Row> rows = {
      {"a leading half second", {seg(0, 1, 0.5)}, 0, 25, {Item::gap(0.5), Item::clip(0, 1)}, 0, 0},
      {"the same start, longer: its tail",
       {seg(0, 5, 0), seg(10, 18, 0)},
       0,
       25,
       {Item::clip(0, 5), Item::clip(15, 18)},
       1,
       0},
      {"the same start, within a tolerance of as long: dropped",
       {seg(0, 5, 0), seg(10, 15.01, 0)},
       0,
       25,
       {Item::clip(0, 5)},
       1,
       1},
      {"fps 0: the tolerance is a 60th",
       {seg(0, 1, 0), seg(0, 1, 1.016)},
       0,
       0,
       {Item::clip(0, 1), Item::clip(0, 1)},
       0,
       0},
      {"fps 0: just past it",
       {seg(0, 1, 0), seg(0, 1, 1.017)},
       0,
       0,
       {Item::clip(0, 1), Item::gap(0.017), Item::clip(0, 1)},
       0,
       0},
      {"small errors do not add up",
       {seg(0, 1, 0), seg(0, 1, 1.015), seg(0, 1, 2.03), seg(0, 1, 3.045), seg(0, 1, 4.06)},
       0,
       25,
       std::vector<Item>(5, Item::clip(0, 1)),
       0,
       0},
      {"a trailing gap, rounded to the millisecond",
       {seg(0, 9.9, 0)},
       10.00049,
       30,
       {Item::clip(0, 9.9), Item::gap(0.1)},
       0,
       0},
      {"no trailing gap within the tolerance", {seg(0, 9.99, 0)}, 10, 30, {Item::clip(0, 9.99)}, 0, 0},
      {"points rounded half away from zero", {seg(1.0005, 2.0015, 0)}, 0, 25, {Item::clip(1.001, 2.002)}, 0, 0},
      {"nothing placed, nothing long", {}, 0, 25, {}, 0, 0},
  };
  for (const auto& row : rows) {
    const PlacementPlan p = plan_placement(row.segs, row.total, row.fps);
    // Items are compared exactly, which works because the planned points are rounded to the
    // millisecond: 10.00049 - 9.9 is expected as a gap of 0.1.
    EXPECT_EQ(p.items, row.items) << row.why;
    EXPECT_EQ(p.overlaps_trimmed, row.trimmed) << row.why;
    EXPECT_EQ(p.segments_dropped, row.dropped) << row.why;
  }
}

TEST(ExportRouteReader, ReadsBothRecordShapesAndRefusesAnyFault) {
  // Arrays read field by field; what a short Edl array lacks takes its default.
  auto arrays = read_edl(R"([640,360,30,[["/a",1,2,3],["/a",4,5,6,[1.5]]],"/w.wav"])");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->w, 640);
  ASSERT_EQ(arrays->video.size(), 2u);
  // A segment array is read in the order path, source start, source end, programme start, so the
  // fourth value lands in t0_s.
  EXPECT_EQ(arrays->video[0].t0_s, 3);
  ASSERT_TRUE(arrays->video[1].reframe);
  EXPECT_EQ(arrays->video[1].reframe->scale, 1.5);
  // A reframe array may stop after the scale; the centre then takes its default of 0.5.
  EXPECT_EQ(arrays->video[1].reframe->cx, 0.5);
  EXPECT_EQ(arrays->audio_wav, "/w.wav");
  // The array ended before this field, which leaves it absent instead of 0. The route decision
  // needs that difference to report missing source metadata.
  EXPECT_FALSE(arrays->source_w);
  EXPECT_EQ(arrays->duration_s, 0);

  auto skipped =
      read_edl(R"({"video":[{"path":"/a","src_in_s":0,"src_out_s":1,"t0_s":0,"a_head_s":0.2,"a_tail_s":{}}],)"
               R"("later":[[[]]],"source_w":null,"w":-3})");
  ASSERT_TRUE(skipped) << skipped.error();
  // The reader checks types, not ranges: a negative width reads as it stands. Unknown keys are
  // skipped whatever they hold, and null for an optional field means absent.
  EXPECT_EQ(skipped->w, -3);
  EXPECT_FALSE(skipped->source_w);

  // The brackets are never closed. The case is there for its depth: the reader has to return an
  // error instead of using up the stack.
  const std::string deep(100000, '[');
  // Numbers are held to their type: 0.0 is not an integer, 18446744073709551615 is 2^64 - 1 and
  // exceeds a signed 64-bit value, and 1e400 is beyond the largest double, about 1.8e308. Unlike
  // the outer array, a segment array may not be short: it takes four fields and an optional fifth,
  // so three or six are refused.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"a key twice", R"({"w":1,"w":2})"},
      {"a key twice in a segment", R"({"video":[{"path":"/a","path":"/b","src_in_s":0,"src_out_s":1,"t0_s":0}]})"},
      {"a fraction for an integer", R"({"w":1.5})"},
      {"an integer written as a fraction", R"({"source_rotation":0.0})"},
      {"an integer past 64 bits", R"({"h":18446744073709551615})"},
      {"a number past the double range", R"({"fps":1e400})"},
      {"minus that", R"({"duration_s":-1e400})"},
      {"a segment without its start", R"({"video":[{"path":"/a","src_in_s":0,"src_out_s":1}]})"},
      {"a short segment array", R"({"video":[["/a",0,1]]})"},
      {"a long segment array", R"({"video":[["/a",0,1,2,null,7]]})"},
      {"an empty reframe array", R"({"video":[["/a",0,1,2,[]]]})"},
      {"a reframe without a scale", R"({"video":[["/a",0,1,2,{"cx":0.1}]]})"},
      {"a path that is a number", R"({"video":[[5,0,1,2]]})"},
      {"a null number", R"({"fps":null})"},
      {"a string for a width", R"({"w":"1920"})"},
      {"a sound path that is a list", R"({"audio_wav":["/a"]})"},
      {"captions that are no list", R"({"captions":"many"})"},
      {"the document a string", R"("w")"},
      {"nesting 100,000 deep", R"({"captions":)" + deep},
      {"not JSON", R"({"w":1,})"},
      {"invalid UTF-8 in a path", "{\"video\":[[\"/\xff\",0,1,2]]}"},
  };
  for (const auto& [why, text] : refused) EXPECT_FALSE(read_edl(text)) << why;

  // A text past the size bound is refused before it is parsed.
  std::string huge = R"({"captions":[")";
  // This adds 104,857,600 characters inside an otherwise valid document, so its size is the only
  // ground for refusing it. The word "larger" in the error tells that refusal from a parse error.
  huge.append(100u << 20, 'x');
  huge += R"("]})";
  auto big = read_edl(huge);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("larger"), std::string::npos) << big.error();
}

TEST(ExportRouteSwitch, OnlyTheFourOffWordsTurnTheRouteOff) {
  // White space around the word and its case are ignored, but nothing inside it is: "o ff" leaves
  // the route on. So does anything that is not an off word, including an empty value and a byte
  // that is not UTF-8.
  const std::vector<std::pair<std::optional<std::string>, bool>> rows = {
      {std::nullopt, true}, {" Off ", false}, {"FALSE", false}, {"0 ", false},  {"no", false},  {"\toff\n", false},
      {"disabled", true},   {"1", true},      {"", true},       {"o ff", true}, {"\xff", true}, {"0x", true},
  };
  for (const auto& [value, on] : rows) EXPECT_EQ(native_enabled_value(value), on) << value.value_or("<unset>");
  ::setenv("MARLOW_NATIVE_EXPORT", " Off ", 1);
  // This check and the one after unsetenv give different answers in one process, so the variable
  // is read at each call and not remembered from the first.
  EXPECT_FALSE(native_enabled());
  ::unsetenv("MARLOW_NATIVE_EXPORT");
  EXPECT_TRUE(native_enabled());
}

}  // namespace
}  // namespace marlow::export_route

namespace marlow::export_encode {
namespace {

using export_route::PlacementItem;

// The source is spliced in as raw JSON, so callers pass a whole object such as {"mediaId":"m1"}
// and not a bare path. Times are whole milliseconds.
std::string clip(const std::string& id, const std::string& source, int in, int out, int t0, int track = 0) {
  return R"({"id":")" + id + R"(","source":)" + source + R"(,"srcIn":)" + std::to_string(in) + R"(,"srcOut":)" +
         std::to_string(out) + R"(,"t0":)" + std::to_string(t0) + R"(,"track":)" + std::to_string(track) + "}";
}
// Takes the clips as objects already joined by commas, while sources must bring its own brackets.
// The timebase states 25 fps, which differs from the 30 used when none is stated, so a test can
// tell the two apart.
std::string program(const std::string& clips, const std::string& sources = "[]") {
  return R"({"v":2,"timebase":{"fps":25,"unit":"ms"},"sources":)" + sources + R"(,"clips":[)" + clips + "]}";
}

TEST(NativeExportInput, ProgramsReduceToOneSourceOrARefusal) {
  const std::string by_media = R"({"mediaId":"m1"})";
  // The source field is the file handed to read_program beside the text, for clips that name no
  // local file. An error ending in a space is compared as a prefix, any other in full.
  struct Row {
    const char* why;
    std::string text;
    std::string source;
    std::string error;  // empty: read
    std::string video;
  };
  // The given file does not settle a conflict: two clips with different local files are refused
  // even though it matches the first. A native list with no file given is read without error and
  // leaves video_path empty, so a successful read does not promise a path.
  const std::vector<Row> rows = {
      {"clips naming the source by media id take the given file",
       program(clip("a", by_media, 0, 1000, 0) + "," + clip("b", by_media, 2000, 3000, 1000)), "/c/src.mp4", "",
       "/c/src.mp4"},
      {"a source row without a file is not filled, the clip naming nothing is",
       program(clip("a", "{}", 0, 1000, 0) + "," + R"({"id":"b","sourceId":"s1","srcIn":0,"srcOut":5,"t0":1000})",
               R"([{"id":"s1","kind":"video","mediaId":"m2"}])"),
       "/c/src.mp4", std::string(NO_LOCAL_SOURCE_TEXT), ""},
      {"two local files",
       program(clip("a", R"({"localPath":"/c/a.mp4"})", 0, 1000, 0) + "," +
               clip("b", R"({"localPath":"/c/b.mp4"})", 0, 1000, 1000)),
       "/c/a.mp4", std::string(MULTI_SOURCE_TEXT), ""},
      {"no file named and none given", program(clip("a", by_media, 0, 1000, 0)), "",
       "this timeline cannot be exported natively: no-local-source", ""},
      {"a native list with no file reads with an empty path", R"([{"sourceStart":1,"sourceEnd":2,"timelineStart":0}])",
       "", "", ""},
      {"an empty list", "[]", "/c/src.mp4", std::string(NO_CLIPS), ""},
      {"a program without clips", R"({"v":2,"clips":[]})", "/c/src.mp4", std::string(NO_CLIPS), ""},
      {"an empty object", "{}", "/c/src.mp4", "bad clips_json: " + std::string(NO_VARIANT), ""},
      {"an array of numbers", "[1,2]", "/c/src.mp4", "bad clips_json: " + std::string(NO_VARIANT), ""},
      {"a native clip missing a field", R"([{"sourceStart":1,"sourceEnd":2}])", "/c/src.mp4",
       "bad clips_json: " + std::string(NO_VARIANT), ""},
      {"a native clip with a field twice", R"([{"sourceStart":1,"sourceStart":1,"sourceEnd":2,"timelineStart":0}])",
       "/c/src.mp4", "bad clips_json: " + std::string(NO_VARIANT), ""},
      {"nesting 100,000 deep", std::string(100000, '['), "/c/src.mp4", "bad clips_json: ", ""},
  };
  for (const auto& row : rows) {
    auto read = read_program(row.text, row.source);
    if (row.error.empty()) {
      ASSERT_TRUE(read) << row.why << ": " << read.error();
      EXPECT_EQ(read->video_path, row.video) << row.why;
    } else {
      ASSERT_FALSE(read) << row.why;
      // Calling back() is fine here because rows with an empty error took the other branch. The
      // prefix form keeps the parser's own wording for deep nesting out of the test.
      if (row.error.back() == ' ') {
        EXPECT_EQ(read.error().rfind(row.error, 0), 0u) << row.why << ": " << read.error();
      } else {
        EXPECT_EQ(read.error(), row.error) << row.why;
      }
    }
  }
  // A native list gives its times in seconds and carries no timebase, so 2.5 is kept as it is and
  // the rate falls back to 30.
  auto list = read_program(R"([{"sourceStart":1,"sourceEnd":2.5,"timelineStart":0}])", "/c/src.mp4");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->fps, 30);
  ASSERT_EQ(list->clips.size(), 1u);
  EXPECT_EQ(list->clips[0].source_end, 2.5);
  // A lone surrogate escape in a label does not make the text unreadable.
  auto mended =
      read_program(program(R"({"id":"a\ud83d","source":{"mediaId":"m"},"srcIn":0,"srcOut":10,"t0":0})"), "/c/s.mp4");
  EXPECT_TRUE(mended) << mended.error();
}

TEST(NativeExportInput, OverlapsAreReportedAndTrimmedByThePlacement) {
  // On the programme a covers 0 to 4 s, b 3 to 9 s and c 5 to 6 s. When b is placed the first 4 s
  // are filled, so its source starts at 10 + 1 = 11. The programme is then filled to 9 s, past the
  // end of c.
  auto read = read_program(program(clip("a", R"({"localPath":"/c/a.mp4"})", 0, 4000, 0) + "," +
                                   clip("b", R"({"localPath":"/c/a.mp4"})", 10000, 16000, 3000) + "," +
                                   clip("c", R"({"localPath":"/c/a.mp4"})", 20000, 21000, 5000)),
                           "");
  ASSERT_TRUE(read) << read.error();
  // An overlap is listed as a problem, but the read still succeeds and the placement resolves it.
  EXPECT_FALSE(read->problems.empty());
  EXPECT_EQ(read->fps, 25);
  // b loses its first second; c lies wholly under b and is dropped.
  EXPECT_EQ(plan_native(*read), (std::vector<PlacementItem>{PlacementItem::clip(0, 4), PlacementItem::clip(11, 16)}));

  // Built by hand so that values no text would give reach the planner. The first end, 12.3456,
  // rounds to 12.346, which leaves 20 - 12.346 = 7.654 s of gap. The clip of NaNs adds nothing.
  ReadProgram odd{"/a", {{0, 12.3456, 0}, {0, 1, 20}, {NAN, NAN, NAN}}, {}, 30, {}};
  EXPECT_EQ(plan_native(odd), (std::vector<PlacementItem>{PlacementItem::clip(0, 12.346), PlacementItem::gap(7.654),
                                                          PlacementItem::clip(0, 1)}));
}

TEST(NativeExportBudget, TenTimesTheLengthWithinTenMinutesAndTwoHours) {
  // Polls are a tenth of a second apart: 200 s allows 2,000 s, which is 20,000 polls. The text
  // drops the part minute, so 33.3 reads as 33. A length of 30 s would allow 300 s and is raised
  // to 600; three hours would allow thirty and is held at two. Infinity gets the lower bound, as
  // NaN and negative lengths do, not the upper one.
  const std::vector<std::tuple<double, std::int64_t, const char*>> rows = {
      {30, 6000, "export timed out after 10 minutes"},       {200, 20000, "export timed out after 33 minutes"},
      {100, 10000, "export timed out after 16 minutes"},     {3 * 3600, 72000, "export timed out after 120 minutes"},
      {0, 6000, "export timed out after 10 minutes"},        {NAN, 6000, "export timed out after 10 minutes"},
      {INFINITY, 6000, "export timed out after 10 minutes"}, {-5, 6000, "export timed out after 10 minutes"},
  };
  for (const auto& [length, polls, text] : rows) {
    EXPECT_EQ(export_budget(length).polls, polls) << length;
    EXPECT_EQ(timed_out_text(export_budget(length)), text) << length;
  }
  EXPECT_EQ(M4A_BUDGET.seconds(), 600);
}

TEST(NativeExportFrames, TheCutCountsWholeFramesOfTheNominalRate) {
  auto cut = frames_for_cut(
      {PlacementItem::gap(2), PlacementItem::clip(1, 2.5), PlacementItem::clip(3, 3.01), PlacementItem::clip(4, 4.02)},
      30, true);
  ASSERT_TRUE(cut) << cut.error();
  // At 30 fps a frame is 1000 ticks of 1/30000 s, so the starts below are a source frame number
  // times 1000.
  EXPECT_EQ(cut->tb_den, 30000);
  // Frames come from the rounded running total. The items end at 2, 3.5, 3.51 and 3.53 s, or 60,
  // 105, 105.3 and 105.9 frames, which round to 60, 105, 105 and 106. The differences are 60, 45,
  // 0 and 1.
  ASSERT_EQ(cut->inserts.size(), 3u) << "the 10 ms clip rounds to no frame and is skipped";
  EXPECT_TRUE(cut->inserts[0].black);
  EXPECT_EQ(cut->inserts[0].frames, 60);
  EXPECT_EQ(cut->inserts[1].start, 30 * 1000);
  EXPECT_EQ(cut->inserts[1].frames, 45);
  EXPECT_TRUE(cut->inserts[1].sound);
  // The last clip's programme time is 3.51 s but its frame is shown at 105 / 30 = 3.5 s. Its
  // source instant is therefore 3.99 s, or 119.7 frames, and the nearest is 120.
  EXPECT_EQ(cut->inserts[2].start, 120 * 1000);
  EXPECT_EQ(cut->inserts[2].frames, 1) << "20 ms at 30 fps is one frame";
  EXPECT_EQ(cut->frames, 106);
  EXPECT_NEAR(cut->seconds, 106 / 30.0, 1e-9);

  // Twenty clips of 1,016 ms: 20.32 s of programme is 610 frames, each cut on the frame nearest
  // its programme time, never more than half a frame from it.
  std::vector<PlacementItem> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(PlacementItem::clip(3.0 * i, 3.0 * i + 1.016));
  auto drift = frames_for_cut(twenty, 30, true);
  ASSERT_TRUE(drift) << drift.error();
  // 20.32 s at 30 fps is 609.6 frames. Rounding each clip alone would give 30 frames for 30.48 and
  // 600 in all, ending a third of a second early.
  EXPECT_EQ(drift->frames, 610);
  std::int64_t at = 0;
  for (int i = 0; i < 20; ++i) {
    EXPECT_LE(std::abs(static_cast<double>(at) / 30 - 1.016 * i), 0.5 / 30 + 1e-9) << "cut " << i;
    // The first frame shows the source frame nearest the programme's instant there.
    const double source = 3.0 * i + (static_cast<double>(at) / 30 - 1.016 * i);
    // For i = 1 the cut falls on frame 30, at 1.0 s, which is 16 ms before the programme's 1.016
    // s. The source instant is 3 - 0.016 = 2.984 s, or 89.52 frames, so the insert starts at frame
    // 90.
    EXPECT_EQ(drift->inserts[i].start, std::llround(source * 30) * 1000) << i;
    at += drift->inserts[i].frames;
  }

  // A clip from 200 ms before its source: six frames of black and silence, then the source from
  // its first frame, so its picture and sound start from the same instant.
  auto early = frames_for_cut({PlacementItem::clip(-0.2, 1)}, 30, true);
  ASSERT_TRUE(early);
  ASSERT_EQ(early->inserts.size(), 2u);
  EXPECT_TRUE(early->inserts[0].black);
  EXPECT_FALSE(early->inserts[0].sound);
  // 0.2 s at 30 fps is 6 frames. The clip is 1.2 s long, or 36 frames, which leaves 30 for the
  // source itself.
  EXPECT_EQ(early->inserts[0].frames, 6);
  EXPECT_EQ(early->inserts[1].start, 0);
  EXPECT_EQ(early->inserts[1].frames, 30);
  EXPECT_TRUE(early->inserts[1].sound);

  // A clip that begins where its source has ended is refused by sentence; one that only runs
  // past the end is not.
  EXPECT_FALSE(clip_past_end({PlacementItem::clip(1, 7)}, 6));
  // The bound includes the end itself: a clip starting at exactly 6 s of a 6 s source has no
  // picture to show. The good clip in front shows that the check goes beyond the first item.
  const auto past = clip_past_end({PlacementItem::clip(0, 1), PlacementItem::clip(6, 7)}, 6);
  ASSERT_TRUE(past);
  EXPECT_NE(past->find("starts at 6.000 s of its source, which ends at 6.000 s"), std::string::npos) << *past;
  EXPECT_FALSE(clip_past_end({PlacementItem::clip(6, 7)}, 0)) << "an unknown length refuses nothing";

  auto unstated = frames_for_cut({PlacementItem::clip(0, 1)}, 0, false);
  ASSERT_TRUE(unstated);
  EXPECT_EQ(unstated->tb_den, 30000) << "a source without a rate is cut at 30";
  // The last argument says whether the clips bring sound, and here it is false.
  EXPECT_FALSE(unstated->inserts[0].sound);

  // Each list ends with no frame of the source. A clip of 0.01 s is 0.3 of a frame and rounds to
  // none, and a gap yields black frames, which do not count as picture.
  const std::vector<std::pair<const char*, std::vector<PlacementItem>>> nothing = {
      {"only a short clip", {PlacementItem::clip(0, 0.01)}}, {"only black", {PlacementItem::gap(3)}},
      {"a backwards clip", {PlacementItem::clip(5, 1)}},     {"not-a-number", {PlacementItem::clip(NAN, 2)}},
      {"infinite", {PlacementItem::clip(0, INFINITY)}},
  };
  for (const auto& [why, items] : nothing) {
    auto none = frames_for_cut(items, 30, true);
    ASSERT_FALSE(none) << why;
    EXPECT_EQ(none.error(), NO_PICTURE) << why;
  }
  // One second of real picture comes first, so the missing-picture refusal does not apply, and the
  // length alone has to stop a gap of 3e13 frames.
  auto long_black = frames_for_cut({PlacementItem::clip(0, 1), PlacementItem::gap(1e12)}, 30, true);
  ASSERT_FALSE(long_black);
  EXPECT_EQ(long_black.error(), TOO_LONG);
}

TEST(NativeExportFrames, ThePlanRoundsTheRunningTotalOnTheSourcesGridAndPhase) {
  av_compose::MediaFacts mp4;  // 25 fps in a 1/12800 time base, first frame at 0
  mp4.video = true;
  mp4.tb_num = 1;
  mp4.tb_den = 12800;
  // 12800 / 25 = 512 ticks for each frame, so a source frame's time stamp is its number times 512.
  mp4.min_frame_ticks = 512;
  mp4.first_pts = 0;
  mp4.nominal_fps = 25;

  auto whole = frames_for_plan({PlacementItem::clip(0, 5.01), PlacementItem::clip(7, 12.01)}, mp4);
  ASSERT_TRUE(whole) << whole.error();
  // 10.02 * 25 = 250.5, and the half rounds up. The reported length is that of the whole frames,
  // 251 / 25 = 10.04 s, not the 10.02 s asked for.
  EXPECT_EQ(whole->frames, 251) << "10.02 s at 25 fps";
  EXPECT_DOUBLE_EQ(whole->seconds, 10.04);
  ASSERT_EQ(whole->inserts.size(), 2u);
  EXPECT_EQ(whole->inserts[0].frames, 125);
  EXPECT_EQ(whole->inserts[1].frames, 126);
  // The second clip belongs at 5.01 s but begins on output frame 125, at 5.0 s. Its source instant
  // is 6.99 s, or 174.75 frames, so the nearest is frame 175, which is 7 * 25.
  EXPECT_EQ(whole->inserts[1].start, 7 * 25 * 512);
  EXPECT_EQ(whole->frame_num, 512);
  EXPECT_EQ(whole->frame_den, 12800);

  auto tiny = frames_for_plan({PlacementItem::clip(1, 1.02), PlacementItem::clip(3, 3.02)}, mp4);
  ASSERT_TRUE(tiny);
  // The running total ends at 0.04 s, exactly one frame. However the half frame between the clips
  // is rounded, the two together still get one.
  EXPECT_EQ(tiny->frames, 1) << "two 20 ms clips: one frame, not none and not two";

  av_compose::MediaFacts late = mp4;
  late.first_pts = 512 / 3;  // the first frame a third of a frame late
  auto phased = frames_for_plan({PlacementItem::clip(1, 2)}, late);
  ASSERT_TRUE(phased);
  // Frames begin at 170 + 512 n ticks, and 1 s is tick 12800. Frame 25 begins at 12970, 170 ticks
  // after it, and frame 24 at 12458, 342 ticks before. Leaving out first_pts would give 12800,
  // where no frame begins.
  EXPECT_EQ(phased->inserts[0].start, 170 + 25 * 512)
      << "the frame nearest 1 s: the one that begins a third of a frame after it, not the one two thirds before";

  // Clips off the grid are placed from the programme clock: twenty clips of 1,016 ms make 20.32 s
  // (508 frames, not 20 x 25), and each starts with the source frame nearest where the running
  // programme time puts it.
  std::vector<PlacementItem> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(PlacementItem::clip(2.0 * i, 2.0 * i + 1.016));
  auto drift = frames_for_plan(twenty, mp4);
  ASSERT_TRUE(drift) << drift.error();
  EXPECT_EQ(drift->frames, 508);
  std::int64_t k = 0;
  for (int i = 0; i < 20; ++i) {
    const std::int64_t begins = std::llround(1.016 * i * 25);
    // A clip's frame count is the difference between two rounded boundaries. The first two
    // boundaries are 25.4 and 50.8 frames, which round to 25 and 51, so the first clip gets 25
    // frames and the second 26.
    EXPECT_EQ(drift->inserts[i].frames, std::llround(1.016 * (i + 1) * 25) - begins) << i;
    // Output frame `begins` is programme time begins / 25, which is source 2i + (begins / 25 - 1.016 i).
    const double source = 2.0 * i + (static_cast<double>(begins) / 25 - 1.016 * i);
    // For i = 1 the source instant is 2 - 0.016 = 1.984 s, or 49.6 frames, so the start is 50 *
    // 512 ticks.
    EXPECT_EQ(drift->inserts[i].start, std::llround(source * 25) * 512) << i;
    k += drift->inserts[i].frames;
  }
  // The inserts add up to the total that the plan reports, with no frame lost or counted twice
  // between clips.
  EXPECT_EQ(k, 508);

  // A clip from before its source's first frame: black until the source begins, then the clip.
  auto early = frames_for_plan({PlacementItem::clip(-0.2, 1)}, mp4);
  ASSERT_TRUE(early);
  ASSERT_EQ(early->inserts.size(), 2u);
  // A gap in the placement is refused by this function, as shown further down, but it makes this
  // lead-in of black itself.
  EXPECT_TRUE(early->inserts[0].black);
  EXPECT_EQ(early->inserts[0].frames, 5);
  EXPECT_EQ(early->inserts[1].start, 0);
  EXPECT_EQ(early->inserts[1].frames, 25);

  av_compose::MediaFacts unstated;
  unstated.video = true;
  unstated.nominal_fps = 0;
  auto fallback = frames_for_plan({PlacementItem::clip(0, 1)}, unstated);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->tb_den, 30000);
  // With no rate and no frame length in the facts, a frame is 1000 ticks of 1/30000 s, which is 30
  // fps.
  EXPECT_EQ(fallback->frame_num, 1000);
  EXPECT_EQ(fallback->frames, 30);

  auto gap = frames_for_plan({PlacementItem::clip(0, 1), PlacementItem::gap(0.5)}, mp4);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), BLACK_GAPS);
  EXPECT_TRUE(frames_for_plan({PlacementItem::gap(0), PlacementItem::clip(0, 1)}, mp4)) << "an empty gap is no gap";
  // 1 ms at 25 fps is 0.025 of a frame and rounds to none, so the plan has nothing to show.
  auto none = frames_for_plan({PlacementItem::clip(0, 0.001)}, mp4);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), PLAN_NO_PICTURE);

  // A variable-rate source (frames 1/60 s to 1/20 s apart) has no grid of its own: it is cut at
  // the programme's rate, never at its shortest frame's, and each clip starts at the very source
  // instant the programme clock puts on its first frame.
  av_compose::MediaFacts phone = mp4;
  phone.tb_den = 600;
  // 10 ticks of 1/600 s make a shortest frame of 1/60 s. Taking that as the grid, as the
  // constant-rate cases do, would double the rate of a 30 fps programme.
  phone.min_frame_ticks = 10;
  phone.nominal_fps = 30.77;
  phone.variable_rate = true;
  for (const double programme_fps : {30.0, 25.0, 0.0}) {
    // Mirrors the rule under test: a programme rate of 0 counts as unstated and gives 30, not the
    // source's nominal 30.77.
    const double fps = programme_fps > 0 ? programme_fps : 30;
    auto cut = frames_for_plan({PlacementItem::clip(0.4, 1.4), PlacementItem::clip(2.013, 3.5)}, phone, programme_fps);
    ASSERT_TRUE(cut) << cut.error();
    // The clips last 1.0 and 1.487 s. That makes 74.61 frames at 30 fps, rounded to 75, and 62.175
    // at 25 fps, rounded to 62.
    EXPECT_EQ(cut->frames, std::llround(2.487 * fps)) << fps;
    EXPECT_DOUBLE_EQ(static_cast<double>(cut->frame_num) / cut->frame_den, 1 / fps);
    ASSERT_EQ(cut->inserts.size(), 2u);
    const double second = static_cast<double>(cut->inserts[1].start) * cut->tb_num / cut->tb_den;
    const double first_frame = std::llround(1.0 * fps) / fps;
    // The first clip is a whole number of frames at each rate tried, so the second must start at
    // 2.013 s itself. That is 1207.8 ticks of the source's 1/600 s, and the nearest whole tick is
    // about 0.3 ms off, so the cut needs a finer time base than the source's to pass.
    EXPECT_NEAR(second, 2.013 + (first_frame - 1.0), 1e-6) << "the source instant of the second clip's first frame";
  }
  // Here the programme rate is left to its default. A variable-rate source gets no exception from
  // the rule against black gaps.
  EXPECT_EQ(frames_for_plan({PlacementItem::clip(0, 1), PlacementItem::gap(0.5)}, phone).error(), BLACK_GAPS);
}

}  // namespace
}  // namespace marlow::export_encode
