// momentpick: the best short clips of a recorded conversation, picked by the language model from
// its word-timed transcript. One request per chunk of the transcript, the picked moments repaired
// and ranked, one answer after __TRIMHALL_SELECT__. Without a model the answer says so with
// status 2; when the model failed on every chunk the run is a failure (status 1), not an empty
// pick, which would read as "nothing worth clipping".
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/frame.hpp"
#include "llm/llm_backend.hpp"

namespace marlow::momentpick {

inline constexpr std::string_view USAGE = "--in words.json required";
inline constexpr std::string_view NO_SENTENCES = "no sentences";
inline constexpr std::string_view UNREADABLE = "could not read words from ";
inline constexpr const char* SEED_VAR = "TRIMHALL_SELECT_SEED";

struct Settings {
  std::int64_t top_n = 18;
  std::int64_t max_words = 500;
  llm::Sampling sampling;
};

// A decimal integer with an optional sign; anything else (empty, blanks, too large) is the fallback.
std::int64_t parse_count(std::string_view text, std::int64_t fallback);
Settings read_settings(const frame::Frame& frame);

// The whole run; ends the process through the frame.
[[noreturn]] void run(const frame::Frame& frame, llm::LlmBackend& backend);

}  // namespace marlow::momentpick
