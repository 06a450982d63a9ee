// The export ledger and where exports go. The ledger, exports.json in <data>/exports, lists what
// the program's exports wrote (the newest 100) and remembers the folder last chosen in the Save
// panel. This module also owns the one-shot destination tokens that carry a place the page chose
// to the export that follows, the Save panel, the safe-name and free-name rules and the default
// export folder, and the three page commands around them (export_destination, export_list,
// export_reveal), granted to the studio window's local pages.
//
// The ledger is rewritten whole through cache::atomic_write under WRITE_LOCK; readers take no
// lock and see the previous or the next document, never a part. A ledger that cannot be read is
// the empty ledger; before the next rewrite replaces it, it is kept beside it as
// exports.json.damaged-<ms>. Nothing below the data folder is reached through a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/webshell.hpp"

namespace marlow::exports {

namespace fs = std::filesystem;

inline constexpr const char* LOG_TARGET = "marlow_desktop_lib";
inline constexpr const char* LEDGER_FILE = "exports.json";
inline constexpr const char* FOLDER = "exports";
// Records kept: the oldest go once a record would make more.
inline constexpr std::size_t KEEP = 100;
// Tokens outstanding beyond this many empty the table at the next mint.
inline constexpr std::size_t TOKEN_LIMIT = 32;
// The largest ledger read back. A hundred records with long paths and sidecar lists stay far
// below it; anything larger is not a ledger this program wrote.
inline constexpr std::size_t READ_CAP_BYTES = 8u << 20;
// The longest file name the file systems take, in bytes.
inline constexpr std::size_t NAME_MAX_BYTES = 255;
// How much of a suggested name or extension the name rules look at.
inline constexpr std::size_t SUGGESTION_CAP_BYTES = 64u << 10;

inline constexpr const char* FALLBACK_STEM = "Fenwick_Export";
inline constexpr const char* NO_DOWNLOADS = "Could not locate the Downloads directory";
inline constexpr const char* TOKEN_GONE =
    "that save destination is no longer available. Press Export again and choose where to save.";
inline constexpr const char* PANEL_MESSAGE = "Where should this export go?";
inline constexpr const char* PANEL_UNANSWERED = "the Save panel closed without answering";
inline constexpr const char* NO_LEDGER = "the exports list is not available in this build";
inline constexpr const char* NOT_LISTED = "that export is not in the list any more";

// One recorded export, members in the ledger's key order.
struct Entry {
  std::string id;    // 16 lowercase hex digits
  std::string kind;  // the command that exported
  std::string name;  // the file name (the whole path when it has none)
  std::string path;  // the full path (invalid UTF-8 replaced)
  std::string dir;   // the parent folder; "" when there is none
  std::uint64_t bytes = 0;
  std::uint64_t at_ms = 0;
  std::optional<std::string> engine;
  std::optional<double> duration_s;
  std::vector<std::string> sidecars;
  bool chosen = false;  // the path came from a destination token
};

// The ledger format every rewrite stores.
inline constexpr std::uint32_t LEDGER_VERSION = 1;

struct Ledger {
  std::uint32_t v = 0;  // as read; 0 for a new or unreadable ledger
  std::optional<std::string> last_dir;
  std::vector<Entry> entries;  // oldest first
};

// The ledger as written: two-space indentation, keys in declaration order, no final newline.
std::string encode(const Ledger& ledger);
// The ledger of a text, or nothing when the text is not a valid ledger: an object (or an array of
// its three fields) whose known keys have their types, each entry an object (or an array of its
// eleven fields) with every required key; unknown keys are skipped, a key twice in one object is
// invalid.
std::optional<Ledger> decode(std::string_view text);

// Sets the ledger folder from the application data folder; without one logs
// "[exports] no app data dir (...); the exports list is disabled" and disables the ledger.
// The program calls it once at start-up; tests call it again under each home.
void init();
// The ledger folder; nothing while the ledger is disabled.
std::optional<fs::path> root();

// The ledger of exports.json in a folder; the empty ledger when it is missing, unreadable (a
// FIFO, a folder, a link, too large, too deep) or invalid. Never fails, never blocks.
Ledger read_at(const fs::path& folder);
// Creates the folder when missing and replaces exports.json whole. Errors: "exports dir: ...",
// "exports encode: ...", "exports write: ...".
core::Status write_at(const fs::path& folder, const Ledger& ledger);

// Serialises every rewrite of the ledger.
extern std::mutex WRITE_LOCK;

// Appends one record (dropping the oldest beyond KEEP). Without a ledger folder nothing happens;
// a write failure is only logged. A duration that is not finite is left out.
void record(std::string_view kind, const fs::path& path, std::optional<std::string> engine,
            std::optional<double> duration_s, bool chosen);
// The same into a given folder (what record does with the ledger folder).
void record_at(const fs::path& folder, std::string_view kind, const fs::path& path, std::optional<std::string> engine,
               std::optional<double> duration_s, bool chosen);
// Stores the folder as last_dir.
void remember_dir(const fs::path& folder);
// Adds the names of the given files (existing regular files only) to the newest record of
// export_path, each once.
void attach_sidecars(const fs::path& export_path, const std::vector<std::string>& sidecar_paths);

// 16 lowercase hex digits of a random 64-bit number (OpenSSL's generator).
std::string new_id();

// What a token stands for: the path, and whether the user confirmed exactly this path in the
// Save panel (only then may an export replace a file already there).
struct Destination {
  fs::path path;
  bool confirmed = false;
};
// A one-shot token (32 lowercase hex digits) for a path. A table holding more than TOKEN_LIMIT
// tokens is emptied first.
std::string mint(const fs::path& path, bool confirmed);
// Redeems a token once: nothing for no token or a blank one; TOKEN_GONE for a token not in the
// table. The token is compared exactly, untrimmed.
core::Result<std::optional<Destination>> take(const std::optional<std::string>& token);
// Tokens outstanding (tests).
std::size_t outstanding();

// A file name from a suggested name and an extension: the last path segment, control characters
// removed, leading dots removed, white space trimmed, FALLBACK_STEM when nothing is left, the
// extension appended after a dot unless the name already ends with it (ASCII case aside). The
// extension loses leading dots, separators and control characters. The result fits in
// NAME_MAX_BYTES: the stem is cut on a character boundary, the extension kept. Of a longer
// suggestion only its last SUGGESTION_CAP_BYTES count, of a longer extension its first.
std::string safe_name(std::string_view suggested, std::string_view ext);
// The folder joined with the name when nothing is there (a dangling link counts as something);
// else "stem (n).ext" for the first free n in 1..999; else "stem-<seconds>.ext" unchecked. Every
// candidate name fits in NAME_MAX_BYTES.
fs::path non_colliding(const fs::path& folder, std::string_view name);
// last_dir while that folder exists, else the user's Downloads folder; NO_DOWNLOADS without one.
core::Result<fs::path> default_dir();

// Shows the Save panel (over the window `parent_label`) and waits for it: the chosen path,
// nothing when the user cancelled, or PANEL_UNANSWERED. Never call it on the main thread.
core::Result<std::optional<fs::path>> save_panel(platform::Webshell& shell, const std::string& parent_label,
                                                 std::string_view message, const fs::path& folder,
                                                 std::string_view name);

// The commands. Both texts are compact JSON with keys in alphabetical order.
core::Result<std::string> export_destination(platform::Webshell& shell, const core::Caller& caller,
                                             const std::string& mode, const std::string& suggested_name,
                                             const std::string& ext);
std::string export_list();
core::Result<bool> export_reveal(platform::Webshell& shell, const std::string& id);

}  // namespace marlow::exports
