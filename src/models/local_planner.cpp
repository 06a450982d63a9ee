/*
 * Runs at most one local model server per manager and hands callers its socket and key once it
 * answers. ensure clears away a dead or failed server, then answers an endpoint, that one is
 * starting, or why there is none; it does not wait for loading. A start forks on one lasting
 * thread, after which a loader thread probes the socket and a shell watchdog stands by in case the
 * program dies. The manager's mutex guards the server, the turn, the export holds and the failure
 * record, while the loader reports through a shared atomic. Plans and descriptions share a single
 * turn, and a plan can ask a description to give way. Idle servers are stopped only after serving
 * has started the reaper.
 */
#include "models/local_planner.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "account/crash_reports.hpp"
#include "core/cores.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/temp_dir.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"

namespace marlow::local_planner {
namespace {

using std::chrono::milliseconds;

// A failure's kind as a short text ("permission denied", "entity already exists").
std::string kind_text(int e) {
  switch (e) {
    case EACCES:
    case EPERM: return "permission denied";
    case ENOENT: return "entity not found";
    case EEXIST: return "entity already exists";
    case ENOTDIR: return "not a directory";
    case ELOOP: return "too many levels of symbolic links";
    case ENAMETOOLONG: return "file name too long";
    case ENOSPC: return "no storage space";
    case EROFS: return "read-only filesystem";
    case ENOEXEC: return "executable file format error";
    case EAGAIN: return "resource temporarily unavailable";
    case ENOMEM: return "out of memory";
    default: {
      std::string s = std::strerror(e);
      // The cast to unsigned char is needed because tolower is undefined for a negative char,
      // which a translated message may contain.
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }
  }
}

// A pidfd names one process, not a number, so a signal sent through it cannot reach another
// process that was later given the same pid. Both wrappers answer -1 with errno set on failure.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// The one thread every server is spawned from. The parent-death signal follows the thread that
// forked, not the process, so that thread must live as long as the program does: a runtime
// thread, which ends only at the quit (after the server has been stopped), taking with it any
// server a failed stop left behind.
class Spawner {
 public:
  Spawner() {
    if (!core::runtime().spawn_thread("planner-spawn", [this](const std::stop_token& stop) { loop(stop); })) {
      // With no thread to take jobs, run must answer nothing at once; otherwise its caller would
      // wait on a future that nobody fulfils.
      std::lock_guard lock(mu_);
      running_ = false;
    }
  }
  // f's answer, run on the spawning thread; nothing when that thread is not there (it could not
  // start, or the quit has ended it).
  template <typename F>
  auto run(F&& f) -> std::optional<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    // A packaged_task can only be moved, while std::function needs something copyable, so the
    // queue holds a shared pointer to the task.
    auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto done = job->get_future();
    {
      std::lock_guard lock(mu_);
      // Checked under the mutex that loop holds when it clears running_, so a job cannot slip into
      // the queue after the thread has decided to end.
      if (!running_) return std::nullopt;
      jobs_.push_back([job] { (*job)(); });
    }
    cv_.notify_one();
    try {
      return done.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // dropped by the quit before it ran
    }
  }

 private:
  void loop(const std::stop_token& stop) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        // Once a stop is asked, this wait answers the predicate's value, so jobs already queued
        // still run and the loop ends on an empty queue.
        if (!cv_.wait(lock, stop, [&] { return !jobs_.empty(); })) {
          // The quit: what still waits is dropped, and its caller hears that nothing ran.
          running_ = false;
          jobs_.clear();
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock, so other callers can queue work during a slow fork.
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = true;
};

Spawner& spawner() {
  static Spawner* s = new Spawner();  // never destroyed: its thread runs to the end
  return *s;
}

// A server started on the spawning thread (child_runner::start_tied): an environment of the key
// alone, the three standard streams on the null device, every other descriptor closed, default
// signal handling and the parent-death signal.
core::Result<ServerProcess> fork_server(const fs::path& program, const std::vector<std::string>& args,
                                        const std::string& key) {
  auto started = child_runner::start_tied(program.string(), args, {fmt::format("{}={}", KEY_VAR, key)});
  if (!started) return core::err(kind_text(started.error()));
  const pid_t pid = *started;
  // The child has not been waited for yet, so even if it has already died its pid is still
  // reserved and the descriptor opened here refers to it.
  const int fd = pidfd_open(pid);
  if (fd < 0) {
    // errno is saved first because kill and waitpid may overwrite it. The child is then killed and
    // waited for, since without a pidfd no ServerProcess could own it.
    const int e = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return core::err(kind_text(e));
  }
  return ServerProcess(pid, fd);
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The run root, made when missing (0700); it must be a folder of this user, never a link.
core::Result<int> open_run_root(const fs::path& root) {
  std::error_code ec;
  // Only the parents are created here. The root itself is left to mkdir, which gives it a private
  // mode from the start and lets an existing folder through by EEXIST.
  if (root.has_parent_path()) fs::create_directories(root.parent_path(), ec);
  if (ec) return core::err(kind_text(ec.value()));
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return core::err(kind_text(errno));
  // O_NOFOLLOW refuses a link in the last component. The checks below and the later mkdirat work
  // on this descriptor, so the folder that was checked is the one used even if the path is swapped
  // meanwhile.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::err(errno == ENOTDIR ? std::string("not a directory") : kind_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return core::err("not a folder of this user");
  }
  // An existing folder may have a wider mode, and mkdir's mode is cut by the umask, so the mode is
  // set explicitly.
  if (::fchmod(fd, 0700) != 0) {
    const int e = errno;
    ::close(fd);
    return core::err(kind_text(e));
  }
  return fd;
}

// Makes a fresh private folder for one server and answers its path; the caller must remove it. The
// name is p and eight hex digits, so a draw of 42 gives p0000002a. A name already taken leads to
// another draw, up to 16 in all, while any other error ends the attempt.
core::Result<fs::path> make_run_dir(const fs::path& root) {
  auto opened = open_run_root(root);
  if (!opened) return core::err(fmt::format("run dir: {}", opened.error()));
  const int root_fd = *opened;
  std::random_device rd;
  std::mt19937 gen(rd());
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = fmt::format("p{:08x}", static_cast<std::uint32_t>(gen()));
    if (::mkdirat(root_fd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      const int e = errno;
      ::close(root_fd);
      return core::err(fmt::format("run dir: {}", kind_text(e)));
    }
    // mkdirat's mode is subject to the umask, which could take away even the owner's rights, so
    // the mode is set again before the folder is handed out.
    if (::fchmodat(root_fd, name.c_str(), 0700, 0) != 0) {
      const int e = errno;
      ::unlinkat(root_fd, name.c_str(), AT_REMOVEDIR);
      ::close(root_fd);
      return core::err(fmt::format("run dir: {}", kind_text(e)));
    }
    ::close(root_fd);
    return root / name;
  }
  ::close(root_fd);
  return core::err(fmt::format("run dir: {}", kind_text(EEXIST)));
}

// Context grows with the slots: 8192 for one without a projector, 16384 for two with one, which is
// 8192 per slot either way. The key is left out because a command line shows up in process
// listings; fork_server passes it in the environment.
std::vector<std::string> server_args(const Launch& launch, const fs::path& socket) {
  const bool vision = launch.projector.has_value();
  const std::string threads = std::to_string(server_threads());
  std::vector<std::string> args = {"-m",          launch.model.string(),
                                   "--host",      socket.string(),
                                   "-c",          vision ? "16384" : "8192",
                                   "-np",         vision ? "2" : "1",
                                   "--cache-ram", "0",
                                   "-ngl",        "99",
                                   "-t",          threads,
                                   "-tb",         threads,
                                   "--no-webui",  "--no-slots",
                                   "--offline",   "--log-disable"};
  if (vision) {
    args.push_back("--mmproj");
    args.push_back(launch.projector->string());
  } else {
    args.push_back("--no-mmproj");
  }
  return args;
}

// Watches one start until the server answers, the cap passes, the quit comes or someone else
// changes the state. It does not touch the process: on a passed cap it just marks the load Failed,
// and the manager's next tidy_locked stops the server.
void loader(fs::path socket, Clock::time_point started, milliseconds cap, milliseconds period,
            std::shared_ptr<std::atomic<std::uint8_t>> load, const std::stop_token& stop) {
  bool prepared = false;
  for (;;) {
    if (load->load() != static_cast<std::uint8_t>(LoadState::Loading)) return;
    // chmod fails until the server has created its socket file, so it is tried on each pass until
    // it works, and the socket is not probed before it has the private mode.
    if (!prepared) prepared = ::chmod(socket.c_str(), 0600) == 0;
    if (prepared && health_ok(socket)) {
      // The exchange succeeds only from Loading. If Server::stop stored Stopped while the probe
      // was running, that value stays and no load is logged.
      auto expected = static_cast<std::uint8_t>(LoadState::Loading);
      if (load->compare_exchange_strong(expected, static_cast<std::uint8_t>(LoadState::Loaded)))
        note(fmt::format("[planner] loaded ms={}",
                         std::chrono::duration_cast<milliseconds>(Clock::now() - started).count()));
      return;
    }
    // The cap is checked after the probe, so a server that answers on the last pass still counts
    // as loaded. The time runs from before the fork.
    if (Clock::now() - started >= cap) {
      auto expected = static_cast<std::uint8_t>(LoadState::Loading);
      if (load->compare_exchange_strong(expected, static_cast<std::uint8_t>(LoadState::Failed)))
        note(fmt::format("[planner] load passed its cap ms={}", cap.count()));
      return;
    }
    // The quit stops the server; its load is nobody's concern then.
    if (!core::pause_unless_stopped(stop, period)) return;
  }
}

// Kept as an atomic pointer beside the once flag, so code can ask whether a manager exists without
// creating one.
std::atomic<Manager*> GLOBAL{nullptr};
std::once_flag GLOBAL_ONCE;
std::once_flag REAPER_ONCE;

}  // namespace

// While the server runs, once a second, the shell checks that the program still exists; when it
// does not, it kills the server and removes the run folder. When the server has ended and the
// program is gone too (the parent-death signal got there first), it removes the folder as well.
const char* const WATCHDOG_SCRIPT =
    "while kill -0 \"$1\" 2>/dev/null; do kill -0 \"$2\" 2>/dev/null || { kill -9 \"$1\"; /bin/rm -rf -- \"$3\"; "
    "exit 0; }; /bin/sleep 1; done; kill -0 \"$2\" 2>/dev/null || /bin/rm -rf -- \"$3\"";

int server_threads(unsigned cores, double load) { return static_cast<int>(core::free_cores(cores, load)); }

int server_threads() { return static_cast<int>(core::free_cores()); }

std::string_view text(Unavailable reason) {
  switch (reason) {
    case Unavailable::Absent: return "absent";
    case Unavailable::Unsupported: return "unsupported";
    case Unavailable::Busy: return "busy";
    case Unavailable::Warming: return "warming";
    case Unavailable::Exporting: return "exporting";
    case Unavailable::Timeout: return "timeout";
    case Unavailable::Failed: return "failed";
  }
  return "failed";
}

// ---- the server process ----

ServerProcess::ServerProcess(ServerProcess&& o) noexcept { *this = std::move(o); }
// A process still held is killed and reaped before the new one is taken over. The source is left
// with pidfd -1, which makes its destructor do nothing; this is what lets a Server be moved out of
// the manager and then stopped.
ServerProcess& ServerProcess::operator=(ServerProcess&& o) noexcept {
  if (this != &o) {
    if (pidfd_ >= 0) kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    reaped_ = std::exchange(o.reaped_, true);
  }
  return *this;
}
ServerProcess::~ServerProcess() {
  if (pidfd_ >= 0) kill_and_reap();
}

// A pidfd becomes readable when its process ends, so a poll with a zero timeout answers without
// blocking. A failed poll counts as ended. The descriptor stays open for kill_and_reap to close.
bool ServerProcess::ended() {
  if (pidfd_ < 0 || reaped_) return true;
  pollfd p{pidfd_, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return true;
  if (r == 0) return false;
  siginfo_t info{};
  // Collects the exit status so that no zombie remains. ECHILD means there is no status left to
  // collect, and marking it reaped keeps kill_and_reap from signalling and waiting again.
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 ||
      errno == ECHILD)
    reaped_ = true;
  return true;
}

// Blocks until the killed process is gone. A second call does nothing because the descriptor is
// then -1, and a process ended has already reaped just has its descriptor closed.
void ServerProcess::kill_and_reap() {
  if (pidfd_ < 0) return;
  if (!reaped_) {
    pidfd_send_signal(pidfd_, SIGKILL);
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  ::close(pidfd_);
  pidfd_ = -1;
}

void Server::stop() {
  // Stored first, so the loader stops probing and cannot report a server being taken down as
  // loaded. The folder goes last, when neither the server nor the watchdog is using it.
  load->store(static_cast<std::uint8_t>(LoadState::Stopped));
  child.kill_and_reap();
  if (watchdog) {
    watchdog->kill(SIGKILL);
    (void)watchdog->wait();
    watchdog.reset();
  }
  remove_tree(run_dir);
}

// ---- turns ----

Turn::~Turn() {
  if (m_) m_->give_back();
}

// Ends the turn for plans and descriptions alike. Clearing yield_asked keeps the next description
// from giving way to a plan that has already been answered, and idle time is counted from here.
void Manager::give_back() {
  std::lock_guard lock(mu_);
  inner_.turn_held = false;
  inner_.turn_is_description = false;
  inner_.yield_asked = false;
  inner_.last_use = Clock::now();
}

// ---- the manager ----

Manager::Manager(Limits limits) : limits_(limits) {
  inner_.idle_limit = limits.idle_limit;
  inner_.load_cap = limits.load_cap;
}

Manager::~Manager() {
  std::lock_guard lock(mu_);
  if (inner_.server) {
    inner_.server->stop();
    inner_.server.reset();
  }
}

// A fingerprint of the files a start depends on, used only for equality. Each file gives
// device:inode:size:ctime, such as 2049:77:1000:1700000000.5; and a missing one gives -;.
// Replacing a file with one of the same size still changes the text, and a newly added projector
// adds a part, so either clears an earlier refusal.
std::string launch_files(const Launch& launch) {
  std::string out;
  const auto add = [&out](const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      out += "-;";
      return;
    }
    out += fmt::format("{}:{}:{}:{}.{};", st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  add(launch.program);
  add(launch.model);
  if (launch.projector) add(*launch.projector);
  return out;
}

namespace {

// A server ended on its own: counted against its files.
void count_ending(Trouble& t, const std::string& files, bool never_loaded) {
  // Different files start with a clean record, so old failures do not count against a new
  // download.
  if (t.files != files) t = Trouble{files};
  ++t.endings;
  if (never_loaded || t.endings >= MAX_ENDINGS) {
    t.unloadable = true;
    t.next_start.reset();
    note(never_loaded
             ? "[planner] the model or its projector could not be loaded; not started again until its files change"
             : fmt::format("[planner] the server ended {} times in a row; not started again until its files change",
                           t.endings));
    return;
  }
  // The wait doubles with each ending in a row: one, two, then four times FIRST_BACKOFF for
  // endings 1, 2 and 3, as long as MAX_ENDINGS is not reached. The exponent is held at 16 to keep
  // the shift in range.
  const auto wait = FIRST_BACKOFF * (std::int64_t{1} << std::min<std::uint32_t>(t.endings - 1, 16));
  t.next_start = Clock::now() + wait;
  note(fmt::format("[planner] next start in {}ms", wait.count()));
}

}  // namespace

// Clears away a server that is dead or failed to load; the caller must hold mu_. Answers 2 when
// there is none or it stays, 1 when it ended while still loading or its load was marked Failed,
// and 0 for any other ending. ensure refuses on 1 but goes on after 0, where the backoff decides.
int Manager::tidy_locked() {
  if (!inner_.server) return 2;
  const char* reason = nullptr;
  int result = 2;
  if (inner_.server->child.ended()) {
    reason = "server exited";
    result = 0;
    // Ended before its health probe ever answered: it could not load what it was given.
    const bool never_loaded = inner_.server->load_state() == LoadState::Loading;
    count_ending(inner_.trouble, inner_.server_files, never_loaded);
    if (never_loaded) result = 1;
  } else if (inner_.server->load_state() == LoadState::Failed) {
    reason = "load failed or passed its cap";
    result = 1;
    // Passing the cap counts as an ordinary ending, so slow loading is tried again after a
    // backoff, whereas a server that exits while loading bars its files at once.
    count_ending(inner_.trouble, inner_.server_files, false);
  }
  if (!reason) return 2;
  Server server = std::move(*inner_.server);
  inner_.server.reset();
  server.stop();
  note(fmt::format("[planner] stopped ({})", reason));
  return result;
}

int Manager::tidy() {
  std::lock_guard lock(mu_);
  return tidy_locked();
}

// Creates the folder, forks, then starts the loader and the watchdog; mu_ must be held. A failure
// on the way undoes the steps before it, so an error leaves no process or folder of this attempt
// in use.
core::Result<Server> Manager::start_locked(const Launch& launch) {
  if (!socket_path_fits(launch.run_root)) return core::err("socket path too long");
  auto run_dir = make_run_dir(launch.run_root);
  if (!run_dir) return core::err(run_dir.error());
  const fs::path socket = *run_dir / SOCKET_NAME;
  std::string key = new_key();
  const std::vector<std::string> args = server_args(launch, socket);
  const Clock::time_point started = Clock::now();
  // Must come before the fork: if child statuses were discarded, a server that died at once would
  // free its pid before pidfd_open could take hold of it.
  keep_child_statuses();
  // Capturing by reference works because run blocks until the job has finished.
  auto ran = spawner().run([&] { return fork_server(launch.program, args, key); });
  if (!ran) {
    remove_tree(*run_dir);
    return core::err("spawn: the spawning thread is not running");
  }
  auto child = std::move(*ran);
  if (!child) {
    remove_tree(*run_dir);
    return core::err(fmt::format("spawn: {}", child.error()));
  }
  // Shared ownership, because the loader thread may still read the state after the Server has been
  // stopped and destroyed.
  auto load = std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(LoadState::Loading));
  const bool loading = core::runtime().spawn_thread(
      "planner-load", [socket, started, cap = inner_.load_cap, period = limits_.probe_period,
                       load](const std::stop_token& stop) { loader(socket, started, cap, period, load, stop); });
  // Without a loader the state would stay Loading for good and ensure would answer Starting each
  // time, so the server is given up.
  if (!loading) {
    child->kill_and_reap();
    remove_tree(*run_dir);
    return core::err("loader: no thread could be started");
  }
  Server server{
      *run_dir, socket, std::move(key), std::move(child.value()), std::nullopt, load, launch.projector.has_value()};
  // With sh -c, the first word after the script becomes $0. The script's $1 is therefore the
  // server's pid, $2 this program's pid and $3 the run folder.
  core::Command watch{.program = "/bin/sh",
                      .args = {"-c", WATCHDOG_SCRIPT, "marlow-planner-watch", std::to_string(server.child.pid()),
                               std::to_string(::getpid()), run_dir->string()},
                      .clear_env = true,
                      .stdin_mode = core::Stdio::Null,
                      .stdout_mode = core::Stdio::Null,
                      .stderr_mode = core::Stdio::Null};
  // A watchdog that cannot start does not fail the server, which is still tied to the program by
  // the parent-death signal.
  if (auto w = child_runner::start(watch)) server.watchdog = std::move(w.value());
  note(fmt::format("[planner] started pid={} watchdog={}", server.child.pid(), server.watchdog ? "true" : "false"));
  inner_.last_use = Clock::now();
  return server;
}

// Callers ask again until they get an endpoint. The quit and export checks come before anything
// that could start a server, and tidying comes before the server is looked at, so one already
// found dead is not handed out. Answering an endpoint does not renew last_use; a start and the end
// of a turn do.
Ensured Manager::ensure(const Launch& launch, bool holding_turn) {
  std::lock_guard lock(mu_);
  if (inner_.quitting) return Unavailable::Failed;
  if (inner_.export_holds > 0) return Unavailable::Exporting;
  if (tidy_locked() == 1) return Unavailable::Failed;
  if (inner_.server) {
    Server& s = *inner_.server;
    // A server without the projector is replaced only if nobody else holds the turn, since
    // stopping it would cut off the holder's request. Otherwise the caller gets the running server
    // as it is.
    if (!s.with_projector && launch.projector && (holding_turn || !inner_.turn_held)) {
      Server old = std::move(s);
      inner_.server.reset();
      old.stop();
      note("[planner] stopped (starting again with the projector)");
    } else {
      if (s.load_state() == LoadState::Loaded) return Endpoint{s.socket, s.key, s.child.pid()};
      return Starting{};
    }
  }
  // Files that could not be loaded are not tried again until they change; other endings wait
  // out their backoff.
  const std::string files = launch_files(launch);
  Trouble& trouble = inner_.trouble;
  if (trouble.files != files) trouble = Trouble{files};
  if (trouble.unloadable) return Unavailable::Failed;
  // Waiting out a backoff: a server starts on the first ask after it, so the caller hears what it
  // heard while one started.
  if (trouble.next_start && Clock::now() < *trouble.next_start) return Unavailable::Warming;
  auto started = start_locked(launch);
  // A start that fails here is not counted in the trouble record, so the next ask tries again
  // without a backoff.
  if (!started) {
    note(fmt::format("[planner] start failed: {}", started.error()));
    return Unavailable::Failed;
  }
  inner_.server = std::move(started.value());
  // Remembered so that a later ending is charged to the files this server was started with, even
  // if those on disk have changed since.
  inner_.server_files = files;
  return Starting{};
}

// Does not wait: a held turn or a plan asked for within plan_quiet sends the description away at
// once. The returned Turn must live as long as the work, because its destructor frees the turn.
core::Result<Turn, DescribeErr> Manager::begin_describe() {
  std::lock_guard lock(mu_);
  if (inner_.export_holds > 0) return core::Err{DescribeErr::Exporting};
  if (inner_.turn_held) return core::Err{DescribeErr::Yielded};
  if (inner_.last_plan && Clock::now() - *inner_.last_plan < limits_.plan_quiet) return core::Err{DescribeErr::Yielded};
  inner_.turn_held = true;
  inner_.turn_is_description = true;
  return Turn(this);
}

// Waits up to plan_wait for a description to give way, looking every 10 ms. The lock is dropped
// between looks, as the description needs it to see the request and to give the turn back.
core::Result<Turn, Unavailable> Manager::begin_plan() {
  const Clock::time_point asked = Clock::now();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (inner_.export_holds > 0) return core::Err{Unavailable::Exporting};
      // Renewed on each pass, even if the plan ends up refused as Busy, so new descriptions keep
      // back while someone wants a plan.
      inner_.last_plan = Clock::now();
      if (!inner_.turn_held) {
        inner_.turn_held = true;
        inner_.turn_is_description = false;
        return Turn(this);
      }
      // Another plan is not asked to yield, so waiting for it would be pointless and the caller
      // hears Busy immediately.
      if (!inner_.turn_is_description) return core::Err{Unavailable::Busy};
      inner_.yield_asked = true;
    }
    if (Clock::now() - asked >= limits_.plan_wait) return core::Err{Unavailable::Busy};
    std::this_thread::sleep_for(milliseconds(10));
  }
}

bool Manager::yield_asked() {
  std::lock_guard lock(mu_);
  return inner_.yield_asked;
}

void Manager::reap(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Anything but 2 means a server was just removed, which leaves nothing to check for idleness.
  if (tidy_locked() != 2) return;
  if (!inner_.server || inner_.turn_held || now - inner_.last_use < inner_.idle_limit) return;
  // A deliberate stop breaks the row of endings, so earlier crashes no longer lengthen the next
  // backoff.
  inner_.trouble.endings = 0;
  Server server = std::move(*inner_.server);
  inner_.server.reset();
  server.stop();
  note(fmt::format("[planner] stopped (idle {}s)",
                   std::chrono::duration_cast<std::chrono::seconds>(inner_.idle_limit).count()));
}

void Manager::stop(std::string_view reason) {
  std::lock_guard lock(mu_);
  if (!inner_.server) return;
  inner_.trouble.endings = 0;
  Server server = std::move(*inner_.server);
  inner_.server.reset();
  server.stop();
  note(fmt::format("[planner] stopped ({})", reason));
}

void Manager::discard(pid_t pid, std::string_view reason) {
  std::lock_guard lock(mu_);
  // The pid guards against a late report: if a caller complains about server 4100 after 4200 has
  // replaced it, the new one is left alone.
  if (!inner_.server || inner_.server->child.pid() != pid) return;
  // A server that stopped answering counts as one that ended on its own.
  count_ending(inner_.trouble, inner_.server_files, false);
  Server server = std::move(*inner_.server);
  inner_.server.reset();
  server.stop();
  note(fmt::format("[planner] {}; stopped", reason));
}

void Manager::evict_for_export() {
  std::lock_guard lock(mu_);
  // Counted before the server check, so the hold also blocks starts when nothing is running. Holds
  // add up: after two exports begin, both must be released before ensure starts a server. A held
  // turn does not prevent the stop below.
  ++inner_.export_holds;
  if (!inner_.server) return;
  inner_.trouble.endings = 0;
  Server server = std::move(*inner_.server);
  inner_.server.reset();
  server.stop();
  note("[planner] stopped for an export");
}

void Manager::release_after_export() {
  std::lock_guard lock(mu_);
  if (inner_.export_holds > 0) --inner_.export_holds;
}

bool Manager::exporting() {
  std::lock_guard lock(mu_);
  return inner_.export_holds != 0;
}

void Manager::stop_on_quit() {
  {
    std::lock_guard lock(mu_);
    // Set before the stop, so ensure cannot start a new server between the two. A start already
    // under way holds mu_ to its end, and stop then finds its server. The inner scope matters
    // because stop takes the same mutex.
    inner_.quitting = true;
  }
  stop("quit");
}

// Reports the recorded state without tidying or starting anything, so a server that died a moment
// ago may still be answered until the next tidy.
std::optional<Endpoint> Manager::loaded() {
  std::lock_guard lock(mu_);
  if (!inner_.server || inner_.server->load_state() != LoadState::Loaded) return std::nullopt;
  return Endpoint{inner_.server->socket, inner_.server->key, inner_.server->child.pid()};
}

std::optional<std::pair<pid_t, fs::path>> Manager::server_info() {
  std::lock_guard lock(mu_);
  if (!inner_.server) return std::nullopt;
  return std::pair{inner_.server->child.pid(), inner_.server->run_dir};
}

// ---- the process-wide manager ----

Manager& global() {
  // The manager is not deleted, so the reaper's reference stays valid; its server is ended by
  // stop_on_quit and not by the destructor.
  std::call_once(GLOBAL_ONCE, [] { GLOBAL.store(new Manager()); });
  return *GLOBAL.load();
}

bool global_created() { return GLOBAL.load() != nullptr; }

void serving() {
  std::call_once(REAPER_ONCE, [] {
    Manager& m = global();
    const bool started = core::runtime().spawn_thread("planner-reaper", [&m](std::stop_token stop) {
      while (core::pause_unless_stopped(stop, std::chrono::seconds(5))) m.reap(Clock::now());
    });
    // The once flag is spent even when the thread could not start, so later calls do not try again
    // and idle servers then stay up until something else stops them.
    if (!started) core::log(LOG_TARGET, core::Level::Warn, "[planner] no reaper: no thread could be started");
  });
}

void warm(const Launch& launch) {
  serving();
  (void)global().ensure(launch, false);
}

void release_after_export() { global().release_after_export(); }
bool exporting() { return global().exporting(); }

void stop_on_quit() {
  // Reads the pointer instead of calling global, so quitting does not create a manager just to
  // stop it.
  if (Manager* m = GLOBAL.load()) m->stop_on_quit();
}

std::optional<std::map<std::string, std::string>> tool_env() {
  Manager* m = GLOBAL.load();
  if (!m) return std::nullopt;
  auto endpoint = m->loaded();
  if (!endpoint) return std::nullopt;
  return std::map<std::string, std::string>{{runtime::MODEL_SOCKET_VAR, endpoint->socket.string()},
                                            {runtime::MODEL_KEY_VAR, endpoint->key}};
}

// ---- paths, probe, key ----

bool socket_path_fits(const fs::path& folder) {
  // p00000000 stands in for a run folder's name, which has the same nine characters, so the check
  // holds for each name make_run_dir can draw. The path comes to the folder's length plus 11 plus
  // that of SOCKET_NAME.
  const std::string p = (folder / "p00000000" / SOCKET_NAME).string();
  return folder.is_absolute() && p.size() < SOCKET_PATH_LIMIT && p.find(',') == std::string::npos;
}

fs::path run_root(const fs::path& app_data_dir) {
  fs::path candidate = app_data_dir / RUN_DIR_NAME;
  if (socket_path_fits(candidate)) return candidate;
  // Used when the data folder's path is too long or contains a comma. The temporary paths are not
  // measured here; start_locked checks the root again and refuses one that does not fit.
  if (auto tmp = core::private_temp_dir()) return *tmp / TEMP_RUN_DIR_NAME;
  std::error_code ec;
  return fs::temp_directory_path(ec) / TEMP_RUN_DIR_NAME;
}

bool health_ok(const fs::path& socket) {
  const std::string path = socket.string();
  sockaddr_un addr{};
  // The path needs room for its closing NUL, so one that exactly fills sun_path is refused; with
  // Linux's 108 bytes the longest accepted is 107.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  // The one-second limit applies to each send and receive, not to the whole probe. A receive that
  // times out answers -1 and the probe fails, so a server that accepts but stays silent cannot
  // hold the loader forever.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  static constexpr std::string_view REQUEST = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < REQUEST.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error; without it SIGPIPE could
    // end the program. A partial send continues from the sent offset.
    ssize_t n = ::send(fd, REQUEST.data() + sent, REQUEST.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  // Twelve bytes reach just past the status code: in HTTP/1.1 200, bytes 0 to 6 are HTTP/1., byte
  // 7 is the minor version and bytes 9 to 11 are 200. A 503 therefore reads as not healthy.
  char head[12];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(head, 7) == "HTTP/1." && std::string_view(head + 9, 3) == "200";
}

// The 32 random bytes become 64 hex characters, which fit in an environment variable without
// quoting.
std::string new_key() { return core::hex_encode(core::random_bytes(32)); }

void note(std::string_view text) { core::log_line(LOG_TARGET, core::Level::Info, text); }

core::Status page_gate(const core::Caller& caller) {
  if (!crash_reports::caller_allowed(caller)) return core::err(PAGE_GATE_REFUSAL);
  return {};
}

bool keep_child_statuses() {
  struct sigaction now {};
  if (::sigaction(SIGCHLD, nullptr, &now) != 0) return false;
  // Either setting makes the kernel discard exit statuses, and waits would then end in ECHILD. If
  // neither is set, the present handling, including a handler someone installed, is left alone and
  // the answer is false.
  if (now.sa_handler != SIG_IGN && !(now.sa_flags & SA_NOCLDWAIT)) return false;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);
  core::log(LOG_TARGET, core::Level::Warn, "[planner] child exit statuses were thrown away; they are kept again");
  return true;
}

}  // namespace marlow::local_planner
