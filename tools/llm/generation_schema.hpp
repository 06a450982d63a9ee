// The shape of a structured answer asked of the language model: one table of named, described
// properties serves twice, as the JSON schema the server constrains its output to, and as the
// reader that turns the answer back into values (a missing or mistyped property is an error of
// that answer, never a default).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::llm {

struct GenerationSchema;

enum class Kind { Integer, Text, List };

struct Property {
  std::string name;
  std::string description;
  Kind kind;
  const GenerationSchema* items = nullptr;  // the element type of a List
};

// An object type: its properties in the order the model should write them.
struct GenerationSchema {
  std::vector<Property> properties;
};

// The JSON schema: every property required, no others allowed, in table order.
core::Json json_schema(const GenerationSchema& schema);

// The answer's object read against the schema: an object holding exactly the schema's properties
// (others dropped), integers as signed 64-bit. The error names the first property at fault, as
// "clips[2].hookScore is missing".
core::Result<core::Json> read_generated(const core::Json& value, const GenerationSchema& schema);
// The same from the model's text.
core::Result<core::Json> read_generated(std::string_view text, const GenerationSchema& schema);

}  // namespace marlow::llm
