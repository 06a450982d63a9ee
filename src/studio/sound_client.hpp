// The client every sound call goes through: the check that the sound target is the backend the
// paired session belongs to (so the account's credential never goes to another server), the
// request functions that build an authorised JSON request from a base, a path and a body, the
// sender that turns every outcome into an answer or a refusal and counts the traffic in the
// sound ledger, the common start of every sound command (the pass preamble) and the rule that
// turns a failing status into a refusal.
//
// Redirects are not followed: a 3xx is an answer like any other, so neither the bearer nor a
// body ever reaches another origin. Every request function blocks: call them off the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/session.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "studio/sound_ledger.hpp"

namespace marlow::studio {

// The time-outs of the JSON requests and listings, and of the source upload.
inline constexpr unsigned JSON_CALL_S = 60;
inline constexpr unsigned UPLOAD_CALL_S = 900;
// The longest answer body read; a longer one reads as a body that could not be read.
inline constexpr std::size_t MAX_ANSWER_BYTES = 32u << 20;

// What the server said to one request that reached it, whatever its status.
struct Answer {
  std::uint16_t status = 0;
  std::string body;  // empty when the body could not be read as text
  Moved tally;       // calls 1, sent_bytes the request body, received_bytes the body text

  // The body as JSON; null when it is not JSON (or nests too deep).
  core::Json json() const;
  // The first of "message", "error", "detail" that holds a string, else "HTTP {status}".
  std::string server_message() const;
  bool success() const { return status >= 200 && status <= 299; }
};

template <typename T>
using Outcome = core::Result<T, Refusal>;

// A request with a whole-request time-out of `seconds` (sending to the end of the body) and no
// redirect followed. Refusal "http_client" for a time-out of 0 seconds (curl reads that as none).
Outcome<core::HttpRequest> client(unsigned seconds);

// The text without any of its trailing "/".
std::string_view without_trailing_slashes(std::string_view s);
// The base without any trailing "/", then the path.
std::string joined(std::string_view base, std::string_view path);

// Sends a prepared request. An answer of any status is an Answer, counted in the ledger. A
// time-out after the connection was made counts one call with `sent_bytes` and is "timeout";
// one while connecting counts nothing. Any other failure is "offline" and counts nothing.
// `label` names the server in the messages.
Outcome<Answer> send(const core::HttpRequest& request, std::string_view label, std::uint64_t sent_bytes);

// GET base + path (+ "?" + query when the query is not empty), with the bearer, 60 s.
Outcome<Answer> get(std::string_view base, const std::string& token, std::string_view path, std::string_view query);
// POST base + path with the body as compact JSON (content-type, then the bearer), within `seconds`.
// Refusal "encode" when the body cannot be written (it nests too deep, or holds a number that
// is not finite): nothing is sent.
Outcome<Answer> post_json_within(std::string_view base, const std::string& token, std::string_view path,
                                 const core::Json& body, unsigned seconds);
Outcome<Answer> post_json(std::string_view base, const std::string& token, std::string_view path,
                          const core::Json& body);
Outcome<Answer> put_json(std::string_view base, const std::string& token, std::string_view path,
                         const core::Json& body);

// The message of "not_paired".
extern const std::string_view NOT_PAIRED;
// The message of "offline", with the server's label.
std::string offline_message(std::string_view label);

// The paired origin when the target is the origin the stored session belongs to (every trailing
// "/" dropped from both, then compared byte for byte), else "not_paired" or
// "target_not_paired_host". Keeps nothing of the session but its origin.
Outcome<std::string> authed_base(std::string_view target);
// The same against a session already loaded (none: not paired).
Outcome<std::string> authed_base_of(const std::optional<session::StoredSession>& stored, std::string_view target);

// What a sound command holds once its preamble passed.
struct Pass {
  std::string base;   // the paired origin, every request's base
  std::string token;  // the access token
};
// The common start of the commands that call the service: the target ("no_target" with the
// target's sentence), the access token ("not_paired"), then authed_base.
Outcome<Pass> preamble();

// A failing answer as a refusal: 401 and 403 "unauthorized", anything else "server" with the
// server's message.
Refusal server_refusal(const Answer& answer);

// Compact JSON text of an answer whose traffic is the ledger's since `start`.
std::string refusal_text(const Refusal& refusal, const Moved& this_call);

}  // namespace marlow::studio
