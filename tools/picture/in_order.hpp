// Work on a stream of frames by a few readers side by side, the results handed back strictly in
// the order the frames went in, so that whatever is folded from them is the same as one reader
// would have made. Each reader owns its engines (Tesseract's API is not to be shared between
// threads): a thread of its own, its state made there once and used for every frame it takes.
// The caller's thread pushes work and receives the results in order through `take`; at most
// `depth` pieces of work are pushed and not yet taken, so the frames held stay few.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace marlow::picture {

template <typename State, typename Out>
class InOrder {
 public:
  using Make = std::function<core::Result<State>()>;
  using Job = std::function<Out(State&)>;
  using Take = std::function<void(Out)>;

  // `readers` threads (at least one), each with the state `make` gives on that thread (one made at
  // a time); the first failure of `make`, when any, is the answer, and what it threw is thrown
  // here. `depth` is raised to `readers` when lower.
  static core::Result<std::unique_ptr<InOrder>> start(std::size_t readers, std::size_t depth, const Make& make, Take take) {
    std::unique_ptr<InOrder> pool(new InOrder(std::max<std::size_t>(depth, std::max<std::size_t>(readers, 1)), std::move(take)));
    std::vector<std::future<std::optional<std::string>>> made;
    for (std::size_t i = 0; i < std::max<std::size_t>(readers, 1); ++i) {
      auto ready = std::make_shared<std::promise<std::optional<std::string>>>();
      made.push_back(ready->get_future());
      pool->threads_.emplace_back([p = pool.get(), make, ready] { p->serve(make, *ready); });
    }
    std::optional<std::string> failure;
    for (auto& m : made)
      if (auto why = m.get(); why && !failure) failure = std::move(why);
    if (failure) return core::err(*failure);  // the destructor stops the readers that started
    return pool;
  }
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;
  ~InOrder() {
    {
      std::lock_guard hold(lock_);
      closing_ = true;
      jobs_.clear();  // abandoned: their results are never asked for
    }
    ready_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // The next piece of work; waits (handing results in order to `take` meanwhile) while `depth`
  // are outstanding. What a job threw is thrown here when its turn to be taken comes.
  void push(Job job) {
    make_room();
    std::promise<Out> result;
    order_.push_back(result.get_future());
    {
      std::lock_guard hold(lock_);
      jobs_.emplace_back(std::move(job), std::move(result));
    }
    ready_.notify_one();
    take_ready();
  }
  // A result had without work (a frame that could not be decoded), taken in its turn.
  void push_done(Out out) {
    std::promise<Out> result;
    result.set_value(std::move(out));
    order_.push_back(result.get_future());
    take_ready();
  }
  // Waits for every result and takes them all.
  void finish() {
    while (!order_.empty()) take_front();
  }

 private:
  InOrder(std::size_t depth, Take take) : depth_(depth), take_(std::move(take)) {}

  void serve(const Make& make, std::promise<std::optional<std::string>>& ready) {
    std::optional<State> state;
    try {
      // One after the other: loading an engine may touch its library's globals.
      std::lock_guard making(making_);
      auto made = make();
      if (!made) {
        ready.set_value(made.error());
        return;
      }
      state.emplace(std::move(made.value()));
    } catch (...) {
      ready.set_exception(std::current_exception());  // thrown again by start()
      return;
    }
    ready.set_value(std::nullopt);
    for (;;) {
      std::pair<Job, std::promise<Out>> next;
      {
        std::unique_lock hold(lock_);
        ready_.wait(hold, [&] { return closing_ || !jobs_.empty(); });
        if (closing_) return;
        next = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        next.second.set_value(next.first(*state));
      } catch (...) {
        next.second.set_exception(std::current_exception());
      }
    }
  }
  void take_front() {
    auto front = std::move(order_.front());
    order_.pop_front();
    take_(front.get());
  }
  void take_ready() {
    while (!order_.empty() && order_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready) take_front();
  }
  void make_room() {
    take_ready();
    while (order_.size() >= depth_) take_front();
  }

  std::size_t depth_;
  Take take_;
  std::deque<std::future<Out>> order_;  // the caller's thread only
  std::mutex making_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::pair<Job, std::promise<Out>>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace marlow::picture
