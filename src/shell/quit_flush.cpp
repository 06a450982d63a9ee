#include "shell/quit_flush.hpp"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"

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

// The work after a flush of one or more windows: runs once, when the last of them is done.
class Join {
 public:
  Join(std::size_t n, std::function<void()> f) : left_(n), f_(std::move(f)) {}
  void one_done() {
    std::function<void()> then;
    {
      std::lock_guard lock(mu_);
      if (left_ == 0 || --left_ > 0) return;
      then = std::exchange(f_, nullptr);
    }
    if (then) then();
  }

 private:
  std::mutex mu_;
  std::size_t left_;
  std::function<void()> f_;
};
std::atomic<std::chrono::milliseconds::rep> WAIT_MS{DEADLINE.count()};
// The event loop has ended (a second signal cut the wait short): a waiter still waiting wakes
// into a program that is tearing down, and must neither log nor touch the shell.
std::atomic<bool> ENDED{false};

// One answer channel per window: "main" and "studio".
std::mutex PENDING_MU;
std::map<std::string, Waiting, std::less<>> PENDING;

std::atomic<bool> STUDIO_CLOSING{false};

void info(const std::string& line) { core::log(LOG_TARGET, core::Level::Info, "{}", line); }

// How a window is named in the log: the main page's lines stay as they always read.
std::string who(const std::string& label) { return label == MAIN ? std::string() : label + " "; }

void clear_pending_of(const std::string& label, std::uint64_t id) {
  std::lock_guard lock(PENDING_MU);
  if (auto it = PENDING.find(label); it != PENDING.end() && it->second.id == id) PENDING.erase(it);
}

void wait_for_page(std::future<void> answer, std::string label, std::uint64_t id, std::shared_ptr<Join> join) {
  const auto start = std::chrono::steady_clock::now();
  const auto waited = answer.wait_for(std::chrono::milliseconds(WAIT_MS.load()));
  if (ENDED) return;
  if (waited == std::future_status::ready) {
    try {
      answer.get();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      info(fmt::format("quit flush: {}acked in {} ms", who(label), ms.count()));
    } catch (const std::future_error&) {
      info(fmt::format("quit flush: {}no answer is coming, going now", who(label)));
    }
  } else {
    core::log(LOG_TARGET, core::Level::Warn, "quit flush: {}no ack after {} ms, quitting anyway", who(label),
              DEADLINE.count());
  }
  clear_pending_of(label, id);
  join->one_done();
}

// Tells each window's page, waits for all of them at once off the calling thread (each at most
// the deadline), then runs the continuation once.
void flush_windows(platform::Webshell& shell, const std::vector<std::string>& labels,
                   std::function<void()> continuation) {
  auto join = std::make_shared<Join>(labels.size(), std::move(continuation));
  for (const auto& label : labels) {
    const std::uint64_t id = NEXT_ID.fetch_add(1);
    std::future<void> answer;
    {
      std::lock_guard lock(PENDING_MU);
      // A flush of this window still waiting loses its channel and goes on at once.
      PENDING.insert_or_assign(label, Waiting{id, {}});
      answer = PENDING.at(label).answer.get_future();
    }
    if (!shell.eval_script(label, will_quit_script(id))) {
      core::log(LOG_TARGET, core::Level::Warn, "quit flush: could not reach the {}page ({})", who(label),
                "the window is gone");
      clear_pending_of(label, id);
    }
    // The quit never waits for a waiter (AtQuit::leave): a second signal ends the loop while it
    // still waits for its page, and the teardown must not sit out the rest of the deadline. A
    // waiter that wakes after the loop ended touches nothing (ENDED).
    auto held = std::make_shared<std::future<void>>(std::move(answer));
    const bool started = core::runtime().spawn_thread(
        "quit-flush", [held, label, id, join](std::stop_token) { wait_for_page(std::move(*held), label, id, join); },
        core::AtQuit::leave);
    if (!started) {
      core::log(LOG_TARGET, core::Level::Error, "quit flush: could not start the waiter; going now");
      clear_pending_of(label, id);
      join->one_done();
    }
  }
}

}  // namespace

std::string will_quit_script(std::uint64_t id) {
  return fmt::format("window.dispatchEvent(new CustomEvent('marlow:will-quit',{{detail:{{id:{},deadlineMs:{}}}}}))", id,
                     DEADLINE.count());
}

core::Status quit_flush_arm(const core::Caller& caller, bool armed) {
  if (caller.label != MAIN) return core::err("quit flush: only the main window can arm it");
  if (ARMED.exchange(armed) != armed) info(fmt::format("quit flush: {}", armed ? "armed" : "disarmed"));
  return {};
}

void set_wait_for_tests(std::chrono::milliseconds wait) { WAIT_MS = wait.count(); }

void quit_flush_done(const core::Caller& caller, std::uint64_t id) {
  std::lock_guard lock(PENDING_MU);
  auto it = PENDING.find(caller.label);
  if (it == PENDING.end() || it->second.id != id) return;
  it->second.answer.set_value();
  PENDING.erase(it);
}

void clear_pending(std::uint64_t id) {
  std::lock_guard lock(PENDING_MU);
  std::erase_if(PENDING, [id](const auto& entry) { return entry.second.id == id; });
}

void quit(platform::Webshell& shell) {
  if (QUITTING.exchange(true)) return;
  run_then(shell, [&shell] { shell.quit(); });
}

bool take_over_close(platform::Webshell& shell) {
  if (CLOSING) return true;
  if (!ARMED || QUITTING) return false;
  CLOSING = true;
  flush_windows(shell, {MAIN}, [&shell] {
    ARMED = false;
    // Destroyed, not asked to close: the leave guards have had their say.
    if (!shell.close_window(MAIN))
      core::log(LOG_TARGET, core::Level::Error, "quit flush: could not close the editor window ({})",
                "the window is gone");
    CLOSING = false;
  });
  return true;
}

void run_then(platform::Webshell& shell, std::function<void()> continuation) {
  std::vector<std::string> labels;
  if (shell.has_window(MAIN) && ARMED) labels.emplace_back(MAIN);
  if (shell.has_window(STUDIO)) labels.emplace_back(STUDIO);
  if (labels.empty()) {
    info("quit flush: not armed");
    continuation();
    return;
  }
  flush_windows(shell, labels, std::move(continuation));
}

bool take_over_studio_close(platform::Webshell& shell) {
  // While the program quits, its flush already covers this window, which ends with the program.
  if (STUDIO_CLOSING || QUITTING) return true;
  if (!shell.has_window(STUDIO)) return false;
  STUDIO_CLOSING = true;
  flush_windows(shell, {STUDIO}, [&shell] {
    if (!shell.close_window(STUDIO))
      core::log(LOG_TARGET, core::Level::Warn, "quit flush: the studio window was already gone");
    STUDIO_CLOSING = false;
  });
  return true;
}

void loop_ended() { ENDED = true; }

void disarm_on_page_load() {
  if (ARMED.exchange(false)) info("quit flush: disarmed by a page load");
}

}  // namespace marlow::quit_flush
