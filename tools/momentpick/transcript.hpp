// momentpick's input side: the word-timed transcript read from words.json, the words cut into
// numbered sentences, and the sentences grouped into overlapping chunks, one model request each.
// Pure rules; the tool's flow is momentpick.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlow::momentpick {

struct Word {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

struct Sentence {
  std::int64_t id = 0;  // its position among the sentences
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// A chunk: the sentences [begin, end) of the transcript.
struct Chunk {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool empty() const { return begin == end; }
};

// A sentence ends at a word whose last character is a sentence mark, or before a pause longer
// than this.
inline constexpr std::int64_t SENTENCE_GAP_MS = 650;
// Neighbouring chunks share up to this many sentences, so a moment on a chunk's edge is seen whole.
inline constexpr std::size_t CHUNK_OVERLAP = 3;
// The largest words.json read; hours of speech take a few megabytes.
inline constexpr std::size_t MAX_TRANSCRIPT_BYTES = 64u << 20;

// The words of the transcript text, in file order, those without text dropped; nothing when the
// text is not an object whose "words" is a non-empty array of objects.
std::optional<std::vector<Word>> read_words(std::string_view json_text);

// Whether the word closes a sentence by its own text: its last character is ".", "?" or "!"
// (a single line break after it does not count as a character).
bool ends_sentence(std::string_view text);
std::vector<Sentence> cut_sentences(const std::vector<Word>& words);

// The number of non-empty pieces of the text split at blanks (U+0020 only).
std::int64_t word_count(std::string_view text);

// The published SplitMix64 generator.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t state) : state_(state) {}
  std::uint64_t next();

 private:
  std::uint64_t state_;
};

// Chunks of about `max_words` words; away from the canonical seed every chunk's budget varies by
// up to an eighth either way, drawn from SplitMix64 seeded with `seed`.
std::vector<Chunk> chunk(const std::vector<Sentence>& sentences, std::int64_t max_words, std::uint64_t seed,
                         std::uint64_t canonical_seed);
// The budgets `chunk` draws, in chunk order, for the first `count` chunks (for tests and the
// curious: the chunking itself draws them the same way).
std::vector<std::int64_t> chunk_budgets(std::int64_t max_words, std::uint64_t seed, std::uint64_t canonical_seed,
                                        std::size_t count);

}  // namespace marlow::momentpick
