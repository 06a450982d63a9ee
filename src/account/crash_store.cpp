/*
 * Keeps crash reports as one JSON file each in a pending folder, lists them for the page and
 * deletes them once acknowledged. write_report goes through a temporary name and a rename, then
 * tidies; a listing tidies first and returns reports only when the consent record allows sending.
 * Each operation opens the folder once and reaches the files by name relative to that descriptor,
 * so a path swapped midway does not redirect the work. Files that cannot be read or parsed are
 * passed over in a listing, yet still fall under the retention rules.
 */
#include "account/crash_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "cache/cache.hpp"
#include "cache/kv_cache.hpp"
#include "core/file_io.hpp"
#include "core/json_record.hpp"

namespace marlow::crash_reports {
namespace fs = std::filesystem;

namespace {

// The order matters: parse_report fills its fields by this index and passes them to Report by
// position. A moved or added key needs the matching change there.
constexpr const char* KEYS[] = {"report_id", "kind",      "app_version", "os_version",
                                "message",   "backtrace", "occurred_at"};
// Consent records are a few hundred bytes; a page cannot make us read a huge one.
constexpr std::size_t CONSENT_MAX_BYTES = 64 * 1024;
constexpr std::string_view REPORT_SUFFIX = ".json";

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The size test refuses a bare ".json"; what passes is 41 characters long, 36 of id and 5 of
// suffix. The temporary names of write_report end in ".tmp", so a half-written report is not
// listed.
std::optional<std::string> id_of_name(std::string_view name) {
  if (name.size() <= REPORT_SUFFIX.size() || !name.ends_with(REPORT_SUFFIX)) return std::nullopt;
  std::string_view id = name.substr(0, name.size() - REPORT_SUFFIX.size());
  if (!is_report_id(id)) return std::nullopt;
  return std::string(id);
}

// A report or consent object, with a member given twice (at any depth) refused.
core::Result<core::Json> parse_object_unique(std::string_view text) {
  auto parsed = core::record::parse(text, 8);
  if (!parsed && parsed.error().why == core::record::ParseRefusal::Why::Repeated)
    return core::err("a member is given twice");
  if (!parsed) return core::err(parsed.error().message);
  if (!parsed->is_object()) return core::err("not an object");
  return std::move(*parsed);
}

// An unset fd means the folder could not be opened. Callers test it before use; listing, tidying
// and acknowledging then treat the folder as empty, while write_report fails.
struct Dir {
  cache::DirFd fd;
  static Dir open(const fs::path& pending) {
    return Dir{cache::DirFd(::open(pending.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
  }
  // The pending folder below the data folder, no link crossed on the way.
  static Dir below(const fs::path& data_dir, bool create = false) {
    cache::DirFd data = cache::open_dir(data_dir);
    if (!data) return Dir{cache::DirFd()};
    return Dir{cache::open_dir_below(data.get(), fs::path("kv") / "crash" / "pending", create)};
  }
};

std::optional<TimePoint> mtime_of(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The reason for a failed read is dropped: report_time falls back on the modification time,
// pending_in skips the file.
std::optional<std::string> read_report_file(int dirfd, const std::string& name) {
  auto text = core::read_regular_file_at(dirfd, name, REPORT_FILE_MAX_BYTES);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// occurred_at when the file is a JSON object with a string occurred_at that parses, else the
// file's own modification time.
std::optional<TimePoint> report_time(int dirfd, const std::string& name) {
  if (auto text = read_report_file(dirfd, name)) {
    if (auto object = parse_object_unique(*text)) {
      auto at = object->find("occurred_at");
      if (at != object->end() && at->is_string()) {
        if (auto t = parse_rfc3339_utc(at->get<std::string>())) return t;
      }
    }
  }
  return mtime_of(dirfd, name);
}

std::vector<std::string> report_names(int dirfd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor its stream was made from, so the stream gets a duplicate
  // and dirfd stays open for the caller. A duplicate shares its read position with the original,
  // hence the rewind: pending_in lists the same folder twice, and the second pass would otherwise
  // start at the end.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (id_of_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // readdir promises no order; sorted names give equal times a repeatable order in the stable
  // sorts that follow.
  std::sort(names.begin(), names.end());
  return names;
}

void tidy_at(int dirfd, TimePoint now) {
  struct Aged {
    std::string name;
    TimePoint time;
  };
  std::vector<Aged> kept;
  for (const std::string& name : report_names(dirfd)) {
    auto time = report_time(dirfd, name);
    if (!time) continue;
    // A report dated in the future is not aged out, and one exactly at the limit stays, since the
    // comparison is strict.
    if (*time <= now && now - *time > std::chrono::seconds(RETENTION_SECONDS)) {
      ::unlinkat(dirfd, name.c_str(), 0);
      continue;
    }
    kept.push_back({name, *time});
  }
  // This return also keeps the unsigned subtraction below from wrapping. With two files over the
  // limit, the loop deletes indexes 0 and 1, the oldest.
  if (kept.size() <= RETENTION_COUNT) return;
  std::stable_sort(kept.begin(), kept.end(), [](const Aged& a, const Aged& b) { return a.time < b.time; });
  for (std::size_t k = 0; k < kept.size() - RETENTION_COUNT; ++k) ::unlinkat(dirfd, kept[k].name.c_str(), 0);
}

std::mutex BEFORE_LISTING_LOCK;
std::function<void(const fs::path&, TimePoint)> BEFORE_LISTING;

}  // namespace

// The member names must match KEYS, or parse_report refuses as incomplete what report_text wrote.
core::Json Report::to_json() const {
  core::Json out = core::Json::object();
  out["report_id"] = report_id;
  out["kind"] = kind;
  out["app_version"] = app_version;
  out["os_version"] = os_version;
  out["message"] = message;
  out["backtrace"] = backtrace;
  out["occurred_at"] = occurred_at;
  return out;
}

std::string report_text(const Report& report) { return core::dump_compact(report.to_json()); }

// All seven members must be present as strings, though they may be empty; further members are
// ignored.
core::Result<Report> parse_report(std::string_view text) {
  auto object = parse_object_unique(text);
  if (!object) return core::err(object.error());
  std::string fields[7];
  for (int k = 0; k < 7; ++k) {
    auto it = object->find(KEYS[k]);
    if (it == object->end()) return core::err(fmt::format("missing {}", KEYS[k]));
    if (!it->is_string()) return core::err(fmt::format("{} is not a string", KEYS[k]));
    fields[k] = it->get<std::string>();
  }
  return Report{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
}

// Accepts lower-case hex in groups of 8-4-4-4-12. Ids become file names, so write_report and
// ack_at check here first: no slash or dot can get into a name.
bool is_report_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t k = 0; k < id.size(); ++k) {
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      if (id[k] != '-') return false;
    } else if (!is_hex_lower(id[k])) {
      return false;
    }
  }
  return true;
}

fs::path pending_dir(const fs::path& data_dir) { return kv_cache::kv_root_path(data_dir) / "crash" / "pending"; }

fs::path consent_entry_path(const fs::path& data_dir) {
  return kv_cache::entry_path(kv_cache::kv_root_path(data_dir), "consent", "first-run");
}

// Two layers are unpacked: the cache entry, then the JSON text it holds in v. A failure at either
// gives nullopt, which consent_of reads as no consent.
std::optional<core::Json> first_run_record(const fs::path& entry_file) {
  auto bytes = core::read_regular_file_at(AT_FDCWD, entry_file, CONSENT_MAX_BYTES);
  if (!bytes) return std::nullopt;
  auto entry = kv_cache::parse_entry(*bytes);
  if (!entry) return std::nullopt;
  auto value = core::parse_json(entry->v);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Only the boolean true grants anything; a missing member, 1 or "true" leaves the flag as Consent
// sets it by default.
Consent consent_of(const std::optional<core::Json>& record) {
  Consent c;
  if (!record || !record->is_object()) return c;
  auto is_true = [&](const char* key) {
    auto it = record->find(key);
    return it != record->end() && it->is_boolean() && it->get<bool>();
  };
  c.store = is_true("crash_reports");
  c.send = is_true("crash_send");
  return c;
}

// Times before 1970 are written as the epoch, and fractions are cut, not rounded: 1.2349 s gives
// "1970-01-01T00:00:01.234Z".
std::string format_rfc3339_utc(TimePoint t) {
  auto since = t.time_since_epoch();
  if (since < Clock::duration::zero()) since = Clock::duration::zero();
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(since);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  // As a broken-down UTC time (fmt writes a time point in local time), the milliseconds after it.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(static_cast<std::time_t>(secs.count())),
                     (ms - secs).count());
}

// Takes just the 24-character form that format_rfc3339_utc writes, with three millisecond digits
// and a "Z". In the loop, want stays 0 where a digit is due, so num can later convert without
// checks.
std::optional<TimePoint> parse_rfc3339_utc(std::string_view t) {
  if (t.size() != 24) return std::nullopt;
  for (std::size_t k = 0; k < 24; ++k) {
    char want = 0;
    switch (k) {
      case 4:
      case 7: want = '-'; break;
      case 10: want = 'T'; break;
      case 13:
      case 16: want = ':'; break;
      case 19: want = '.'; break;
      case 23: want = 'Z'; break;
      default: break;
    }
    if (want ? t[k] != want : (t[k] < '0' || t[k] > '9')) return std::nullopt;
  }
  auto num = [&](std::size_t from, std::size_t len) {
    unsigned v = 0;
    for (std::size_t k = from; k < from + len; ++k) v = v * 10 + static_cast<unsigned>(t[k] - '0');
    return v;
  };
  const unsigned year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
                 second = num(17, 2), millis = num(20, 3);
  // The day is held against 31 whatever the month: "2024-02-31" passes and becomes 2 March. A leap
  // second (60) is refused.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // A day past its month's end counts on into the next month, as a stored time always has
  // (sys_days does so for a valid year and month).
  const std::chrono::sys_days date{std::chrono::year(static_cast<int>(year)) / std::chrono::month(month) /
                                   std::chrono::day(day)};
  const auto at = date + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second) +
                  std::chrono::milliseconds(millis);
  if (at.time_since_epoch() < std::chrono::milliseconds::zero()) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<Clock::duration>(at.time_since_epoch()));
}

std::vector<std::string> report_files(const fs::path& pending) {
  Dir dir = Dir::open(pending);
  if (!dir.fd) return {};
  return report_names(dir.fd.get());
}

void tidy(const fs::path& pending, TimePoint now) {
  Dir dir = Dir::open(pending);
  if (dir.fd) tidy_at(dir.fd.get(), now);
}

// Tidying comes before the consent check, so old reports are deleted even when sending is not
// allowed.
std::vector<Report> pending_in(const fs::path& data_dir, TimePoint now) {
  Dir dir = Dir::below(data_dir);
  if (!dir.fd) return {};
  tidy_at(dir.fd.get(), now);
  if (!consent_of(first_run_record(consent_entry_path(data_dir))).send) return {};
  std::vector<Report> reports;
  for (const std::string& name : report_names(dir.fd.get())) {
    auto text = read_report_file(dir.fd.get(), name);
    if (!text) continue;
    auto report = parse_report(*text);
    // The id inside must match the file name, because an acknowledgement deletes by id and would
    // otherwise miss this file.
    if (!report || name != report->report_id + std::string(REPORT_SUFFIX)) continue;
    reports.push_back(std::move(*report));
  }
  // Comparing text is enough for stamps from format_rfc3339_utc: fixed width, largest unit first.
  std::stable_sort(reports.begin(), reports.end(),
                   [](const Report& a, const Report& b) { return a.occurred_at < b.occurred_at; });
  if (reports.size() > RETENTION_COUNT) reports.resize(RETENTION_COUNT);
  return reports;
}

namespace {
// Every id is checked before the folder is opened, so one malformed id means nothing is deleted.
// The open step is passed in because ack_in has the pending folder itself and crash_reports_ack
// only the data folder.
core::Result<std::uint32_t> ack_at(const std::function<Dir()>& open, const std::vector<std::string>& ids) {
  if (ids.empty()) return 0u;
  for (const std::string& id : ids) {
    if (!is_report_id(id)) return core::err(NOT_A_REPORT_ID);
  }
  Dir dir = open();
  if (!dir.fd) return 0u;
  std::uint32_t deleted = 0;
  for (const std::string& id : ids) {
    const std::string name = id + std::string(REPORT_SUFFIX);
    // A file already gone is no error, it just isn't counted; an id given twice counts once.
    if (::unlinkat(dir.fd.get(), name.c_str(), 0) == 0 && deleted < UINT32_MAX) ++deleted;
  }
  return deleted;
}
}  // namespace

core::Result<std::uint32_t> ack_in(const fs::path& pending, const std::vector<std::string>& ids) {
  return ack_at([&] { return Dir::open(pending); }, ids);
}

bool write_report(const fs::path& data_dir, const Report& report, TimePoint now) {
  if (!is_report_id(report.report_id)) return false;
  std::error_code ec;
  // The error code is not looked at: if the folder is missing after this, the open below fails and
  // returns false.
  fs::create_directories(data_dir, ec);
  Dir pending = Dir::below(data_dir, true);
  const cache::DirFd& dir = pending.fd;
  if (!dir) return false;
  const std::string text = report_text(report);
  const std::string tmp = "." + report.report_id + ".tmp";
  const std::string name = report.report_id + std::string(REPORT_SUFFIX);
  // O_TRUNC reuses a temporary file left by an interrupted write. O_NONBLOCK keeps the open from
  // hanging should a FIFO without a reader hold that name.
  int fd = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The data is flushed before the rename, so the final name does not appear ahead of its
  // contents.
  const bool written = regular && core::write_all(fd, text) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    // Anything other than a regular file found under the temporary name is left in place.
    if (regular) ::unlinkat(dir.get(), tmp.c_str(), 0);
    return false;
  }
  // The new report is tidied like the others, so true means it was stored, not that it outlived
  // the retention rules.
  tidy_at(dir.get(), now);
  return true;
}

void set_before_listing(std::function<void(const fs::path&, TimePoint)> step) {
  std::lock_guard lock(BEFORE_LISTING_LOCK);
  BEFORE_LISTING = std::move(step);
}

core::Result<core::Json> crash_reports_pending(const core::Caller& caller) {
  auto data = data_dir_for(caller);
  if (!data) return core::err(data.error());
  const TimePoint at = Clock::now();
  std::function<void(const fs::path&, TimePoint)> before;
  {
    // The step is copied under the lock but run outside it, so a slow step does not block
    // set_before_listing, and one that calls it does not deadlock.
    std::lock_guard lock(BEFORE_LISTING_LOCK);
    before = BEFORE_LISTING;
  }
  // Runs before the listing, with the same time, so that a report the step stores can appear in
  // this answer.
  if (before) before(*data, at);
  core::Json list = core::Json::array();
  for (const Report& report : pending_in(*data, at)) list.push_back(report.to_json());
  return list;
}

core::Result<std::uint32_t> crash_reports_ack(const core::Caller& caller, const std::vector<std::string>& report_ids) {
  auto data = data_dir_for(caller);
  if (!data) return core::err(data.error());
  return ack_at([&] { return Dir::below(*data); }, report_ids);
}

}  // namespace marlow::crash_reports
