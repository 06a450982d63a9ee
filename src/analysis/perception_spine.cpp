/*
 * Turns an analysis request into a stored file and back. The parameters are checked and written as
 * one fixed text, that text is hashed into the entry key, and the key is hashed again into the
 * file name that kv_read and kv_write share. The source hash inside the key comes from source_sha,
 * which looks in the same store, under its own namespace, before it reads the media file. Records
 * travel as JSON through to_json and from_json, and a stored value that cannot be read counts as
 * absent.
 */
#include "analysis/perception_spine.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "analysis/calibration_text.hpp"
#include "cache/cache.hpp"
#include "cache/kv_cache.hpp"
#include "core/file_io.hpp"
#include "core/hashing.hpp"
#include "core/text.hpp"

namespace marlow::perception_spine {
namespace {

using core::Json;

// A version is one part of entry_key, so a changed string here leads to new keys, and results
// stored under the old string are no longer found by them. The array size must match the list: a
// larger number would add blank pairs, and an empty analyzer name would then match one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> VERSIONS{{
    {"transcribe", "3"},
    {"prosody", "1"},
    {"semantics", "1"},
    {"audio_energy", "1"},
    {"camwatch", "1"},
    {"figurefollow", "1"},
    {"read", "3"},
    {"shots", "1"},
    {"lexicon", "1"},
    {"speakers", "1"},
    {"descriptions", "1"},
    {"pixelprobe", "1"},
    {"sonoprobe", "1"},
    {"picture_facts", "1"},
    {"motion_facts", "1"},
    {"conform_facts", "1"},
}};

// Far above any record (hours of transcript are megabytes); a file beyond it is not ours.
constexpr std::size_t MAX_RECORD_BYTES = 512u << 20;

// Plain ranges instead of isalnum keep the answer independent of the locale, and bytes outside
// ASCII fall through to false. Quote, backslash and control characters must stay out, because
// param_text pastes these strings between quotes as they are.
bool param_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '+' ||
         c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
}

// The limit is inclusive: 256 bytes pass and 257 do not. An empty string passes.
bool param_ok(std::string_view s) {
  if (s.size() > PARAM_MAX_BYTES) return false;
  for (char c : s)
    if (!param_char(c)) return false;
  return true;
}

// Either letter case passes, so source_memo lower-cases afterwards. The cast matters because
// isxdigit is undefined for negative char values.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string system_reason(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

core::Json AnalyzerRecord::to_json() const {
  Json p = Json::object();
  for (const auto& [k, v] : params) p[k] = v;  // std::map: sorted
  return Json{
      {"spine", spine},         {"source_sha256", source_sha256},   {"analyzer", analyzer},     {"version", version},
      {"params", std::move(p)}, {"produced_at_ms", produced_at_ms}, {"compute_ms", compute_ms}, {"payload", payload}};
}

// Both accepted shapes are first reduced to eight pointers in FIELDS order, so the numbers used
// below (4 for params, 7 for payload) are positions in that list and in the array form. Reordering
// FIELDS means changing them too.
core::Result<AnalyzerRecord> AnalyzerRecord::from_json(const core::Json& j) {
  static constexpr const char* FIELDS[] = {"spine",  "source_sha256",  "analyzer",   "version",
                                           "params", "produced_at_ms", "compute_ms", "payload"};
  // These point into j and own nothing.
  std::array<const Json*, 8> at{};
  if (j.is_array()) {
    if (j.size() != 8) return core::err(fmt::format("invalid length {}, expected a record", j.size()));
    for (std::size_t i = 0; i < 8; ++i) at[i] = &j[i];
  } else if (j.is_object()) {
    for (std::size_t i = 0; i < 8; ++i) {
      auto it = j.find(FIELDS[i]);
      if (it == j.end()) return core::err(fmt::format("missing field `{}`", FIELDS[i]));
      at[i] = &*it;
    }
  } else {
    return core::err(fmt::format("invalid type: {}, expected a record", core::describe(j)));
  }
  AnalyzerRecord r;
  auto spine = core::read_u64(*at[0]);
  // Checked before the narrowing cast, which would otherwise turn 4294967296 into 0.
  if (!spine || *spine > 0xFFFFFFFFull)
    return core::err("spine: " + (spine ? std::string("out of range") : spine.error()));
  r.spine = static_cast<std::uint32_t>(*spine);
  for (auto [i, field] : {std::pair{1, &r.source_sha256}, {2, &r.analyzer}, {3, &r.version}, {7, &r.payload}}) {
    auto s = core::read_string(*at[i]);
    if (!s) return core::err(fmt::format("{}: {}", FIELDS[i], s.error()));
    *field = std::move(*s);
  }
  r.source_sha256 = core::ascii_lower(r.source_sha256);
  if (!at[4]->is_object()) return core::err("params: " + core::describe(*at[4]));
  // Only the JSON type is checked here; the parameter alphabet is enforced when param_text builds
  // a key.
  for (const auto& [k, v] : at[4]->items()) {
    auto s = core::read_string(v);
    if (!s) return core::err(fmt::format("params.{}: {}", k, s.error()));
    r.params[k] = std::move(*s);
  }
  for (auto [i, field] : {std::pair{5, &r.produced_at_ms}, {6, &r.compute_ms}}) {
    auto n = core::read_u64(*at[i]);
    if (!n) return core::err(fmt::format("{}: {}", FIELDS[i], n.error()));
    *field = *n;
  }
  return r;
}

// The sorted map makes equal parameters give equal text, whatever order they were added in: b=2
// then a=1 gives {"a":"1","b":"2"}, and no parameters give {}.
core::Result<std::string> param_text(const Params& params) {
  std::string text = "{";
  for (const auto& [k, v] : params) {
    // A refused key may hold broken UTF-8, on which dump would throw, so it is repaired before
    // being quoted.
    if (!param_ok(k)) return core::err("spine: illegal param key " + Json(core::to_valid_utf8(k)).dump());
    if (!param_ok(v)) return core::err("spine: illegal param value for " + k);
    // Longer than the opening brace means a pair is already there.
    if (text.size() > 1) text += ',';
    text += '"' + k + "\":\"" + v + '"';
  }
  return text + "}";
}

core::Result<std::string> entry_key(std::string_view source_sha, std::string_view analyzer, std::string_view version,
                                    const Params& params) {
  auto text = param_text(params);
  if (!text) return core::err(text.error());
  // The source hash goes in exactly as passed, so it must already be lower-case to match keys
  // built elsewhere.
  return fmt::format("v{}|{}|{}|{}|{}", SPINE_FORMAT, source_sha, analyzer, version, core::sha256_hex(*text));
}

fs::path entry_path(const fs::path& root, std::string_view ns, std::string_view key) {
  // Hashing lets a key hold slashes and have any length, while the file name stays at 64 digits
  // plus the extension.
  return root / "kv" / kv_cache::safe_namespace(ns) / (core::sha256_hex(key) + ".json");
}

std::optional<std::string> kv_read(const fs::path& root, std::string_view ns, std::string_view key) {
  auto bytes = core::read_regular_file(entry_path(root, ns, key), MAX_RECORD_BYTES);
  if (!bytes) return std::nullopt;
  auto entry = kv_cache::parse_entry(*bytes);
  if (!entry) return std::nullopt;
  return entry->v;
}

core::Status kv_write(const fs::path& root, std::string_view ns, std::string_view key, std::string_view value) {
  std::string text;
  // A failure while building the text becomes an error status before the disk is touched.
  try {
    text = kv_cache::entry_text(kv_cache::KvEntry{std::string(key), std::string(value)});
  } catch (const std::exception& e) {
    return core::err(fmt::format("spine serialize: {}", e.what()));
  }
  return cache::atomic_write(entry_path(root, ns, key), text);
}

std::optional<std::string> analyzer_version(std::string_view analyzer) {
  for (const auto& [name, version] : VERSIONS)
    if (name == analyzer) return std::string(version);
  return std::nullopt;
}

core::Result<std::pair<std::string, std::uint64_t>> source_memo_key(const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0)
    return core::err(fmt::format("stat {}: {}", source.string(), system_reason(errno)));
  std::error_code ec;
  // Resolving links lets several paths to one file share a memo. When that fails, the path as
  // given still makes a usable key.
  fs::path canonical = fs::canonical(source, ec);
  if (ec) canonical = source;
  // Widened before multiplying so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005. Times before 1970 come out negative and are written as 0.
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return std::pair{fmt::format("v{}|{}|{}|{}", SPINE_FORMAT, canonical.string(), size, ns > 0 ? ns : 0), size};
}

std::optional<std::string> source_memo(const fs::path& root, std::string_view memo_key) {
  auto v = kv_read(root, MEMO_NAMESPACE, memo_key);
  if (!v || !is_hex64(*v)) return std::nullopt;
  return core::ascii_lower(*v);
}

core::Result<std::pair<std::string, std::uint64_t>> source_sha(const fs::path& root, const fs::path& source) {
  // Taken before the bytes are read, so a later change of size or modification time leads the next
  // call to a different key and a fresh hash.
  auto key = source_memo_key(source);
  if (!key) return core::err(key.error());
  if (auto memo = source_memo(root, key->first)) return std::pair{*memo, key->second};
  // Opened only to report a failure with the system's reason. O_NONBLOCK keeps a named pipe
  // without a writer from hanging the call.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::err(fmt::format("open {}: {}", source.string(), system_reason(errno)));
  ::close(fd);
  auto digest = core::sha256_file_hex(source);
  if (!digest) return core::err(fmt::format("read {}", digest.error()));
  (void)kv_write(root, MEMO_NAMESPACE, key->first, *digest);  // a memo that cannot be kept only costs a rehash
  return std::pair{*digest, key->second};
}

std::optional<std::string> source_sha_memoised(const fs::path& root, const fs::path& source) {
  auto key = source_memo_key(source);
  if (!key) return std::nullopt;
  return source_memo(root, key->first);
}

std::string transcript_address(std::string_view text) { return core::sha256_hex(text).substr(0, 16); }

core::Json grid_calibration_from(std::string_view text) {
  // Parsed into sorted maps, so the table is written with its keys in order wherever it goes.
  try {
    return Json(nlohmann::json::parse(text));
  } catch (const std::exception& e) {
    // The failure answer keeps grid as an empty object, so a reader can look into it without a
    // special case.
    return Json{{"calibration_version", nullptr},
                {"error", fmt::format("grid-calibration.json did not parse: {}", e.what())},
                {"grid", Json::object()}};
  }
}

core::Json grid_calibration() { return grid_calibration_from(calibration_text::GRID_CALIBRATION); }

}  // namespace marlow::perception_spine
