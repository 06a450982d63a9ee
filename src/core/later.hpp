// A value that arrives later, from whichever thread produces it, and the one receiver it goes
// to. Work that waits for something other than a thread (a queued turn, a child's end) hands
// back a Later instead of parking a worker until it has its answer.
//
// The producer keeps the Settle side (copies share it) and settles once; later settles are
// dropped. The consumer gives the Later one receiver: it runs on the settling thread, or at once
// inside then() when the value is already there. When every Settle is gone unsettled, the
// receiver is destroyed unrun, so what it owns is released (an answer channel that fails its
// call when dropped unanswered keeps a caller from waiting forever).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace marlow::core {

template <typename T>
class Later {
  struct State {
    std::mutex mutex;
    bool settled = false;
    std::optional<T> value;           // settled, no receiver yet
    std::function<void(T)> receiver;  // given, not settled yet
  };

 public:
  class Settle {
   public:
    // Hands the value to the receiver, or keeps it for one to come. Only the first call counts.
    void operator()(T value) const {
      std::function<void(T)> receiver;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->settled) return;
        state_->settled = true;
        if (!state_->receiver) {
          state_->value.emplace(std::move(value));
          return;
        }
        receiver = std::move(state_->receiver);
        state_->receiver = nullptr;
      }
      receiver(std::move(value));
    }

   private:
    friend class Later;
    explicit Settle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // A Later not settled yet, and its producer's side.
  static std::pair<Later, Settle> make() {
    auto state = std::make_shared<State>();
    return {Later(state), Settle(state)};
  }
  // A Later holding its value already.
  static Later ready(T value) {
    auto [later, settle] = make();
    settle(std::move(value));
    return std::move(later);
  }

  // Gives the receiver; the Later is spent after this (a second call does nothing).
  void then(std::function<void(T)> receiver) && {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<T> value;
    {
      std::lock_guard lock(state->mutex);
      if (!state->value) {
        if (!state->settled) state->receiver = std::move(receiver);
        return;
      }
      value = std::move(state->value);
      state->value.reset();
    }
    receiver(std::move(*value));
  }

 private:
  explicit Later(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace marlow::core
