// The `semantics` sidecar's work on a transcript: its words split into sentences (a sentence ends
// after a word whose text ends in ".", "?" or "!", or before a gap of 651 ms or more), each
// sentence's tokens for the lexicon, and topic boundaries where the words of neighbouring
// sentences stop overlapping. Plain rules, no model: the same transcript always gives the same
// answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::semantics_text {

inline constexpr std::string_view MARKER = "__TRIMHALL_SEMANTICS__";
inline constexpr std::int64_t SENTENCE_GAP_MS = 651;
inline constexpr std::size_t MAX_INPUT_BYTES = 64u << 20;
inline constexpr std::size_t MAX_WORDS = 2'000'000;

struct Sentence {
  core::Json first_word_id;  // the first word's "id", null without one
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::vector<std::string> tokens;  // lower-case letters and digits of each word
};

// The words of a transcript payload ({"words": [...]} or the array itself).
core::Result<std::vector<Sentence>> sentences_of(const core::Json& transcript);
// The sentences where a new topic begins (always 0 when there is a sentence).
std::vector<std::size_t> topic_boundaries(const std::vector<Sentence>& sentences);

// The answers of the two modes, as compact JSON objects.
core::Json segment_answer(const std::vector<Sentence>& sentences);
core::Json lex_answer(const std::vector<Sentence>& sentences);

// The whole tool: arguments (without the program name) to the answer line's object and exit code.
std::pair<core::Json, int> run_tool(const std::vector<std::string>& args);

}  // namespace marlow::semantics_text
