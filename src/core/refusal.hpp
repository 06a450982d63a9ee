// The structured rejection shape: a short snake_case code, the argument it concerns (may be
// empty: then the JSON form leaves "field" out) and one sentence for the user.
#pragma once

#include <string>
#include <string_view>
#include <utility>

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

// A module's refusal, worded the one way every module words it: the code, the argument it
// concerns, and the sentence after the module's lead ("local media: ", "multicam: ", ...). R is
// the module's refusal record: this one, or one with more members, left at their defaults.
template <class R = Refusal, class Field>
R refuse(std::string_view lead, std::string code, Field field, std::string_view sentence) {
  R refusal{};
  refusal.code = std::move(code);
  refusal.field = std::move(field);
  refusal.sentence = std::string(lead).append(sentence);
  return refusal;
}

}  // namespace marlow::core
