// The program's own unrecoverable failures: `core::panic` (an explicit stop with a message and
// its source location) and the process-wide hook that sees each one on the failing thread before
// the process aborts. The hook installed before a new one can be taken out and called on; the
// default hook prints the failure to standard error.
#pragma once

#include <functional>
#include <source_location>
#include <string_view>

namespace marlow::core {

struct PanicInfo {
  std::string_view message;
  std::string_view file;
  unsigned line = 0;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The default hook: "panicked at {file}:{line}: {message}" on standard error.
void default_panic_hook(const PanicInfo& info);
// Takes the installed hook out (the default when none was set) and leaves the default in place.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the hook on this thread, then aborts. A panic inside the hook goes to the default hook
// and aborts at once (never a loop).
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// Marks this thread's coming abort() as the end of a failure the hooks have already seen, so
// the native-crash handler does not record it a second time. Async-signal-safe to read.
void note_expected_abort();
bool abort_was_expected();  // by this thread

}  // namespace marlow::core

// A check that stays in release builds: panics with the condition's text when it fails.
#define MARLOW_CHECK(cond)                                      \
  do {                                                          \
    if (!(cond)) ::marlow::core::panic("check failed: " #cond); \
  } while (false)
