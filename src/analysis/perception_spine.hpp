// The analysis spine's storage: how one analyzer result over one source file is named (the cache
// key with its strict parameter alphabet), where it lives (one {"k","v"} file per key under
// <cache>/kv/<namespace>/), what a stored record holds, how a source file is identified (its
// SHA-256, memoised by canonical path, size and modification time), each analyzer's current
// version, the 16-character payload address and the timing-calibration table. Takes no lock and
// starts nothing; files are replaced whole through cache::atomic_write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::perception_spine {

namespace fs = std::filesystem;

inline constexpr std::uint32_t SPINE_FORMAT = 1;
inline constexpr std::string_view RECORDS_NAMESPACE = "perception";
inline constexpr std::string_view MEMO_NAMESPACE = "perception-src";
// Longest parameter key or value, in bytes.
inline constexpr std::size_t PARAM_MAX_BYTES = 256;

using Params = std::map<std::string, std::string>;

struct AnalyzerRecord {
  std::uint32_t spine = SPINE_FORMAT;
  std::string source_sha256;
  std::string analyzer;
  std::string version;
  Params params;
  std::uint64_t produced_at_ms = 0;
  std::uint64_t compute_ms = 0;
  std::string payload;

  core::Json to_json() const;
  // All eight members required (others ignored), or the eight-element array form. The source
  // hash is lower-cased: keys are built from lower-case hashes, and an upper-case one would never
  // be found again.
  static core::Result<AnalyzerRecord> from_json(const core::Json& j);
  bool operator==(const AnalyzerRecord&) const = default;
};

// The parameter text: the map as compact JSON, keys in byte order, nothing escaped (the alphabet
// needs no escaping); or the refusal "spine: illegal param key {:?}" / "spine: illegal param
// value for {}".
core::Result<std::string> param_text(const Params& params);
// "v1|<source sha>|<analyzer>|<version>|<sha-256 of the parameter text>".
core::Result<std::string> entry_key(std::string_view source_sha, std::string_view analyzer, std::string_view version,
                                    const Params& params);

// <root>/kv/<safe namespace>/<sha-256 of the key>.json. Creates nothing.
fs::path entry_path(const fs::path& root, std::string_view ns, std::string_view key);
// The stored value; nothing when the file is missing or does not read. Never an error.
std::optional<std::string> kv_read(const fs::path& root, std::string_view ns, std::string_view key);
core::Status kv_write(const fs::path& root, std::string_view ns, std::string_view key, std::string_view value);

// The version of a known analyzer (names compared exactly); nothing for any other name.
std::optional<std::string> analyzer_version(std::string_view analyzer);

// ("v1|<canonical path>|<size>|<mtime ns>", size), or "stat {path}: {reason}".
core::Result<std::pair<std::string, std::uint64_t>> source_memo_key(const fs::path& source);
// A memo of 64 hexadecimal digits, lower-cased; nothing otherwise.
std::optional<std::string> source_memo(const fs::path& root, std::string_view memo_key);
// (lower-case SHA-256 of the file, size); hashed only when no valid memo exists, then memoised.
core::Result<std::pair<std::string, std::uint64_t>> source_sha(const fs::path& root, const fs::path& source);
// The memo for the file as it is now; never reads the file's bytes, never writes.
std::optional<std::string> source_sha_memoised(const fs::path& root, const fs::path& source);

// The first 16 lower-case hexadecimal digits of the text's SHA-256.
std::string transcript_address(std::string_view text);

// The timing-calibration table that travels with every analysis document; parsed afresh on
// each call from the document compiled into the program.
core::Json grid_calibration();
// The same from any text, for the parse-failure answer.
core::Json grid_calibration_from(std::string_view text);

}  // namespace marlow::perception_spine
