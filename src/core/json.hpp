// JSON for the whole program: nlohmann's ordered_json (member order is part of many answers),
// and strict readers for the shapes commands take. A number is only an unsigned integer when it
// was written as one: -1, 1.5, 2^64, "5", true and null are refused with the reader's reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace marlow::core {

using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in a document we take in. Copying, printing and comparing
// a value recurse once per level; this keeps them far inside any thread's stack, sanitizers
// included, and no document of ours comes near it.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// Parses text; the error is the parser's message as parse_message words it, or TOO_DEEP_MESSAGE for a document that
// nests deeper than max_depth (found by a scan of the text before anything is built).
Result<Json> parse_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);
// The same, but an object that names a member twice, at any depth, is refused ("duplicate field
// `{}`" with the member's name) instead of keeping the last value: the parser would otherwise
// drop the first silently, and readers that must see what was sent refuse the text.
Result<Json> parse_json_unique(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// True when arrays and objects in the text nest deeper than max_depth (brackets inside strings
// do not count). One pass, no recursion.
bool text_nests_deeper_than(std::string_view text, std::size_t max_depth);
// The same for a value already built, walked without recursion.
bool nests_deeper_than(const Json& value, std::size_t max_depth);
// "the JSON nests deeper than {max_depth} levels"
std::string too_deep_message(std::size_t max_depth = MAX_JSON_DEPTH);
// A parse error as a person reads it: the parser's message without the library's own tag
// ("[json.exception.parse_error.101] ").
std::string parse_message(std::string_view why);

// Compact text. Invalid UTF-8 in strings is replaced (U+FFFD), never thrown on.
std::string dump_compact(const Json& value);

// Compact JSON with every object's keys in byte order, whatever order they were written in;
// numbers as held (an integer stays one). None for text that is not UTF-8 or a value nesting
// deeper than MAX_JSON_DEPTH. This is the form whose bytes are hashed, compared or measured.
std::optional<std::string> sorted_compact(const Json& value);

// Describes a value the way the readers' refusals do: "integer `-1`", "floating point `1.5`",
// "string \"5\"", "boolean `true`", "null", "a sequence", "a map". A string longer than
// GLANCE_BYTES (core/text) shows its start and its length: "string \"abc…\" (1048576 bytes)".
std::string describe(const Json& value);

Result<std::uint64_t> read_u64(const Json& value);
Result<std::int64_t> read_i64(const Json& value);
Result<double> read_f64(const Json& value);
Result<bool> read_bool(const Json& value);
Result<std::string> read_string(const Json& value);

}  // namespace marlow::core
