// A small checker for the subset of JSON Schema the local planner and the frame describer use on
// the local model's answers: `check_at` says whether a schema is acceptable at all, `valid`
// whether a value satisfies one. No state; patterns go through RE2 (linear time, so a model's
// pattern cannot hang us), which has no look-around and no back-references: such patterns do not
// compile and are refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace marlow::plan_schema {

inline constexpr std::size_t MAX_DEPTH = 32;

// The first problem, keys walked in byte order and depth first, or nothing. Callers pass depth 0.
std::optional<std::string> check_at(const core::Json& schema, std::size_t depth);
// Never fails: any problem is "not valid"; a schema check_at would refuse still gets an answer.
bool valid(const core::Json& schema, const core::Json& value);
// Equality for enum and const: numbers by their double value, arrays and objects element-wise.
bool same(const core::Json& a, const core::Json& b);
// "null", "boolean", "object", "array", "number", "string", "integer" (2.0 is an integer); an
// unknown name is false.
bool has_type(std::string_view type, const core::Json& value);

}  // namespace marlow::plan_schema
