// The pending crash reports: one small JSON file per report in <data>/kv/crash/pending, the
// user's consent record that decides whether reports are kept and handed to the editor page,
// retention (30 days, the 20 newest), and the two commands the editor page calls.
//
// Report files are read as bounded regular files through the open folder, never through a link:
// a FIFO, folder, link or oversized file named like a report is unreadable (never listed, aged by
// its own time) and never blocks a reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/crash_reports.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::crash_reports {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// The kind of every report the program writes itself; the editor page reads it.
inline constexpr const char* REPORT_KIND = "native_panic";
inline constexpr const char* NOT_A_REPORT_ID = "crash reports: not a report id";
inline constexpr std::size_t MESSAGE_MAX_CHARS = 2048;
inline constexpr std::size_t BACKTRACE_MAX_CHARS = 16384;
inline constexpr std::size_t APP_VERSION_MAX_CHARS = 32;
inline constexpr std::int64_t RETENTION_SECONDS = 2'592'000;  // 30 days
inline constexpr std::size_t RETENTION_COUNT = 20;
// No report the program writes comes near this (its texts are capped); anything larger is junk.
inline constexpr std::size_t REPORT_FILE_MAX_BYTES = 512 * 1024;

struct Report {
  std::string report_id;
  std::string kind;
  std::string app_version;
  std::string os_version;
  std::string message;
  std::string backtrace;
  std::string occurred_at;

  core::Json to_json() const;  // declared member order
  bool operator==(const Report&) const = default;
};

// A report file's text: one object with all seven members as strings, a member given twice,
// missing or not a string, or anything but white space after the object refused.
core::Result<Report> parse_report(std::string_view text);
// Compact text in declared order.
std::string report_text(const Report& report);

// 36 characters, "-" at 8, 13, 18 and 23, lower-case hexadecimal elsewhere.
bool is_report_id(std::string_view id);

// <data>/kv/crash/pending
std::filesystem::path pending_dir(const std::filesystem::path& data_dir);
// <data>/kv/consent/<hash of "first-run">.json
std::filesystem::path consent_entry_path(const std::filesystem::path& data_dir);

// The first-run record's value as JSON, or nothing when the entry cannot be read or parsed.
std::optional<core::Json> first_run_record(const std::filesystem::path& entry_file);
struct Consent {
  bool store = false;  // crash_reports: reports may be written on this machine
  bool send = false;   // crash_send: reports may be handed to the editor page
  bool any() const { return store || send; }
};
// Each field counts only when it holds JSON true.
Consent consent_of(const std::optional<core::Json>& record);

// "YYYY-MM-DDTHH:MM:SS.mmmZ"; a time before 1970 reads as the epoch.
std::string format_rfc3339_utc(TimePoint t);
// The strict 24-character form above; nothing for anything else or a time before 1970.
std::optional<TimePoint> parse_rfc3339_utc(std::string_view t);

// The names in the pending folder that are report files ("<id>.json").
std::vector<std::string> report_files(const std::filesystem::path& pending);
// Retention: older than 30 days strictly goes, then the oldest beyond the 20 newest. A file's
// time is its occurred_at, else its own modification time (not a link's target's); a file with
// neither is left alone. Never fails.
void tidy(const std::filesystem::path& pending, TimePoint now);
// Tidies, then (only while crash_send is set) the readable reports whose id is their name,
// oldest occurred_at first, at most 20.
std::vector<Report> pending_in(const std::filesystem::path& data_dir, TimePoint now);
// Every id checked before anything is deleted; answers how many report files went.
core::Result<std::uint32_t> ack_in(const std::filesystem::path& pending, const std::vector<std::string>& ids);

// Writes a report as ".<id>.tmp" then "<id>.json" in the pending folder (made when missing,
// never through a link below the data folder), then tidies. False when anything failed; no
// file is left under the report's name then.
bool write_report(const std::filesystem::path& data_dir, const Report& report, TimePoint now);

// The commands. Work that runs before a listing (turning native crash records into reports)
// is registered by the capture module.
void set_before_listing(std::function<void(const std::filesystem::path& data_dir, TimePoint now)> step);
core::Result<core::Json> crash_reports_pending(const core::Caller& caller);
core::Result<std::uint32_t> crash_reports_ack(const core::Caller& caller, const std::vector<std::string>& report_ids);

}  // namespace marlow::crash_reports
