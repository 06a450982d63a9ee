// Strict reading of render documents from edl_json's tree: a record is an object (unknown keys
// skipped, a key written twice refused) or an array of its values in declared order; a missing
// required value, a value of the wrong kind or a number beyond the double range refuses the
// whole document. Messages name the key and the record, as "missing field `duration`",
// "duplicate field `layer`" or "invalid length 2, expected struct Plan with 17 elements".
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/result.hpp"
#include "sequence_render/edl_json.hpp"

namespace marlow::strict_record {

using edl_json::Node;

inline core::Result<std::int64_t> integer(const Node& v, std::string_view key) {
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
    return core::err(fmt::format("`{}`: integer out of range", key));
  }
  return core::err(fmt::format("`{}`: {}, expected i64", key, edl_json::describe(v)));
}

// An integer written without fraction or exponent, 0 to 255.
inline core::Result<std::uint8_t> small_unsigned(const Node& v, std::string_view key) {
  if (!v.is_integer()) return core::err(fmt::format("`{}`: {}, expected u8", key, edl_json::describe(v)));
  const auto u = v.as_unsigned();
  if (!u || *u > 255) return core::err(fmt::format("`{}`: {}, expected u8", key, edl_json::describe(v)));
  return static_cast<std::uint8_t>(*u);
}

inline core::Result<double> number(const Node& v, std::string_view key) {
  if (!v.is_number()) return core::err(fmt::format("`{}`: {}, expected f64", key, edl_json::describe(v)));
  const double x = v.as_double();
  if (!std::isfinite(x)) return core::err(fmt::format("`{}`: number out of range", key));
  return x;
}

inline core::Result<std::string> text(const Node& v, std::string_view key) {
  if (!v.is_string()) return core::err(fmt::format("`{}`: {}, expected a string", key, edl_json::describe(v)));
  return v.as_string();
}

using Field = std::function<core::Status(const Node&)>;

template <std::size_t N>
using Reader = std::array<std::pair<std::string_view, Field>, N>;

// Reads a record's fields. The first `required` fields must be there; an array gives the values
// in field order, at least `required` and at most N of them. `what` names the record ("struct
// Plan"), `array_what` the array form ("struct Plan with 17 elements"), `what` when empty.
template <std::size_t N>
core::Status read_record(const Node& value, const Reader<N>& fields, std::size_t required, std::string_view what,
                         std::string_view array_what = {}) {
  if (array_what.empty()) array_what = what;
  std::array<bool, N> seen{};
  if (value.is_array()) {
    const auto& items = value.items();
    if (items.size() < required || items.size() > N || (items.empty() && required > 0)) {
      return core::err(fmt::format("invalid length {}, expected {}", items.size(), array_what));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto s = fields[i].second(items[i]); !s) return s;
      seen[i] = true;
    }
  } else if (value.is_object()) {
    for (const auto& [key, v] : value.members()) {
      const auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
      if (it == fields.end()) continue;
      const auto k = static_cast<std::size_t>(it - fields.begin());
      if (seen[k]) return core::err(fmt::format("duplicate field `{}`", key));
      seen[k] = true;
      if (auto s = it->second(v); !s) return s;
    }
  } else {
    return core::err(fmt::format("{}, expected {}", edl_json::describe(value), what));
  }
  for (std::size_t k = 0; k < required; ++k)
    if (!seen[k]) return core::err(fmt::format("missing field `{}`", fields[k].first));
  return {};
}

inline Field num_into(double& out, std::string_view key) {
  return [&out, key](const Node& v) -> core::Status {
    auto x = number(v, key);
    if (!x) return core::err(x.error());
    out = *x;
    return {};
  };
}

inline Field int_into(std::int64_t& out, std::string_view key) {
  return [&out, key](const Node& v) -> core::Status {
    auto x = integer(v, key);
    if (!x) return core::err(x.error());
    out = *x;
    return {};
  };
}

inline Field opt_int_into(std::optional<std::int64_t>& out, std::string_view key) {
  return [&out, key](const Node& v) -> core::Status {
    if (v.is_null()) return out.reset(), core::Status{};
    auto x = integer(v, key);
    if (!x) return core::err(x.error());
    out = *x;
    return {};
  };
}

inline Field opt_num_into(std::optional<double>& out, std::string_view key) {
  return [&out, key](const Node& v) -> core::Status {
    if (v.is_null()) return out.reset(), core::Status{};
    auto x = number(v, key);
    if (!x) return core::err(x.error());
    out = *x;
    return {};
  };
}

inline Field text_into(std::string& out, std::string_view key) {
  return [&out, key](const Node& v) -> core::Status {
    auto x = text(v, key);
    if (!x) return core::err(x.error());
    out = std::move(*x);
    return {};
  };
}

inline Field opt_text_into(std::optional<std::string>& out, std::string_view key) {
  return [&out, key](const Node& v) -> core::Status {
    if (v.is_null()) return out.reset(), core::Status{};
    auto x = text(v, key);
    if (!x) return core::err(x.error());
    out = std::move(*x);
    return {};
  };
}

}  // namespace marlow::strict_record
