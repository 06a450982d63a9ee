// The paired session of this computer with the user's Fenwick account: the one backend origin
// every account call goes to, the stored session (the desktop's Secret Service, or a 0600 file),
// pairing, the bearer token for one call, the calls the page has relayed, the account state and
// signing out. The page never holds the tokens, and nothing here logs or shows them.
//
// Every function that touches the store or the network blocks: run it on the task runtime or
// the blocking pool, never on the main loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::session {

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib::session";

// ---- Backend origin and HTTP status -------------------------------------------------------

// Where a candidate origin came from. Only the environment (and a session already stored here)
// may name a hosted-sandbox backend.
enum class OriginSource { Environment = 0, Stamped = 1, Derived = 2 };

// "https://" and a host under the maker's domain (or a sandbox host, from the environment), or
// the refusal sentence. A port, query, fragment or user information is dropped, never kept.
core::Result<std::string> check_api_base(std::string_view candidate, OriginSource source);

// What api_base reads, apart from the process, so the choice can be tried with any inputs.
struct OriginInputs {
  std::optional<std::string> sound_target;  // MARLOW_SOUND_TARGET
  std::optional<std::string> api_base;      // MARLOW_API_BASE
  std::optional<std::string> stamped;       // MarlowApiBase of the Info.plist
  std::string web_target;                   // the build identity's web target
};
core::Result<std::string> api_base_from(const OriginInputs& in);
// The backend origin of this run: the environment, the stamped value, the derived one, or the
// refusal to guess. Read afresh on every call.
core::Result<std::string> api_base();

// Success for 2xx, else the sentence for the person, with `what` ("that request").
core::Status read_status(std::uint16_t status, std::string_view what);

// The whole-exchange limit of every session request.
inline constexpr std::chrono::seconds REQUEST_LIMIT{20};
// The longest answer body a session request reads; a longer one reads as unreadable.
inline constexpr std::size_t MAX_ANSWER_BYTES = 4u << 20;

// One answer of the backend: its status, and its body (empty when the body could not be read).
struct Answer {
  std::uint16_t status = 0;
  std::string body;
};
// One request to the backend with the session's rules: no redirect followed (a 3xx is just a
// status), https only, REQUEST_LIMIT for the whole exchange. Nothing: no answer at all.
std::optional<Answer> send(std::string_view method, const std::string& url, const std::string& json_body,
                           const std::optional<std::string>& bearer);

// ---- The stored session -------------------------------------------------------------------

struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string name;

  core::Json to_json() const;
  // From the backend's user details: names and e-mail trimmed, an id that is not a whole
  // signed 64-bit number reads 0. Anything that is not an object gives the empty account.
  static Account from_details(const core::Json& details);
};

struct StoredSession {
  std::uint32_t v = 1;
  std::string api_base;
  std::string access;
  std::string refresh;
  std::int64_t access_exp = 0;
  std::int64_t refresh_exp = 0;
  std::int64_t paired_at = 0;
  Account account;

  core::Json to_json() const;
  // Every member of both objects, of its own type; unknown members are skipped. Usability
  // (version, origin) is load's to judge.
  static std::optional<StoredSession> from_json_text(std::string_view text);
};

// The keyring item's attributes, and the application identifier it is kept under.
inline constexpr const char* APP_ID = "com.fenwick.marlow";
inline constexpr const char* KEYRING_ACCOUNT = "paired-session";
// The file that stands for the keyring where no Secret Service answers, in the data folder.
inline constexpr const char* FALLBACK_FILE = "paired-session.json";
// The largest store file read; anything longer reads as not paired.
inline constexpr std::size_t MAX_STORE_BYTES = 1u << 20;

// Where the session is kept. File: MARLOW_SESSION_STORE_FILE, or the fallback file when no
// Secret Service answers. Keyring: the Secret Service, with the fallback file an earlier launch
// may have left (adopted by a load, removed by a forget).
struct Location {
  enum class Kind { File, Keyring } kind = Kind::File;
  std::filesystem::path file;
};
Location backend();
// What the person is told about where the session is kept, when it is not the keyring: a file
// named by MARLOW_SESSION_STORE_FILE, or the fallback file because no Secret Service answers (a
// readable copy of the session on disk, which they should know of). Empty for the keyring.
std::string kept_sentence(const Location& where);

// Writes the whole record. Errors: "session encode: {}", "keyring write refused: {}",
// "session dir: {}", "session write: {}".
core::Status save_to(const Location& where, const StoredSession& s);
// The usable session, or nothing (not paired, unreadable, another version, a refused origin).
std::optional<StoredSession> load_from(const Location& where);
// Removes the stored session (and the fallback file), ends any pending pairing and moves the
// generation so a refresh in flight keeps nothing. Never fails.
void forget_in(const Location& where);

// The "exp" claim of a token, read without verifying it: a whole signed 64-bit number or nothing.
std::optional<std::int64_t> jwt_exp(std::string_view token);
// Whole seconds since the epoch; 0 for a clock before it.
std::int64_t now_s();

// a + b and a - b held at the ends of the signed 64-bit range.
std::int64_t add_saturating(std::int64_t a, std::int64_t b);
std::int64_t sub_saturating(std::int64_t a, std::int64_t b);

// The pairing started and not yet ended. `ticket` tells one start from any other.
struct Pending {
  std::string session_id;
  std::string api_base;
  std::int64_t started_at = 0;
  std::int64_t expires_at = 0;
  std::uint64_t ticket = 0;
};

// Orders the writes of the store: a forget, a refresh's write-back, a pairing's save and the
// adoption of an old file. Never held across a network call. Lock order: STORE_WRITE before the
// pending pairing's lock; load_from may take it, so it is never called with STORE_WRITE held.
extern std::mutex STORE_WRITE;
// Moves on every forget and every pairing's save; a refresh keeps its token only if it has not.
extern std::atomic<std::uint64_t> SESSION_GEN;
// A copy of the pending pairing, if any.
std::optional<Pending> pending();
namespace detail {
// Records a new pending pairing, replacing any, and answers its ticket.
std::uint64_t put_pending(Pending p);
// Whether the pending pairing is still the one with this ticket.
bool pending_is(std::uint64_t ticket);
// Ends the pending pairing: any, or only the one with this ticket.
void end_pending(std::optional<std::uint64_t> ticket);
}  // namespace detail

// ---- Pairing ------------------------------------------------------------------------------

struct WhoAmI {
  bool paired = false;
  std::string email;
  std::string name;
  std::int64_t account_id = 0;
  std::int64_t expires_at = 0;
  std::int64_t expires_in_s = 0;
  bool expired = false;
  std::string api_base;
  std::string kept;  // kept_sentence of the store in use

  core::Json to_json() const;
  static WhoAmI of(const StoredSession& s, std::int64_t now);
};

// What one poll answer of the backend says.
struct PollOutcome {
  enum class Kind { Pending, Refused, Approved } kind = Kind::Pending;
  std::string message;          // Refused
  std::string access, refresh;  // Approved
  Account account;
};
PollOutcome read_poll(std::uint16_t status, std::string_view body);

// How a pairing hands the approval link to the person's browser: the openable-link check and
// the opener, both answering a sentence on refusal.
struct Browser {
  std::function<core::Status(std::string_view)> check;
  std::function<core::Status(std::string_view)> open;
};

// The page's commands. Each answers compact JSON text or rejects with one sentence.
core::Result<std::string> session_pair_start(const Browser& browser);
core::Result<std::string> session_pair_poll();
std::string session_pair_cancel();

// ---- Bearer calls, relayed calls, account state -------------------------------------------

// The access token for one call, refreshed first when it ends within REFRESH_MARGIN_S.
inline constexpr std::int64_t REFRESH_MARGIN_S = 43200;
// Whether an access token ending at `access_exp` is refreshed before use at `now`.
bool refresh_due(std::int64_t access_exp, std::int64_t now);
std::optional<std::string> bearer();

core::Result<std::string> session_api_post(const std::string& route, const std::string& body);
core::Result<std::string> session_verify();
std::string who_am_i();
std::string session_sign_out();

// The web app in `window_label` says whether it is signed in. True when it went from signed in
// to signed out in the main window: the paired session is then forgotten, on the blocking pool
// when `forget` is not given (tests pass their own to wait for it).
bool note_web_session(const std::string& window_label, bool signed_in,
                      const std::function<void(std::function<void()>)>& run_forget = {});

}  // namespace marlow::session
