#include "core/runtime.hpp"

#include <algorithm>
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

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  workers_.join();
  blocking_.join();
  answers_.join();
  fetches_.join();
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
