#include "frame/child_guard.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <sys/wait.h>

namespace marlow::frame {
namespace {

std::atomic<pid_t> GUARDED[GUARDED_CHILDREN];
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from a signal handler");

// Only async-signal-safe calls from here on.
void stop_children(int sig) {
  for (auto& slot : GUARDED) {
    const pid_t pid = slot.exchange(0);
    if (pid <= 0) continue;
    // A child already reaped elsewhere is no longer ours (its id may even belong to a stranger by
    // now): waitid without reaping tells which ids still name one of our children.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // End by the signal itself, so the parent sees why the tool stopped.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_handlers() {
  struct sigaction sa {};
  sa.sa_handler = stop_children;
  sigfillset(&sa.sa_mask);  // the handler never runs twice over
  for (int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &sa, nullptr);
}

// Holds both signals off between the start of a child and the note of its id, so that no child
// slips through unguarded.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

core::Result<core::Child> spawn_guarded(const core::Command& cmd) {
  static std::once_flag installed;
  std::call_once(installed, install_handlers);
  static std::mutex choosing;  // two threads never take one slot
  const std::lock_guard lock(choosing);
  const SignalsHeld held;
  std::atomic<pid_t>* free_slot = nullptr;
  for (auto& slot : GUARDED) {
    const pid_t pid = slot.load();
    siginfo_t info{};
    // A slot whose child has been reaped can be used again.
    if (pid == 0 || ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      free_slot = &slot;
      break;
    }
  }
  if (!free_slot) return core::err(std::string("too many children to guard"));
  auto child = core::spawn(cmd);  // the child's own signal mask starts empty
  if (child) free_slot->store(child->pid());
  return child;
}

}  // namespace marlow::frame
