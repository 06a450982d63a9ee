/*
 * Pins the rules that turn a transcript into ranked clips, in the order the data takes: words are
 * read from JSON, joined into sentences, grouped into overlapping chunks by a word budget and
 * listed in a prompt; the moments picked from it become candidates, which are scored and selected.
 * Each stage is called directly with hand-made input, so no model has to run. Sentence ids, chunk
 * ranges and millisecond times tie the stages together. Several tests push values to the ends of
 * 64 bits, where arithmetic must not wrap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "llm/generation_schema.hpp"
#include "momentpick/clips.hpp"
#include "momentpick/momentpick.hpp"
#include "momentpick/transcript.hpp"

using namespace marlow;
using namespace marlow::momentpick;
using core::Json;

namespace {

Word w(std::string text, std::int64_t start, std::int64_t end) { return {std::move(text), start, end}; }

std::vector<std::string> texts(const std::vector<Sentence>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.text);
  return out;
}

// n sentences of `words` words each, one second apart.
std::vector<Sentence> sentences_of(std::size_t n, std::size_t words) {
  std::vector<Sentence> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string text;
    // Only the words after the first get a blank in front, so word_count of the text equals the
    // requested number and chunk budgets can be worked out by hand.
    for (std::size_t k = 0; k < words; ++k) text += (k ? " w" : "w");
    out.push_back({static_cast<std::int64_t>(i), text, static_cast<std::int64_t>(i) * 1000,
                   static_cast<std::int64_t>(i) * 1000 + 900});
  }
  return out;
}

// The end is exclusive: {0, 5} stands for sentences 0 to 4.
std::vector<std::pair<std::size_t, std::size_t>> spans(const std::vector<Chunk>& chunks) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& c : chunks) out.emplace_back(c.begin, c.end);
  return out;
}

Json picked(std::int64_t start_id, std::int64_t end_id, std::string title = "A title", std::string hook = "hook",
            std::int64_t h = 50, std::int64_t r = 50, std::int64_t p = 50, std::int64_t s = 50) {
  return Json{{"startId", start_id}, {"endId", end_id},  {"title", title},       {"hook", hook},   {"hookScore", h},
              {"retentionScore", r}, {"payoffScore", p}, {"standaloneScore", s}, {"reason", "why"}};
}

// All four axes get the same value, and blend gives that value back when they agree, so score can
// be read as the blended score.
OutClip clip(std::int64_t start, std::int64_t end, std::int64_t score, std::string title = "t") {
  OutClip c;
  c.start_ms = start;
  c.end_ms = end;
  c.title = std::move(title);
  c.hook_ = c.ret = c.pay = c.stand = score;
  return c;
}

}  // namespace

TEST(MomentpickTranscript, WordsAreReadFromTheFileAsTheyAre) {
  auto words = read_words(R"({"words":[
      {"text":"Hello","start_ms":1234.9,"end_ms":1500},
      {"text":"there.","start_ms":"1234","end_ms":null},
      {"text":"","start_ms":1,"end_ms":2},
      {"start_ms":1,"end_ms":2},
      {"text":7,"start_ms":1,"end_ms":2},
      {"text":"big","start_ms":1e300,"end_ms":-1e300},
      {"text":"huge","start_ms":18446744073709551615,"end_ms":-9223372036854775808}],
      "other":1})");
  ASSERT_TRUE(words);
  // Seven entries go in and four stay: an empty text, a missing one and the number 7 are dropped,
  // while bad times do not cost a word its place.
  ASSERT_EQ(words->size(), 4u);
  EXPECT_EQ((*words)[0].start_ms, 1234);  // truncated toward zero
  EXPECT_EQ((*words)[0].end_ms, 1500);
  EXPECT_EQ((*words)[1].start_ms, 0);  // text is not a number
  EXPECT_EQ((*words)[1].end_ms, 0);
  EXPECT_EQ((*words)[2].start_ms, std::numeric_limits<std::int64_t>::max());  // held at the range's ends
  EXPECT_EQ((*words)[2].end_ms, std::numeric_limits<std::int64_t>::min());
  // 18446744073709551615 fits only an unsigned 64-bit integer. A bare cast to a signed one would
  // give -1, so it has to be held at the maximum.
  EXPECT_EQ((*words)[3].start_ms, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ((*words)[3].end_ms, std::numeric_limits<std::int64_t>::min());

  // Refused: not JSON, not an object, no words, words empty, not a list, a word that is not an object.
  std::string deep(100000, '[');
  for (const char* bad : {"", "nope", "[]", "{}", R"({"words":[]})", R"({"words":{}})", R"({"words":[1]})",
                          R"({"words":[{"text":"a"},"b"]})", R"({"words":[{"text":"a"}]} x)"})
    EXPECT_FALSE(read_words(bad)) << bad;
  EXPECT_FALSE(read_words(deep));
  // Every word without text: read, but no sentence comes of it.
  auto silent = read_words(R"({"words":[{"start_ms":1},{"text":""}]})");
  ASSERT_TRUE(silent);
  EXPECT_TRUE(cut_sentences(*silent).empty());
}

TEST(MomentpickTranscript, SentencesEndAtAMarkOrALongPause) {
  // The pause is the next word's start minus the previous word's end: 750 - 100 = 650 stays
  // together and 751 - 100 = 651 cuts. A closing quote after the full stop prevents the cut, while
  // a line break after it does not. Across the whole range the pause would wrap to -1 in 64 bits
  // and look like no pause at all, yet the last case wants a cut.
  struct Case {
    const char* what;
    std::vector<Word> words;
    std::vector<std::string> sentences;
  } cases[] = {
      {"full stop", {w("Hello,", 0, 100), w("there.", 200, 300), w("How", 400, 500)}, {"Hello, there.", "How"}},
      {"question", {w("Why?", 0, 100), w("Because", 200, 300)}, {"Why?", "Because"}},
      {"exclamation", {w("Wow!", 0, 100), w("Yes", 200, 300)}, {"Wow!", "Yes"}},
      {"quote after the stop", {w("\"Done.\"", 0, 100), w("Next", 200, 300)}, {"\"Done.\" Next"}},
      {"a line break after the mark", {w("Done.\n", 0, 100), w("Next", 200, 300)}, {"Done.\n", "Next"}},
      {"650 ms stays", {w("one", 0, 100), w("two", 750, 800)}, {"one two"}},
      {"651 ms cuts", {w("one", 0, 100), w("two", 751, 800)}, {"one", "two"}},
      {"overlap never cuts", {w("one", 0, 1000), w("two", 10, 800)}, {"one two"}},
      {"words kept as they are", {w(" spaced ", 0, 1), w("x", 2, 3)}, {" spaced  x"}},
      {"extreme times do not wrap",
       {w("a", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()),
        w("b", std::numeric_limits<std::int64_t>::min(), 0)},
       {"a b"}},
      {"pause across the range",
       {w("a", 0, std::numeric_limits<std::int64_t>::min()), w("b", std::numeric_limits<std::int64_t>::max(), 0)},
       {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(cut_sentences(c.words)), c.sentences) << c.what;

  // A sentence takes its start from its first word and its end from its last, here 10 and 40. The
  // final c has no mark and is still kept as a sentence.
  auto s = cut_sentences({w("a", 10, 20), w("b.", 30, 40), w("c", 5000, 4000)});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].id, 0);
  EXPECT_EQ(s[0].start_ms, 10);
  EXPECT_EQ(s[0].end_ms, 40);
  EXPECT_EQ(s[1].id, 1);
  EXPECT_EQ(s[1].start_ms, 5000);  // no check relates start and end
  EXPECT_EQ(s[1].end_ms, 4000);
}

TEST(MomentpickTranscript, WordsAreCountedBetweenBlanksOnly) {
  EXPECT_EQ(word_count("a b c"), 3);
  EXPECT_EQ(word_count("  a   b  "), 2);
  EXPECT_EQ(word_count("a\tb\nc"), 1);  // only U+0020 separates
  EXPECT_EQ(word_count(""), 0);
  EXPECT_EQ(word_count("a\u00a0b"), 1);
}

TEST(MomentpickChunks, SplitMix64IsThePublishedGenerator) {
  SplitMix64 g(1234567);
  for (std::uint64_t want : {6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull,
                             4593380528125082431ull, 16408922859458223821ull})
    EXPECT_EQ(g.next(), want);
}

TEST(MomentpickChunks, ChunksOverlapByThreeSentences) {
  // A chunk takes whole sentences until their words reach the budget, so 300 + 300 = 600 closes a
  // chunk for budget 500. The next one starts three sentences before that end, but at least one
  // after the previous start: after {0, 5} comes 2, and after {0, 2} comes 1, because 2 - 3 lies
  // before the list. That minimum step keeps long sentences and budget 0 from repeating the same
  // start forever. The chunk that reaches the last sentence is the final one.
  struct Case {
    const char* what;
    std::size_t sentences, words;
    std::int64_t budget;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
  } cases[] = {
      {"ten of 100 words, budget 500", 10, 100, 500, {{0, 5}, {2, 7}, {4, 9}, {6, 10}}},
      {"everything fits", 4, 10, 500, {{0, 4}}},
      {"a sentence over the budget stands alone", 3, 600, 500, {{0, 1}, {1, 2}, {2, 3}}},
      {"ends above the budget by part of the last", 3, 300, 500, {{0, 2}, {1, 3}}},
      {"budget 0 takes nothing", 2, 10, 0, {{0, 0}, {1, 1}}},
      {"negative budget", 2, 10, -5, {{0, 0}, {1, 1}}},
      {"largest budget", 3, 10, std::numeric_limits<std::int64_t>::max(), {{0, 3}}},
      {"one sentence", 1, 1, 500, {{0, 1}}},
  };
  // The last two arguments are the seed and the default seed. When they are equal the budget is
  // used exactly as given.
  for (const auto& c : cases)
    EXPECT_EQ(spans(chunk(sentences_of(c.sentences, c.words), c.budget, 7, 7)), c.chunks) << c.what;
  EXPECT_TRUE(chunk({}, 500, 7, 7).empty());
}

TEST(MomentpickChunks, AnotherSeedVariesEveryBudgetByUpToAnEighth) {
  // The default seed keeps every budget exactly.
  for (auto b : chunk_budgets(500, 7, 7, 20)) EXPECT_EQ(b, 500);
  // Seed 8: budgets between 438 and 562, drawn in chunk order.
  const auto budgets = chunk_budgets(500, 8, 7, 400);
  EXPECT_EQ(std::vector<std::int64_t>(budgets.begin(), budgets.begin() + 6),
            (std::vector<std::int64_t>{560, 505, 443, 502, 490, 445}));
  // An eighth of 500 is 62 in whole numbers, which gives 438 and 562, and these 400 draws hit both
  // ends.
  EXPECT_EQ(*std::min_element(budgets.begin(), budgets.end()), 438);
  EXPECT_EQ(*std::max_element(budgets.begin(), budgets.end()), 562);
  // Small budgets vary by one word; huge ones do not wrap.
  for (auto b : chunk_budgets(5, 8, 7, 50)) EXPECT_TRUE(b >= 4 && b <= 6) << b;
  // Adding even one to the largest value would overflow, so a budget of zero or less here would be
  // the sign of a wrapped sum.
  for (auto b : chunk_budgets(std::numeric_limits<std::int64_t>::max(), 9, 7, 50)) EXPECT_GT(b, 0);

  // The chunking draws the same budgets: sentences of one word make each chunk's size its budget.
  const auto one_word = sentences_of(3000, 1);
  const auto chunks = chunk(one_word, 500, 8, 7);
  ASSERT_GE(chunks.size(), 6u);
  for (std::size_t i = 0; i + 1 < 6; ++i)
    EXPECT_EQ(static_cast<std::int64_t>(chunks[i].end - chunks[i].begin), budgets[i]) << i;
  EXPECT_EQ(spans(chunk(one_word, 500, 8, 7)), spans(chunks));  // same seed, same chunks
  EXPECT_NE(spans(chunk(one_word, 500, 9, 7)), spans(chunks));  // another seed, other chunks
}

TEST(MomentpickPicking, ThePromptListsTheChunksSentencesWithTheirTimes) {
  std::vector<Sentence> s{{0, "Skip me.", 0, 100}, {1, "Hello there.", 1000, 2000}, {12, "Big news!", 83400, 90000}};
  // The range {1, 3} counts positions, not ids: it takes the second and third sentences, whose ids
  // are 1 and 12. Times are shown in seconds with one decimal, so 83400 ms becomes 83.4s.
  EXPECT_EQ(prompt(s, {1, 3}),
            "Transcript segment (each line: [id] (time) text):\n\n"
            "[1] (1.0s) Hello there.\n"
            "[12] (83.4s) Big news!\n\n"
            "Pick the 3-6 BEST clip-worthy moments. For each, choose start/end sentence ids from the list so the clip "
            "is 12-60 seconds and opens on a real hook. Score each axis 0-100.");
  const Json schema = llm::json_schema(clip_set_schema());
  EXPECT_EQ(schema["properties"]["clips"]["description"], "3 to 6 best moments in this segment");
  std::vector<std::string> order;
  for (const auto& [k, v] : schema["properties"]["clips"]["items"]["properties"].items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"startId", "endId", "title", "hook", "hookScore", "retentionScore",
                                             "payoffScore", "standaloneScore", "reason"}));
}

TEST(MomentpickPicking, PickedMomentsBecomeCandidatesWithRepairedBounds) {
  // 300 sentences, sentence i from i*10 s to i*10 s + 5 s; the last word ends at 2,995 s.
  std::vector<Sentence> s;
  for (std::int64_t i = 0; i < 300; ++i) s.push_back({i, fmt::format("Sentence {}.", i), i * 10000, i * 10000 + 5000});
  const std::int64_t last_end = 2995000;
  // Sentence 4 starts at 40 s and sentence 13 ends at 135 s, so that span of 95 s is cut to end at
  // 130 s. Sentence 4 alone lasts 5 s and is stretched to 30 s; near the end of the transcript the
  // stretch stops at the last word. Spans of 15 s and 25 s are left as they are. A last word at 0
  // does not pull back the model's own end. Start id 5 with end id 4 would run from 50 s to 45 s
  // and gives no candidate.
  struct Case {
    const char* what;
    Json picked;
    std::int64_t last_end;
    std::optional<std::pair<std::int64_t, std::int64_t>> bounds;
  } cases[] = {
      {"4 to 9 spanning 95 s is cut to 90 s", picked(4, 13), last_end,
       std::pair<std::int64_t, std::int64_t>{40000, 130000}},
      {"kept as is", picked(4, 6), last_end, std::pair<std::int64_t, std::int64_t>{40000, 65000}},
      {"5 s stretched to 30 s", picked(4, 4), last_end, std::pair<std::int64_t, std::int64_t>{40000, 70000}},
      {"stretched only to the last word", picked(299, 299), last_end,
       std::pair<std::int64_t, std::int64_t>{2990000, 2995000}},
      {"a short span stretched to the last word", picked(298, 298), 2993000,
       std::pair<std::int64_t, std::int64_t>{2980000, 2993000}},
      {"never shorter than the model's span", picked(10, 10), 0, std::pair<std::int64_t, std::int64_t>{100000, 105000}},
      {"start id after end id, still a positive span", picked(5, 4), last_end, std::nullopt},
      {"unknown end id", picked(4, 9999), last_end, std::nullopt},
      {"negative id", picked(-1, 4), last_end, std::nullopt},
      {"ids outside the chunk, inside the transcript", picked(200, 201), last_end,
       std::pair<std::int64_t, std::int64_t>{2000000, 2015000}},
  };
  for (const auto& c : cases) {
    auto got = candidate(c.picked, s, c.last_end);
    if (!c.bounds) {
      EXPECT_FALSE(got) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(std::make_pair(got->start_ms, got->end_ms), *c.bounds) << c.what;
  }
  // A start sentence that begins before the end sentence ends is kept whatever the id order.
  std::vector<Sentence> overlapping{{0, "a", 1000, 2000}, {1, "b", 500, 40000}};
  // The span runs from the start of sentence 1 at 500 ms to the end of sentence 0 at 2000 ms. It
  // is positive, so it is kept, and its 1.5 s are stretched to 30 s.
  auto reversed = candidate(picked(1, 0), overlapping, 40000);
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->start_ms, 500);
  EXPECT_EQ(reversed->end_ms, 30500);

  // Texts: a 130-character title keeps 120; an empty hook is the start sentence's text; scores pass.
  auto c = candidate(picked(3, 5, std::string(130, 'x'), "", 150, -5, 0, 100), s, last_end);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->title, std::string(120, 'x'));
  EXPECT_EQ(c->hook, "Sentence 3.");
  EXPECT_EQ(c->reason, "why");
  EXPECT_EQ(std::vector<std::int64_t>({c->hook_, c->ret, c->pay, c->stand}),
            (std::vector<std::int64_t>{150, -5, 0, 100}));
}

TEST(MomentpickPicking, TitlesAreCutBetweenUserPerceivedCharacters) {
  std::vector<Sentence> s{{0, "a", 0, 20000}};
  std::string accented, flags;
  for (int i = 0; i < 125; ++i) accented += "e\u0301";            // e + combining acute: one character, two code points
  for (int i = 0; i < 125; ++i) flags += "\U0001F1EB\U0001F1F7";  // a flag: two regional indicators
  auto a = candidate(picked(0, 0, accented), s, 20000);
  auto f = candidate(picked(0, 0, flags), s, 20000);
  ASSERT_TRUE(a && f);
  // Each accented e takes 1 + 2 = 3 bytes and each flag 4 + 4 = 8, so 120 characters are 360 and
  // 960 bytes. Counting code points would keep just 60 of either.
  EXPECT_EQ(a->title.size(), 120u * 3);
  EXPECT_EQ(f->title.size(), 120u * 8);
  EXPECT_EQ(candidate(picked(0, 0, "short"), s, 20000)->title, "short");
}

TEST(MomentpickRanking, ScoresBlendTheFourAxes) {
  // The examples fit weights of 0.28 for hook, 0.22 for retention, 0.30 for payoff and 0.20 for
  // standalone: 22.4 + 15.4 + 18 + 10 = 65.8. They add up to 1, so four equal scores come back
  // unchanged.
  EXPECT_EQ(blend(80, 70, 60, 50), 66);  // 65.8
  EXPECT_EQ(blend(0, 0, 0, 0), 0);
  EXPECT_EQ(blend(100, 100, 100, 100), 100);
  EXPECT_EQ(blend(25, 25, 25, 25), 25);
  EXPECT_EQ(blend(-50, -50, -50, -50), -50);
  EXPECT_EQ(blend(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                  std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
  // Halves round away from zero.
  EXPECT_EQ(blend(0, 0, 0, -5), -1);  // -1.0
  EXPECT_EQ(blend(0, 0, 5, 0), 2);    // 1.5 -> 2
  EXPECT_EQ(blend(0, 0, -5, 0), -2);  // -1.5 -> -2

  OutClip c = clip(0, 30000, 0, "Hello world");
  c.hook_ = 80, c.ret = 70, c.pay = 60, c.stand = 50;
  c.reason = "it lands";
  c.hook = "the hook";
  // platform_fit is the mean of hook and retention, (80 + 70) / 2 = 75, and trend_alignment
  // repeats the standalone score.
  const Json o = clip_object(c);
  EXPECT_EQ(o["id"], "a68f58c8f4d5");
  EXPECT_EQ(o["score"], 66);
  EXPECT_EQ(o["duration_seconds"], 30.0);
  EXPECT_EQ(o["axis_scores"],
            (Json{{"hook", 80}, {"retention", 70}, {"payoff", 60}, {"platform_fit", 75}, {"trend_alignment", 50}}));
  EXPECT_EQ(o["axis_reasoning"], (Json{{"payoff", "it lands"}}));
  EXPECT_EQ(o["why_score"], "it lands");
  EXPECT_EQ(o["brand_safety"], (Json{{"level", "safe"}, {"flags", Json::array()}}));
  EXPECT_EQ(o["vibe"], (Json{{"theme", ""}, {"tone", ""}, {"topic", ""}, {"keywords", Json::array()}}));
  EXPECT_EQ(o.size(), 12u);

  c.hook_ = 100, c.ret = 120;
  // The mean (100 + 120) / 2 = 110 is held at 100, while retention itself passes through as 120.
  EXPECT_EQ(clip_object(c)["axis_scores"]["platform_fit"], 100);
  EXPECT_EQ(clip_object(c)["axis_scores"]["retention"], 120);
  c.hook_ = -7, c.ret = 0;
  EXPECT_EQ(clip_object(c)["axis_scores"]["platform_fit"], -3);  // truncated toward zero
  c.hook_ = c.ret = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(clip_object(c)["axis_scores"]["platform_fit"], 100);  // no overflow on the way
}

TEST(MomentpickRanking, IdsAreStableDigestsOfBoundsAndTitle) {
  // clip_object above gives the same id for a clip that also has a hook and a reason, so neither
  // takes part. These strings pin the digest, and an altered recipe would give existing clips new
  // ids.
  EXPECT_EQ(clip_id(clip(0, 30000, 0, "Hello world")), "a68f58c8f4d5");
  EXPECT_EQ(clip_id(clip(12000, 45500, 90, "Why founders fail")), "797d91f4bcc7");
  EXPECT_EQ(clip_id(clip(5, 8, 1, "")), "3fbe25909b41");
  EXPECT_EQ(clip_id(clip(5, 8, 1, "")), clip_id(clip(5, 8, 99, "")));  // the score takes no part
}

TEST(MomentpickRanking, TheBestNonOverlappingClipsAreAnsweredInTimeOrder) {
  auto bounds = [](const std::vector<OutClip>& v) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& c : v) out.emplace_back(c.start_ms, c.end_ms);
    return out;
  };
  using B = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Clips are taken from the highest score down, equal scores going by start, then end, then
  // title. One that overlaps a clip already taken is skipped, and taking stops at top clips,
  // though 0 or -4 still gives one. The result is then put in time order. An end equal to the next
  // start is no overlap.
  struct Case {
    const char* what;
    std::vector<OutClip> candidates;
    std::int64_t top;
    B picked;
  } cases[] = {
      {"time order, not score order",
       {clip(50000, 60000, 90), clip(0, 10000, 10), clip(20000, 30000, 50)},
       18,
       B{{0, 10000}, {20000, 30000}, {50000, 60000}}},
      {"inside a better clip: skipped", {clip(0, 60000, 80), clip(10000, 20000, 60)}, 18, B{{0, 60000}}},
      {"a better clip inside wins", {clip(0, 60000, 70), clip(10000, 20000, 90)}, 18, B{{10000, 20000}}},
      {"touching is no overlap", {clip(0, 10000, 90), clip(10000, 20000, 50)}, 18, B{{0, 10000}, {10000, 20000}}},
      {"equal scores: the earlier first", {clip(5000, 15000, 50), clip(0, 10000, 50)}, 1, B{{0, 10000}}},
      {"equal starts: the shorter first", {clip(0, 20000, 50), clip(0, 10000, 50)}, 1, B{{0, 10000}}},
      {"top 2 of 4", {clip(0, 1, 10), clip(2, 3, 40), clip(4, 5, 30), clip(6, 7, 20)}, 2, B{{2, 3}, {4, 5}}},
      {"top 0 still answers one", {clip(0, 1, 10), clip(2, 3, 40)}, 0, B{{2, 3}}},
      {"negative top answers one", {clip(0, 1, 10), clip(2, 3, 40)}, -4, B{{2, 3}}},
      {"no candidates", {}, 18, B{}},
      {"the same moment twice is picked once", {clip(0, 30000, 60), clip(0, 30000, 60)}, 18, B{{0, 30000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(bounds(select(c.candidates, c.top)), c.picked) << c.what;

  // Titles break the last tie, compared in their composed form: "é" written as e + accent is
  // U+00E9 then, after every ASCII letter, though its first code point "e" comes before "f".
  auto titled = select({clip(0, 1, 50, "zeta"), clip(0, 1, 50, "alpha")}, 1);
  ASSERT_EQ(titled.size(), 1u);
  EXPECT_EQ(titled[0].title, "alpha");
  // Composed, the accented e is 233 and f is 102, so f comes first; the uncomposed e is 101 and
  // would have won.
  auto composed = select({clip(0, 1, 50, "e\u0301"), clip(0, 1, 50, "f")}, 1);
  ASSERT_EQ(composed.size(), 1u);
  EXPECT_EQ(composed[0].title, "f");
  auto times = select({clip(10, 20, 10, "b"), clip(0, 5, 90, "a")}, 18);
  EXPECT_EQ(times[0].title, "a");
}

TEST(MomentpickSettings, CountsAndSeedsReadLeniently) {
  // The text has to be one whole number with at most one sign; a blank, a trailing letter or a
  // value past 64 bits gives the fallback 99 instead of a clamped or partial result.
  struct Case {
    const char* text;
    std::int64_t want;
  } counts[] = {{"18", 18},
                {"+5", 5},
                {"-3", -3},
                {"", 99},
                {" 5", 99},
                {"5 ", 99},
                {"5x", 99},
                {"+-5", 99},
                {"--5", 99},
                {"0x10", 99},
                {"9223372036854775807", 9223372036854775807},
                {"9223372036854775808", 99},
                {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
  for (const auto& c : counts) EXPECT_EQ(parse_count(c.text, 99), c.want) << c.text;

  // Seeds are unsigned, so -1 falls back to 7 and does not wrap to the largest value. parse_seed
  // brings this fallback itself, while parse_count takes its own from the caller.
  struct SeedCase {
    const char* text;
    std::uint64_t want;
  } seeds[] = {{"8", 8},
               {"+8", 8},
               {"0", 0},
               {"", 7},
               {"-1", 7},
               {" 8", 7},
               {"8 ", 7},
               {"abc", 7},
               {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", 7},
               {"++8", 7}};
  for (const auto& c : seeds) EXPECT_EQ(llm::parse_seed(c.text), c.want) << c.text;
}
