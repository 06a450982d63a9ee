// The asynchronous runtime: one pool of workers (one per core) for tasks, a separate pool for
// blocking work (files, children, hashing, transfers) so that long waits never starve the tasks,
// and a small pool of its own for the page's media answers (bounded reads of one file each),
// which network and decode work filling the blocking pool can never hold up. Transfers a page
// starts (its fetches of remote media) run on lanes of their own, a few at a time, the rest
// waiting in the lanes' queue: a page naming slow peers never takes the blocking pool's threads
// from the short commands. A piece of work that lives as long as the program (a queue's worker, a
// periodic sweep) gets a named thread of the runtime's own, which shutdown stops and joins.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace marlow::core {

class Runtime {
 public:
  Runtime(unsigned workers, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> work);
  // Short file answers only: nothing that waits on the network, a child or a decode.
  void spawn_answer(std::function<void()> work);
  // Work that starts with a transfer a page asked for: at most FETCH_LANES run at once.
  void spawn_fetch(std::function<void()> work);

  // Starts a long-lived thread named `name` (at most 15 bytes show). Its body watches the stop
  // token, which shutdown() requests before it joins the thread; a wait in it should be
  // pause_unless_stopped so that a quit does not sit out the rest of it. False when the runtime
  // is already shut down or no thread could be made.
  bool spawn_thread(std::string name, std::function<void(std::stop_token)> body);

  unsigned blocking_threads() const { return blocking_count_; }
  static constexpr unsigned FETCH_LANES = 4;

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
  // Stops and joins the long-lived threads, then waits for running work to finish and stops the
  // pools. Idempotent.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  asio::thread_pool answers_;
  asio::thread_pool fetches_;
  unsigned worker_count_;
  unsigned blocking_count_;
  bool stopped_ = false;
  std::mutex threads_mu_;
  std::vector<std::jthread> threads_;
  bool threads_stopped_ = false;
};

// Waits `period`, or less when a stop is requested meanwhile; false once a stop is requested.
bool pause_unless_stopped(const std::stop_token& stop, std::chrono::steady_clock::duration period);

// The process-wide runtime, created on first use.
Runtime& runtime();

}  // namespace marlow::core
