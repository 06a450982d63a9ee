#include "core/startup_clock.hpp"

#include <charconv>
#include <mutex>
#include <vector>
#include <ctime>

#include <unistd.h>

#include "core/file_io.hpp"
#include "core/log.hpp"

namespace marlow::core {
namespace {

constexpr int START_TIME_FIELD = 22;
// /proc/self/stat is one line of a few hundred bytes; more is not that file.
constexpr std::size_t STAT_MAX_BYTES = 4096;

}  // namespace

std::optional<unsigned long long> stat_start_ticks(std::string_view stat_text) {
  const auto close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat_text.substr(close + 1);
  // Field 3 (the state) is the first after the name.
  int field = 2;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find(' '), rest.size());
    ++field;
    if (field == START_TIME_FIELD) {
      const std::string_view word = rest.substr(0, end);
      unsigned long long ticks = 0;
      const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), ticks);
      if (ec != std::errc() || p != word.data() + word.size() || word.empty()) return std::nullopt;
      return ticks;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<double> ms_since_exec() {
  auto text = read_regular_file("/proc/self/stat", STAT_MAX_BYTES);
  if (!text) return std::nullopt;
  const auto ticks = stat_start_ticks(*text);
  const long per_second = sysconf(_SC_CLK_TCK);
  timespec now{};
  if (!ticks || per_second <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const double now_ms = static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
  return now_ms - static_cast<double>(*ticks) * 1000.0 / static_cast<double>(per_second);
}

void log_startup_step(std::string_view target, std::string_view step) {
  if (auto ms = ms_since_exec()) log(target, Level::Info, "[start-up] {} at {:.0f} ms since exec", step, *ms);
  else log(target, Level::Info, "[start-up] {}", step);
}

namespace {
struct FirstPaint {
  std::mutex turn;
  bool painted = false;
  std::vector<std::function<void()>> waiting;
};
FirstPaint& first_paint() {
  static FirstPaint* state = new FirstPaint();  // outlives every thread that may still ask
  return *state;
}
}  // namespace

void first_page_painted() {
  std::vector<std::function<void()>> run;
  {
    FirstPaint& f = first_paint();
    std::lock_guard lock(f.turn);
    if (f.painted) return;
    f.painted = true;
    run.swap(f.waiting);
  }
  for (auto& r : run) r();
}

void when_first_page_painted(std::function<void()> run) {
  {
    FirstPaint& f = first_paint();
    std::lock_guard lock(f.turn);
    if (!f.painted) {
      f.waiting.push_back(std::move(run));
      return;
    }
  }
  run();
}

void forget_first_page_painted() {
  FirstPaint& f = first_paint();
  std::lock_guard lock(f.turn);
  f.painted = false;
  f.waiting.clear();
}

}  // namespace marlow::core
