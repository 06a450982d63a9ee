// The structured rejection shape: a short snake_case code, the argument it concerns (may be
// empty: then the JSON form leaves "field" out) and one sentence for the user.
#pragma once

#include <string>

#include "core/json.hpp"

namespace marlow::core {

struct Refusal {
  std::string code;
  std::string field;
  std::string sentence;

  Json to_json() const {
    Json j = Json::object();
    j["code"] = code;
    if (!field.empty()) j["field"] = field;
    j["sentence"] = sentence;
    return j;
  }
  bool operator==(const Refusal&) const = default;
};

}  // namespace marlow::core
