// The measured lines of a facts record: which lines appear, their words and numbers, the clock
// form at its edges, the span list's "more" count, and hostile values (huge, negative and
// unrepresentable times, strings where numbers belong, wrapped counts).
#include "facts/measured_lines.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace marlow::measured_lines {
namespace {

using core::Json;

// The result's value is taken without a check, so a fixture string must be well-formed JSON that
// parse_json accepts; a malformed one breaks the test itself rather than showing up as a missing
// line.
Json parse(const std::string& text) { return core::parse_json(text).value(); }

// A record whose conform_facts and motion_facts are "ok" with the given data.
Json record(const std::string& conform, const std::string& motion = "null") {
  // The default argument is the four-letter string "null", compared as text and not parsed. It
  // leaves the track out of the record entirely, which is not the same as a track whose data is
  // JSON null.
  Json r = Json::object();
  r["tracks"] = Json::object();
  // The status is fixed at "ok" here, so cases about failed or skipped tracks have to write out
  // the whole record with parse() instead of going through this helper.
  if (conform != "null") r["tracks"]["conform_facts"] = Json{{"status", "ok"}, {"data", parse(conform)}};
  if (motion != "null") r["tracks"]["motion_facts"] = Json{{"status", "ok"}, {"data", parse(motion)}};
  return r;
}

// The text of the line with that lead; "(none)" when there is no such line.
std::string line(const std::vector<Line>& lines, const std::string& lead) {
  // The lead is compared whole, with its leading blanks and trailing space, and the first match
  // wins. A second line under the same lead would go unnoticed here; the test of the lines' order
  // compares the full list of leads instead.
  for (const auto& [l, text] : lines)
    if (l == lead) return text;
  // A marker rather than an empty string, because a line may exist with empty text: the blown
  // highlights row in the motion table expects "" while the empty crushed shadows list expects
  // "(none)".
  return "(none)";
}

// With no finding the result is wholly empty, the header included, so a caller can tell that there
// is nothing to say by the empty list alone.
TEST(MeasuredLines, NothingWorthSayingGivesNoHeader) {
  // Each row stops short of a line for a different reason. The 900 ms offset sits in a track
  // marked failed, so its data is ignored; 19.9 ms is just under the 20 ms at which a sound offset
  // is mentioned; a camera that is only static gives nothing even with a settle time; and lists
  // standing where objects belong are passed over without an error.
  const Json rows[] = {
      Json::object(),
      parse(R"({"tracks":{"conform_facts":{"status":"failed","data":{"offsets":{"audio_minus_video_ms":900}}},
                          "motion_facts":{"status":"skipped"}}})"),
      record(R"({"rate":{"variable":false,"declared_holds":true},"offsets":{"audio_minus_video_ms":19.9}})"),
      record(R"({"colour":{"kind":"sdr"}})",
             R"({"camera":{"spans":[{"state":"static","t0_ms":1,"t1_ms":2}],"settles_ms":[5]}})"),
      parse(R"({"tracks":[1,2]})"),
      parse(R"({"tracks":{"conform_facts":{"status":"ok","data":[1,2,3]}}})"),
  };
  // The record is printed on failure because the rows have no names, and the loop goes on to the
  // remaining rows.
  for (const auto& r : rows) EXPECT_TRUE(measured_lines(r).empty()) << r.dump();
}

// 1e300 written out whole: the shortest digits that read back, then zeros.
const std::string BIG = "1" + std::string(300, '0');

TEST(MeasuredLines, ConformLinesTable) {
  struct Row {
    std::string data;
    std::string lead;
    std::string text;
  };
  // Frame rate rows: a number of the wrong kind counts as 0 and the sentence is still written. So
  // "25" as text gives 0 frames a second, -3 gaps gives 0, and 7349.0 gives 0:00.0 because this
  // time must be an integer. An unsigned value above the signed 64-bit maximum gives 0:00.0 too.
  // The gap's length may be fractional and rounds: 83.5 becomes 84. Channel rows: numbers are
  // stored from 0 and said from 1, a share of 0.98 counts as silent and 0.979 does not, and a
  // channel written 1.0 or a share written as text is skipped.
  const Row rows[] = {
      {R"({"rate":{"declared_holds":false,"real_fps":25,"declared_fps":29.97}})",
       "  frame rate: ", "25 frames a second as measured (the file says 29.97)"},
      {R"({"rate":{"variable":true,"real_fps":23.976,"unusual_gaps":7,"longest_gap_ms":83.5,"longest_gap_at_ms":3599960}})",
       "  frame rate: ",
       "23.976 frames a second as measured, not steady: 7 of its frames are off the usual gap, the longest gap 84 ms "
       "at "
       "1:00:00.0"},
      {R"({"rate":{"variable":true,"longest_gap_at_ms":3599940}})", "  frame rate: ",
       "0 frames a second as measured, not steady: 0 of its frames are off the usual gap, the longest gap 0 ms at "
       "59:59.9"},
      {R"({"rate":{"variable":true,"longest_gap_at_ms":-5}})", "  frame rate: ",
       "0 frames a second as measured, not steady: 0 of its frames are off the usual gap, the longest gap 0 ms at "
       "0:00.0"},
      {R"({"rate":{"variable":true,"longest_gap_at_ms":7349.0,"unusual_gaps":-3,"real_fps":"25"}})", "  frame rate: ",
       "0 frames a second as measured, not steady: 0 of its frames are off the usual gap, the longest gap 0 ms at "
       "0:00.0"},
      // The longest time a count can hold, and one past it: the clock never wraps.
      {R"({"rate":{"variable":true,"longest_gap_at_ms":9223372036854775807,"longest_gap_ms":1e300}})", "  frame rate: ",
       "0 frames a second as measured, not steady: 0 of its frames are off the usual gap, the longest gap " + BIG +
           " ms at 2562047788015:12:55.8"},
      {R"({"rate":{"variable":true,"longest_gap_at_ms":18446744073709551615}})", "  frame rate: ",
       "0 frames a second as measured, not steady: 0 of its frames are off the usual gap, the longest gap 0 ms at "
       "0:00.0"},
      {R"({"rate":{"declared_holds":false,"real_fps":1e-07,"declared_fps":30.0}})",
       "  frame rate: ", "0.0000001 frames a second as measured (the file says 30)"},
      {R"({"rate":{"declared_holds":false,"real_fps":-0.0,"declared_fps":30}})",
       "  frame rate: ", "0 frames a second as measured (the file says 30)"},
      {R"({"offsets":{"audio_minus_video_ms":-20}})",
       "  sound against picture: ", "the sound starts 20 ms before the picture in the file"},
      {R"({"offsets":{"audio_minus_video_ms":20.5}})",
       "  sound against picture: ", "the sound starts 21 ms after the picture in the file"},
      {R"({"offsets":{"audio_minus_video_ms":-1e300}})",
       "  sound against picture: ", "the sound starts " + BIG + " ms before the picture in the file"},
      {R"({"offsets":{"audio_minus_video_ms":"500"}})", "  sound against picture: ", "(none)"},
      {R"({"colour":{"kind":"pq","log":"S-Log3"}})", "  colour: ", "HDR (PQ)"},
      {R"({"colour":{"kind":"hlg"}})", "  colour: ", "HDR (HLG)"},
      {R"({"colour":{"kind":"log","log":"V-Log","basis":"hint"}})",
       "  colour: ", "log footage, V-Log (a guess from the file's tags)"},
      {R"({"colour":{"kind":"log","log":"C-Log2","basis":"tag"}})", "  colour: ", "log footage, C-Log2"},
      {R"({"colour":{"kind":"log","log":7,"basis":"hint"}})", "  colour: ", "log footage"},
      {R"({"colour":{"kind":"LOG"}})", "  colour: ", "(none)"},
      {R"({"audio":{"total_channels":1,"pick":{"channel":0}}})", "  sound channels: ", "(none)"},
      {R"({"audio":{"total_channels":2,"pick":{"channel":0},"channels":[{"channel":0,"silent_share":0.1},{"channel":1,"silent_share":0.98}]}})",
       "  sound channels: ",
       "2; channel 1 is the one to listen to (the computer's pick from the levels); silent: channel 2"},
      {R"({"audio":{"total_channels":4,"channels":[{"channel":3,"silent_share":1},{"channel":1.0,"silent_share":1},{"channel":2,"silent_share":"1"},{"channel":0,"silent_share":0.979}]}})",
       "  sound channels: ", "4; silent: channel 4"},
      // Channel numbers at the top of the unsigned range are said one up, never wrapped to 0.
      {R"({"audio":{"total_channels":18446744073709551615,"pick":{"channel":18446744073709551615},"channels":[{"channel":18446744073709551615,"silent_share":1}]}})",
       "  sound channels: ",
       "18446744073709551615; channel 18446744073709551616 is the one to listen to (the computer's pick from the "
       "levels); "
       "silent: channel 18446744073709551616"},
      {R"({"audio":{"total_channels":2.0}})", "  sound channels: ", "(none)"},
  };
  // Each row goes through the conform track alone, so a line found under the lead cannot have come
  // from motion data.
  for (const auto& row : rows) {
    const auto lines = measured_lines(record(row.data));
    // The data is the row's label in a failure message, since several rows share one lead.
    EXPECT_EQ(line(lines, row.lead), row.text) << row.data;
    // A row expecting "(none)" can come from an entirely empty result, so the header is checked
    // just for rows that have a line to stand under it.
    if (row.text != "(none)") {
      // This has to stop the test and not merely record a failure: the next lines index lines[0],
      // which would be out of bounds on an empty list. Two is the least possible count, the header
      // and one finding.
      ASSERT_GE(lines.size(), 2u) << row.data;
      // The header is an ordinary entry of the list, a lead and a text like the others, and it
      // comes first. Its wording is pinned exactly, so a change to the warning has to be made here
      // as well.
      EXPECT_EQ(lines[0].first, "  measured on this computer ");
      EXPECT_EQ(lines[0].second,
                "(numbers, not judgments; not yet checked against a slate, so never place a cut on these alone):");
    }
  }
}

// Span i starts at i seconds and lasts half a second, so spans_json(2) gives 0 to 500 and 1000 to
// 1500. The extra text is pasted inside each object after the two times, so it must begin with a
// comma; a count of 0 gives an empty list.
std::string spans_json(int n, const std::string& extra = "") {
  std::string out = "[";
  for (int i = 0; i < n; ++i)
    out += (i ? "," : "") + std::string(R"({"t0_ms":)") + std::to_string(i * 1000) + R"(,"t1_ms":)" +
           std::to_string(i * 1000 + 500) + extra + "}";
  return out + "]";
}

TEST(MeasuredLines, MotionLinesTable) {
  struct Row {
    std::string data;
    std::string lead;
    std::string text;
  };
  // The ranges of the first twelve spans from spans_json, which is as many as a line writes out.
  // The rows below add the count of the rest to this same text.
  const std::string twelve =
      "0:00.0-0:00.5, 0:01.0-0:01.5, 0:02.0-0:02.5, 0:03.0-0:03.5, 0:04.0-0:04.5, 0:05.0-0:05.5, 0:06.0-0:06.5, "
      "0:07.0-0:07.5, 0:08.0-0:08.5, 0:09.0-0:09.5, 0:10.0-0:10.5, 0:11.0-0:11.5";
  // The edges of the list are 12 spans, written with no count, and 13, written as twelve "and 1
  // more". Flags must be real booleans, so "moving":"yes" adds no remark about the camera. A
  // moving span without a name is called "move", and one without times is dropped, as are settle
  // times that are text or 1e300. Colour shares round to whole percents, 0.405 to 41 and 0.125 to
  // 13; an entry lacking a textual name or a share is dropped, and a null tone reads as neutral.
  const Row rows[] = {
      {R"({"shake":{"spans":)" + spans_json(15) + "}}", "  shaky: ", twelve + ", and 3 more"},
      {R"({"shake":{"spans":)" + spans_json(12) + "}}", "  shaky: ", twelve},
      {R"({"soft":{"spans":[{"t0_ms":4000,"t1_ms":6500,"moving":true},{"t0_ms":7349,"t1_ms":9000,"moving":"yes"}]}})",
       "  soft, nothing sharp in frame: ", "0:04.0-0:06.5 (while the camera moves), 0:07.3-0:09.0"},
      {R"({"frozen":{"spans":[{"t0_ms":760000,"t1_ms":3723480}]}})", "  frozen picture: ", "12:40.0-1:02:03.5"},
      // Floating times round half away from zero; times no count can hold give no range.
      {R"({"frozen":{"spans":[{"t0_ms":1000.5,"t1_ms":2000.4},{"t0_ms":1e300,"t1_ms":2},{"t0_ms":-1e300,"t1_ms":2},{"t0_ms":"1","t1_ms":2},{"t0_ms":-0.0,"t1_ms":18446744073709551615},{"t0_ms":-0.0,"t1_ms":9223372036854775807}]}})",
       "  frozen picture: ", "0:01.0-0:02.0, 0:00.0-2562047788015:12:55.8"},
      // A present list whose spans have no range still gives its line.
      {R"({"exposure":{"blown":{"spans":[{"t0_ms":1}]}}})", "  blown highlights: ", ""},
      {R"({"exposure":{"crushed":{"spans":)" + spans_json(13) + R"(}}})",
       "  crushed shadows: ", twelve + ", and 1 more"},
      {R"({"exposure":{"crushed":{"spans":[]}}})", "  crushed shadows: ", "(none)"},
      {R"({"flicker":{"spans":{"t0_ms":1,"t1_ms":2}}})", "  flicker: ", "(none)"},
      {R"({"camera":{"spans":[{"state":"moving","move":"pan left","t0_ms":1000,"t1_ms":2000},{"state":"static","t0_ms":3000,"t1_ms":4000},{"state":"moving","t0_ms":5000,"t1_ms":6000},{"state":"moving","move":"tilt"}],"settles_ms":[2100,"x",6100.6,1e300]}})",
       "  camera moves (static the rest of the time): ",
       "pan left 0:01.0-0:02.0, move 0:05.0-0:06.0; comes to rest at 0:02.1, 0:06.1"},
      {R"({"camera":{"spans":[{"state":"static","t0_ms":1,"t1_ms":2}],"settles_ms":[1]}})",
       "  camera moves (static the rest of the time): ", "(none)"},
      {R"({"colours":{"top":[{"name":"teal","share":0.405},{"name":"orange","share":0.125},{"name":5,"share":1},{"name":"red"}],"tone":"warm"}})",
       "  colours: ", "teal 41%, orange 13% (warm)"},
      {R"({"colours":{"top":[{"name":"grey","share":1}],"tone":null}})", "  colours: ", "grey 100% (neutral)"},
  };
  // Passing "null" for the conform data leaves that track out, so these lines are shown to need
  // the motion track alone.
  for (const auto& row : rows)
    EXPECT_EQ(line(measured_lines(record("null", row.data)), row.lead), row.text) << row.data;
}

// A camera that moves more often than the line lists says how many moves and rests it left out:
// the reader must not take the time after the twelfth move for a still camera.
TEST(MeasuredLines, CameraLineCountsTheMovesAndRestsItLeavesOut) {
  // The fourteen rests fall at 500, 1500 and so on up to 13500 ms, two more than the line writes
  // out, just like the fourteen moves below.
  std::string settles = "[";
  for (int i = 0; i < 14; ++i) settles += (i ? "," : "") + std::to_string(i * 1000 + 500);
  settles += "]";
  // The extra text makes each span a moving one with a name. Without the state the spans would not
  // count as moves and the line would not list them.
  const std::string data = R"({"camera":{"spans":)" + spans_json(14, R"(,"state":"moving","move":"pan left")") +
                           R"(,"settles_ms":)" + settles + "}}";
  std::string moves, rests;
  // The expected text is built by hand instead of with clock(), so an error there cannot hide
  // itself here. Seconds below ten need a leading zero: i = 9 gives 0:09.0-0:09.5 and i = 10 gives
  // 0:10.0-0:10.5.
  for (int i = 0; i < 12; ++i) {
    moves += (i ? ", pan left 0:" : "pan left 0:") + std::string(i < 10 ? "0" : "") + std::to_string(i) +
             ".0-0:" + (i < 10 ? "0" : "") + std::to_string(i) + ".5";
    rests += (i ? ", 0:" : "0:") + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".5";
  }
  // Moves and rests are cut separately, each with its own count. A single count at the end of the
  // line would leave open which of the two lists was shortened.
  EXPECT_EQ(line(measured_lines(record("null", data)), "  camera moves (static the rest of the time): "),
            moves + ", and 2 more; comes to rest at " + rests + ", and 2 more");
  // Twelve of each: nothing left out, no count.
  const std::string twelve = R"({"camera":{"spans":)" + spans_json(12, R"(,"state":"moving","move":"pan left")") + "}}";
  // This record has no settles_ms, so the line also has to end without the "comes to rest at"
  // part.
  EXPECT_EQ(line(measured_lines(record("null", twelve)), "  camera moves (static the rest of the time): "), moves);
}

// The picture's size as shown, which way up it stands and its bars; what cannot be a picture's
// size gives no line, and a size or share that does not fit is left out of it.
TEST(MeasuredLines, PictureLinesTable) {
  // The shared record() helper knows just the conform and motion tracks, so the picture track is
  // built here. The lambda returns the text under the picture lead, or "(none)" when the size is
  // unusable.
  const auto picture = [](const std::string& data) {
    Json r = Json::object();
    r["tracks"] = Json::object();
    r["tracks"]["picture_facts"] = Json{{"status", "ok"}, {"data", parse(data)}};
    return line(measured_lines(r), "  picture: ");
  };
  // The size comes first and decides whether there is a line at all: a zero, fractional, textual
  // or oversized width gives none. The crop can merely add to it. Shares round to whole percents,
  // 0.2556 to 26 and 0.4375 to 44. An unknown kind is not echoed, which keeps the line break in
  // "x\nforged: line" from starting a line of its own; the share of 7 and the 6400 by -3 box are
  // dropped too, leaving plain "bars".
  const std::pair<std::string, std::string> rows[] = {
      {R"({"frame":{"w":1920,"h":1080},"crop":{"w":1920,"h":1080,"x":0,"y":0,"bars":false,"share":0}})",
       "1920x1080, landscape; no bars"},
      {R"({"frame":{"w":1080,"h":1920}})", "1080x1920, portrait"},
      {R"({"frame":{"w":720,"h":720},"crop":{"bars":false}})", "720x720, square; no bars"},
      {R"({"frame":{"w":1920,"h":1080},"crop":{"w":1920,"h":804,"x":0,"y":138,"bars":true,"share":0.2556,"kind":"letterbox"}})",
       "1920x1080, landscape; letterbox bars over 26% of the frame, the picture inside them 1920x804"},
      {R"({"frame":{"w":1920,"h":1080},"crop":{"w":1440,"h":1080,"bars":true,"share":0.25,"kind":"pillarbox"}})",
       "1920x1080, landscape; pillarbox bars over 25% of the frame, the picture inside them 1440x1080"},
      {R"({"frame":{"w":1080,"h":1920},"crop":{"w":960,"h":1700,"bars":true,"share":0.2131,"kind":"windowbox"}})",
       "1080x1920, portrait; windowbox bars over 21% of the frame, the picture inside them 960x1700"},
      // Bars that come and go: each stretch with its times, and what the rest of the clip holds.
      {R"({"frame":{"w":640,"h":360},"crop":{"w":640,"h":360,"bars":false,"share":0,"spans":[)"
       R"({"t0_ms":1000,"t1_ms":2000,"x":0,"y":46,"w":640,"h":268,"share":0.2556,"kind":"letterbox"}]}})",
       "640x360, landscape; letterbox bars 0:01.0-0:02.0 over 26% of the frame, the picture inside them 640x268; "
       "no bars the rest of the time"},
      {R"({"frame":{"w":640,"h":360},"crop":{"bars":false,"spans":[)"
       R"({"t0_ms":0,"t1_ms":1000,"w":640,"h":268,"share":0.2556,"kind":"letterbox"},)"
       R"({"t0_ms":2500,"t1_ms":4000,"w":480,"h":360,"share":0.25,"kind":"pillarbox"}]}})",
       "640x360, landscape; letterbox bars 0:00.0-0:01.0 over 26% of the frame, the picture inside them 640x268; "
       "pillarbox bars 0:02.5-0:04.0 over 25% of the frame, the picture inside them 480x360; no bars the rest of the "
       "time"},
      // Bars throughout in one box say so once; bars throughout that change say each stretch's.
      {R"({"frame":{"w":640,"h":360},"crop":{"w":640,"h":270,"bars":true,"share":0.25,"kind":"letterbox","spans":[)"
       R"({"t0_ms":0,"t1_ms":2000,"w":640,"h":270,"share":0.25,"kind":"letterbox"}]}})",
       "640x360, landscape; letterbox bars over 25% of the frame, the picture inside them 640x270"},
      {R"({"frame":{"w":640,"h":360},"crop":{"w":640,"h":270,"bars":true,"share":0.25,"kind":"letterbox","spans":[)"
       R"({"t0_ms":0,"t1_ms":2000,"w":640,"h":270,"share":0.25,"kind":"letterbox"},)"
       R"({"t0_ms":2000,"t1_ms":3000,"w":480,"h":270,"share":0.4375,"kind":"windowbox"}]}})",
       "640x360, landscape; letterbox bars 0:00.0-0:02.0 over 25% of the frame, the picture inside them 640x270; "
       "windowbox bars 0:02.0-0:03.0 over 44% of the frame, the picture inside them 480x270"},
      // A stretch without its times is left out; nothing left to say is no bars.
      {R"({"frame":{"w":640,"h":360},"crop":{"bars":false,"spans":[{"t0_ms":"1","t1_ms":2000,"kind":"letterbox"},7]}})",
       "640x360, landscape; no bars"},
      // Hostile values: an unknown kind, a share out of range, a box bigger than the frame.
      {R"({"frame":{"w":640,"h":360},"crop":{"w":6400,"h":-3,"bars":true,"share":7,"kind":"x\nforged: line"}})",
       "640x360, landscape; bars"},
      {R"({"frame":{"w":640,"h":360},"crop":{"bars":"yes","share":0.5}})", "640x360, landscape"},
      {R"({"frame":{"w":0,"h":360}})", "(none)"},
      {R"({"frame":{"w":640.5,"h":360}})", "(none)"},
      {R"({"frame":{"w":"640","h":360}})", "(none)"},
      {R"({"frame":{"w":18446744073709551615,"h":360}})", "(none)"},
      {R"({"frame":[640,360]})", "(none)"},
      {R"({"black":{"spans":[]}})", "(none)"},
  };
  // The lambda wraps each row in an "ok" picture track, so the rows differ in their data alone.
  for (const auto& [data, text] : rows) EXPECT_EQ(picture(data), text) << data;
  // The first stretches in full, the others counted.
  Json many = parse(R"({"frame":{"w":640,"h":360},"crop":{"bars":false,"spans":[]}})");
  // These stretches have no size or share, so each is told by its kind and times only. That keeps
  // the expected text short and shows that the missing details are left out instead of being
  // written as zeros.
  for (int i = 0; i < 14; ++i)
    many["crop"]["spans"].push_back({{"t0_ms", 1000 * i}, {"t1_ms", 1000 * i + 500}, {"kind", "letterbox"}});
  const std::string told = picture(many.dump());
  // The start and the end are checked apart so that the twelve stretches need not be spelled out;
  // the whole text is printed if either check fails.
  EXPECT_TRUE(told.starts_with("640x360, landscape; letterbox bars 0:00.0-0:00.5; letterbox bars 0:01.0-0:01.5;"))
      << told;
  // Stretch 11 is the twelfth and last one written. The count stands between it and the closing
  // remark on the rest of the clip, so 14 stretches read as twelve "and 2 more".
  EXPECT_TRUE(told.ends_with("; letterbox bars 0:11.0-0:11.5; and 2 more; no bars the rest of the time")) << told;
  // A track that did not answer says nothing.
  Json failed = Json::object();
  failed["tracks"] = Json::object();
  // The data would give a good line if it were read, so the empty result can come only from the
  // status.
  failed["tracks"]["picture_facts"] = Json{{"status", "failed"}, {"data", parse(R"({"frame":{"w":640,"h":360}})")}};
  EXPECT_TRUE(measured_lines(failed).empty());
}

TEST(MeasuredLines, ConformLinesComeBeforeMotionLinesInTheirOrder) {
  // The sections are given in a different order from the one expected below, so lines that
  // followed the record's own order of writing would fail.
  const Json r = record(
      R"({"colour":{"kind":"hlg"},"rate":{"declared_holds":false,"real_fps":25,"declared_fps":30},"audio":{"total_channels":2},"offsets":{"audio_minus_video_ms":500}})",
      R"({"colours":{"top":[{"name":"red","share":0.5}]},"flicker":{"spans":[{"t0_ms":0,"t1_ms":1}]},"shake":{"spans":[{"t0_ms":0,"t1_ms":1}]},"camera":{"spans":[{"state":"moving","t0_ms":0,"t1_ms":1}]}})");
  // Whole lists of leads are compared, so an extra line, a missing one or a repeated one fails as
  // well as a wrong order.
  std::vector<std::string> leads;
  for (const auto& l : measured_lines(r)) leads.push_back(l.first);
  const std::vector<std::string> want = {"  measured on this computer ",
                                         "  frame rate: ",
                                         "  sound against picture: ",
                                         "  colour: ",
                                         "  sound channels: ",
                                         "  camera moves (static the rest of the time): ",
                                         "  shaky: ",
                                         "  flicker: ",
                                         "  colours: "};
  EXPECT_EQ(leads, want);
}

TEST(MeasuredLines, NumbersAndClockForms) {
  // Digits are the shortest that read back to the same double, without an exponent. So 1e23 is a 1
  // and 23 zeros, although the stored double is slightly below that, and the largest double is its
  // 17 digits and 292 zeros. Negative zero loses its sign, and infinities and NaN become "0", so
  // no word such as "inf" reaches a sentence.
  const std::pair<double, std::string> numbers[] = {
      {30, "30"},
      {29.97, "29.97"},
      {23.976, "23.976"},
      {1e-07, "0.0000001"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e21, "1000000000000000000000"},
      {1e23, "1" + std::string(23, '0')},
      {0.000123, "0.000123"},
      {1234.5678, "1234.5678"},
      {-0.0, "0"},
      {std::numeric_limits<double>::infinity(), "0"},
      {-std::numeric_limits<double>::infinity(), "0"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
  };
  for (const auto& [v, text] : numbers) EXPECT_EQ(plain_number(v), text) << v;
  // The time is rounded to tenths before it is split into hours, minutes and seconds. 3599949
  // rounds to 35999 tenths, 59:59.9, while 3599950 rounds to 36000 tenths and carries into
  // 1:00:00.0; splitting first would give sixty seconds. Negative times are held at zero. The
  // largest count must round without overflow, which adding 50 to it beforehand would cause.
  const std::pair<std::int64_t, std::string> clocks[] = {
      {7349, "0:07.3"},
      {760000, "12:40.0"},
      {3723480, "1:02:03.5"},
      {3599949, "59:59.9"},
      {3599950, "1:00:00.0"},
      {-1, "0:00.0"},
      {0, "0:00.0"},
      {std::numeric_limits<std::int64_t>::min(), "0:00.0"},
      {std::numeric_limits<std::int64_t>::max(), "2562047788015:12:55.8"},
  };
  for (const auto& [ms, text] : clocks) EXPECT_EQ(clock(ms), text) << ms;
}

}  // namespace
}  // namespace marlow::measured_lines
