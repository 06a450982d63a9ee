/*
 * Builds one zip of downloaded stems and places it in the Downloads folder. export_stems_in has
 * check turn the whole request into a Plan, so nothing is fetched until every link and name has
 * passed. write_into then fetches the entries one after another and streams each body through
 * ZipWriter into a hidden part file, which gets its final name only when the archive is complete.
 * ZipWriter needs one order of calls: open, then start, data and finish_entry for each file, then
 * finish. Failures travel as sentences that serve the page, the log and the caller.
 */
#include "studio/stems_zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "export/download_names.hpp"
#include "export/exports.hpp"
#include "platform/desktop/downloads_folder.hpp"
#include "platform/desktop/file_placement.hpp"
#include "platform/webshell.hpp"
#include "runtime/native_events.hpp"

namespace marlow::stems_zip {

using core::Json;

namespace {

// A name as the sentences quote it: in double quotes, quotes, backslashes and control
// characters escaped.
std::string quote_name(std::string_view name) {
  return Json(core::to_valid_utf8(name)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "/", "\", U+0000..U+001F and U+007F..U+009F (as UTF-8: 0xC2 0x80..0x9F).
bool plain_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
    }
  }
  return true;
}

// An unpacking program turns these names into paths, perhaps on a system with other path rules;
// hence the drive test, which refuses `C:kick.wav` although it holds no slash. `..` is refused
// anywhere, so `mix..wav` fails as well. 255 bytes pass, 256 do not.
core::Status entry_name_ok(std::string_view name) {
  if (name.empty()) return core::err(std::string("refused: an entry has no name"));
  if (name.size() >= 256)
    return core::err(fmt::format("refused: an entry name is {} bytes (at most 255)", name.size()));
  if (!plain_name(name)) return core::err(fmt::format("refused: {} is not one plain file name", quote_name(name)));
  if (name == "." || name.find("..") != std::string_view::npos)
    return core::err(fmt::format("refused: {} is `.` or contains `..`", quote_name(name)));
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':')
    return core::err(fmt::format("refused: {} starts with a drive", quote_name(name)));
  return {};
}

// ---- fetching

std::string fetch_error(std::string_view name, std::string_view step, const core::HttpFailure& failure) {
  if (failure.kind == core::HttpFailure::Kind::TimedOut) return fmt::format("{}: timed out", name);
  return fmt::format("{}: {}: {}", name, step, failure.text);
}

// The next address of a redirect: an absolute link, or a path on the same origin.
std::optional<core::Url> redirect_target(const core::Url& from, std::string_view location) {
  if (auto absolute = core::parse_url(location)) return absolute;
  // `//host/x` starts with a slash yet names another host, so it is kept out, as is a relative
  // `next.wav`; both give nullopt, which fetch refuses.
  if (location.starts_with("/") && !location.starts_with("//")) {
    core::Url next = from;
    auto parsed = core::parse_url(fmt::format("{}://{}{}", from.scheme, from.host, location));
    if (!parsed) return std::nullopt;
    next = *parsed;
    next.port = from.port;
    return next;
  }
  return std::nullopt;
}

// Our own redirect loop: each hop put to the rule; the response of the last hop, or the sentence.
core::Result<core::HttpStream> fetch(const Entry& entry, const Settings& settings) {
  // check has already put this first address to the rule; the loop tests only the later ones.
  // Statuses outside 300 to 399 go back as they are, so write_into must still look for a 404.
  core::Url url = entry.url;
  for (int hop = 0;; ++hop) {
    core::HttpRequest req;
    req.url = url.href();
    settings.fetch.apply(req);
    // Set after apply, so these two hold whatever the settings put in the request. A client that
    // followed redirects itself would bypass the rule below.
    req.follow_redirects = false;
    req.https_only = true;
    auto opened = core::HttpStream::open_detailed(req);
    if (!opened) return core::err(fetch_error(entry.name, "request failed", opened.error()));
    const int status = opened->head().status;
    if (status < 300 || status > 399) return std::move(opened.value());
    const auto location = opened->head().header("location");
    const auto next = location ? redirect_target(url, *location) : std::nullopt;
    if (!next || !settings.rule(*next))
      return core::err(fmt::format("{}: redirected off the hosts a stems file may come from", entry.name));
    // `hop` counts the redirects already followed: with a maximum of 3, three are followed and the
    // fourth is refused.
    if (hop + 1 > MAX_REDIRECTS) return core::err(fmt::format("{}: request failed: too many redirects", entry.name));
    url = *next;
  }
}

}  // namespace

// archive_write_new gives null when memory runs out, which open() reports. The descriptor stays
// the caller's, who still has to flush and close it.
ZipWriter::ZipWriter(int fd) : fd_(fd), a_(archive_write_new()) {}

ZipWriter::~ZipWriter() {
  if (entry_) archive_entry_free(entry_);
  // An archive given up on is closed too (its part file is removed after): libarchive frees all
  // it holds only on a close.
  if (a_) archive_write_free(a_);
}

core::Status ZipWriter::open() {
  if (!a_) return core::err(std::string("out of memory"));
  if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
      archive_write_set_format_option(a_, "zip", "compression", "store") != ARCHIVE_OK ||
      // Entry names are UTF-8 and flagged so, whatever the process's locale.
      archive_write_set_format_option(a_, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
      // Unblocked: each piece of a body goes straight to the file, never through a 10 KiB buffer.
      archive_write_set_bytes_per_block(a_, 0) != ARCHIVE_OK || archive_write_open_fd(a_, fd_) != ARCHIVE_OK)
    return failure();
  opened_ = true;
  return {};
}

// The header is written here, so the length must be known now or left out. A response without one
// leaves stated_ empty, and data and finish_entry then skip their length tests.
core::Status ZipWriter::start(const std::string& name, std::optional<std::uint64_t> size) {
  if (entry_) archive_entry_free(entry_);
  entry_ = archive_entry_new();
  if (!entry_) return core::err(std::string("out of memory"));
  archive_entry_set_pathname_utf8(entry_, name.c_str());
  archive_entry_set_filetype(entry_, AE_IFREG);
  archive_entry_set_perm(entry_, 0644);
  archive_entry_set_mtime(entry_, std::time(nullptr), 0);
  if (size) archive_entry_set_size(entry_, static_cast<la_int64_t>(*size));
  stated_ = size;
  written_ = 0;
  if (archive_write_header(a_, entry_) != ARCHIVE_OK) return failure();
  return {};
}

core::Status ZipWriter::data(std::string_view bytes) {
  // A body longer than its stated length would be cut to it without a word: it is refused.
  if (stated_ && written_ + bytes.size() > *stated_) return core::err(std::string("more bytes than were announced"));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const la_ssize_t n = archive_write_data(a_, bytes.data() + done, bytes.size() - done);
    if (n < 0) return failure();
    // Without this, a call that accepts nothing would repeat for ever; a partial count just moves
    // `done` on.
    if (n == 0) return core::err(std::string("nothing was written"));
    done += static_cast<std::size_t>(n);
  }
  written_ += bytes.size();
  return {};
}

core::Status ZipWriter::finish_entry() {
  // Catches a body that ended early: 8 bytes of a stated 10 fail the archive instead of leaving a
  // cut file in it.
  if (stated_ && written_ != *stated_) return core::err(std::string("fewer bytes than were announced"));
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) return failure();
  return {};
}

core::Status ZipWriter::finish() {
  if (!opened_) return core::err(std::string("the archive was never opened"));
  // Cleared before the close, so a second finish is refused. The close writes the zip's central
  // directory, so an archive whose close failed cannot be taken as whole.
  opened_ = false;
  if (archive_write_close(a_) != ARCHIVE_OK) return failure();
  return {};
}

core::Status ZipWriter::failure() const {
  const char* said = a_ ? archive_error_string(a_) : nullptr;
  return core::err(std::string(said ? said : "the archive could not be written"));
}

core::Result<StemFile> StemFile::from_json(const Json& value) {
  if (!value.is_object()) return core::err(std::string("a stems file must be an object {url, arcname}"));
  StemFile f;
  for (const auto& [key, field] : {std::pair<const char*, std::string*>{"url", &f.url}, {"arcname", &f.arcname}}) {
    auto it = value.find(key);
    if (it == value.end()) return core::err(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return core::err(fmt::format("invalid type for `{}`: expected a string", key));
    *field = it->get<std::string>();
  }
  return f;
}

// A Plan comes back only when every entry passed each test. write_into relies on that, and also on
// there being at least one entry, since it reads the first link for the quarantine mark.
core::Result<Plan> check(const std::vector<StemFile>& files, std::string_view out_filename, const LinkRule& rule) {
  if (files.empty() || files.size() > MAX_FILES)
    return core::err(fmt::format("refused: a stems zip holds 1 to {} files, not {}", MAX_FILES, files.size()));
  auto name = download_names::safe_download_name(download_names::clean_download_stem(out_filename), true);
  if (!name) return core::err(name.error());
  // Lowered only for the test: `Mix.ZIP` passes and keeps its capitals in the plan.
  std::string lower = *name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!lower.ends_with(".zip")) return core::err(fmt::format("refused: {} is not a .zip", quote_name(*name)));
  Plan plan;
  plan.archive_name = *name;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::size_t n = i + 1;
    auto url = core::parse_url(core::trim_unicode(files[i].url));
    if (!url) return core::err(fmt::format("refused: file {} is not a URL", n));
    if (auto ok = rule(*url); !ok) return core::err(fmt::format("{} (file {})", ok.error(), n));
    const std::string& arc = files[i].arcname;
    if (auto ok = entry_name_ok(arc); !ok) return core::err(fmt::format("{} (file {})", ok.error(), n));
    // insert reports false for a name already present; two entries of one name would overwrite
    // each other when unpacked.
    if (!seen.insert(arc).second)
      return core::err(fmt::format("refused: {} is in the list twice (file {})", quote_name(arc), n));
    plan.entries.push_back(Entry{*url, arc});
  }
  return plan;
}

core::Result<fs::path> write_into(const Progress& progress, const fs::path& folder, const Plan& plan,
                                  const Settings& settings) {
  const auto send = [&](Json v) {
    if (!progress) return;
    try {
      progress(v);
    } catch (...) {
      // A page that cannot be told does not stop the archive.
    }
  };
  const std::size_t count = plan.entries.size();
  send(Json{{"count", count}, {"phase", "start"}, {"stage", "stems-zip"}});
  const auto failed = [&](std::string sentence) -> core::Result<fs::path> {
    send(Json{{"note", sentence}, {"phase", "fail"}, {"stage", "stems-zip"}});
    return core::err(std::move(sentence));
  };

  const std::string random = core::hex_encode(core::random_bytes(4));
  // The part's name holds as much of the archive's as fits a file name's 255 bytes beside the
  // leading dot, the random middle and ".part" (never half a character).
  const std::string_view whole = plan.archive_name;
  // With 255 bytes allowed, two dots, 8 hexadecimal characters and `.part` take 15, which leaves
  // 240 for the archive's name.
  const std::size_t room =
      platform::desktop::NAME_BYTES_MAX - (1 + 1 + random.size() + std::string_view(".part").size());
  const std::string_view head = whole.substr(0, core::char_boundary_floor(whole, room));
  const fs::path part = folder / fmt::format(".{}.{}.part", head, random);
  // O_EXCL and O_NOFOLLOW ensure a newly made file, never an existing file or link. The identity
  // read below lets the guard tell that file from another one put under the same name.
  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return failed(fmt::format("could not create the zip: {}", std::strerror(errno)));
  struct stat made {};
  ::fstat(fd, &made);
  // A kill mid-archive leaves the part to the next launch's sweep (taken off the record only
  // once the guard below has removed it).
  const platform::desktop::NotedLeftover noted(platform::desktop::LeftoverKind::Part, part, {made.st_dev, made.st_ino});
  // The order of destruction matters: `zip`, declared later, goes first and may still write while
  // it closes, so the descriptor must be open then. The guard closes and removes after it, and
  // `noted` goes last.
  struct PartGuard {
    fs::path path;
    platform::desktop::FileIdentity id;
    int fd;
    ~PartGuard() {
      if (fd >= 0) ::close(fd);
      platform::desktop::remove_if_ours(path, id);
    }
  } guard{part, {made.st_dev, made.st_ino}, fd};

  ZipWriter zip(fd);
  if (auto ok = zip.open(); !ok) return failed(fmt::format("could not create the zip: {}", ok.error()));
  std::uint64_t archived = 0;  // the bodies of every file so far
  const auto over_archive_cap = [&](const Entry& entry) {
    return failed(
        fmt::format("{}: too large: the archive would pass its cap of {} bytes", entry.name, settings.archive_cap));
  };
  for (std::size_t i = 0; i < count; ++i) {
    const Entry& entry = plan.entries[i];
    send(Json{{"count", count}, {"index", i + 1}, {"name", entry.name}, {"phase", "progress"}, {"stage", "stems-zip"}});
    auto stream = fetch(entry, settings);
    if (!stream) return failed(stream.error());
    const auto& head = stream->head();
    if (head.status < 200 || head.status > 299)
      return failed(fmt::format("{}: HTTP {}", entry.name, head.status_text()));
    if (head.content_length && *head.content_length > settings.cap)
      return failed(fmt::format("{}: too large: {} bytes (cap {})", entry.name, *head.content_length, settings.cap));
    // Compared with what is left of the cap: with a cap of 100 and 70 archived, an announced 31 is
    // refused. The min keeps the unsigned subtraction from wrapping round.
    if (head.content_length && *head.content_length > settings.archive_cap - std::min(archived, settings.archive_cap))
      return over_archive_cap(entry);
    if (auto ok = zip.start(entry.name, head.content_length); !ok)
      return failed(fmt::format("{}: could not start the entry: {}", entry.name, ok.error()));
    std::uint64_t total = 0;
    for (;;) {
      auto step = stream->next(std::chrono::milliseconds(1000));
      if (!step) {
        if (stream->timed_out()) return failed(fmt::format("{}: timed out", entry.name));
        return failed(fmt::format("{}: failed to read: {}", entry.name, step.error()));
      }
      if (*step == core::HttpStream::Step::End) break;
      // Idle means the wait passed without data. The loop sets no limit of its own: the stream
      // decides when the silence has lasted too long and reports it as an error.
      if (*step == core::HttpStream::Step::Idle) continue;
      const auto bytes = stream->data();
      total += bytes.size();
      archived += bytes.size();
      // An announced length may be missing or untrue, so the bytes received are counted against
      // both caps before they are written.
      if (total > settings.cap)
        return failed(fmt::format("{}: too large: exceeded cap {} bytes", entry.name, settings.cap));
      if (archived > settings.archive_cap) return over_archive_cap(entry);
      if (auto ok = zip.data(bytes); !ok) return failed(fmt::format("{}: failed to write: {}", entry.name, ok.error()));
    }
    if (auto ok = zip.finish_entry(); !ok)
      return failed(fmt::format("{}: failed to write: {}", entry.name, ok.error()));
  }
  if (auto ok = zip.finish(); !ok) return failed(fmt::format("could not finish the zip: {}", ok.error()));
  // Comes after finish, which writes the last bytes, and needs the descriptor still open; the file
  // is moved into place only once this has succeeded.
  if (::fsync(fd) != 0) return failed(fmt::format("could not flush the zip: {}", std::strerror(errno)));
  ::close(fd);
  // Keeps the guard from closing again: the number may by then belong to a file another thread
  // opened.
  guard.fd = -1;
  // The origin of the first link only: a signed link's query never lands on the file.
  platform::desktop::mark_quarantined(part, core::origin_of(plan.entries.front().url).serialize());
  const auto placed = platform::desktop::place_into_downloads(part, folder, plan.archive_name);
  if (!placed.placed) {
    if (placed.all_taken) return failed(std::string("Downloads already holds 1000 files of this name"));
    return failed(fmt::format("could not move the finished zip into place: {}", placed.text()));
  }
  send(Json{{"count", count},
            {"name", platform::desktop::file_name_of(*placed.placed)},
            {"ok", true},
            {"phase", "done"},
            {"stage", "stems-zip"}});
  return *placed.placed;
}

core::Result<std::string> export_stems_in(platform::Webshell& shell, const std::vector<StemFile>& files,
                                          const std::string& out_filename, const Settings& settings) {
  auto folder = platform::desktop::downloads_folder();
  if (!folder) return core::err(std::string(exports::NO_DOWNLOADS));
  auto plan = check(files, out_filename, settings.rule);
  if (!plan) return core::err(plan.error());
  core::Result<fs::path> built = core::err(std::string());
  try {
    built =
        write_into([&shell](const Json& v) { shell.emit(native_events::PROGRESS_EVENT, v); }, *folder, *plan, settings);
  } catch (const std::exception& e) {
    // Unwinding has already run the guard on the part file. The exception becomes a sentence like
    // the other failures, so the caller has one kind of error to handle.
    built = core::err(fmt::format("stems zip: {}", e.what()));
  }
  if (!built) {
    core::log(LOG_TARGET, core::Level::Info, "[download] stems zip not built: {}", built.error());
    return core::err(built.error());
  }
  exports::record("export_stems_zip", *built, std::nullopt, std::nullopt, false);
  core::log(LOG_TARGET, core::Level::Info, "[download] saved {} via export_stems_zip",
            platform::desktop::file_name_of(*built));
  platform::desktop::reveal(shell, *built);
  // This text may differ from the real path where a name holds invalid UTF-8, so record and reveal
  // above are given the path itself.
  return core::to_valid_utf8(built->string());
}

core::Result<std::string> export_stems_zip(platform::Webshell& shell, const std::vector<StemFile>& files,
                                           const std::string& out_filename) {
  return export_stems_in(shell, files, out_filename, Settings{});
}

}  // namespace marlow::stems_zip
