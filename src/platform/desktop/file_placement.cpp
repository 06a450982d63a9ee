/*
 * Gives files a first free name in a folder, and keeps a record of files still being written so
 * that a later sweep can remove what an interrupted writer left. Names are claimed by hard link or
 * exclusive creation, and a claim is undone only while its path still shows the same device and
 * inode. Each NotedLeftover holds a ticket in one table behind a mutex, and every change rewrites
 * this process's record file, once set_leftover_records has given a folder. sweep_leftovers reads
 * other records back and compares each entry with the file on disk before unlinking it.
 */
#include "platform/desktop/file_placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_write.hpp"
#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace marlow::platform::desktop {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::optional<FileIdentity> identity_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// Uses lstat, so a symbolic link put at the path counts as a different file even when it points to
// the right one. A missing path gives false.
bool same_regular_file(const fs::path& path, FileIdentity id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_dev == id.dev && st.st_ino == id.ino;
}

// O_EXCL makes the check and the creation one step: any existing entry, even a dangling link,
// fails with EEXIST. The mode 0666 leaves the final permissions to the umask.
int create_exclusive(const fs::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
}

// The errors that send place_into_downloads from linking to renaming. EXDEV is not among them: it
// goes back to the caller, who can recognise it with crosses_devices.
bool link_refused(int e) { return e == EPERM || e == EACCES || e == ENOTSUP || e == EOPNOTSUPP; }

}  // namespace

// Tries path_of(0), path_of(1) and so on; only a taken name moves on to the next, any other error
// ends the search. On success the open descriptor passes to the caller, who must close it.
core::Result<CreatedFile> create_first_free(int tries, const std::function<fs::path(int)>& path_of,
                                            std::string_view all_taken) {
  for (int i = 0; i < tries; ++i) {
    const fs::path path = path_of(i);
    const int fd = create_exclusive(path);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return core::err(fmt::format("Failed to create file: {}", errno_text(errno)));
    }
    auto id = identity_of_fd(fd);
    if (!id) {
      // Saved first, because close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return core::err(fmt::format("Failed to create file: {}", errno_text(e)));
    }
    return CreatedFile{path, fd, *id};
  }
  return core::err(std::string(all_taken));
}

std::string file_name_of(const fs::path& path) { return core::to_valid_utf8(path.filename().string()); }

// The part after the last dot, without the dot: "a.tar.gz" gives "gz". A leading dot does not
// start an extension, so ".bashrc" gives nothing, and neither does "name.".
std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

// Number 0 is the name untouched; later numbers go before the extension. For "report.pdf" and 2,
// the extension is "pdf", the stem is the first 10 - 3 - 1 = 6 bytes, and the result is "report
// (2).pdf". "..txt" has the stem ".", so number 1 gives "download (1).txt".
fs::path download_candidate(const fs::path& folder, std::string_view name, int n) {
  if (n == 0) return folder / std::string(name);
  const std::string ext = extension_of(name);
  std::string stem(ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1));
  // A name of dots alone has no stem of its own.
  if (stem.empty() || stem == "." || stem == ".." || !core::is_valid_utf8(stem)) stem = "download";
  const std::string dotted = ext.empty() || !core::is_valid_utf8(ext) ? std::string() : "." + ext;
  return folder / fmt::format("{} ({}){}", stem, n, dotted);
}

core::Result<CreatedFile> create_download_file(const fs::path& folder, std::string_view name) {
  return create_first_free(
      CANDIDATES, [&](int n) { return download_candidate(folder, name, n); }, ALL_TAKEN);
}

// Linking comes first because link refuses a taken name by itself, so nothing is overwritten and
// no empty claim is needed. The outcomes differ for the source: after a link its old name still
// exists beside the new one, after a rename it is gone.
Placement place_into_downloads(const fs::path& source, const fs::path& folder, std::string_view name) {
  Placement out;
  int n = 0;
  for (; n < CANDIDATES; ++n) {
    const fs::path target = download_candidate(folder, name, n);
    if (::link(source.c_str(), target.c_str()) == 0) {
      out.placed = target;
      return out;
    }
    if (errno == EEXIST) continue;
    if (!link_refused(errno)) {
      out.error = std::error_code(errno, std::generic_category());
      return out;
    }
    break;  // this volume takes no hard links: claim a name and rename onto it
  }
  // Goes on from the number where linking stopped, so names already found taken are not tried
  // again.
  for (; n < CANDIDATES; ++n) {
    const fs::path target = download_candidate(folder, name, n);
    const int fd = create_exclusive(target);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      out.error = std::error_code(errno, std::generic_category());
      return out;
    }
    auto id = identity_of_fd(fd);
    ::close(fd);
    // A rename replaces whatever file stands at the target, so the path must still be the empty
    // file just created. If it is not, the function stops with an error instead of trying the next
    // number.
    if (!id || !same_regular_file(target, *id)) {
      if (id) remove_if_ours(target, *id);
      out.error = std::error_code(EEXIST, std::generic_category());
      out.error_text = "the claimed name changed before the rename";
      return out;
    }
    if (::rename(source.c_str(), target.c_str()) != 0) {
      out.error = std::error_code(errno, std::generic_category());
      // The source has not moved, so the empty claim would otherwise stay behind in the folder
      // under the download's name.
      remove_if_ours(target, *id);
      return out;
    }
    out.placed = target;
    return out;
  }
  // Reached only when each candidate was taken; `error` stays unset, so callers must look at this
  // flag as well.
  out.all_taken = true;
  return out;
}

void remove_if_ours(const fs::path& path, FileIdentity identity) {
  if (same_regular_file(path, identity)) ::unlink(path.c_str());
}

// The size test is what sets this apart from remove_if_ours: once a single byte has been written,
// the file stays.
void remove_claim_if_empty(const fs::path& path, FileIdentity identity) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == identity.dev &&
      st.st_ino == identity.ino && st.st_size == 0)
    ::unlink(path.c_str());
}

// Both categories are accepted because either may carry a plain errno value on this platform.
bool crosses_devices(const std::error_code& error) {
  return error.value() == EXDEV &&
         (error.category() == std::generic_category() || error.category() == std::system_category());
}

mode_t new_file_mode() {
  // The kernel states the mask in /proc; setting it to read it back would race every thread
  // that creates a file meanwhile.
  if (auto status = core::read_regular_file("/proc/self/status", 1 << 16)) {
    // The newline in the search text ties the match to the start of a line; together they are 7
    // characters, hence the offset below.
    const auto at = status->find("\nUmask:");
    if (at != std::string::npos) {
      std::size_t p = at + 7;
      while (p < status->size() && ((*status)[p] == '\t' || (*status)[p] == ' ')) ++p;
      unsigned mask = 0;
      const char* first = status->data() + p;
      const char* last = status->data() + status->size();
      // The mask is written in octal: "0022" is read as 022, and 0666 without those bits gives
      // 0644.
      if (auto [end, ec] = std::from_chars(first, last, mask, 8); ec == std::errc() && end != first)
        return static_cast<mode_t>(0666 & ~mask);
    }
  }
  // Fallback when /proc gives no mask: umask can only be read by setting it. The lock keeps two
  // callers here from reading each other's 077, and 077 means a file created by another thread in
  // between gets tighter permissions, not wider ones.
  static std::mutex turn;
  std::lock_guard lock(turn);
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return 0666 & ~mask;
}

// fchmod does not apply the umask, so the mode passed in must already have it taken out. A failure
// is ignored and leaves the file with the mode it had.
void give_new_file_mode(int fd) { (void)::fchmod(fd, new_file_mode()); }

namespace {

constexpr const char* RECORD_SUFFIX = ".leftovers";
// Layout 2 names each file by device, inode and stamp, and a claim's sibling forms; a record of
// an older layout is removed unread.
constexpr const char* RECORD_HEAD = "marlow leftovers 2";
// Sibling forms a claim may list, and the length of one.
constexpr std::size_t FORMS_MAX = 8;
constexpr std::size_t FORM_BYTES_MAX = 64;
// A record lists what one process's writers hold at once; anything larger is none of ours.
constexpr std::size_t RECORD_MAX_BYTES = 1u << 20;
// Bounds of one sweep, whatever the folders hold.
constexpr std::size_t RECORDS_MAX = 4096;
constexpr std::size_t FOLDER_ENTRIES_MAX = 200'000;

// The start time of a process in clock ticks since boot (field 22 of its stat), which tells a
// process from a later one given the same id.
std::optional<std::uint64_t> start_time_of(std::string_view pid) {
  auto stat = core::read_regular_file(fmt::format("/proc/{}/stat", pid), 1 << 16);
  if (!stat) return std::nullopt;
  // The process name stands in parentheses and may itself hold spaces or ")", so fields can be
  // counted only after the last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t p = close + 1;
  for (int field = 2; field < 22; ++field) {
    p = stat->find(' ', p + 1);
    if (p == std::string::npos) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  const char* first = stat->data() + p + 1;
  if (auto [end, ec] = std::from_chars(first, stat->data() + stat->size(), ticks); ec != std::errc() || end == first)
    return std::nullopt;
  return ticks;
}

// When a file came into being: its birth time where the volume keeps one ('b'); else its change
// time ('c'), which an untouched claim keeps but a part being written does not; none ('-').
struct Stamp {
  char kind = '-';
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator==(const Stamp&) const = default;
  // Stamps of different kinds are never in order: a birth time and a change time say different
  // things, so such a pair gives false.
  bool no_later_than(const Stamp& other) const {
    return kind == other.kind && (sec < other.sec || (sec == other.sec && nsec <= other.nsec));
  }
};

struct Looked {
  FileIdentity id;
  std::uint64_t size = 0;
  bool regular = false;
  Stamp birth;   // 'b' or '-'
  Stamp change;  // 'c'
};

// A path's entry, never through a link.
std::optional<Looked> look_at(int dirfd, const char* name) {
  struct statx sx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return std::nullopt;
  Looked out;
  out.id =
      FileIdentity{static_cast<dev_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), static_cast<ino_t>(sx.stx_ino)};
  out.size = sx.stx_size;
  out.regular = S_ISREG(sx.stx_mode);
  // On a volume without birth times the kernel leaves this bit out, and `birth` keeps its kind
  // '-'.
  if (sx.stx_mask & STATX_BTIME) out.birth = Stamp{'b', sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  out.change = Stamp{'c', sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  return out;
}

struct Noted {
  LeftoverKind kind;
  fs::path path;
  FileIdentity id;
  Stamp stamp;
  SiblingForms siblings;
  pid_t writer;  // a forked child inherits the table, never the parent's files
};

// The table of files being written and the state of the record file; `turn` must be held for every
// access. Tickets start at 1, so 0 can mean that a NotedLeftover holds nothing.
struct Records {
  std::mutex turn;
  std::map<std::uint64_t, Noted> noted;
  std::uint64_t next = 1;
  std::optional<fs::path> folder;   // set by tests
  std::optional<fs::path> written;  // the record file as last written, by this process
  pid_t written_by = 0;
  bool warned = false;
};
Records& records() {
  static Records* r = new Records();  // outlives every writer, including those ending at exit
  return *r;
}

// "<process id>-<its start time>.leftovers" (looked up each time: a forked child is another writer).
std::string record_name() {
  return fmt::format("{}-{}{}", ::getpid(), start_time_of("self").value_or(0), RECORD_SUFFIX);
}

// Rewrites (or removes, when nothing is noted) this process's record; under the turn.
void rewrite_record(Records& r) {
  const std::optional<fs::path> folder = r.folder;
  const std::optional<fs::path> file = folder ? std::optional<fs::path>(*folder / record_name()) : std::nullopt;
  // Removes the old record when the folder was changed or unset. The process id is compared
  // because a forked child inherits `written` and would otherwise delete its parent's record.
  if (r.written && r.written_by == ::getpid() && r.written != file) ::unlink(r.written->c_str());
  r.written.reset();
  if (!file) return;
  const pid_t self = ::getpid();
  if (std::none_of(r.noted.begin(), r.noted.end(), [&](const auto& t) { return t.second.writer == self; })) {
    ::unlink(file->c_str());
    return;
  }
  std::string text = fmt::format("{}\n", RECORD_HEAD);
  for (const auto& [ticket, n] : r.noted) {
    if (n.writer != self) continue;
    std::string forms;
    for (const auto& f : n.siblings) forms += (forms.empty() ? "" : "/") + f;
    // One line per file, its fields parted by spaces. The path and the forms are in hex, so a
    // space or newline in a file name cannot break the line, and "-" stands for no forms so that
    // the last field is never empty.
    text += fmt::format("{} {} {} {} {} {} {} {}\n", n.kind == LeftoverKind::Claim ? "claim" : "part",
                        static_cast<std::uint64_t>(n.id.dev), static_cast<std::uint64_t>(n.id.ino), n.stamp.kind,
                        n.stamp.sec, n.stamp.nsec, core::hex_encode(n.path.native()),
                        forms.empty() ? std::string("-") : core::hex_encode(forms));
  }
  core::Status written = core::ensure_dir(*folder);
  if (written) written = core::atomic_write(*file, text, {.mode = 0600});
  if (written) {
    r.written = file;
    r.written_by = ::getpid();
  } else if (!r.warned) {
    r.warned = true;
    core::log("marlow_desktop_lib", core::Level::Warn, "[leftovers] not recorded: {}", written.error());
  }
}

// Splits at the first dash: "812-4410.leftovers" gives "812" and "4410". Both views point into the
// caller's name and live only as long as it does.
bool is_record_name(std::string_view name, std::string_view& pid, std::string_view& start) {
  if (!name.ends_with(RECORD_SUFFIX)) return false;
  name.remove_suffix(std::string_view(RECORD_SUFFIX).size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return false;
  pid = name.substr(0, dash);
  start = name.substr(dash + 1);
  const auto digits = [](std::string_view t) {
    return t.size() <= 20 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(pid) && digits(start);
}

bool writer_alive(std::string_view pid, std::string_view start) {
  const auto now = start_time_of(pid);
  return now && fmt::format("{}", *now) == start;
}

// Whether a name fits a sibling form for this claim name ("{name}" the claim's name, "{n}" one or
// more digits, anything else itself).
bool fits_form(std::string_view name, std::string_view form, std::string_view claim) {
  // Walks the form and the name together, and both must end at once. For the claim "a.mp4", the
  // form ".{name}.{n}.part" fits ".a.mp4.77.part" but not ".a.mp4.part", which has no digits.
  while (!form.empty()) {
    if (form.starts_with("{name}")) {
      if (!name.starts_with(claim)) return false;
      name.remove_prefix(claim.size());
      form.remove_prefix(6);
    } else if (form.starts_with("{n}")) {
      std::size_t digits = 0;
      while (digits < name.size() && digits < 20 && name[digits] >= '0' && name[digits] <= '9') ++digits;
      if (digits == 0) return false;
      name.remove_prefix(digits);
      form.remove_prefix(3);
    } else {
      if (name.empty() || name.front() != form.front()) return false;
      name.remove_prefix(1);
      form.remove_prefix(1);
    }
  }
  return name.empty();
}

// The hidden files beside a claim that fit its forms and came into being no earlier than it.
std::uint64_t remove_siblings(const fs::path& claim, const Stamp& claimed, const SiblingForms& forms) {
  const std::string name = claim.filename().string();
  if (name.empty() || forms.empty()) return 0;
  const int dirfd = ::open(claim.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dirfd < 0) return 0;
  // From here the stream owns the descriptor and closedir closes it; only the failure branch
  // closes it by hand.
  DIR* dir = ::fdopendir(dirfd);
  if (!dir) {
    ::close(dirfd);
    return 0;
  }
  // Names are gathered first and unlinked after the loop, so the folder does not change while
  // readdir walks it.
  std::vector<std::string> doomed;
  std::size_t seen = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (++seen > FOLDER_ENTRIES_MAX) break;
    const std::string_view n = e->d_name;
    if (!n.starts_with('.') ||
        std::none_of(forms.begin(), forms.end(), [&](const auto& f) { return fits_form(n, f, name); }))
      continue;
    const auto looked = look_at(dirfd, e->d_name);
    if (!looked || !looked->regular) continue;
    // Compares like with like: birth times when the claim was recorded with one, else change
    // times. A sibling lacking that kind of stamp is left alone.
    const Stamp made = claimed.kind == 'b' ? looked->birth : looked->change;
    if (claimed.no_later_than(made)) doomed.emplace_back(n);
  }
  std::uint64_t removed = 0;
  for (const auto& n : doomed) removed += ::unlinkat(dirfd, n.c_str(), 0) == 0 ? 1 : 0;
  ::closedir(dir);
  return removed;
}

// One bad form makes the whole list invalid, and remove_recorded then skips that line, claim
// included.
std::optional<SiblingForms> read_forms(std::string_view field) {
  if (field == "-") return SiblingForms{};
  const auto text = core::hex_decode(field);
  if (!text || text->empty() || text->size() > FORMS_MAX * (FORM_BYTES_MAX + 1)) return std::nullopt;
  SiblingForms forms;
  std::size_t start = 0;
  // With "<=" a trailing "/" still yields one last empty form, which the length check below
  // refuses.
  while (start <= text->size()) {
    auto end = text->find('/', start);
    if (end == std::string::npos) end = text->size();
    const std::string form = text->substr(start, end - start);
    // Only hidden names made after the claim's own name, never the claim itself or a path.
    if (form.size() < 2 || form.size() > FORM_BYTES_MAX || form.front() != '.' ||
        form.find("{name}") == std::string::npos || form.find('\0') != std::string::npos || forms.size() >= FORMS_MAX)
      return std::nullopt;
    forms.push_back(form);
    start = end + 1;
  }
  return forms;
}

// Takes the text of one record and returns how many files it removed, siblings included. A
// malformed line is skipped and the rest still count; a different first line ends the work with 0.
std::uint64_t remove_recorded(std::string_view text) {
  std::uint64_t removed = 0;
  std::size_t line_start = 0;
  bool first = true;
  while (line_start < text.size()) {
    auto end = text.find('\n', line_start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(line_start, end - line_start);
    line_start = end + 1;
    if (first) {
      if (line != RECORD_HEAD) return removed;
      first = false;
      continue;
    }
    char kind[8] = {};
    char stamp_kind = 0;
    unsigned long long dev = 0, ino = 0;
    long long sec = 0, nsec = 0;
    int used = 0;
    const std::string owned(line);
    // Six values must be read; %n is not counted among them and gives the position after the
    // stamp, where the hex path starts.
    if (std::sscanf(owned.c_str(), "%7s %llu %llu %c %lld %lld %n", kind, &dev, &ino, &stamp_kind, &sec, &nsec, &used) <
            6 ||
        used <= 0)
      continue;
    const std::string_view rest = std::string_view(owned).substr(static_cast<std::size_t>(used));
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) continue;
    const auto bytes = core::hex_decode(rest.substr(0, space));
    const auto forms = read_forms(rest.substr(space + 1));
    // Only absolute paths are accepted, since a relative one would be resolved against the
    // sweeping process's working directory, not the writer's.
    if (!bytes || !forms || bytes->empty() || bytes->front() != '/' || bytes->find('\0') != std::string::npos) continue;
    const fs::path path(*bytes);
    const Stamp stamp{stamp_kind, sec, nsec};
    // Looked up afresh: a file that was finished and renamed away, or whose name now belongs to
    // another inode, is not touched.
    const auto looked = look_at(AT_FDCWD, path.c_str());
    if (!looked || !looked->regular || looked->id.dev != static_cast<dev_t>(dev) ||
        looked->id.ino != static_cast<ino_t>(ino))
      continue;
    // The very file the writer made: the same birth time; where the volume keeps none, a claim's
    // change time (a part's changes with every write, so only its inode speaks for it).
    const bool part = std::string_view(kind) == "part";
    const bool same = (stamp.kind == 'b' && looked->birth == stamp) || (stamp.kind == 'c' && looked->change == stamp) ||
                      (part && stamp.kind == '-' && looked->birth.kind != 'b');
    if (!same) continue;
    if (part) {
      removed += ::unlink(path.c_str()) == 0 ? 1 : 0;
    } else if (std::string_view(kind) == "claim" && looked->size == 0) {
      // Still the empty claim: no render ever reached it, so the hidden files its renderers
      // name after it, made since, are the dead writer's parts.
      if (::unlink(path.c_str()) == 0) removed += 1 + remove_siblings(path, stamp, *forms);
    }
  }
  return removed;
}

}  // namespace

// The most bytes a sibling's name adds to the claim's own name, for fitting names within a length
// limit. ".{name}.{n}.part" adds 1 + 1 + 5 literal bytes and PID_DIGITS_MAX for the number. The
// largest form counts, not the sum, because each sibling is a name of its own.
std::size_t sibling_bytes(const SiblingForms& forms) {
  std::size_t most = 0;
  for (std::string_view form : forms) {
    std::size_t bytes = 0;
    while (!form.empty()) {
      if (form.starts_with("{name}")) {
        form.remove_prefix(6);
      } else if (form.starts_with("{n}")) {
        bytes += PID_DIGITS_MAX;
        form.remove_prefix(3);
      } else {
        ++bytes;
        form.remove_prefix(1);
      }
    }
    most = std::max(most, bytes);
  }
  return most;
}

// Notes nothing when the path is empty or no longer leads to the regular file of that identity, so
// the stamp recorded is that of the caller's own file.
NotedLeftover::NotedLeftover(LeftoverKind kind, const fs::path& path, FileIdentity identity, SiblingForms siblings) {
  if (path.empty()) return;
  const auto looked = look_at(AT_FDCWD, path.c_str());
  if (!looked || !looked->regular || looked->id.dev != identity.dev || looked->id.ino != identity.ino) return;
  Stamp stamp = looked->birth;
  // A part without a birth time keeps the kind '-', because its change time would be out of date
  // after the next write.
  if (stamp.kind != 'b' && kind == LeftoverKind::Claim) stamp = looked->change;
  // The same rules as read_forms, applied before writing: a single form it refuses would make the
  // sweep skip this file's whole line.
  std::erase_if(siblings, [](const std::string& f) {
    return f.size() < 2 || f.size() > FORM_BYTES_MAX || f.front() != '.' || f.find("{name}") == std::string::npos ||
           f.find('/') != std::string::npos || f.find('\0') != std::string::npos;
  });
  if (siblings.size() > FORMS_MAX) siblings.resize(FORMS_MAX);
  Records& r = records();
  std::lock_guard lock(r.turn);
  ticket_ = r.next++;
  std::error_code ec;
  // The sweep accepts only absolute paths, so a relative one is resolved now, while the working
  // directory is still the writer's.
  const fs::path absolute = fs::absolute(path, ec);
  r.noted.emplace(ticket_, Noted{kind, ec ? path : absolute, identity, stamp, std::move(siblings), ::getpid()});
  rewrite_record(r);
}

NotedLeftover& NotedLeftover::operator=(NotedLeftover&& other) noexcept {
  if (this != &other) {
    // The file noted here so far is given up first; then the ticket moves over, and zeroing the
    // other one keeps its drop from erasing the note.
    drop();
    ticket_ = other.ticket_;
    other.ticket_ = 0;
  }
  return *this;
}

// Ends the note without touching the file itself. A second call does nothing, since the ticket is
// 0 by then.
void NotedLeftover::drop() {
  if (ticket_ == 0) return;
  Records& r = records();
  std::lock_guard lock(r.turn);
  r.noted.erase(ticket_);
  ticket_ = 0;
  rewrite_record(r);
}

// Files noted before a folder was set are written out now, as the table is kept either way.
// Passing none removes the current record but keeps the notes.
void set_leftover_records(std::optional<fs::path> folder) {
  Records& r = records();
  std::lock_guard lock(r.turn);
  r.folder = std::move(folder);
  rewrite_record(r);
}

// Gathers the record names first, then handles each one: a record judged live is counted and left,
// the others are worked through and removed. A folder that cannot be opened gives an empty result.
LeftoverSweep sweep_leftovers(const fs::path& folder) {
  LeftoverSweep out;
  const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dirfd < 0) return out;
  DIR* dir = ::fdopendir(dirfd);
  if (!dir) {
    ::close(dirfd);
    return out;
  }
  std::vector<std::string> names;
  std::size_t seen = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (++seen > FOLDER_ENTRIES_MAX || names.size() >= RECORDS_MAX) break;
    std::string_view pid, start;
    if (is_record_name(e->d_name, pid, start)) names.emplace_back(e->d_name);
  }
  for (const auto& name : names) {
    std::string_view pid, start;
    // Parsed again because the views from the first pass pointed into readdir's entry, which the
    // next call may overwrite. The name passed the test before, so the result needs no check.
    is_record_name(name, pid, start);
    if (writer_alive(pid, start)) {
      ++out.live;
      continue;
    }
    // A link or anything but a regular file under a record's name is not read, only removed.
    if (auto text = core::read_regular_file_at(dirfd, name, RECORD_MAX_BYTES)) out.removed += remove_recorded(*text);
    // The record goes last, so a sweep cut short leaves it in place for the next one.
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) ++out.records;
  }
  ::closedir(dir);
  return out;
}

void sweep_leftovers_at_launch() {
  const auto data = core::app_data_dir();
  if (!data) return;
  const LeftoverSweep swept = sweep_leftovers(*data / LEFTOVERS_FOLDER);
  if (swept.removed > 0 || swept.records > 0) {
    core::log("marlow_desktop_lib", core::Level::Info, "[leftovers] {} file(s) of {} interrupted writer(s) removed",
              swept.removed, swept.records);
  }
}

// What is stored as a file's origin. An empty address stands for the program's own pages, and an
// address without a host is cut to its scheme, so "data:text/plain,hi" becomes "data:" and none of
// the content reaches the attribute.
std::string origin_attribute_value(std::string_view origin_url) {
  if (origin_url.empty()) return "marlow://localhost/";
  if (auto url = core::parse_url(origin_url); url && !url->has_host) {
    // A blob names the page that made it; a data address holds the content itself.
    if (url->scheme == "blob") return "blob:" + core::origin_and_path(origin_url.substr(5));
    return url->scheme + ":";
  }
  return core::origin_and_path(origin_url);
}

void mark_quarantined(const fs::path& path, std::string_view origin_url) {
  const std::string value = origin_attribute_value(origin_url);
  // Sets the attribute on the path itself, not on a link's target, and flags of 0 replace an
  // earlier value. Volumes without extended attributes fail here; the download is kept and only a
  // warning is logged.
  if (::lsetxattr(path.c_str(), ORIGIN_ATTRIBUTE, value.data(), value.size(), 0) != 0) {
    core::log("marlow_desktop_lib", core::Level::Warn, "[download] quarantine flag not set on {}: {}",
              file_name_of(path), errno_text(errno));
  }
}

}  // namespace marlow::platform::desktop
