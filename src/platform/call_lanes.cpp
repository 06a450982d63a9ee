#include "platform/call_lanes.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

namespace marlow::platform {

std::string refused_in_flight(std::string_view command, std::size_t held, std::size_t most) {
  return fmt::format(
      "refused: this window's calls in flight hold {} bytes; {} would pass the {} a window may have: call again when "
      "they are answered",
      held, command, most);
}

CallCharge::CallCharge(std::shared_ptr<CallLanes> lanes, std::string label, std::size_t bytes)
    : lanes_(std::move(lanes)), label_(std::move(label)), bytes_(bytes) {}

CallCharge::~CallCharge() { release(); }

bool CallCharge::grow(std::size_t more) {
  std::lock_guard lock(mu_);
  if (released_ || !lanes_->take(label_, more)) return false;
  bytes_ += more;
  return true;
}

void CallCharge::release() {
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    bytes = std::exchange(bytes_, 0);
  }
  lanes_->give(label_, bytes);
}

std::size_t CallCharge::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

CallLanes::Admitted CallLanes::admit(const std::string& label, std::string_view command, std::size_t bytes) {
  if (!take(label, bytes)) return {nullptr, refused_in_flight(command, held(label), most_)};
  return {std::make_shared<CallCharge>(shared_from_this(), label, bytes), {}};
}

bool CallLanes::take(const std::string& label, std::size_t bytes) {
  std::lock_guard lock(mu_);
  Lane& lane = lanes_[label];
  if (bytes > most_ || lane.held > most_ - bytes) {
    forget_if_idle(label);
    return false;
  }
  lane.held += bytes;
  return true;
}

void CallLanes::give(const std::string& label, std::size_t bytes) {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(label);
  if (it == lanes_.end()) return;
  it->second.held -= std::min(bytes, it->second.held);
  forget_if_idle(label);
}

std::size_t CallLanes::held(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(label);
  return it == lanes_.end() ? 0 : it->second.held;
}

void CallLanes::forget_if_idle(const std::string& label) {
  auto it = lanes_.find(label);
  if (it != lanes_.end() && it->second.held == 0 && it->second.jobs.empty() && !it->second.reading) lanes_.erase(it);
}

void CallLanes::run(const std::string& label, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    Lane& lane = lanes_[label];
    lane.jobs.push_back(std::move(job));
    if (lane.reading) return;
    lane.reading = true;
  }
  // The window's reader lives while it has calls to read, and ends with the last.
  std::thread([self = shared_from_this(), label] { self->drain(label); }).detach();
}

void CallLanes::drain(const std::string& label) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      Lane& lane = lanes_[label];
      if (lane.jobs.empty()) {
        lane.reading = false;
        forget_if_idle(label);
        return;
      }
      job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
    }
    job();
  }
}

}  // namespace marlow::platform
