/*
 * Keeps one JSON document per kind, project and media id as a file under the data folder, and
 * holds the checks that kinds can share. A read checks the ids, asks the gate for the folder,
 * parses the file and passes it through the kind's own check. A write does the same first two
 * steps, then under the kind's lock reads the saved file for its schema and time stamp, stamps the
 * new document, lets the check turn it into bytes and writes those. check_head and check_tail are
 * the opening and closing parts of such a check, with ms, one_of and text_problem for the fields
 * between.
 */
#include "documents/document_store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/crash_reports.hpp"
#include "cache/cache.hpp"
#include "core/dir_fd.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_record.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/wall_clock.hpp"

namespace marlow::documents {
namespace fs = std::filesystem;

namespace {

// Relative on purpose: it is opened step by step below an already open data folder, and doc_path
// joins it to the same folder.
fs::path folder_below(const Kind& kind, std::string_view project) {
  return fs::path("projects") / core::id_hash(project) / std::string(kind.name);
}

std::string file_name(std::string_view media) { return core::id_hash(media) + ".json"; }

bool is_lower_hex64(const core::Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A non-negative integer held by the value (never a fraction, a text or a negative number).
std::optional<std::uint64_t> non_negative_integer(const core::Json* v) {
  if (!v) return std::nullopt;
  // The unsigned case comes first because is_number_integer is also true for unsigned values, and
  // one above the int64 maximum would turn negative in the signed read. 1.0 is held as a float and
  // gives nothing.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// The pointer reaches into the object, so it lasts only while the object lives unchanged. A key
// that holds JSON null gives a pointer to that null, while a missing key gives nullptr; check_head
// relies on the difference.
const core::Json* member(const core::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool one_of(const core::Json* value, std::initializer_list<std::string_view> words) {
  if (!value || !value->is_string()) return false;
  const auto& s = value->get_ref<const std::string&>();
  return std::find(words.begin(), words.end(), std::string_view(s)) != words.end();
}

core::Result<core::Json> get_command(const Kind& kind, const core::Caller& caller, std::string_view project,
                                     std::string_view media) {
  if (auto ids = check_ids(kind, project, media); !ids) return core::err(ids.error());
  auto data = data_dir_for(kind, caller);
  if (!data) return core::err(data.error());
  // A missing, unreadable or refused file is a successful answer of JSON null; errors are left for
  // bad ids and a refused folder.
  return read_doc(kind, *data, project, media).value_or(core::Json(nullptr));
}

core::Result<core::Json> put_command(const Kind& kind, const core::Caller& caller, std::string_view project,
                                     std::string_view media, const core::Json& doc) {
  if (auto ids = check_ids(kind, project, media); !ids) return core::err(ids.error());
  auto data = data_dir_for(kind, caller);
  if (!data) return core::err(data.error());
  return write_doc(kind, *data, project, media, doc, core::now_ms());
}

// The problem must read on from the place: "schema" and "is not 1" for a kind named notes give
// "notes: schema is not 1".
std::string refuse(const Kind& kind, std::string_view where, std::string_view problem) {
  return fmt::format("{}: {} {}", kind.name, where, problem);
}

// Nothing returned means all keys are allowed. The value must already be known to be an object,
// since key() throws on array elements.
std::optional<std::string> only(const Kind& kind, const core::Json& object,
                                const std::vector<std::string_view>& allowed, std::string_view where) {
  // The first outside key in byte order, whatever order the object holds its keys in.
  std::optional<std::string_view> first;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (std::find(allowed.begin(), allowed.end(), std::string_view(key)) != allowed.end()) continue;
    if (!first || std::string_view(key) < *first) first = key;
  }
  if (!first) return std::nullopt;
  return fmt::format("{}: unknown field {}", kind.name, where);
}

core::Status check_ids(const Kind& kind, std::string_view project, std::string_view media) {
  if (core::valid_id(project) && core::valid_id(media)) return {};
  return core::err(fmt::format("{}: invalid project or media id", kind.name));
}

core::Result<fs::path> data_dir_for(const Kind& kind, const core::Caller& caller) {
  return crash_reports::gate(caller, core::GateTexts{core::refusal_for(kind.name), core::app_data_dir_unavailable()});
}

fs::path doc_path(const Kind& kind, const fs::path& data, std::string_view project, std::string_view media) {
  return data / folder_below(kind, project) / file_name(media);
}

// Skips the kind's check so that write_doc can still see the schema of a saved document the check
// would refuse. Every failure looks the same as no file.
std::optional<core::Json> read_raw(const Kind& kind, const fs::path& data, std::string_view project,
                                   std::string_view media) {
  core::DirFd root = core::open_dir(data);
  if (!root) return std::nullopt;
  core::DirFd dir = core::open_dir_below(root.get(), folder_below(kind, project));
  if (!dir) return std::nullopt;
  // No link followed at the name, no wait on a FIFO or a device, only a regular file, and
  // never more than the kind's largest size plus one byte taken in.
  auto bytes = core::read_regular_file_at(dir.get(), file_name(media), kind.max_bytes);
  if (!bytes) return std::nullopt;
  // A key written twice, at any depth, makes the text no document: which was meant is a guess.
  auto parsed = core::record::parse(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<core::Json> read_doc(const Kind& kind, const fs::path& data, std::string_view project,
                                   std::string_view media) {
  auto raw = read_raw(kind, data, project, media);
  if (!raw) return std::nullopt;
  // Only the check's verdict counts here; the bytes it produces are dropped and the parsed
  // document is returned as stored.
  if (!kind.check(*raw, project, media)) return std::nullopt;
  return raw;
}

core::Result<core::Json> write_doc(const Kind& kind, const fs::path& data, std::string_view project,
                                   std::string_view media, core::Json doc, std::uint64_t now) {
  // Held from reading the old stamp until the file is written. Otherwise two saves could both read
  // stamp 5 and both write 6.
  std::lock_guard turn(*kind.writes);
  const auto existing = read_raw(kind, data, project, media);
  if (existing && existing->is_object()) {
    // A saved schema of 2 stops the write before anything changes. A schema that is missing or not
    // an integer does not.
    if (auto schema = non_negative_integer(member(*existing, "schema")); schema && *schema > 1)
      return core::err(fmt::format("{0}: the saved {0} are from a newer version of Marlow", kind.name));
  }
  std::uint64_t stamp = now;
  if (existing) {
    if (auto stored = non_negative_integer(member(*existing, "updated_at_ms"))) {
      // Stamps grow even when the clock steps back: stored 5000 with now at 1000 gives 5001,
      // stored 900 gives 1000. At the largest value the stamp stays, as adding one would wrap to
      // 0.
      const std::uint64_t next = *stored == std::numeric_limits<std::uint64_t>::max() ? *stored : *stored + 1;
      stamp = std::max(now, next);
    }
  }
  // Replaces any stamp the caller sent, and comes before the check so that the checked bytes
  // contain it. Other values are left alone, because indexing a null would turn it into an object
  // and the rest would throw.
  if (doc.is_object()) doc["updated_at_ms"] = stamp;
  auto bytes = kind.check(doc, project, media);
  if (!bytes) return core::err(bytes.error());

  const fs::path rel = folder_below(kind, project);
  auto written = [&]() -> core::Status {
    // The data folder has to exist before it can be opened as the root for the steps below.
    if (auto made = cache::ensure_dir(data); !made) return made;
    core::DirFd root = core::open_dir(data);
    if (!root) return core::err(fmt::format("open {}: {}", data.string(), std::strerror(errno)));
    core::DirFd dir = core::open_dir_below(root.get(), rel, true);
    if (!dir) return core::err(fmt::format("open {}: {}", (data / rel).string(), std::strerror(errno)));
    return cache::atomic_write_at(dir.get(), data / rel, file_name(media), *bytes, {.sync_folder = true});
  }();
  // The detailed cause, which can hold local paths, goes to stderr; the caller gets a fixed
  // sentence.
  if (!written) {
    std::fprintf(stderr, "[%.*s] save failed: %s\n", static_cast<int>(kind.name.size()), kind.name.data(),
                 written.error().c_str());
    return core::err(fmt::format("{}: could not be saved on this computer", kind.name));
  }
  // The stamped copy, so the caller learns the updated_at_ms that was saved.
  return doc;
}

// Takes integers and fractions alike, and lets negative numbers through, so range checks are the
// caller's task.
std::optional<double> ms(const core::Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double v = value->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

bool is_integer_one(const core::Json& value) {
  auto n = non_negative_integer(&value);
  return n && *n == 1;
}

// The first failed test decides the message. The allowed list must also name the head fields and
// updated_at_ms, which write_doc adds before the check, or saves would be refused.
core::Status check_head(const Kind& kind, const core::Json& doc, std::string_view project, std::string_view media,
                        const std::vector<std::string_view>& allowed) {
  if (!doc.is_object()) return core::err(refuse(kind, "the document", "is not an object"));
  const core::Json* schema = member(doc, "schema");
  if (!schema || !is_integer_one(*schema)) return core::err(refuse(kind, "schema", "is not 1"));
  const core::Json* k = member(doc, "kind");
  if (!k || !k->is_string() || k->get_ref<const std::string&>() != kind.name)
    return core::err(refuse(kind, "kind", fmt::format("is not {}", kind.name)));
  if (auto extra = only(kind, doc, allowed, "at the top level")) return core::err(*extra);
  // The ids inside must match the ones asked for, so a file copied under another item's name does
  // not pass as that item's document.
  const core::Json* p = member(doc, "project_id");
  if (!p || !p->is_string() || p->get_ref<const std::string&>() != project)
    return core::err(refuse(kind, "project_id", "is not the project asked for"));
  const core::Json* m = member(doc, "media_id");
  if (!m || !m->is_string() || m->get_ref<const std::string&>() != media)
    return core::err(refuse(kind, "media_id", "is not the file asked for"));
  const core::Json* sha = member(doc, "source_sha256");
  // The key must be present even when the hash is unknown; null then stands for it.
  if (!sha || !(sha->is_null() || is_lower_hex64(*sha)))
    return core::err(refuse(kind, "source_sha256", "is not 64 lowercase hex characters or null"));
  return {};
}

core::Result<std::string> check_tail(const Kind& kind, const core::Json& doc, std::string_view size_text) {
  auto bytes = core::sorted_compact(doc);
  if (!bytes) return core::err(refuse(kind, "the document", "could not be serialized"));
  // Measured on the very bytes that get written, against the limit read_raw also uses. Exactly
  // max_bytes passes. The size text is only wording and must be kept in step with the limit.
  if (bytes->size() > kind.max_bytes)
    return core::err(refuse(kind, "the document", fmt::format("is over {}", size_text)));
  return std::move(*bytes);
}

bool is_format(char32_t c) {
  struct Range {
    char32_t from, to;
  };
  // Both ends are inclusive. 200C and 200D, the zero-width joiners that some scripts and emoji
  // need, fall between two entries and pass.
  static constexpr Range RANGES[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200B},   {0x200E, 0x200F},
      {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001},
  };
  for (const auto& r : RANGES)
    if (c >= r.from && c <= r.to) return true;
  return false;
}

std::optional<std::string> text_problem(std::string_view text, std::size_t max_chars, bool line_breaks) {
  // Length counts code points after repair, not bytes: "é" as one code point takes two bytes but
  // counts once.
  const std::u32string cps = core::utf8_code_points(core::to_valid_utf8(text)).value_or(std::u32string());
  if (cps.size() > max_chars) return fmt::format("is over {} characters", max_chars);
  for (char32_t c : cps) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    if (!control) continue;
    if (!line_breaks) return "has a control character or a line break";
    // Only "\n" is let through, so a tab or the "\r" of a Windows line ending is still refused.
    if (c != U'\n') return "has a control character";
  }
  // A separate pass, so a control character is reported first even when a format character stands
  // before it.
  for (char32_t c : cps)
    if (is_format(c)) return "has an invisible format character";
  return std::nullopt;
}

}  // namespace marlow::documents
