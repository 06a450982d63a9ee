// The store that markers and captions share: one small JSON document per (project, media, kind)
// under the data folder, at projects/<project hash>/<kind>/<media hash>.json. A kind brings its
// name (the first word of every message), its largest size, its write turn and its document
// check; everything else (the caller gate, the id check, the bounded read, the stamped atomic
// write, the refusal texts and the sorted compact form) is here, once.
//
// Folders below the data folder are opened one part at a time without crossing a link, and the
// document itself is opened without following a link and without waiting on a FIFO or device,
// then checked to be a regular file, so nothing planted in the tree is read or written through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::documents {

// Times in the documents are milliseconds from 0 to this (24 hours).
inline constexpr double DAY_MS = 86'400'000.0;

// The document check of a kind: the stored bytes, or the refusal message.
using Check =
    std::function<core::Result<std::string>(const core::Json& doc, std::string_view project, std::string_view media)>;

struct Kind {
  std::string_view name;  // "markers", "captions": the folder and every message's first word
  std::size_t max_bytes;  // the largest document written and read
  std::mutex* writes;     // the kind's write turn
  Check check;
};

// "<kind>: <where> <problem>"
std::string refuse(const Kind& kind, std::string_view where, std::string_view problem);
// The first key of the object (in byte order) outside `allowed`: "<kind>: unknown field <where>".
std::optional<std::string> only(const Kind& kind, const core::Json& object,
                                const std::vector<std::string_view>& allowed, std::string_view where);
// Both ids must pass core::valid_id: "<kind>: invalid project or media id".
core::Status check_ids(const Kind& kind, std::string_view project, std::string_view media);
// The caller gate with the build's own origin, then the data folder.
core::Result<std::filesystem::path> data_dir_for(const Kind& kind, const core::Caller& caller);
// The document's path: <data>/projects/<hash>/<kind>/<hash>.json.
std::filesystem::path doc_path(const Kind& kind, const std::filesystem::path& data, std::string_view project,
                               std::string_view media);

// The value at the path, or none: missing, not a regular file (a link, FIFO, device or folder at
// the path or on the way), larger than the kind allows, not JSON, or with a key written twice.
// Never blocks, never logs.
std::optional<core::Json> read_raw(const Kind& kind, const std::filesystem::path& data, std::string_view project,
                                   std::string_view media);
// read_raw, then the kind's check against the asked ids; a refused document reads as none.
std::optional<core::Json> read_doc(const Kind& kind, const std::filesystem::path& data, std::string_view project,
                                   std::string_view media);
// Under the kind's write turn: refuses to replace a document of a newer schema, stamps
// updated_at_ms (never below the stored stamp plus one), checks and writes atomically.
// Answers the document as stamped.
core::Result<core::Json> write_doc(const Kind& kind, const std::filesystem::path& data, std::string_view project,
                                   std::string_view media, core::Json doc, std::uint64_t now_ms);

// The two commands of a kind: the ids, the caller gate, then the stored document (null when
// there is none) or the put, stamped with the system clock.
core::Result<core::Json> get_command(const Kind& kind, const core::Caller& caller, std::string_view project,
                                     std::string_view media);
core::Result<core::Json> put_command(const Kind& kind, const core::Caller& caller, std::string_view project,
                                     std::string_view media, const core::Json& doc);

// The finite number a value holds, or none (missing, null, text, true, false, NaN, infinity).
std::optional<double> ms(const core::Json* value);
// A JSON integer equal to 1 (1.0, "1" and true are not).
bool is_integer_one(const core::Json& value);

// The member of an object, or none (also for a value that is not an object).
const core::Json* member(const core::Json& object, const char* key);
// Text equal (exactly, case-sensitively) to one of the words.
bool one_of(const core::Json* value, std::initializer_list<std::string_view> words);
// The problem text of an id that fails core::valid_id.
inline constexpr const char* ID_RULE = "is not 1 to 64 of A-Z, a-z, 0-9, - and _";

// The steps every kind's check begins with: an object, schema 1, the kind's text, no key outside
// `allowed` at the top level, the asked ids, source_sha256 null or 64 lowercase hex characters.
core::Status check_head(const Kind& kind, const core::Json& doc, std::string_view project, std::string_view media,
                        const std::vector<std::string_view>& allowed);
// The ending steps: the sorted compact bytes, at most the kind's largest size ("is over <size>").
core::Result<std::string> check_tail(const Kind& kind, const core::Json& doc, std::string_view size_text);

// Invisible format characters: never allowed in a name, a note or a caption word, so that no
// text shows other than it reads. The joiners U+200C and U+200D, and the tag characters that
// flag emoji need, are not among them.
bool is_format(char32_t c);
// What is wrong with a name, a note or a word: over `max_chars` characters, a control character
// (a line feed passes when `line_breaks`), an invisible format character; none when it is fine.
std::optional<std::string> text_problem(std::string_view text, std::size_t max_chars, bool line_breaks);

}  // namespace marlow::documents
