// The structured rejection shape: a short snake_case code, the argument it concerns (may be
// empty: then the JSON form leaves "field" out) and one sentence for the user. Also the one type
// a page's call is rejected with (Rejection, below).
#pragma once

#include <concepts>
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

// An owner's refusal record: this one or a module's own with more members (the editing jobs'
// job id, the facts digest's page count), written to JSON by the record itself.
template <class R>
concept RefusalRecord = requires(const R& r) {
  { r.code } -> std::convertible_to<std::string_view>;
  { r.sentence } -> std::convertible_to<std::string_view>;
  { r.to_json() } -> std::same_as<Json>;
};

// What a page's rejected call carries, in one of the two shapes pages read, fixed per command:
// a sentence (a JSON string), as most commands and every refusal of the bridge and the dispatcher
// reject; or an owner's refusal record (a JSON object with "code" and "sentence" and the owner's
// own keys), as the commands whose pages act on the code reject. A page reads the words from the
// string itself or from "sentence". This is the only way to a rejection, so none reaches a page
// in a third shape (null, a number, a list, an object without its sentence).
class Rejection {
 public:
  Rejection(std::string sentence) : value_(std::move(sentence)) {}
  Rejection(const char* sentence) : value_(std::string(sentence)) {}
  template <RefusalRecord R>
  Rejection(const R& refusal) : value_(refusal.to_json()) {}
  // Any other JSON value is no rejection (it would otherwise pass as a string it may not be).
  Rejection(const Json&) = delete;

  const Json& json() const& { return value_; }
  Json json() && { return std::move(value_); }

 private:
  Json value_;
};

}  // namespace marlow::core
