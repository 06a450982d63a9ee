#include "shell/stems_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "export/exports.hpp"
#include "platform/webshell.hpp"
#include "runtime/native_events.hpp"
#include "shell/downloads.hpp"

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

core::Status entry_name_ok(std::string_view name) {
  if (name.empty()) return core::err(std::string("refused: an entry has no name"));
  if (name.size() >= 256) return core::err(fmt::format("refused: an entry name is {} bytes (at most 255)", name.size()));
  if (!plain_name(name)) return core::err(fmt::format("refused: {} is not one plain file name", quote_name(name)));
  if (name == "." || name.find("..") != std::string_view::npos)
    return core::err(fmt::format("refused: {} is `.` or contains `..`", quote_name(name)));
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':')
    return core::err(fmt::format("refused: {} starts with a drive", quote_name(name)));
  return {};
}

// ---- the archive

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

constexpr std::uint32_t LIMIT32 = 0xFFFFFFFFu;
constexpr std::uint16_t UTF8_NAMES = 1u << 11;

struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
DosTime dos_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  const int year = std::max(tm.tm_year + 1900, 1980);
  return {static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)),
          static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

// A ZIP archive of stored entries written in order into an open file: each entry's local head is
// written first with room for its sizes and filled in once its data is through.
class ZipWriter {
 public:
  explicit ZipWriter(int fd) : fd_(fd) {}

  // `large`: the sizes may pass 0xFFFFFFFF, so the local head carries ZIP64 fields.
  core::Status start(const std::string& name, bool large) {
    Item item;
    item.name = name;
    item.offset = offset_;
    item.large_head = large;
    item.when = dos_now();
    std::string head;
    put32(head, 0x04034b50);
    put16(head, large ? 45 : 20);
    put16(head, UTF8_NAMES);
    put16(head, 0);  // stored
    put16(head, item.when.time);
    put16(head, item.when.date);
    put32(head, 0);  // crc, filled in
    put32(head, large ? LIMIT32 : 0);
    put32(head, large ? LIMIT32 : 0);
    put16(head, static_cast<std::uint16_t>(name.size()));
    put16(head, large ? 20 : 0);
    head += name;
    if (large) {
      put16(head, 0x0001);
      put16(head, 16);
      put64(head, 0);
      put64(head, 0);
    }
    items_.push_back(std::move(item));
    crc_ = ::crc32(0L, Z_NULL, 0);
    size_ = 0;
    return raw(head);
  }

  core::Status data(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // zlib's crc32 takes an unsigned int length.
      const std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1u << 30);
      crc_ = ::crc32(crc_, reinterpret_cast<const Bytef*>(bytes.data() + done), static_cast<uInt>(piece));
      done += piece;
    }
    size_ += bytes.size();
    return raw(bytes);
  }

  // Fills the entry's sizes and checksum into its local head.
  core::Status finish_entry() {
    Item& item = items_.back();
    item.crc = static_cast<std::uint32_t>(crc_);
    item.size = size_;
    if (!item.large_head && size_ >= LIMIT32) return core::err(std::string("the entry outgrew its head"));
    std::string fill;
    put32(fill, item.crc);
    if (item.large_head) {
      put32(fill, LIMIT32);
      put32(fill, LIMIT32);
    } else {
      put32(fill, static_cast<std::uint32_t>(size_));
      put32(fill, static_cast<std::uint32_t>(size_));
    }
    if (auto w = at(item.offset + 14, fill); !w) return w;
    if (item.large_head) {
      std::string sizes;
      put64(sizes, size_);
      put64(sizes, size_);
      if (auto w = at(item.offset + 30 + item.name.size() + 4, sizes); !w) return w;
    }
    return {};
  }

  // The central directory and its end records (ZIP64 ones when anything passes 32 bits).
  core::Status finish() {
    const std::uint64_t dir_start = offset_;
    std::string dir;
    for (const auto& item : items_) {
      const bool big_size = item.size >= LIMIT32;
      const bool big_offset = item.offset >= LIMIT32;
      std::string extra;
      if (big_size || big_offset) {
        std::string fields;
        if (big_size) {
          put64(fields, item.size);
          put64(fields, item.size);
        }
        if (big_offset) put64(fields, item.offset);
        put16(extra, 0x0001);
        put16(extra, static_cast<std::uint16_t>(fields.size()));
        extra += fields;
      }
      put32(dir, 0x02014b50);
      put16(dir, (3 << 8) | 45);  // made on Unix
      put16(dir, extra.empty() && !item.large_head ? 20 : 45);
      put16(dir, UTF8_NAMES);
      put16(dir, 0);
      put16(dir, item.when.time);
      put16(dir, item.when.date);
      put32(dir, item.crc);
      put32(dir, big_size ? LIMIT32 : static_cast<std::uint32_t>(item.size));
      put32(dir, big_size ? LIMIT32 : static_cast<std::uint32_t>(item.size));
      put16(dir, static_cast<std::uint16_t>(item.name.size()));
      put16(dir, static_cast<std::uint16_t>(extra.size()));
      put16(dir, 0);  // comment
      put16(dir, 0);  // disk
      put16(dir, 0);  // internal attributes
      put32(dir, static_cast<std::uint32_t>(0100644u << 16));
      put32(dir, big_offset ? LIMIT32 : static_cast<std::uint32_t>(item.offset));
      dir += item.name;
      dir += extra;
      // Written as it grows, so a directory of 2000 names never waits whole in memory twice.
      if (dir.size() >= (1u << 16)) {
        if (auto w = raw(dir); !w) return w;
        dir.clear();
      }
    }
    if (auto w = raw(dir); !w) return w;
    const std::uint64_t dir_size = offset_ - dir_start;
    const std::uint64_t count = items_.size();
    const bool large = dir_start >= LIMIT32 || dir_size >= LIMIT32 || count >= 0xFFFF;
    std::string end;
    if (large) {
      const std::uint64_t record_at = offset_;
      put32(end, 0x06064b50);
      put64(end, 44);
      put16(end, (3 << 8) | 45);
      put16(end, 45);
      put32(end, 0);
      put32(end, 0);
      put64(end, count);
      put64(end, count);
      put64(end, dir_size);
      put64(end, dir_start);
      put32(end, 0x07064b50);
      put32(end, 0);
      put64(end, record_at);
      put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, count >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
    put16(end, count >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
    put32(end, dir_size >= LIMIT32 ? LIMIT32 : static_cast<std::uint32_t>(dir_size));
    put32(end, dir_start >= LIMIT32 ? LIMIT32 : static_cast<std::uint32_t>(dir_start));
    put16(end, 0);
    return raw(end);
  }

 private:
  struct Item {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool large_head = false;
    DosTime when;
  };

  core::Status raw(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return core::err(std::string(n < 0 ? std::strerror(errno) : "nothing was written"));
      done += static_cast<std::size_t>(n);
    }
    offset_ += bytes.size();
    return {};
  }
  core::Status at(std::uint64_t where, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(where + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return core::err(std::string(n < 0 ? std::strerror(errno) : "nothing was written"));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  int fd_;
  std::uint64_t offset_ = 0;
  uLong crc_ = 0;
  std::uint64_t size_ = 0;
  std::vector<Item> items_;
};

// ---- fetching


std::string fetch_error(std::string_view name, std::string_view step, const core::HttpFailure& failure) {
  if (failure.kind == core::HttpFailure::Kind::TimedOut) return fmt::format("{}: timed out", name);
  return fmt::format("{}: {}: {}", name, step, failure.text);
}

// The next address of a redirect: an absolute link, or a path on the same origin.
std::optional<core::Url> redirect_target(const core::Url& from, std::string_view location) {
  if (auto absolute = core::parse_url(location)) return absolute;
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
  core::Url url = entry.url;
  for (int hop = 0;; ++hop) {
    core::HttpRequest req;
    req.url = url.href();
    req.follow_redirects = false;
    req.https_only = true;
    req.head_wait = settings.connect_wait;
    req.stall_limit = settings.read_wait;
    auto opened = core::HttpStream::open_detailed(req);
    if (!opened) return core::err(fetch_error(entry.name, "request failed", opened.error()));
    const int status = opened->head().status;
    if (status < 300 || status > 399) return std::move(opened.value());
    const auto location = opened->head().header("location");
    const auto next = location ? redirect_target(url, *location) : std::nullopt;
    if (!next || !settings.rule(*next))
      return core::err(fmt::format("{}: redirected off the hosts a stems file may come from", entry.name));
    if (hop + 1 > MAX_REDIRECTS)
      return core::err(fmt::format("{}: request failed: too many redirects", entry.name));
    url = *next;
  }
}

}  // namespace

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

core::Result<Plan> check(const std::vector<StemFile>& files, std::string_view out_filename, const LinkRule& rule) {
  if (files.empty() || files.size() > MAX_FILES)
    return core::err(fmt::format("refused: a stems zip holds 1 to {} files, not {}", MAX_FILES, files.size()));
  auto name = downloads::safe_download_name(downloads::clean_download_stem(out_filename), true);
  if (!name) return core::err(name.error());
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
    if (!seen.insert(arc).second) return core::err(fmt::format("refused: {} is in the list twice (file {})", quote_name(arc), n));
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
  const fs::path part = folder / fmt::format(".{}.{}.part", plan.archive_name, random);
  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return failed(fmt::format("could not create the zip: {}", std::strerror(errno)));
  struct stat made{};
  ::fstat(fd, &made);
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
  for (std::size_t i = 0; i < count; ++i) {
    const Entry& entry = plan.entries[i];
    send(Json{{"count", count}, {"index", i + 1}, {"name", entry.name}, {"phase", "progress"}, {"stage", "stems-zip"}});
    auto stream = fetch(entry, settings);
    if (!stream) return failed(stream.error());
    const auto& head = stream->head();
    if (head.status < 200 || head.status > 299) return failed(fmt::format("{}: HTTP {}", entry.name, head.status_text()));
    if (head.content_length && *head.content_length > settings.cap)
      return failed(fmt::format("{}: too large: {} bytes (cap {})", entry.name, *head.content_length, settings.cap));
    const bool large = !head.content_length || *head.content_length >= LIMIT32;
    if (auto ok = zip.start(entry.name, large); !ok)
      return failed(fmt::format("{}: could not start the entry: {}", entry.name, ok.error()));
    std::uint64_t total = 0;
    for (;;) {
      auto step = stream->next(std::chrono::milliseconds(1000));
      if (!step) {
        const bool stalled = step.error().find("stalled") != std::string::npos;
        if (stalled) return failed(fmt::format("{}: timed out", entry.name));
        return failed(fmt::format("{}: failed to read: {}", entry.name, step.error()));
      }
      if (*step == core::HttpStream::Step::End) break;
      if (*step == core::HttpStream::Step::Idle) continue;
      const auto bytes = stream->data();
      total += bytes.size();
      if (total > settings.cap) return failed(fmt::format("{}: too large: exceeded cap {} bytes", entry.name, settings.cap));
      if (auto ok = zip.data(bytes); !ok) return failed(fmt::format("{}: failed to write: {}", entry.name, ok.error()));
    }
    if (auto ok = zip.finish_entry(); !ok) return failed(fmt::format("{}: failed to write: {}", entry.name, ok.error()));
  }
  if (auto ok = zip.finish(); !ok) return failed(fmt::format("could not finish the zip: {}", ok.error()));
  if (::fsync(fd) != 0) return failed(fmt::format("could not flush the zip: {}", std::strerror(errno)));
  ::close(fd);
  guard.fd = -1;
  // The origin of the first link only: a signed link's query never lands on the file.
  platform::desktop::mark_quarantined(part, core::origin_of(plan.entries.front().url).serialize());
  const auto placed = platform::desktop::place_into_downloads(part, folder, plan.archive_name);
  if (!placed.placed) {
    if (placed.all_taken) return failed(std::string("Downloads already holds 1000 files of this name"));
    return failed(fmt::format("could not move the finished zip into place: {}", placed.text()));
  }
  send(Json{{"count", count}, {"name", downloads::file_name_of(*placed.placed)}, {"ok", true}, {"phase", "done"},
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
    built = write_into([&shell](const Json& v) { shell.emit(native_events::PROGRESS_EVENT, v); }, *folder, *plan, settings);
  } catch (const std::exception& e) {
    built = core::err(fmt::format("stems zip: {}", e.what()));
  }
  if (!built) {
    core::log(LOG_TARGET, core::Level::Info, "[download] stems zip not built: {}", built.error());
    return core::err(built.error());
  }
  exports::record("export_stems_zip", *built, std::nullopt, std::nullopt, false);
  core::log(LOG_TARGET, core::Level::Info, "[download] saved {} via export_stems_zip",
            downloads::file_name_of(*built));
  platform::desktop::reveal(shell, *built);
  return core::to_valid_utf8(built->string());
}

core::Result<std::string> export_stems_zip(platform::Webshell& shell, const std::vector<StemFile>& files,
                                           const std::string& out_filename) {
  return export_stems_in(shell, files, out_filename, Settings{});
}

}  // namespace marlow::stems_zip
