/*
 * Reads the page's records out of JSON, accepting either an object with named members or a
 * two-element array. Each reader first calls record_shape, then fetches its members by name or
 * position, and returns at the first error. That order matters, because member relies on the shape
 * having been checked.
 */
#include "studio/sound_records.hpp"

#include <cmath>

#include <fmt/format.h>

namespace marlow::studio {

namespace {

// The member `key` of an object, or of a two-element array at `index`.
core::Result<const core::Json*> member(const core::Json& value, const char* key, std::size_t index) {
  // The pointer answered leads into `value` itself, so it holds only as long as the caller's JSON
  // does.
  if (value.is_object()) {
    auto it = value.find(key);
    if (it == value.end()) return core::err(fmt::format("missing field `{}`", key));
    return &*it;
  }
  // Needs an array of exactly two elements, which record_shape has made sure of; at() would throw
  // on a shorter one.
  return &value.at(index);
}

// Objects, and arrays of exactly two elements; anything else does not read as `what`.
core::Status record_shape(const core::Json& value, std::string_view what) {
  if (value.is_object()) return {};
  if (value.is_array()) {
    if (value.size() == 2) return {};
    return core::err(fmt::format("invalid length {}, expected {} of 2 elements", value.size(), what));
  }
  return core::err(fmt::format("invalid type: {}, expected {}", core::describe(value), what));
}

// Fetches and reads in one step. A missing field and a value of the wrong type come back as
// different errors.
core::Result<std::string> string_member(const core::Json& value, const char* key, std::size_t index) {
  auto m = member(value, key, index);
  if (!m) return core::err(m.error());
  return core::read_string(**m);
}

}  // namespace

core::Result<PlaceOp> PlaceOp::from_json(const core::Json& value) {
  if (auto shape = record_shape(value, "a placement operation"); !shape) return core::err(shape.error());
  auto op = string_member(value, "op", 0);
  if (!op) return core::err(op.error());
  PlaceOp out;
  // The match is exact, so "Create" with a capital is an unknown variant. The kind is settled
  // before the body is looked for, so a record with both wrong reports the kind.
  if (*op == "create") out.kind = Kind::Create;
  else if (*op == "update") out.kind = Kind::Update;
  else if (*op == "select_sound") out.kind = Kind::SelectSound;
  else
    return core::err(fmt::format("unknown variant {}, expected one of `create`, `update`, `select_sound`",
                                 core::describe(core::Json(*op))));
  auto body = member(value, "body", 1);
  if (!body) return core::err(body.error());
  // Copying recurses once per level: a body deeper than any document of ours is not copied.
  if (core::nests_deeper_than(**body, core::MAX_JSON_DEPTH)) return core::err(core::too_deep_message());
  // A real copy, so the operation outlives the arguments it was read from.
  out.body = **body;
  return out;
}

std::string_view PlaceOp::method() const { return kind == Kind::Create ? "POST" : "PUT"; }

// The switch names every kind. The return after it only serves a value outside the enum, which C++
// allows, so the function still ends with a path.
std::string_view PlaceOp::path() const {
  switch (kind) {
    case Kind::Create: return "/api/events/";
    case Kind::Update: return "/api/events_update/";
    case Kind::SelectSound: return "/api/events/selected-sound/";
  }
  return "/api/events/";
}

core::Result<ProjectRef> ProjectRef::from_json(const core::Json& value) {
  if (auto shape = record_shape(value, "a project reference"); !shape) return core::err(shape.error());
  auto id = string_member(value, "local_id", 0);
  if (!id) return core::err(id.error());
  auto name = string_member(value, "name", 1);
  if (!name) return core::err(name.error());
  return ProjectRef{std::move(*id), std::move(*name)};
}

// Reads the path before the duration, so a record with both wrong reports the path. An infinite or
// NaN duration is refused even though it read as a number.
core::Result<SourceRef> SourceRef::from_json(const core::Json& value) {
  if (auto shape = record_shape(value, "a source reference"); !shape) return core::err(shape.error());
  auto path = string_member(value, "path", 0);
  if (!path) return core::err(path.error());
  auto m = member(value, "duration_s", 1);
  if (!m) return core::err(m.error());
  auto duration = core::read_f64(**m);
  if (!duration) return core::err(duration.error());
  if (!std::isfinite(*duration))
    return core::err(fmt::format("invalid value: floating point `{}`, expected a finite duration", *duration));
  return SourceRef{std::move(*path), *duration};
}

}  // namespace marlow::studio
