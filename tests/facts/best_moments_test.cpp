// Best moments: the scoring of sentence and highlight windows, black-picture trimming and the
// choice of at most eight non-overlapping moments, from records the tests write.
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "facts/best_moments.hpp"
#include "facts/digest_records.hpp"

namespace marlow::facts_digest {
namespace {

using core::Json;
using digest_test::ok_track;
using digest_test::record_with;
using digest_test::word_list;
using Words = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;

// Input for one test record. A test sets just the fields it is about; the defaults give empty
// lists, a ten-second duration and a present energy track. Energy holds one value per hop, so at
// 0.5 s frame f starts at f / 2 seconds.
struct Parts {
  Words words;
  std::vector<double> energy;
  double hop = 0.5;
  Json reactions = Json::array();
  Json highlights = Json::array();
  Json onsets = Json::array();
  Json cuts = Json::array();  // shot boundary times
  Json black = Json::array();
  std::int64_t duration = 10'000;
  bool energy_track = true;
};

// Turns the parts into the tracks that moments_of reads. Transcribe, prosody and shots are written
// even when their lists are empty. The onsets and highlights live inside audio_energy, so clearing
// energy_track removes them along with the loudness.
Json record_of(const Parts& p) {
  facts::Tracks tracks;
  tracks["transcribe"] = ok_track("transcribe", Json{{"words", word_list(p.words)}});
  if (p.energy_track) {
    Json energy = Json::array();
    for (double e : p.energy) energy.push_back(e);
    tracks["audio_energy"] =
        ok_track("audio_energy",
                 Json{{"hop_seconds", p.hop}, {"energy", energy}, {"onsets", p.onsets}, {"highlights", p.highlights}});
  }
  tracks["prosody"] = ok_track("prosody", Json{{"reactions", p.reactions}});
  Json boundaries = Json::array();
  int id = 1;
  for (const auto& t : p.cuts) boundaries.push_back(Json{{"id", "sh" + std::to_string(id++)}, {"t_ms", t}});
  tracks["shots"] = ok_track("shots", Json{{"boundaries", boundaries}});
  // With no black spans the whole track is left out, so the tests without black also cover a
  // record that has no picture_facts.
  if (!p.black.empty()) tracks["picture_facts"] = ok_track("picture_facts", Json{{"black", {{"spans", p.black}}}});
  return record_with(p.duration, std::move(tracks));
}

// Two slow sentences and one fast, hooked one with two cuts and a laugh after it.
Parts three_sentences(double fast_frames_energy) {
  Parts p;
  p.words = {{"okay", 0, 900}, {"then.", 1000, 2000}, {"fine", 3000, 3900}, {"then.", 4000, 5000}};
  const char* fast[] = {"why", "is", "this", "the", "best", "thing", "we", "ever", "saw", "today"};
  for (int i = 0; i < 10; ++i) p.words.emplace_back(fast[i], 6000 + 200 * i, 6200 + 200 * i);
  p.energy.assign(20, 1.0);
  // Frames 12 to 15 at 0.5 s cover 6000 to 8000 ms, exactly the fast sentence, so the argument
  // changes the loudness of that sentence alone.
  for (int f = 12; f < 16; ++f) p.energy[f] = fast_frames_energy;
  // The laugh falls on the end of the fast sentence. It is 3000 ms after the second slow one ends,
  // too late to count there.
  p.reactions.push_back(Json{{"kind", "laugh"}, {"t_ms", 8000}, {"conf", 0.9}});
  p.cuts = {6500, 7000};
  return p;
}

TEST(BestMoments, ScoresEveryMeasureAndOrdersByScoreThenStart) {
  // The two slow sentences tie at 40, so their order here rests on the earlier start coming first.
  const auto best = moments_of(record_of(three_sentences(1.0)));
  const std::vector<Moment> want{
      {{"loud", "laughter", "fast talk", "2 cuts", "hook words"},
       "why is this the best thing we ever saw today",
       6000,
       8000,
       100},
      {{"loud"}, "okay then.", 0, 2000, 40},
      {{"loud"}, "fine then.", 3000, 5000, 40},
  };
  EXPECT_EQ(best, want);

  // A loudness ratio of exactly 0.75 still says loud and takes 0.35 x 0.75.
  const auto softer = moments_of(record_of(three_sentences(0.75)));
  ASSERT_FALSE(softer.empty());
  // A quarter of the loudness share is lost: 35 x 0.25 = 8.75 points, and 100 - 8.75 = 91.25 is
  // reported as 91.
  EXPECT_EQ(softer[0].score, 91u);
  EXPECT_EQ(softer[0].reasons.front(), "loud");
}

TEST(BestMoments, WindowsReactionsHooksAndHighlights) {
  // One sentence from 0 to the given end. The end of the last word sets the window length, and the
  // last word can be swapped to test hooks.
  const auto one_sentence = [](std::int64_t end, std::string last = "world.") {
    Parts p;
    p.words = {{"hello", 0, 500}, {std::move(last), 600, end}};
    p.energy.assign(4, 1.0);
    return p;
  };
  // Looks at the first moment only, and an empty list counts as not having the reason.
  const auto has = [](const std::vector<Moment>& m, const std::string& reason) {
    return !m.empty() && std::find(m[0].reasons.begin(), m[0].reasons.end(), reason) != m[0].reasons.end();
  };
  {
    // With the next check this pins the shortest sentence window: 1000 ms is accepted, 999 is not.
    EXPECT_TRUE(moments_of(record_of(one_sentence(999))).empty()) << "999 ms is no window";
    const auto m = moments_of(record_of(one_sentence(1000)));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].start, 0);
    EXPECT_EQ(m[0].end, 1000);
  }
  struct Reaction {
    const char* name;
    Json reaction;
    const char* reason;  // nullptr: none counts
  };
  // Every row meets the window 0 to 1000, so a reaction counts up to and including 3000 ms, and
  // from a confidence of 0.5 upwards. The time 3000.5 rounds to 3001 and is therefore out.
  const Reaction reactions[] = {
      {"2000 ms after the end", Json{{"kind", "laugh"}, {"t_ms", 3000}, {"conf", 0.5}}, "laughter"},
      {"2001 ms after the end", Json{{"kind", "laugh"}, {"t_ms", 3001}, {"conf", 0.9}}, nullptr},
      {"a fraction rounds half away from zero", Json{{"kind", "laugh"}, {"t_ms", 3000.5}, {"conf", 0.9}}, nullptr},
      {"conf 0.49", Json{{"kind", "laugh"}, {"t_ms", 500}, {"conf", 0.49}}, nullptr},
      {"conf as text", Json{{"kind", "laugh"}, {"t_ms", 500}, {"conf", "0.9"}}, nullptr},
      {"the first fragment in order wins", Json{{"kind", "applause and laughter"}, {"t_ms", 500}, {"conf", 1}},
       "laughter"},
      {"applause", Json{{"kind", "big applause"}, {"t_ms", 500}, {"conf", 1}}, "applause"},
      {"cheering", Json{{"kind", "cheer"}, {"t_ms", 500}, {"conf", 1}}, "cheering"},
      {"gasp", Json{{"kind", "GASP gasp"}, {"t_ms", 500}, {"conf", 1}}, "gasp"},
      {"case matters", Json{{"kind", "LAUGH"}, {"t_ms", 500}, {"conf", 1}}, nullptr},
      {"a time at the 64-bit top", Json{{"kind", "laugh"}, {"t_ms", 1e300}, {"conf", 1}}, nullptr},
  };
  for (const auto& r : reactions) {
    Parts p = one_sentence(1000);
    p.reactions.push_back(r.reaction);
    const auto m = moments_of(record_of(p));
    // All four labels are checked for each row, so an extra or wrong label fails too. The null
    // test comes first because a std::string must not be built from a null pointer.
    for (const char* word : {"laughter", "applause", "cheering", "gasp"})
      EXPECT_EQ(has(m, word), r.reason && std::string(r.reason) == word) << r.name << " " << word;
  }
  {
    // Of several inside the window, the first in list order counts, not the earliest in time.
    Parts p = one_sentence(1000);
    // This one is first in the list but lies past 3000, the window end plus 2000 ms, so it is
    // passed over and the applause is taken next.
    p.reactions.push_back(Json{{"kind", "laugh"}, {"t_ms", 5000}, {"conf", 1}});
    p.reactions.push_back(Json{{"kind", "applause"}, {"t_ms", 900}, {"conf", 1}});
    p.reactions.push_back(Json{{"kind", "gasp"}, {"t_ms", 100}, {"conf", 1}});
    const auto m = moments_of(record_of(p));
    EXPECT_TRUE(has(m, "applause"));
    EXPECT_FALSE(has(m, "gasp"));
  }
  // Letter case and punctuation around a word do not hide a hook, nor do the non-ASCII bytes
  // around the last one. A longer word that merely begins with a hook, as in whyever, does not
  // match.
  const std::pair<const char*, bool> hooks[] = {
      {"Why.", true},  {"42.", true},      {"really?", true},
      {"WORST", true}, {"whyever", false}, {"\xE2\x80\x9Cstop\xE2\x80\x9D", true},
  };
  for (const auto& [last, hooked] : hooks)
    EXPECT_EQ(has(moments_of(record_of(one_sentence(1000, last))), "hook words"), hooked) << last;

  // Highlights: 0.8 s of sound between sentences is a window; more than half speech is not.
  Parts p = one_sentence(1000);
  // Twenty frames reach 10 s, so the highlights below have sound under them; the four frames of
  // the helper end at 2 s.
  p.energy.assign(20, 1.0);
  p.highlights.push_back(Json{{"start", 3.0}, {"end", 3.8}});
  // This is 799 ms long, one short of the 800 that the highlight above just reaches.
  p.highlights.push_back(Json{{"start", 5.0}, {"end", 5.799}});
  // Words fill 700 of these 1300 ms (200 to 500 and 600 to 1000), more than half, so it gives no
  // window of its own.
  p.highlights.push_back(Json{{"start", 0.2}, {"end", 1.5}});
  // A start written as text is not read as a number, and the entry is skipped.
  p.highlights.push_back(Json{{"start", "6"}, {"end", 9}});
  const auto m = moments_of(record_of(p));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].start, 0);
  EXPECT_EQ(m[1].start, 3000);
  EXPECT_EQ(m[1].end, 3800);
  EXPECT_EQ(m[1].quote, std::nullopt);
  EXPECT_EQ(m[1].reasons, std::vector<std::string>{"loud"});
}

TEST(BestMoments, CutsAndBusySound) {
  Parts p;
  // Silent frames keep loudness out of the reasons and the score, so what remains comes from the
  // cuts or onsets alone.
  p.energy.assign(20, 0.0);
  p.highlights.push_back(Json{{"start", 1.0}, {"end", 3.0}});
  p.cuts = {2000};
  auto m = moments_of(record_of(p));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].reasons, std::vector<std::string>{"1 cut"});
  // Kept because m is overwritten below. The test fixes only that one cut scores less than two.
  const auto one_cut = m[0].score;
  p.cuts = {1500, 2500};
  m = moments_of(record_of(p));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].reasons, std::vector<std::string>{"2 cuts"});
  EXPECT_EQ(m[0].score, 15u);
  EXPECT_LT(one_cut, m[0].score);
  // Onsets over the window with no sentence to measure against: the density floor of 0.5 a
  // second, so four onsets in two seconds are busy.
  p.cuts = Json::array();
  // Four onsets fall before the highlight ends at 3.0 s. Over two seconds that is 2 a second, four
  // times the floor.
  p.onsets = {1.1, 1.5, 2.0, 2.9, 3.0};
  m = moments_of(record_of(p));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].reasons, std::vector<std::string>{"action, no speech"});
  EXPECT_EQ(m[0].score, 15u);
}

TEST(BestMoments, BlackPictureTrimsRescoresOrDrops) {
  Parts p;
  const char* count[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten."};
  for (int i = 0; i < 10; ++i) p.words.emplace_back(count[i], 500 * i, 500 * i + 400);
  p.energy.assign(20, 1.0);
  // Black is widened by 100 ms on each side, to 1900 to 2600. That leaves 1900 ms before it and
  // 2300 ms after it in the sentence 0 to 4900, and the longer side stays. The word six starts at
  // 2500, before the new start, so the quote begins at seven.
  p.black.push_back(Json{{"t0_ms", 2000}, {"t1_ms", 2500}});
  auto m = moments_of(record_of(p));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].start, 2600);
  EXPECT_EQ(m[0].end, 4900);
  EXPECT_EQ(m[0].quote, "seven eight nine ten.");

  // Wholly inside black (with its margins): dropped.
  p.black = Json::array({Json{{"t0_ms", 100}, {"t1_ms", 4900}}});
  // Widened, the span runs from 0 to 5000 and covers the sentence, which ends at 4900.
  EXPECT_TRUE(moments_of(record_of(p)).empty());
  // A short side left: under 1000 ms for a sentence, dropped too.
  p.black = Json::array({Json{{"t0_ms", 600}, {"t1_ms", 4500}}});
  // Widened to 500 to 4600, it leaves 500 ms before and 300 ms after.
  EXPECT_TRUE(moments_of(record_of(p)).empty());
}

TEST(BestMoments, NoTrackNoMomentsAndAtMostEightEarliestFirst) {
  Parts p;
  p.words = {{"a", 0, 500}, {"b.", 600, 1500}};
  p.energy_track = false;
  Json record = record_of(p);
  // The sentence lasts 1500 ms, long enough for a window, so the empty result comes from the lost
  // energy and prosody tracks and not from its length.
  record["tracks"]["prosody"]["status"] = "failed";
  EXPECT_TRUE(moments_of(record).empty());

  Parts many;
  // Twelve equal sentences of 1200 ms, one every two seconds. Their scores tie, so the start time
  // alone decides which eight are kept: 0 to 14000 ms.
  for (int i = 0; i < 12; ++i) {
    many.words.emplace_back("same", 2000 * i, 2000 * i + 500);
    many.words.emplace_back("words.", 2000 * i + 600, 2000 * i + 1200);
  }
  many.energy.assign(60, 1.0);
  many.duration = 30'000;
  const auto m = moments_of(record_of(many));
  ASSERT_EQ(m.size(), MAX_MOMENTS);
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].start, static_cast<std::int64_t>(2000 * i));
}

// A record with tens of thousands of reactions, highlights and black spans: each window meets
// only the ones near it.
TEST(BestMoments, ManyReactionsHighlightsAndBlackSpans) {
  Parts p;
  p.duration = 3'600'000;
  // Every third word closes a sentence, so each full one lasts 4800 ms (two steps of 1800 plus
  // 1200) and the next starts 600 ms later.
  for (int i = 0; i < 2000; ++i)
    p.words.emplace_back("said" + std::string(i % 3 == 2 ? "." : ""), 1800 * i, 1800 * i + 1200);
  p.energy.assign(7200, 1.0);
  for (int i = 0; i < 20'000; ++i) {
    // Times run backwards from the end of the hour, so the list is not in time order and a lookup
    // by time cannot rely on its order.
    p.reactions.push_back(Json{{"kind", i % 2 ? "applause" : "cheer"}, {"t_ms", 3'600'000 - 180 * i}, {"conf", 0.9}});
    p.highlights.push_back(Json{{"start", 3600.0 + i * 0.05}, {"end", 3600.9 + i * 0.05}});
    p.black.push_back(Json{{"t0_ms", 4'000'000 + 50 * i}, {"t1_ms", 4'000'005 + 50 * i}});
  }
  // Added last although it is the earliest span, so the black list is out of time order as well.
  p.black.push_back(Json{{"t0_ms", 5'000}, {"t1_ms", 5'050}});
  const auto m = moments_of(record_of(p));
  ASSERT_EQ(m.size(), MAX_MOMENTS);
  for (const auto& x : m) {
    EXPECT_LE(x.end - x.start, 10'000);
    // The limits are the black span 5000 to 5050 with 100 ms added on both sides.
    EXPECT_TRUE(x.start >= 5'150 || x.end <= 4'900) << x.start << "-" << x.end;
  }
}

TEST(BestMoments, HostileNumbersStayInRange) {
  struct Row {
    const char* name;
    double energy;
    double hop;
    bool any;  // a moment stays
  };
  const Row rows[] = {
      {"energy 1e300", 1e300, 0.5, true},
      {"hop 1e-300", 1.0, 1e-300, true},
      {"hop 1e300", 1.0, 1e300, true},
      // Loudness far below the floor outweighs every other measure.
      {"energy -1e300", -1e300, 0.5, false},
      {"energy 1.7e308 summed past the double range", 1.7e308, 0.5, true},
  };
  for (const auto& r : rows) {
    Parts p = three_sentences(r.energy);
    // Replaces all twenty frames, not just the four that the helper sets, so no ordinary energy is
    // left to compare with.
    std::fill(p.energy.begin(), p.energy.end(), r.energy);
    p.hop = r.hop;
    p.highlights.push_back(Json{{"start", -1e300}, {"end", 1e300}});
    // In milliseconds this end is 1e21, beyond a 64-bit integer, so the conversion has to be
    // clamped or refused before the cast.
    p.highlights.push_back(Json{{"start", 9.0}, {"end", 1e18}});
    p.onsets = {-1e300, 1e300, 7.0};
    const auto m = moments_of(record_of(p));
    EXPECT_EQ(!m.empty(), r.any) << r.name;
    for (const auto& x : m) {
      EXPECT_LE(x.score, 100u) << r.name;
      // A time that wrapped round in conversion would show up here as an end before its start.
      EXPECT_LE(x.start, x.end) << r.name;
    }
  }
  // Huge and negative energies next to ordinary ones: the percentile reads finite values only.
  EXPECT_EQ(percentile({3, 1, 2}, 0.5), 2);
  EXPECT_EQ(percentile({}, 0.9), 0);
  // Infinity and NaN are dropped before the position is worked out, leaving one value. NaN also
  // has no place in a sort order.
  EXPECT_EQ(percentile({std::numeric_limits<double>::infinity(), 1, std::nan("")}, 0.9), 1);
  EXPECT_EQ(percentile({1, 2, 3, 4}, 0.5), 3) << "position 1.5 rounds half away from zero";
}

}  // namespace
}  // namespace marlow::facts_digest
