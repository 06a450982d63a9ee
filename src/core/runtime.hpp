// The asynchronous runtime: one pool of workers (one per core) for tasks, a separate pool for
// blocking work (files, children, hashing, transfers) so that long waits never starve the tasks,
// and a small pool of its own for the page's media answers (bounded reads of one file each),
// which network and decode work filling the blocking pool can never hold up. Transfers a page
// starts (its fetches of remote media) run on lanes of their own, a few at a time, the rest
// waiting in the lanes' queue: a page naming slow peers never takes the blocking pool's threads
// from the short commands.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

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
  // Waits for running work to finish and stops the pools. Idempotent.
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
};

// The process-wide runtime, created on first use.
Runtime& runtime();

}  // namespace marlow::core
