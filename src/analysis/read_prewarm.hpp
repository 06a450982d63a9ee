// The on-device reading model's warm-up at launch, and the one hub through which exports push
// heavy background work aside. At launch the storyscan tool runs once with "--warmup" on a thread
// of its own; its outcome (time and memory, or why it failed) is one process-wide state that
// background readers consult. Each export evicts the model server, the speaker diarizer and the
// warm-up (one lock at a time, never two) and releases them at its end; once an export has run,
// the warm-up stays evicted for the rest of the process. A warm-up that gives no answer within
// its deadline is killed with its process group.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

namespace marlow::read_prewarm {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib::read_prewarm";
inline constexpr std::string_view MARKER = "__MARLOW_WARMUP__";
inline constexpr std::chrono::milliseconds POLL{25};
inline constexpr std::chrono::seconds DEADLINE{120};

struct WarmState {
  enum class Kind { Idle, Warming, Warm, Failed, Evicted };
  Kind kind = Kind::Idle;
  std::uint64_t wall_ms = 0;    // Warm
  std::uint64_t rss_bytes = 0;  // Warm
  std::string error;            // Failed
  bool operator==(const WarmState&) const = default;

  static WarmState warm(std::uint64_t wall_ms, std::uint64_t rss_bytes) { return {Kind::Warm, wall_ms, rss_bytes, {}}; }
  static WarmState failed(std::string why) { return {Kind::Failed, 0, 0, std::move(why)}; }
};

WarmState state();
void set(WarmState s);

// Starts the warm-up thread and returns at once; a thread that cannot start leaves the state Idle.
void spawn_at_launch(const std::filesystem::path& resources);
// The warm-up thread's body: start the tool, wait for it (at most `deadline`), record the outcome.
// A stop requested meanwhile (the quit) ends the child and leaves a failed state.
void run_warmup(const std::filesystem::path& resources, std::chrono::milliseconds deadline = DEADLINE,
                const std::stop_token& stop = {});

// Before an export's heavy work: the planner's server, the diarizer and the warm-up stop.
void evict_for_export();
// After the export, whatever its end: once for each eviction.
void release_after_export();
// Whether an export holds the warm-up back now (for tests and diagnostics).
bool exporting();

}  // namespace marlow::read_prewarm
