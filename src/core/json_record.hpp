// Reading the documents the program stores (ledgers, cache records, crash reports, requests kept
// on disk) into its own structs, strictly and in one way: the text is parsed with a bound on how
// deep it nests and with a key written twice refused (which of the two was meant would be a
// guess), and a record is read through a table of its fields (key, member, reader, required), an
// object's unknown keys skipped. Each reader keeps its own words for a refusal: the parse says why
// (not JSON, too deep, which key twice) and the caller words it. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::core::record {

// Where a key written twice refuses the text: in any object, or only among the document's own
// members (for records whose inner values are kept as written, not read).
enum class Repeats { Anywhere, TopLevel };

struct ParseRefusal {
  enum class Why { NotJson, TooDeep, Repeated };
  Why why = Why::NotJson;
  std::string key;      // Repeated: the first key met a second time
  std::string message;  // the parser's words, too_deep_message, or "duplicate field `{key}`"
};

// Parses a stored document. A text nesting deeper than max_depth is refused before anything is
// built; the parser's messages come without the library's tag (core::parse_message).
Result<Json, ParseRefusal> parse(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH,
                                 Repeats repeats = Repeats::Anywhere);

// One field of a record R: its key, and what reads a value into the record (built by field()
// from the member and the member's reader). A required field missing from an object refuses it.
template <typename R>
struct Field {
  std::string_view key;
  std::function<Status(const Json&, R&)> read;
  bool required = false;
};

// key, member, reader, required: the reader is any callable Status(const Json&, M&) for the
// member's type M (the readers below, or a record's own).
template <typename R, typename M, typename Reader>
Field<R> field(std::string_view key, M R::*member, Reader reader, bool required = false) {
  return Field<R>{key, [member, reader](const Json& v, R& r) -> Status { return reader(v, r.*member); }, required};
}

// How a record may be written and how its refusals read.
struct Shape {
  // "an entry": what a value of another kind was expected to be ("invalid type: {}, expected {}").
  std::string_view what;
  // An array may give the values in field order (the required fields first in the table): at
  // least the required ones, at most one per field; else "invalid length {n}, expected {what}",
  // with array_what when given.
  bool positional = false;
  std::string_view array_what = {};
  // The refusal for a missing required field; "missing field `{key}`" when not given.
  std::string (*missing)(std::string_view key) = nullptr;
};

// Reads a record: an object's known members in written order (the first refusal met is the one
// told, unknown keys skipped), then the required fields that were absent; or, with a positional
// shape, an array's values. `out` is filled as it is read: a refused record is thrown away whole
// by its caller.
template <typename R>
Status read(const Json& value, std::span<const Field<R>> fields, R& out, const Shape& shape) {
  // Fields seen, by their place in the table; records have a few dozen at most.
  std::vector<bool> seen(fields.size(), false);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != it.key()) continue;
        if (auto s = fields[i].read(it.value(), out); !s) return s;
        seen[i] = true;
        break;
      }
    }
  } else if (shape.positional && value.is_array()) {
    std::size_t required = 0;
    for (const auto& f : fields) required += f.required ? 1 : 0;
    if (value.size() < required || value.size() > fields.size()) {
      return err(fmt::format("invalid length {}, expected {}", value.size(),
                             shape.array_what.empty() ? shape.what : shape.array_what));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto s = fields[i].read(value[i], out); !s) return s;
      seen[i] = true;
    }
  } else {
    return err(fmt::format("invalid type: {}, expected {}", describe(value), shape.what));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].required || seen[i]) continue;
    return err(shape.missing ? shape.missing(fields[i].key) : fmt::format("missing field `{}`", fields[i].key));
  }
  return {};
}

template <typename R, std::size_t N>
Status read(const Json& value, const Field<R> (&fields)[N], R& out, const Shape& shape) {
  return read(value, std::span<const Field<R>>(fields, N), out, shape);
}

// ---- readers: each takes a value into a member of its type, refusing with core::read_*'s words

Status text(const Json& v, std::string& out);
Status u64(const Json& v, std::uint64_t& out);
Status i64(const Json& v, std::int64_t& out);
// An unsigned integer that fits 32 bits.
Status u32(const Json& v, std::uint32_t& out);
Status boolean(const Json& v, bool& out);
// A number that is finite as a double (a number written too large for one, 1e999, reads as
// infinity and is refused with "invalid value: ..., expected a finite f64").
Status finite(const Json& v, double& out);
// An array of strings.
Status text_list(const Json& v, std::vector<std::string>& out);
// Any value, kept as written (for members the program hands on without reading them).
Status as_written(const Json& v, Json& out);

// The reader of T for an optional member: null leaves it empty, anything else is read as a T.
template <typename Reader>
auto nullable(Reader reader) {
  return [reader](const Json& v, auto& out) -> Status {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename std::remove_reference_t<decltype(out)>::value_type got{};
    if (auto s = reader(v, got); !s) return s;
    out = std::move(got);
    return {};
  };
}

// The reader with one fixed refusal of the caller's own (for records whose refusals have always
// named the field, not the value): what was read stays as the reader left it.
template <typename Reader>
auto worded(Reader reader, std::string_view words) {
  return [reader, words](const Json& v, auto& out) -> Status {
    if (auto s = reader(v, out); !s) return err(std::string(words));
    return {};
  };
}

}  // namespace marlow::core::record
