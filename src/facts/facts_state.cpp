/*
 * Keeps the process-wide state behind cancelling, quitting, view wishes and reading marks. A
 * cancel or a quit first changes its atomic and then raises the registered stop flags, so work can
 * either poll still_current or watch a flag. Wishes and marks sit in two maps keyed by record
 * path, each behind its own mutex, and none of the functions here holds two of these locks at
 * once.
 */
#include "facts/facts_state.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace marlow::facts {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> GENERATION{0};

std::uint64_t generation_now() { return GENERATION.load(std::memory_order_acquire); }

namespace {

std::atomic<bool> QUITTING{false};

struct Flags {
  std::mutex mutex;
  std::set<StopFlag*> live;
};

// Built on first use, like wishes() and reading() below, so code that runs during static
// initialisation finds it ready.
Flags& flags() {
  static Flags f;
  return f;
}

// Called after the generation moved or the quit began, so a flag made meanwhile sees either the
// change itself or this.
void raise_live_flags() {
  auto& f = flags();
  std::lock_guard lock(f.mutex);
  for (StopFlag* flag : f.live) flag->raise();
}

}  // namespace

void cancel_analyses() {
  GENERATION.fetch_add(1, std::memory_order_seq_cst);
  raise_live_flags();
  clear_wishes();
}

void mark_quitting() {
  QUITTING.store(true, std::memory_order_seq_cst);
  raise_live_flags();
}

StopFlag::StopFlag(std::uint64_t snapshot) {
  auto& f = flags();
  {
    std::lock_guard lock(f.mutex);
    f.live.insert(this);
  }
  // Checked after registering: a cancel before the insert shows here, and a later one finds the
  // flag in the live set. The other order would leave a gap in which a cancel is missed.
  if (!still_current(snapshot)()) raise();
}

StopFlag::~StopFlag() {
  auto& f = flags();
  // Waits for a running raise_live_flags, which could otherwise touch a flag that is already gone.
  std::lock_guard lock(f.mutex);
  f.live.erase(this);
}

bool quitting() { return QUITTING.load(std::memory_order_seq_cst); }

std::function<bool()> still_current(std::uint64_t snapshot) {
  return [snapshot] { return !quitting() && generation_now() == snapshot; };
}

namespace {

struct Stored {
  Wish wish;
  SteadyTime set_at;
};

struct Wishes {
  std::mutex mutex;
  std::map<fs::path, Stored> by_record;  // paths compare part by part
};

Wishes& wishes() {
  static Wishes w;
  return w;
}

bool expired(SteadyTime set_at, SteadyTime now) {
  // Whole seconds, as the page thinks of them; a clock read before the set time is not expired.
  return now >= set_at && std::chrono::duration_cast<std::chrono::seconds>(now - set_at) >= WISH_LIFETIME;
}

struct Reading {
  std::mutex mutex;
  std::map<fs::path, std::uint64_t> counts;
};

Reading& reading() {
  static Reading r;
  return r;
}

}  // namespace

void set_wish_at(const fs::path& record, std::int64_t from_ms, std::int64_t to_ms, SteadyTime now) {
  auto& w = wishes();
  std::lock_guard lock(w.mutex);
  std::erase_if(w.by_record, [&](const auto& entry) { return expired(entry.second.set_at, now); });
  w.by_record[record] = Stored{Wish{std::pair{from_ms, to_ms}, true}, now};
  // Runs after the store, so the new wish counts too: with 64 live wishes, a new path makes 65 and
  // the one set earliest goes.
  while (w.by_record.size() > MAX_WISHES) {
    auto oldest = std::min_element(w.by_record.begin(), w.by_record.end(),
                                   [](const auto& a, const auto& b) { return a.second.set_at < b.second.set_at; });
    w.by_record.erase(oldest);
  }
}

void set_wish(const fs::path& record, std::int64_t from_ms, std::int64_t to_ms) {
  set_wish_at(record, from_ms, to_ms, std::chrono::steady_clock::now());
}

Wish wish_for_at(const fs::path& record, SteadyTime now) {
  auto& w = wishes();
  std::lock_guard lock(w.mutex);
  auto it = w.by_record.find(record);
  if (it == w.by_record.end() || expired(it->second.set_at, now)) return Wish{};
  return it->second.wish;
}

Wish wish_for(const fs::path& record) { return wish_for_at(record, std::chrono::steady_clock::now()); }

void clear_wishes() {
  auto& w = wishes();
  std::lock_guard lock(w.mutex);
  w.by_record.clear();
}

ReadingGuard::ReadingGuard(fs::path record) : record_(std::move(record)) {
  auto& r = reading();
  std::lock_guard lock(r.mutex);
  // A count and not a mark, since guards can overlap: two on one record make 2, and reading_now
  // stays true until both are gone. It tests presence alone, so the destructor must erase the
  // entry at 0.
  ++r.counts[record_];
}

ReadingGuard::~ReadingGuard() {
  auto& r = reading();
  std::lock_guard lock(r.mutex);
  auto it = r.counts.find(record_);
  if (it == r.counts.end()) return;
  if (--it->second == 0) r.counts.erase(it);
}

bool reading_now(const fs::path& record) {
  auto& r = reading();
  std::lock_guard lock(r.mutex);
  return r.counts.count(record) != 0;
}

}  // namespace marlow::facts
