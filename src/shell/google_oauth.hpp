// Google sign-in for the web editor through the system browser: an authorization request with
// PKCE (S256) and a random state, opened in the desktop's default browser, and Google's
// redirect received on an HTTP listener on the loopback interface that waits, until the sign-in's
// deadline, for the one request carrying this sign-in's state and turns every other away. The page gets the
// code, the verifier and the redirect address and exchanges the code itself; no token passes
// through here, and no log line carries the code, the state, the verifier or a query.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/later.hpp"
#include "core/result.hpp"
#include "platform/webshell.hpp"

namespace marlow::google_oauth {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib";
inline constexpr const char* HANDOFF_EVENT = "marlow-oauth-handoff";
inline constexpr std::int64_t ARMED_MS = 180'000;
inline constexpr std::size_t VERIFIER_CHARS = 64;
inline constexpr std::size_t STATE_CHARS = 32;
// The request line is read up to this many bytes; a longer one is no callback.
inline constexpr std::size_t REQUEST_LINE_MAX = 8'192;

// How long a sign-in waits for the browser to come back, and for a connection's request line.
struct Limits {
  std::chrono::milliseconds callback_wait{300'000};
  std::chrono::milliseconds request_line{10'000};
  // A call that joins the waiting sign-in opens its address in the browser again once this long
  // has passed since it was last opened.
  std::chrono::milliseconds reopen_after{15'000};
};
Limits limits();
// Tests shorten the waits; the program never calls this.
void set_limits(const Limits& limits);

// `count` characters drawn uniformly from A-Z, a-z, 0-9 by OpenSSL's generator (rejection
// sampling, so no character is likelier than another). Throws when the generator fails.
std::string draw_alphanumeric(std::size_t count);
// The S256 challenge: base64url of SHA-256 of the verifier, without "=".
std::string challenge_of(std::string_view verifier);
// Letters, digits and "-._~" kept; every other byte as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);
// Google's authorization address on the given accounts host, its parameters in the fixed order.
std::string authorization_url(std::string_view host, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state);
// The query as form data ("+" a blank, percent escapes decoded); the last of a repeated name counts.
std::map<std::string, std::string> form_fields(std::string_view query);
// Equal texts, compared in a time that depends only on the lengths.
bool same_text(std::string_view a, std::string_view b);
// The request target of a request line: between the first and the second blank (to the end
// when there is no second one), "/" when there is no blank.
std::string request_target(std::string_view line);

// One sign-in at a time: a call while one waits joins it when it names the same client (it gets
// the same answer; at most MAX_JOINED calls wait), and is refused otherwise.
inline constexpr std::size_t MAX_JOINED = 16;
inline constexpr std::string_view BUSY_OTHER_CLIENT =
    "A Google sign-in is already waiting in the browser: finish it there, or try again once it has ended.";
inline constexpr std::string_view BUSY_FULL =
    "Too many calls are waiting for the Google sign-in already open in the browser.";

// The command `start_google_oauth`: the handoff {"code", "code_verifier", "redirect_uri"}, or
// one rejection sentence. Answers later: the wait for the browser runs on a thread of the
// runtime's own ("sign-in"), never on a task worker.
core::Later<core::Result<core::Json>> start_google_oauth(platform::Webshell& shell, const std::string& client_id);

}  // namespace marlow::google_oauth
