/*
 * Turns outside text into JSON values and reads typed values back out, with every refusal returned
 * as a message. Text passes a depth scan first, and the library's exceptions are then caught and
 * stripped of their tag. The typed readers share describe and invalid, so their refusals are
 * worded alike. sorted_compact rebuilds a value in a map-keyed document before printing, because
 * Json itself keeps members in the order they were written. Nothing here holds state between
 * calls.
 */
#include "core/json.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json_record.hpp"
#include "core/text.hpp"

namespace marlow::core {

// Counts open brackets without checking that they match, since malformed text is the parser's to
// refuse. With max_depth 1, "[1]" passes and "[[1]]" stops at its second bracket, where depth
// becomes 2.
bool text_nests_deeper_than(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character never ends the string
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket is ignored: depth is unsigned and would wrap below zero.
      --depth;
    }
  }
  return false;
}

bool nests_deeper_than(const Json& value, std::size_t max_depth) {
  // Containers still to look into, with their own depth (1 for the outermost).
  std::vector<std::pair<const Json*, std::size_t>> pending;
  // A plain value has no depth at all, so it passes even with max_depth 0.
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    // The pair is copied out, because pop_back and the emplace_back calls below would leave a
    // reference into the vector dangling.
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > max_depth) return true;
    for (const auto& child : *node)
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

std::string too_deep_message(std::size_t max_depth) {
  return fmt::format("the JSON nests deeper than {} levels", max_depth);
}

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
  if (text_nests_deeper_than(text, max_depth)) return err(too_deep_message(max_depth));
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return err(parse_message(e.what()));
  }
}

Result<Json> parse_json_unique(std::string_view text, std::size_t max_depth) {
  auto parsed = record::parse(text, max_depth);
  // Only the message goes on; the kind of refusal and the repeated name stay with callers of
  // record::parse.
  if (!parsed) return err(parsed.error().message);
  return std::move(*parsed);
}

std::string parse_message(std::string_view why) {
  if (why.starts_with("[json.exception.")) {
    if (auto end = why.find("] "); end != std::string_view::npos) why.remove_prefix(end + 2);
  }
  return std::string(why);
}

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    // The library's own printing keeps a whole float recognisable: 1.0 reads `1.0`, not `1` like
    // an integer.
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: {
      // A refusal quotes what it was sent, but only a glance of it: the value may be megabytes,
      // and escaping control bytes makes the quote up to six times longer still.
      const auto& s = value.get_ref<const std::string&>();
      if (s.size() <= GLANCE_BYTES) return fmt::format("string {}", dump_compact(value));
      return fmt::format("string {} ({} bytes)", dump_compact(Json(glance(s))), s.size());
    }
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

namespace {
// A number of the right kind but out of range is an invalid value; anything else an invalid type.
Err<std::string> invalid(const Json& v, const char* expected, bool number_expected) {
  // is_number_integer also holds for unsigned values. So -1 read as u64 gives "invalid value:
  // integer `-1`, expected u64", while "5" in quotes gives "invalid type".
  const bool value_kind = number_expected && v.is_number_integer();
  return err(fmt::format("invalid {}: {}, expected {}", value_kind ? "value" : "type", describe(v), expected));
}
}  // namespace

Result<std::uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, but a value built in code from a signed
  // int stays signed; a 5 held that way is accepted here.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_integer()) return invalid(v, "u64", true);
  if (v.is_number_float()) return err(fmt::format("invalid type: {}, expected u64", describe(v)));
  return invalid(v, "u64", true);
}

Result<std::int64_t> read_i64(const Json& v) {
  // Unsigned values also answer true to is_number_integer, so they are kept out here and get the
  // range check below instead of a wrapping conversion.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    // 9223372036854775807 still fits; 9223372036854775808 is refused as an invalid value.
    if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return invalid(v, "i64", true);
  }
  if (v.is_number_float()) return err(fmt::format("invalid type: {}, expected i64", describe(v)));
  return invalid(v, "i64", true);
}

Result<double> read_f64(const Json& v) {
  // Integers are taken too and converted, which rounds beyond 2^53: 9007199254740993 becomes
  // 9007199254740992.
  if (v.is_number()) return v.get<double>();
  return invalid(v, "f64", true);
}

Result<bool> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return invalid(v, "a boolean", false);
}

Result<std::string> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return invalid(v, "a string", false);
}

}  // namespace marlow::core

// ---- sorted compact text ----

namespace marlow::core {
namespace {

// The value nested inside `v` copied into a map-keyed document, whose keys keep byte order.
bool to_sorted(const Json& v, nlohmann::json& out, std::size_t depth) {
  using T = nlohmann::json::value_t;
  // This function recurses, unlike nests_deeper_than, so the check on entry is what bounds the
  // stack for values built in code that never passed parse_json.
  if (depth > MAX_JSON_DEPTH) return false;
  switch (v.type()) {
    case T::object:
      out = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!to_sorted(it.value(), out[it.key()], depth + 1)) return false;
      return true;
    case T::array:
      out = nlohmann::json::array();
      out.get_ref<nlohmann::json::array_t&>().reserve(v.size());
      for (const auto& item : v) {
        // A null placeholder is added first and then filled in place, so a finished subtree needs
        // no further copy or move into the array.
        out.push_back(nullptr);
        if (!to_sorted(item, out.back(), depth + 1)) return false;
      }
      return true;
    case T::string: out = v.get_ref<const std::string&>(); return true;
    case T::boolean: out = v.get<bool>(); return true;
    case T::number_integer: out = v.get<std::int64_t>(); return true;
    case T::number_unsigned: out = v.get<std::uint64_t>(); return true;
    case T::number_float: out = v.get<double>(); return true;
    case T::null: out = nullptr; return true;
    default: return false;  // binary values and discarded ones have no JSON text
  }
}

}  // namespace

// {"b":1,"a":[2]} gives {"a":[2],"b":1}.
std::optional<std::string> sorted_compact(const Json& value) {
  nlohmann::json sorted;
  if (!to_sorted(value, sorted, 0)) return std::nullopt;
  try {
    // The default dump throws on invalid UTF-8, where dump_compact replaces it. Replacing would
    // let different strings end up with the same bytes, which a hash or comparison must not see as
    // equal.
    return sorted.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

}  // namespace marlow::core
