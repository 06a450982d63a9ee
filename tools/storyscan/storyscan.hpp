// storyscan: stretches of a conversation read by the language model. With "--plan" it runs the
// caller's plan of windows (each with its ready prompt) and answers one BeatWindow record per
// window after __TRIMHALL_STORYSCAN__, with a progress line per window; a window whose request
// fails is recorded with its error and the run goes on. With "--warmup" it makes one tiny request
// so the model is resident before the first real reading, and answers after __MARLOW_WARMUP__.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "frame/frame.hpp"
#include "llm/llm_backend.hpp"

namespace marlow::storyscan {

inline constexpr std::string_view USAGE = "--plan plan.json required";
inline constexpr std::string_view UNREADABLE = "could not read windows from ";
inline constexpr const char* SEED_VAR = "TRIMHALL_READ_SEED";
inline constexpr std::string_view WARMUP_INSTRUCTIONS = "You are warming up. Answer in one short line.";
inline constexpr std::string_view WARMUP_PROMPT = "Say ready.";
inline constexpr std::string_view RSS_NOTE = "this process, not the system model service";
// The largest plan read.
inline constexpr std::size_t MAX_PLAN_BYTES = 64u << 20;

struct Window {
  std::int64_t index = 0;
  std::string prompt;
};

struct Plan {
  std::string instructions;
  std::vector<Window> windows;
};

const llm::GenerationSchema& beat_window_schema();

// Nothing when the text is not an object whose "windows" is a non-empty array of objects.
std::optional<Plan> read_plan(std::string_view json_text);

// The record of a window the model answered (`beat` as read against the schema) or failed.
core::Json success_record(std::int64_t index, const core::Json& beat, std::int64_t wall_ms);
core::Json failed_record(std::int64_t index, std::string_view error, std::int64_t wall_ms);

// Resident memory of this process in bytes, 0 when it cannot be read.
std::uint64_t resident_bytes();

// The whole run, either mode; ends the process through the frame.
[[noreturn]] void run(const frame::Frame& frame, llm::LlmBackend& backend);

}  // namespace marlow::storyscan
