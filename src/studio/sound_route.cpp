#include "studio/sound_route.hpp"

#include <chrono>
#include <mutex>

namespace marlow::studio {

namespace {

struct Memo {
  bool present = false;
  std::int64_t written_at = 0;
};

struct RouteMemory {
  std::mutex mu;
  std::optional<Memo> memo;
};

RouteMemory& memory() {
  static RouteMemory* m = new RouteMemory();  // never destroyed: a pass may still write at exit
  return *m;
}

std::int64_t now_s() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace

void remember_v2_at(bool present, std::int64_t now) {
  RouteMemory& m = memory();
  std::lock_guard lock(m.mu);
  m.memo = Memo{present, now};
}

std::optional<bool> v2_known_at(std::int64_t now) {
  std::optional<Memo> memo;
  {
    RouteMemory& m = memory();
    std::lock_guard lock(m.mu);
    memo = m.memo;
  }
  if (!memo) return std::nullopt;
  if (memo->present) return true;
  // A signed difference, held at the ends of the range: a clock set back keeps it missing.
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, memo->written_at, &age)) age = now < 0 ? INT64_MIN : INT64_MAX;
  if (age < ROUTE_ABSENT_FOR_S) return false;
  return std::nullopt;
}

void remember_v2(bool present) { remember_v2_at(present, now_s()); }
std::optional<bool> v2_known() { return v2_known_at(now_s()); }

void forget_v2() {
  RouteMemory& m = memory();
  std::lock_guard lock(m.mu);
  m.memo.reset();
}

}  // namespace marlow::studio
