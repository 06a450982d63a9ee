// Capture of crash reports. Installed first thing at start-up, it sees:
// - the program's own failures: a `core::panic` and an uncaught exception (the terminate
//   handler). On the failing thread, while consent allows, it writes one report (message with its
//   source location, resolved stack trace, both redacted and capped), then hands the failure to
//   the hook or handler installed before it;
// - native crashes (SIGSEGV, SIGBUS, SIGFPE, SIGILL, and SIGABRT that no handled failure raised):
//   a handler on an alternate stack, async-signal-safe only (descriptors, names and buffers made
//   at installation, no allocation), writes a small record into the private temporary folder,
//   puts the previous action back and lets the signal take its course (exit status and core dump
//   unchanged). The next start, and every listing of pending reports, turns those records into
//   reports while consent allows, and deletes them otherwise.
// A failure inside the capture itself goes straight to the previous handler: never a loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/crash_redact.hpp"
#include "account/crash_store.hpp"

namespace marlow::crash_reports {

// The capture's state, made once at installation.
struct Sink {
  std::filesystem::path data_dir;  // reports go to pending_dir(data_dir)
  std::filesystem::path stub_dir;  // native crash records (the private temporary folder)
  std::string app_version;
  std::string os_version;
  Person person;  // whose home and login name the texts never carry
};

// The stack trace is cut to this many characters, in whole lines, before it is redacted.
inline constexpr std::size_t TRACE_TAKE_CHARS = 262'144;
// Return addresses a native crash record keeps.
inline constexpr std::size_t NATIVE_FRAMES = 64;
inline constexpr const char* NO_KNOWN_TYPE = "uncaught exception of no known type";

// Installs the capture for this user's data folder; nothing when there is none.
void install_panic_hook();
// Installs it for a given sink (the program's own uses the user's folders). Turns records left
// by an earlier run into reports first. Installs once per process; later calls do nothing.
void install(const Sink& sink);

// "12.11" -> "12.11.0", "12" -> "12.0.0"; empty for any other text.
std::string os_version_from(std::string_view debian_version);
// From /etc/debian_version; empty when unreadable.
std::string os_version();
// A version-4 UUID, lower-case, from libuuid (the kernel's random bytes; libuuid falls back on a
// generator of its own when they cannot be had, so an answer always comes).
std::optional<std::string> new_report_id();

// The first lines of a trace (each with its line feed) while they stay within `max_chars`
// characters; the first line always.
std::string take_lines(std::string_view trace, std::size_t max_chars = TRACE_TAKE_CHARS);
// A compiler-given source file as reports name it: relative to the source tree.
std::string relative_source(std::string_view file);

// Reads the consent entry's bytes the way the native-crash handler does (no allocation, no
// recursion). Agrees with consent_of(first_run_record(..)) on every well-formed entry.
Consent consent_scan(std::string_view entry_bytes);

// Turns the records in `stub_dir` into reports under `data_dir` while consent allows, else
// deletes them; unreadable records and names like them are deleted. Answers the reports written.
std::size_t collect_native_crashes(const std::filesystem::path& data_dir, const std::filesystem::path& stub_dir,
                                   TimePoint now);

}  // namespace marlow::crash_reports
