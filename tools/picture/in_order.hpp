// Work on a stream of frames by a few readers side by side, the results handed back strictly in
// the order the frames went in, so that whatever is folded from them is the same as one reader
// would have made. Each reader owns its engines (Tesseract's API is not to be shared between
// threads): a thread of its own, its state made there once and used for every frame it takes.
// The caller's thread pushes work and receives the results in order through `take`; at most
// `depth` results (work or ready-made) are pushed and not yet taken, so the frames held stay few.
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

  // `readers` threads (at least one), each with the state `make` gives on that thread, one made
  // at a time. Returns once the first is made: the work starts on it while the others are made.
  // When the first made fails, that failure is the answer (what it threw is thrown here); a later
  // one that fails leaves its thread out, and the work is done by the readers that were made (the
  // results are the same whatever their number). `depth` is raised to `readers` when lower.
  static core::Result<std::unique_ptr<InOrder>> start(std::size_t readers, std::size_t depth, const Make& make,
                                                      Take take) {
    std::unique_ptr<InOrder> pool(
        new InOrder(std::max<std::size_t>(depth, std::max<std::size_t>(readers, 1)), std::move(take)));
    auto first = pool->first_.get_future();
    for (std::size_t i = 0; i < std::max<std::size_t>(readers, 1); ++i)
      pool->threads_.emplace_back([p = pool.get(), make] { p->serve(make); });
    if (auto why = first.get()) return core::err(*why);  // the destructor stops the other readers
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
    make_room();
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

  void serve(const Make& make) {
    std::optional<State> state;
    {
      // One after the other: loading an engine may touch its library's globals.
      std::lock_guard making(making_);
      const bool first = !first_told_;
      first_told_ = true;
      if (!first && closing()) return;  // the run is over or failed: no use making more
      try {
        auto made = make();
        if (made) state.emplace(std::move(made.value()));
        if (first) first_.set_value(made ? std::nullopt : std::optional<std::string>(made.error()));
      } catch (...) {
        if (first) first_.set_exception(std::current_exception());  // thrown again by start()
      }
    }
    if (!state) return;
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
  bool closing() {
    std::lock_guard hold(lock_);
    return closing_;
  }
  void take_front() {
    auto front = std::move(order_.front());
    order_.pop_front();
    take_(front.get());
  }
  void take_ready() {
    while (!order_.empty() && order_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      take_front();
  }
  void make_room() {
    take_ready();
    while (order_.size() >= depth_) take_front();
  }

  std::size_t depth_;
  Take take_;
  std::deque<std::future<Out>> order_;  // the caller's thread only
  std::mutex making_;
  std::promise<std::optional<std::string>> first_;  // the first reader made, or why it was not
  bool first_told_ = false;                         // under making_
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::pair<Job, std::promise<Out>>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace marlow::picture
