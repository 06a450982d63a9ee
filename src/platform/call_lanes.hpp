// Where the page bridge reads and parses big calls (arguments over INLINE_CALL_BYTES): each window
// on a reader of its own, its calls in the order they came, so one window's calls never wait
// behind another's (the Studio's save never waits behind the editor page). What a window's calls
// hold, read or still waiting and until each is answered, is counted against WINDOW_CALL_BYTES: a
// call that would pass it is refused by sentence before any more of it is read. Toolkit-free;
// the GTK backend hands it the reading.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace marlow::platform {

// The call bytes one window may have in flight at once: the largest call the bridge takes and a
// quarter more.
inline constexpr std::size_t WINDOW_CALL_BYTES = 320u << 20;

// "refused: this window's calls in flight hold 301989888 bytes; kv_put would pass the 335544320 a
// window may have: call again when they are answered"
std::string refused_in_flight(std::string_view command, std::size_t held, std::size_t most);

class CallLanes;

// Bytes of one call counted against its window, given back when the call is answered (or when the
// last copy goes, whichever comes first).
class CallCharge {
 public:
  CallCharge(std::shared_ptr<CallLanes> lanes, std::string label, std::size_t bytes);
  ~CallCharge();
  CallCharge(const CallCharge&) = delete;
  CallCharge& operator=(const CallCharge&) = delete;
  // Counts `more` bytes read beyond what was taken; false (nothing counted) when the window's
  // calls would pass what a window may have.
  bool grow(std::size_t more);
  // Gives the bytes back; once.
  void release();
  std::size_t bytes() const;

 private:
  std::shared_ptr<CallLanes> lanes_;
  std::string label_;
  mutable std::mutex mu_;
  std::size_t bytes_;
  bool released_ = false;
};

class CallLanes : public std::enable_shared_from_this<CallLanes> {
 public:
  explicit CallLanes(std::size_t most = WINDOW_CALL_BYTES) : most_(most) {}

  // Counts `bytes` against the window `label` for a call to `command`: the charge, or the refusal
  // sentence when the window's calls in flight would pass what a window may have.
  struct Admitted {
    std::shared_ptr<CallCharge> charge;
    std::string refusal;  // set when refused
  };
  Admitted admit(const std::string& label, std::string_view command, std::size_t bytes);

  // Runs `job` on the window's own reader, after the jobs the window handed in before it.
  void run(const std::string& label, std::function<void()> job);

  // What the window's calls hold now.
  std::size_t held(const std::string& label) const;
  std::size_t most() const { return most_; }

 private:
  friend class CallCharge;
  struct Lane {
    std::size_t held = 0;
    std::deque<std::function<void()>> jobs;
    bool reading = false;
  };
  bool take(const std::string& label, std::size_t bytes);
  void give(const std::string& label, std::size_t bytes);
  void drain(const std::string& label);
  void forget_if_idle(const std::string& label);  // with mu_ held

  const std::size_t most_;
  mutable std::mutex mu_;
  std::map<std::string, Lane, std::less<>> lanes_;
};

}  // namespace marlow::platform
