/*
 * Turns a property table into a JSON schema and reads answers back through the same table. Both
 * directions recurse through a List's items: json_schema and property_schema call each other to
 * nest element schemas, and read_at calls itself for the elements. The path handed down grows on
 * the way, so that an error names the exact place.
 */
#include "llm/generation_schema.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace marlow::llm {
namespace {

using core::Json;

core::Json property_schema(const Property& p) {
  Json out = Json::object();
  switch (p.kind) {
    case Kind::Integer: out["type"] = "integer"; break;
    case Kind::Text: out["type"] = "string"; break;
    case Kind::List: out["type"] = "array"; break;
  }
  out["description"] = p.description;
  if (p.kind == Kind::List && p.items) out["items"] = json_schema(*p.items);
  return out;
}

// Unsigned values are compared with the signed maximum first: 9223372036854775807 fits,
// 9223372036854775808 does not. A float such as 3.0 is not taken for an integer.
bool fits_i64(const Json& v) {
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return v.is_number_integer();
}

core::Result<Json> read_at(const Json& value, const GenerationSchema& schema, const std::string& where) {
  if (!value.is_object()) return core::err(fmt::format("{} is not an object", where.empty() ? "the answer" : where));
  Json out = Json::object();
  for (const Property& p : schema.properties) {
    const std::string path = where.empty() ? p.name : where + "." + p.name;
    auto it = value.find(p.name);
    if (it == value.end()) return core::err(path + " is missing");
    switch (p.kind) {
      case Kind::Integer:
        if (!fits_i64(*it)) return core::err(path + " is not an integer");
        out[p.name] = it->get<std::int64_t>();
        break;
      case Kind::Text:
        if (!it->is_string()) return core::err(path + " is not text");
        out[p.name] = *it;
        break;
      case Kind::List: {
        if (!it->is_array()) return core::err(path + " is not a list");
        Json items = Json::array();
        for (std::size_t i = 0; i < it->size(); ++i) {
          // A List whose answer has elements needs its items set, since the pointer is followed
          // unchecked. The path gains the index here, and the nested call adds the property:
          // "clips" becomes "clips[2]", then "clips[2].hookScore".
          auto item = read_at((*it)[i], *p.items, fmt::format("{}[{}]", path, i));
          // The first fault ends the whole read; the nested error already carries its full path
          // and goes up as it is.
          if (!item) return item;
          items.push_back(std::move(*item));
        }
        out[p.name] = std::move(items);
        break;
      }
    }
  }
  return out;
}

}  // namespace

core::Json json_schema(const GenerationSchema& schema) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Property& p : schema.properties) {
    properties[p.name] = property_schema(p);
    required.push_back(p.name);
  }
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

core::Result<core::Json> read_generated(const core::Json& value, const GenerationSchema& schema) {
  return read_at(value, schema, "");
}

core::Result<core::Json> read_generated(std::string_view text, const GenerationSchema& schema) {
  auto parsed = core::parse_json(text);
  if (!parsed) return core::err("the answer is not JSON");
  return read_at(*parsed, schema, "");
}

}  // namespace marlow::llm
