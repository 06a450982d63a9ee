#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

namespace marlow::core {
namespace {
constexpr unsigned ANSWER_THREADS = 4;
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), workers_(workers), blocking_(blocking_threads), answers_(ANSWER_THREADS),
      fetches_(FETCH_LANES), worker_count_(workers), blocking_count_(blocking_threads) {
  for (unsigned i = 0; i < worker_count_; ++i) asio::post(workers_, [this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { asio::post(io_, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> work) { asio::post(blocking_, std::move(work)); }

void Runtime::spawn_answer(std::function<void()> work) { asio::post(answers_, std::move(work)); }

void Runtime::spawn_fetch(std::function<void()> work) { asio::post(fetches_, std::move(work)); }

bool Runtime::spawn_thread(std::string name, std::function<void(std::stop_token)> body) {
  std::lock_guard lock(threads_mu_);
  if (threads_stopped_) return false;
  try {
    std::jthread t(std::move(body));
    // The kernel keeps 15 bytes of a thread's name and refuses a longer one whole.
    if (name.size() > 15) name.resize(15);
    ::pthread_setname_np(t.native_handle(), name.c_str());
    threads_.push_back(std::move(t));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Runtime::shutdown() {
  {
    // The long-lived threads may still hand work to the pools: they end first. The list is taken
    // out under the lock and joined outside it, so a thread that asks for another while it ends
    // is refused rather than stuck.
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(threads_mu_);
      threads_stopped_ = true;
      threads.swap(threads_);
    }
    for (auto& t : threads) t.request_stop();
    for (auto& t : threads) t.join();
  }
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  workers_.join();
  blocking_.join();
  answers_.join();
  fetches_.join();
}

bool pause_unless_stopped(const std::stop_token& stop, std::chrono::steady_clock::duration period) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

Runtime& runtime() {
  static Runtime* rt = [] {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Blocking work is mostly waiting on children and disks; give it headroom beyond the cores.
    return new Runtime(cores, std::max(8u, cores * 2));
  }();
  return *rt;
}

}  // namespace marlow::core
