// The one way the program runs a child: the environment a child gets (its search path and the
// variables that name the programs it may run in turn), the one door every start goes through,
// and the watched run. A watched run puts the child in a process group of its own, reads both
// outputs as they come (standard output to the caller's reader, standard error kept to its newest
// bytes), stops the whole group at the deadline or when the caller says stop (SIGTERM then
// SIGKILL after a grace, or SIGKILL at once), reads on for a bounded time after the child's end
// while a grandchild still holds the pipes, and kills whatever is left in the group before the
// leader is reaped, so no grandchild outlives its run and no group id is signalled once the
// system may have handed it to someone else. core::spawn is the primitive under it all; only
// this file and the floors below it (which cannot include it) call it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/child.hpp"
#include "core/result.hpp"

namespace marlow::child_runner {

// The programs a child is told of, each by its variable (TRIMHALL_FFMPEG_BIN ...), on top of PATH.
enum Tool : unsigned { WITH_FFMPEG = 1u, WITH_FFPROBE = 2u, WITH_WHISPER = 4u };

// PATH (runtime::augmented_path) and the variable of every tool asked for, as found now.
std::map<std::string, std::string> tool_env(unsigned tools = 0);
// The same, set on the command over whatever it held for those names.
void add_tool_env(core::Command& cmd, unsigned tools = 0);

// Starts a child whose pipes the caller reads itself (a decoder feeding frames, a server).
core::Result<core::Child> start(const core::Command& cmd);

// A server tied to the calling thread (see core::spawn_tied): its id, or the errno.
core::Result<pid_t, int> start_tied(const std::string& program, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env);

// Runs a command to its end with both outputs collected whole, under the bounds (see
// core::CaptureLimits); `capture` collects a child already started by `start`.
core::Result<core::Captured> capture(const core::Command& cmd, const core::CaptureLimits& limits = {});
core::Result<core::Captured> capture(core::Child child, bool group, const core::CaptureLimits& limits = {});

inline constexpr std::chrono::milliseconds POLL{50};
// After the child's end, how long output is still read while a grandchild holds a pipe.
inline constexpr std::chrono::milliseconds EXIT_DRAIN{2000};

struct Watch {
  // Past it the group is stopped and the run counts as timed out (a passed deadline wins over a
  // stop asked for at the same time).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Asked every `poll`; false stops the group and the run counts as cancelled.
  std::function<bool()> keep_going;
  // Zero: a stop is SIGKILL to the group. Otherwise SIGTERM, and SIGKILL this long after.
  std::chrono::milliseconds term_grace{0};
  std::chrono::milliseconds poll = POLL;
  std::chrono::milliseconds exit_drain = EXIT_DRAIN;
  // Standard error: all of it while it fits stderr_cap, past it exactly the newest stderr_keep
  // bytes (stderr_keep <= stderr_cap).
  std::size_t stderr_cap = 65536;
  std::size_t stderr_keep = 32768;
  // Standard output as read, in order, on the calling thread; empty: it is read and dropped.
  std::function<void(std::string_view)> on_stdout;
  // The child's id (which is its group's) once started, before anything is read: a caller that
  // must stop the run from elsewhere (the quit) registers the group here.
  std::function<void(pid_t)> on_start;
  // The group has been killed and the leader is about to be reaped: a registered group leaves
  // its registry here, after which nothing may signal it.
  std::function<void(pid_t)> before_reap;
};

struct Ran {
  core::ExitStatus status;
  std::string err;  // the newest part of standard error
  bool timed_out = false;
  bool cancelled = false;
  // Set when the child's state could not be read: the group was killed, status means nothing.
  std::optional<std::string> wait_error;
};

// An error only when the child could not be started (the reason, as core::spawn words it).
// Standard input is /dev/null and both outputs are piped whatever the command asked.
core::Result<Ran> run(core::Command cmd, const Watch& watch);

}  // namespace marlow::child_runner
