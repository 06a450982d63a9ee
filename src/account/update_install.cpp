/*
 * Puts a downloaded release beside the running one and later settles whether it came up. install
 * unpacks into a fresh folder under releases, checks the tree, renames it to its version and
 * writes a trial record, leaving the `current` link alone. At a later launch settle_trial compares
 * that record with the running release: a match moves `current` to it, anything else notes the
 * release as one that did not start. The steps share state through the install folder on disk, so
 * the order of writes matters throughout. prune clears the folders and links that the running,
 * current and trial releases do not need.
 */
#include "account/update_install.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "account/build_id.hpp"
#include "core/atomic_write.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"

namespace marlow::update_install {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t MAX_PLIST = 64 * 1024;
constexpr std::size_t COPY_PIECE = 256 * 1024;
constexpr std::size_t MAX_RECORD = 4096;

// Owns one descriptor and closes it on destruction. Declaring the moves takes away copying, and a
// moved-from object holds -1, so a descriptor is closed once however it travels through results.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Names come out of the archive as raw bytes, so they are made valid UTF-8 and shortened before
// they enter an error text.
std::string shown(std::string_view name) { return core::glance(core::to_valid_utf8(name), 120); }

// A path that cannot be examined gives a status of no type, so it counts as not a link and callers
// need no separate error case.
bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// An entry's name as path components: "./" and empty components dropped; absolute names and
// ".." refused.
core::Result<std::vector<std::string>> components_of(std::string_view name, const Limits& limits) {
  // The length is judged on the raw name, before splitting. "./lib//marlow/" then yields {"lib",
  // "marlow"}, while "./" yields an empty list, which is no error here and is left for
  // Unpacker::entry to judge.
  if (name.size() > limits.max_name) return core::err(fmt::format("a name is longer than {} bytes", limits.max_name));
  if (!name.empty() && name.front() == '/') return core::err(fmt::format("absolute name {}", shown(name)));
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The comparison is <= because a name ending in "/" leaves start equal to the size; substr
  // accepts that position and gives an empty part, which is dropped.
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return core::err(fmt::format("name {} climbs out with \"..\"", shown(name)));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Only kept components count, the last one included: with max_depth 3, "./a/b/c" passes and
  // "a/b/c/d" is refused.
  if (parts.size() > limits.max_depth) return core::err(fmt::format("name {} nests too deep", shown(name)));
  return parts;
}

// A link may only point down from its own folder: relative, no "..", so it can never lead out
// of the release, however links chain.
core::Status link_target_ok(std::string_view name, std::string_view target, const Limits& limits) {
  // For a link "lib/libx.so" the target "libx.so.1" passes and "../bin/x" is refused. "sub/../x"
  // is refused too although it reads as staying inside, since `sub` may itself be a link and ".."
  // would then start from elsewhere.
  if (target.empty()) return core::err(fmt::format("link {} has no target", shown(name)));
  if (target.size() > limits.max_name) return core::err(fmt::format("link {} has too long a target", shown(name)));
  if (target.front() == '/') return core::err(fmt::format("link {} points to an absolute path", shown(name)));
  std::size_t start = 0;
  while (start <= target.size()) {
    auto slash = target.find('/', start);
    // Whole components are compared, so a target such as "a..b" is an ordinary name and passes.
    if (target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..")
      return core::err(fmt::format("link {} points outside the release", shown(name)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// Reached only for types that entry refuses, so regular files, folders and symbolic links need no
// case of their own.
const char* kind_of(mode_t type) {
  switch (type) {
    case AE_IFCHR:
    case AE_IFBLK: return "a device";
    case AE_IFIFO: return "a FIFO";
    case AE_IFSOCK: return "a socket";
    default: return "an entry of an unknown kind";
  }
}

// Opens (making it when missing) one folder below `parent`, never through a link.
core::Result<Fd> open_folder(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST is tolerated because the folder may have appeared since the first open. The open that
    // follows decides whether what stands there is a real folder; it is needed anyway, as mkdirat
    // returns no descriptor.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
      return core::err(fmt::format("mkdir {}: {}", shown(name), std::strerror(errno)));
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return core::err(fmt::format("folder {} is not a plain folder: {}", shown(name), std::strerror(errno)));
  return Fd(fd);
}

// One object serves one pass. The counters must start from zero each time: the scan adds up the
// stated sizes, and the writing pass counts the same content again as it is read.
struct Unpacker {
  const Limits& limits;
  const std::atomic<bool>* cancel;
  int root_fd;
  // A first pass reads every header and writes nothing: names, kinds, links, counts and stated
  // sizes are judged before a byte is unpacked.
  bool scan_only = false;
  std::uint64_t entries = 0, bytes = 0;

  // Walks from the root to the folder that will hold the last component, making missing folders on
  // the way, so an archive need not list a folder before its files. Going one descriptor at a time
  // keeps a link unpacked earlier from being followed. `parts` must not be empty.
  core::Result<Fd> parent_of(const std::vector<std::string>& parts) {
    // The walk closes each descriptor as it moves on, so it starts from a duplicate and root_fd
    // stays open for the next entry.
    Fd at(::dup(root_fd));
    if (at.fd < 0) return core::err(fmt::format("dup: {}", std::strerror(errno)));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto next = open_folder(at.fd, parts[i]);
      if (!next) return core::err(next.error());
      at = std::move(*next);
    }
    return at;
  }

  core::Status file(archive* a, archive_entry* e, const std::string& shown_name, const std::vector<std::string>& parts,
                    int parent) {
    if (archive_entry_size_is_set(e)) {
      const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
      // Comparing with the room left avoids an overflowing sum: with max_bytes 100 and 70 already
      // counted, a size of 40 exceeds the remaining 30. The min keeps the unsigned subtraction
      // from wrapping.
      if (size > limits.max_bytes - std::min(bytes, limits.max_bytes))
        return core::err(fmt::format("{} would unpack past {} bytes", shown_name, limits.max_bytes));
    }
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first, and no
    // existing link is written through. Mode 0600 keeps the file private until its content is
    // complete.
    Fd out(::openat(parent, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return core::err(fmt::format("create {}: {}", shown_name, std::strerror(errno)));
    std::vector<char> piece(COPY_PIECE);
    for (;;) {
      if (cancel && cancel->load()) return core::err("cancelled");
      la_ssize_t n = archive_read_data(a, piece.data(), piece.size());
      if (n < 0) return core::err(fmt::format("read {}: {}", shown_name, archive_error_string(a)));
      if (n == 0) break;
      // An entry may state no size, so the bytes really read are counted as well, and the limit is
      // tested before the piece is written.
      bytes += static_cast<std::uint64_t>(n);
      if (bytes > limits.max_bytes)
        return core::err(fmt::format("the archive unpacks past {} bytes", limits.max_bytes));
      if (int error = core::write_all(out.fd, std::string_view(piece.data(), static_cast<std::size_t>(n))); error != 0)
        return core::err(fmt::format("write {}: {}", shown_name, std::strerror(error)));
    }
    // Only the permission bits a release needs: no set-id, no sticky, nothing writable by others.
    const mode_t mode = (archive_entry_perm(e) & 0755) | 0600;
    // fchmod sets the bits exactly, where a mode given to openat would be cut by the umask. An
    // archived 0777 becomes 0755, and 0444 becomes 0644.
    if (::fchmod(out.fd, mode) != 0) return core::err(fmt::format("chmod {}: {}", shown_name, std::strerror(errno)));
    return {};
  }

  // Both passes run the same checks in the same order; the scan returns just before anything is
  // created. A new check belongs above that return, or it will only act once files are already
  // being written.
  core::Status entry(archive* a, archive_entry* e) {
    if (cancel && cancel->load()) return core::err("cancelled");
    // Counting before comparing lets exactly max_entries through, and "./" and folder entries
    // count too.
    if (++entries > limits.max_entries)
      return core::err(fmt::format("the archive holds more than {} entries", limits.max_entries));
    const char* raw = archive_entry_pathname(e);
    if (!raw) return core::err("an entry has no name");
    const std::string_view name(raw);
    auto parts = components_of(name, limits);
    if (!parts) return core::err(parts.error());
    const std::string nice = shown(name);
    const mode_t type = archive_entry_filetype(e);
    // A hard link has no file type of its own in libarchive and is known only by its link name, so
    // the type test below would not catch it.
    if (archive_entry_hardlink(e)) return core::err(fmt::format("{} is a hard link", nice));
    if (archive_entry_mode(e) & (S_ISUID | S_ISGID)) return core::err(fmt::format("{} has set-id bits", nice));
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return core::err(fmt::format("{} is {}", nice, kind_of(type)));
    // The code further down takes parts->back(), which is undefined on an empty list, so nameless
    // entries must end here.
    if (parts->empty()) {
      if (type == AE_IFDIR) return {};  // "./" itself
      return core::err(fmt::format("entry {} has no name", nice));
    }
    const char* target = type == AE_IFLNK ? archive_entry_symlink(e) : nullptr;
    if (type == AE_IFLNK) {
      if (!target) return core::err(fmt::format("link {} has no target", nice));
      if (auto ok = link_target_ok(name, target, limits); !ok) return ok;
    }
    if (scan_only) {
      if (type == AE_IFREG && archive_entry_size_is_set(e)) {
        const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
        if (size > limits.max_bytes - std::min(bytes, limits.max_bytes))
          return core::err(fmt::format("{} would unpack past {} bytes", nice, limits.max_bytes));
        bytes += size;
      }
      return {};
    }
    auto parent = parent_of(*parts);
    if (!parent) return core::err(parent.error());
    switch (type) {
      case AE_IFDIR: {
        // The archive's permission bits for folders are not used: a new folder gets 0755 less the
        // umask. A folder listed twice, or already made for a file inside it, is simply opened.
        auto made = open_folder(parent->fd, parts->back());
        if (!made) return core::err(made.error());
        return {};
      }
      case AE_IFLNK: {
        // symlinkat fails when the name is taken, so a link never replaces an entry unpacked
        // before it.
        if (::symlinkat(target, parent->fd, parts->back().c_str()) != 0)
          return core::err(fmt::format("link {}: {}", nice, std::strerror(errno)));
        return {};
      }
      default: return file(a, e, nice, *parts, parent->fd);
    }
  }
};

// A small record beside `current`, never read through a link.
core::Result<std::string> read_record(const fs::path& root, std::string_view name) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return core::err(std::strerror(errno));
  return core::read_regular_file_at(dir.fd, std::string(name), MAX_RECORD);
}

// Eight random bytes give 16 hex digits, which keep temporary names from meeting leftovers of an
// earlier run.
std::string random_suffix() { return core::hex_encode(core::random_bytes(8)); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);  // never follows links: a link is removed, not what it names
}

}  // namespace

// Works out the install from the program's path alone, climbing from
// <prefix>/lib/<install>/releases/<release>/bin/<program>. Each fixed name on the way must match,
// so a program run from another place, such as a build folder, gets an error instead of a layout.
core::Result<Layout> layout_for_exe(const fs::path& exe) {
  if (!exe.is_absolute()) return core::err("the program's own path is unknown");
  const fs::path bin = exe.parent_path();
  const fs::path release = bin.parent_path();
  const fs::path releases = release.parent_path();
  const fs::path root = releases.parent_path();
  const fs::path lib = root.parent_path();
  if (exe.filename() != PROGRAM_NAME || bin.filename() != "bin" || releases.filename() != "releases" ||
      root.filename() != INSTALL_DIR_NAME || lib.filename() != "lib")
    return core::err("it does not run from a release of an installed tree");
  Layout layout{lib.parent_path(), root, release.filename().string()};
  if (!is_link(layout.current()) || !current_release(layout))
    return core::err(fmt::format("{} is not a link to a release", layout.current().string()));
  if (!is_link(layout.launcher()))
    return core::err(fmt::format("{} is not the install's link", layout.launcher().string()));
  // Both folders are needed: the root takes the records and the `current` link, and releases takes
  // the unpacked trees.
  if (::access(root.c_str(), W_OK) != 0 || ::access(layout.releases().c_str(), W_OK) != 0)
    return core::err(fmt::format("{} is not writable", root.string()));
  return layout;
}

// Accepts only a relative target of exactly two components: "releases/1.5.0" gives "1.5.0", while
// "releases/1.5.0/bin", "/x/releases/1.5.0" or a dot name gives nothing. Whether that folder
// exists is not looked at.
std::optional<std::string> current_release(const Layout& layout) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(layout.current(), ec);
  if (ec) return std::nullopt;
  auto it = target.begin();
  if (target.is_absolute() || it == target.end() || *it != "releases") return std::nullopt;
  ++it;
  if (it == target.end()) return std::nullopt;
  const std::string name = it->string();
  if (++it != target.end() || name.empty() || name.front() == '.') return std::nullopt;
  return name;
}

core::Result<fs::path> unpack(const fs::path& archive_path, const fs::path& releases, const Limits& limits,
                              const std::atomic<bool>* cancel) {
  // The tree grows inside releases so that install can later put it in place with a rename, which
  // works only within one file system.
  const fs::path incoming = releases / (std::string(INCOMING_PREFIX) + random_suffix());
  if (::mkdir(incoming.c_str(), 0755) != 0)
    return core::err(fmt::format("make {}: {}", incoming.filename().string(), std::strerror(errno)));
  Fd root(::open(incoming.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Failures from here on go through this, so no half-unpacked folder stays behind. On success the
  // folder passes to the caller, who must rename or remove it.
  auto fail = [&](std::string why) -> core::Result<fs::path> {
    remove_quietly(incoming);
    return core::err(std::move(why));
  };
  if (root.fd < 0) return fail(fmt::format("open {}: {}", incoming.filename().string(), std::strerror(errno)));

  // O_NONBLOCK keeps the open from hanging if the path names a FIFO; fstat then judges the opened
  // file itself rather than the path a second time.
  Fd in(::open(archive_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("the update is not a regular file");
  // Asking for the next header skips the previous entry's data, so the scan reads through the
  // archive to its end and damage met there stops the update before anything is written.
  for (bool scan : {true, false}) {
    // Both passes read the same descriptor, and the first leaves it at the end of the file.
    if (::lseek(in.fd, 0, SEEK_SET) != 0) return fail(fmt::format("rewind: {}", std::strerror(errno)));
    struct archive* a = archive_read_new();
    struct Closer {
      struct archive* a;
      ~Closer() { archive_read_free(a); }
    } closer{a};
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_fd(a, in.fd, 64 * 1024) != ARCHIVE_OK)
      return fail(fmt::format("not a .tar.gz: {}", archive_error_string(a)));
    Unpacker unpacker{limits, cancel, root.fd, scan};
    for (;;) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(a, &e);
      if (r == ARCHIVE_EOF) break;
      // ARCHIVE_WARN still delivers a usable entry, so it goes on to the checks; other results end
      // the unpack.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
        return fail(fmt::format("damaged archive: {}", archive_error_string(a)));
      if (auto ok = unpacker.entry(a, e); !ok) return fail(ok.error());
    }
  }
  // Everything unpacked reaches the disk before the tree can take a release's name: one flush of
  // the file system rather than one per file (a release holds thousands).
  if (::syncfs(root.fd) != 0) return fail(fmt::format("flush: {}", std::strerror(errno)));
  return incoming;
}

core::Status check_release(const fs::path& tree, const semver::Version& offered, const semver::Version& running) {
  struct stat st {};
  const fs::path program = tree / "bin" / std::string(PROGRAM_NAME);
  // lstat makes sure that the program is a regular file in this tree and not a link, and its owner
  // must be allowed to run it.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return core::err("the update has no program bin/marlow-desktop");
  auto plist = core::read_regular_file(tree / "lib" / "marlow" / "Info.plist", MAX_PLIST);
  if (!plist) return core::err("the update has no lib/marlow/Info.plist");
  auto stated = build_id::plist_string(*plist, "CFBundleShortVersionString");
  if (!stated) return core::err("the update does not say its version");
  auto version = semver::parse(*stated);
  // The tree's own statement must agree with the offer, because install names the folder after the
  // offered version. An archive of 1.4.9 offered as 1.5.0 stops here.
  if (!version || semver::compare(*version, offered) != 0)
    return core::err(
        fmt::format("the update is version {}, not the offered {}", core::glance(*stated, 40), offered.to_string()));
  if (semver::compare(*version, running) <= 0)
    return core::err(
        fmt::format("the update's version {} is not newer than {}", version->to_string(), running.to_string()));
  return {};
}

// With 1.4.0 running and 1.5.0 offered, success leaves releases/1.5.0 and a record with release
// "1.5.0" and previous "1.4.0". Each failure after unpacking removes the tree that was made.
core::Status install(const Layout& layout, const fs::path& archive, const semver::Version& offered,
                     const semver::Version& running, const Limits& limits, const std::atomic<bool>* cancel) {
  // Tested before unpacking so that an equal or older offer costs no disk work.
  if (semver::compare(offered, running) <= 0)
    return core::err(fmt::format("{} is not newer than {}", offered.to_string(), running.to_string()));
  const std::string name = offered.to_string();
  auto incoming = unpack(archive, layout.releases(), limits, cancel);
  if (!incoming) return core::err(incoming.error());
  if (auto ok = check_release(*incoming, offered, running); !ok) {
    remove_quietly(*incoming);
    return ok;
  }
  const fs::path target = layout.releases() / name;
  std::error_code ec;
  if (current_release(layout) == std::optional<std::string>(name)) {
    // An earlier install got this far and the program has not restarted since.
    remove_quietly(*incoming);
    return {};
  }
  if (name == layout.running) {
    remove_quietly(*incoming);
    return core::err("that release is the running one");
  }
  if (fs::exists(fs::symlink_status(target, ec))) remove_quietly(target);  // a leftover, never `current`
  // The rename shows the complete tree under its final name in one step. A leftover had to go
  // first, since a folder cannot be renamed over one that is not empty.
  fs::rename(*incoming, target, ec);
  if (ec) {
    remove_quietly(*incoming);
    return core::err(fmt::format("place {}: {}", name, ec.message()));
  }
  core::sync_folder(layout.releases());

  // `current` stays on the running release: only the new one, once it has come up, moves it.
  core::Json record = core::Json::object();
  // Written only after the folder is in place, so the record does not name a release that is still
  // being unpacked.
  record["release"] = name;
  record["previous"] = layout.running;
  if (auto ok = core::atomic_write(layout.root / std::string(TRIAL_RECORD), record.dump() + "\n",
                                   core::WriteOptions{.sync_folder = true});
      !ok) {
    remove_quietly(target);
    return core::err(fmt::format("record the trial of {}: {}", name, ok.error()));
  }
  return {};
}

// Reads without settling anything. A missing, malformed or incomplete record gives nothing, the
// same as no trial.
std::optional<std::string> release_on_trial(const Layout& layout) {
  auto text = read_record(layout.root, TRIAL_RECORD);
  if (!text) return std::nullopt;
  auto record = core::parse_json(*text, 4);
  if (!record || !record->is_object() || !record->contains("release") || !(*record)["release"].is_string())
    return std::nullopt;
  return (*record)["release"].get<std::string>();
}

// Decides by which release is running now, so it has to be called from the launched program. With
// a record for 1.5.0, running 1.5.0 means Started and running 1.4.0 means DidNotStart. `previous`
// is only passed on to the caller and plays no part in the decision.
TrialEnd settle_trial(const Layout& layout) {
  const fs::path record_path = layout.root / std::string(TRIAL_RECORD);
  TrialEnd end;
  auto text = read_record(layout.root, TRIAL_RECORD);
  if (!text) {
    // Something else under the record's name (a folder, a link, a huge file) is no record.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(record_path, ec))) remove_quietly(record_path);
    return end;
  }
  auto record = core::parse_json(*text, 4);
  std::error_code ec;
  // The record goes last: a crash before that settles the same way at the next launch.
  struct Drop {
    const fs::path& p;
    ~Drop() {
      std::error_code gone;
      fs::remove(p, gone);
    }
  } drop{record_path};
  // A record without a usable release name settles nothing, yet `drop` still removes it, so it is
  // not met again at each launch.
  if (!record || !record->is_object() || !record->contains("release") || !(*record)["release"].is_string()) return end;
  end.release = (*record)["release"].get<std::string>();
  if (record->contains("previous") && (*record)["previous"].is_string())
    end.previous = (*record)["previous"].get<std::string>();
  const fs::path failed_path = layout.root / std::string(DID_NOT_START);
  if (end.release == layout.running) {
    end.kind = TrialEnd::Kind::Started;
    if (auto ok = point_current(layout, layout.running); !ok) end.error = ok.error();
    // An earlier failure noted for this same release no longer holds now that it runs; a note
    // about another release stays.
    if (did_not_start(layout) == std::optional<std::string>(end.release)) fs::remove(failed_path, ec);
    return end;
  }
  // The release on trial never came up, and this one runs in its place.
  end.kind = TrialEnd::Kind::DidNotStart;
  // `current` is moved back only if it names the failed release; otherwise it is left as it is.
  if (current_release(layout) == std::optional<std::string>(end.release)) (void)point_current(layout, layout.running);
  (void)core::atomic_write(failed_path, end.release + "\n");
  return end;
}

// The note is written with a newline at its end, so it is trimmed before being compared with
// release names; a blank note counts as none.
std::optional<std::string> did_not_start(const Layout& layout) {
  auto text = read_record(layout.root, DID_NOT_START);
  if (!text) return std::nullopt;
  const std::string_view v = core::trim_unicode(*text);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// Replaces the link by making a new one and renaming it over `current`, so a program starting
// meanwhile finds the old or the new release and never a missing link.
core::Status point_current(const Layout& layout, const std::string& release) {
  struct stat st {};
  // The name becomes part of a path, so an empty name, a leading dot (which covers "..") and a
  // slash are refused. lstat demands a real folder, not a link to one.
  if (release.empty() || release.front() == '.' || release.find('/') != std::string::npos ||
      ::lstat((layout.releases() / release).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return core::err(fmt::format("{} is not a release folder", core::glance(release, 60)));
  const fs::path fresh = layout.root / (std::string(NEW_LINK_PREFIX) + random_suffix());
  // The target is relative because current_release accepts no absolute one; it also stays right if
  // the whole install is moved.
  if (::symlink(("releases/" + release).c_str(), fresh.c_str()) != 0)
    return core::err(fmt::format("link {}: {}", release, std::strerror(errno)));
  if (::rename(fresh.c_str(), layout.current().c_str()) != 0) {
    // unlink may overwrite errno, so the rename's error is saved for the message.
    const int e = errno;
    ::unlink(fresh.c_str());
    return core::err(fmt::format("switch to {}: {}", release, std::strerror(e)));
  }
  // An error here comes after the rename: `current` already names the new release, and only its
  // survival of a power loss is in doubt.
  if (int e = core::sync_folder(layout.root); e != 0)
    return core::err(fmt::format("flush the switch to {}: {}", release, std::strerror(e)));
  return {};
}

// With 1.4.0 running and current and 1.5.0 on trial, 1.3.0 goes. An unpack in progress has none of
// the kept names, so this must not run beside install.
std::size_t prune(const Layout& layout) {
  std::size_t removed = 0;
  const auto current = current_release(layout);
  // A release waiting for its first start is not a leftover.
  std::optional<std::string> on_trial;
  if (auto text = read_record(layout.root, TRIAL_RECORD)) {
    if (auto record = core::parse_json(*text, 4);
        record && record->is_object() && record->contains("release") && (*record)["release"].is_string())
      on_trial = (*record)["release"].get<std::string>();
  }
  std::error_code ec;
  for (fs::directory_iterator it(layout.releases(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == layout.running || (current && name == *current) || (on_trial && name == *on_trial)) continue;
    remove_quietly(it->path());
    // Counts entries picked for removal; remove_quietly reports no failure, so one that could not
    // be removed is counted as well.
    ++removed;
  }
  for (fs::directory_iterator it(layout.root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Matches names that begin with the prefix: links that point_current made but did not get to
    // rename, for instance after a crash.
    if (name.rfind(NEW_LINK_PREFIX, 0) == 0) {
      fs::remove(it->path(), ec);
      ++removed;
    }
  }
  return removed;
}

}  // namespace marlow::update_install
