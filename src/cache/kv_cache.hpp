// The pages' key-value store: small texts in namespaces, one file {"k","v"} per key under
// <data>/kv/<namespace>/<hash_key(key)>.json, outside the cache root so that the cache's ceiling
// and clearing never touch it. Owns the five `kv_*` command bodies, the web journal's cap and
// the launch move of page namespaces out of the cache. The files are the store; the only state
// in memory is the queue of writes not landed yet (Writer).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/later.hpp"
#include "core/result.hpp"

namespace marlow::kv_cache {

namespace fs = std::filesystem;

inline constexpr std::string_view JOURNAL_NAMESPACE = "web-journal";
// The editor's journal may hold this many bytes of files; other namespaces have no cap.
inline constexpr std::uint64_t JOURNAL_CAP_BYTES = 64ull * 1024 * 1024;
inline constexpr std::size_t NAMESPACE_MAX_CHARS = 48;
// One value holds at most this many bytes (a whole Studio session); a larger one is refused.
inline constexpr std::uint64_t VALUE_MAX_BYTES = 64ull * 1024 * 1024;
// Values handed to the writer and not yet on disk; past this a put is refused, not queued.
inline constexpr std::uint64_t WAITING_MAX_BYTES = 4 * VALUE_MAX_BYTES;
// The writes one `kv_write_all` may carry (a Studio session has at most 20000 parts).
inline constexpr std::size_t WRITES_MAX = 32768;

// Keeps A-Z, a-z, 0-9, "-" and "_" (at most 48 of them); "default" when none is left.
std::string safe_namespace(std::string_view ns);

struct KvEntry {
  std::string k;
  std::string v;

  core::Json to_json() const;
  bool operator==(const KvEntry&) const = default;
};

// The entry reader: an object with string members "k" and "v" (others ignored, a repeated one
// refused) or a two-element array [k, v]. The error is the reader's message.
core::Result<KvEntry> parse_entry(std::string_view bytes);
// The entry writer: compact {"k":..,"v":..}.
std::string entry_text(const KvEntry& entry);

fs::path kv_root_path(const fs::path& data_dir);
core::Result<fs::path> kv_root(const fs::path& data_dir);
fs::path entry_path(const fs::path& root, std::string_view ns, std::string_view key);
// The entry file under the current user's store; nothing without a data folder. Creates nothing.
std::optional<fs::path> entry_file(std::string_view ns, std::string_view key);

// Bodies of four of the commands, on the calling thread.
core::Result<std::vector<KvEntry>> kv_get_all(const fs::path& data_dir, std::string_view ns);
core::Result<std::optional<std::string>> kv_get(const fs::path& data_dir, std::string_view ns, std::string_view key);
core::Status kv_put(const fs::path& data_dir, std::string_view ns, std::string_view key, std::string_view value);
core::Status kv_delete(const fs::path& data_dir, std::string_view ns, std::string_view key);

// The store's writes, off the thread that dispatches page commands: one worker takes puts and
// deletes in the order they were handed over and answers each once it is on disk (one flush of
// the file, one of its folder). Until a write lands, reads of its key answer what it will leave,
// so a page reads its own writes; a read of any other key never waits for it. What waits is
// bounded (WAITING_MAX_BYTES). Dropping the writer stops it taking work; what it took is written,
// also at a quit (the program waits for it).
class Writer {
 public:
  // One write of `write_all`: a value to put, or none to delete the key.
  struct Write {
    std::string key;
    std::optional<std::string> value;
  };
  // Runs on the worker before each write with the namespace and key (tests hold a write here).
  using BeforeWrite = std::function<void(const std::string& ns, const std::string& key)>;
  explicit Writer(BeforeWrite before_write = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  core::Later<core::Status> put(const fs::path& data_dir, std::string ns, std::string key, std::string value);
  core::Later<core::Status> remove(const fs::path& data_dir, std::string ns, std::string key);
  // Several writes of one namespace taken at once, all or none (refused whole when they would pass
  // what may wait), queued together and written in their order; the first that fails stops the
  // ones after it, which are never written. Answers once the last is on disk, or with the failure.
  core::Later<core::Status> write_all(const fs::path& data_dir, const std::string& ns, std::vector<Write> writes);
  core::Result<std::optional<std::string>> get(const fs::path& data_dir, std::string_view ns,
                                               std::string_view key) const;
  core::Result<std::vector<KvEntry>> get_all(const fs::path& data_dir, std::string_view ns) const;
  // Bytes of values handed over and not yet written.
  std::uint64_t waiting_bytes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The page commands, as the command table binds them: the current user's store, the arguments,
// the program's one writer. Puts and deletes answer once they are on disk.
namespace command {
core::Result<std::vector<KvEntry>> kv_get_all(const std::string& ns);
core::Result<std::optional<std::string>> kv_get(const std::string& ns, const std::string& key);
core::Later<core::Status> kv_put(std::string ns, std::string key, std::string value);
core::Later<core::Status> kv_delete(std::string ns, std::string key);
// `writes`: [[key, value], ...], a null value deleting its key; see Writer::write_all.
core::Later<core::Status> kv_write_all(std::string ns, const core::Json& writes);
// Holds every write of the program's writer this long before it is made, as a slow disk would
// (end-to-end tests of a save that cannot land in time).
void hold_writes_for_tests(std::chrono::milliseconds each);
}  // namespace command

// Moves the pages' namespaces that older builds kept in <cache>/kv into the store, at set-up,
// before any page can call the store. The analysis spine's namespaces stay in the cache.
void migrate_out_of_cache(const fs::path& data_dir);

}  // namespace marlow::kv_cache
