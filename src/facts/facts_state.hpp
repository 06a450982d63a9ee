// What the analyze commands and the background fills share for the life of the process, never
// saved: the analyze generation a cancel moves on, the page's view wishes per facts record, and
// the marks of records an analysis is building right now.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

namespace marlow::facts {

// Only cancel_analyses adds to it. Work that must stop on a cancel snapshots it when it begins and is
// still current while the counter equals the snapshot.
extern std::atomic<std::uint64_t> GENERATION;
std::uint64_t generation_now();
// The cancel: adds 1 and clears every wish.
void cancel_analyses();
// Once the program's exit hooks begin, no work is current any more: a child the quit kill ended
// must not be written down as a finished, failed analysis.
void mark_quitting();
bool quitting();
// The still-current test of work that began at `snapshot`.
std::function<bool()> still_current(std::uint64_t snapshot);

// The same as a flag, for waits that look at one (a transfer): raised once a cancel moves the
// generation past `snapshot` or the program begins to quit, and raised at once when that
// happened already. Registered for as long as it lives.
class StopFlag {
 public:
  explicit StopFlag(std::uint64_t snapshot);
  ~StopFlag();
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  const std::atomic<bool>* get() const { return &raised_; }
  bool raised() const { return raised_.load(); }
  void raise() { raised_.store(true); }

 private:
  std::atomic<bool> raised_{false};
};

inline constexpr std::chrono::seconds WISH_LIFETIME{600};
inline constexpr std::size_t MAX_WISHES = 64;
inline constexpr std::int64_t MAX_VIEW_MS = 86'400'000;

// The stretch of a media the page is showing. The empty wish (no view, not wanted) stands for none.
struct Wish {
  std::optional<std::pair<std::int64_t, std::int64_t>> view;
  bool wanted = false;
  bool operator==(const Wish&) const = default;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Drops wishes 600 s old or more, stores this one (replacing the path's earlier wish), then keeps
// the 64 most recently set. The range is checked by the caller.
void set_wish(const std::filesystem::path& record, std::int64_t from_ms, std::int64_t to_ms);
void set_wish_at(const std::filesystem::path& record, std::int64_t from_ms, std::int64_t to_ms, SteadyTime now);
// The path's wish while younger than 600 s, else the empty wish. Never removes anything.
Wish wish_for(const std::filesystem::path& record);
Wish wish_for_at(const std::filesystem::path& record, SteadyTime now);
void clear_wishes();

// Marks a record as being built by an analysis for as long as the guard lives.
class ReadingGuard {
 public:
  explicit ReadingGuard(std::filesystem::path record);
  ~ReadingGuard();
  ReadingGuard(const ReadingGuard&) = delete;
  ReadingGuard& operator=(const ReadingGuard&) = delete;

 private:
  std::filesystem::path record_;
};
bool reading_now(const std::filesystem::path& record);

}  // namespace marlow::facts
