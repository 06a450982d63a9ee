// The program's one HTTP client (libcurl): only http and https addresses, also on redirects; a
// bearer token never follows a redirect to another host; every wait is cut into 250 ms steps so
// a caller's cancellation flag is seen promptly. Every transfer has a head wait and a stall
// limit, and every running one ends when the program quits (http_stop_all). Fetches a page
// asks for connect only to public addresses, checked on the address each hop connects to.
// Calls block: run them on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace marlow::core {

// How often a waiting call looks at its cancellation flag.
inline constexpr std::chrono::milliseconds HTTP_WAIT_STEP{250};

// The longest wait for a response head once the request is out, and the longest a transfer may
// move less than a byte a second (a silent or trickling peer), unless a request says otherwise.
inline constexpr std::chrono::milliseconds DEFAULT_HEAD_WAIT{60000};
inline constexpr std::chrono::milliseconds DEFAULT_STALL_LIMIT{60000};

// A limit on a whole transfer that grows with the size its answer states: `base`, plus a second
// for every `bytes_per_second` bytes the head states (`base` alone when it states none), never
// more than `most`.
struct SizedLimit {
  std::chrono::milliseconds base{0};
  std::uint64_t bytes_per_second = 1;
  std::chrono::milliseconds most = std::chrono::milliseconds::max();
  // The limit for a stated size; saturates far beyond any real transfer.
  std::chrono::milliseconds for_size(std::optional<std::uint64_t> stated) const;
};

// The whole-transfer limit of a fetch the page asked for: two minutes, and a second more for
// every 64 KiB the answer states, an hour at most whatever size it states (a 1 GiB source needs
// some 2.4 Mbit/s), so a trickling peer that states a huge size cannot keep a lane for hours.
inline constexpr std::chrono::milliseconds PAGE_TRANSFER_BASE{120000};
inline constexpr std::uint64_t PAGE_TRANSFER_RATE = 65536;
inline constexpr std::chrono::milliseconds PAGE_TRANSFER_MOST{3600000};
// The slowest a fetch the page asked for may go: 8 KiB a second on average over each minute of
// its body. A peer slower than that is dropped, so no page holds a fetch lane with a trickle
// for as long as the size it states would allow.
inline constexpr std::chrono::milliseconds PAGE_RATE_WINDOW{60000};
inline constexpr std::uint64_t PAGE_MIN_RATE = 8192;

// A request body handed over piece by piece, for bodies too large to hold (uploads of files).
// `next` gives the next bytes, an empty piece once the source is done, or an error that stops
// the request. Exactly `length` bytes are announced and sent: a source that ends early, or that
// would run past the length, stops the request instead of sending a body other than announced.
struct HttpBodySource {
  std::uint64_t length = 0;
  std::function<Result<std::string>()> next;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // "Range", "bytes=10-"
  std::string body;
  std::optional<std::string> bearer;  // sent as Authorization to the request's own host only
  bool follow_redirects = true;
  std::chrono::seconds connect_timeout{30};
  // The whole exchange, head and body; none means no limit beyond the connect time-out.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Talk HTTP over this Unix socket instead of connecting to the URL's host (which then only
  // names the Host header, "http://localhost/...").
  std::optional<std::string> unix_socket;
  // Over a Unix socket: the listener must run as this user id, checked on every connection
  // (SO_PEERCRED) before any byte of the request goes out.
  std::optional<unsigned> unix_peer_uid;
  // Over a Unix socket: the listener must be this process, checked the same way.
  std::optional<int> unix_peer_pid;
  // The longest wait for the response head, counted from the start, or for a streamed body
  // from its last byte; none: as long as the link lives.
  std::optional<std::chrono::milliseconds> head_wait = DEFAULT_HEAD_WAIT;
  // Ends the transfer once it has moved fewer than `min_rate` bytes a second, on average, over a
  // window this long (at least one byte a window): nothing at all, or a trickle. Watched while a
  // streamed request body goes out and, from the head on, while the answer's body comes in; the
  // wait for the head itself is bounded by head_wait and total_timeout alone.
  std::chrono::milliseconds stall_limit = DEFAULT_STALL_LIMIT;
  std::uint64_t min_rate = 1;
  // Connect only to public addresses: loopback, link-local, private, shared, multicast and
  // unspecified ones are refused on every hop, after name resolution.
  bool public_only = false;
  // Every hop, redirects included, must be https.
  bool https_only = false;
  // A streamed body (sent instead of `body`, with Content-Length, for "PUT" or "POST").
  std::optional<HttpBodySource> body_source;
  // Counted from the start, with the size the head states; past it the transfer ends ("the
  // transfer passed its limit of {}s"), as TimedOut.
  std::optional<SizedLimit> sized_limit;
};

// The refusals' words, for callers that answer them apart from other failures.
inline constexpr std::string_view PRIVATE_PEER_REFUSED = "a loopback, link-local or private address";
inline constexpr std::string_view REDIRECT_LEFT_HTTPS = "a redirect left https";

// What a fetch the page asked for may do: public peers only, https on every hop when the first
// had to be, and the waits (shorter in tests).
struct PageFetchRules {
  bool https_only = false;
  std::chrono::milliseconds head_wait = DEFAULT_HEAD_WAIT;
  // The body's pace: at least `min_rate` bytes a second over every window of `stall_limit`.
  std::chrono::milliseconds stall_limit = PAGE_RATE_WINDOW;
  std::uint64_t min_rate = PAGE_MIN_RATE;
  // The whole transfer's limit, growing with the size the answer states.
  SizedLimit transfer{PAGE_TRANSFER_BASE, PAGE_TRANSFER_RATE, PAGE_TRANSFER_MOST};
  // Ends the fetch within a wait step once raised (its error is "cancelled"); none: never.
  const std::atomic<bool>* cancel = nullptr;
  void apply(HttpRequest& request) const;
};

// Why a request got no answer, for callers that word each case differently.
struct HttpFailure {
  // Refused: the peer's address or a redirect's scheme is not one this request may reach.
  // TooLarge: the answer's body passed the caller's cap.
  enum class Kind { Cancelled, TimedOut, Body, Transport, Refused, TooLarge };
  Kind kind = Kind::Transport;
  std::string text;  // the transport's reason, the body source's error, or "cancelled"
  // Whether a connection to the peer had been made (for https: its TLS handshake finished), so
  // the request may have reached it.
  bool connected = false;
};

struct HttpHead {
  int status = 0;
  std::string reason;                                        // the server's phrase; may be empty (HTTP/2)
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, final response only
  std::optional<std::uint64_t> content_length;
  std::string url;  // where the answer came from, after redirects

  std::optional<std::string> header(std::string_view lower_name) const;
  // "206 Partial Content": the code with its standard phrase (the server's when not standard).
  std::string status_text() const;
};

struct HttpResponse;

// One response read as it arrives, in pieces of at most 64 KiB; the transfer runs ahead of the
// reader by at most a few pieces and waits for it beyond.
class HttpStream {
 public:
  enum class Step { Data, Idle, End };

  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  // Sends the request and waits for the final response head. The error is the transport's
  // reason ("Could not connect to server", ...), or "cancelled" once `cancel` is set.
  static Result<HttpStream> open(const HttpRequest& request, const std::atomic<bool>* cancel = nullptr);
  // The same, telling a cancellation, the whole-exchange limit and a failed body apart.
  static Result<HttpStream, HttpFailure> open_detailed(const HttpRequest& request,
                                                       const std::atomic<bool>* cancel = nullptr);

  const HttpHead& head() const;
  // Waits at most `wait` for more of the body. Data: the new bytes are in data() until the next
  // call. Idle: nothing came in time. End: the body is complete. A broken body is an error.
  Result<Step> next(std::chrono::milliseconds wait = HTTP_WAIT_STEP);
  std::string_view data() const;
  // After next() failed: whether the body ended for being too slow (a stall, a pace under the
  // request's minimum rate) or for passing the whole-transfer limit.
  bool timed_out() const;

 private:
  friend Result<HttpResponse, HttpFailure> http_fetch_detailed(const HttpRequest&, std::size_t,
                                                               const std::atomic<bool>*);
  // With `whole_cap`, the body is gathered inside the transfer (never paused), up to that many
  // bytes, instead of handed out.
  static Result<HttpStream, HttpFailure> open_with(const HttpRequest& request, const std::atomic<bool>* cancel,
                                                   std::optional<std::size_t> whole_cap);
  struct Impl;
  explicit HttpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct HttpResponse {
  HttpHead head;
  std::string body;
};

// A whole response; bodies longer than `max_body` are refused rather than held. The body is
// gathered as it arrives, sized once from its stated length when that is within `max_body`.
Result<HttpResponse> http_fetch(const HttpRequest& request, std::size_t max_body,
                                const std::atomic<bool>* cancel = nullptr);
// The same, telling a refused peer, a cancellation, a time-out and a body over the cap apart.
Result<HttpResponse, HttpFailure> http_fetch_detailed(const HttpRequest& request, std::size_t max_body,
                                                      const std::atomic<bool>* cancel = nullptr);

// Whether the address is one this client fetches (an absolute http or https URL).
bool http_url_allowed(std::string_view url);

// Whether an IP address (text form, "10.1.2.3", "::1") is a public one a page's fetch may reach.
// IPv4 inside IPv6 (mapped, compatible, NAT64) is judged as the IPv4 address. Not an address: false.
bool public_ip_address(std::string_view ip);

// Ends every running transfer ("cancelled") and refuses new ones from now on: the quit's first
// step, so no blocking-pool thread waits on the network while the program ends.
void http_stop_all();

}  // namespace marlow::core
