// The analysis spine's children: the runner of the facts analyzers (a watched run of the child
// runner: each child leads a process group of its own, registered until its run ends, polled every
// 50 ms and killed whole as soon as the caller says stop), the quit-time kill of every registered
// group, lowering a command under nice while a background reading runs, private scratch folders,
// and the small readers of a child's answer and standard-error tail. A group is only ever signalled
// while its leader is unreaped (or not at all), so a process id the system has since given to
// someone else is never hit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/child.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::perception_spine {

// Raised by the readings while a background reading runs; above zero, analysis children run niced.
extern std::atomic<std::uint32_t> LOWERED;

inline constexpr std::chrono::milliseconds FACTS_POLL{50};
// Standard output is kept whole up to this many bytes; past it the oldest lines go (answers come
// last), and a single line longer than this is dropped whole. Standard error keeps only its newest bytes.
inline constexpr std::size_t FACTS_STDOUT_CAP = 64u << 20;
// ... and at most this many lines, so a flood of empty lines cannot cost a record per byte.
inline constexpr std::size_t FACTS_STDOUT_LINES = 1u << 20;
inline constexpr std::size_t FACTS_STDERR_KEEP = 64u << 10;
inline constexpr std::string_view FACTS_STOPPED = "facts stopped";

struct FactsRun {
  core::ExitStatus status;
  std::string out;  // the lines, each ended by "\n", invalid UTF-8 replaced
  std::string err;  // the newest part of standard error
};

using Observer = std::function<void(const core::Json&)>;

// Standard output of an analysis child, fed as it arrives: split into lines (a carriage return
// before the feed dropped), each decoded lossily, progress lines passed to the observer, the
// whole kept up to FACTS_STDOUT_CAP by dropping the oldest lines.
class LineCollector {
 public:
  LineCollector(std::string_view stage, const Observer& observer);
  void feed(std::string_view bytes);
  // The last line, when the output did not end with a line feed.
  void finish();
  // Every kept line, each ended by "\n".
  std::string take();

 private:
  void line(std::string_view raw);
  std::string stage_;
  const Observer& observer_;
  std::string pending_;
  bool overlong_ = false;
  std::deque<std::string> lines_;
  std::size_t size_ = 0;
};

// `framed`: the observer also hears a start value before and a done, failed or stopped value after
// (the child's own progress values reach it either way). `lower`: the child runs niced while a
// background reading goes on; a child the reading itself waits on passes false.
core::Result<FactsRun> run_facts_child(core::Command cmd, std::string_view stage, const Observer& observer,
                                       const std::function<bool()>& keep_going, bool framed = true, bool lower = true);
// Kills every registered group; runs started later register again.
void stop_facts_on_quit();
// How many groups are registered now (for tests and diagnostics).
std::size_t facts_groups_registered();

// The command under "/usr/bin/nice -n 10" while LOWERED is above zero and nice exists; else none.
std::optional<core::Command> lowered(const core::Command& cmd);

// A fresh private folder "<prefix>-<pid>-<ms>-<seq>-<random>" (mode 0700) in the program's private
// temporary folder; the caller removes it when its run is over.
core::Result<std::filesystem::path> unique_scratch(std::string_view prefix);

// The JSON text after the first `marker` on the first line whose rest begins with "{" (the child
// protocol's answer line, runtime::extract_marked_json).
std::optional<std::string> marked_raw(std::string_view text, std::string_view marker);
// The last four lines of standard error, newest first, joined with " | ".
std::string tail_bytes(std::string_view bytes);
// A 16 kHz mono WAV of the source's sound, made by ffmpeg.
core::Status extract_wav(const std::filesystem::path& source, const std::filesystem::path& wav,
                         const Observer& observer);

}  // namespace marlow::perception_spine
