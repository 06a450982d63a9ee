// Window titles of the product surfaces (the rule that composes "Marlow · {surface} · {project}"
// and the page command that retitles the calling window), and the diagnostics panel's snapshot:
// what this build is, its switches, the cache, the crash log, the sound target and its traffic,
// the paired account and the editor page's last two reports. The snapshot only reads; each of
// its lines stands alone and falls back to its own defaults when its source cannot be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/build_id.hpp"
#include "core/caller.hpp"
#include "account/session.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/webshell.hpp"
#include "studio/sound_target.hpp"

namespace marlow::diagnostics {

// Project names longer than this many characters (Unicode scalar values) are shortened.
inline constexpr std::size_t TITLE_PROJECT_MAX_CHARS = 48;

// "Marlow · " and the surface, then " · " and the project name with its white space collapsed
// and at most 48 characters (47 and "…" when longer). Pure.
std::string window_title(std::string_view surface, std::optional<std::string_view> project);

// "Editor", "Studio", "Trimhall" for the product windows; nothing for any other label.
std::optional<std::string_view> surface_of(std::string_view window_label);

// The page command: retitles the calling window for its surface and the given project.
core::Status surface_title_set(platform::Webshell& shell, const core::Caller& caller,
                               std::optional<std::string> project);

// The diagnostics window's copy of what the editor page last reported: its handshake line and
// its bind report, each replaced by the next. Empty at launch.
void record_handshake(const std::string& line);
void record_bind_report(const std::string& line);
std::optional<std::string> last_handshake();
std::optional<std::string> last_bind_report();

// ---- The snapshot -------------------------------------------------------------------------

// The cache ceiling the panel measures against: 5 GiB.
inline constexpr std::uint64_t CEILING_BYTES = 5'368'709'120;

// 1023 B, 1.00 KB, 10.0 KB, ... up to TB (larger values stay in TB).
std::string human_bytes(std::uint64_t bytes);

struct FlagRow {
  std::string name;
  bool value = false;
  bool fallback = false;  // "default"
  bool set = false;       // set, valid UTF-8 and not blank
  std::string effect;

  // Adds "set" from the environment as it is now.
  static FlagRow row(std::string name, bool fallback, std::string effect, bool value);
  core::Json to_json() const;
};
std::vector<FlagRow> flag_rows();
// The updates row: on only with a channel and an update key the updater can use.
FlagRow update_row(const std::optional<std::string>& channel, std::string_view update_key);

struct CacheLine {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::string root;
  core::Json classes = core::Json::array();
  std::uint64_t protected_bytes = 0;

  core::Json to_json() const;
};
// The cache below the root, or the unavailable line with the reason.
CacheLine cache_line(const core::Result<std::filesystem::path>& root);

struct CrashLogLine {
  std::optional<bool> enabled;
  std::uint64_t entries = 0;
  std::string path;

  core::Json to_json() const;
};
// From the key-value store of the given data folder (nothing: the data folder is unavailable).
CrashLogLine crash_log_line(const std::optional<std::filesystem::path>& data_dir);

struct AccountState {
  bool paired = false;
  std::string summary;
  std::string detail;
  std::int64_t expires_at = 0;
  std::int64_t expires_in_s = 0;
  bool expired = false;
  std::string api_base;
  std::string kept;  // session::kept_sentence of the store in use (empty: the keyring)

  core::Json to_json() const;
};
// The paired session at `now` (whole seconds since the epoch); the backend origin or its refusal
// when there is none.
AccountState account_state(const std::optional<session::StoredSession>& stored, std::int64_t now,
                           const core::Result<std::string>& api_base);

// Where sound calls go: the origin and the label of where it came from.
using SoundTarget = studio::Target;
struct SoundLine {
  std::optional<SoundTarget> target;
  std::string detail;
  core::Json egress;

  core::Json to_json() const;
};
// The target (or its refusal), the paired session if any, and the ledger's traffic report.
SoundLine sound_line(const core::Result<SoundTarget>& target, const std::optional<session::StoredSession>& stored,
                     const core::Json& traffic_report);

// "version", "commit", "dirty", "environment" and "target" of a build identity ("unstamped" for
// an empty environment or target), in that order.
core::Json identity_members(const build_id::BuildId& id);

// "~/" and the rest when the log file lies under HOME, else the whole path.
std::string log_file_text(const std::filesystem::path& file);

// The whole snapshot, read now. Never fails.
core::Json snapshot();
// The command `diagnostics_snapshot`: the snapshot, its folder walks on the blocking pool.
core::Json diagnostics_snapshot();

}  // namespace marlow::diagnostics
