// The sequence plan's reader and check, the shape table and the caption-pass document.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sequence_render/sequence_render.hpp"

namespace marlow::sequence_render {
namespace {

// One picture from 0 to 10 on layer 0 of a 10 s plan; rows change one piece of text.
const std::string PIC = R"({"path":"/m/a.mp4","srcIn":0,"srcOut":10,"at":0,"length":10,"layer":0})";
// Builds a 10 s plan from raw text. segments is the whole JSON array with its brackets, and extra
// is pasted in unparsed after a comma, so a row can add unknown keys, nulls or broken values that
// a JSON builder would not let through.
std::string plan_text(const std::string& segments = "[" + PIC + "]", const std::string& extra = "") {
  return R"({"segments":)" + segments + R"(,"duration":10)" + (extra.empty() ? "" : "," + extra) + "}";
}
// Supplies path, srcIn and srcOut; the caller's text must bring the rest, normally at, length and
// layer. Since it is pasted as it stands, a row can leave a required key out or write it twice.
std::string pic(const std::string& fields) { return R"({"path":"/m/a.mp4","srcIn":0,"srcOut":10,)" + fields + "}"; }

// Covers reading alone. The sequence check is not run here, so a plan without pictures, such as
// the three-value array, still counts as read.
TEST(SequencePlanReader, ReadsOrRefusesWithTheRecordNamed) {
  struct Row {
    const char* why;
    std::string text;
    std::string error;  // empty: reads
  };
  // A record may be an object or an array of its values in order. A plan has 17 places and needs
  // the first three: segments, ramps, duration, hence [[],[],4]. A picture has 9 and needs six, so
  // five values are too few and ten too many. Zoom spans, framings, ramps and focus keys must be
  // complete when written as arrays. Errors name the field or the record type, and integers are
  // not taken from floating point: 1.0 is refused as a layer. Null on an optional key reads like
  // its absence.
  const std::vector<Row> rows = {
      {"the plainest plan", plan_text(), ""},
      {"every optional key null",
       plan_text(
           "[" + PIC + "]",
           R"("captionSize":null,"captionPosition":null,"captionPreset":null,"captionText":null,"captionHot":null,)"
           R"("captionCase":null,"captionFont":null,"look":null,"aspect":null,"focusX":null)"),
       ""},
      {"unknown keys skipped", plan_text("[" + PIC + "]", R"("fps":30,"extra":{"deep":[1,2]})"), ""},
      {"duration missing", R"({"segments":[]})", "missing field `duration`"},
      {"segments missing", R"({"duration":3})", "missing field `segments`"},
      {"a key twice", R"({"segments":[],"duration":1,"duration":2})", "duplicate field `duration`"},
      {"a picture's key twice", plan_text("[" + pic(R"("at":0,"length":1,"layer":0,"layer":1)") + "]"),
       "duplicate field `layer`"},
      {"layer 256", plan_text("[" + pic(R"("at":0,"length":1,"layer":256)") + "]"),
       "`layer`: integer `256`, expected u8"},
      {"layer -1", plan_text("[" + pic(R"("at":0,"length":1,"layer":-1)") + "]"), "`layer`: integer `-1`, expected u8"},
      {"layer 1.0 is not an integer", plan_text("[" + pic(R"("at":0,"length":1,"layer":1.0)") + "]"),
       "`layer`: floating point `1.0`, expected u8"},
      {"layer as text", plan_text("[" + pic(R"("at":0,"length":1,"layer":"1")") + "]"),
       "`layer`: string \"1\", expected u8"},
      {"a picture without a layer", plan_text("[" + pic(R"("at":0,"length":1)") + "]"), "missing field `layer`"},
      {"a number beyond the double range", R"({"segments":[],"duration":1e400})", "`duration`: number out of range"},
      {"a negative one", R"({"segments":[],"duration":-1e400})", "`duration`: number out of range"},
      {"a path that is a number", plan_text(R"([{"path":7,"srcIn":0,"srcOut":1,"at":0,"length":1,"layer":0}])"),
       "`path`: integer `7`, expected a string"},
      {"captions not a list", plan_text("[" + PIC + "]", R"("captions":{})"), "`captions`: a map, expected a sequence"},
      {"a plan that is a string", R"("plan")", "string \"plan\", expected struct Plan"},
      {"a plan as a short array", R"([[],[]])", "invalid length 2, expected struct Plan with 17 elements"},
      {"an empty array", R"([])", "invalid length 0, expected struct Plan with 17 elements"},
      {"the plan as its three first values", R"([[],[],4])", ""},
      {"a picture as a short array", plan_text(R"([["/m/a.mp4",0,1,0,1]])"),
       "invalid length 5, expected struct Segment with 9 elements"},
      {"a picture as its six first values", plan_text(R"([["/m/a.mp4",0,1,0,1,0]])"), ""},
      {"a picture with ten values", plan_text(R"([["/m/a.mp4",0,1,0,1,0,[],[],null,1]])"),
       "invalid length 10, expected struct Segment with 9 elements"},
      {"a zoom span short", plan_text("[" + pic(R"("at":0,"length":1,"layer":0,"zooms":[[0,1,[1,0,0]]])") + "]"),
       "invalid length 3, expected struct FramingSpan with 4 elements"},
      {"a framing short", plan_text("[" + pic(R"("at":0,"length":1,"layer":0,"zooms":[[0,1,[1,0,0],[1,0]]])") + "]"),
       "invalid length 2, expected struct Framing with 3 elements"},
      {"a framing without tx",
       plan_text("[" +
                 pic(R"("at":0,"length":1,"layer":0,"zooms":[{"start":0,"end":1,)"
                     R"("from":{"scale":1,"ty":0},"to":[1,0,0]}])") +
                 "]"),
       "missing field `tx`"},
      {"a ramp short", plan_text("[" + PIC + "]", R"("ramps":[[0,0,1,0]])"),
       "invalid length 4, expected struct Ramp with 5 elements"},
      {"a focus key short", plan_text("[" + pic(R"("at":0,"length":1,"layer":0,"focus":[[1,0.5]])") + "]"),
       "invalid length 2, expected struct FocusKey with 3 elements"},
      {"a focus key that is a number", plan_text("[" + pic(R"("at":0,"length":1,"layer":0,"focus":[3])") + "]"),
       "integer `3`, expected struct FocusKey"},
      {"not JSON", "{\"segments\":", "*"},
      {"trailing text", plan_text() + "x", "*"},
  };
  for (const Row& row : rows) {
    const auto plan = read_plan(row.text);
    if (row.error.empty()) {
      EXPECT_TRUE(plan) << row.why << ": " << (plan ? "" : plan.error());
    } else if (row.error == "*") {
      // For text that is not JSON the refusal is enough; the parser's own wording is not pinned.
      EXPECT_FALSE(plan) << row.why;
    } else {
      // Has to stop the test when the plan was read, because error() on the next line needs a
      // failed result.
      ASSERT_FALSE(plan) << row.why;
      EXPECT_EQ(plan.error(), row.error) << row.why;
    }
  }
}

TEST(SequencePlanReader, DefaultsAndCarriedValues) {
  // With just segments and duration given, lists come back empty and optional values unset.
  // Captions become an empty array and not null, so later code can walk them without a test.
  const auto bare = read_plan(plan_text());
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->ramps.empty());
  EXPECT_TRUE(bare->captions.is_array() && bare->captions.empty());
  EXPECT_FALSE(bare->look);
  EXPECT_FALSE(bare->aspect);
  EXPECT_FALSE(bare->caption_hot);
  EXPECT_FALSE(needs_caption_pass(*bare));

  // The same plan as one array with all 17 places filled. Most values differ from their
  // neighbours, so a reader that slipped by one place would put a wrong value in one of the fields
  // checked below. The three empty lists, at places 12, 14 and 15, keep the later values in
  // position.
  const auto full = read_plan(R"([[["/m/a.mp4",1,2,3,4,1,[[3,4,[1,0.1,0.2],[2,0.3,0.4]]],[[3.5,0.25,0.75]],"step"]],)"
                              R"([[1,0,1,3,4]],9,[{"t0_s":1}],"l","top","reel","ffffff","FFD23F","as_said","inter",)"
                              R"([],{"grade":"warm"},[],[],"9:16",0.25])");
  ASSERT_TRUE(full) << full.error();
  const Segment& s = full->segments.at(0);
  EXPECT_EQ(s.path, "/m/a.mp4");
  // In, out, at and length are 1, 2, 3 and 4, so two of them swapped would show.
  EXPECT_EQ(s.src_in, 1);
  EXPECT_EQ(s.src_out, 2);
  EXPECT_EQ(s.at, 3);
  EXPECT_EQ(s.length, 4);
  EXPECT_EQ(s.layer, 1);
  ASSERT_EQ(s.zooms.size(), 1u);
  // A zoom span is start, end, from, to, and a framing is scale, tx, ty; the second framing
  // [2,0.3,0.4] is therefore the target.
  EXPECT_EQ(s.zooms[0].to, (Framing{2, 0.3, 0.4}));
  ASSERT_EQ(s.focus.size(), 1u);
  // A focus key is time, x, y: 3.5 is the time and 0.75, the third value, is y.
  EXPECT_EQ(s.focus[0].y, 0.75);
  EXPECT_EQ(s.focus_motion, "step");
  ASSERT_EQ(full->ramps.size(), 1u);
  // A ramp is layer, from, to, start, end, so [1,0,1,3,4] fades layer 1 from 0 to 1 between
  // seconds 3 and 4.
  EXPECT_EQ(full->ramps[0].layer, 1);
  EXPECT_EQ(full->ramps[0].end, 4);
  EXPECT_EQ(full->duration, 9);
  EXPECT_EQ(full->caption_hot, "FFD23F");
  EXPECT_EQ(full->caption_font, "inter");
  EXPECT_EQ(full->look, (core::Json{{"grade", "warm"}}));
  EXPECT_EQ(full->aspect, "9:16");
  EXPECT_EQ(full->focus_x, 0.25);
  // Captions and a look are both present here, where the bare plan above had neither.
  EXPECT_TRUE(needs_caption_pass(*full));
}

TEST(SequencePlanReader, HostileTextsAreRefusedOrReadWithinBounds) {
  // The look is carried as free JSON, so no record shape bounds its nesting. 100,000 open brackets
  // have to be met with a depth limit, since a reader that called itself once per level could run
  // out of stack.
  const std::string deep =
      plan_text("[" + PIC + "]", R"("look":)" + std::string(100'000, '[') + std::string(100'000, ']'));
  const auto nested = read_plan(deep);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find("deep"), std::string::npos) << nested.error();

  // One caption of 104,857,600 letters, 100 MiB, which the surrounding text takes past that size.
  // The JSON is well formed, so size is the one ground for refusing it.
  std::string huge = plan_text("[" + PIC + "]", R"("captions":[")" + std::string(100u << 20, 'a') + "\"]");
  const auto big = read_plan(huge);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("larger than this program reads"), std::string::npos) << big.error();
  huge = {};

  // Ten thousand pictures end to end read, pass the check and slice into one piece each.
  std::string many = "[";
  // Picture i runs from second i to i + 1, so the pictures touch without overlapping and together
  // fill the 10,000 s given as the duration.
  for (int i = 0; i < 10'000; ++i) {
    if (i) many += ",";
    many += R"({"path":"/m/a.mp4","srcIn":0,"srcOut":1,"at":)" + std::to_string(i) + R"(,"length":1,"layer":0})";
  }
  many += "]";
  const auto long_plan = read_plan(R"({"segments":)" + many + R"(,"duration":10000})");
  ASSERT_TRUE(long_plan) << long_plan.error();
  EXPECT_EQ(validate(*long_plan), std::nullopt);
  // Neighbours share an edge, and that edge must give one cut, not a sliver between them: 10,000
  // pictures make exactly 10,000 slices.
  const auto pieces = slices(*long_plan);
  ASSERT_EQ(pieces.size(), 10'000u);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Stops the test on a slice that shows nothing, before the next line takes its first entry.
    ASSERT_EQ(pieces[i].shown.size(), 1u) << i;
    EXPECT_EQ(pieces[i].shown[0].picture, i);
  }

  // Drops the closing bracket and appends one more picture, giving 10,001. Together with the plan
  // accepted above, this fixes the limit at exactly 10,000. The duration of 1 does not matter,
  // because the reader refuses before any check of the times.
  const auto too_many =
      read_plan(R"({"segments":)" + many.substr(0, many.size() - 1) + "," + PIC + R"(],"duration":1})");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "`segments`: 10001 entries, more than the 10000 a plan may hold");

  // The list is left open here and closed in the call below. The 1001 spans are identical and
  // would overlap, but the count is refused while reading, before zooms are compared with each
  // other.
  std::string zooms = "[";
  for (int i = 0; i < 1001; ++i) zooms += std::string(i ? "," : "") + "[0,1,[1,0,0],[1,0,0]]";
  const auto zoomed = read_plan(plan_text("[" + pic(R"("at":0,"length":1,"layer":0,"zooms":)" + zooms + "]") + "]"));
  ASSERT_FALSE(zoomed);
  EXPECT_EQ(zoomed.error(), "`zooms`: 1001 entries, more than the 1000 a plan may hold");
}

// The check's rows, each with the sentence the page shows (empty: sound).
TEST(SequencePlanCheck, NamesTheFirstProblem) {
  // Several rows break two rules on purpose, to pin which is reported: no picture before no
  // length, an impossible stretch before a wrong layer, an impossible zoom before overlapping
  // ones, layer 0 before layer 1, and the shape before its centre. Reordering the checks changes
  // the sentence a person sees.
  struct Row {
    const char* why;
    std::string text;
    std::string problem;
  };
  // Keeps the order given, so a row can list the later picture first and show that overlaps are
  // found whatever the order.
  const auto two = [](const std::string& a, const std::string& b) { return plan_text("[" + a + "," + b + "]"); };
  // The picture runs from 0 to 10, so 10 is the edge that the rows about a zoom past the picture
  // try.
  const auto zoom = [](const std::string& spans) {
    return plan_text("[" + pic(R"("at":0,"length":10,"layer":0,"zooms":)" + spans) + "]");
  };
  // std::to_string writes six decimals. That is enough for times such as 3.9995, but it would turn
  // 4.5000001 into 4.500000, so the rows on the scale limits write their numbers as text instead.
  const auto span = [](double start, double end, double from = 1, double to = 1) {
    return "[" + std::to_string(start) + "," + std::to_string(end) + ",[" + std::to_string(from) + ",0,0],[" +
           std::to_string(to) + ",0,0]]";
  };
  // Times get a small slack, somewhere from 0.0005 s up to below 0.002 s: a zoom ending at 10.0005
  // in a picture ending at 10 passes, one ending at 10.002 does not, and pictures on one layer may
  // overlap by 0.0005 s but not by 0.002 s. The lower scale limit has slack too, as 0.9999995
  // passes and 0.99999 fails, while the upper one is exact: 4.5 passes and 4.5000001 fails. A
  // source may start below 0 but must end above it.
  const std::vector<Row> rows = {
      {"sound", plan_text(), ""},
      {"no picture and no length: the picture first", R"({"segments":[],"duration":0})",
       "the sequence has no picture to export"},
      {"no length", R"({"segments":[)" + PIC + R"(],"duration":0})", "the sequence has no length"},
      {"a negative length", R"({"segments":[)" + PIC + R"(],"duration":-2})", "the sequence has no length"},
      {"in at out", plan_text(R"([{"path":"/m/a.mp4","srcIn":5,"srcOut":5,"at":0,"length":1,"layer":0}])"),
       "picture 0 has an impossible stretch"},
      {"in below 0: black until the source begins, as on every route",
       plan_text(R"([{"path":"/m/a.mp4","srcIn":-0.1,"srcOut":5,"at":0,"length":1,"layer":0}])"), ""},
      {"out at 0: nothing of the source",
       plan_text(R"([{"path":"/m/a.mp4","srcIn":-1,"srcOut":0,"at":0,"length":1,"layer":0}])"),
       "picture 0 has an impossible stretch"},
      {"at below 0", plan_text("[" + pic(R"("at":-0.001,"length":1,"layer":0)") + "]"),
       "picture 0 has an impossible stretch"},
      {"length 0", plan_text("[" + pic(R"("at":0,"length":0,"layer":0)") + "]"), "picture 0 has an impossible stretch"},
      {"third picture on layer 2",
       plan_text("[" + PIC + "," + pic(R"("at":0,"length":1,"layer":1)") + "," + pic(R"("at":0,"length":1,"layer":2)") +
                 "]"),
       "picture 2 is on layer 2, not 0 or 1"},
      {"a stretch is reported before the layer",
       plan_text(R"([{"path":"/m/a.mp4","srcIn":5,"srcOut":1,"at":0,"length":1,"layer":9}])"),
       "picture 0 has an impossible stretch"},
      {"no file", plan_text(R"([{"path":"","srcIn":0,"srcOut":1,"at":0,"length":1,"layer":0}])"),
       "picture 0 names no file"},
      {"touching zooms", zoom("[" + span(2, 4) + "," + span(3.9995, 5) + "]"), ""},
      {"overlapping zooms", zoom("[" + span(2, 4) + "," + span(3.99, 5) + "]"), "picture 0 has two zooms at once"},
      {"overlapping zooms listed backwards", zoom("[" + span(3.99, 5) + "," + span(2, 4) + "]"),
       "picture 0 has two zooms at once"},
      {"a zoom a hair past the picture", zoom("[" + span(9, 10.0005) + "]"), ""},
      {"a zoom past the picture", zoom("[" + span(9, 10.002) + "]"), "picture 0 has an impossible zoom"},
      {"a zoom before the picture",
       plan_text("[" + pic(R"("at":5,"length":5,"layer":0,"zooms":)" + ("[" + span(4.99, 6) + "]")) + "]"),
       "picture 0 has an impossible zoom"},
      {"a zoom ending at its start", zoom("[" + span(2, 2) + "]"), "picture 0 has an impossible zoom"},
      {"scale 0.9999995", zoom(R"([[1,2,[0.9999995,0,0],[1,0,0]]])"), ""},
      {"scale 0.99999", zoom(R"([[1,2,[0.99999,0,0],[1,0,0]]])"), "picture 0 has an impossible zoom"},
      {"scale 4.5", zoom(R"([[1,2,[1,0,0],[4.5,0,0]]])"), ""},
      {"scale 4.5000001", zoom(R"([[1,2,[1,0,0],[4.5000001,0,0]]])"), "picture 0 has an impossible zoom"},
      {"an impossible zoom wins over two at once",
       zoom("[" + span(2, 4) + "," + span(3, 5) + "," + span(6, 7, 9) + "]"), "picture 0 has an impossible zoom"},
      {"focus x 1", plan_text("[" + pic(R"("at":0,"length":1,"layer":0,"focus":[[0,1,0]])") + "]"), ""},
      {"focus x 1.01", plan_text("[" + pic(R"("at":0,"length":1,"layer":0,"focus":[[0,1.01,0]])") + "]"),
       "picture 0 has an impossible focus"},
      {"focus y below 0", plan_text("[" + pic(R"("at":0,"length":1,"layer":0,"focus":[[0,0,-0.5]])") + "]"),
       "picture 0 has an impossible focus"},
      {"layer 1 pictures 0.0005 s over",
       two(pic(R"("at":0,"length":2,"layer":1)"), pic(R"("at":1.9995,"length":1,"layer":1)")), ""},
      {"layer 1 pictures 0.002 s over",
       two(pic(R"("at":0,"length":2,"layer":1)"), pic(R"("at":1.998,"length":1,"layer":1)")),
       "two pictures overlap on layer 1"},
      {"the same listed backwards",
       two(pic(R"("at":1.998,"length":1,"layer":1)"), pic(R"("at":0,"length":2,"layer":1)")),
       "two pictures overlap on layer 1"},
      {"the same on two layers", two(pic(R"("at":0,"length":2,"layer":0)"), pic(R"("at":1.998,"length":1,"layer":1)")),
       ""},
      {"layer 0 reported before layer 1",
       plan_text("[" + pic(R"("at":0,"length":2,"layer":1)") + "," + pic(R"("at":1,"length":2,"layer":1)") + "," +
                 pic(R"("at":0,"length":2,"layer":0)") + "," + pic(R"("at":1,"length":2,"layer":0)") + "]"),
       "two pictures overlap on layer 0"},
      {"aspect 9:16", plan_text("[" + PIC + "]", R"("aspect":"9:16")"), ""},
      {"aspect with a blank", plan_text("[" + PIC + "]", R"("aspect":"9:16 ")"),
       "the reframe's shape is not one of 9:16, 4:5, 1:1, 16:9"},
      {"aspect 9x16", plan_text("[" + PIC + "]", R"("aspect":"9x16")"),
       "the reframe's shape is not one of 9:16, 4:5, 1:1, 16:9"},
      {"focusX 0", plan_text("[" + PIC + "]", R"("focusX":0)"), ""},
      {"focusX 1", plan_text("[" + PIC + "]", R"("focusX":1)"), ""},
      {"focusX -0.01", plan_text("[" + PIC + "]", R"("focusX":-0.01)"), "the reframe's centre is impossible"},
      {"shape before centre", plan_text("[" + PIC + "]", R"("focusX":2,"aspect":"2:3")"),
       "the reframe's shape is not one of 9:16, 4:5, 1:1, 16:9"},
      {"a ramp of no length", plan_text("[" + PIC + "]", R"("ramps":[[1,0,1,2,2]])"), "an opacity ramp is impossible"},
      {"a ramp on layer 2", plan_text("[" + PIC + "]", R"("ramps":[[2,0,1,2,3]])"), "an opacity ramp is impossible"},
      {"a ramp above 1", plan_text("[" + PIC + "]", R"("ramps":[[0,0,1.5,2,3]])"), "an opacity ramp is impossible"},
      {"a sound ramp", plan_text("[" + PIC + "]", R"("ramps":[[0,0,1,2,3]])"), ""},
      {"pictures past the length are allowed", plan_text("[" + pic(R"("at":20,"length":5,"layer":0)") + "]"), ""},
  };
  // Every row has to be readable, even an unsound one: a plan refused by the reader would never
  // reach the check that the row is about.
  for (const Row& row : rows) {
    const auto plan = read_plan(row.text);
    ASSERT_TRUE(plan) << row.why << ": " << plan.error();
    // A sound plan gives no problem, which value_or turns into the empty text used in the table.
    EXPECT_EQ(validate(*plan).value_or(""), row.problem) << row.why;
  }
}

TEST(SequencePlanCheck, NonFiniteValuesBuiltInMemoryAreRefused) {
  // JSON has no way to write these values, and the reader turns down numbers beyond the double
  // range, so the plan is read first and changed in memory afterwards.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Holds one zoom, one focus key and one ramp, because the rows below change element 0 of those
  // lists.
  auto base = read_plan(plan_text(R"([{"path":"/m/a.mp4","srcIn":0,"srcOut":10,"at":0,"length":10,"layer":0,)"
                                  R"("zooms":[[1,2,[1,0,0],[2,0,0]]],"focus":[[1,0.5,0.5]]}])",
                                  R"("ramps":[[0,0,1,0,1]])"));
  ASSERT_TRUE(base) << base.error();
  // The untouched plan must be sound; otherwise a row could pass on a problem that was there
  // before its change.
  ASSERT_EQ(validate(*base), std::nullopt);
  struct Row {
    const char* why;
    std::function<void(Plan&)> change;
    std::string problem;
  };
  // Comparisons with NaN are false, so a test written as "refuse if duration <= 0" would let NaN
  // through. Infinity does pass "greater than 0" and has to be refused separately. The rows place
  // such values in times, scales' offsets, positions and opacities.
  const std::vector<Row> rows = {
      {"duration NaN", [&](Plan& p) { p.duration = nan; }, "the sequence has no length"},
      {"duration infinite", [&](Plan& p) { p.duration = inf; }, "the sequence has no length"},
      {"length infinite", [&](Plan& p) { p.segments[0].length = inf; }, "picture 0 has an impossible stretch"},
      {"at NaN", [&](Plan& p) { p.segments[0].at = nan; }, "picture 0 has an impossible stretch"},
      {"zoom end NaN", [&](Plan& p) { p.segments[0].zooms[0].end = nan; }, "picture 0 has an impossible zoom"},
      {"zoom tx infinite", [&](Plan& p) { p.segments[0].zooms[0].to.tx = inf; }, "picture 0 has an impossible zoom"},
      {"focus t NaN", [&](Plan& p) { p.segments[0].focus[0].t = nan; }, "picture 0 has an impossible focus"},
      {"focus x NaN", [&](Plan& p) { p.segments[0].focus[0].x = nan; }, "picture 0 has an impossible focus"},
      {"focusX NaN", [&](Plan& p) { p.focus_x = nan; }, "the reframe's centre is impossible"},
      {"ramp from NaN", [&](Plan& p) { p.ramps[0].from = nan; }, "an opacity ramp is impossible"},
      {"ramp end NaN", [&](Plan& p) { p.ramps[0].end = nan; }, "an opacity ramp is impossible"},
  };
  for (const Row& row : rows) {
    // Works on a fresh copy, so one row's change does not carry over into the next.
    Plan p = *base;
    row.change(p);
    EXPECT_EQ(validate(p).value_or(""), row.problem) << row.why;
  }
}

TEST(SequencePlanShapes, ExactTextsOnly) {
  // The pair is width first, then height, as in the text: "9:16" gives 9 and 16, a tall shape.
  EXPECT_EQ(aspect_ratio("9:16"), (std::pair{9.0, 16.0}));
  EXPECT_EQ(aspect_ratio("4:5"), (std::pair{4.0, 5.0}));
  EXPECT_EQ(aspect_ratio("1:1"), (std::pair{1.0, 1.0}));
  EXPECT_EQ(aspect_ratio("16:9"), (std::pair{16.0, 9.0}));
  // "16:10" is a well-formed ratio and still refused, so the shapes come from a fixed list and are
  // not worked out from the text. Blanks and a trailing newline are not trimmed.
  for (const char* other : {"", "9:16 ", " 9:16", "16:10", "9/16", "1:1\n", "-9:16"})
    EXPECT_FALSE(aspect_ratio(other)) << other;
}

TEST(SequenceCaptionPass, DocumentKeysAndFallbacks) {
  // Reads a plan with the given extra keys and builds its caption document, for a tall 1080 x 1920
  // picture at 30 frames a second unless a row gives another size. The plan is not put through the
  // check, so odd caption values reach the fallbacks.
  const auto edl_for = [](const std::string& extra, double w = 1080, double h = 1920) {
    auto plan = read_plan(plan_text("[" + PIC + "]", extra));
    EXPECT_TRUE(plan) << extra << ": " << plan.error();
    return caption_pass_edl(*plan, "/tmp/p.mp4", "/m/mix.wav", w, h, 30);
  };
  const core::Json plain = edl_for("");
  // The count catches a key that is added or dropped without its own check below.
  EXPECT_EQ(plain.size(), 18u);
  EXPECT_EQ(plain["caption_preset"], "pop");
  // The size is a share of the height but follows the width: 0.055 x 1080 / 1920 = 0.0309375.
  EXPECT_DOUBLE_EQ(plain["caption_size_frac"].get<double>(), 0.0309375);
  EXPECT_DOUBLE_EQ(plain["caption_ybottom"].get<double>(), 0.1);
  EXPECT_EQ(plain["caption_hotcolor"], "96f4d1");
  // Unset values are still written, as null, so the key is present for whoever reads the document.
  EXPECT_TRUE(plain["caption_textcolor"].is_null());
  EXPECT_EQ(plain["caption_case"], "upper");
  EXPECT_TRUE(plain["caption_font"].is_null());
  EXPECT_TRUE(plain["look"].is_null());
  EXPECT_EQ(plain["overlays"], core::Json::array());
  // The one video entry is the file handed to the call, from 0 to the plan's 10 s. The plan's own
  // picture, /m/a.mp4, does not appear, since the captions go over the finished sequence.
  EXPECT_EQ(plain["video"],
            (core::Json::array({{{"path", "/tmp/p.mp4"}, {"src_in_s", 0.0}, {"src_out_s", 10.0}, {"t0_s", 0.0}}})));
  EXPECT_EQ(plain["audio_wav"], "/m/mix.wav");
  // Whole sizes are still written as floating point, 1080.0 and not 1080; the plain comparison on
  // the next line would accept either.
  EXPECT_TRUE(plain["w"].is_number_float());
  EXPECT_EQ(plain["w"], 1080.0);
  EXPECT_EQ(plain["fps"], 30.0);
  EXPECT_EQ(plain["duration_s"], 10.0);
  // These keys must be absent altogether; null would not do.
  for (const char* key : {"source_w", "source_h", "source_rotation"}) EXPECT_FALSE(plain.contains(key)) << key;

  // One extra key goes in and one key of the document is looked at. A row that gives no size gets
  // the tall 1080 x 1920.
  struct Row {
    const char* why;
    std::string extra;
    const char* key;
    core::Json expected;
    double w = 1080, h = 1920;
  };
  // Values match by exact text, so "Top", "Reel" and "AS_SAID" fall back to the defaults. Size "s"
  // multiplies by 0.8, "l" by 1.25, and other texts by 1. A picture that is not tall starts from
  // 0.03 of its width: large at 1920 x 1080 gives 0.03 x 1.25 x 1920 / 1080, about 0.0667. A bad
  // hot colour falls back to the preset's own, ffd23f for reel and 96f4d1 otherwise. A font is 1
  // to 24 lower-case letters or underscores, which keeps "../x" out of the document.
  const std::vector<Row> rows = {
      {"reel size", R"("captionPreset":"reel")", "caption_size_frac", 0.0495},
      {"small", R"("captionSize":"s")", "caption_size_frac", 0.0309375 * 0.8},
      {"large", R"("captionSize":"l")", "caption_size_frac", 0.0309375 * 1.25},
      {"another letter", R"("captionSize":"m")", "caption_size_frac", 0.0309375},
      {"a word counts as no letter", R"("captionSize":"small")", "caption_size_frac", 0.0309375},
      {"square is not tall", "", "caption_size_frac", 0.03, 1080, 1080},
      {"wide", R"("captionSize":"l")", "caption_size_frac", 0.03 * 1.25 * 1920 / 1080, 1920, 1080},
      {"middle", R"("captionPosition":"middle")", "caption_ybottom", 0.46},
      {"top", R"("captionPosition":"top")", "caption_ybottom", 0.84},
      {"Top", R"("captionPosition":"Top")", "caption_ybottom", 0.1},
      {"capitals kept", R"("captionHot":"FFD23F")", "caption_hotcolor", "FFD23F"},
      {"a leading #", R"("captionHot":"#FFD23F")", "caption_hotcolor", "96f4d1"},
      {"five digits", R"("captionHot":"ffd23")", "caption_hotcolor", "96f4d1"},
      {"a g", R"("captionHot":"ffd23g")", "caption_hotcolor", "96f4d1"},
      {"reel default", R"("captionPreset":"reel")", "caption_hotcolor", "ffd23f"},
      {"Reel default", R"("captionPreset":"Reel")", "caption_hotcolor", "96f4d1"},
      {"a bad hot colour with reel", R"("captionPreset":"reel","captionHot":"red")", "caption_hotcolor", "ffd23f"},
      {"text colour", R"("captionText":"a0B1c2")", "caption_textcolor", "a0B1c2"},
      {"text colour with a newline", R"("captionText":"a0b1c\n")", "caption_textcolor", nullptr},
      {"as said", R"("captionCase":"as_said")", "caption_case", "as_said"},
      {"AS_SAID", R"("captionCase":"AS_SAID")", "caption_case", "upper"},
      {"lower", R"("captionCase":"lower")", "caption_case", "upper"},
      {"a font", R"("captionFont":"dm_serif")", "caption_font", "dm_serif"},
      {"24 letters", R"("captionFont":"abcdefghijklmnopqrstuvwx")", "caption_font", "abcdefghijklmnopqrstuvwx"},
      {"25 letters", R"("captionFont":"abcdefghijklmnopqrstuvwxy")", "caption_font", nullptr},
      {"a capital", R"("captionFont":"Inter")", "caption_font", nullptr},
      {"a hyphen", R"("captionFont":"dm-serif")", "caption_font", nullptr},
      {"a digit", R"("captionFont":"inter2")", "caption_font", nullptr},
      {"empty", R"("captionFont":"")", "caption_font", nullptr},
      {"a path", R"("captionFont":"../x")", "caption_font", nullptr},
      {"the look carried", R"("look":{"lut":[1,2]})", "look", {{"lut", {1, 2}}}},
      {"captions carried", R"("captions":[{"t0_s":1,"words":[]},3])", "captions",
       core::Json::array({{{"t0_s", 1}, {"words", core::Json::array()}}, 3})},
      {"a preset never reaches the document", R"("captionPreset":"bold")", "caption_preset", "pop"},
  };
  for (const Row& row : rows) {
    const core::Json edl = edl_for(row.extra, row.w, row.h);
    // Sizes come out of several multiplications and may differ in the last bit, so floating-point
    // values get a tolerance; texts, nulls and carried JSON must match exactly.
    if (row.expected.is_number_float()) {
      EXPECT_NEAR(edl[row.key].get<double>(), row.expected.get<double>(), 1e-12) << row.why;
    } else {
      EXPECT_EQ(edl[row.key], row.expected) << row.why;
    }
  }

  auto plan = read_plan(plan_text());
  ASSERT_TRUE(plan);
  const double inf = std::numeric_limits<double>::infinity();
  // A width or rate that is not finite becomes null in the document itself. The JSON library would
  // keep such a number as floating point and write null only when dumping, so is_null shows that
  // the conversion is done here. An infinite width over a height of 0 leaves the caption size
  // without a finite value, so it is null as well.
  const core::Json odd = caption_pass_edl(*plan, "p", "w", inf, 0, std::nan(""));
  EXPECT_TRUE(odd["w"].is_null());
  EXPECT_TRUE(odd["fps"].is_null());
  EXPECT_TRUE(odd["caption_size_frac"].is_null());
  // Zero is finite and is passed on unchanged.
  EXPECT_EQ(odd["h"], 0.0);
}

TEST(SequenceCaptionPass, Hex6) {
  // A valid colour comes back as it was written, with its mix of capitals and small letters.
  EXPECT_EQ(hex6(std::string("09afAF")), "09afAF");
  // Several of these are six characters long and fail on one of them: a leading #, a blank, or G,
  // the first letter past F. The last begins with a full-width zero, which looks like a digit but
  // takes three bytes in UTF-8.
  for (const char* bad : {"", "09afA", "09afAF0", "#09afA", "09afaG", " 09afa", "０9afaf"})
    EXPECT_FALSE(hex6(std::string(bad))) << bad;
  // An unset colour gives an unset result, so callers can pass a plan's optional field straight
  // in.
  EXPECT_FALSE(hex6(std::nullopt));
}

}  // namespace
}  // namespace marlow::sequence_render
