// The JSON side of the Program EDL: a parsed tree that keeps every member of an object in written
// order (a key written twice is there twice, which the document's reader must see), the page's
// String() of a value (`js_string`), and the mend of lone UTF-16 surrogate escapes that the
// page's JSON writer leaves in a label cut in the middle of an emoji (`well_formed_json`).
//
// The parser is strict JSON with two departures the page's JSON.parse shares: a number beyond the
// double range reads as plus or minus infinity (1e400), and a tiny one as zero. It never recurses,
// nests at most max_depth containers and refuses invalid UTF-8 and lone surrogate escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::edl_json {

struct Node;
using NodeArray = std::vector<Node>;
using NodeMember = std::pair<std::string, Node>;
using NodeObject = std::vector<NodeMember>;

struct Node {
  // A number written without a fraction or exponent that fits 64 bits is an integer (signed when
  // negative); any other number is a double.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, NodeArray, NodeObject> v;

  bool is_null() const { return v.index() == 0; }
  bool is_bool() const { return v.index() == 1; }
  bool is_number() const { return v.index() >= 2 && v.index() <= 4; }
  bool is_integer() const { return v.index() == 2 || v.index() == 3; }  // written without fraction or exponent
  bool is_float() const { return v.index() == 4; }
  bool is_string() const { return v.index() == 5; }
  bool is_array() const { return v.index() == 6; }
  bool is_object() const { return v.index() == 7; }
  bool as_bool() const { return std::get<bool>(v); }
  // A whole number written without a fraction or exponent that fits an unsigned 64-bit integer.
  std::optional<std::uint64_t> as_unsigned() const {
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u;
    return std::nullopt;
  }
  // Any number as the nearest double.
  double as_double() const;
  const std::string& as_string() const { return std::get<std::string>(v); }
  const NodeArray& items() const { return std::get<NodeArray>(v); }
  const NodeObject& members() const { return std::get<NodeObject>(v); }
};

// Parses JSON text into a tree. Errors name what was wrong and the byte where it was found; a text
// nesting deeper than max_depth is refused with core::too_deep_message.
core::Result<Node> parse_members(std::string_view text, std::size_t max_depth = core::MAX_JSON_DEPTH);

// The tree as core::Json: of a key written twice the later value counts, at the first one's place.
core::Json to_json(const Node& node);
// And back (tests and callers that hold a core::Json).
Node from_json(const core::Json& value);

// core::describe's wording for a node ("integer `-1`", "a sequence", ...); a non-finite double
// reads "floating point `inf`".
std::string describe(const Node& node);

// The page's String() of a value: "null", "true"/"false", a string as itself, a number by the
// ECMAScript Number::toString rule, an array as its elements' texts joined by "," (null as
// empty), an object as "[object Object]".
std::string js_string(const Node& node);
std::string js_string(const core::Json& value);
std::string js_number(double x);

// Replaces every \u escape of a lone surrogate inside a string literal with \ufffd. The text comes
// back untouched (moved, not copied) when there is nothing to mend.
std::string well_formed_json(std::string text);
// Whether well_formed_json would change the text.
bool needs_mending(std::string_view text);

}  // namespace marlow::edl_json
