/*
 * Checks schemas written in a limited set of JSON Schema keywords, and checks values against them.
 * check_at walks a schema and returns its first problem as text; valid walks a schema and a value
 * together and answers only yes or no. A schema should pass check_at first, because the second
 * walk passes over keywords it does not know. Both walks carry a depth that bounds their
 * recursion, and both compile patterns through the same helper, so they agree on which patterns
 * are usable. Nothing is kept between calls.
 */
#include "models/plan_schema.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

namespace marlow::plan_schema {

namespace {

using core::Json;

// has_type must know each of these names: one added only here would pass the schema check and then
// match no value.
constexpr std::array<std::string_view, 7> TYPE_NAMES{"null",   "boolean", "object", "array",
                                                     "number", "string",  "integer"};

bool is_type_name(const Json& v) {
  return v.is_string() &&
         std::find(TYPE_NAMES.begin(), TYPE_NAMES.end(), v.get_ref<const std::string&>()) != TYPE_NAMES.end();
}

// A count is written as a plain non-negative integer: 2.0 and 2e0 are not counts.
bool is_count(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }
// Call it only after is_count: a negative number would wrap, -1 becoming 18446744073709551615.
std::uint64_t count_of(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

bool non_empty_array(const Json& v) { return v.is_array() && !v.empty(); }

// True for an empty array, so "required": [] is accepted, while an empty type list is turned away
// by the non_empty_array test beside the call.
bool all_of(const Json& v, bool (*pred)(const Json&)) {
  return std::all_of(v.begin(), v.end(), [&](const Json& e) { return pred(e); });
}

// RE2 has no backreferences or lookaround, so a pattern using them gives null here. Its own error
// logging is off because the callers deal with the failure.
std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return nullptr;
  return re;
}

// The first n code points of valid UTF-8.
std::string first_chars(const std::string& s, std::size_t n) {
  // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops at the
  // first byte of character n + 1, so no character is split: for "éa" and n = 1 it stops at index
  // 2 and returns "é".
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) break;
  }
  return s.substr(0, i);
}

// Counts the bytes that begin a character, so minLength and maxLength measure characters: "é" is
// 1, not 2.
std::size_t code_points(const std::string& s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// ordered_json keeps written order; the checker's answer must not depend on it.
std::vector<const Json::object_t::value_type*> in_byte_order(const Json& object) {
  // The pointers refer to the object's own members, so they hold only while it lives unchanged.
  std::vector<const Json::object_t::value_type*> members;
  for (const auto& member : object.get_ref<const Json::object_t&>()) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return members;
}

std::string wrong_form(const std::string& key) { return "schema: '" + key + "' has the wrong form"; }

// Depth grows by one for each subschema, not for each JSON level: the items schema of a property
// is at depth 2 when the root is at 0.
std::optional<std::string> check_keyword(const std::string& key, const Json& v, std::size_t depth) {
  if (key == "type") {
    if (is_type_name(v) || (non_empty_array(v) && all_of(v, is_type_name))) return std::nullopt;
    return wrong_form(key);
  }
  if (key == "enum") return non_empty_array(v) ? std::nullopt : std::optional(wrong_form(key));
  if (key == "const") return std::nullopt;
  // Only one schema for all elements is supported; a list of schemas is refused by check_at as
  // neither object nor boolean.
  if (key == "items" || key == "additionalProperties") return check_at(v, depth + 1);
  if (key == "required") {
    if (v.is_array() && all_of(v, [](const Json& e) { return e.is_string(); })) return std::nullopt;
    return wrong_form(key);
  }
  if (key == "properties") {
    if (!v.is_object()) return wrong_form(key);
    for (const auto* member : in_byte_order(v))
      if (auto problem = check_at(member->second, depth + 1)) return problem;
    return std::nullopt;
  }
  if (key == "minItems" || key == "maxItems" || key == "minLength" || key == "maxLength")
    return is_count(v) ? std::nullopt : std::optional(wrong_form(key));
  if (key == "pattern") {
    if (!v.is_string()) return wrong_form(key);
    // The compiled pattern is only a test and is dropped; string_ok compiles it again when a
    // string is checked.
    if (!compile(v.get<std::string>())) return std::string("schema: a pattern does not compile");
    return std::nullopt;
  }
  if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" || key == "exclusiveMaximum")
    return v.is_number() ? std::nullopt : std::optional(wrong_form(key));
  if (key == "allOf" || key == "anyOf" || key == "oneOf") {
    if (!non_empty_array(v)) return wrong_form(key);
    for (const auto& sub : v)
      if (auto problem = check_at(sub, depth + 1)) return problem;
    return std::nullopt;
  }
  if (key == "title" || key == "description" || key == "$comment")
    return v.is_string() ? std::nullopt : std::optional(wrong_form(key));
  // An unknown keyword has to be refused, because valid_at would ignore it and let values through
  // that the schema meant to exclude. The name is shortened because it comes from the schema and
  // may be long.
  return "schema: keyword '" + first_chars(key, 32) + "' is not supported";
}

// Null means that the key is absent; a key whose value is JSON null still gives a pointer.
const Json* keyword(const Json& schema, const char* key) {
  const auto it = schema.find(key);
  return it == schema.end() ? nullptr : &*it;
}

bool valid_at(const Json& s, const Json& x, std::size_t depth);

// Bounds are compared as doubles, and one that is not a number is skipped. With a bound of 0,
// minimum accepts 0 and exclusiveMinimum refuses it.
bool number_ok(const Json& s, double x) {
  const Json* k = nullptr;
  if ((k = keyword(s, "minimum")) && k->is_number() && x < k->get<double>()) return false;
  if ((k = keyword(s, "maximum")) && k->is_number() && x > k->get<double>()) return false;
  if ((k = keyword(s, "exclusiveMinimum")) && k->is_number() && x <= k->get<double>()) return false;
  if ((k = keyword(s, "exclusiveMaximum")) && k->is_number() && x >= k->get<double>()) return false;
  return true;
}

bool string_ok(const Json& s, const std::string& x) {
  const Json* k = nullptr;
  const std::size_t length = code_points(x);
  if ((k = keyword(s, "minLength")) && is_count(*k) && length < count_of(*k)) return false;
  if ((k = keyword(s, "maxLength")) && is_count(*k) && length > count_of(*k)) return false;
  if ((k = keyword(s, "pattern")) && k->is_string()) {
    const auto re = compile(k->get<std::string>());
    // The pattern may match anywhere in the string, as JSON Schema has it: "a" accepts "cat", and
    // a whole match needs ^ and $.
    if (!re || !RE2::PartialMatch(x, *re)) return false;
  }
  return true;
}

bool array_ok(const Json& s, const Json& x, std::size_t depth) {
  const Json* k = nullptr;
  if ((k = keyword(s, "minItems")) && is_count(*k) && x.size() < count_of(*k)) return false;
  if ((k = keyword(s, "maxItems")) && is_count(*k) && x.size() > count_of(*k)) return false;
  if (const Json* items = keyword(s, "items"))
    for (const auto& e : x)
      if (!valid_at(*items, e, depth + 1)) return false;
  return true;
}

bool object_ok(const Json& s, const Json& x, std::size_t depth) {
  // Only presence counts here: a required member whose value is null satisfies this test.
  if (const Json* required = keyword(s, "required"); required && required->is_array())
    for (const auto& name : *required)
      if (name.is_string() && !x.contains(name.get_ref<const std::string&>())) return false;
  const Json* properties = keyword(s, "properties");
  if (properties && !properties->is_object()) properties = nullptr;
  // The keys are views into the schema, which outlives this map.
  std::unordered_map<std::string_view, const Json*> listed;
  if (properties)
    for (const auto& [key, sub] : properties->items()) listed.emplace(key, &sub);
  const Json* additional = keyword(s, "additionalProperties");
  for (const auto& [key, value] : x.items()) {
    // additionalProperties applies only to names that properties does not list. With a listed and
    // additionalProperties false, {"a":1,"b":2} fails on b; without that keyword b is accepted
    // unchecked.
    if (const auto it = listed.find(key); it != listed.end()) {
      if (!valid_at(*it->second, value, depth + 1)) return false;
    } else if (additional && !valid_at(*additional, value, depth + 1)) {
      return false;
    }
  }
  return true;
}

bool valid_at(const Json& s, const Json& x, std::size_t depth) {
  // A schema or value nested past what any parsed document can hold is not valid, rather than
  // a walk as deep as the caller's stack.
  if (depth > core::MAX_JSON_DEPTH) return false;
  // The schema true accepts any value and false none, which is how additionalProperties: false
  // shuts out extra members.
  if (s.is_boolean()) return s.get<bool>();
  if (!s.is_object()) return false;
  if (s.empty()) return true;
  if (const Json* type = keyword(s, "type")) {
    if (type->is_string()) {
      if (!has_type(type->get_ref<const std::string&>(), x)) return false;
    } else if (type->is_array()) {
      const bool any = std::any_of(type->begin(), type->end(), [&](const Json& t) {
        return t.is_string() && has_type(t.get_ref<const std::string&>(), x);
      });
      if (!any) return false;
    } else {
      // A type of the wrong form fails the value, whereas a malformed bound or count is skipped.
      return false;
    }
  }
  if (const Json* c = keyword(s, "const"); c && !same(*c, x)) return false;
  if (const Json* e = keyword(s, "enum"); e && e->is_array()) {
    if (std::none_of(e->begin(), e->end(), [&](const Json& option) { return same(option, x); })) return false;
  }
  // Each group of keywords binds only values of its own kind: the number 5 passes {"minLength":
  // 3}, since no type is demanded.
  if (x.is_number() && !number_ok(s, x.get<double>())) return false;
  if (x.is_string() && !string_ok(s, x.get_ref<const std::string&>())) return false;
  if (x.is_array() && !array_ok(s, x, depth)) return false;
  if (x.is_object() && !object_ok(s, x, depth)) return false;
  if (const Json* all = keyword(s, "allOf"); all && non_empty_array(*all)) {
    for (const auto& sub : *all)
      if (!valid_at(sub, x, depth + 1)) return false;
  }
  if (const Json* any = keyword(s, "anyOf"); any && any->is_array()) {
    if (std::none_of(any->begin(), any->end(), [&](const Json& sub) { return valid_at(sub, x, depth + 1); }))
      return false;
  }
  if (const Json* one = keyword(s, "oneOf"); one && one->is_array()) {
    std::size_t holding = 0;
    for (const auto& sub : *one)
      if (valid_at(sub, x, depth + 1) && ++holding > 1) return false;
    if (holding != 1) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> check_at(const Json& schema, std::size_t depth) {
  // A schema at exactly MAX_DEPTH is still accepted; one level more is refused.
  if (depth > MAX_DEPTH) return "schema nests deeper than " + std::to_string(MAX_DEPTH);
  if (schema.is_boolean()) return std::nullopt;
  if (!schema.is_object()) return std::string("schema: a schema must be an object or a boolean");
  for (const auto* member : in_byte_order(schema))
    if (auto problem = check_keyword(member->first, member->second, depth)) return problem;
  return std::nullopt;
}

bool valid(const Json& schema, const Json& value) { return valid_at(schema, value, 0); }

// Equality for const and enum: 1 equals 1.0, the order of array elements counts and the order of
// object members does not.
bool same(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // ordered_json finds a key by walking its members; a wide object gets an index instead.
    std::unordered_map<std::string_view, const Json*> index;
    index.reserve(b.size());
    for (const auto& [key, value] : b.items()) index.emplace(key, &value);
    // With equal sizes and unique keys, finding each member of a in b is enough; no second pass
    // from b is needed.
    for (const auto& [key, value] : a.items()) {
      const auto it = index.find(key);
      if (it == index.end() || !same(value, *it->second)) return false;
    }
    return true;
  }
  return a == b;
}

bool has_type(std::string_view type, const Json& x) {
  if (type == "null") return x.is_null();
  if (type == "boolean") return x.is_boolean();
  if (type == "object") return x.is_object();
  if (type == "array") return x.is_array();
  if (type == "number") return x.is_number();
  if (type == "string") return x.is_string();
  // 2.0 is an integer here, though it is no count for minItems, and 2.5 is not. Infinity equals
  // its own floor, hence the finite test.
  if (type == "integer") {
    if (x.is_number_integer()) return true;
    if (!x.is_number_float()) return false;
    const double d = x.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

}  // namespace marlow::plan_schema
