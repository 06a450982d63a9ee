// Starting child programs, the one place in the program that does (the child runner,
// runtime/child_runner, is how everything above this floor gets here): always from an argv array
// (never a shell), standard input from /dev/null unless asked otherwise, every descriptor of ours
// close-on-exec, optionally in a process group of its own. A Child that goes out of scope before it
// was waited for is killed and reaped, so no early exit leaves a child running or a zombie behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace marlow::core {

enum class Stdio { Null, Pipe, Inherit };

struct Command {
  std::string program;                     // a path, or a bare name looked up in the child's PATH
  std::vector<std::string> args;           // without argv[0]
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
  std::vector<std::string> env_remove;
  bool clear_env = false;  // start from an empty environment instead of the inherited one
  std::optional<std::filesystem::path> cwd;
  bool new_process_group = false;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // Descriptors of ours handed to the child under its own numbers: (ours, the child's), set up
  // after the three streams above, so a number below 3 replaces that stream. Ours stay open and
  // stay the caller's to close; any numbers may be given, in any order.
  std::vector<std::pair<int, int>> fds;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // true: code is valid; false: ended by signal
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)"
  std::string describe() const;
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // Pipe ends (-1 when not piped). The Child owns them; take_* hands ownership to the caller.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  int take_stdin();
  int take_stdout();
  int take_stderr();
  void close_stdin();

  // Waits for the exit (retrying on EINTR). Error text when the wait itself fails.
  Result<ExitStatus> wait();
  // Nothing while the child still runs.
  std::optional<ExitStatus> try_wait();
  // Signals the child (or its group when it leads one). No effect after the reap.
  void kill(int sig);
  bool reaped() const { return reaped_; }

 private:
  friend Result<Child> spawn(const Command& cmd);

  // A child tied to the thread that starts it, for a server that must never outlive the program:
  // the parent-death signal (SIGKILL, which follows the starting thread, not the process) is armed
  // before the program runs. Its environment is `env` alone, the three standard streams are the
  // null device, every other descriptor is closed at the exec, signals are at their defaults. The
  // child's id (the caller reaps it), or the errno of what failed, in the parent or in the child
  // before its program ran (the child is then reaped here).
  Result<pid_t, int> spawn_tied(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& env);

  // Replaces this process with `program` (argv as given, the environment kept). Returns only when
  // that failed, with the errno.
  int replace_self(const std::string& program, char** argv);
  void release();
  pid_t pid_ = -1;
  bool group_leader_ = false;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
};

Result<Child> spawn(const Command& cmd);

// A child tied to the thread that starts it, for a server that must never outlive the program:
// the parent-death signal (SIGKILL, which follows the starting thread, not the process) is armed
// before the program runs. Its environment is `env` alone, the three standard streams are the
// null device, every other descriptor is closed at the exec, signals are at their defaults. The
// child's id (the caller reaps it), or the errno of what failed, in the parent or in the child
// before its program ran (the child is then reaped here).
Result<pid_t, int> spawn_tied(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env);

// Replaces this process with `program` (argv as given, the environment kept). Returns only when
// that failed, with the errno.
int replace_self(const std::string& program, char** argv);

// Whether the child has ended, without reaping it: its zombie keeps the id, and so the group it
// leads stays its owner's to signal until the reap. Error text when there is no such child of ours.
Result<bool> ended_unreaped(pid_t pid);

// Signals a whole process group: kill(-pgid). Group ids below 2 are never signalled (0 and 1
// would reach our own group or every process).
bool signal_group(pid_t pgid, int sig);

// Runs a command to its end, collecting standard output and standard error whole.
struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;   // the deadline passed and the child was killed
  bool overflowed = false;  // the outputs passed max_bytes and the child was killed
};
// Bounds for a child whose input is untrusted: past the deadline, or once the two outputs
// together pass max_bytes, the child (its group, when it leads one) is killed and reaped, and
// what it wrote so far is kept. Unset bounds do not apply. A child started in a group of its own
// takes that group with it: once it has ended, everything left in the group is killed before the
// child is reaped, however it ended.
struct CaptureLimits {
  std::optional<std::chrono::milliseconds> deadline;
  std::optional<std::size_t> max_bytes;
};
Result<Captured> run_capture(const Command& cmd, const CaptureLimits& limits = {});
// The same for a child already started with both outputs piped (`group`: it was started in a
// group of its own). Several children are collected side by side from threads of their own.
Result<Captured> capture(Child child, bool group, const CaptureLimits& limits = {});

// Looks a bare program name up in a PATH-style list (absolute entries only); a name holding
// "/" is returned as given when it is executable.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path_list);

}  // namespace marlow::core
