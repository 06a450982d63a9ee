#include "core/child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace marlow::core {

std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status: {}", code);
  const char* name = sigabbrev_np(signal);
  return name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = o.pid_;
    group_leader_ = o.group_leader_;
    reaped_ = o.reaped_;
    in_ = o.in_;
    out_ = o.out_;
    err_ = o.err_;
    o.pid_ = -1;
    o.in_ = o.out_ = o.err_ = -1;
    o.reaped_ = true;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  for (int* fd : {&in_, &out_, &err_})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  if (pid_ > 0 && !reaped_) {
    kill(SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  pid_ = -1;
}

int Child::take_stdin() { return std::exchange(in_, -1); }
int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }
void Child::close_stdin() {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
}

namespace {
ExitStatus from_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}
}  // namespace

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return err("no child to wait for");
  int st = 0;
  for (;;) {
    if (::waitpid(pid_, &st, 0) >= 0) break;
    if (errno != EINTR) return err(fmt::format("wait failed: {}", std::strerror(errno)));
  }
  reaped_ = true;
  return from_wait_status(st);
}

std::optional<ExitStatus> Child::try_wait() {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return from_wait_status(st);
  }
  return std::nullopt;
}

void Child::kill(int sig) {
  if (pid_ <= 0 || reaped_) return;
  if (group_leader_) signal_group(pid_, sig);
  else ::kill(pid_, sig);
}

bool signal_group(pid_t pgid, int sig) {
  if (pgid < 2) return false;
  return ::kill(-pgid, sig) == 0;
}

Result<Child> spawn(const Command& cmd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    std::vector<int> fds;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    }
  } cleanup{&fa, &attr, {}};

  Child child;
  auto set_stream = [&](Stdio mode, int target, bool child_reads, int& parent_end) -> Status {
    switch (mode) {
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
        return {};
      case Stdio::Inherit: return {};
      case Stdio::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return err(fmt::format("pipe: {}", std::strerror(errno)));
        int child_end = child_reads ? p[0] : p[1];
        parent_end = child_reads ? p[1] : p[0];
        cleanup.fds.push_back(child_end);
        posix_spawn_file_actions_adddup2(&fa, child_end, target);
        return {};
      }
    }
    return {};
  };
  for (auto [mode, target, reads, end] :
       {std::tuple{cmd.stdin_mode, 0, true, &child.in_}, std::tuple{cmd.stdout_mode, 1, false, &child.out_},
        std::tuple{cmd.stderr_mode, 2, false, &child.err_}}) {
    if (auto s = set_stream(mode, target, reads, *end); !s) return err(s.error());
  }
  // Handed descriptors are first copied above every number the child is to get, so that no
  // copy overwrites a descriptor another one is still to be taken from.
  int above = 3;
  for (const auto& [ours, theirs] : cmd.fds) {
    if (ours < 0 || theirs < 0) return err("spawn: a negative descriptor");
    above = std::max(above, theirs + 1);
  }
  for (const auto& [ours, theirs] : cmd.fds) {
    const int copy = ::fcntl(ours, F_DUPFD_CLOEXEC, above);
    if (copy < 0) return err(fmt::format("descriptor {}: {}", ours, std::strerror(errno)));
    cleanup.fds.push_back(copy);
    posix_spawn_file_actions_adddup2(&fa, copy, theirs);
  }
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  // Environment: inherited (unless cleared), minus removals, plus additions.
  std::map<std::string, std::string> env;
  if (!cmd.clear_env)
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string_view::npos) env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  for (const auto& k : cmd.env_remove) env.erase(k);
  for (const auto& [k, v] : cmd.env) env[k] = v;
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(cmd.program);
  argv_strings.insert(argv_strings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // A bare name is looked up in the child's own PATH, not ours.
  std::string program = cmd.program;
  if (program.find('/') == std::string::npos) {
    auto it = env.find("PATH");
    auto found = find_program(program, it == env.end() ? "/usr/local/bin:/usr/bin:/bin" : it->second);
    if (!found) return err(fmt::format("{}: No such file or directory (os error 2)", program));
    program = found->string();
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return err(fmt::format("{}: {} (os error {})", cmd.program, std::strerror(rc), rc));
  child.pid_ = pid;
  child.group_leader_ = cmd.new_process_group;
  return child;
}

Result<pid_t, int> spawn_tied(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env) {
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The child calls nothing but system calls between the fork and the exec; what failed before
  // the exec comes back through the pipe, which the exec closes.
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Err{errno};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return Err{e};
  }
  if (pid == 0) {
    int report = err_pipe[1];
    auto fail = [&](int e) {
      [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
      ::_exit(127);
    };
    if (report < 3) {
      report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
      if (report < 0) ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the program died before the signal was armed
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) fail(errno);
    for (int fd = 0; fd < 3; ++fd)
      if (::dup2(null_fd, fd) < 0) fail(errno);
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      const long max = ::sysconf(_SC_OPEN_MAX);
      for (long fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd)
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  ::close(err_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Err{child_errno ? child_errno : ECHILD};
  }
  return pid;
}

int replace_self(const std::string& program, char** argv) {
  ::execv(program.c_str(), argv);
  return errno;
}

Result<bool> ended_unreaped(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return err(std::strerror(errno));
  }
}

namespace {

// Blocks until the child has ended, leaving it unreaped.
void wait_unreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

constexpr int GROUP_POLL_MS = 100;
constexpr auto GROUP_DRAIN = std::chrono::seconds(2);

}  // namespace

Result<Captured> run_capture(const Command& cmd_in, const CaptureLimits& limits) {
  Command cmd = cmd_in;
  cmd.stdout_mode = Stdio::Pipe;
  cmd.stderr_mode = Stdio::Pipe;
  auto spawned = spawn(cmd);
  if (!spawned) return err(spawned.error());
  return capture(std::move(spawned.value()), cmd.new_process_group, limits);
}

Result<Captured> capture(Child child, bool group, const CaptureLimits& limits) {
  using Clock = std::chrono::steady_clock;
  if (child.stdout_fd() < 0 || child.stderr_fd() < 0) return err("capture: the child's outputs are not piped");
  Captured c;
  const std::optional<Clock::time_point> until =
      limits.deadline ? std::optional(Clock::now() + *limits.deadline) : std::nullopt;
  pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  int open_count = 2;
  bool killed = false;
  char buf[65536];
  // A child that leads its own group takes the group with it: once it has ended, whatever it
  // started and left running (an ffmpeg under a script that died) is killed before the leader
  // is reaped, and the pipes such a straggler held are read only a short while longer.
  std::optional<Clock::time_point> leader_gone;
  while (open_count > 0) {
    if (group && !leader_gone && ended_unreaped(child.pid()).value_or(true)) {
      signal_group(child.pid(), SIGKILL);
      leader_gone = Clock::now();
    }
    if (leader_gone && Clock::now() - *leader_gone >= GROUP_DRAIN) break;
    int timeout = -1;
    if (group) timeout = GROUP_POLL_MS;
    if (until && !killed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) {
        // The pipes close when the child dies; a grandchild that kept them open still holds
        // them, so reading stops here rather than waiting on it.
        child.kill(SIGKILL);
        c.timed_out = killed = true;
        break;
      }
      timeout = timeout < 0 ? static_cast<int>(left) : static_cast<int>(std::min<long long>(left, timeout));
    }
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open_count;
      }
    }
    if (limits.max_bytes && !killed && c.out.size() + c.err.size() > *limits.max_bytes) {
      child.kill(SIGKILL);
      c.overflowed = killed = true;
      break;
    }
  }
  if (group) {
    wait_unreaped(child.pid());
    signal_group(child.pid(), SIGKILL);
  }
  auto st = child.wait();
  if (!st) return err(st.error());
  c.status = *st;
  return c;
}

std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // relative entries would depend on the working folder
    std::filesystem::path p = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

}  // namespace marlow::core
