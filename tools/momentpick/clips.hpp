// momentpick's model side: the instructions, the prompt of one chunk and the structured answer
// the model fills in (ClipSet of PickedClip), the repair that turns a picked moment into a
// candidate clip, and the ranking that picks the answer's clips and gives them stable ids.
// Pure rules; the tool's flow is momentpick.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "llm/generation_schema.hpp"
#include "momentpick/transcript.hpp"

namespace marlow::momentpick {

// Clip lengths: shortest before a clip is stretched, longest, and what a short one is stretched to.
inline constexpr std::int64_t MIN_MS = 8000;
inline constexpr std::int64_t MAX_MS = 90000;
inline constexpr std::int64_t TARGET_MS = 30000;
// Titles are cut to this many user-perceived characters.
inline constexpr std::size_t TITLE_CHARS = 120;

extern const std::string_view SYS;
const llm::GenerationSchema& picked_clip_schema();
const llm::GenerationSchema& clip_set_schema();

std::string prompt(const std::vector<Sentence>& sentences, const Chunk& chunk);

struct OutClip {
  std::string title;
  std::string hook;
  std::string reason;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t hook_ = 0;
  std::int64_t ret = 0;
  std::int64_t pay = 0;
  std::int64_t stand = 0;
};

// One PickedClip (as read against its schema) made a candidate; nothing when its sentence ids are
// unknown or it has no positive length. Ids are looked up in the whole transcript.
std::optional<OutClip> candidate(const core::Json& picked, const std::vector<Sentence>& sentences,
                                 std::int64_t last_word_end_ms);

// hook 0.28, retention 0.22, payoff 0.30, standalone 0.20, rounded half away from zero.
std::int64_t blend(std::int64_t hook, std::int64_t retention, std::int64_t payoff, std::int64_t standalone);
// The best non-overlapping candidates, at most `top_n` of them (but one whenever there is a
// candidate), in time order.
std::vector<OutClip> select(const std::vector<OutClip>& candidates, std::int64_t top_n);
// The first 12 hexadecimal digits of SHA-1 over "start:end:title".
std::string clip_id(const OutClip& clip);
core::Json clip_object(const OutClip& clip);

}  // namespace marlow::momentpick
