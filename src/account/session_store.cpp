// The stored session: its record, where it is kept (the Secret Service, or a 0600 file), how it
// is written, read and forgotten, the token expiry reader and the clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "account/session.hpp"
#include "cache/cache.hpp"
#include "core/file_io.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/desktop/secrets.hpp"

namespace marlow::session {

// Writes, reads and forgets the paired session as one JSON record, in the keyring or in a private
// file. backend() picks the place as a Location, which save_to, load_from and forget_in then
// follow. STORE_WRITE guards changes to the record: save_to does not take it, so its callers hold
// it, while load_from and forget_in lock it themselves and must be entered without it. SESSION_GEN
// lets slow work notice that the session changed meanwhile. A pairing under way lives only in
// memory, in PENDING_SLOT under its own lock.
std::mutex STORE_WRITE;
// Bumped while STORE_WRITE is held; a reader compares it again under that lock before it saves.
std::atomic<std::uint64_t> SESSION_GEN{0};

namespace {

namespace fs = std::filesystem;

std::mutex PENDING_LOCK;
// Holds one pairing at most: starting another replaces it.
std::optional<Pending> PENDING_SLOT;

// Store, lookup and clear all use this one set as the item's key. Changing a value would leave
// sessions already stored out of reach.
const platform::secrets::Attributes& item_attributes() {
  static const platform::secrets::Attributes a = {{"service", APP_ID}, {"account", KEYRING_ACCOUNT}};
  return a;
}

// What the keyring's own window shows for the item.
constexpr const char* ITEM_LABEL = "Marlow paired session";

std::string sys_error(int e) { return std::strerror(e); }

// Every missing folder of the chain, made 0700 (the umask may only narrow it).
core::Status make_folders(const fs::path& dir) {
  if (dir.empty()) return {};
  std::vector<fs::path> missing;
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    // lstat counts a link as present even when its target is gone, so no folder is made at that
    // name.
    if (::lstat(at.c_str(), &st) == 0) break;
    // Only ENOENT means missing; any other error, such as a denied search, stops the walk before
    // anything is made.
    if (errno != ENOENT) return core::err(fmt::format("{}: {}", at.string(), sys_error(errno)));
    missing.push_back(at);
    // The root is its own parent, so without this the loop would not end there.
    if (at == at.parent_path()) break;
  }
  // The walk collected the deepest folder first. For a/b/c with only a present the list is a/b/c,
  // a/b, and going backwards makes a/b before a/b/c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile: theirs to keep
      return core::err(fmt::format("{}: {}", it->string(), sys_error(errno)));
    }
    // Exactly 0700, whatever the umask took away: a folder we cannot write would fail the save.
    if (::chmod(it->c_str(), 0700) != 0) return core::err(fmt::format("{}: {}", it->string(), sys_error(errno)));
  }
  return {};
}

core::Status write_file(const fs::path& file, const std::string& text) {
  // A bare file name has an empty parent, which open_dir is given as the current folder.
  const fs::path parent = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..")
    return core::err(fmt::format("session write: no file name in {}", file.string()));
  if (auto made = make_folders(file.parent_path()); !made) return core::err("session dir: " + made.error());
  cache::DirFd dir = cache::open_dir(parent);
  if (!dir) return core::err(fmt::format("session dir: {}: {}", parent.string(), sys_error(errno)));
  // An exclusive 0600 temporary sibling (a link there is never followed), flushed, then renamed
  // over the name: a crash leaves the old record or the new one, and no wider file ever exists.
  if (auto w = cache::atomic_write_at(dir.get(), parent, name, text, {.sync_folder = true, .mode = 0600}); !w)
    return core::err("session write: " + w.error());
  struct stat st {};
  // The result is read back through the same folder handle, without following a link. The mask
  // 07777 also catches set-id and sticky bits; a record that cannot be brought to 0600 is removed
  // and not left readable.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      ((st.st_mode & 07777) != 0600 && ::fchmodat(dir.get(), name.c_str(), 0600, 0) != 0)) {
    // Kept now, because unlinkat may overwrite errno.
    const int e = errno;
    ::unlinkat(dir.get(), name.c_str(), 0);
    return core::err(fmt::format("session write: cannot make {} private: {}", file.string(), sys_error(e)));
  }
  return {};
}

// The file's text when it is a regular file (never through a link at its name) of a sane size.
std::optional<std::string> read_store_file(const fs::path& file) {
  if (file.empty()) return std::nullopt;
  const fs::path parent = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  cache::DirFd dir = cache::open_dir(parent);
  if (!dir) return std::nullopt;
  // Opened by name inside the folder handle, with the size capped at MAX_STORE_BYTES.
  auto text = core::read_regular_file_at(dir.get(), file.filename(), MAX_STORE_BYTES);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A record that may be used: it parses, it is version 1, and its origin passes the check.
std::optional<StoredSession> usable(std::string_view text) {
  auto s = StoredSession::from_json_text(text);
  if (!s || s->v != 1) return std::nullopt;
  // The record does not say which source allowed its origin, so the widest one is assumed;
  // otherwise a session paired with a sandbox backend would not load.
  if (!check_api_base(s->api_base, OriginSource::Environment)) return std::nullopt;
  return s;
}

template <typename T>
std::optional<T> member(const core::Json& o, const char* key);

template <>
std::optional<std::int64_t> member(const core::Json& o, const char* key) {
  // A missing member and one that does not read as an integer both come out empty, so callers need
  // a single fallback.
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  auto v = core::read_i64(*it);
  if (!v) return std::nullopt;
  return *v;
}

int b64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Base64url without padding, strictly: no "=", nothing outside the alphabet, no stray bits.
std::optional<std::string> b64url_decode_strict(std::string_view s) {
  // Each character carries 6 bits, so one left over after groups of four cannot fill a byte.
  // Remainders of two and three give one and two bytes.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = b64url_value(c);
    if (v < 0) return std::nullopt;
    // Old bits run off the top of acc harmlessly, as only the lowest few are still wanted. "e30"
    // has the values 30, 55 and 52: 18 bits, giving the two bytes "{}" and two zero bits over.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so that two different spellings cannot decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

core::Json Account::to_json() const {
  core::Json o = core::Json::object();
  o["id"] = id;
  o["email"] = email;
  o["name"] = name;
  return o;
}

// Never fails: anything missing or of the wrong type becomes an empty text or an id of 0.
Account Account::from_details(const core::Json& d) {
  Account a;
  if (!d.is_object()) return a;
  const auto text = [&d](const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->is_string() ? std::string(core::trim_unicode(it->get<std::string>())) : std::string();
  };
  const std::string first = text("first_name");
  const std::string last = text("last_name");
  // Trimmed again after joining, so that a missing first or last name leaves no space at the edge.
  a.name = std::string(core::trim_unicode(first + " " + last));
  a.email = text("email");
  a.id = member<std::int64_t>(d, "id").value_or(0);
  return a;
}

// The member names must stay in step with FIELDS in from_json_text, which reads this record back.
core::Json StoredSession::to_json() const {
  core::Json o = core::Json::object();
  o["v"] = v;
  o["api_base"] = api_base;
  o["access"] = access;
  o["refresh"] = refresh;
  o["access_exp"] = access_exp;
  o["refresh_exp"] = refresh_exp;
  o["paired_at"] = paired_at;
  o["account"] = account.to_json();
  return o;
}

// All or nothing: a record the field tables do not accept gives no session, never a half-filled
// one. The version and the origin are judged afterwards by usable().
std::optional<StoredSession> StoredSession::from_json_text(std::string_view text) {
  namespace rec = core::record;
  static const rec::Field<Account> ACCOUNT_FIELDS[] = {
      rec::field("id", &Account::id, rec::i64, true),
      rec::field("email", &Account::email, rec::text, true),
      rec::field("name", &Account::name, rec::text, true),
  };
  const auto read_account = [](const core::Json& v, Account& out) {
    return rec::read(v, ACCOUNT_FIELDS, out, rec::Shape{.what = "an account"});
  };
  static const rec::Field<StoredSession> FIELDS[] = {
      rec::field("v", &StoredSession::v, rec::u32, true),
      rec::field("api_base", &StoredSession::api_base, rec::text, true),
      rec::field("access", &StoredSession::access, rec::text, true),
      rec::field("refresh", &StoredSession::refresh, rec::text, true),
      rec::field("access_exp", &StoredSession::access_exp, rec::i64, true),
      rec::field("refresh_exp", &StoredSession::refresh_exp, rec::i64, true),
      rec::field("paired_at", &StoredSession::paired_at, rec::i64, true),
      rec::field("account", &StoredSession::account, read_account, true),
  };
  // A member written twice, at any depth, makes the record no session: which was meant is a guess.
  auto parsed = rec::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  StoredSession s;
  if (!rec::read(*parsed, FIELDS, s, rec::Shape{.what = "a session"})) return std::nullopt;
  return s;
}

// ---- where it is kept ---------------------------------------------------------------------

Location backend() {
  // A file named in the environment wins before the keyring is even asked for; a blank or badly
  // encoded value is ignored.
  if (const char* v = std::getenv("MARLOW_SESSION_STORE_FILE"); v && core::is_valid_utf8(v)) {
    const std::string_view trimmed = core::trim_unicode(v);
    if (!trimmed.empty()) return {Location::Kind::File, fs::path(std::string(trimmed))};
  }
  // Filled in for the keyring as well, since load_from adopts this file and save_to and forget_in
  // remove it. It stays empty when there is no data folder.
  fs::path fallback;
  if (auto data = core::app_data_dir()) fallback = *data / FALLBACK_FILE;
  if (platform::secrets::service_available()) return {Location::Kind::Keyring, fallback};
  static std::once_flag told;
  // backend() runs on nearly every session call, so the warning is given once per process.
  std::call_once(told, [&fallback] {
    core::log(LOG_TARGET, core::Level::Warn,
              "[session] no Secret Service answers on the session bus; the paired session is kept in {} (mode 0600)",
              fallback.string());
  });
  return {Location::Kind::File, fallback};
}

// Empty for the keyring, where there is nothing to explain.
std::string kept_sentence(const Location& where) {
  if (where.kind == Location::Kind::Keyring) return {};
  const std::string file = core::glance(core::to_valid_utf8(where.file.string()), 200);
  const char* env = std::getenv("MARLOW_SESSION_STORE_FILE");
  // The Location does not record why a file was chosen, so the variable is compared again, trimmed
  // the same way as in backend().
  if (env && !where.file.empty() && core::is_valid_utf8(env) && core::trim_unicode(env) == where.file.string())
    return fmt::format("The paired session is kept in {}, the file MARLOW_SESSION_STORE_FILE names.", file);
  if (where.file.empty())
    return "No keyring (Secret Service) answers on this desktop and there is no data folder, so no session can be "
           "kept.";
  return fmt::format(
      "No keyring (Secret Service) answers on this desktop, so the paired session is kept in {}, a file only you can "
      "read. Start a keyring (such as GNOME Keyring) to keep it there instead.",
      file);
}

core::Status save_to(const Location& where, const StoredSession& s) {
  std::string text;
  try {
    // The strict handler throws on text that is not valid UTF-8, so a token or name is never
    // stored in an altered form.
    text = s.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return core::err(fmt::format("session encode: {}", e.what()));
  }
  if (where.kind == Location::Kind::Keyring) {
    auto stored = platform::secrets::store(item_attributes(), ITEM_LABEL, text);
    if (!stored) return core::err(fmt::format("keyring write refused: {}", stored.error().text));
    // The keyring holds it now: a file an earlier launch left must not outlive it.
    if (!where.file.empty()) ::unlink(where.file.c_str());
    return {};
  }
  if (where.file.empty()) return core::err("session dir: no data folder for this user");
  return write_file(where.file, text);
}

// Empty covers both no record and one that cannot be used. In keyring mode it may also write, when
// it moves a file record over.
std::optional<StoredSession> load_from(const Location& where) {
  if (where.kind == Location::Kind::File) {
    auto text = read_store_file(where.file);
    if (!text) return std::nullopt;
    return usable(*text);
  }
  auto found = platform::secrets::lookup(item_attributes());
  // A failed lookup is not an empty keyring, so the file is not adopted on the strength of it.
  if (!found) return std::nullopt;
  if (*found) {
    if (!core::is_valid_utf8(**found)) return std::nullopt;
    return usable(**found);
  }
  // Nothing in the keyring: adopt the file a launch without a Secret Service left, once.
  std::lock_guard lock(STORE_WRITE);
  // Read under the lock, so a sign-out that has just removed the file cannot be undone by storing
  // an older reading of it.
  auto text = read_store_file(where.file);
  if (!text) return std::nullopt;
  auto s = usable(*text);
  if (!s) return std::nullopt;
  // The file goes only once the keyring has accepted its text. If the keyring refuses, the session
  // is still returned and the move is tried at the next load.
  if (platform::secrets::store(item_attributes(), ITEM_LABEL, *text)) {
    ::unlink(where.file.c_str());
    core::log(LOG_TARGET, core::Level::Info, "[session] the paired session moved from {} into the keyring",
              where.file.string());
  }
  return s;
}

void forget_in(const Location& where) {
  {
    std::lock_guard lock(STORE_WRITE);
    // Bumped before the record is removed and under the same lock, so a refresh still waiting on
    // the network cannot save the session back afterwards.
    SESSION_GEN.fetch_add(1, std::memory_order_seq_cst);
    if (where.kind == Location::Kind::Keyring) {
      if (auto cleared = platform::secrets::clear(item_attributes()); !cleared)
        core::log(LOG_TARGET, core::Level::Warn, "[session] the keyring did not remove the paired session: {}",
                  cleared.error().text);
    }
    // Removed in keyring mode too, or the next load would adopt the file and sign the user in
    // again.
    if (!where.file.empty()) ::unlink(where.file.c_str());
  }
  // Taken after STORE_WRITE has been released. session_pair_poll takes the two nested, STORE_WRITE
  // first, so the opposite nesting must not be introduced.
  std::lock_guard lock(PENDING_LOCK);
  PENDING_SLOT.reset();
}

// ---- pending pairing ----------------------------------------------------------------------

std::optional<Pending> pending() {
  // Hands out a copy, so the caller can wait on the network without the lock and ask pending_is
  // afterwards.
  std::lock_guard lock(PENDING_LOCK);
  return PENDING_SLOT;
}

namespace detail {

std::uint64_t put_pending(Pending p) {
  static std::atomic<std::uint64_t> next_ticket{0};
  // Tickets start at 1 and are not reused within a run, so an old poll cannot take a newer pairing
  // for its own.
  p.ticket = ++next_ticket;
  std::lock_guard lock(PENDING_LOCK);
  PENDING_SLOT = std::move(p);
  return PENDING_SLOT->ticket;
}

bool pending_is(std::uint64_t ticket) {
  std::lock_guard lock(PENDING_LOCK);
  return PENDING_SLOT && PENDING_SLOT->ticket == ticket;
}

void end_pending(std::optional<std::uint64_t> ticket) {
  std::lock_guard lock(PENDING_LOCK);
  // With a ticket only that pairing is ended, and a newer one survives; without one the slot is
  // cleared whatever it holds.
  if (!ticket || (PENDING_SLOT && PENDING_SLOT->ticket == *ticket)) PENDING_SLOT.reset();
}

}  // namespace detail

// ---- tokens and time ----------------------------------------------------------------------

std::optional<std::int64_t> jwt_exp(std::string_view token) {
  // Reads the middle part of header.payload.signature without checking the signature, so the
  // result only helps to time refreshes and the backend still judges the token.
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  if (const auto next = payload.find('.'); next != std::string_view::npos) payload = payload.substr(0, next);
  auto bytes = b64url_decode_strict(payload);
  if (!bytes) return std::nullopt;
  auto parsed = core::parse_json(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return member<std::int64_t>(*parsed, "exp");
}

std::int64_t now_s() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 reads as 0, so callers never see a negative time.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// An addition overflows only when both terms have the same sign, so the sign of b tells which end
// was passed: the maximum plus 600 stays the maximum.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Taking away a negative number can only overflow upwards, hence the test opposite to the one for
// adding. A token's expiry may be any 64-bit number, and the difference stays at the proper end.
std::int64_t sub_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace marlow::session
