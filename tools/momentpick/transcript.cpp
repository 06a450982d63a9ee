/*
 * Turns the transcript's JSON into words, the words into sentences and the sentences into
 * overlapping index ranges. Chunks refer to sentences by position, so the sentence vector must
 * keep its order and length while they are in use. Times may be any 64-bit value, which is why
 * pauses and budgets are worked out in 128 bits. Chunking depends on its arguments alone: the same
 * sentences, size and seeds give the same chunks.
 */
#include "momentpick/transcript.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json.hpp"

namespace marlow::momentpick {
namespace {

using core::Json;
using i128 = __int128;

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

std::int64_t clamp_i64(i128 v) { return v > I64_MAX ? I64_MAX : v < I64_MIN ? I64_MIN : static_cast<std::int64_t>(v); }

// Integers as they are, fractions truncated toward zero, anything else 0; values past the 64-bit
// range are held at its ends rather than wrapped.
std::int64_t milliseconds(const Json& word, const char* key) {
  auto it = word.find(key);
  if (it == word.end()) return 0;
  // is_number_integer also holds for unsigned values, so these are tested first; a value above the
  // signed maximum would otherwise wrap to a negative one.
  if (it->is_number_unsigned())
    return it->get<std::uint64_t>() > static_cast<std::uint64_t>(I64_MAX) ? I64_MAX : it->get<std::int64_t>();
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    // The negated comparison catches NaN as well, which is not below zero and so gives 0. Both
    // limits lie just inside the 64-bit range, so the final cast cannot overflow.
    if (!(d > -9.2e18)) return d < 0 ? I64_MIN : 0;
    if (!(d < 9.2e18)) return I64_MAX;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// The draw decides the budget in [max − w, max + w]; 128-bit so that no budget wraps.
i128 budget_of(std::int64_t max_words, std::int64_t width, SplitMix64* gen) {
  if (width <= 0 || !gen) return max_words;
  const std::uint64_t z = gen->next();
  // A size of 500 has a width of 62 and a span of 125, so the budget runs from 438 to 562, both
  // included.
  const std::uint64_t span = 2 * static_cast<std::uint64_t>(width) + 1;
  return static_cast<i128>(max_words) - width + static_cast<i128>(z % span);
}

// Sizes of 7 and less still get a width of 1, so they vary as well: a size of 1 draws 0, 1 or 2,
// and a 0 makes an empty chunk.
std::int64_t width_of(std::int64_t max_words, std::uint64_t seed, std::uint64_t canonical_seed) {
  if (seed == canonical_seed) return 0;
  return max_words > 7 ? max_words / 8 : 1;
}

}  // namespace

std::optional<std::vector<Word>> read_words(std::string_view json_text) {
  auto parsed = core::parse_json(json_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("words");
  if (it == parsed->end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<Word> words;
  words.reserve(it->size());
  for (const Json& w : *it) {
    // One entry that is not an object rejects the whole transcript, while one without text is only
    // dropped, so the result can be present and yet empty.
    if (!w.is_object()) return std::nullopt;
    auto text = w.find("text");
    if (text == w.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
    words.push_back({text->get<std::string>(), milliseconds(w, "start_ms"), milliseconds(w, "end_ms")});
  }
  return words;
}

bool ends_sentence(std::string_view text) {
  // A final line break is not a character of its own here: "Done.\n" still ends on the mark.
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  else if (text.ends_with("\n") || text.ends_with("\r") || text.ends_with("\v") || text.ends_with("\f"))
    text.remove_suffix(1);
  else if (text.ends_with("\u0085")) text.remove_suffix(2);
  else if (text.ends_with("\u2028") || text.ends_with("\u2029")) text.remove_suffix(3);
  // A text that was nothing but a line break is empty by now, hence the check before back().
  return !text.empty() && (text.back() == '.' || text.back() == '?' || text.back() == '!');
}

std::vector<Sentence> cut_sentences(const std::vector<Word>& words) {
  std::vector<Sentence> out;
  std::size_t first = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool last = i + 1 == words.size();
    // The last word always closes a sentence, so no word is left over and words[i + 1] stays in
    // range. A pause of exactly 650 ms does not cut, 651 does; words that overlap in time give a
    // negative pause and stay together.
    if (!last && !ends_sentence(words[i].text) &&
        static_cast<i128>(words[i + 1].start_ms) - words[i].end_ms <= SENTENCE_GAP_MS)
      continue;
    Sentence s;
    s.id = static_cast<std::int64_t>(out.size());
    for (std::size_t k = first; k <= i; ++k) {
      if (k > first) s.text += ' ';
      s.text += words[k].text;
    }
    s.start_ms = words[first].start_ms;
    s.end_ms = words[i].end_ms;
    out.push_back(std::move(s));
    first = i + 1;
  }
  return out;
}

// A word whose own text holds a blank, such as "New York", counts as two, so the result can exceed
// the number of words joined into the sentence.
std::int64_t word_count(std::string_view text) {
  std::int64_t n = 0;
  bool in_word = false;
  for (char c : text) {
    if (c == ' ') {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++n;
    }
  }
  return n;
}

std::uint64_t SplitMix64::next() {
  state_ += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Has to draw exactly as chunk does, one budget per chunk from a fresh generator, or the two lists
// drift apart.
std::vector<std::int64_t> chunk_budgets(std::int64_t max_words, std::uint64_t seed, std::uint64_t canonical_seed,
                                        std::size_t count) {
  const std::int64_t width = width_of(max_words, seed, canonical_seed);
  SplitMix64 gen(seed);
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(clamp_i64(budget_of(max_words, width, &gen)));
  return out;
}

std::vector<Chunk> chunk(const std::vector<Sentence>& sentences, std::int64_t max_words, std::uint64_t seed,
                         std::uint64_t canonical_seed) {
  std::vector<Chunk> out;
  const std::int64_t width = width_of(max_words, seed, canonical_seed);
  SplitMix64 gen(seed);
  std::vector<std::int64_t> counts;
  counts.reserve(sentences.size());
  for (const Sentence& s : sentences) counts.push_back(word_count(s.text));

  std::size_t start = 0;
  while (start < sentences.size()) {
    const i128 budget = budget_of(max_words, width, &gen);
    std::size_t end = start;
    // The sentence that reaches the budget is taken whole: with 200 words each and a budget of
    // 500, three sentences go in, 600 words. A budget of 1 or more therefore takes at least one
    // sentence.
    if (budget >= 1) {
      i128 total = 0;
      while (end < sentences.size() && total < budget) total += counts[end++];
    }
    out.push_back({start, end});
    // Without this stop the overlap would add further chunks that only repeat the tail.
    if (end == sentences.size()) break;
    // Steps back for the overlap but always moves past the previous start, or the loop would not
    // end: after [0, 10) the next start is 7, after [0, 2) it is 1.
    start = std::max(end >= CHUNK_OVERLAP ? end - CHUNK_OVERLAP : 0, start + 1);
  }
  return out;
}

}  // namespace marlow::momentpick
