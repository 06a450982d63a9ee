// How long the main loop stands still while the Studio saves a large session: a loop that expects
// an input event every millisecond, and the save started from inside it as the page's command
// arrives there. Four ways of saving, one after the other, BENCH_RUNS times each:
//   whole, on the loop: the session's text (48 MiB) put under two keys by the plain kv_put on the
//     loop's own thread (every write and flush waits in the loop);
//   whole, writer: the same two puts handed to the store's writer (the loop only queues them);
//   parts, first save: the same session cut into parts, every part and the index handed to the
//     store's writer (the loop only queues them);
//   parts, one edit: the part an edit changed, the session before and the index under two keys,
//     handed to the writer.
// Each line gives the longest and the 99th-percentile lateness of the loop's events from the start
// of the save until the last write is on disk, and how long that took. The entries go to a folder
// under the working directory (a real disk; a tmpfs would flush for free).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "cache/kv_cache.hpp"

namespace fs = std::filesystem;
using namespace marlow;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t SESSION_BYTES = 48u << 20;
constexpr std::size_t PART_BYTES = 600u << 10;  // a source with its peaks, about
constexpr std::string_view NS = "studio-session";

// Text shaped like peaks: numbers of three decimals, commas between.
std::string peaks_text(std::size_t bytes, unsigned seed) {
  std::string s = "[";
  s.reserve(bytes + 8);
  unsigned x = seed * 2654435761u + 1;
  while (s.size() < bytes) {
    x = x * 1664525u + 1013904223u;
    s += fmt::format("0.{:03},", (x >> 8) % 1000);
  }
  s.back() = ']';
  return s;
}

struct Save {
  std::vector<std::pair<std::string, std::string>> puts;  // key, value
};

struct Outcome {
  double max_late_ms = 0;
  double p99_late_ms = 0;
  double landed_ms = 0;
};

// Runs the loop: one event due each millisecond; `start` runs inside it at the first event and
// answers whether everything has landed when asked.
template <typename Start>
Outcome loop_through(Start&& start) {
  std::vector<double> late;
  const auto t0 = Clock::now();
  std::function<bool()> landed;
  bool done = false;
  for (int tick = 0;; ++tick) {
    const auto due = t0 + std::chrono::milliseconds(tick);
    std::this_thread::sleep_until(due);
    late.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    // The event after the save has landed is still measured: it is the one a save on the loop delays.
    if (done || tick > 600000) break;  // ten minutes: a save that never lands is reported as such
    if (tick == 0) landed = start();
    done = landed();
  }
  Outcome o;
  o.landed_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::sort(late.begin(), late.end());
  o.max_late_ms = late.back();
  o.p99_late_ms = late[std::min(late.size() - 1, late.size() * 99 / 100)];
  return o;
}

Outcome on_the_loop(const fs::path& data, const Save& save) {
  return loop_through([&] {
    for (const auto& [k, v] : save.puts) {
      const std::string value = v;  // as the command reads it from the call, the same on both sides
      if (!kv_cache::kv_put(data, NS, k, value).ok()) std::exit(1);
    }
    return std::function<bool()>([] { return true; });
  });
}

Outcome through_the_writer(kv_cache::Writer& writer, const fs::path& data, const Save& save) {
  auto left = std::make_shared<std::atomic<int>>(static_cast<int>(save.puts.size()));
  return loop_through([&] {
    for (const auto& [k, v] : save.puts) {
      // The command hands over the value it read from the call; the copy here stands for that read.
      writer.put(data, std::string(NS), k, v).then([left](core::Status st) {
        if (!st.ok()) std::exit(1);
        left->fetch_sub(1);
      });
    }
    return std::function<bool()>([left] { return left->load() == 0; });
  });
}

}  // namespace

int main() {
  const int runs = std::getenv("BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("BENCH_RUNS"))) : 5;
  const fs::path data = fs::current_path() / fmt::format(".bench-session-save-{}", ::getpid());
  fs::create_directories(data);

  // The whole session, and the same cut into parts of about a source each.
  Save whole;
  std::string text = "{\"v\":1,\"project\":{\"assets\":" + peaks_text(SESSION_BYTES, 1) + "}}";
  whole.puts = {{"last", text}, {"proj:p1", text}};
  Save parts;
  const std::string index(6000, 'i');
  for (std::size_t at = 0, n = 0; at < SESSION_BYTES; at += PART_BYTES, ++n)
    parts.puts.emplace_back(fmt::format("part:p1:{}", n), peaks_text(PART_BYTES, static_cast<unsigned>(n)));
  parts.puts.emplace_back("last", index);
  parts.puts.emplace_back("proj:p1", index);
  Save edit;
  edit.puts = {{"part:p1:edited", peaks_text(PART_BYTES, 99)}, {"prev:p1", index}, {"last", index}, {"proj:p1", index}};

  kv_cache::Writer writer;
  const auto line = [&](const char* what, auto&& one) {
    std::vector<Outcome> got;
    for (int r = 0; r < runs; ++r) got.push_back(one());
    std::sort(got.begin(), got.end(), [](const Outcome& a, const Outcome& b) { return a.max_late_ms < b.max_late_ms; });
    const Outcome& m = got[got.size() / 2];
    std::printf("%-28s loop stalled at most %8.1f ms (p99 %7.1f ms), on disk after %8.1f ms  [median of %d]\n", what,
                m.max_late_ms, m.p99_late_ms, m.landed_ms, runs);
    std::fflush(stdout);
  };
  line("whole, on the loop", [&] { return on_the_loop(data, whole); });
  line("whole, writer", [&] { return through_the_writer(writer, data, whole); });
  line("parts, first save, writer", [&] { return through_the_writer(writer, data, parts); });
  line("parts, one edit, writer", [&] { return through_the_writer(writer, data, edit); });
  fs::remove_all(data);
  return 0;
}
