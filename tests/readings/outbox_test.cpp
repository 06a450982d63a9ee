// The outbox's two part bodies, their size ladder and list halving, the hashes of their exact
// text (checked against python's own JSON writer), and the sent ledger with hostile files.
#include "readings/reading_outbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "core/hashing.hpp"
#include "facts/editor_facts.hpp"
#include "readings/outbox_bodies.hpp"
#include "support/testkit.hpp"

namespace marlow::readings {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Sixty-four lower-case hex digits, the one form the body builder accepts for a source hash; the
// table of checks derives its bad hashes by shortening this or using capitals.
const std::string SHA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Json parse(const std::string& text) { return core::parse_json(text).value(); }

// A facts record as the facts code stores it, with the given tracks.
Json record(Json tracks = Json::object(), std::int64_t duration = 60'000) {
  // The defaults give a record that passes the builder's id and length checks, so a test has to
  // change just the field it is about. The length of 60'000 ms puts the latest accepted time at
  // 61'000 ms, a figure that the expectations further down rely on.
  Json r{{"schema", 1u},      {"kind", "media_facts"}, {"project_id", "p1"},
         {"media_id", "m1"},  {"source_sha256", SHA},  {"duration_ms", duration},
         {"has_audio", true}, {"has_video", true},     {"tracks", std::move(tracks)}};
  return parse(r.dump());  // numbers typed as a stored record's are
}

// The data goes through the parser as text, so 1, 1.0 and -0.0 in a fixture stay distinct.
// Building them from C++ literals would make it easier to lose that difference.
Json ok(const std::string& data) { return Json{{"status", "ok"}, {"data", parse(data)}}; }

// The places are the decimals kept in loudness values and the stride is which onsets are kept,
// every one at 1. The defaults are the first, unreduced step of the size ladder.
Json body(const Json& r, std::int32_t places = 3, std::uint64_t stride = 1) {
  auto b = media_facts_body(r, places, stride);
  EXPECT_TRUE(b) << b.error();
  // A refused record has already been reported as a failure above; returning null keeps the helper
  // from dereferencing a missing body.
  return b ? *b : Json();
}

TEST(MediaFactsBody, ChecksInOrder) {
  struct Row {
    std::string name;
    std::function<void(Json&)> change;
    std::string reason;  // empty: a body
  };
  // The checks run in this order: project id, media id, presence of the hash, form of the three,
  // then length. Several rows break two things at once, and the reason expected is the earlier
  // one. The length must be an integer from 1 to 86'400'000; 1500.0 is refused although its value
  // is whole.
  const Row rows[] = {
      {"no project id",
       [](Json& r) {
         // Both ids are removed, and the project id is the one reported.
         r.erase("project_id");
         r.erase("media_id");
       },
       std::string(NO_PROJECT_ID)},
      {"project id a number", [](Json& r) { r["project_id"] = 5; }, std::string(NO_PROJECT_ID)},
      {"no media id",
       [](Json& r) {
         // The hash is broken as well, so this row shows that a missing media id is reported ahead
         // of it. Null counts as missing, just as a number does for the project id.
         r["media_id"] = nullptr;
         r["source_sha256"] = 1;
       },
       std::string(NO_MEDIA_ID)},
      {"no hash",
       [](Json& r) {
         // A hash of the wrong type counts as absent and gets its own reason, while a string of
         // the wrong form falls under the refused ids. The zero length shows that this check comes
         // before the length.
         r["source_sha256"] = Json::array();
         r["duration_ms"] = 0;
       },
       std::string(NO_SOURCE_HASH)},
      {"upper-case hash", [](Json& r) { r["source_sha256"] = std::string(64, 'A'); }, std::string(IDS_REFUSED)},
      {"63-character hash", [](Json& r) { r["source_sha256"] = SHA.substr(1); }, std::string(IDS_REFUSED)},
      {"33-byte media id", [](Json& r) { r["media_id"] = std::string(33, 'm'); }, std::string(IDS_REFUSED)},
      {"33-byte project id",
       [](Json& r) {
         // The zero length would be refused too, so this row places the form of the ids ahead of
         // the length.
         r["project_id"] = std::string(33, 'p');
         r["duration_ms"] = 0;
       },
       std::string(IDS_REFUSED)},
      {"32-byte ids",
       [](Json& r) {
         // Thirty-two bytes is the longest id allowed, the other side of the 33-byte rows.
         r["media_id"] = std::string(32, 'm');
         r["project_id"] = std::string(32, 'p');
       },
       ""},
      {"length 0", [](Json& r) { r["duration_ms"] = 0; }, std::string(LENGTH_UNKNOWN)},
      {"length 86,400,001", [](Json& r) { r["duration_ms"] = 86'400'001; }, std::string(LENGTH_UNKNOWN)},
      {"length 86,400,000", [](Json& r) { r["duration_ms"] = 86'400'000; }, ""},
      {"length 1", [](Json& r) { r["duration_ms"] = 1; }, ""},
      {"length 1500.5", [](Json& r) { r["duration_ms"] = 1500.5; }, std::string(LENGTH_UNKNOWN)},
      {"length 1500.0", [](Json& r) { r["duration_ms"] = 1500.0; }, std::string(LENGTH_UNKNOWN)},
      {"length -1", [](Json& r) { r["duration_ms"] = -1; }, std::string(LENGTH_UNKNOWN)},
      {"length unsigned max", [](Json& r) { r["duration_ms"] = std::numeric_limits<std::uint64_t>::max(); },
       std::string(LENGTH_UNKNOWN)},
      {"length 1e300", [](Json& r) { r["duration_ms"] = 1e300; }, std::string(LENGTH_UNKNOWN)},
      {"length a string", [](Json& r) { r["duration_ms"] = "60000"; }, std::string(LENGTH_UNKNOWN)},
      {"no length", [](Json& r) { r.erase("duration_ms"); }, std::string(LENGTH_UNKNOWN)},
  };
  for (const auto& row : rows) {
    Json r = record();
    // The change is made after the round trip in record(), so the value keeps the C++ type
    // assigned here: 86'400'000 is a signed integer, not what the parser would have chosen. Both
    // kinds of integer have to be accepted.
    row.change(r);
    auto b = media_facts_body(r, 3, 1);
    if (row.reason.empty()) {
      EXPECT_TRUE(b) << row.name << ": " << (b ? "" : b.error());
    } else {
      // This must stop the test, since the next line asks for an error that a successful result
      // does not hold.
      ASSERT_FALSE(b) << row.name;
      EXPECT_EQ(b.error(), row.reason) << row.name;
    }
  }
  // A record that is not an object at all is refused like the others instead of raising an error
  // on the first lookup.
  EXPECT_FALSE(media_facts_body(Json::array(), 3, 1));
}

TEST(MediaFactsBody, StatusWordsAndMedia) {
  // Each track stands for one way to its status word. The two with good data belong to media the
  // file is said not to have, the skipped one carries a reason, and "OK" in capitals is not a
  // status the builder knows.
  Json tracks{{"transcribe", ok(R"({"words":[]})")},
              {"prosody", Json{{"status", "skipped"}, {"reason", "the file has no audio"}}},
              {"audio_energy", Json{{"status", "failed"}}},
              {"semantics", Json{{"status", "OK"}}},
              {"shots", ok(R"({"boundaries":[]})")}};
  Json r = record(tracks);
  r["has_audio"] = false;
  r["has_video"] = "yes";  // not a boolean: no picture
  const Json b = body(r);
  // Good data is not enough: with has_audio false the words are withheld and the track reads as
  // skipped.
  EXPECT_EQ(b["tracks"]["transcribe"], (Json{{"status", "skipped"}}));
  // The whole object is compared, so the stored reason must not be passed on in the body.
  EXPECT_EQ(b["tracks"]["prosody"], (Json{{"status", "skipped"}}));
  // A failure stays a failure even though the file has no audio; missing media turns "ok" into
  // "skipped" and does not cover up a failed track.
  EXPECT_EQ(b["tracks"]["audio_energy"], (Json{{"status", "failed"}}));
  // An unknown status word is taken as a failure, not as a success or a skip.
  EXPECT_EQ(b["tracks"]["semantics"], (Json{{"status", "failed"}}));
  // The picture flag was the text "yes", which counts as false, so the shots are skipped; the flag
  // itself is written to the body as a real boolean.
  EXPECT_EQ(b["tracks"]["shots"], (Json{{"status", "skipped"}}));
  EXPECT_EQ(b["has_audio"], false);
  EXPECT_EQ(b["has_video"], false);
  // A record's own analyzer version wins; a missing one comes from this build.
  Json with_versions = record();
  // A version is taken from the record only if it is text. The number 4 is passed over, and shots
  // gets a string from this build, like the names that the record does not mention.
  with_versions["analyzers"] = Json{{"transcribe", "tx-9"}, {"shots", 4}};
  const Json v = body(with_versions)["analyzers"];
  EXPECT_EQ(v["transcribe"], "tx-9");
  EXPECT_TRUE(v["shots"].is_string());
  // Five names come out although the record gave two, one for each of the tracks used in this
  // test.
  EXPECT_EQ(v.size(), 5u);
}

TEST(MediaFactsBody, WordsAndTopicsTable) {
  const std::string combining = "e\u0301";  // two scalar values
  const std::string emoji = "\U0001F3AC";   // one scalar value, four bytes
  // The blanks in front are trimmed before the text is cut. Cutting first would spend three of the
  // 64 characters on them and leave 61 letters instead of 64.
  const std::string long_text = "   " + std::string(100, 'a');
  // 63 letters then an accent: the cut after 64 scalar values keeps the accent, drops what follows.
  const std::string at_cut = std::string(63, 'b') + combining + "zz";
  // The limit counts scalar values and not bytes: 63 letters and one four-byte emoji make 64 and
  // are kept whole at 67 bytes, while the second emoji is dropped.
  const std::string emoji_cut = std::string(63, 'c') + emoji + emoji;
  // With a length of 60'000 ms a word may start up to 61'000. A bad start drops the word, while a
  // bad end is repaired: it is raised to the start if it lies before it and lowered to 61'000 if
  // it lies beyond. An id has to be text of 1 to 32 bytes, so the empty, the numeric and the
  // 33-byte ones go.
  Json words = Json::array({
      Json{{"id", "w1"}, {"text", long_text}, {"start_ms", 0}, {"end_ms", 100}},
      Json{{"id", "w2"}, {"text", " \t "}, {"start_ms", 10}, {"end_ms", 20}},         // blank: dropped
      Json{{"id", "w3"}, {"text", "back"}, {"start_ms", 500.5}, {"end_ms", 100}},     // end before start
      Json{{"id", "w4"}, {"text", "late"}, {"start_ms", 60'500}, {"end_ms", 1e300}},  // ends past L
      Json{{"id", "w5"}, {"text", "far"}, {"start_ms", 1e300}, {"end_ms", 1e300}},    // starts past L
      Json{{"id", "w6"}, {"text", "neg"}, {"start_ms", -1e300}, {"end_ms", 5}},       // before 0
      Json{{"id", "w7"}, {"text", "zero"}, {"start_ms", -0.0}, {"end_ms", 5}},        // -0 is 0
      Json{{"id", "w8"}, {"text", "str"}, {"start_ms", "5"}, {"end_ms", 6}},          // a string
      Json{{"id", std::string(33, 'i')}, {"text", "long id"}, {"start_ms", 5}, {"end_ms", 6}},
      Json{{"id", ""}, {"text", "no id"}, {"start_ms", 5}, {"end_ms", 6}},
      Json{{"id", 9}, {"text", "number id"}, {"start_ms", 5}, {"end_ms", 6}},
      Json{{"id", "w9"}, {"text", at_cut}, {"start_ms", 7}, {"end_ms", 8}},
      Json{{"id", "w10"}, {"text", emoji_cut}, {"start_ms", 9}, {"end_ms", std::numeric_limits<std::uint64_t>::max()}},
      Json("not a word"),
  });
  // A topic survives if its sentence number is in range, its start is a usable time and its word
  // was kept. The second row names w2, which is dropped for its blank text, so the topics have to
  // be filtered after the words.
  Json topics = Json::array({
      Json{{"sentence", 0}, {"word_id", "w1"}, {"start_ms", 0}},
      Json{{"sentence", 1}, {"word_id", "w2"}, {"start_ms", 10}},        // a word not kept
      Json{{"sentence", 120'001}, {"word_id", "w3"}, {"start_ms", 10}},  // past the sentence bound
      Json{{"sentence", -1}, {"word_id", "w3"}, {"start_ms", 10}},
      Json{{"sentence", 2}, {"word_id", "w4"}, {"start_ms", 1e300}},
      Json{{"sentence", 3}, {"word_id", "w9"}, {"start_ms", 7.0}},
  });
  // The topics sit beside the track's data and not inside it, which is why semantics is written
  // out here instead of using ok().
  Json tracks{{"transcribe", ok(Json{{"words", words}}.dump())},
              {"semantics", Json{{"status", "ok"}, {"data", Json::object()}, {"topics", topics}}}};
  const Json b = body(record(tracks));
  const Json& kept = b["tracks"]["transcribe"]["words"];
  std::vector<std::string> ids;
  for (const auto& w : kept) ids.push_back(w["id"]);
  // The kept words stay in the order they were given. The checks below go by position in this
  // list, so index 4 is w9 and index 5 is w10.
  EXPECT_EQ(ids, (std::vector<std::string>{"w1", "w3", "w4", "w7", "w9", "w10"}));
  EXPECT_EQ(kept[0]["text"], std::string(64, 'a'));
  EXPECT_EQ(kept[1]["start_ms"], 500.5);
  // The end was 100, before the start of 500.5. It is raised to the start, leaving a word of no
  // length instead of a negative one.
  EXPECT_EQ(kept[1]["end_ms"], 500.5);
  EXPECT_EQ(kept[2]["end_ms"], 61'000.0);
  // The 64th scalar value is the plain e; the combining accent is the 65th and is cut off with the
  // rest.
  EXPECT_EQ(kept[4]["text"], std::string(63, 'b') + "e");
  EXPECT_EQ(kept[5]["text"], std::string(63, 'c') + emoji);
  // The largest unsigned integer has to be brought down to the bound as a large number. Read as
  // signed it would wrap to -1 and look like an end before the start.
  EXPECT_EQ(kept[5]["end_ms"], 61'000.0);
  // Json equality takes 0 and 0.0 as the same number, so the comparisons above cannot show that
  // times are written as floats. The written text can.
  const std::string text = *body_text(b);
  EXPECT_NE(text.find(R"("start_ms":0.0,"text")"), std::string::npos) << "times are floats, -0 among them";
  EXPECT_EQ(b["tracks"]["semantics"]["topics"],
            parse(R"([{"sentence":0,"word_id":"w1","start_ms":0.0},{"sentence":3,"word_id":"w9","start_ms":7.0}])"));

  // Semantics without kept words to tie to, or without topics, is "failed".
  Json failed_words = tracks;
  // The semantics track itself is still "ok" with good topics here; it fails because there are no
  // kept words for them to point at.
  failed_words["transcribe"] = Json{{"status", "failed"}};
  EXPECT_EQ(body(record(failed_words))["tracks"]["semantics"], (Json{{"status", "failed"}}));
  Json no_topics = tracks;
  no_topics["semantics"].erase("topics");
  EXPECT_EQ(body(record(no_topics))["tracks"]["semantics"], (Json{{"status", "failed"}}));
}

TEST(MediaFactsBody, ListsAreBoundedByTheFilesLength) {
  // A million words (near the most a stored record's 64 MiB holds), and ten thousand boundaries,
  // reactions and onsets, over a 2-second file. Each list is its element as a stored record's text
  // reads, repeated: the very value reading the whole text gives, without lexing 46 MB of it in a
  // sanitized build.
  auto repeated = [](const std::string& one, std::size_t n) {
    // The element is parsed once and then copied into the list's own vector, so the cost is
    // copying and not parsing.
    Json list = Json::array();
    list.get_ref<Json::array_t&>().assign(n, parse(one));
    return list;
  };
  // The empty data objects come first so that the long lists can be put straight into place,
  // without ever writing them out as text.
  Json tracks = parse(
      R"({"transcribe":{"status":"ok","data":{}},"shots":{"status":"ok","data":{}},"prosody":{"status":"ok","data":{}},)"
      R"("audio_energy":{"status":"ok","data":{}}})");
  tracks["transcribe"]["data"]["words"] = repeated(R"({"id":"w","text":"x","start_ms":1,"end_ms":2})", 1'000'000);
  tracks["shots"]["data"]["boundaries"] = repeated(R"({"t_ms":1})", 10'000);
  tracks["prosody"]["data"]["reactions"] = repeated(R"({"t_ms":1,"kind":"applause","conf":0.5})", 10'000);
  tracks["audio_energy"]["data"]["onsets"] = repeated("0.001", 10'000);
  // The record is made with no tracks and they are moved in afterwards. Passing them to record()
  // would send the million words through its dump and parse, the very cost this test avoids.
  Json r = record(Json::object(), 2000);
  r["tracks"] = std::move(tracks);
  const Json b = body(r);
  // The million words share the id "w", so the count also shows that repeated ids are not merged:
  // the first twenty are kept as they come.
  EXPECT_EQ(b["tracks"]["transcribe"]["words"].size(), 20u);  // ceil(2 x 5) + 10
  // Shots, reactions and onsets each started with ten thousand entries and end with different
  // counts, so each list has its own bound for the same two seconds.
  EXPECT_EQ(b["tracks"]["shots"]["boundaries"].size(), 130u);
  EXPECT_EQ(b["tracks"]["prosody"]["reactions"].size(), 14u);
  EXPECT_EQ(b["tracks"]["audio_energy"]["onsets_ms"].size(), 50u);
}

TEST(MediaFactsBody, EnergyReactionsAndShotsTable) {
  // Stored onsets and highlights are in seconds and the body gives milliseconds. Scores and
  // confidences are held to 0 to 1, so 1.7 becomes 1 and -2 becomes 0, but a confidence written as
  // text drops its entry. The unknown kind "laugh" is dropped as well. A highlight that ends
  // before it starts is dropped, unlike a word, whose end is repaired.
  Json tracks{
      {"audio_energy", ok(R"({"onsets":[0.1,0.2,0.3,0.4,0.5,-0.1,1e300,"0.6"],"energy":[0.5,1.5,-1],"hop_seconds":0.1,
                              "highlights":[{"start":1.0,"end":2.0,"score":1.7},{"start":3,"end":2,"score":0.5},
                                            {"start":-1,"end":2,"score":0.5},{"start":59.9,"end":1e300,"score":-3},
                                            {"start":"1","end":2,"score":0.5}]})")},
      {"prosody", ok(R"({"reactions":[{"t_ms":5,"kind":"laugh","conf":1},{"t_ms":6,"kind":"laughter","conf":1.7},
                                      {"t_ms":7,"kind":"gasp","conf":"1"},{"t_ms":-1e300,"kind":"gasp","conf":0.5},
                                      {"t_ms":8,"kind":"booing","conf":-2}]})")},
      {"shots",
       ok(R"({"boundaries":[{"t_ms":0},{"t_ms":61000},{"t_ms":61000.5},{"t_ms":1e300},{"t_ms":null},{"t_ms":-0.0}]})")}};
  const Json r = record(tracks);
  const Json b = body(r, 2, 2);
  const Json& e = b["tracks"]["audio_energy"];
  // The unusable onsets leave 100, 200, 300, 400 and 500 ms, and a stride of 2 keeps the first,
  // third and fifth.
  EXPECT_EQ(e["onsets_ms"], parse("[100.0,300.0,500.0]"));
  // A stride of 0 keeps every onset, the same as 1; used as a divisor unchanged it would be a
  // division by zero.
  EXPECT_EQ(body(r, 2, 0)["tracks"]["audio_energy"]["onsets_ms"], parse("[100.0,200.0,300.0,400.0,500.0]"));
  // The three samples average to one third, rounded to 0.33 by the two places asked for. The
  // second value is a bin that no sample falls in.
  EXPECT_EQ(e["loudness"], parse(R"({"step_ms":250,"values":[0.33,0.0]})"));
  EXPECT_EQ(
      e["highlights"],
      parse(R"([{"start_ms":1000.0,"end_ms":2000.0,"score":1.0},{"start_ms":59900.0,"end_ms":61000.0,"score":0.0}])"));
  EXPECT_EQ(b["tracks"]["prosody"]["reactions"],
            parse(R"([{"t_ms":6.0,"kind":"laughter","conf":1.0},{"t_ms":8.0,"kind":"booing","conf":0.0}])"));
  // The last accepted time is 61'000 ms, one second past the length, and half a millisecond more
  // is refused. The -0.0 here compares equal to 0.0, so this line does not settle which of the two
  // is written.
  EXPECT_EQ(b["tracks"]["shots"]["boundaries"], parse(R"([{"t_ms":0.0},{"t_ms":61000.0},{"t_ms":-0.0}])"));
  const std::string text = *body_text(b);
  // The text is searched because a comparison of values would accept 0 for 0.0. The length and the
  // schema are the other way round and must stay integers, without a decimal point.
  EXPECT_NE(text.find(R"("loudness":{"step_ms":250,"values":[0.33,0.0]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("duration_ms":60000,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("schema":1,)"), std::string::npos) << text;
}

TEST(LoudnessValues, BinsTable) {
  struct Row {
    std::vector<double> energy;
    std::int64_t duration;
    double hop;
    std::vector<double> want;
  };
  // Values are averaged over bins of 250 ms as they stand: 0.5, 1.5 and -1 give 1/3. At a hop of
  // 0.1 s these samples cover 300 ms, which takes two bins, and the second gets no sample and
  // reads 0. A hop of zero or less gives no values at all. The cap for 250 ms is one bin and four
  // more, so 100 samples give 5 values, and for 1000 ms it is 8.
  const Row rows[] = {
      {{0.5, 1.5, -1}, 1, 0.1, {1.0 / 3, 0.0}},
      {{0.5, 1.5, -1}, 86'400'000, 0.1, {1.0 / 3, 0.0}},
      {{}, 1000, 0.5, {}},
      {{1}, 1000, 0, {}},
      {{1}, 1000, -1, {}},
      {{0.2, 0.4, 0.6, 0.8}, 1000, 0.25, {0.2, 0.4, 0.6, 0.8}},
      // Bins stop at the file's length plus four.
      {std::vector<double>(100, 0.5), 250, 0.25, {0.5, 0.5, 0.5, 0.5, 0.5}},
      // A hop far beyond any length puts every sample past the first in a bin that does not exist.
      {{0.5, 0.7}, 1000, 1e300, {0.5, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    auto got = loudness_values(row.energy, row.duration, row.hop);
    // The sizes must agree before the loop, which indexes the expected values by the positions of
    // the actual ones.
    ASSERT_EQ(got.size(), row.want.size()) << row.duration << " " << row.hop;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], row.want[i]) << i;
  }
}

TEST(MeasuredBody, BlocksAndLimits) {
  // Twenty spans, more than the limit of 6 used below, each with a key the body does not pass on
  // and a frame count that is kept in some blocks and dropped in others.
  std::string spans = "[";
  for (int i = 0; i < 20; ++i)
    spans += std::string(i ? "," : "") + R"({"t0_ms":)" + std::to_string(i) + R"(,"t1_ms":1,"frames":3,"junk":1})";
  spans += "]";
  std::string channels = "[";
  // Seventy channels, each with the twenty silent spans. This shows two limits apart: the channels
  // stop at their own 64, while the spans inside each follow the limit passed in.
  for (int i = 0; i < 70; ++i)
    channels +=
        std::string(i ? "," : "") + R"({"channel":)" + std::to_string(i) + R"(,"rms_db":-20.5,"silent":)" + spans + "}";
  channels += "]";
  std::string text_items = "[";
  // Eleven items, of which the third has no "s" and so no text to take. It tells a limit on the
  // items kept from a limit on the items looked at.
  for (int i = 1; i <= 11; ++i)
    text_items +=
        std::string(i > 1 ? "," : "") + (i == 3 ? R"({"t":"x"})" : R"({"s":"t)" + std::to_string(i) + R"("})");
  text_items += "]";
  // One hundred and nineteen letters and two accented ones make 121 characters in 123 bytes. The
  // cut at 120 characters has to fall between the two accents and not inside one.
  const std::string long_s = std::string(119, 'x') + "\u00e9\u00e9";
  // Wrong types are mixed with good data: the bars flag is the text "true", one face count is 1.0,
  // and a shot has a null time. The failed sonoprobe has data but must give no block.
  Json tracks{
      {"conform_facts", ok(R"({"audio":{"channels":)" + channels + R"(},"rate":{"real_fps":25}})")},
      {"picture_facts", ok(R"({"black":{"spans":)" + spans + R"(},"crop":{"bars":"true","w":1},"frame":{"w":64}})")},
      {"motion_facts",
       ok(R"({"frozen":{"spans":)" + spans +
          R"(},"shots":[{"i":0,"t0_ms":null,"tone":"warm","colours":[{"name":"red","hex":"#f00","share":0.5,"x":1}]},{"i":1},{"i":2},{"i":3},{"i":4},{"i":5},{"i":6},{"i":7}]})")},
      {"sonoprobe", Json{{"status", "failed"}, {"data", Json::object()}}},
      {"pixelprobe",
       ok(R"({"spans":[{"t0_ms":0,"t1_ms":1,"faces_min":0,"text":[]},{"t0_ms":1,"t1_ms":2,"faces_min":1.0,"text":[]},
                                     {"t0_ms":2,"t1_ms":3,"faces_min":0,"text":)" +
          text_items + R"(},
                                     {"t0_ms":3,"t1_ms":4,"faces_min":2,"text":[{"s":")" +
          long_s + R"("}]}]})")},
  };
  const Json b = measured_body(record(tracks), 6);
  EXPECT_EQ(b["kind"], "measured_reading");
  EXPECT_EQ(b["source_sha256"], SHA);
  EXPECT_FALSE(b["tracks"].contains("sonoprobe"));
  const Json& conform = b["tracks"]["conform_facts"]["data"];
  EXPECT_EQ(conform["channels"].size(), 64u) << "64 channels whatever the limit";
  EXPECT_EQ(conform["channels"][0]["silent"].size(), 6u);
  // The silent spans keep their two times alone, though the source also had a frame count. The
  // frozen spans below are made from the same text and do keep it.
  EXPECT_EQ(conform["channels"][0]["silent"][0], parse(R"({"t0_ms":0,"t1_ms":1})"));
  // A value that the source does not have is still present as null, so a reader finds the same
  // keys whatever was measured.
  EXPECT_TRUE(conform["colour"].is_null());
  EXPECT_TRUE(conform["pick"].is_null());
  EXPECT_TRUE(conform["audio_minus_video_ms"].is_null());
  const Json& picture = b["tracks"]["picture_facts"]["data"];
  EXPECT_TRUE(picture["bars"].is_null()) << "bars only when the flag is the boolean true";
  EXPECT_EQ(picture["black"].size(), 6u);
  const Json& motion = b["tracks"]["motion_facts"]["data"];
  EXPECT_EQ(motion["shots"].size(), 6u);
  // The null time is left out of the shot altogether instead of being passed on as null, and the
  // unknown key "x" is removed from its colour.
  EXPECT_EQ(motion["shots"][0], parse(R"({"i":0,"tone":"warm","colours":[{"name":"red","hex":"#f00","share":0.5}]})"));
  EXPECT_EQ(motion["frozen"][0], parse(R"({"t0_ms":0,"t1_ms":1,"frames":3})"));
  EXPECT_TRUE(motion["settles_ms"].is_null());
  // The camera gives an empty list where settles_ms and duplicates give null. Readers may tell
  // these apart, so one should not be changed into the other.
  EXPECT_EQ(motion["camera"], Json::array());
  EXPECT_TRUE(motion["duplicates"].is_null());
  const Json& pixel = b["tracks"]["pixelprobe"]["data"]["spans"];
  // Four spans went in. The first has neither faces nor text, and the second has 1.0 faces, which
  // does not count as an integer; both are dropped. The checks below index the two left, so this
  // one has to stop the test.
  ASSERT_EQ(pixel.size(), 2u) << pixel.dump();
  // Eight texts are kept out of eleven. The item without text does not use up a place, so the list
  // runs on to t9 instead of ending at t8.
  EXPECT_EQ(pixel[0]["text"], parse(R"(["t1","t2","t4","t5","t6","t7","t8","t9"])"));
  EXPECT_EQ(pixel[1]["text"][0], std::string(119, 'x') + "\u00e9");
  EXPECT_TRUE(b["tracks"]["conform_facts"]["stamp"].is_object());

  // With limit 1 only the first pixelprobe span with faces or text is taken.
  EXPECT_EQ(measured_body(record(tracks), 1)["tracks"]["pixelprobe"]["data"]["spans"].size(), 1u);
  // A record's own calibration stamps its blocks; without one the built-in table does.
  Json own = record(tracks);
  // The record's calibration has no grids, so its blocks must be stamped as not calibrated.
  // Falling back on the built-in table grid by grid would mix two calibrations under one version
  // name.
  own["calibration"] = parse(R"({"calibration_version":"cal-test","grids":{}})");
  EXPECT_EQ(measured_body(own, 6)["calibration_version"], "cal-test");
  EXPECT_EQ(measured_body(own, 6)["tracks"]["picture_facts"]["stamp"]["grid"]["black.spans"]["calibrated"], false);
  // A track that failed leaves no block, and the body is still built around an empty object; the
  // outbox test relies on that for its second part.
  Json all_failed = record(Json{{"shots", Json{{"status", "failed"}}}});
  EXPECT_EQ(measured_body(all_failed, 400)["tracks"], Json::object());
}

// ---- the ladder ----

// Six hours of words (room for every word) with optional loudness values of three places and
// optional onsets.
Json words_record(int count, bool with_loudness, bool with_onsets) {
  // The words start 400 ms apart and last 300 ms. The largest use, 26'000 words, ends before
  // 10'400'000 ms, well inside the 21'600'000 ms of the file, so no word is dropped for its time.
  Json words = Json::array();
  for (int i = 0; i < count; ++i)
    words.push_back(
        Json{{"id", "w" + std::to_string(i)}, {"text", "a"}, {"start_ms", i * 400}, {"end_ms", i * 400 + 300}});
  Json energy = Json::array(), onsets = Json::array();
  // With a hop of 0.25 s each sample has a 250 ms bin to itself, so 0.123 comes out unaveraged
  // with its three decimals. Rounding to fewer places then visibly shortens the text.
  if (with_loudness)
    for (int i = 0; i < 4000; ++i) energy.push_back(0.123);
  // The extra 0.0005 s puts half a millisecond on each onset, such as 250.5 ms for the second.
  // Halving this list is what the later steps of the ladder do.
  if (with_onsets)
    for (int i = 0; i < 4000; ++i) onsets.push_back(i * 0.25 + 0.0005);
  return record(
      Json{{"transcribe", Json{{"status", "ok"}, {"data", Json{{"words", words}}}}},
           {"audio_energy",
            Json{{"status", "ok"}, {"data", Json{{"energy", energy}, {"onsets", onsets}, {"hop_seconds", 0.25}}}}}},
      21'600'000);
}

// Neither result is checked before it is used, so the record passed in has to be one the builder
// accepts.
std::size_t step_size(const Json& r, std::int32_t places, std::uint64_t stride) {
  return body_text(*media_facts_body(r, places, stride))->size();
}

// A record whose step-1 body text is exactly `target` bytes: words padded one character at a
// time (each ASCII character adds one byte).
Json sized_record(std::size_t target) {
  // Loudness is included because the ladder's next step shortens it; with words alone the text
  // could not be brought back under the limit by one byte more.
  Json r = words_record(26'000, true, false);
  std::size_t size = step_size(r, 3, 1);
  EXPECT_LE(size, target);
  auto& list = r["tracks"]["transcribe"]["data"]["words"];
  // A text may grow from 1 to 64 characters, the most the builder keeps, so each word takes up to
  // 63 bytes. A gap of 150 bytes is filled as 63, 63 and 24. Padding further than 64 would be cut
  // again and add nothing.
  for (std::size_t i = 0; size < target && i < list.size(); ++i) {
    const std::size_t add = std::min<std::size_t>(target - size, 63);
    list[i]["text"] = std::string(1 + add, 'a');
    size += add;
  }
  // The running size is arithmetic; this builds the body again and confirms that the arithmetic
  // matches the real text.
  EXPECT_EQ(step_size(r, 3, 1), target);
  return r;
}

TEST(Ladder, TwoMillionBytesFitAndOneMoreTakesTheNextStep) {
  Json r = sized_record(2'000'000);
  {
    auto fit = fit_media_facts(r);
    ASSERT_TRUE(fit) << fit.error();
    // The limit is inclusive: a text of exactly two million bytes goes out unreduced and without a
    // note.
    EXPECT_EQ(fit->text.size(), 2'000'000u);
    EXPECT_TRUE(fit->notes.empty());
  }
  auto& words = r["tracks"]["transcribe"]["data"]["words"];
  // The extra letter has to go to a word shorter than 64 characters. On a full word it would be
  // cut off by the builder and the size would not change.
  for (auto& w : words)
    if (w["text"].get_ref<const std::string&>().size() < 64) {
      w["text"] = w["text"].get<std::string>() + "a";
      break;
    }
  // Confirms that the record is really one byte over before the ladder is blamed for what follows.
  ASSERT_EQ(step_size(r, 3, 1), 2'000'001u);
  auto fit = fit_media_facts(r);
  ASSERT_TRUE(fit) << fit.error();
  // One step is enough: about 4'000 loudness values lose a character each, 0.123 to 0.12, far more
  // than the single byte needed. The ladder stops there and adds no further notes.
  EXPECT_EQ(fit->notes, (std::vector<std::string>{"loudness to two places"}));
  EXPECT_LT(fit->text.size(), 2'000'000u);
}

TEST(Ladder, NotesAccumulateAndWhatNeverFitsIsUnsendable) {
  // Nothing to reduce: every step is as long, so a bound one byte short is never met.
  const Json plain = words_record(20, false, false);
  // The record has neither loudness nor onsets, so the steps that shorten those change nothing and
  // the ladder runs to its end.
  auto never = fit_media_facts(plain, step_size(plain, 3, 1) - 1);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), TOO_LONG);
  // Fits only at the last step: the five notes in ladder order; a byte less and none fits.
  const Json onsets = words_record(20, true, true);
  const std::size_t last = step_size(onsets, 1, 8);
  // The bound is set to the size of the last step, so that step must be shorter than the one
  // before it. If they were equal the ladder would stop earlier and the notes below would be one
  // short.
  ASSERT_LT(last, step_size(onsets, 1, 4));
  auto fit = fit_media_facts(onsets, last);
  ASSERT_TRUE(fit) << fit.error();
  // Notes are added at each step and earlier ones are kept, even where a later step replaces the
  // effect of an earlier one: both loudness notes and all three onset notes remain.
  EXPECT_EQ(fit->notes, (std::vector<std::string>{"loudness to two places", "loudness to one place",
                                                  "every second onset", "every fourth onset", "every eighth onset"}));
  EXPECT_EQ(fit->text.size(), last);
  auto none = fit_media_facts(onsets, last - 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), TOO_LONG);
  // The builder's own reason for this record would be the unknown length. The ladder reports one
  // common reason for a missing length and for bad ids, which is also what the outbox shows.
  auto failed = fit_media_facts(record(Json::object(), 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), NO_LENGTH_OR_IDS);
}

TEST(Ladder, MeasuredHalvesDownToSixWhateverTheSize) {
  std::string spans = "[";
  // Five hundred spans are more than the first limit of 400, so the list is already cut when no
  // step has been taken.
  for (int i = 0; i < 500; ++i) spans += std::string(i ? "," : "") + R"({"t0_ms":1.5,"t1_ms":2.5})";
  spans += "]";
  const Json r = record(Json{{"picture_facts", ok(R"({"black":{"spans":)" + spans + "}}")}});
  auto whole = fit_measured(r);
  ASSERT_TRUE(whole);
  // The cut from 500 to 400 is not noted; a note appears when the size forces a lower limit.
  EXPECT_TRUE(whole->notes.empty());
  EXPECT_EQ(whole->body["tracks"]["picture_facts"]["data"]["black"].size(), 400u);
  // No body fits in one byte, yet an answer still comes back at the lowest limit. Unlike the media
  // facts ladder, this one has no refusal, so a caller cannot take its success to mean that the
  // text fits.
  auto tight = fit_measured(r, 1);
  ASSERT_TRUE(tight);
  // One note with the final limit replaces those of the steps between, where the other ladder
  // lists each step.
  EXPECT_EQ(tight->notes, (std::vector<std::string>{"lists kept to their first 6"}));
  EXPECT_EQ(tight->body["tracks"]["picture_facts"]["data"]["black"].size(), 6u);
  // The limits run 400, 200, 100, 50 and 25. The bound is the exact size at 25, which the longer
  // list of 50 exceeds, so the halving must stop right there.
  const std::size_t at25 = body_text(measured_body(r, 25))->size();
  auto mid = fit_measured(r, at25);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->notes, (std::vector<std::string>{"lists kept to their first 25"}));
}

// ---- the outbox and the ledger ----

struct Stored {
  // Each test has its own folder, so records and ledgers of one test are not seen by another.
  // Paths taken from it are good for as long as this object lives.
  testkit::TempDir dir;
  fs::path data() const { return dir.path() / "data"; }
  void write(const Json& r, const std::string& project = "p1", const std::string& media = "m1") const {
    // The place comes from the same function the facts code offers, so the outbox looks for the
    // record where this puts it, and a change of layout needs no change here.
    const fs::path path = facts::facts_path(data(), project, media);
    fs::create_directories(path.parent_path());
    testkit::write_file(path, r.dump());
  }
};

TEST(Outbox, PartsHashesAndTheWriterAgainstPython) {
  Stored s;
  // Values whose text differs between careless writers: 0.1, 1e-07, 1e21, 1500.0, -0.0, non-ASCII.
  Json tracks{{"transcribe", ok(R"({"words":[{"id":"w1","text":"  Grüße, 東京 🎬 ","start_ms":1500,"end_ms":1500.0},
                                              {"id":"w2","text":"zero","start_ms":-0.0,"end_ms":0.1}]})")},
              {"prosody", ok(R"({"reactions":[{"t_ms":0.1,"kind":"gasp","conf":1e-07}]})")},
              {"conform_facts", ok(R"({"rate":{"real_fps":0.1,"declared_fps":1e21,"gap":1e-07,"z":-0.0,"w":1500.0,
                                       "label":"ça \"va\" \\ \u0001"}})")}};
  // The conform track brings the second part into being; with the speech tracks alone it would
  // hold no measured block to compare.
  s.write(record(tracks));
  const Json answer = outbox(s.data(), "p1", "m1");
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["source_sha256"], SHA);
  ASSERT_EQ(answer["parts"].size(), 2u);
  EXPECT_EQ(answer["parts"][0]["id"], "media_facts");
  EXPECT_EQ(answer["parts"][1]["id"], "measured");
  // The measured part names something it waits for and the media facts part has null there, so the
  // two are told apart by this field, not by the route, which is the same for both.
  EXPECT_EQ(answer["parts"][1]["waits_for"], "media_facts_schema_2");
  EXPECT_TRUE(answer["parts"][0]["waits_for"].is_null());
  for (const auto& part : answer["parts"]) {
    EXPECT_EQ(part["route"], "media_facts");
    EXPECT_EQ(part["sent"], false);
    EXPECT_TRUE(part["unsendable"].is_null());
    // python reads the body as we hand it over (insertion order, not sorted) and writes it again.
    const fs::path in = s.dir.path() / "body.json";
    // The file goes beside the data folder and not into it, so it cannot be taken for a stored
    // record or a ledger.
    testkit::write_file(in, core::dump_compact(part["body"]));
    // Python must be on the machine. It sorts the keys, writes no blanks and leaves non-ASCII
    // characters as they are; these choices define the text that the hash is taken over, so
    // body_text has to follow each of them, down to how 1e21 and -0.0 are written.
    auto py = testkit::run({"python3", "-c",
                            "import json,sys,hashlib\n"
                            "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                            "t=json.dumps(d,sort_keys=True,separators=(',',':'),ensure_ascii=False).encode('utf-8')\n"
                            "print(len(t), hashlib.sha256(t).hexdigest())",
                            in.string()});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    // The byte count and the hash are compared together. The count is of UTF-8 bytes, not
    // characters, so the accented and Japanese text would show a mistake there first.
    EXPECT_EQ(py.out, part["bytes"].dump() + " " + part["sha256"].get<std::string>() + "\n") << part["id"];
  }
}

TEST(Outbox, NoRecordAndOnePartRows) {
  Stored s;
  // A missing record gives null and not an answer with empty parts, so callers can tell "nothing
  // stored" from "nothing to send".
  EXPECT_TRUE(outbox(s.data(), "p1", "m1").is_null());
  Json schema2 = record();
  // Just the schema differs from a good record. Another version is treated as no record, not read
  // as far as it happens to fit.
  schema2["schema"] = 2;
  s.write(schema2);
  EXPECT_TRUE(outbox(s.data(), "p1", "m1").is_null());
  // Nesting past the reader's bound: no record.
  s.write(Json{{"schema", 1}, {"deep", testkit::nested(core::MAX_JSON_DEPTH + 5)}});
  EXPECT_TRUE(outbox(s.data(), "p1", "m1").is_null());
  // tracks {} or missing: the media facts part alone.
  s.write(record());
  EXPECT_EQ(outbox(s.data(), "p1", "m1")["parts"].size(), 1u);
  Json none = record();
  none.erase("tracks");
  s.write(none);
  EXPECT_EQ(outbox(s.data(), "p1", "m1")["parts"].size(), 1u);
  // The builder fails beside a measured part.
  Json no_length = record(Json{{"shots", Json{{"status", "failed"}}}});
  no_length.erase("duration_ms");
  s.write(no_length);
  const Json a = outbox(s.data(), "p1", "m1");
  ASSERT_EQ(a["parts"].size(), 2u);
  // A part that cannot be built stays in the list with its reason, so the second part keeps its
  // place; its size is 0 and its hash and body are null.
  EXPECT_EQ(a["parts"][0]["unsendable"], NO_LENGTH_OR_IDS);
  EXPECT_EQ(a["parts"][0]["bytes"], 0);
  EXPECT_TRUE(a["parts"][0]["sha256"].is_null());
  EXPECT_TRUE(a["parts"][0]["body"].is_null());
  EXPECT_EQ(a["parts"][0]["summarised"], Json::array());
  EXPECT_EQ(a["parts"][1]["body"]["tracks"], Json::object());
}

TEST(Ledger, SentThenOutboxAndRefusals) {
  Stored s;
  s.write(record(Json{{"shots", ok(R"({"boundaries":[{"t_ms":5}]})")}}));
  const Json before = outbox(s.data(), "p1", "m1");
  const std::string hash = before["parts"][0]["sha256"];
  struct Row {
    std::string part;
    std::string sha;
    bool ok;
  };
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The hash has to be 64 lower-case hex digits and the part name exact in case and without a
  // trailing blank. The good row comes last, so the state checked after the loop is its doing.
  const Row rows[] = {
      {"media_facts", upper, false},
      {"media_facts", hash.substr(1), false},
      {"Measured", hash, false},
      {"measured ", hash, false},
      {"", hash, false},
      {"media_facts", hash + "\n", false},
      {"media_facts", hash, true},
  };
  for (const auto& row : rows) {
    // One row's report does not depend on another's: a refusal is decided from the name and hash
    // given.
    auto r = mark_sent(s.data(), "p1", "m1", row.part, row.sha);
    EXPECT_EQ(static_cast<bool>(r), row.ok) << row.part << " " << row.sha;
    if (!r) {
      // A bad hash and an unknown part share one reason, so the caller learns that the report was
      // refused but not which of the two was at fault.
      EXPECT_EQ(r.error(), NO_SUCH_PART);
    }
  }
  const Json after = outbox(s.data(), "p1", "m1");
  // The part counts as sent because the recorded hash equals that of the body built now. The other
  // part has no entry and is untouched by this report.
  EXPECT_EQ(after["parts"][0]["sent"], true);
  EXPECT_EQ(after["parts"][1]["sent"], false);
  // Another well-formed hash is recorded, and the part reads as not sent.
  ASSERT_TRUE(mark_sent(s.data(), "p1", "m1", "media_facts", std::string(64, 'f')));
  EXPECT_EQ(outbox(s.data(), "p1", "m1")["parts"][0]["sent"], false);
  // The file is parsed directly here, not through read_ledger, so the form on disk is checked as
  // well as what the reader makes of it.
  const Json ledger = parse(testkit::read_file(ledger_path(s.data(), "p1", "m1")));
  EXPECT_EQ(ledger["schema"], 1);
  EXPECT_EQ(ledger["parts"]["media_facts"]["sha256"], std::string(64, 'f'));
  // The ledger sits in a sibling of the folder that holds the facts record, under one common
  // parent.
  EXPECT_EQ(ledger_path(s.data(), "p1", "m1").parent_path().parent_path(),
            facts::facts_path(s.data(), "p1", "m1").parent_path().parent_path());
}

TEST(Ledger, TwoReportsAtOnceAreBothKept) {
  Stored s;
  // Each round uses a media id of its own, so both threads start with no ledger. No facts record
  // is written in this test, which shows that a report can be kept without one.
  for (int round = 0; round < 20; ++round) {
    // Both hashes must be valid hex or the reports would be refused: letters run from a to f and
    // digits from 0 to 9. Round 7 uses b and 7, so a mix-up between the parts would be seen.
    const std::string a(64, static_cast<char>('a' + round % 6)), b(64, static_cast<char>('0' + round % 10));
    // Each report reads the ledger, adds its entry and writes it back. If the two were not held
    // apart, both could read the empty ledger and the later write would lose the earlier entry.
    // The captures by reference hold because both threads are joined before the round ends.
    std::thread one([&] { EXPECT_TRUE(mark_sent(s.data(), "p1", "m" + std::to_string(round), "media_facts", a)); });
    std::thread two([&] { EXPECT_TRUE(mark_sent(s.data(), "p1", "m" + std::to_string(round), "measured", b)); });
    one.join();
    two.join();
    const Json parts = read_ledger(ledger_path(s.data(), "p1", "m" + std::to_string(round)));
    EXPECT_EQ(parts["media_facts"]["sha256"], a) << round;
    EXPECT_EQ(parts["measured"]["sha256"], b) << round;
  }
}

// The ledger as something other than this program may have left it, edited in the text a report
// writes: what is read of it, and whether the outbox then counts the part as sent.
TEST(Ledger, AHostileLedgerReadsAsWrittenOrAsNothingSent) {
  Stored s;
  s.write(record(Json{{"shots", ok("{}")}}));
  const std::string hash = outbox(s.data(), "p1", "m1")["parts"][0]["sha256"];
  // The rows are edits of a ledger that the program wrote itself, so they differ from a good one
  // in the single point each is about.
  ASSERT_TRUE(mark_sent(s.data(), "p1", "m1", "media_facts", hash));
  const fs::path path = ledger_path(s.data(), "p1", "m1");
  const std::string good = testkit::read_file(path);
  // The edits search for exact pieces of the written text, so they depend on its compact form and
  // on "parts" being its first key. A change in how the ledger is written has to be followed here.
  const auto with = [&](const std::string& from, const std::string& to) { return testkit::replaced(good, from, to); };
  const std::string sha = R"("sha256":")" + hash + "\"";
  std::string upper_sha = R"("sha256":")";
  for (char c : hash) upper_sha += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_sha += "\"";
  const std::string parts = R"({"parts":{)";
  struct Row {
    std::string what;
    std::string text;
    // How many entries read_ledger returns, counted even if an entry is of no use: a numeric hash
    // still counts as one part read, though not as sent.
    std::size_t parts;  // read
    bool sent;
  };
  // A file that is broken as a whole reads as nothing, while a bad entry in a sound file merely
  // fails to match its hash. The schema value is not consulted, and unknown parts are kept beside
  // the known one. The rows that add "was" turn the old time into a second key's value, so the
  // text stays well-formed apart from the new number.
  const std::vector<Row> rows = {
      {"as written", good, 1, true},
      {"empty", "", 0, false},
      {"truncated", good.substr(0, good.size() - 1), 0, false},
      {"parts missing", R"({"schema":1})", 0, false},
      {"parts null", R"({"parts":null,"schema":1})", 0, false},
      {"the ledger in an array", "[" + good + "]", 0, false},
      {"the hash a number", with(sha, R"("sha256":5)"), 1, false},
      {"the hash upper case", with(sha, upper_sha), 1, false},
      {"the part a list", R"({"parts":{"media_facts":[")" + hash + R"("]},"schema":1})", 1, false},
      {"schema 2", with(R"("schema":1)", R"("schema":2)"), 1, true},
      {"schema as text", with(R"("schema":1)", R"("schema":"one")"), 1, true},
      {"an unknown part", with(parts, parts + R"("later":{"x":[1,{"y":null}]},)"), 2, true},
      {"sent_at_ms NaN", with(R"("sent_at_ms":)", R"("sent_at_ms":NaN,"was":)"), 0, false},
      {"sent_at_ms past a double", with(R"("sent_at_ms":)", R"("sent_at_ms":1e400,"was":)"), 0, false},
      {"nested 10,000 deep in an unknown part",
       with(parts, parts + R"("later":)" + std::string(10'000, '[') + std::string(10'000, ']') + ","), 0, false},
      // A key written twice, at the top, in the part, in another part: which was meant is a guess.
      {"parts twice", with(parts, R"({"parts":{"media_facts":{"sha256":"x"}},"parts":{)"), 0, false},
      {"the hash twice", with(sha, R"("sha256":"x",)" + sha), 0, false},
      {"a key twice in another part", with(parts, parts + R"("later":{"a":1,"a":2},)"), 0, false},
  };
  for (const auto& row : rows) {
    // The whole file is replaced for each row, so one row's damage does not carry over to the
    // next.
    testkit::write_file(path, row.text);
    EXPECT_EQ(read_ledger(path).size(), row.parts) << row.what;
    EXPECT_EQ(outbox(s.data(), "p1", "m1")["parts"][0]["sent"], row.sent) << row.what;
  }
}

TEST(Ledger, HostileLedgersReadEmptyAndNeverBlock) {
  Stored s;
  s.write(record(Json{{"shots", ok("{}")}}));
  const fs::path path = ledger_path(s.data(), "p1", "m1");
  // Nothing has been reported in this test yet, so the ledger's folder does not exist and the rows
  // could not create their files in it.
  fs::create_directories(path.parent_path());
  // These entries are good in themselves. The oversized file starts with them, so an empty result
  // there comes from the file's size and the zeros after them, not from bad entries.
  const std::string good_parts = R"({"media_facts":{"sha256":")" + std::string(64, 'a') + R"("}})";
  struct Row {
    std::string name;
    std::function<void()> make;
  };
  // The last checks are about files that are not ordinary ones. Opening a FIFO to read waits for a
  // writer, and /dev/zero has no end, so a plain read of either would hang; the deep nesting would
  // exhaust the stack of an unbounded recursive parser.
  const Row rows[] = {
      {"not JSON", [&] { testkit::write_file(path, "{\"parts\":"); }},
      {"parts an array", [&] { testkit::write_file(path, R"({"schema":1,"parts":[1,2]})"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directory(path); }},
      {"1 GiB",
       [&] {
         testkit::write_file(path, R"({"schema":1,"parts":)" + good_parts + "}");
         // Lengthening the file this way fills it with zero bytes without writing them, so it
         // claims 1 GiB while using little disk. Reading it whole would take that much memory.
         ASSERT_EQ(::truncate(path.c_str(), 1ll << 30), 0);
       }},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", path); }},
      {"deep nesting", [&] { testkit::write_file(path, std::string(300'000, '[')); }},
  };
  for (const auto& row : rows) {
    // The row before may have left a folder, a FIFO or a link, over which a plain write would fail
    // or hang. Removing a link takes away the link itself and leaves the device alone.
    fs::remove_all(path);
    row.make();
    // This is the stronger of the checks: the hash in the good entries does not match the body
    // anyway, so "sent" would be false even if the ledger had been read.
    EXPECT_EQ(read_ledger(path), Json::object()) << row.name;
    const Json a = outbox(s.data(), "p1", "m1");
    ASSERT_TRUE(a.is_object()) << row.name;
    EXPECT_EQ(a["parts"][0]["sent"], false) << row.name;
  }
  // A folder where the ledger belongs cannot be replaced: the report fails and says so.
  fs::remove_all(path);
  fs::create_directory(path);
  // With a file inside, the folder cannot be replaced by a rename. The file also serves as a
  // witness: the failed report must not have cleared the folder to make room.
  testkit::write_file(path / "keep", "x");
  auto r = mark_sent(s.data(), "p1", "m1", "measured", std::string(64, 'b'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the record of what was sent could not be kept on this computer");
  EXPECT_EQ(testkit::read_file(path / "keep"), "x");
  // A malformed ledger is rewritten with the one new entry.
  fs::remove_all(path);
  testkit::write_file(path, "not json");
  // Since an unreadable ledger counts as empty, the report succeeds and overwrites it; whatever
  // the damaged file held is lost, and the parts it listed read as not sent.
  ASSERT_TRUE(mark_sent(s.data(), "p1", "m1", "measured", std::string(64, 'b')));
  EXPECT_EQ(read_ledger(path).size(), 1u);
}

}  // namespace
}  // namespace marlow::readings
