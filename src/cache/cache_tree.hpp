// The cache root's content-addressed store and its upkeep. Store: one blob folder per SHA-256
// of a source's bytes, aliases from page keys and address identities to blobs, the older
// per-key layout taken over on demand and once at launch. Upkeep: measuring by class against a
// ceiling, the sweep that reaps abandoned writes and evicts least recently used entries (use is
// recorded by modification times only), clearing, and the commands `cache_enforce_limit` and
// `cache_clear`. Keeps nothing in memory between calls.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::cache_tree {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- store

struct Alias {
  std::string digest;
  std::string ext;
  std::optional<std::string> key;
  std::optional<std::string> url_id;

  // Compact, members in the order digest, ext, key, url_id; absent ones left out.
  std::string to_text() const;
  bool operator==(const Alias&) const = default;
};

enum class Via { Key, Url, Legacy };
std::string_view via_name(Via via);  // "key", "url", "legacy"

struct Resolved {
  fs::path path;
  std::string digest;
  std::uint64_t bytes = 0;
  Via via = Via::Key;
};

struct Adopted {
  fs::path blob_file;
  bool fresh = false;  // this call put the content into the store
};

struct MigrationReport {
  std::uint64_t scanned = 0;
  std::uint64_t moved = 0;
  std::uint64_t folded = 0;
  std::uint64_t bytes_seen = 0;
  std::uint64_t bytes_moved = 0;
  std::uint64_t bytes_folded = 0;
  bool already_done = false;
};

inline constexpr std::string_view MIGRATION_MARKER = ".migrated-v1";

fs::path blob_dir(const fs::path& root, std::string_view digest);
fs::path blob_file(const fs::path& root, std::string_view digest, std::string_view ext);

// 64 lower-case hex digits of the file's SHA-256. Errors "open {}: {}" / "read {}: {}".
core::Result<std::string> sha256_file(const fs::path& file);

// Puts a finished file into the store under its digest. When the content is already there the
// finished file is dropped. A rename moves it into place; across volumes it is copied under a
// temporary name in the blob folder and renamed, so a partial copy is never taken for content.
core::Result<Adopted> adopt_file(const fs::path& root, const fs::path& finished, std::string_view digest,
                                 std::string_view ext);

// scheme "://" host [":" port other than the default] path; an address that does not parse is
// its own identity.
std::string url_identity(std::string_view address);

fs::path key_alias_path(const fs::path& root, std::string_view key);
fs::path url_alias_path(const fs::path& root, std::string_view address);

core::Status write_alias(const fs::path& path, const Alias& alias);
// Nothing when the file is missing, unreadable or not an alias.
std::optional<Alias> read_alias(const fs::path& path);
// Writes the key alias, then the URL alias.
core::Status record(const fs::path& root, std::string_view key, std::string_view address, std::string_view digest,
                    std::string_view ext);
// Finds the blob of a key or address, marks it used, repairs a missing key alias from the URL
// alias and drops aliases whose blob is gone.
std::optional<Resolved> resolve(const fs::path& root, std::string_view key, std::string_view address);

// (file, ext) of the first non-empty "source.*" file of a folder of the older layout.
std::optional<std::pair<fs::path, std::string>> legacy_source_file(const fs::path& legacy_dir);
// Moves derived "peaks-*.json" files that the destination does not have yet.
void move_derived(const fs::path& from, const fs::path& to);
// Takes over the older layout's folder of this key, when there is one.
std::optional<Resolved> adopt_legacy(const fs::path& root, std::string_view key, std::string_view address);
// Moves the whole older layout into the store, once per cache root. Never fails.
MigrationReport migrate_once(const fs::path& root);

// ---------------------------------------------------------------- upkeep

enum class Class { Sources = 0, Bakes = 1, Videos = 2, KvDerived = 3, Protected = 4 };
inline constexpr std::array<Class, 5> CLASSES = {Class::Sources, Class::Bakes, Class::Videos, Class::KvDerived,
                                                 Class::Protected};
std::string_view class_name(Class c);

inline constexpr std::uint64_t CEILING_MIN_BYTES = 268'435'456;    // 256 MiB
inline constexpr std::uint64_t CEILING_MAX_BYTES = 5'368'709'120;  // 5 GiB, also the default
// Temporary files and downloads in flight this old are abandoned; no write lasts that long.
inline constexpr std::int64_t ABANDONED_AFTER_SECONDS = 21'600;

// Key-value namespaces of the cache whose files are never evicted.
inline constexpr std::array<std::string_view, 7> PROTECTED_NAMESPACES = {
    "crash", "consent", "trimhall", "perception", "web-journal", "studio-prefs", "studio-session"};
// Namespaces that clearing keeps: the analysis records ("perception") may go.
inline constexpr std::array<std::string_view, 6> CLEAR_KEEPS_NAMESPACES = {
    "crash", "consent", "trimhall", "web-journal", "studio-prefs", "studio-session"};

// The share of the ceiling a class may hold, cut toward zero.
std::uint64_t class_budget(Class c, std::uint64_t ceiling);
// The ceiling in force for a value asked for (none: the default).
std::uint64_t clamp_ceiling(std::optional<std::uint64_t> asked);

// A modification time; the zero time stands for "none".
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  auto operator<=>(const FileTime&) const = default;
};
FileTime now_time();
// Whole seconds from `mtime` to `now` reach the limit; a time in the future is never old.
bool is_abandoned(FileTime mtime, FileTime now);

struct Entry {
  fs::path path;
  FileTime mtime;
  std::uint64_t bytes = 0;
  bool is_dir = false;
  bool busy = false;
  Class cls = Class::Sources;
};

struct ClassLine {
  std::string cls;
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  std::uint64_t ceiling_bytes = 0;
  bool is_protected = false;

  core::Json to_json() const;
  bool operator==(const ClassLine&) const = default;
};

// The rows as a JSON array, in their order.
core::Json class_lines_json(const std::vector<ClassLine>& rows);

struct EnforceReport {
  std::uint64_t evicted_entries = 0;
  std::uint64_t freed_bytes = 0;
  std::uint64_t remaining_bytes = 0;
  std::uint64_t protected_bytes = 0;
  std::uint64_t ceiling_bytes = 0;
  std::optional<std::uint64_t> requested_bytes;
  bool clamped = false;
  std::vector<ClassLine> classes;

  core::Json to_json() const;
};

struct ClearReport {
  std::uint64_t freed_bytes = 0;
  std::uint64_t kept_bytes = 0;
  std::vector<std::string> kept_namespaces;

  core::Json to_json() const;
};

// Size and newest modification time of a tree, ".tmp" entries left out with all below them.
// Links are never walked.
std::pair<std::uint64_t, FileTime> dir_size_and_mtime(const fs::path& folder);

// One pass over a cache root: the totals of every item (links count by their own size), the
// entries of each class, and with a sweep time the abandoned writes and downloads removed on
// the way. Nothing is reached through a link; a sweep removes links where folders belong.
struct Census {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::vector<Entry> entries;
  std::uint64_t reaped_bytes = 0;
  std::uint64_t stray_entries = 0;  // links in place of entry folders, removed by the sweep
  std::uint64_t stray_bytes = 0;

  std::vector<ClassLine> classes(std::uint64_t ceiling) const;
};
Census survey(const fs::path& root, std::optional<FileTime> sweep_now);

std::vector<ClassLine> measure_against(const fs::path& root, std::uint64_t ceiling);
// Removes an entry (never a protected one) found below the root without crossing a link.
bool remove_entry(const fs::path& root, const Entry& entry);

EnforceReport enforce(const fs::path& root, std::optional<std::uint64_t> asked);
EnforceReport enforce(const fs::path& root, std::optional<std::uint64_t> asked, FileTime now);
ClearReport clear(const fs::path& root);

// Starts a sweep against the default ceiling on the blocking pool, when the cache root exists.
void enforce_after_pass(const fs::path& data_dir);
// The launch cache pass: migration, then a sweep; only logs. Nothing when there is no cache.
void launch_cache_pass(const fs::path& data_dir);

// Bodies of the commands (run them on the blocking pool).
core::Result<EnforceReport> cache_enforce_limit(const fs::path& data_dir, std::optional<std::uint64_t> max_bytes);
core::Result<ClearReport> cache_clear(const fs::path& data_dir);

// The page commands, as the command table binds them.
namespace command {
core::Result<EnforceReport> cache_enforce_limit(std::optional<std::uint64_t> max_bytes);
core::Result<ClearReport> cache_clear();
}  // namespace command

}  // namespace marlow::cache_tree
