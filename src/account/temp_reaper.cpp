#include "account/temp_reaper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "core/temp_dir.hpp"
#include "core/text.hpp"

namespace marlow::temp_reaper {
namespace {

using Clock = std::chrono::system_clock;

// Tested in this order; a name matches when it begins with one of them.
constexpr std::array<std::string_view, 10> PREFIXES = {
    "marlow-finish-", "marlow-finish-studio-", "marlow-ab-tmp-", "marlow-ab-",   "marlow-read-",
    "marlow-warm-",   "marlow-loud-",          "trimhall-an-",   "trimhall-tx-", "trimhall-export-",
};

enum class Stem { Numbered, Token };

struct Shape {
  std::string_view prefix;
  Stem stem;
  std::array<std::string_view, 3> extensions;  // empty slots unused
  // Lives only as long as the run that wrote it: taken at any age (the sweep runs at launch,
  // when no run of the program is left to use it).
  bool run_bound = false;
};

constexpr std::array<Shape, 6> SHAPES = {{
    {"marlow-finished-", Stem::Numbered, {".wav", ".wav.raw", ".wav.raw.lim"}},
    {"marlow-mix-", Stem::Numbered, {".wav", ".wav.raw", ".wav.raw.lim"}},
    {"studio-finish-", Stem::Numbered, {".json", "", ""}},
    {"studio-master-", Stem::Numbered, {".json", "", ""}},
    {"studio-mix-", Stem::Numbered, {".json", "", ""}},
    {"studio-mix-", Stem::Token, {".wav", "", ""}, true},  // a mix sent for an export, up to 4 GiB
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Digits, the first "-", digits to the end.
bool numbered(std::string_view stem) {
  const auto dash = stem.find('-');
  return dash != std::string_view::npos && all_digits(stem.substr(0, dash)) && all_digits(stem.substr(dash + 1));
}

bool token(std::string_view stem) {
  if (stem.empty() || stem.size() > 32) return false;
  for (char c : stem)
    if (!is_alnum(c)) return false;
  return true;
}

bool fits(const Shape& shape, std::string_view name) {
  if (!name.starts_with(shape.prefix)) return false;
  const std::string_view rest = name.substr(shape.prefix.size());
  const auto dot = rest.find('.');
  const std::string_view stem = rest.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot);
  if (!(shape.stem == Stem::Numbered ? numbered(stem) : token(stem))) return false;
  for (std::string_view e : shape.extensions)
    if (!e.empty() && e == ext) return true;
  return false;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t own_size(const struct stat& st) {
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return 0;
}

// The names in an open folder, "." and ".." left out. False when it cannot be listed.
bool list_names(int dirfd, std::vector<std::string>& out) {
  const int copy = ::dup(dirfd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return false;
  }
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  ::closedir(dir);
  return true;
}

struct Walk {
  std::uint64_t bytes = 0;
  bool complete = true;  // every entry read (and, when removing, removed)
};

// Walks the tree of the open folder `fd` (taken over and closed here) without recursion and
// without following a link: at most two descriptors are open at a time, however deep the tree.
// The way back up goes through "..", checked against the folder that was entered, so a tree
// moved while it is walked ends the walk instead of leading elsewhere. With `remove`, every
// entry goes once measured, and the folder itself last, from `parent` under `name`.
Walk walk(int fd, int parent, const std::string& name, bool remove) {
  struct Level {
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> left;
    std::string name;
  };
  Walk out;
  std::vector<Level> stack;
  auto enter = [&](std::string entered) {
    Level level;
    level.name = std::move(entered);
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      level.dev = st.st_dev;
      level.ino = st.st_ino;
    } else {
      out.complete = false;
    }
    if (!list_names(fd, level.left)) out.complete = false;
    stack.push_back(std::move(level));
  };
  enter(name);
  while (!stack.empty()) {
    Level& top = stack.back();
    if (!top.left.empty()) {
      const std::string child = std::move(top.left.back());
      top.left.pop_back();
      struct stat st {};
      if (::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) out.complete = false;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        const int inner = ::openat(fd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) {
          out.complete = false;
          continue;
        }
        ::close(fd);
        fd = inner;
        enter(child);
        continue;
      }
      out.bytes = add_saturating(out.bytes, own_size(st));
      if (remove && ::unlinkat(fd, child.c_str(), 0) != 0 && errno != ENOENT) out.complete = false;
      continue;
    }
    const Level done = std::move(stack.back());
    stack.pop_back();
    if (stack.empty()) {
      ::close(fd);
      if (remove && ::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) != 0) out.complete = false;
      return out;
    }
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    struct stat st {};
    if (up < 0 || ::fstat(up, &st) != 0 || st.st_dev != stack.back().dev || st.st_ino != stack.back().ino) {
      if (up >= 0) ::close(up);
      out.complete = false;
      return out;
    }
    fd = up;
    if (remove && ::unlinkat(fd, done.name.c_str(), AT_REMOVEDIR) != 0) out.complete = false;
  }
  return out;
}

Clock::time_point modified(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

bool is_ours(std::string_view name) {
  for (std::string_view p : PREFIXES)
    if (name.starts_with(p)) return true;
  return false;
}

bool is_file_shape(std::string_view name) {
  for (const Shape& s : SHAPES)
    if (fits(s, name)) return true;
  return false;
}

bool is_run_bound(std::string_view name) {
  for (const Shape& s : SHAPES)
    if (s.run_bound && fits(s, name)) return true;
  return false;
}

std::uint64_t dir_bytes(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  return walk(fd, -1, {}, false).bytes;
}

Report sweep_dir(const std::filesystem::path& folder, std::chrono::nanoseconds max_age, Clock::time_point now,
                 const std::stop_token& stop) {
  Report report;
  const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return report;
  std::vector<std::string> names;
  if (!list_names(dirfd, names)) {
    ::close(dirfd);
    return report;
  }
  for (const std::string& name : names) {
    if (stop.stop_requested()) break;
    if (!core::is_valid_utf8(name)) continue;
    struct stat st {};
    const bool typed = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool qualifies = is_ours(name) || (typed && S_ISREG(st.st_mode) && is_file_shape(name));
    if (!qualifies) continue;
    const Clock::time_point when = typed ? modified(st) : Clock::time_point{};
    const bool any_age = typed && S_ISREG(st.st_mode) && is_run_bound(name);
    if (!any_age && (when > now || now - when < max_age)) {
      ++report.kept;
      continue;
    }
    std::uint64_t size = 0;
    bool gone = false;
    if (typed && S_ISDIR(st.st_mode)) {
      const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        const Walk w = walk(fd, dirfd, name, true);
        size = w.bytes;
        gone = w.complete;
      }
    } else {
      size = typed ? own_size(st) : 0;
      gone = ::unlinkat(dirfd, name.c_str(), 0) == 0;
    }
    if (gone) {
      ++report.removed;
      report.bytes_freed = add_saturating(report.bytes_freed, size);
    } else {
      ++report.failed;
    }
  }
  ::close(dirfd);
  return report;
}

std::optional<std::string> summary_line(const Report& r) {
  if (r.removed == 0 && r.failed == 0) return std::nullopt;
  return fmt::format(
      "temp reaper: removed {} old scratch folder(s) and file(s), {:.1f} MB, kept {} in use, {} could not be removed",
      r.removed, static_cast<double>(r.bytes_freed) / 1048576.0, r.kept, r.failed);
}

Report sweep_private_temp_once(const std::stop_token& stop) {
  // Every scratch name of the program lives in its private folder; the shared one is never swept.
  auto folder = core::private_temp_dir();
  if (!folder) return {};
  const Report report = sweep_dir(*folder, MAX_AGE, Clock::now(), stop);
  if (auto line = summary_line(report)) {
    std::fputs((*line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  return report;
}

void spawn_at_launch() {
  // No thread: the leftovers wait for the next launch (the runtime logs why).
  (void)core::runtime().spawn_thread("temp-reaper",
                                     [](const std::stop_token& stop) { (void)sweep_private_temp_once(stop); });
}

}  // namespace marlow::temp_reaper
