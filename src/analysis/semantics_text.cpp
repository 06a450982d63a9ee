/*
 * Turns a transcript's JSON into sentences and answers in one of two shapes. run_tool reads the
 * options and the file, sentences_of folds the words into sentences in their given order, and then
 * either segment_answer adds the topic segments found by topic_boundaries or lex_answer lists each
 * sentence's tokens. A problem in the options, the file or a word's shape comes back as an error
 * object with exit code 1. Apart from the fixed stop-word set, nothing is kept between calls.
 */
#include "analysis/semantics_text.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/text.hpp"

namespace marlow::semantics_text {

namespace {

using core::Json;

// A time as whole milliseconds, truncated toward zero; missing or not a number: 0.
std::int64_t ms_of(const Json& word, const char* key) {
  auto it = word.find(key);
  if (it == word.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  // NaN, infinities and magnitudes from 9.2e18 up have to go before the cast: a double outside the
  // int64 range (about 9.22e18) makes it undefined. 1999.9 gives 1999 and -1.9 gives -1.
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
  return static_cast<std::int64_t>(v);
}

std::string text_of(const Json& word) {
  for (const char* key : {"text", "word", "w"}) {
    auto it = word.find(key);
    if (it != word.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

bool ends_sentence(std::string_view text) {
  const auto trimmed = core::trim_unicode(text);
  // Only the last character after trimming counts, so "done. " ends a sentence and "done.)" does
  // not.
  return !trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == '?' || trimmed.back() == '!');
}

// Lower-case ASCII letters and digits, and every non-ASCII character as it is.
std::string token_of(std::string_view text) {
  std::string out;
  for (char c : text) {
    // isalnum and tolower need a value in the unsigned char range; a negative char would be
    // undefined. "Don't" becomes "dont", and "..." becomes empty.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) out += c;
    else if (std::isalnum(u)) out += static_cast<char>(std::tolower(u));
  }
  return out;
}

// Words too common to say anything about a topic.
const std::set<std::string>& stop_words() {
  static const std::set<std::string> words = {
      "a",    "an",    "and",  "are",  "as",   "at",   "be",   "but", "by",  "do",   "for",  "from",  "had",
      "has",  "have",  "he",   "her",  "his",  "i",    "if",   "in",  "is",  "it",   "its",  "just",  "like",
      "me",   "my",    "no",   "not",  "of",   "on",   "or",   "our", "so",  "that", "the",  "their", "them",
      "then", "there", "they", "this", "to",   "um",   "uh",   "was", "we",  "were", "what", "when",  "which",
      "who",  "will",  "with", "you",  "your", "yeah", "okay", "oh",  "all", "can",  "get",  "got",   "one"};
  return words;
}

double overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() || b.empty()) return 0;
  std::size_t common = 0;
  for (const auto& w : a) common += b.count(w);
  // Shared words over the distinct words of both sets: 4 and 5 words with 1 in common give 1 / 8 =
  // 0.125.
  return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

}  // namespace

core::Result<std::vector<Sentence>> sentences_of(const Json& transcript) {
  const Json* words = &transcript;
  if (transcript.is_object()) {
    auto it = transcript.find("words");
    if (it == transcript.end()) return core::err("the transcript has no words");
    words = &*it;
  }
  if (!words->is_array()) return core::err("the transcript's words are not a list");
  if (words->size() > MAX_WORDS) return core::err(fmt::format("the transcript has more than {} words", MAX_WORDS));
  std::vector<Sentence> out;
  std::string previous_text;
  std::int64_t previous_end = 0;
  bool first = true;
  for (const auto& word : *words) {
    if (!word.is_object()) return core::err("a transcript word is not an object");
    const std::string text = text_of(word);
    const std::int64_t start = ms_of(word, "start_ms"), end = ms_of(word, "end_ms");
    // With the previous word ending at 1000, a start at 1650 stays in the sentence and 1651 opens
    // a new one. The test on first also guarantees that out.back() below has an element.
    if (first || ends_sentence(previous_text) || start - previous_end >= SENTENCE_GAP_MS) {
      Sentence s;
      auto id = word.find("id");
      s.first_word_id = id == word.end() ? Json(nullptr) : *id;
      s.start_ms = start;
      out.push_back(std::move(s));
    }
    Sentence& s = out.back();
    s.end_ms = end;
    // trimmed is a view, so the repaired copy needs a name that outlives it.
    const std::string valid = core::to_valid_utf8(text);
    const std::string_view trimmed = core::trim_unicode(valid);
    if (!trimmed.empty()) {
      if (!s.text.empty()) s.text += ' ';
      s.text += trimmed;
      // A word of bare punctuation such as "..." joins the text but leaves no token.
      if (auto t = token_of(trimmed); !t.empty()) s.tokens.push_back(std::move(t));
    }
    previous_text = text;
    previous_end = end;
    first = false;
  }
  return out;
}

std::vector<std::size_t> topic_boundaries(const std::vector<Sentence>& sentences) {
  // Each side of a candidate boundary is a block of up to three sentences; a boundary falls where
  // the two blocks share almost no content words, at least four sentences after the last one.
  constexpr std::size_t BLOCK = 3, MIN_TOPIC = 4;
  constexpr double SHARED_FLOOR = 0.05;
  std::vector<std::size_t> out;
  if (sentences.empty()) return out;
  out.push_back(0);
  auto content = [&](std::size_t from, std::size_t to) {
    std::set<std::string> words;
    for (std::size_t i = from; i < to; ++i)
      for (const auto& t : sentences[i].tokens)
        if (t.size() > 2 && !stop_words().count(t)) words.insert(t);
    return words;
  };
  // The last sentence never opens a topic, so with five sentences or fewer the loop does not run
  // and 0 stays the only boundary.
  for (std::size_t i = MIN_TOPIC; i + 1 < sentences.size(); ++i) {
    if (i - out.back() < MIN_TOPIC) continue;
    const auto before = content(i >= BLOCK ? i - BLOCK : 0, i);
    const auto after = content(i, std::min(sentences.size(), i + BLOCK));
    // A block with too few content words would overlap with nothing and pass for a change of
    // topic, hence the minimum of three on each side. One shared word among 20 distinct ones is
    // exactly 0.05 and no boundary; one among 21 is.
    if (before.size() >= 3 && after.size() >= 3 && overlap(before, after) < SHARED_FLOOR) out.push_back(i);
  }
  return out;
}

Json segment_answer(const std::vector<Sentence>& sentences) {
  const auto boundaries = topic_boundaries(sentences);
  Json list = Json::array();
  for (const auto& s : sentences)
    list.push_back(Json{{"id", s.first_word_id}, {"start_ms", s.start_ms}, {"end_ms", s.end_ms}, {"text", s.text}});
  Json segments = Json::array();
  for (std::size_t k = 0; k < boundaries.size(); ++k) {
    // to is exclusive: boundaries {0, 5} over 9 sentences give segments 0 to 4 and 5 to 8.
    // Boundaries strictly increase, so to - 1 is never below from.
    const std::size_t from = boundaries[k], to = k + 1 < boundaries.size() ? boundaries[k + 1] : sentences.size();
    segments.push_back(Json{{"first_sentence", from},
                            {"last_sentence", to - 1},
                            {"start_ms", sentences[from].start_ms},
                            {"end_ms", sentences[to - 1].end_ms}});
  }
  return Json{{"ok", true},
              {"count", sentences.size()},
              {"boundaries", boundaries},
              {"segments", segments},
              {"sentences", list}};
}

Json lex_answer(const std::vector<Sentence>& sentences) {
  Json list = Json::array();
  for (std::size_t i = 0; i < sentences.size(); ++i)
    list.push_back(Json{
        {"i", i}, {"start_ms", sentences[i].start_ms}, {"end_ms", sentences[i].end_ms}, {"t", sentences[i].tokens}});
  return Json{{"ok", true}, {"sentences", list}};
}

std::pair<Json, int> run_tool(const std::vector<std::string>& args) {
  auto fail = [](std::string why) { return std::pair{Json{{"ok", false}, {"error", std::move(why)}}, 1}; };
  std::string mode, in;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--mode") mode = args[i + 1];
    else if (args[i] == "--in") in = args[i + 1];
    else return fail(fmt::format("semantics: unknown option {}", core::glance(args[i])));
  }
  // The loop stops before an unpaired last argument; the odd count catches it here.
  if (args.size() % 2 != 0) return fail("semantics: an option without its value");
  if (mode != "segment" && mode != "lex") return fail("semantics: --mode must be segment or lex");
  if (in.empty()) return fail("semantics: no --in file");
  auto text = core::read_regular_file(in, MAX_INPUT_BYTES);
  if (!text) return fail(fmt::format("semantics: {}", text.error()));
  auto doc = core::parse_json(*text);
  if (!doc) return fail(fmt::format("semantics: the transcript is not JSON: {}", doc.error()));
  auto sentences = sentences_of(*doc);
  if (!sentences) return fail(fmt::format("semantics: {}", sentences.error()));
  return {mode == "segment" ? segment_answer(*sentences) : lex_answer(*sentences), 0};
}

}  // namespace marlow::semantics_text
