/*
 * Checks how timed words become sentences, how sentences group into topics, and how the staged
 * tool answers good and bad input. The first two tests call the text functions directly on Json
 * built in memory; the last goes through run_analyzer_while and then run_tool. The helpers lay
 * words on a clock, so the expected splits rest on the timings chosen here, and a change to that
 * spacing can move them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "analysis/analyzer_runs.hpp"
#include "analysis/semantics_text.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::semantics_text;
using core::Json;
namespace fs = std::filesystem;

namespace {

// Times are Json rather than integers so that a row can pass a string, null or a fraction. A null
// id leaves the key out altogether.
Json word(const std::string& text, Json start, Json end, Json id = nullptr) {
  Json w{{"text", text}, {"start_ms", start}, {"end_ms", end}};
  if (!id.is_null()) w["id"] = id;
  return w;
}

std::vector<std::string> texts(const std::vector<Sentence>& ss) {
  std::vector<std::string> out;
  for (const auto& s : ss) out.push_back(s.text);
  return out;
}

// A transcript of sentences, 2 s each, one word every 200 ms.
Json talk(const std::vector<std::string>& sentences) {
  Json words = Json::array();
  // The clock runs on across sentences, so neighbouring words are 50 ms apart (200 less 150). That
  // is far below the 650 ms that still joins words, which leaves punctuation alone to split a
  // talk.
  std::int64_t t = 0;
  for (const auto& s : sentences) {
    std::size_t at = 0;
    while (at < s.size()) {
      std::size_t sp = s.find(' ', at);
      // The last word has no space after it, so it ends at the string's size; at then becomes size
      // + 1 and the loop stops. "Hello there." is cut at 0 to 5 and 6 to 12.
      if (sp == std::string::npos) sp = s.size();
      words.push_back(word(s.substr(at, sp - at), t, t + 150));
      t += 200;
      at = sp + 1;
    }
  }
  return Json{{"ok", true}, {"words", words}};
}

}  // namespace

TEST(Semantics, SentencesEndAtStopsAndLongGaps) {
  struct Row {
    std::string label;
    Json words;
    std::vector<std::string> sentences;
  };
  // The gap runs from one word's end to the next word's start: 1650 - 1000 = 650 still joins, 651
  // splits. The fraction row tells truncation from rounding: 1000.9 and 1651.2 truncate to 1000
  // and 1651, a gap of 651, while rounding would give 1001 and 1651, a gap of 650 and a single
  // sentence.
  const std::vector<Row> rows = {
      {"a full stop, then a word 10 ms later",
       Json::array({word("Hi.", 0, 300), word("there", 310, 600)}),
       {"Hi.", "there"}},
      {"a gap of 650 ms", Json::array({word("one", 0, 1000), word("two", 1650, 1900)}), {"one two"}},
      {"a gap of 651 ms", Json::array({word("one", 0, 1000), word("two", 1651, 1900)}), {"one", "two"}},
      {"question and exclamation",
       Json::array({word("Why?", 0, 1), word("No!", 2, 3), word("ok", 4, 5)}),
       {"Why?", "No!", "ok"}},
      {"fractions truncate toward zero", Json::array({word("a", 0, 1000.9), word("b", 1651.2, 1700)}), {"a", "b"}},
      {"missing, odd and unrepresentable times count 0",
       Json::array({word("a", "x", nullptr), word("b", 1e300, -1e300), word("c", 0, 0)}),
       {"a b c"}},
      {"no words", Json::array(), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto ss = sentences_of(Json{{"words", row.words}});
    ASSERT_TRUE(ss) << ss.error();
    EXPECT_EQ(texts(*ss), row.sentences);
  }
  // A bare list of words is accepted as well as an object holding one, and an id keeps its type,
  // string or number.
  auto ids = sentences_of(Json::array({word("A.", 0, 1, "w1"), word("B", 2, 3, 7)}));
  ASSERT_TRUE(ids);
  EXPECT_EQ((*ids)[0].first_word_id, "w1");
  EXPECT_EQ((*ids)[1].first_word_id, 7);
  EXPECT_EQ((*ids)[1].tokens, std::vector<std::string>{"b"});
  // These must be errors, not empty results: an empty word list is a valid transcript with no
  // sentences, as the last row above shows.
  for (const Json& bad : {Json{{"nope", 1}}, Json{{"words", 5}}, Json{{"words", {1, 2}}}, Json("text")}) {
    EXPECT_FALSE(sentences_of(bad)) << bad.dump();
  }
}

TEST(Semantics, TopicsChangeWhereTheWordsStopOverlapping) {
  const std::vector<std::string> cooking = {
      "We chop the onions and garlic first.", "The onions soften in butter slowly.",
      "Garlic burns fast so watch the butter.", "Add the chopped onions to the garlic.",
      "Butter and onions make the base."};
  const std::vector<std::string> money = {"Budget meetings start every Monday morning.",
                                          "The quarterly budget needs approval.",
                                          "Finance wants the budget numbers early.",
                                          "Monday approval keeps finance happy.", "Numbers for the quarterly budget."};
  std::vector<std::string> both = cooking;
  both.insert(both.end(), money.begin(), money.end());
  auto ss = sentences_of(talk(both));
  ASSERT_TRUE(ss);
  ASSERT_EQ(ss->size(), 10u);
  // The list holds the index of each topic's first sentence, so 0 is present even when the topic
  // never changes, as the cooking sentences alone show below.
  EXPECT_EQ(topic_boundaries(*ss), (std::vector<std::size_t>{0, 5}));
  auto one = sentences_of(talk(cooking));
  EXPECT_EQ(topic_boundaries(*one), std::vector<std::size_t>{0});
  const Json answer = segment_answer(*ss);
  // The count is of sentences, not of segments.
  EXPECT_EQ(answer["count"], 10);
  EXPECT_EQ(answer["segments"].size(), 2u);
  EXPECT_EQ(answer["segments"][1]["first_sentence"], 5);
  // The cooking sentences hold 33 words, so the first word of sentence 5 is stamped 33 * 200 =
  // 6600 ms.
  EXPECT_EQ(answer["segments"][1]["start_ms"], (*ss)[5].start_ms);
  const Json lex = lex_answer(*ss);
  // Tokens are lower case and lose the closing stop, but short common words such as "the" stay in.
  EXPECT_EQ(lex["sentences"][0]["t"], (Json{"we", "chop", "the", "onions", "and", "garlic", "first"}));
}

// The staged tool, through the analyzer runs: real files, and inputs that are not transcripts.
TEST(Semantics, TheToolAnswersThroughTheSpine) {
  const fs::path resources = fs::path(MARLOW_STAGE_DIR) / "lib" / "marlow" / "resources" / "trimhall";
  ASSERT_TRUE(fs::exists(resources / "sidecar" / "semantics"));
  testkit::TempDir scratch;
  const std::string transcript = talk({"Hello there.", "General greeting."}).dump();
  auto seg = perception_spine::run_analyzer_while("", resources, "semantics", "/dev/null", scratch.path(), {},
                                                  transcript, {}, {}, [](const Json&) {}, {});
  ASSERT_TRUE(seg) << seg.error();
  auto doc = core::parse_json(*seg);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["count"], 2);
  auto lex = perception_spine::run_analyzer_while("", resources, "lexicon", "/dev/null", scratch.path(), {}, transcript,
                                                  {}, {}, [](const Json&) {}, {});
  ASSERT_TRUE(lex) << lex.error();
  EXPECT_EQ((*core::parse_json(*lex))["sentences"].size(), 2u);
  // A transcript the tool cannot read: its marked "ok": false answer is the analyzer's result,
  // carried whole with the tool's own sentence.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {std::string(100000, '['), "semantics: the transcript is not JSON"},
      {"{\"words\":\"many\"}", "semantics: the transcript's words are not a list"},
      {"not json", "semantics: the transcript is not JSON"},
  };
  // Errors are compared by their beginning, so the tool may add detail after it. The 100000 open
  // brackets check that extreme nesting still ends in an answer and not in a crash.
  for (const auto& [text, error] : bad) {
    auto r = perception_spine::run_analyzer_while("", resources, "semantics", "/dev/null", scratch.path(), {}, text, {},
                                                  {}, [](const Json&) {}, {});
    ASSERT_TRUE(r) << r.error();
    auto answer = core::parse_json(*r);
    ASSERT_TRUE(answer && answer->is_object()) << *r;
    EXPECT_EQ((*answer)["ok"], false) << *r;
    ASSERT_TRUE((*answer)["error"].is_string()) << *r;
    EXPECT_TRUE((*answer)["error"].get<std::string>().starts_with(error)) << *r;
  }
  // The tool's own checks: a folder, a FIFO, a file past the size bound, a missing mode.
  ASSERT_EQ(::mkfifo((scratch.path() / "fifo").c_str(), 0600), 0);
  // resize_file needs an existing file, so an empty one is made first and then stretched to one
  // byte past the bound without writing its contents.
  const fs::path big = scratch.path() / "big.json";
  {
    std::ofstream(big).close();
    fs::resize_file(big, MAX_INPUT_BYTES + 1);
  }
  // The FIFO has no writer, so a plain blocking open for reading would hang the test here. The
  // last two lists give --in without a value and an option the tool does not take.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--mode", "segment", "--in", scratch.path().string()},
                                             {"--mode", "segment", "--in", (scratch.path() / "fifo").string()},
                                             {"--mode", "lex", "--in", big.string()},
                                             {"--in", big.string()},
                                             {"--mode", "segment", "--in"},
                                             {"--mode", "segment", "--in", "-x", "--extra", "1"}}) {
    auto [answer, code] = run_tool(args);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("semantics: ")) << answer.dump();
  }
}
