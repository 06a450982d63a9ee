// The launch sweep of the program's own leftovers in its private temporary folder: scratch
// folders and files that a crashed or killed run left behind, removed once they are a day old
// (the files that live only as long as their run, at any age).
// Entries are recognised by their names only, never by what they hold, and nothing is followed
// through a link: a link is removed as a link. One background thread per launch; no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace marlow::temp_reaper {

// Leftovers younger than this are another run's work in progress and stay.
inline constexpr std::chrono::seconds MAX_AGE{86'400};

struct Report {
  std::uint64_t removed = 0;
  std::uint64_t bytes_freed = 0;  // saturates
  std::uint64_t kept = 0;         // younger than the maximum age, or dated in the future
  std::uint64_t failed = 0;
  bool operator==(const Report&) const = default;
};

// True when the name begins with one of the program's scratch prefixes (any entry type).
bool is_ours(std::string_view name);
// True when the name has the shape of one of the program's scratch files (regular files only).
bool is_file_shape(std::string_view name);
// True for the scratch files that live only as long as the run that wrote them (the Studio's
// mix chunk files): the sweep takes them at any age.
bool is_run_bound(std::string_view name);

// Total size of the files and links below the folder, walked without recursion and without
// following a link (the folder itself included: a link there counts 0). Saturates. Entries that
// cannot be read are skipped; a folder that cannot be listed counts 0.
std::uint64_t dir_bytes(const std::filesystem::path& folder);

// Removes the qualifying entries directly inside the folder that are at least `max_age` old at
// `now`. A folder that cannot be listed gives an empty report. A stop requested meanwhile ends
// the sweep before its next entry.
Report sweep_dir(const std::filesystem::path& folder, std::chrono::nanoseconds max_age,
                 std::chrono::system_clock::time_point now, const std::stop_token& stop = {});

// The line printed after a sweep, or nothing when nothing was removed and nothing failed.
std::optional<std::string> summary_line(const Report& report);

// One sweep of the private temporary folder at this moment, printing the summary line (flushed)
// to standard output when there is one. Answers the report.
Report sweep_private_temp_once(const std::stop_token& stop = {});

// Sweeps the private temporary folder on a thread of the runtime's own (which the quit stops)
// and returns at once. A thread that cannot start skips the sweep.
void spawn_at_launch();

}  // namespace marlow::temp_reaper
