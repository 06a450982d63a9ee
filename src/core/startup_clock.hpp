// Where start-up time goes: records of each start-up step with the milliseconds since this
// process began, so one log shows the way from exec to the first painted page. The origin is the
// kernel's start time of the process, which comes before the dynamic loader maps the program's
// libraries; it counts in clock ticks (10 ms on this system), so a record is good to a tick.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace marlow::core {

// The start time (the 22nd field, in clock ticks since boot) from the text of /proc/<pid>/stat.
// The second field is the program name in parentheses and may itself hold spaces and
// parentheses: the fields are counted from its last closing parenthesis.
std::optional<unsigned long long> stat_start_ticks(std::string_view stat_text);

// Milliseconds from this process's start to now; nothing when /proc cannot say.
std::optional<double> ms_since_exec();

// Logs "[start-up] <step> at <ms> ms since exec" at info level.
void log_startup_step(std::string_view target, std::string_view step);

// The toolkit says here, once, that the first page of the program's windows has painted; each
// callback waiting for it then runs, in the order given, on the caller's thread.
void first_page_painted();
// Runs `run` once the first page has painted: later, or at once when it has already.
void when_first_page_painted(std::function<void()> run);
// For tests: as before the first paint, nothing waiting.
void forget_first_page_painted();

}  // namespace marlow::core
