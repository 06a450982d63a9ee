#include "core/panic.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace marlow::core {
namespace {

std::mutex HOOK_LOCK;
PanicHook HOOK;
thread_local bool IN_PANIC = false;
// The thread whose abort() follows a failure already handled; 0 for none.
std::atomic<long> EXPECTED_ABORT_TID{0};

long this_tid() { return ::syscall(SYS_gettid); }

}  // namespace

void default_panic_hook(const PanicInfo& info) {
  std::fprintf(stderr, "panicked at %.*s:%u: %.*s\n", static_cast<int>(info.file.size()), info.file.data(), info.line,
               static_cast<int>(info.message.size()), info.message.data());
  std::fflush(stderr);
}

PanicHook take_panic_hook() {
  std::lock_guard lock(HOOK_LOCK);
  PanicHook taken = HOOK ? std::move(HOOK) : PanicHook(default_panic_hook);
  HOOK = nullptr;
  return taken;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(HOOK_LOCK);
  HOOK = std::move(hook);
}

void panic(std::string_view message, std::source_location where) {
  const PanicInfo info{message, where.file_name(), static_cast<unsigned>(where.line())};
  if (IN_PANIC) {
    default_panic_hook(info);
  } else {
    IN_PANIC = true;
    PanicHook hook;
    {
      std::lock_guard lock(HOOK_LOCK);
      hook = HOOK;
    }
    if (hook) hook(info);
    else default_panic_hook(info);
  }
  note_expected_abort();
  std::abort();
}

void note_expected_abort() { EXPECTED_ABORT_TID.store(this_tid()); }

bool abort_was_expected() { return EXPECTED_ABORT_TID.load() == this_tid(); }

}  // namespace marlow::core
