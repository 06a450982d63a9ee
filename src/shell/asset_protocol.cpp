#include "shell/asset_protocol.hpp"

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "config/grants.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "media/media_listener.hpp"

namespace marlow::asset_protocol {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    auto byte = i + 2 < s.size() ? core::hex_decode(s.substr(i + 1, 2)) : std::nullopt;
    if (!byte) return std::nullopt;
    out += *byte;
    i += 2;
  }
  return out;
}

const char* content_type(const fs::path& file) {
  static const std::pair<const char*, const char*> types[] = {
      {".mp4", "video/mp4"},   {".m4v", "video/mp4"},         {".mov", "video/quicktime"},
      {".webm", "video/webm"}, {".mkv", "video/x-matroska"},  {".m4a", "audio/mp4"},
      {".mp3", "audio/mpeg"},  {".wav", "audio/wav"},         {".aac", "audio/aac"},
      {".flac", "audio/flac"}, {".ogg", "audio/ogg"},         {".png", "image/png"},
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"}, {".json", "application/json"}, {".txt", "text/plain; charset=utf-8"},
  };
  std::string ext = file.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

platform::SchemeResponse status(int code, const char* reason, std::string body = {}) {
  platform::SchemeResponse r;
  r.status = code;
  r.reason = reason;
  r.headers["content-type"] = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of `size` bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view h, std::uint64_t size) {
  if (!h.starts_with("bytes=") || size == 0) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = core::parse_decimal_u64;
  auto a = h.substr(0, dash), b = h.substr(dash + 1);
  if (a.empty()) {
    auto n = num(b);
    if (!n || *n == 0) return std::nullopt;
    return std::pair{size - std::min(*n, size), size - 1};
  }
  auto start = num(a);
  if (!start || *start >= size) return std::nullopt;
  std::uint64_t end = size - 1;
  if (!b.empty()) {
    auto e = num(b);
    if (!e || *e < *start) return std::nullopt;
    end = std::min(*e, size - 1);
  }
  return std::pair{*start, end};
}

}  // namespace

std::optional<fs::path> requested_path(std::string_view url_text) {
  auto url = core::parse_url(url_text);
  if (!url) return std::nullopt;
  auto decoded = percent_decode(url->path);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  // Pages write the whole path encoded after the slash ("/%2Fhome%2F..."), or plainly.
  std::string p = *decoded;
  while (p.starts_with("//")) p.erase(0, 1);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return fs::path(p).lexically_normal();
}

platform::SchemeResponse answer(const asset_scope::Scope& scope, const platform::SchemeRequest& request,
                                const std::function<std::optional<std::string>(const std::string&)>& page_of) {
  auto page = page_of(request.window_label);
  return answer_for(scope, request, page && grants::is_local_page(*page));
}

namespace {

// A file the scope admits, opened and proven a regular file, with what the answer says of it.
struct Opened {
  std::shared_ptr<const editor_local::OpenFile> file;
  std::uint64_t size = 0;
  const char* type = "";
};

// The checks every answer shares: the method, the path, the scope, then the file as opened.
std::variant<Opened, platform::SchemeResponse> open_admitted(const asset_scope::Scope& scope,
                                                             const platform::SchemeRequest& request, bool local) {
  if (request.method != "GET" && request.method != "HEAD") return status(405, "Method Not Allowed");
  auto path = requested_path(request.url);
  if (!path) return status(400, "Bad Request", "unreadable path");
  auto file = scope.admit(*path, local);
  if (!file) {
    std::error_code ec;
    const bool exists = local && fs::exists(*path, ec);
    return exists || !local ? status(403, "Forbidden", file.error()) : status(404, "Not Found", file.error());
  }
  // Opened without blocking (a FIFO put in the file's place answers at once) and judged by what
  // was opened, not by the name: nothing but a regular file is read.
  const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return status(404, "Not Found", "unreadable file");
  auto open = std::make_shared<const editor_local::OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return status(404, "Not Found", "not a file");
  return Opened{std::move(open), static_cast<std::uint64_t>(st.st_size), content_type(*file)};
}

}  // namespace

platform::SchemeResponse answer_for(const asset_scope::Scope& scope, const platform::SchemeRequest& request,
                                    bool local) {
  auto opened = open_admitted(scope, request, local);
  if (auto* refused = std::get_if<platform::SchemeResponse>(&opened)) return std::move(*refused);
  const Opened& o = std::get<Opened>(opened);
  const int fd = o.file->fd();
  const std::uint64_t size = o.size;

  platform::SchemeResponse r;
  r.headers["content-type"] = o.type;
  r.headers["accept-ranges"] = "bytes";
  r.headers["access-control-allow-origin"] = std::string(app_config::LOCAL_ORIGIN);
  r.headers["x-content-type-options"] = "nosniff";
  std::uint64_t start = 0, end = size == 0 ? 0 : size - 1;
  auto range_header = request.headers.find("range");
  if (range_header != request.headers.end()) {
    auto range = parse_range(range_header->second, size);
    if (!range) {
      auto bad = status(416, "Range Not Satisfiable");
      bad.headers["content-range"] = fmt::format("bytes */{}", size);
      return bad;
    }
    start = range->first;
    end = std::min(range->second, start + MAX_ANSWER_BYTES - 1);
    r.status = 206;
    r.reason = "Partial Content";
    r.headers["content-range"] = fmt::format("bytes {}-{}/{}", start, end, size);
  } else if (size > MAX_ANSWER_BYTES) {
    // Larger files are read in ranges; media elements ask for them on their own.
    end = MAX_ANSWER_BYTES - 1;
    r.status = 206;
    r.reason = "Partial Content";
    r.headers["content-range"] = fmt::format("bytes {}-{}/{}", start, end, size);
  } else {
    r.status = 200;
    r.reason = "OK";
  }
  const std::uint64_t length = size == 0 ? 0 : end - start + 1;
  r.headers["content-length"] = std::to_string(length);
  if (request.method == "HEAD" || length == 0) return r;
  r.body.resize(length);
  std::uint64_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, r.body.data() + got, length - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return status(500, "Internal Server Error", "short read");
    got += static_cast<std::uint64_t>(n);
  }
  return r;
}

namespace {

struct LoopbackState {
  std::mutex mu;
  std::string secret;
  bool installed = false;
};

LoopbackState& loopback_state() {
  static LoopbackState* s = new LoopbackState();  // never destroyed: requests may still run at exit
  return *s;
}

// The body moves across: a 4 MiB range is never copied on its way out.
editor_local::Served served_of(platform::SchemeResponse&& r) {
  editor_local::Served s;
  s.status = static_cast<std::uint16_t>(r.status);
  for (auto& [name, value] : r.headers) s.headers.emplace_back(name, std::move(value));
  s.body = std::move(r.body);
  return s;
}

void add_cors(editor_local::Served& s) {
  s.headers.emplace_back("Vary", "Origin");
  s.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
  s.headers.emplace_back("Cross-Origin-Resource-Policy", "cross-origin");
  s.headers.emplace_back("Cache-Control", "no-store");
}

}  // namespace

editor_local::Served loopback_answer(const asset_scope::Scope& scope, const media_listener::Request& request,
                                     std::string_view secret, std::uint16_t port) {
  std::string_view target = request.target;
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (!editor_local::secret_opens(target, secret)) return editor_local::Served::plain(404);
  const auto host = editor_local::visible_header(request.headers, "host");
  if (!host || *host != fmt::format("127.0.0.1:{}", port)) return editor_local::Served::plain(403);
  // Media elements send no Origin; a page reading samples (Web Audio) sends its own, which must
  // be the local pages' origin.
  const auto origin = editor_local::visible_header(request.headers, "origin");
  if (origin && *origin != app_config::LOCAL_ORIGIN) return editor_local::Served::plain(403);
  if (request.method == "OPTIONS") {
    editor_local::Served pre = editor_local::Served::plain(204);
    pre.headers.emplace_back("Access-Control-Allow-Origin", std::string(app_config::LOCAL_ORIGIN));
    pre.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD");
    pre.headers.emplace_back("Access-Control-Allow-Headers", "Range");
    pre.headers.emplace_back("Access-Control-Max-Age", "600");
    pre.headers.emplace_back("Vary", "Origin");
    return pre;
  }
  platform::SchemeRequest asked;
  asked.method = request.method;
  asked.url = fmt::format("{}://localhost{}", app_config::ASSET_SCHEME, target.substr(secret.size() + 1));
  if (auto range = editor_local::visible_header(request.headers, "range")) asked.headers["range"] = std::string(*range);
  auto opened = open_admitted(scope, asked, true);
  if (auto* refused = std::get_if<platform::SchemeResponse>(&opened)) {
    editor_local::Served s = served_of(std::move(*refused));
    add_cors(s);
    return s;
  }
  // A media element opens with no range (or "bytes=0-") and reads on from the answer as long as
  // it needs; a file whose index sits at its end is found by a seek to a range of its own. Each
  // answer is the whole span asked, sent from the file itself: nothing of it is held in memory.
  Opened& o = std::get<Opened>(opened);
  std::uint64_t first = 0, length = o.size;
  editor_local::Served s;
  s.status = 200;
  s.headers.emplace_back("content-type", o.type);
  s.headers.emplace_back("accept-ranges", "bytes");
  s.headers.emplace_back("access-control-allow-origin", std::string(app_config::LOCAL_ORIGIN));
  s.headers.emplace_back("x-content-type-options", "nosniff");
  if (const auto asked_range = asked.headers.find("range"); asked_range != asked.headers.end()) {
    const auto range = parse_range(asked_range->second, o.size);
    if (!range) {
      s.status = 416;
      s.headers.emplace_back("content-range", fmt::format("bytes */{}", o.size));
      s.headers.emplace_back("content-length", "0");
      add_cors(s);
      return s;
    }
    first = range->first;
    length = range->second - range->first + 1;
    s.status = 206;
    s.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", first, range->second, o.size));
  }
  s.headers.emplace_back("content-length", std::to_string(length));
  s.file = std::move(o.file);
  s.file_at = first;
  s.file_length = length;
  add_cors(s);
  return s;
}

core::Status install_loopback(asset_scope::Scope scope) {
  LoopbackState& st = loopback_state();
  std::lock_guard lock(st.mu);
  // One secret for the run; a later install (a new application on the same process, as in the
  // tests) answers with its own scope under it.
  if (st.secret.empty()) st.secret = editor_local::new_secret();
  auto sc = std::make_shared<const asset_scope::Scope>(std::move(scope));
  auto added = editor_local::add_loopback_route(st.secret, [sc, secret = st.secret](const media_listener::Request& r) {
    const auto port = editor_local::loopback_port();
    if (!port) return editor_local::Served::plain(503);
    return loopback_answer(*sc, r, secret, *port);
  });
  if (!added) return added;
  st.installed = true;
  return {};
}

std::optional<std::string> loopback_base() {
  const auto port = editor_local::loopback_port();
  LoopbackState& st = loopback_state();
  std::lock_guard lock(st.mu);
  if (!st.installed || !port) return std::nullopt;
  return fmt::format("http://127.0.0.1:{}/{}/", *port, st.secret);
}

std::vector<app_config::CspDirective> with_loopback_sources(std::vector<app_config::CspDirective> policy) {
  const auto port = editor_local::loopback_port();
  if (!port) return policy;
  const std::string origin = fmt::format("http://127.0.0.1:{}", *port);
  for (auto& d : policy)
    if (d.name == "media-src" || d.name == "connect-src") d.sources.push_back(origin);
  return policy;
}

void install(platform::Webshell& shell, const asset_scope::Scope& scope) {
  platform::Webshell* sh = &shell;
  const asset_scope::Scope* sc = &scope;
  shell.register_scheme(
      std::string(app_config::ASSET_SCHEME),
      [sh, sc](const platform::SchemeRequest& req, std::function<void(platform::SchemeResponse)> respond) {
        respond(answer(*sc, req, [sh](const std::string& label) { return sh->window_url(label); }));
      });
}

}  // namespace marlow::asset_protocol
