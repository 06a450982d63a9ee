// What the clip facts digest reads out of a record, the cleaning of every text it takes, and the
// shared line pieces: clip times, wrapping and packing.
#include <limits>

#include <gtest/gtest.h>

#include "facts/digest_lines.hpp"
#include "facts/digest_readers.hpp"
#include "facts/facts_digest.hpp"
#include "facts/digest_records.hpp"

namespace marlow::facts_digest {
namespace {

using core::Json;
using digest_test::ok_track;
using digest_test::record_with;
using digest_test::status_track;
using digest_test::word_list;

// Fixes the rules that turn a record's JSON into digest text, mostly as tables of input and wanted
// output. Words go from words_of to sentences and who_speaks; shots go through shots_of, whose
// descriptions read as describe writes them; black_spans and clear_of handle time ranges. Free
// text is passed through clean, whose list of known names is shared state that holds only while a
// WithKnown guard lives. wrap and pack then lay the lines out. These two limits serve the rows
// where a time must saturate instead of overflowing.
constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();

TEST(ClipTime, RoundsToTenthsAndSaturates) {
  // The time is rounded to tenths before it is split into fields: 59,950 ms is 599.5 tenths,
  // rounds to 600 and reads 1:00.0, where splitting first could give 0:60.0. Halves go up, so
  // 7,350 gives 7.4 and 7,349 gives 7.3. Hours show from 3,600 seconds on, and negative times read
  // as zero. At the top, adding 50 before dividing would overflow from I64_MAX - 49 upwards, so
  // both rows must still give 55.8.
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "0:00.0"},
      {-20, "0:00.0"},
      {7'349, "0:07.3"},
      {7'350, "0:07.4"},
      {59'950, "1:00.0"},
      {3'599'949, "59:59.9"},
      {3'599'950, "1:00:00.0"},
      {36'000'000, "10:00:00.0"},
      {I64_MIN, "0:00.0"},
      {I64_MAX, "2562047788015:12:55.8"},
      {I64_MAX - 49, "2562047788015:12:55.8"},
  };
  for (const auto& [ms, want] : rows) EXPECT_EQ(clip_time(ms), want) << ms;
  EXPECT_EQ(clip_span(1'000, 61'000), "0:01.0-1:01.0");
}

// The 400 units cover the whole line, with prefix or indent. A continuation spends two of them on
// its leading spaces, so 1000 letters split into 400, 398 and 202.
TEST(Wrap, CutsAtSpacesOrWholeCharactersWithinFourHundredUnits) {
  const std::string thousand(1000, 'x');
  auto lines = wrap("", "", thousand);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(400, 'x'));
  EXPECT_EQ(lines[1], "  " + std::string(398, 'x'));
  EXPECT_EQ(lines[2], "  " + std::string(202, 'x'));

  // Four bytes in UTF-8 but two units of width, so a limit counted in bytes or in characters would
  // cut these rows elsewhere.
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two units
  struct Row {
    const char* name;
    std::string prefix, indent, text;
    std::vector<std::string> want;
  };
  // After 395 units of prefix there is room for 5. "abc defgh" is cut at its space, but " abcdefg"
  // has its only space in front, where a cut would leave an empty piece, so it breaks after "
  // abcd". Each line takes at least one whole character even when that passes 400, as with the
  // emoji at 399 or the 450-unit prefix; without this the wrapping would never move on.
  const Row rows[] = {
      {"empty text: the prefix alone", "  p: ", "  ", "", {"  p: "}},
      {"fits whole", "p ", "", "short text", {"p short text"}},
      {"cut before the last space that fits, the space dropped",
       std::string(395, 'p'),
       "",
       "abc defgh",
       {std::string(395, 'p') + "abc", "  defgh"}},
      {"a space only at the first position is no cut",
       std::string(395, 'p'),
       "",
       " abcdefg",
       {std::string(395, 'p') + " abcd", "  efg"}},
      {"an emoji that would cross 400 moves to the next line",
       "",
       "",
       std::string(399, 'a') + emoji + "b",
       {std::string(399, 'a'), "  " + emoji + "b"}},
      {"room of one unit and an emoji: the emoji alone",
       std::string(399, 'p'),
       "  ",
       emoji + "x",
       {std::string(399, 'p') + emoji, "    x"}},
      {"a prefix past 400: one character a line",
       std::string(450, 'p'),
       "",
       "ab",
       {std::string(450, 'p') + "a", "  b"}},
      {"continuations carry the indent and two spaces",
       "",
       "    ",
       std::string(401, 'y'),
       {std::string(400, 'y'), "      y"}},
  };
  for (const auto& r : rows) EXPECT_EQ(wrap(r.prefix, r.indent, r.text), r.want) << r.name;
}

TEST(Pack, FillsPagesAndCountsTheContinuationHeader) {
  std::vector<Clip> clips(2);
  // The ids differ from the positions on purpose: a Line holds the position in `clips`, 0 or 1,
  // while the continuation header shows the id, 4 or 7.
  clips[0].clip = 4;
  clips[1].clip = 7;
  // No lines still make one page, the empty range 0 to 0, so a caller has a page 1 to show.
  EXPECT_EQ(pack({}, clips), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));

  // Four lines of 10,000 units fit one page (40,004), the fifth does not.
  std::vector<Line> lines;
  lines.push_back(Line{std::string(10'000, 'a'), 0, true});
  for (int i = 0; i < 4; ++i) lines.push_back(Line{std::string(10'000, 'b'), 0, false});
  // A line continuing clip 7's block: with "clip 7 (continued):" (19 units + 1) it just fills the page.
  lines.push_back(Line{"", 1, true});
  lines.push_back(Line{std::string(43'979, 'c'), 1, false});
  // This line costs one unit, its line break. The page before it is full only because the
  // continuation header was counted; without those 20 units this line would stay there and the
  // last range would be missing.
  lines.push_back(Line{"", 1, false});
  const auto pages = pack(lines, clips);
  // Ranges are half open, first line and one past the last. The fifth long line, index 4, opens
  // the second page and shares it with the empty line that starts clip 7's block.
  const std::vector<std::pair<std::size_t, std::size_t>> want{{0, 4}, {4, 6}, {6, 7}, {7, 8}};
  EXPECT_EQ(pages, want);

  // A line longer than a page still takes a page of its own.
  const std::vector<Line> huge{{std::string(50'000, 'z'), 0, true}, {"next", 0, false}};
  // The oversized line is neither cut nor preceded by an empty page, and the next line starts a
  // new one.
  EXPECT_EQ(pack(huge, clips), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 2}}));
  EXPECT_EQ(list_ids({3, 7, 11}), "3, 7, 11");
}

// Track b has data but a number for its status, so it counts as having no status and its data
// stays hidden. Track d is ok but has no data, which also reads as null.
TEST(TrackReaders, OnlyAStringStatusAndAnOkTrackGiveData) {
  const Json record{{"tracks",
                     {{"a", {{"status", "ok"}, {"data", {{"x", 1}}}}},
                      {"b", {{"status", 5}, {"data", {{"x", 1}}}}},
                      {"c", {{"status", "failed"}, {"data", {{"x", 1}}}}},
                      {"d", {{"status", "ok"}}}}}};
  EXPECT_EQ(track_status(record, "a"), "ok");
  EXPECT_EQ(track_status(record, "b"), std::nullopt);
  EXPECT_EQ(track_status(record, "none"), std::nullopt);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(data(record, "a"), nullptr);
  EXPECT_EQ((*data(record, "a"))["x"], 1);
  EXPECT_EQ(data(record, "b"), nullptr);
  EXPECT_EQ(data(record, "c"), nullptr);
  EXPECT_EQ(data(record, "d"), nullptr);
  // A record that is not an object gives no status instead of throwing.
  EXPECT_EQ(track_status(Json::array(), "a"), std::nullopt);
}

TEST(Clean, HidesPathsAndFileNamesKeepsDatesAndCollapsesSpace) {
  struct Row {
    const char* name;
    std::string in, want;
  };
  // 1,048,576 letters. A matcher that recursed per character, or rescanned the rest from each
  // position in search of a dot, would run out of stack or time on this row.
  const std::string letters(1 << 20, 'q');
  // The steps affect one another. Dates are kept from the path step, so 1/2/2024 stays while
  // /tmp/a/b after it goes. In "12/05a/x" there is no date, so everything from the first slash is
  // taken as a path and just "12" is left in front. A bare name stops at a space, which leaves
  // "the clip " standing, but inside quotes the name is taken with its spaces, and the quotes come
  // out as straight double ones. Control characters, separators and the private marker turn into
  // spaces before runs of spaces collapse.
  const Row rows[] = {
      {"a date survives the path step", "shot 12/05/2024 at noon", "shot 12/05/2024 at noon"},
      {"Arabic-Indic digits in a date", "\xD9\xA1\xD9\xA2/\xD9\xA0\xD9\xA5/\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4 ok",
       "\xD9\xA1\xD9\xA2/\xD9\xA0\xD9\xA5/\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4 ok"},
      {"a date, then a path", "on 1/2/2024 see /tmp/a/b", "on 1/2/2024 see a file on this computer"},
      {"an absolute path takes the rest of its line", "see /home/alice/Movies/take2.MOV now",
       "see a file on this computer"},
      {"a file address", "open file:///Users/alice/x.mov", "open a file on this computer"},
      {"a bare name", "play take2.MOV.", "play a file."},
      {"a bare name with brackets and dashes", "the clip (final)-v2[1].mkv is long", "the clip a file is long"},
      {"an extension inside a longer word is no name", "take2.MOVIE stays", "take2.MOVIE stays"},
      {"a Cyrillic letter after the extension is a word character", "take2.MOV\xD0\xB1", "take2.MOV\xD0\xB1"},
      {"the longer of two extensions", "a.aiff here", "a file here"},
      {"the last dot that names an extension wins", "x.mp4.bak.mov", "a file"},
      {"a curly-quoted name", "he said \xE2\x80\x9Cmy holiday 2.mov\xE2\x80\x9D twice", "he said \"a file\" twice"},
      {"a straight-quoted name", "named 'Take 7.WAV' there", "named \"a file\" there"},
      {"tabs, newlines and controls end as single spaces", "  a\tb\n\nc\x01 d\x7F  ", "a b c d"},
      {"line and paragraph separators and the private marker", "x\xE2\x80\xA8y\xE2\x80\xA9z\xEE\x80\x80w", "x y z w"},
      {"a run of digits too long for a date", "12345/67/89", "12345/67/89"},
      {"digits glued to a letter are no date: their slashes read as a path", "12/05a/x", "12a file on this computer"},
      {"a megabyte of letters without a dot", letters, letters},
      {"nothing", "", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(clean(r.in), r.want) << r.name;
}

// Names are trimmed, and one with a media extension is listed a second time without it. The list
// runs from longest to shortest, so "Interview.MP4" can match before "Interview" would leave the
// extension behind. "ab" is too short to be listed, as it would hit ordinary text.
TEST(Clean, KnownNamesWhateverTheirCaseOnlyWhileSet) {
  std::vector<Clip> clips(5);
  clips[0].name = "  Interview.MP4 ";
  clips[1].name = "\xCE\xA3\xCF\x85\xCE\xBD\xCE\xAD\xCE\xBD\xCF\x84\xCE\xB5\xCF\x85\xCE\xBE\xCE\xB7";  // Συνέντευξη
  clips[2].name = "a.*b";
  clips[3].name = "ab";
  // One byte over the limit: the name is still listed by known_names, but no pattern matches it,
  // so the last row below comes back unchanged.
  clips[4].name = std::string(MAX_KNOWN_NAME_BYTES + 1, 'n');
  const auto names = known_names(clips);
  EXPECT_EQ(names, (std::vector<std::string>{clips[4].name.value(), clips[1].name.value(), "Interview.MP4", "Interview",
                                             "a.*b"}));
  {
    // The inner block exists to end the guard's life before the last check, which shows that the
    // same word is then left alone.
    WithKnown known(known_patterns(names));
    // Names match as literal text and without regard to case, beyond ASCII too. As a pattern
    // "a.*b" would match "aXXb"; as a literal it matches just "A.*B".
    const std::pair<std::string, std::string> rows[] = {
        {"the INTERVIEW.mp4 cut", "the a file cut"},
        {"interview two", "a file two"},
        // ΣΥΝΈΝΤΕΥΞΗ: the name in capitals, its accented letter too
        {"\xCE\xA3\xCE\xA5\xCE\x9D\xCE\x88\xCE\x9D\xCE\xA4\xCE\x95\xCE\xA5\xCE\x9E\xCE\x97 now", "a file now"},
        {"aXXb is no match for a literal", "aXXb is no match for a literal"},
        {"A.*B is", "a file is"},
        {std::string(MAX_KNOWN_NAME_BYTES + 1, 'n'), std::string(MAX_KNOWN_NAME_BYTES + 1, 'n')},
    };
    for (const auto& [in, want] : rows) EXPECT_EQ(clean(in), want) << in;
  }
  EXPECT_EQ(clean("the interview"), "the interview") << "the list is emptied when the guard ends";
}

TEST(Clean, ANameThatARewriteCompletesIsStillFound) {
  // "x a file" appears only once "beta.mov" has become "a file".
  std::vector<Clip> clips(2);
  clips[0].name = "beta.mov";
  clips[1].name = "x a file";
  // A single pass would stop at "x a file", which is itself the second clip's name. The search for
  // names has to go on after a replacement, and the result is then one "a file".
  WithKnown known(known_patterns(known_names(clips)));
  EXPECT_EQ(clean("x beta.mov"), "a file");
}

// Blank text and text that is not a string drop the word, so e and f are missing from the result.
// Unusable times do not drop a word, they are repaired.
TEST(Words, ReadTrimmedTimedSortedAndSpoken) {
  Json transcript = Json::array();
  transcript.push_back(Json{{"id", "a"}, {"text", " late "}, {"start_ms", 5000}, {"end_ms", 5400}});
  // Fractions are rounded to whole milliseconds with halves going up, so 1200.5 becomes 1201.
  transcript.push_back(Json{{"id", "b"}, {"text", "half"}, {"start_ms", 1200.5}, {"end_ms", 1300}});
  transcript.push_back(Json{{"id", "c"}, {"text", "open"}, {"start_ms", 2000}});
  // An end before the start is raised to the start, so no word has a negative length. A missing
  // end, as in the word above, also becomes the start.
  transcript.push_back(Json{{"id", "d"}, {"text", "back"}, {"start_ms", 3000}, {"end_ms", 2500}});
  transcript.push_back(Json{{"id", "e"}, {"text", " \t "}, {"start_ms", 0}});
  transcript.push_back(Json{{"id", "f"}, {"text", 7}, {"start_ms", 0}});
  // 1e300 does not fit 64 bits and becomes I64_MAX; converting such a double directly is undefined
  // in C++. The end is a string, so it falls back to the start.
  transcript.push_back(Json{{"id", "g"}, {"text", "huge"}, {"start_ms", 1e300}, {"end_ms", "x"}});
  // Both ends saturate: -9.3e18 lies below the smallest 64-bit value, and the unsigned maximum
  // lies above the largest.
  transcript.push_back(
      Json{{"id", "h"}, {"text", "low"}, {"start_ms", -9.3e18}, {"end_ms", std::numeric_limits<std::uint64_t>::max()}});
  transcript.push_back(Json{{"text", "nobody"}, {"start_ms", 5000}, {"end_ms", 5400}});
  Json speakers = Json::array();
  // Speakers join words by id. Of two entries for "a" the later one wins, and a speaker that is
  // not a string, as for "b", leaves the word without one.
  speakers.push_back(Json{{"id", "a"}, {"speaker", "S1\n"}});
  speakers.push_back(Json{{"id", "a"}, {"speaker", "S2"}});
  speakers.push_back(Json{{"id", "b"}, {"speaker", 3}});
  // The transcribe track is marked failed and its words are still read, so words_of does not ask
  // for an ok status as data() does. The speaker entries sit in the track itself, not under
  // "data".
  const Json record{{"tracks",
                     {{"transcribe", {{"status", "failed"}, {"data", {{"words", transcript}}}}},
                      {"speakers", {{"status", "ok"}, {"words", speakers}}}}}};
  const auto words = words_of(record);
  // Sorted by start time. "late" and "nobody" both start at 5000 and keep the order of the
  // transcript; "nobody" has no id, so it gets no speaker.
  const std::vector<Word> want{
      {"low", std::nullopt, I64_MIN, I64_MAX},
      {"half", std::nullopt, 1201, 1300},
      {"open", std::nullopt, 2000, 2000},
      {"back", std::nullopt, 3000, 3000},
      {"late", "S2", 5000, 5400},
      {"nobody", std::nullopt, 5000, 5400},
      {"huge", std::nullopt, I64_MAX, I64_MAX},
  };
  EXPECT_EQ(words, want);
  EXPECT_EQ(who_speaks(record, words), "S2");
}

TEST(Sentences, EndAtPunctuationGapsAndSpeakerChanges) {
  // Takes the speaker last and optional, unlike Word's own field order, so that rows without one
  // stay short.
  const auto w = [](std::string text, std::int64_t start, std::int64_t end, std::optional<std::string> s = {}) {
    return Word{std::move(text), std::move(s), start, end};
  };
  struct Row {
    const char* name;
    std::vector<Word> words;
    std::vector<Sentence> want;
  };
  // The gap runs from one word's end to the next one's start: 750 - 100 = 650 stays together, 751
  // - 100 = 651 splits. In the 64-bit row a plain subtraction would wrap to -1, look like no gap
  // and join the two words. A change of speaker splits even at a gap of 0.
  const Row rows[] = {
      {"650 ms apart stay together", {w("a", 0, 100), w("b", 750, 800)}, {{std::nullopt, 0, 800, "a b"}}},
      {"651 ms apart split",
       {w("a", 0, 100), w("b", 751, 800)},
       {{std::nullopt, 0, 100, "a"}, {std::nullopt, 751, 800, "b"}}},
      {"a question mark ends, a comma does not",
       {w("why?", 0, 100), w("so,", 150, 200), w("yes", 250, 300)},
       {{std::nullopt, 0, 100, "why?"}, {std::nullopt, 150, 300, "so, yes"}}},
      {"a speaker change ends with no gap",
       {w("hi", 0, 100, "S1"), w("there", 100, 200, "S2")},
       {{"S1", 0, 100, "hi"}, {"S2", 100, 200, "there"}}},
      {"a gap from the 64-bit bottom does not wrap",
       {w("a", I64_MIN, I64_MIN), w("b", I64_MAX, I64_MAX)},
       {{std::nullopt, I64_MIN, I64_MIN, "a"}, {std::nullopt, I64_MAX, I64_MAX, "b"}}},
      {"the text is cleaned", {w("see", 0, 100), w("take2.mov", 100, 200)}, {{std::nullopt, 0, 200, "see a file"}}},
      {"no words", {}, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(sentences(r.words), r.want) << r.name;
}

TEST(WhoSpeaks, ByTheSpeakersTrack) {
  const std::vector<Word> no_speaker{{"a", std::nullopt, 0, 1}};
  const std::vector<Word> two{{"a", "S2", 0, 1}, {"b", "S1", 1, 2}, {"c", "S2", 2, 3}};
  struct Row {
    const char* name;
    Json speakers;
    std::vector<Word> words;
    std::string want;
  };
  // The track's status decides before the words do: with skipped or failed, the speakers on the
  // words are not named. With ok, each speaker is named once, so S2, S1, S2 gives "S2, S1".
  const Row rows[] = {
      {"no track", nullptr, two, "not told apart yet"},
      {"ok with speakers, first appearance order", status_track("ok"), two, "S2, S1"},
      {"ok with no word's speaker", status_track("ok"), no_speaker, "nobody told apart"},
      {"skipped", status_track("skipped"), two, "no voices (no sound)"},
      {"failed", status_track("failed"), two, "not known"},
  };
  for (const auto& r : rows) {
    Json record{{"tracks", Json::object()}};
    // A null row leaves the track out altogether, which is the case under test, instead of storing
    // a null track.
    if (!r.speakers.is_null()) record["tracks"]["speakers"] = r.speakers;
    EXPECT_EQ(who_speaks(record, r.words), r.want) << r.name;
  }
}

TEST(ShotDescribe, PartsInOrder) {
  // The summary is always written, as empty quotes if need be; other parts appear only with usable
  // content. A count must be a non-negative integer in the JSON, so 2.0 is left out like 2.5. The
  // order is fixed by describe: setting comes before the on-screen text although the input has
  // them the other way round.
  const std::pair<Json, std::string> rows[] = {
      {Json::object(), "\"\""},
      {Json{{"summary", "A man\nwalks"}, {"action", "walking"}, {"setting", "  "}, {"people_count", 1}},
       "\"A man walks\"; action: walking; 1 person"},
      {Json{{"summary", "s"}, {"people_count", 0}}, "\"s\"; 0 people"},
      {Json{{"summary", "s"}, {"people_count", 2.5}}, "\"s\""},
      {Json{{"summary", "s"}, {"people_count", 2.0}}, "\"s\""},
      {Json{{"summary", "s"}, {"people_count", -1}}, "\"s\""},
      {Json{{"summary", "s"}, {"visible_text", {"", " ", 5}}}, "\"s\""},
      {Json{{"summary", "s"}, {"visible_text", {"EXIT", "/etc/passwd/x"}}, {"setting", "a hall"}},
       "\"s\"; setting: a hall; on screen: \"EXIT\", \"a file on this computer\""},
      {Json::array(), "\"\""},
  };
  for (const auto& [value, want] : rows) EXPECT_EQ(describe(value), want) << value.dump();
}

TEST(Shots, DescribedThinnedFailedAndNotYet) {
  facts::Tracks tracks;
  // Three boundaries make four shots. The first, sh0, has no boundary of its own and starts at 0,
  // and the last one ends at the record's duration, 5000.
  tracks["shots"] = ok_track(
      "shots",
      Json{{"boundaries",
            {{{"id", "sh1"}, {"t_ms", 1000}}, {{"id", "sh2"}, {"t_ms", 2000}}, {{"id", "sh3\n"}, {"t_ms", 3000}}}}});
  // A description belongs to the shot whose start equals its t0_ms. For the two records at 0 the
  // later one wins. 1000.0 is a floating-point number and is not accepted, so sh1 falls through to
  // the failed list. 4500 starts no shot and is ignored, as is the 5 among the failed ids.
  Json descriptions{{"records",
                     {{{"span", {{"t0_ms", 0}}}, {"value", {{"summary", "old"}}}},
                      {{"span", {{"t0_ms", 0}}}, {"value", {{"summary", "first"}}}},
                      {{"span", {{"t0_ms", 1000.0}}}, {"value", {{"summary", "float start"}}}},
                      {{"span", {{"t0_ms", 4500}}}, {"value", {{"summary", "no shot starts here"}}}}}},
                    {"thinned", {{{"shot", "sh2"}, {"like", "sh0"}}}},
                    {"failed", {"sh1", 5}},
                    {"complete", false}};
  tracks["descriptions"] = ok_track("descriptions", descriptions);
  const Json record = record_with(5000, tracks);
  const auto list = shots_of(record);
  const std::vector<ShotLine> want{{"sh0", "\"first\"", 0, 1000},
                                   {"sh1", "could not be described", 1000, 2000},
                                   {"sh2", "looks like sh0", 2000, 3000},
                                   {"sh3", "not described yet", 3000, 5000}};
  EXPECT_EQ(list.lines, want);
  // sh0 has its own description and sh2 counts through the shot it looks like; the failed and the
  // waiting shot do not.
  EXPECT_EQ(list.described, 2u);
  EXPECT_FALSE(list.complete);

  // An unusable duration ends the list at 0: no shots even with the track ok.
  for (const Json& duration : {Json(4.5), Json("5000"), Json(nullptr)}) {
    // A copy for each duration, so that one bad value does not carry over to the next round.
    Json r = record;
    r["duration_ms"] = duration;
    EXPECT_TRUE(shots_of(r).lines.empty()) << duration;
  }
  Json failed = record;
  failed["tracks"]["shots"]["status"] = "failed";
  const auto none = shots_of(failed);
  EXPECT_TRUE(none.lines.empty());
  // The descriptions track still says it is not complete, but with no shots there is nothing to
  // wait for, so the list reports complete.
  EXPECT_TRUE(none.complete);
}

TEST(BlackSpans, NumericOrderedSpansOfAnOkTrackAndCuttingThemOut) {
  facts::Tracks tracks;
  tracks["picture_facts"] = ok_track("picture_facts", Json{{"black",
                                                            {{"spans",
                                                              {{{"t0_ms", 100}, {"t1_ms", 200.6}},
                                                               {{"t0_ms", 300}, {"t1_ms", 300}},
                                                               {{"t0_ms", "1"}, {"t1_ms", 2}},
                                                               {{"t0_ms", -1e300}, {"t1_ms", 1e300}}}}}}});
  Json record = record_with(5000, tracks);
  // 200.6 rounds to 201 and the huge bounds saturate. The span from 300 to 300 is empty and the
  // one with a string bound is unusable, so both are dropped. The rest keep the order of the track
  // and are not sorted by start.
  EXPECT_EQ(black_spans(record), (std::vector<Span>{{100, 201}, {I64_MIN, I64_MAX}}));
  record["tracks"]["picture_facts"]["status"] = "failed";
  EXPECT_TRUE(black_spans(record).empty());

  // clear_of takes one range out of a list of spans. A cut from 5,000 to 25,000 shortens the end
  // of the first span and the start of the second. The next checks cover an exact hit, which
  // leaves nothing, a cut that falls in the gap and changes nothing, and a cut inside a span,
  // which makes two of it.
  EXPECT_EQ(clear_of({{0, 10'000}, {20'000, 30'000}}, {5'000, 25'000}),
            (std::vector<Span>{{0, 5'000}, {25'000, 30'000}}));
  EXPECT_EQ(clear_of({{0, 10}}, {0, 10}), std::vector<Span>{});
  EXPECT_EQ(clear_of({{0, 10}, {20, 30}}, {12, 15}), (std::vector<Span>{{0, 10}, {20, 30}}));
  EXPECT_EQ(clear_of({{0, 30}}, {10, 20}), (std::vector<Span>{{0, 10}, {20, 30}}));
}

}  // namespace
}  // namespace marlow::facts_digest
