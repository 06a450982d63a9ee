// Long finishing passes (node with the finishing script, writing audio files into a folder), run
// as the leader of a process group of their own and watched from a second thread: a heartbeat
// while the pass writes, a note when nothing new has been written for a while, and past the
// overall limit the whole group is killed and a stop sentence recorded for the caller. The quit
// stops every watched group. A group is signalled only while its leader is unreaped: the watcher
// is stopped and the group unregistered before the leader is reaped, so an id the system has
// since handed to someone else is never hit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/child.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::finish_watch {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib::finish_watch";
inline constexpr const char* QUITTING = "the app is quitting";

using Seconds = std::chrono::duration<double>;
using Observer = std::function<void(const core::Json&)>;

struct Limits {
  std::chrono::milliseconds tick{2000};
  std::chrono::milliseconds stall{90'000};
  std::chrono::milliseconds overall{600'000};
  // stall max(length / 4, 90 s), overall max(length, 600 s); a length that is missing, not
  // positive or not finite counts as 0, and one past a day as a day.
  static Limits for_program(std::optional<double> length_seconds);
};

struct Words {
  std::string doing;   // shown in every heartbeat
  std::string advice;  // ends the stop sentence
};

// Whole minutes, a colon, two-digit seconds: 1:30, 15:00, 1440:00.
std::string minutes_text(std::chrono::milliseconds d);

// How much the watched paths hold: every regular file's length plus 512 bytes per allocated
// block, and the newest modification time of any regular file or folder. Links are never
// followed; a path that cannot be read adds nothing. Bounded in depth and in entries.
struct Mark {
  std::uint64_t bytes = 0;
  std::optional<std::int64_t> latest_ns;
  bool operator==(const Mark&) const = default;
};
Mark mark_at(const std::vector<std::filesystem::path>& paths);

// The watcher's judgement, one tick at a time, on whatever clock its caller keeps.
class Watch {
 public:
  Watch(Limits limits, Words words, std::string stage, std::chrono::steady_clock::time_point start, Mark baseline);
  struct Step {
    std::optional<core::Json> event;     // for the page
    std::optional<std::string> warning;  // for the log
    bool stop = false;                   // stop the group now
  };
  Step step(std::chrono::steady_clock::time_point now, const Mark& mark);
  const std::optional<std::string>& stop_reason() const { return reason_; }

 private:
  Limits limits_;
  Words words_;
  std::string stage_;
  std::chrono::steady_clock::time_point start_, last_progress_;
  Mark mark_;
  bool warned_stall_ = false;
  bool warned_again_ = false;
  std::optional<std::string> reason_;
};

// One watched child's group: signalled only until its leader is reaped.
class Group {
 public:
  explicit Group(pid_t id) : id_(id) {}
  pid_t id() const { return id_; }
  // SIGKILL to the whole group, unless the leader has been reaped.
  void stop();
  // From now on nothing is signalled; called just before the leader is reaped.
  void retire();

 private:
  std::mutex mu_;
  pid_t id_;
  bool retired_ = false;
};

// The watched runs of a process: their groups, the runs between their start and their child's
// registration, and the quit.
class Registry {
 public:
  // Counts a run as starting; false once the quit has begun.
  bool begin();
  // The run's child is registered (or never will be: nullptr). A group registering after the
  // quit's kill is stopped at once.
  void registered(const std::shared_ptr<Group>& group);
  void remove(const std::shared_ptr<Group>& group);
  // The quit: no run begins from now on; waits up to `wait` for starting runs to register, then
  // stops every registered group.
  void stop_all(std::chrono::milliseconds wait = std::chrono::seconds(2));
  std::size_t groups();

 private:
  std::mutex mu_;
  std::condition_variable settled_;
  std::vector<std::shared_ptr<Group>> groups_;
  std::size_t starting_ = 0;
  bool stopping_ = false;
  bool killing_ = false;
};

Registry& live();

struct Output {
  core::ExitStatus status;
  std::string out;
  std::string err;
  std::optional<std::string> stop_reason;
};

// Runs the pass and watches the paths; the child's progress values and the watcher's reach the
// observer, the watcher's never after the child's own end.
core::Result<Output> run_in(Registry& registry, core::Command cmd, const std::string& stage, const Observer& observer,
                            const std::vector<std::filesystem::path>& watched, const Limits& limits,
                            const Words& words);
core::Result<Output> run(core::Command cmd, const std::string& stage, const Observer& observer,
                         const std::vector<std::filesystem::path>& watched, const Limits& limits, const Words& words);
void stop_all();

}  // namespace marlow::finish_watch
