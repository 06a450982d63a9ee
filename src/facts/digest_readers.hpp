// What the clip facts digest reads out of a facts record (the words, the sentences cut from
// them, who speaks, the shot list with its frame descriptions, the black-picture spans) and
// `clean`, the one cleaning every text taken from a record passes before it reaches the digest.
// Nothing here fails: a key that is missing or of another type gives the default named with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace re2 {
class RE2;
}

namespace marlow::facts_digest {

struct Word {
  std::string text;                    // trimmed, never empty, not cleaned
  std::optional<std::string> speaker;  // cleaned
  std::int64_t start = 0;
  std::int64_t end = 0;  // never before start
  bool operator==(const Word&) const = default;
};

struct Sentence {
  std::optional<std::string> speaker;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string text;  // cleaned
  bool operator==(const Sentence&) const = default;
};

struct ShotLine {
  std::string label;  // the cleaned shot id
  std::string text;   // what is known of the shot's picture
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const ShotLine&) const = default;
};

struct ShotList {
  std::vector<ShotLine> lines;
  std::size_t described = 0;
  bool complete = true;
};

using Span = std::pair<std::int64_t, std::int64_t>;

// The transcript's words with their speakers, sorted by (start, end), stable.
std::vector<Word> words_of(const core::Json& record);
// Sentences end at ".", "?" or "!", at a gap above 650 ms, and where the speaker changes.
std::vector<Sentence> sentences(const std::vector<Word>& words);
// By the speakers track: "not told apart yet", the speakers in order of first appearance,
// "nobody told apart", "no voices (no sound)" or "not known".
std::string who_speaks(const core::Json& record, const std::vector<Word>& words);
// The shots with what is known of each one's picture.
ShotList shots_of(const core::Json& record);
// One frame description as text: the quoted summary, action, setting, people, on-screen text.
std::string describe(const core::Json& value);
// Black picture from the picture_facts track (only when ok): numeric spans with start < end.
std::vector<Span> black_spans(const core::Json& record);
// The windows with the span cut out, in order.
std::vector<Span> clear_of(const std::vector<Span>& windows, Span span);

// Control characters to spaces, known clip names to "a file", absolute paths and file addresses
// to "a file on this computer" (dates kept), quoted and bare media file names to "a file", white space
// collapsed. Unicode word characters, digits, boundaries and case folding, all in linear time.
std::string clean(std::string_view text);

// A name longer than this enters no pattern: no file name is that long, and each name becomes a
// pattern run over every text of the call.
inline constexpr std::size_t MAX_KNOWN_NAME_BYTES = 1024;

// The names as case-insensitive literal patterns, in order; a name that will not compile, or is
// longer than MAX_KNOWN_NAME_BYTES, is left out.
struct KnownPatterns;
std::shared_ptr<const KnownPatterns> known_patterns(const std::vector<std::string>& names);

// The calling thread's known-name list, which `clean` applies. Set for the life of the guard,
// emptied when it ends, however it ends.
class WithKnown {
 public:
  explicit WithKnown(std::shared_ptr<const KnownPatterns> patterns);
  ~WithKnown();
  WithKnown(const WithKnown&) = delete;
  WithKnown& operator=(const WithKnown&) = delete;
};

// A code point of the Unicode word class (alphabetic, marks, decimal digits, connector
// punctuation, the joiners).
bool is_word_char(char32_t cp);
// Alphabetic or numeric in the Unicode sense.
bool is_alnum(char32_t cp);

}  // namespace marlow::facts_digest
