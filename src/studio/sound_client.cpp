/*
 * Carries a sound request from the pairing check to its answer. preamble reads the sound target,
 * the access token and the stored session, and hands back a base and a token only when the
 * session's origin equals the target. The request functions join that base with a path, set the
 * token as bearer, take their time limits from client and go out through send. send gives an
 * Answer or a Refusal and books the traffic in the shared ledger. A failing status still comes
 * back as an Answer; server_refusal makes a refusal of it.
 */
#include "studio/sound_client.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "studio/sound_target.hpp"

namespace marlow::studio {

namespace {

constexpr std::string_view UNAUTHORIZED =
    "The Fenwick server did not accept this device's session. Reconnect this device and run the pass again.";
// authed_base_of fills the three places in this order: paired origin, target, target. It formats
// through fmt::runtime, so a place added here without a matching argument throws at run time
// instead of failing the build.
constexpr std::string_view NOT_PAIRED_HOST =
    "This session was paired with {}, and the sound target is {}. Marlow will not send that account's credential to "
    "a server it was not paired with. Pair against {}, or set the target back.";

// Why a value cannot go out as JSON text, walked without recursion: nesting deeper than any
// document of ours, or a number that is not finite (the writer would put null in its place).
std::optional<std::string> unwritable(const core::Json& value) {
  if (core::nests_deeper_than(value, core::MAX_JSON_DEPTH)) return core::too_deep_message();
  // The list holds pointers into `value`, which stays unchanged during the walk. The last one
  // pushed is visited first; the order has no effect, since one bad number is enough to refuse.
  std::vector<const core::Json*> todo{&value};
  while (!todo.empty()) {
    const core::Json* v = todo.back();
    todo.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) return std::string("a number is not finite");
    if (v->is_structured())
      for (const auto& item : *v) todo.push_back(&item);
  }
  return std::nullopt;
}

Outcome<Answer> json_call(std::string_view method, std::string_view base, const std::string& token,
                          std::string_view path, const core::Json& body, unsigned seconds) {
  if (auto why = unwritable(body))
    return core::Err{Refusal{"encode", fmt::format("could not encode the request: {}", *why)}};
  std::string text;
  // An exception from the writer ends here as an "encode" refusal, so it does not pass through the
  // request functions, and nothing has been sent yet.
  try {
    text = core::dump_compact(body);
  } catch (const std::exception& e) {
    return core::Err{Refusal{"encode", fmt::format("could not encode the request: {}", e.what())}};
  }
  auto request = client(seconds);
  if (!request) return core::Err{request.error()};
  request->method = std::string(method);
  request->url = joined(base, path);
  request->headers.emplace_back("content-type", "application/json");
  request->bearer = token;
  request->body = std::move(text);
  // Taken from the request because `text` has been moved from by now. It counts the body alone,
  // not the headers.
  const std::uint64_t sent = request->body.size();
  return send(*request, base, sent);
}

}  // namespace

const std::string_view NOT_PAIRED =
    "Studio is not signed in to Fenwick on this computer, so it cannot ask for sounds. Connect this device from the "
    "Studio "
    "account panel and run the pass again.";

std::string offline_message(std::string_view label) {
  return fmt::format(
      "Marlow could not reach {}. Nothing was sent. The pass can finish without sound, and the unplaced events retry "
      "when the connection is back.",
      label);
}

core::Json Answer::json() const {
  auto parsed = core::parse_json(body);
  return parsed ? std::move(*parsed) : core::Json(nullptr);
}

// The order of the keys decides, and a value that is not a string is passed over:
// {"error":42,"detail":"quota"} gives "quota". An empty string counts as a message and is returned
// as it is.
std::string Answer::server_message() const {
  const core::Json j = json();
  if (j.is_object())
    for (const char* key : {"message", "error", "detail"}) {
      auto it = j.find(key);
      if (it != j.end() && it->is_string()) return it->get<std::string>();
    }
  return fmt::format("HTTP {}", status);
}

Outcome<core::HttpRequest> client(unsigned seconds) {
  if (seconds == 0) return core::Err{Refusal{"http_client", "no HTTP client: a time-out of 0 seconds would never end"}};
  core::HttpRequest r;
  const std::chrono::milliseconds whole = std::chrono::seconds(seconds);
  r.total_timeout = whole;
  // The server may use the whole time before its head arrives. The stall limit is capped by the
  // same value, so a call shorter than the default stall limit does not carry a limit longer than
  // itself.
  r.head_wait = whole;
  r.stall_limit = std::min(whole, core::DEFAULT_STALL_LIMIT);
  r.follow_redirects = false;
  return r;
}

// The result is a view into the caller's text and must not outlive it. "x//" gives "x", and a text
// of slashes alone gives an empty view.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// No slash is put between the two, so the path has to bring its own: "x/" with "/v1" gives "x/v1",
// while "x/" with "v1" gives "xv1".
std::string joined(std::string_view base, std::string_view path) {
  std::string url(without_trailing_slashes(base));
  url += path;
  return url;
}

Outcome<Answer> send(const core::HttpRequest& request, std::string_view label, std::uint64_t sent_bytes) {
  auto opened = core::HttpStream::open_detailed(request);
  if (!opened) {
    const core::HttpFailure& f = opened.error();
    if (f.kind == core::HttpFailure::Kind::TimedOut) {
      // The connection stood, so the body is booked in full, even if the time ran out while it was
      // still being sent.
      if (f.connected) record(Moved{1, sent_bytes, 0, 0, 0});
      return core::Err{Refusal{"timeout", fmt::format("{} did not answer in time. Nothing was placed.", label)}};
    }
    return core::Err{Refusal{"offline", offline_message(label)}};
  }
  core::HttpStream stream = std::move(opened.value());
  Answer answer;
  // Clamped before the narrowing cast, which would otherwise wrap: 65736 would turn into 200 and
  // read as a success.
  answer.status = static_cast<std::uint16_t>(std::clamp(stream.head().status, 0, 65535));
  std::string bytes;
  bool readable = true;
  for (;;) {
    auto step = stream.next();
    if (!step) {
      // The status has already arrived, so the call still ends as an Answer, with an empty body
      // and 0 received bytes in its tally.
      readable = false;  // a broken body, the whole-request time-out, or the quit
      break;
    }
    if (*step == core::HttpStream::Step::End) break;
    if (*step == core::HttpStream::Step::Data) {
      // Tested before the append, so the buffer does not grow past the limit; a body of exactly
      // MAX_ANSWER_BYTES still passes.
      if (bytes.size() + stream.data().size() > MAX_ANSWER_BYTES) {
        readable = false;
        break;
      }
      bytes.append(stream.data());
    }
  }
  if (readable) answer.body = core::to_valid_utf8(bytes);
  // Counts the text after the UTF-8 conversion, which can differ in length from the bytes that
  // were read.
  answer.tally = Moved{1, sent_bytes, answer.body.size(), 0, 0};
  record(answer.tally);
  return answer;
}

Outcome<Answer> get(std::string_view base, const std::string& token, std::string_view path, std::string_view query) {
  auto request = client(JSON_CALL_S);
  if (!request) return core::Err{request.error()};
  request->url = joined(base, path);
  // The query is appended as given, so the caller must have escaped it already.
  if (!query.empty()) {
    request->url += '?';
    request->url += query;
  }
  request->bearer = token;
  return send(*request, base, 0);
}

Outcome<Answer> post_json_within(std::string_view base, const std::string& token, std::string_view path,
                                 const core::Json& body, unsigned seconds) {
  return json_call("POST", base, token, path, body, seconds);
}

Outcome<Answer> post_json(std::string_view base, const std::string& token, std::string_view path,
                          const core::Json& body) {
  return json_call("POST", base, token, path, body, JSON_CALL_S);
}

Outcome<Answer> put_json(std::string_view base, const std::string& token, std::string_view path,
                         const core::Json& body) {
  return json_call("PUT", base, token, path, body, JSON_CALL_S);
}

Outcome<std::string> authed_base_of(const std::optional<session::StoredSession>& stored, std::string_view target) {
  if (!stored) return core::Err{Refusal{"not_paired", std::string(NOT_PAIRED)}};
  const std::string_view paired = without_trailing_slashes(stored->api_base);
  // A plain byte comparison: a difference in letter case or a port written out on one side only is
  // enough to refuse.
  if (paired != without_trailing_slashes(target))
    return core::Err{
        Refusal{"target_not_paired_host", fmt::format(fmt::runtime(NOT_PAIRED_HOST), paired, target, target)}};
  // Copied into a string because `paired` points into the stored session, which in authed_base is
  // a temporary that ends with the call.
  return std::string(paired);
}

Outcome<std::string> authed_base(std::string_view target) {
  return authed_base_of(session::load_from(session::backend()), target);
}

Outcome<Pass> preamble() {
  auto where = target();
  if (!where) return core::Err{Refusal{"no_target", where.error()}};
  auto token = session::bearer();
  if (!token) return core::Err{Refusal{"not_paired", std::string(NOT_PAIRED)}};
  auto base = authed_base(where->origin);
  if (!base) return core::Err{base.error()};
  return Pass{std::move(*base), std::move(*token)};
}

Refusal server_refusal(const Answer& answer) {
  // The server's own words are dropped for these two statuses in favour of the advice to
  // reconnect. Any other status keeps them, so a 500 with an empty body reads "HTTP 500".
  if (answer.status == 401 || answer.status == 403) return Refusal{"unauthorized", std::string(UNAUTHORIZED)};
  return Refusal{"server", answer.server_message()};
}

std::string refusal_text(const Refusal& refusal, const Moved& this_call) {
  return core::dump_compact(refusal.json(this_call));
}

}  // namespace marlow::studio
