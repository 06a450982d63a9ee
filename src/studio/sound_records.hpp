// The records the page hands the sound commands, read from the command's JSON arguments: a
// placement operation, and the project and source references of a nomination. Each reader
// answers the record or the reason it does not read; the dispatcher turns that reason into its
// argument error, so a command whose arguments do not read sends nothing.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::studio {

// One placement operation: {"op": kind, "body": any JSON} (other members ignored) or the array
// [kind, body]. The kind is exactly "create", "update" or "select_sound"; the body goes to the
// service unchanged and is never looked into.
struct PlaceOp {
  enum class Kind { Create, Update, SelectSound };
  Kind kind = Kind::Create;
  core::Json body;

  static core::Result<PlaceOp> from_json(const core::Json& value);
  // "POST" for create, "PUT" for the others.
  std::string_view method() const;
  // "/api/events/", "/api/events_update/", "/api/events/selected-sound/"
  std::string_view path() const;
};

// The project a nomination pass belongs to: {"local_id", "name"} (strings) or [local_id, name].
struct ProjectRef {
  std::string local_id;
  std::string name;

  static core::Result<ProjectRef> from_json(const core::Json& value);
};

// The local media a nomination may upload: {"path": string, "duration_s": number} or
// [path, duration_s]. An integer duration reads as a float; one that is not finite does not read.
struct SourceRef {
  std::string path;
  double duration_s = 0;

  static core::Result<SourceRef> from_json(const core::Json& value);
};

}  // namespace marlow::studio
