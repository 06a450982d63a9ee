/*
 * Answers requests for registered local media files and for the sheets of their film strips, one
 * byte range at a time. protocol() runs answer() on a pool; answer() checks the page, Origin and
 * Referer, then passes host, path and range to serve(), which looks the token up in the global
 * store and opens the file. Both kinds of file end in serve_bytes(), which picks the status, span
 * and headers and either reads the bytes into the body or records the span for the caller to send.
 * Refusals are ordinary Served values with a status and no body.
 */
#include "media/media_protocol.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "account/crash_reports.hpp"
#include "cache/cache.hpp"
#include "core/hashing.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "jobs/editor_multicam.hpp"

namespace marlow::editor_local {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view NO_STORE = "no-store";

std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The headers shared by 200, 206 and 416 answers; Content-Length and Content-Range depend on the
// span, so serve_bytes adds them.
Served byte_answer(std::uint16_t status, std::string_view content_type) {
  Served s;
  s.status = status;
  s.headers = {{"Content-Type", std::string(content_type)},
               {"Accept-Ranges", "bytes"},
               {"Cache-Control", std::string(NO_STORE)},
               {"X-Content-Type-Options", "nosniff"}};
  return s;
}

// The two address forms: a registered file, or one sheet of its film strip.
struct Target {
  std::string token;
  // Empty when the address names the file itself.
  std::optional<std::string> strip;
};

// Accepts "/token" and "/token/strip/name" and nothing longer. Both parts are validated here,
// which is why serve_strip may use the name as a plain file name.
std::optional<Target> split_path(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  // Without a second slash the position is npos, and substr then takes the whole rest as the
  // token.
  Target t{std::string(path.substr(0, slash)), std::nullopt};
  if (!editor_multicam::valid_token(t.token)) return std::nullopt;
  if (slash == std::string_view::npos) return t;
  std::string_view rest = path.substr(slash);
  if (!rest.starts_with("/strip/")) return std::nullopt;
  rest.remove_prefix(7);
  if (!valid_strip_name(rest)) return std::nullopt;
  t.strip = std::string(rest);
  return t;
}

// A sheet of the strip folder, opened without crossing a link anywhere below the cache root.
Served serve_strip(const fs::path& cache_root, const Entry& entry, const std::string& name,
                   std::optional<std::string_view> range, bool head) {
  cache::DirFd root = cache::open_dir(cache_root);
  if (!root) return Served::plain(404);
  // An empty root makes strip_dir return a relative path, "videos/<hash>/strip", to be opened
  // below root's descriptor.
  cache::DirFd folder = cache::open_dir_below(root.get(), strip_dir(fs::path(), entry.fingerprint));
  if (!folder) return Served::plain(404);
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > STRIP_CAP)
    return Served::plain(404);
  // Should the name be swapped after the look above, O_NOFOLLOW makes a link fail and O_NONBLOCK
  // keeps a FIFO from hanging the open.
  OpenFile file(::openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.fd() < 0) return Served::plain(404);
  // What was opened is what was looked at: a swap between the two would show here.
  struct stat opened {};
  if (::fstat(file.fd(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
      opened.st_dev != st.st_dev || static_cast<std::uint64_t>(opened.st_size) > STRIP_CAP)
    return Served::plain(404);
  // The size is at most STRIP_CAP by now, so a sheet asked for without a range goes out whole as
  // 200.
  return serve_bytes(file, static_cast<std::uint64_t>(opened.st_size), "image/jpeg", range, head, STRIP_CAP);
}

}  // namespace

Served Served::plain(std::uint16_t status) {
  Served s;
  s.status = status;
  s.headers = {{"Cache-Control", std::string(NO_STORE)}};
  return s;
}

// Names are compared exactly, case included, and the first match wins. The pointer is into
// headers, so adding a header may invalidate it.
const std::string* Served::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

bool page_ok(std::string_view label, std::string_view page, std::string_view target) {
  return core::page_allowed(label, page, target);
}

// Gives nothing for an address that does not parse or has an opaque origin, so two opaque origins
// never compare as equal in answer().
std::optional<std::string> origin_of(std::string_view page) {
  auto url = core::parse_url(page);
  if (!url) return std::nullopt;
  const core::Origin o = core::origin_of(*url);
  if (o.opaque) return std::nullopt;
  return o.serialize();
}

// Returns the first and last byte, both inclusive and inside the file. For size 1000, "bytes=200-"
// gives 200 to 999, "bytes=-300" gives 700 to 999 and "bytes=900-5000" gives 900 to 999. Lists of
// ranges, reversed ranges, a start past the end and empty files give nothing, which serve_bytes
// turns into 416.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size) {
  value = trim_blanks(value);
  if (!value.starts_with("bytes=")) return std::nullopt;
  value = trim_blanks(value.substr(6));
  if (value.find(',') != std::string_view::npos || size == 0) return std::nullopt;
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view start = trim_blanks(value.substr(0, dash));
  const std::string_view end = trim_blanks(value.substr(dash + 1));
  if (start.empty()) {
    const auto n = core::parse_decimal_u64(end);
    if (!n || *n == 0) return std::nullopt;
    // A suffix longer than the file means the whole file; without this test the unsigned
    // subtraction would wrap.
    return std::pair{*n > size ? 0 : size - *n, size - 1};
  }
  const auto s = core::parse_decimal_u64(start);
  if (!s || *s >= size) return std::nullopt;
  if (end.empty()) return std::pair{*s, size - 1};
  const auto e = core::parse_decimal_u64(end);
  if (!e || *e < *s) return std::nullopt;
  return std::pair{*s, std::min(*e, size - 1)};
}

// The name reaches openat, so the stem allows neither slash nor dot: "sprite_12.jpg" passes,
// "sprite/../a.jpg" does not.
bool valid_strip_name(std::string_view name) {
  if (name.size() > STRIP_NAME_MAX || !name.starts_with("sprite") || !name.ends_with(".jpg")) return false;
  const std::string_view stem = name.substr(0, name.size() - 4);
  for (char c : stem)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Hashing gives a folder name of fixed form whatever the fingerprint contains. The "local|" prefix
// is part of the hashed text, so changing it would orphan the folders already written.
fs::path derived_dir(const fs::path& cache_root, std::string_view fingerprint) {
  return cache_root / "videos" / core::sha256_hex(fmt::format("local|{}", fingerprint));
}

fs::path strip_dir(const fs::path& cache_root, std::string_view fingerprint) {
  return derived_dir(cache_root, fingerprint) / "strip";
}

Served serve_bytes(const OpenFile& file, std::uint64_t size, std::string_view content_type,
                   std::optional<std::string_view> range, bool head, std::uint64_t cap, bool by_span) {
  // HEAD reports the full size with 200, ignoring range and cap, and reads nothing.
  if (head) {
    Served s = byte_answer(200, content_type);
    s.headers.emplace_back("Content-Length", std::to_string(size));
    return s;
  }
  std::uint64_t first = 0, length = size;
  std::uint16_t status = 200;
  if (range) {
    const auto asked = parse_range(*range, size);
    if (!asked) {
      Served s = byte_answer(416, content_type);
      s.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return s;
    }
    first = asked->first;
    // The last byte is inclusive, hence the -1 and +1. Were ANSWER_CAP 100, a request for 50 to
    // 400 would end at 149 and have length 100.
    length = std::min(asked->second, first + (ANSWER_CAP - 1)) - first + 1;
    status = 206;
  } else if (size > cap) {
    // A file above the cap gets its first part as 206 even though no range was asked;
    // Content-Range tells the client the total. The cap must not be below ANSWER_CAP, or this
    // length could pass the end of the file.
    length = ANSWER_CAP;
    status = 206;
  }
  std::optional<std::string> bytes;
  if (!by_span) {
    auto read = read_span(file, first, length);
    if (!read) return Served::plain(500);
    bytes = std::move(*read);
  }
  Served s = byte_answer(status, content_type);
  s.headers.emplace_back("Content-Length", std::to_string(length));
  if (status == 206)
    s.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, first + length - 1, size));
  if (bytes) {
    s.body = std::move(*bytes);
  } else {
    // Only the span is recorded here; serve() attaches the open file it refers to.
    s.file_at = first;
    s.file_length = length;
  }
  return s;
}

Served serve(std::string_view method, std::string_view host, std::string_view path,
             std::optional<std::string_view> range, const std::optional<fs::path>& cache_root, bool by_span) {
  // Preflights are answered before host and path are looked at, so they say nothing about whether
  // a token exists.
  if (method == "OPTIONS") {
    Served s = Served::plain(204);
    s.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    s.headers.emplace_back("Access-Control-Allow-Headers", "Range");
    return s;
  }
  if (method != "GET" && method != "HEAD") return Served::plain(405);
  if (host != "localhost") return Served::plain(404);
  const auto target = split_path(path);
  if (!target) return Served::plain(404);
  std::optional<Entry> entry;
  {
    Store& store = global_store();
    std::lock_guard lock(store.lock());
    // The entry is kept in a local so that the lock is released before any file is opened or read.
    entry = store.find_any(target->token);
  }
  if (!entry) return Served::plain(404);
  const bool head = method == "HEAD";
  if (target->strip) {
    // Without a cache root only the strips are missing; the files themselves are still served.
    if (!cache_root) return Served::plain(404);
    return serve_strip(*cache_root, *entry, *target->strip, range, head);
  }
  auto file = open_checked(*entry, "token");
  if (!file) return Served::plain(404);
  Served s = serve_bytes(*file, entry->bytes, entry->content_type, range, head, ANSWER_CAP, by_span);
  // A span answer needs the descriptor after this function returns, so the file moves into the
  // answer and lives as long as its last copy.
  if (s.file_length > 0) s.file = std::make_shared<const OpenFile>(std::move(*file));
  return s;
}

// Appends without looking for existing headers, so call it once per answer: browsers reject a
// doubled Access-Control-Allow-Origin. The exposed names let the page's scripts read the range and
// length.
void add_cross_origin(Served& answer, std::string_view origin) {
  answer.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  answer.headers.emplace_back("Vary", "Origin");
  answer.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
  answer.headers.emplace_back("Cross-Origin-Resource-Policy", "cross-origin");
}

// A value holding control or non-ASCII bytes gives nothing, just as a missing header does. The
// view points into the map, which must outlive it.
std::optional<std::string_view> visible_header(const std::map<std::string, std::string>& headers,
                                               const std::string& lower_name) {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  for (unsigned char c : it->second)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  return std::string_view(it->second);
}

Served answer(const MediaRequest& request, std::string_view target, const std::optional<fs::path>& cache_root) {
  const auto origin_header = visible_header(request.headers, "origin");
  if (!page_ok(request.label, request.page, target)) return Served::plain(403);
  const auto page_origin = origin_of(request.page);
  // An Origin must match the page's exactly, and a page without an origin of its own matches none.
  if (origin_header && (!page_origin || *page_origin != *origin_header)) return Served::plain(403);
  // The window's page says nothing of the frame asking: its document shows in the Referer where
  // the engine sends one, and a frame of another origin gets nothing (nor one that sends "null").
  if (const auto referer = visible_header(request.headers, "referer")) {
    const auto frame_origin = origin_of(std::string(*referer));
    if (!page_origin || !frame_origin || *frame_origin != *page_origin) return Served::plain(403);
  }
  const auto url = core::parse_url(request.url);
  // An address that does not parse leaves the host empty, which serve() refuses with 404 for GET
  // and HEAD.
  std::string host, path = "/";
  if (url) {
    host = url->host;
    if (!url->path.empty()) path = url->path;
  }
  Served s = serve(request.method, host, path, visible_header(request.headers, "range"), cache_root);
  // Errors such as 404 and 416 get these headers too, so the page can see the status instead of a
  // bare network failure.
  if (s.status != 403 && page_origin) add_cross_origin(s, *page_origin);
  return s;
}

void protocol(MediaRequest request, std::function<void(Served)> respond) {
  // Its own pool: sixteen hung downloads on the blocking pool must not stop the page's media.
  core::runtime().spawn_answer([request = std::move(request), respond = std::move(respond)] {
    Served s;
    try {
      auto root = cache::cache_root_path();
      s = answer(request, crash_reports::stamped_target(), root ? std::optional<fs::path>(*root) : std::nullopt);
    } catch (...) {
      // Whatever was thrown, the caller still gets an answer, so the request is not left hanging.
      s = Served{500, {}, {}};
    }
    // Called outside the try, so an exception from respond itself cannot lead to a second answer.
    respond(std::move(s));
  });
}

}  // namespace marlow::editor_local
