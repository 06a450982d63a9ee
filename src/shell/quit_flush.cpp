#include "shell/quit_flush.hpp"

#include <pthread.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"

namespace marlow::quit_flush {

std::atomic<bool> ARMED{false};
std::atomic<bool> CLOSING{false};
std::atomic<bool> QUITTING{false};
std::atomic<std::uint64_t> NEXT_ID{0};

namespace {

constexpr const char* MAIN = "main";

struct Waiting {
  std::uint64_t id;
  std::promise<void> answer;
};
std::atomic<std::chrono::milliseconds::rep> WAIT_MS{DEADLINE.count()};
// The event loop has ended (a second signal cut the wait short): a waiter still waiting wakes
// into a program that is tearing down, and must neither log nor touch the shell.
std::atomic<bool> ENDED{false};

std::mutex PENDING_MU;
std::optional<Waiting> PENDING;

// The work after the flush, taken by whoever comes first: the flush itself or its waiter.
class Slot {
 public:
  explicit Slot(std::function<void()> f) : f_(std::move(f)) {}
  std::function<void()> take() {
    std::lock_guard lock(mu_);
    return std::exchange(f_, nullptr);
  }

 private:
  std::mutex mu_;
  std::function<void()> f_;
};

void info(const std::string& line) { core::log(LOG_TARGET, core::Level::Info, "{}", line); }

void wait_for_page(std::future<void> answer, std::uint64_t id, std::shared_ptr<Slot> slot) {
  const auto start = std::chrono::steady_clock::now();
  const auto waited = answer.wait_for(std::chrono::milliseconds(WAIT_MS.load()));
  if (ENDED) return;
  if (waited == std::future_status::ready) {
    try {
      answer.get();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      info(fmt::format("quit flush: acked in {} ms", ms.count()));
    } catch (const std::future_error&) {
      info("quit flush: no answer is coming, going now");
    }
  } else {
    core::log(LOG_TARGET, core::Level::Warn, "quit flush: no ack after {} ms, quitting anyway", DEADLINE.count());
  }
  clear_pending(id);
  if (auto then = slot->take()) then();
}

}  // namespace

std::string will_quit_script(std::uint64_t id) {
  return fmt::format("window.dispatchEvent(new CustomEvent('marlow:will-quit',{{detail:{{id:{},deadlineMs:{}}}}}))", id,
                     DEADLINE.count());
}

core::Status quit_flush_arm(const crash_reports::Caller& caller, bool armed) {
  if (caller.label != MAIN) return core::err("quit flush: only the main window can arm it");
  if (ARMED.exchange(armed) != armed) info(fmt::format("quit flush: {}", armed ? "armed" : "disarmed"));
  return {};
}

void set_wait_for_tests(std::chrono::milliseconds wait) { WAIT_MS = wait.count(); }

void quit_flush_done(std::uint64_t id) {
  std::lock_guard lock(PENDING_MU);
  if (!PENDING || PENDING->id != id) return;
  PENDING->answer.set_value();
  PENDING.reset();
}

void clear_pending(std::uint64_t id) {
  std::lock_guard lock(PENDING_MU);
  if (PENDING && PENDING->id == id) PENDING.reset();
}

void quit(platform::Webshell& shell) {
  if (QUITTING.exchange(true)) return;
  run_then(shell, [&shell] { shell.quit(); });
}

bool take_over_close(platform::Webshell& shell) {
  if (CLOSING) return true;
  if (!ARMED || QUITTING) return false;
  CLOSING = true;
  run_then(shell, [&shell] {
    ARMED = false;
    // Destroyed, not asked to close: the leave guards have had their say.
    if (!shell.close_window(MAIN))
      core::log(LOG_TARGET, core::Level::Error, "quit flush: could not close the editor window ({})", "the window is gone");
    CLOSING = false;
  });
  return true;
}

void run_then(platform::Webshell& shell, std::function<void()> continuation) {
  if (!shell.has_window(MAIN) || !ARMED) {
    info("quit flush: not armed");
    continuation();
    return;
  }
  const std::uint64_t id = NEXT_ID.fetch_add(1);
  std::future<void> answer;
  {
    std::lock_guard lock(PENDING_MU);
    // A flush still waiting loses its channel and goes on at once.
    PENDING.emplace(Waiting{id, {}});
    answer = PENDING->answer.get_future();
  }
  if (!shell.eval_script(MAIN, will_quit_script(id))) {
    core::log(LOG_TARGET, core::Level::Warn, "quit flush: could not reach the page ({})", "the window is gone");
    clear_pending(id);
  }
  auto slot = std::make_shared<Slot>(std::move(continuation));
  try {
    std::thread waiter(wait_for_page, std::move(answer), id, slot);
    pthread_setname_np(waiter.native_handle(), "quit-flush");
    waiter.detach();
  } catch (const std::system_error& e) {
    core::log(LOG_TARGET, core::Level::Error, "quit flush: could not start the waiter ({}); going now", e.what());
    clear_pending(id);
    if (auto then = slot->take()) then();
  }
}

void loop_ended() { ENDED = true; }

void disarm_on_page_load() {
  if (ARMED.exchange(false)) info("quit flush: disarmed by a page load");
}

}  // namespace marlow::quit_flush
