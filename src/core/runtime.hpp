// The asynchronous runtime: one pool of workers (one per core) for tasks, a separate pool for
// blocking work (files, children, hashing, transfers) so that long waits never starve the tasks,
// and a small pool of its own for the page's media answers (bounded reads of one file each),
// which network and decode work filling the blocking pool can never hold up. Transfers a page
// starts (its fetches of remote media) run on lanes of their own, a few at a time, the rest
// waiting in the lanes' queue: a page naming slow peers never takes the blocking pool's threads
// from the short commands. Work that lives longer than a pool's turn should (a job, an upload, a
// listener, a queue's worker, a periodic sweep) gets a named thread of the runtime's own: counted,
// listed by name, stopped at quit and joined within a bounded wait, so that a quit neither hangs
// on one nor tears the program down under one unseen.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace marlow::core {

// What the quit does with a long-lived thread once it has asked it to stop.
enum class AtQuit {
  // Waits for it to end, within the runtime's quit wait.
  wait,
  // Never waits for it: for a thread whose purpose is to let the quit go on without it (the body
  // must then touch only what outlives the program's teardown).
  leave,
};

class Runtime {
 public:
  // How long shutdown waits, all threads together, for the long-lived threads to end.
  static constexpr std::chrono::seconds QUIT_WAIT{30};
  // How many long-lived threads may run at once: pages can start some (uploads, renders, probes),
  // and a flood of starts is refused rather than let to exhaust the process.
  static constexpr std::size_t MAX_LIVE_THREADS = 64;

  Runtime(unsigned workers, unsigned blocking_threads, std::chrono::steady_clock::duration quit_wait = QUIT_WAIT);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> work);
  // Short file answers only: nothing that waits on the network, a child or a decode.
  void spawn_answer(std::function<void()> work);
  // Work that starts with a transfer a page asked for: at most FETCH_LANES run at once, and at
  // most FETCH_SHARE of them for one `share` (the calling window), so no window's fetches ever
  // hold every lane; the rest wait in the order they came, a later one going first when the
  // share of the one before it is full. Without a share only the lanes' count applies.
  void spawn_fetch(std::function<void()> work, std::optional<std::string> share = std::nullopt);

  // Starts a long-lived thread named `name` (at most 15 bytes show). Its body watches the stop
  // token, which shutdown() requests before it waits for the thread; a wait in it should be
  // pause_unless_stopped (or a stop_callback that wakes it) so that a quit does not sit out the
  // rest of it. False, logged, when the runtime is already shut down, MAX_LIVE_THREADS run, or no
  // thread could be made: the caller then says so rather than lose the work silently.
  bool spawn_thread(std::string name, std::function<void(std::stop_token)> body, AtQuit at_quit = AtQuit::wait);
  // The names of the long-lived threads still running, for diagnostics.
  std::vector<std::string> live_threads();

  unsigned blocking_threads() const { return blocking_count_; }
  static constexpr unsigned FETCH_LANES = 4;
  static constexpr unsigned FETCH_SHARE = FETCH_LANES - 1;

  // Runs work on the blocking pool; the future carries its result (or exception).
  template <typename F>
  auto run_blocking(F&& work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto fut = job->get_future();
    spawn_blocking([job] { (*job)(); });
    return fut;
  }

  asio::io_context& io() { return io_; }
  // Asks every long-lived thread to stop, waits at most the quit wait for those it waits for,
  // joins those that ended and logs (and answers) the names of those left running; then waits for
  // the pools' running work and stops them. Idempotent: a second call answers nothing.
  std::vector<std::string> shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  asio::thread_pool answers_;
  asio::thread_pool fetches_;
  // The fetches waiting for a lane, and the running ones by share.
  struct FetchQueue;
  std::shared_ptr<FetchQueue> fetch_queue_;
  void start_fetches();
  unsigned worker_count_;
  unsigned blocking_count_;
  bool stopped_ = false;
  std::chrono::steady_clock::duration quit_wait_;
  // Shared with every thread's own wrapper, so that a thread the quit left running still has
  // somewhere to say it ended.
  struct Threads;
  std::shared_ptr<Threads> threads_;
};

// Waits `period`, or less when a stop is requested meanwhile; false once a stop is requested.
bool pause_unless_stopped(const std::stop_token& stop, std::chrono::steady_clock::duration period);

// The process-wide runtime, created on first use.
Runtime& runtime();

}  // namespace marlow::core
