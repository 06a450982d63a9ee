#include "core/http.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/text.hpp"

namespace marlow::core {
namespace {

constexpr const char* ALLOWED_PROTOCOLS = "http,https";
constexpr long MAX_REDIRECTS = 10;
constexpr long BODY_PIECE = 65536;
// How far a read-as-it-goes body may run ahead of its reader before the transfer waits.
constexpr std::size_t BODY_AHEAD = 4 * BODY_PIECE;

// Set once the program quits: every transfer ends and no new one starts.
std::atomic<bool> g_stopped{false};

bool stopped(const std::atomic<bool>* cancel) { return g_stopped.load() || (cancel && cancel->load()); }

bool public_v4(std::uint32_t a) {  // host order
  const auto in = [a](std::uint32_t net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) ||   // "this network"
           in(0x0A000000, 8) ||   // private
           in(0x64400000, 10) ||  // shared (carrier NAT)
           in(0x7F000000, 8) ||   // loopback
           in(0xA9FE0000, 16) ||  // link-local
           in(0xAC100000, 12) ||  // private
           in(0xC0000000, 24) ||  // protocol assignments
           in(0xC0A80000, 16) ||  // private
           in(0xC6120000, 15) ||  // benchmarking
           in(0xE0000000, 4) ||   // multicast
           in(0xF0000000, 4));    // reserved and broadcast
}

bool public_v6(const unsigned char* b) {
  static constexpr unsigned char ZERO[10] = {};
  const bool first80_zero = std::memcmp(b, ZERO, 10) == 0;
  const auto v4_at_12 = [b] {
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
  };
  // ::ffff:a.b.c.d, ::a.b.c.d (":: " and "::1" among them) and 64:ff9b::a.b.c.d carry IPv4.
  if (first80_zero && b[10] == 0xff && b[11] == 0xff) return public_v4(v4_at_12());
  if (first80_zero && b[10] == 0 && b[11] == 0) return public_v4(v4_at_12());
  static constexpr unsigned char NAT64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, NAT64, 12) == 0) return public_v4(v4_at_12());
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // site-local (old)
  if (b[0] == 0xff) return false;                           // multicast
  return true;
}

bool public_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return public_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) return public_v6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
  return false;
}

std::string sockaddr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  else return "a non-IP address";
  return buf;
}

std::uint16_t sockaddr_port(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

#ifdef MARLOW_TEST_BUILD
// Test builds only: MARLOW_TEST_CONNECT_TO, comma-separated "host:port:connect-host:connect-port"
// entries in curl's form (an empty host or port matches any). A request to a named host and
// port connects where its entry says, and that one peer may be a loopback address even for a
// fetch that takes public peers only: the tests' servers all listen on 127.0.0.1.
struct ConnectTo {
  std::string host, port, to_host, to_port, text;
};

std::vector<std::string> split_entry(std::string_view entry) {
  std::vector<std::string> parts;
  std::string cur;
  bool bracket = false;
  for (char c : entry) {
    if (c == '[') bracket = true;
    if (c == ']') bracket = false;
    if (c == ':' && !bracket) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

std::string unbracket(std::string s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

std::vector<ConnectTo> test_connect_to() {
  std::vector<ConnectTo> out;
  const char* env = std::getenv("MARLOW_TEST_CONNECT_TO");
  if (!env) return out;
  std::string_view rest(env);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto parts = split_entry(entry);
    if (parts.size() != 4) continue;
    out.push_back({ascii_lower(unbracket(parts[0])), parts[1], unbracket(parts[2]), parts[3], std::string(entry)});
  }
  return out;
}

// Whether the test switch maps the request's current host and port onto this very address.
bool test_mapped_peer(const std::vector<ConnectTo>& map, CURL* easy, const sockaddr* sa) {
  if (map.empty()) return false;
  char* where = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &where) != CURLE_OK || !where) return false;
  CURLU* u = curl_url();
  char* host = nullptr;
  char* port = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, where, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  const std::string h = ok ? ascii_lower(unbracket(host)) : std::string();
  const std::string p = ok ? std::string(port) : std::string();
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (!ok) return false;
  const std::string addr = sockaddr_text(sa);
  const std::string addr_port = std::to_string(sockaddr_port(sa));
  for (const auto& e : map) {
    if (!e.host.empty() && e.host != h) continue;
    if (!e.port.empty() && e.port != p) continue;
    const std::string to_host = e.to_host.empty() ? h : e.to_host;
    const std::string to_port = e.to_port.empty() ? p : e.to_port;
    if (to_host == addr && to_port == addr_port) return true;
  }
  return false;
}
#endif

bool starts_with_https(std::string_view url) { return url.size() >= 8 && ascii_lower(url.substr(0, 8)) == "https://"; }

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* standard_reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

#ifdef MARLOW_TEST_BUILD
// Test builds trust the certificate the tests serve their loopback peers with, for loopback
// hosts and for hosts the connect map names (they reach a loopback peer too); every other host
// is checked against the system's authorities as always.
void trust_test_certificate(CURL* easy, const std::string& url, const std::vector<ConnectTo>& map) {
  const char* cert = std::getenv("MARLOW_TEST_TLS_CERT");
  if (!cert || !*cert) return;
  CURLU* u = curl_url();
  char* host = nullptr;
  const auto mapped = [&map](const char* h) {
    const std::string lower = ascii_lower(h);
    for (const auto& e : map)
      if (!e.host.empty() && e.host == lower) return true;
    return false;
  };
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host &&
      (std::strcmp(host, "127.0.0.1") == 0 || std::strcmp(host, "localhost") == 0 || mapped(host))) {
    // The system's authorities stay trusted beside it, and every check stays on.
    curl_easy_setopt(easy, CURLOPT_CAINFO, cert);
    curl_easy_setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_free(host);
  curl_url_cleanup(u);
}
#endif

}  // namespace

void PageFetchRules::apply(HttpRequest& request) const {
  request.public_only = true;
  request.https_only = https_only;
  request.head_wait = head_wait;
  request.stall_limit = stall_limit;
  request.min_rate = min_rate;
  request.sized_limit = transfer;
}

std::chrono::milliseconds SizedLimit::for_size(std::optional<std::uint64_t> stated) const {
  constexpr std::int64_t CEILING_MS = std::int64_t{1} << 50;  // some 35,000 years
  const std::uint64_t rate = std::max<std::uint64_t>(1, bytes_per_second);
  const std::uint64_t extra_s = stated ? *stated / rate : 0;
  const std::int64_t base_ms = std::clamp<std::int64_t>(base.count(), 0, CEILING_MS);
  const std::int64_t extra_ms =
      extra_s >= static_cast<std::uint64_t>(CEILING_MS) / 1000 ? CEILING_MS : static_cast<std::int64_t>(extra_s) * 1000;
  return std::min(most, std::chrono::milliseconds(std::min(CEILING_MS, base_ms + extra_ms)));
}

bool public_ip_address(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return public_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return public_v6(v6.s6_addr);
  return false;
}

void http_stop_all() { g_stopped.store(true); }

bool http_url_allowed(std::string_view url) {
  CURLU* u = curl_url();
  std::string text(url);
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      std::string s = ascii_lower(scheme);
      ok = s == "http" || s == "https";
    }
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return ok;
}

std::optional<std::string> HttpHead::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

std::string HttpHead::status_text() const {
  const char* std_reason = standard_reason(status);
  if (std_reason) return fmt::format("{} {}", status, std_reason);
  if (!reason.empty()) return fmt::format("{} {}", status, reason);
  return fmt::format("{}", status);
}

struct HttpStream::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool follow = true;

  // The response being received: reset at every status line, so that only the final one of a
  // redirect chain (or after "100 Continue") becomes the head.
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> lines;
  HttpHead head;
  bool head_done = false;

  // The transfer runs ahead of the reader by at most BODY_AHEAD bytes (and one write): beyond,
  // it is paused until the reader catches up, so memory stays bounded; a caller sees the body
  // in pieces of at most BODY_PIECE bytes.
  std::string pending;  // body bytes not yet handed out, from pending_at
  std::size_t pending_at = 0;
  std::string current;  // what data() shows
  bool paused = false;
  // A whole body gathered for http_fetch, up to its cap; over it the transfer is stopped.
  std::optional<std::size_t> whole_cap;
  std::string whole;
  bool whole_sized = false;
  bool whole_over = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

  // A streamed request body: the piece being handed over and how much of the body has gone.
  std::optional<HttpBodySource> source;
  std::string piece;
  std::size_t piece_at = 0;
  std::uint64_t given = 0;
  std::optional<std::string> body_error;
  const std::atomic<bool>* cancel = nullptr;

  // Where a request may connect, and why the last refused attempt was refused.
  bool public_only = false;
  bool unix_socket = false;
  std::optional<unsigned> unix_peer_uid;
  std::optional<int> unix_peer_pid;
  int unix_fd = -1;  // the Unix socket this request opened (curl closes it)
  std::optional<std::string> refused;
#ifdef MARLOW_TEST_BUILD
  std::vector<ConnectTo> connect_to;
#endif

  // The stall watch: time spent waiting on the link and bytes moved since the window began.
  // It runs while a request body goes out and while the answer's body comes in; the wait for
  // the answer's head is the head wait's (and the whole limit's), never the stall limit's.
  bool stall_watch = true;
  std::chrono::milliseconds stall_limit = DEFAULT_STALL_LIMIT;
  std::uint64_t min_rate = 1;
  std::chrono::steady_clock::duration window_waited{};
  std::uint64_t window_bytes = 0;
  bool stalled = false;
  // When a streamed body's last byte went (the head wait counts from there).
  std::optional<std::chrono::steady_clock::time_point> body_sent_at;
  // The whole transfer's end, once the head has told its size, and whether it was passed.
  std::optional<std::chrono::steady_clock::time_point> transfer_deadline;
  std::chrono::milliseconds transfer_limit{0};
  bool over_limit = false;

  ~Impl() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
    if (connect_list) curl_slist_free_all(connect_list);
  }

  static int status_of(const std::string& line, std::string* reason) {
    // "HTTP/1.1 206 Partial Content" or "HTTP/2 200"
    auto sp = line.find(' ');
    if (sp == std::string::npos) return 0;
    std::string rest = trim_ascii(std::string_view(line).substr(sp + 1));
    auto sp2 = rest.find(' ');
    std::string code = sp2 == std::string::npos ? rest : rest.substr(0, sp2);
    if (reason) *reason = sp2 == std::string::npos ? std::string() : trim_ascii(std::string_view(rest).substr(sp2 + 1));
    auto v = parse_decimal_u64(code);
    return v && *v < 1000 ? static_cast<int>(*v) : 0;
  }

  void finish_head() {
    if (head_done) return;
    head.status = status_of(status_line, &head.reason);
    head.headers = lines;
    if (auto cl = head.header("content-length")) head.content_length = parse_decimal_u64(*cl);
    char* where = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &where) == CURLE_OK && where) head.url = where;
    head_done = true;
  }

  static std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    std::size_t len = size * n;
    self->window_bytes += len;
    std::string_view line(buf, len);
    if (self->head_done) return len;  // trailers
    if (line.substr(0, 5) == "HTTP/") {
      self->status_line = trim_ascii(line);
      self->lines.clear();
    } else if (line == "\r\n" || line == "\n") {
      int code = status_of(self->status_line, nullptr);
      bool informational = code >= 100 && code < 200;
      bool redirect_followed =
          self->follow && code >= 300 && code < 400 && code != 304 &&
          std::any_of(self->lines.begin(), self->lines.end(), [](const auto& kv) { return kv.first == "location"; });
      if (!informational && !redirect_followed) self->finish_head();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->lines.emplace_back(ascii_lower(line.substr(0, colon)), trim_ascii(line.substr(colon + 1)));
    }
    return len;
  }

  static std::size_t on_body(char* buf, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    self->finish_head();
    const std::size_t len = size * n;
    if (self->whole_cap) {
      if (!self->whole_sized) {
        // Sized once from the stated length, if the cap allows it; a wrong statement only
        // costs regrowth.
        self->whole_sized = true;
        if (self->head.content_length && *self->head.content_length <= *self->whole_cap)
          self->whole.reserve(static_cast<std::size_t>(*self->head.content_length));
      }
      if (len > *self->whole_cap - self->whole.size()) {
        self->whole_over = true;
        return 0;  // stops the transfer
      }
      self->whole.append(buf, len);
      self->window_bytes += len;
      return len;
    }
    if (self->pending.size() - self->pending_at >= BODY_AHEAD) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->pending_at == self->pending.size()) {
      self->pending.clear();
      self->pending_at = 0;
    } else if (self->pending_at >= BODY_AHEAD) {
      self->pending.erase(0, self->pending_at);
      self->pending_at = 0;
    }
    self->pending.append(buf, len);
    self->window_bytes += len;
    return len;
  }

  static std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    HttpBodySource& src = *self->source;
    if (stopped(self->cancel)) {
      self->body_error = "cancelled";
      return CURL_READFUNC_ABORT;
    }
    if (self->piece_at == self->piece.size()) {
      // The announced length is all that is ever asked of the source.
      if (self->given == src.length) return 0;
      auto next = src.next();
      if (!next) {
        self->body_error = next.error();
        return CURL_READFUNC_ABORT;
      }
      if (next->empty()) {
        self->body_error = "the body ended before its announced length";
        return CURL_READFUNC_ABORT;
      }
      if (next->size() > src.length - self->given) {
        self->body_error = "the body ran past its announced length";
        return CURL_READFUNC_ABORT;
      }
      self->given += next->size();
      self->piece = std::move(*next);
      self->piece_at = 0;
    }
    const std::size_t count = std::min(size * n, self->piece.size() - self->piece_at);
    std::memcpy(buf, self->piece.data() + self->piece_at, count);
    self->piece_at += count;
    self->window_bytes += count;
    if (self->given == src.length && self->piece_at == self->piece.size() && !self->body_sent_at)
      self->body_sent_at = std::chrono::steady_clock::now();
    return count;
  }

  static curl_socket_t on_open_socket(void* self_ptr, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(self_ptr);
    const auto* sa = &address->addr;
    bool allowed = address->family == AF_UNIX ? self->unix_socket : !self->public_only ? true : public_sockaddr(sa);
#ifdef MARLOW_TEST_BUILD
    if (!allowed && address->family != AF_UNIX) allowed = test_mapped_peer(self->connect_to, self->easy, sa);
#endif
    if (!allowed) {
      self->refused = fmt::format("refused to connect to {}: {}", sockaddr_text(sa), PRIVATE_PEER_REFUSED);
      return CURL_SOCKET_BAD;
    }
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (address->family == AF_UNIX) self->unix_fd = fd;
    return fd;
  }

  // Runs once a connection stands, before the request is sent on it.
  static int on_connected(void* self_ptr, char*, char*, int, int) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (!self->unix_peer_uid && !self->unix_peer_pid) return CURL_PREREQFUNC_OK;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (self->unix_fd < 0 || ::getsockopt(self->unix_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        len != sizeof cred) {
      self->refused = "refused: the socket's listener could not be identified";
      return CURL_PREREQFUNC_ABORT;
    }
    if (self->unix_peer_uid && cred.uid != *self->unix_peer_uid) {
      self->refused =
          fmt::format("refused: the socket's listener runs as user {}, not {}", cred.uid, *self->unix_peer_uid);
      return CURL_PREREQFUNC_ABORT;
    }
    if (self->unix_peer_pid && (cred.pid <= 0 || cred.pid != *self->unix_peer_pid)) {
      self->refused =
          fmt::format("refused: the socket's listener is process {}, not {}", cred.pid, *self->unix_peer_pid);
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  // One round of the transfer: waits up to `wait` for socket activity, then moves data.
  void pump(std::chrono::milliseconds wait) {
    if (finished) return;
    const auto began = std::chrono::steady_clock::now();
    int ready = 0;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), &ready);
    int running = 0;
    curl_multi_perform(multi, &running);
    window_waited += std::chrono::steady_clock::now() - began;
    if (!stall_watch) {
      window_waited = {};
      window_bytes = 0;
    } else if (window_waited >= stall_limit) {
      if (window_bytes < window_floor()) stalled = true;
      window_waited = {};
      window_bytes = 0;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
  }

  std::string error_text() const {
    if (refused) return *refused;
    if (errbuf[0]) return errbuf;
    return curl_easy_strerror(result);
  }

  std::string limit_text() const {
    return fmt::format("the transfer passed its limit of {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(transfer_limit).count());
  }

  // The bytes a window must move: min_rate a second over its length, at least one.
  std::uint64_t window_floor() const {
    constexpr std::uint64_t MAX_MS = std::uint64_t{1} << 40;  // some 35 years
    const auto ms =
        std::min<std::uint64_t>(MAX_MS, static_cast<std::uint64_t>(std::max<std::int64_t>(0, stall_limit.count())));
    const std::uint64_t rate = std::min<std::uint64_t>(min_rate, std::uint64_t{1} << 23);  // keeps the product in range
    return std::max<std::uint64_t>(1, ms / 1000 * rate + ms % 1000 * rate / 1000);
  }

  std::string stall_text() const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count();
    if (min_rate <= 1) return fmt::format("the transfer stalled: less than a byte a second for {}s", seconds);
    return fmt::format("the transfer stalled: less than {} bytes a second over {}s", min_rate, seconds);
  }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

const HttpHead& HttpStream::head() const { return impl_->head; }
std::string_view HttpStream::data() const { return impl_->current; }
bool HttpStream::timed_out() const { return impl_->stalled || impl_->over_limit; }

Result<HttpStream> HttpStream::open(const HttpRequest& req, const std::atomic<bool>* cancel) {
  auto opened = open_detailed(req, cancel);
  if (!opened) return err(opened.error().text);
  return std::move(opened.value());
}

Result<HttpStream, HttpFailure> HttpStream::open_detailed(const HttpRequest& req, const std::atomic<bool>* cancel) {
  return open_with(req, cancel, std::nullopt);
}

Result<HttpStream, HttpFailure> HttpStream::open_with(const HttpRequest& req, const std::atomic<bool>* cancel,
                                                      std::optional<std::size_t> whole_cap) {
  using Kind = HttpFailure::Kind;
  const auto fail = [](Kind kind, std::string text) { return Err{HttpFailure{kind, std::move(text)}}; };
  if (!http_url_allowed(req.url))
    return fail(Kind::Transport, fmt::format("only http and https addresses are fetched, not {}", glance(req.url)));
  if (req.https_only && !starts_with_https(req.url))
    return fail(Kind::Refused, fmt::format("only https addresses are fetched here, not {}", glance(req.url)));
  if (g_stopped.load()) return fail(Kind::Cancelled, "cancelled");
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->multi = curl_multi_init();
  impl->easy = curl_easy_init();
  impl->cancel = cancel;
  impl->whole_cap = whole_cap;
  if (!impl->multi || !impl->easy) return fail(Kind::Transport, "the HTTP client could not start");
  impl->follow = req.follow_redirects;
  impl->public_only = req.public_only;
  impl->unix_socket = req.unix_socket.has_value();
  impl->unix_peer_uid = req.unix_peer_uid;
  impl->unix_peer_pid = req.unix_peer_pid;
  impl->stall_limit = std::max(req.stall_limit, std::chrono::milliseconds(1));
  impl->min_rate = std::max<std::uint64_t>(1, req.min_rate);
  CURL* e = impl->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  const char* protocols = req.https_only ? "https" : ALLOWED_PROTOCOLS;
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Every connection of every hop is judged on the address it is about to reach.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // Credentials stay with the host they were given for, whatever a redirect says.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(req.connect_timeout.count()));
  if (req.total_timeout)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, req.total_timeout->count())));
  if (req.unix_socket) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket->c_str());
  if (req.unix_peer_uid || req.unix_peer_pid) {
    // No connection is kept for another request: each one is checked afresh.
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, impl.get());
  }
  // A peer that vanished without closing is found by keep-alive probes, not by a deadline.
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "Marlow");
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, BODY_PIECE);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
#ifdef MARLOW_TEST_BUILD
  impl->connect_to = test_connect_to();
  trust_test_certificate(e, req.url, impl->connect_to);
  for (const auto& entry : impl->connect_to)
    impl->connect_list = curl_slist_append(impl->connect_list, entry.text.c_str());
  if (impl->connect_list) curl_easy_setopt(e, CURLOPT_CONNECT_TO, impl->connect_list);
#endif
  if (req.body_source) {
    impl->source = req.body_source;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_source->length));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, impl.get());
    // The body goes at once; a storage that refuses it answers when it has read the head.
    impl->header_list = curl_slist_append(impl->header_list, "Expect:");
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
  }
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    impl->header_list = curl_slist_append(impl->header_list, line.c_str());
  }
  if (impl->header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl->header_list);
  if (req.bearer) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(e, CURLOPT_XOAUTH2_BEARER, req.bearer->c_str());
  }
  if (curl_multi_add_handle(impl->multi, e) != CURLM_OK)
    return fail(Kind::Transport, "the HTTP client could not start");

  // From here on a failure also says whether the peer had been reached.
  const auto failed = [&impl, https = starts_with_https(req.url)](Kind kind, std::string text) {
    curl_off_t made = 0;
    curl_easy_getinfo(impl->easy, https ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &made);
    return Err{HttpFailure{kind, std::move(text), made > 0}};
  };
  const auto asked = std::chrono::steady_clock::now();
  while (!impl->head_done && !impl->finished) {
    if (stopped(cancel)) return failed(Kind::Cancelled, "cancelled");
    // A streamed body may take long to send; the wait for the answer starts once it is out.
    const bool waiting_on_body = req.body_source && !impl->body_sent_at && req.body_source->length != 0;
    impl->stall_watch = waiting_on_body;
    const auto since = impl->body_sent_at.value_or(asked);
    if (req.sized_limit && std::chrono::steady_clock::now() - asked >= req.sized_limit->for_size(std::nullopt)) {
      impl->transfer_limit = req.sized_limit->for_size(std::nullopt);
      return failed(Kind::TimedOut, impl->limit_text());
    }
    if (req.head_wait && !waiting_on_body && std::chrono::steady_clock::now() - since >= *req.head_wait)
      return failed(Kind::TimedOut,
                    fmt::format("no answer within {}s",
                                std::chrono::duration_cast<std::chrono::seconds>(*req.head_wait).count()));
    if (impl->stalled) return failed(Kind::TimedOut, impl->stall_text());
    impl->pump(HTTP_WAIT_STEP);
  }
  if (!impl->head_done) {
    if (impl->body_error == "cancelled") return failed(Kind::Cancelled, "cancelled");
    if (impl->body_error) return failed(Kind::Body, *impl->body_error);
    if (impl->refused) return failed(Kind::Refused, *impl->refused);
    if (req.https_only && impl->result == CURLE_UNSUPPORTED_PROTOCOL)
      return failed(Kind::Refused, fmt::format("refused: {}", REDIRECT_LEFT_HTTPS));
    if (impl->result == CURLE_OPERATION_TIMEDOUT) return failed(Kind::TimedOut, impl->error_text());
    if (impl->result != CURLE_OK) return failed(Kind::Transport, impl->error_text());
    impl->finish_head();
  }
  if (impl->head.status == 0) return failed(Kind::Transport, "no HTTP answer");
  // The body's stall windows start at the head: the head's own bytes never carry a silent body
  // through its first window.
  impl->stall_watch = true;
  impl->window_waited = {};
  impl->window_bytes = 0;
  if (req.sized_limit) {
    impl->transfer_limit = req.sized_limit->for_size(impl->head.content_length);
    const auto room = std::chrono::steady_clock::time_point::max() - asked;
    if (room > impl->transfer_limit) impl->transfer_deadline = asked + impl->transfer_limit;
  }
  return HttpStream(std::move(impl));
}

Result<HttpStream::Step> HttpStream::next(std::chrono::milliseconds wait) {
  Impl& s = *impl_;
  s.current.clear();
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (s.pending_at < s.pending.size()) {
      const std::size_t n = std::min<std::size_t>(BODY_PIECE, s.pending.size() - s.pending_at);
      s.current.assign(s.pending, s.pending_at, n);
      s.pending_at += n;
      return Step::Data;
    }
    if (s.paused) {
      // Lets the transfer hand over what it held back; that may land in `pending` at once.
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
      continue;
    }
    if (s.finished) {
      if (s.result != CURLE_OK) return err(s.error_text());
      return Step::End;
    }
    if (g_stopped.load()) return err(std::string("cancelled"));
    if (s.stalled) return err(s.stall_text());
    auto now = std::chrono::steady_clock::now();
    if (s.transfer_deadline && now >= *s.transfer_deadline) {
      s.over_limit = true;
      return err(s.limit_text());
    }
    if (now >= deadline) return Step::Idle;
    auto until = deadline;
    if (s.transfer_deadline && *s.transfer_deadline < until) until = *s.transfer_deadline;
    s.pump(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1));
  }
}

Result<HttpResponse, HttpFailure> http_fetch_detailed(const HttpRequest& request, std::size_t max_body,
                                                      const std::atomic<bool>* cancel) {
  using Kind = HttpFailure::Kind;
  const auto too_large = [max_body] {
    return Err{HttpFailure{Kind::TooLarge, fmt::format("the answer is larger than {} bytes", max_body), true}};
  };
  auto opened = HttpStream::open_with(request, cancel, max_body);
  if (!opened) return Err{std::move(opened.error())};
  HttpStream stream = std::move(opened.value());
  HttpStream::Impl& s = *stream.impl_;
  for (;;) {
    if (stopped(cancel)) return Err{HttpFailure{Kind::Cancelled, "cancelled", true}};
    if (s.whole_over) return too_large();
    auto step = stream.next();
    if (s.whole_over) return too_large();
    if (!step) {
      const Kind kind = step.error() == "cancelled"                                         ? Kind::Cancelled
                        : s.stalled || s.over_limit || s.result == CURLE_OPERATION_TIMEDOUT ? Kind::TimedOut
                                                                                            : Kind::Transport;
      return Err{HttpFailure{kind, step.error(), true}};
    }
    if (*step == HttpStream::Step::End) break;
  }
  return HttpResponse{s.head, std::move(s.whole)};
}

Result<HttpResponse> http_fetch(const HttpRequest& request, std::size_t max_body, const std::atomic<bool>* cancel) {
  auto got = http_fetch_detailed(request, max_body, cancel);
  if (!got) return err(std::move(got.error().text));
  return std::move(got.value());
}

}  // namespace marlow::core
