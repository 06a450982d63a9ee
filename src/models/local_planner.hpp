// The local model server: at most one llama-server per run, behind a Unix socket in a fresh
// 0700 folder made for each start, answering only requests that carry the key made for that
// start. The manager starts it on demand or ahead of need, watches its load on a thread of its
// own ("planner-load"), hands out endpoints, keeps one request at a time through the request
// turn (plans first), stops it after a spell of idleness ("planner-reaper"), keeps it off while
// an export runs and stops it at quit.
//
// The server is this module's child alone: it is held by a pidfd, so no exit status taken by
// someone else and no reused process id can be mistaken for it. It is spawned from a thread
// that lives as long as the program and gets the parent-death signal, and a watchdog shell
// beside it kills it and removes its folder should the program die without stopping it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>

#include "core/caller.hpp"
#include "core/child.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::local_planner {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib::local_planner";
inline constexpr const char* SOCKET_NAME = "l.sock";
inline constexpr const char* RUN_DIR_NAME = "run";
inline constexpr const char* TEMP_RUN_DIR_NAME = "marlow-planner";
inline constexpr const char* KEY_VAR = "LLAMA_API_KEY";
// Socket paths must stay below the kernel's sun_path room on every platform the program knows.
inline constexpr std::size_t SOCKET_PATH_LIMIT = 104;
inline constexpr const char* PAGE_GATE_REFUSAL = "local planner: only the main window, on this build's own origin";

// How many threads the server computes with: the cores left idle by the rest of the machine when
// it starts (the one-minute load average, rounded), at least one and at most every core. The
// server's threads meet at a barrier after every step of a token, so on a machine already busy
// (an export, a build) one thread waiting for a core holds all the others up, and an exchange
// that takes a second on an idle machine takes minutes.
int server_threads(unsigned cores, double load);
// The same for this machine, now.
int server_threads();

// What starting a server needs.
struct Launch {
  fs::path program;
  fs::path model;
  std::optional<fs::path> projector;
  fs::path run_root;
  Launch clone() const { return *this; }
  bool operator==(const Launch&) const = default;
};

// Why a request got no answer; the texts reach the page.
enum class Unavailable : std::uint8_t { Absent = 0, Unsupported, Busy, Warming, Exporting, Timeout, Failed };
std::string_view text(Unavailable reason);

// The reasons only frame descriptions produce, beside every Unavailable one.
enum class DescribeErr : std::uint8_t {
  Absent = 0,
  Unsupported,
  Busy,
  Warming,
  Exporting,
  Timeout,
  Failed,
  Yielded = 7,
  Stopped = 8,
  NotJson = 9
};

// A plan request the page made, checked (Request::check is the only way to build one).
struct Request {
  std::string prompt;     // the catalog's "prompt", untrimmed
  std::string user_text;  // "Context: {context}\n\nRequest: {trimmed ask}"
  core::Json schema;
  std::string version;
  std::uint64_t ask_chars = 0;  // Unicode scalar values of the trimmed ask
  std::uint64_t ctx_bytes = 0;  // bytes of the context's sorted compact text

  static core::Result<Request> check(std::string_view ask, const core::Json& context, const core::Json& catalog);
  // The chat-completion body of the plan (fixed sampling, answer held to the schema).
  core::Json body() const;
};

inline constexpr std::size_t ASK_MAX_CHARS = 300;
inline constexpr std::size_t CONTEXT_MAX_BYTES = 4096;
inline constexpr std::size_t CATALOG_MAX_BYTES = 24576;
inline constexpr std::size_t ANSWER_MAX_BYTES = 1'048'576;
inline constexpr std::chrono::milliseconds PLAN_BUDGET{6'000};
inline constexpr std::chrono::milliseconds DESCRIBE_WATCH{25};

// 1 to 64 of A-Z a-z 0-9 - _ .
bool id_like(std::string_view text);

// A plan, or why there is none.
struct PlanAnswer {
  std::variant<core::Json, Unavailable> outcome;
  // {"plan": ...} or {"unavailable": "..."}, keys of the plan in byte order; fails only when the
  // plan cannot be written.
  core::Result<std::string> body() const;
};

// The answer for the page, and its one "[planner] catalog=" line.
PlanAnswer answer(const Request& request, const std::variant<core::Json, Unavailable>& outcome,
                  std::chrono::milliseconds elapsed);

enum class LoadState : std::uint8_t { Loading = 0, Loaded = 1, Failed = 2, Stopped = 3 };

struct Endpoint {
  fs::path socket;
  std::string key;
  pid_t pid = -1;
};
struct Starting {};  // started or loading: not answering yet
using Ensured = std::variant<Endpoint, Starting, Unavailable>;

// The manager's clocks. The program runs with these values; tests shorten them.
struct Limits {
  std::chrono::milliseconds idle_limit{180'000};
  std::chrono::milliseconds load_cap{25'000};
  std::chrono::milliseconds probe_period{50};
  std::chrono::milliseconds plan_wait{2'000};   // how long a plan waits for a description to yield
  std::chrono::milliseconds plan_quiet{4'000};  // no description starts this soon after a plan's attempt
};

// The server process, held by its pidfd.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ServerProcess(ServerProcess&& o) noexcept;
  ServerProcess& operator=(ServerProcess&& o) noexcept;
  ~ServerProcess();
  pid_t pid() const { return pid_; }
  // Without waiting: whether it has ended (also when the question itself fails).
  bool ended();
  // SIGKILL through the pidfd, then the reap.
  void kill_and_reap();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
};

struct Server {
  fs::path run_dir;
  fs::path socket;
  std::string key;
  ServerProcess child;
  std::optional<core::Child> watchdog;
  std::shared_ptr<std::atomic<std::uint8_t>> load;
  bool with_projector = false;
  LoadState load_state() const { return static_cast<LoadState>(load->load()); }
  void stop();
};

class Manager;

// The request turn: giving it back (destroying it) frees the turn and restarts the idle clock.
class Turn {
 public:
  explicit Turn(Manager* m) : m_(m) {}
  Turn(Turn&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  Turn& operator=(Turn&&) = delete;
  ~Turn();

 private:
  Manager* m_;
};

// Servers that ended on their own. A server that ends before it ever answered its health probe
// could not load its model or projector: those files are not started again until they change.
// Other endings (a crash after loading, a load past its cap, a server that stopped answering)
// space the next start out (1 s, doubling) and, after MAX_ENDINGS in a row, count as a load
// failure too. A server the manager stops itself ends the run of endings.
struct Trouble {
  std::string files;          // the launch's files as they stood when counted
  std::uint32_t endings = 0;  // in a row, for these files
  bool unloadable = false;
  std::optional<Clock::time_point> next_start;
};
inline constexpr std::uint32_t MAX_ENDINGS = 5;
inline constexpr std::chrono::milliseconds FIRST_BACKOFF{1000};

// The program's, the model's and the projector's identity (device, inode, size, change time):
// what must change before files that failed to load are tried again.
std::string launch_files(const Launch& launch);

struct Inner {
  std::optional<Server> server;
  std::string server_files;  // launch_files of the running server's launch
  Trouble trouble;
  Clock::time_point last_use = Clock::now();
  std::optional<Clock::time_point> last_plan;
  std::uint32_t export_holds = 0;
  bool turn_held = false;
  bool turn_is_description = false;
  bool yield_asked = false;
  bool quitting = false;
  std::chrono::milliseconds idle_limit{180'000};
  std::chrono::milliseconds load_cap{25'000};
};

class Manager {
 public:
  explicit Manager(Limits limits = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Ready with an endpoint, starting, or unavailable ("failed", "exporting").
  Ensured ensure(const Launch& launch, bool holding_turn);
  // The turn for a frame description: Exporting, Yielded, or the turn.
  core::Result<Turn, DescribeErr> begin_describe();
  // The turn for a plan: waits for a description to yield, at most plan_wait; another plan's
  // turn answers Busy at once, an export hold Exporting.
  core::Result<Turn, Unavailable> begin_plan();
  // Whether a waiting plan asked the description in flight to give the turn up.
  bool yield_asked();
  // 0 server exited, 1 load failed, 2 nothing done. Takes the lock.
  int tidy();
  void reap(Clock::time_point now);
  void stop(std::string_view reason);
  void discard(pid_t pid, std::string_view reason);
  void evict_for_export();
  void release_after_export();
  bool exporting();
  void stop_on_quit();
  // The endpoint of a server that has passed its health probe, else nothing.
  std::optional<Endpoint> loaded();
  // A plan: the turn (plans first), the server ensured while holding it, then the ask within
  // `budget`; the turn goes back whatever the outcome.
  std::variant<core::Json, Unavailable> plan(const Launch& launch, const Request& request,
                                             std::chrono::milliseconds budget = PLAN_BUDGET);
  // One plan exchange with a ready server: the body sent, the content read as JSON and held to
  // the request's schema. `limit` bounds the exchange.
  std::variant<core::Json, Unavailable> ask(const Launch& launch, const Endpoint& endpoint, const Request& request,
                                            std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // POST /v1/chat/completions over the endpoint's socket, only to the server's own process: the
  // message content, or why there is none. A peer that is not the server discards it; a server
  // that stops answering is discarded and started again. `cancel` and `limit` are the caller's
  // bounds (a cancelled exchange answers Failed, one past its limit Timeout).
  std::variant<std::string, Unavailable> exchange(const Launch& launch, const Endpoint& endpoint,
                                                  const std::string& body,
                                                  std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                                  const std::atomic<bool>* cancel = nullptr);
  // A frame description: the description turn, the server ensured, then the exchange raced
  // against `limit` and a watch every 25 ms of `stop` (Stopped) and of a plan's wish for the turn
  // (Yielded). None for limit means no limit.
  core::Result<core::Json, DescribeErr> describe(const Launch& launch, const core::Json& body,
                                                 std::optional<std::chrono::milliseconds> limit,
                                                 const std::function<bool()>& stop);
  // For tests and diagnostics: the present server's process id and run folder.
  std::optional<std::pair<pid_t, fs::path>> server_info();

 private:
  friend class Turn;
  int tidy_locked();
  core::Result<Server> start_locked(const Launch& launch);
  void give_back();

  Limits limits_;
  std::mutex mu_;
  Inner inner_;
};

// The program's manager, made on first use and never destroyed.
Manager& global();
// Whether global() was ever called.
bool global_created();
// Starts "planner-reaper" once per run.
void serving();
// serving, then an ensure without the turn; the outcome is dropped.
void warm(const Launch& launch);
void release_after_export();
bool exporting();
// The shell's exit hook: marks quitting and stops the server; nothing when never used.
void stop_on_quit();

// The folder under which run folders are made: <data>/run when a socket path there fits, else
// "marlow-planner" in the private temporary folder (tested again before each start).
fs::path run_root(const fs::path& app_data_dir);
bool socket_path_fits(const fs::path& folder);
// GET /health over the socket: true on a 200 within a second.
bool health_ok(const fs::path& socket);
// 64 lowercase hexadecimal characters from the system's secure random source.
std::string new_key();
// The watchdog's one-line script.
extern const char* const WATCHDOG_SCRIPT;
// One info record under the planner's target.
void note(std::string_view text);
// The caller check of the planner and the local model commands.
core::Status page_gate(const core::Caller& caller);

// The page's plan request: the caller check, the request's check, then the plan from the local
// model within 6 s, or a one-word reason why there is none. Waits (on a task of the runtime).
core::Result<core::Json> editor_plan(const core::Caller& caller, std::string ask, core::Json context,
                                     core::Json catalog);

// What a reading tool (momentpick, storyscan) needs to reach the server: the socket and the key,
// only while a loaded server runs; nothing otherwise, and the tool answers unavailable.
std::optional<std::map<std::string, std::string>> tool_env();

// Puts SIGCHLD back to its default disposition when it is ignored or set to reap by itself:
// the server's exit status is this module's to take. True when something was changed.
bool keep_child_statuses();

}  // namespace marlow::local_planner
