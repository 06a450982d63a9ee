#include "jobs/cut_plan.hpp"

#include <unordered_set>

namespace marlow::editor_multicam {
namespace {

using core::Json;

Json copy_within(const Json& value, const std::vector<KnownFile>& known) {
  if (value.is_string()) return scrub(value.get_ref<const std::string&>(), known);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(copy_within(v, known));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[scrub(k, known)] = copy_within(v, known);
    return out;
  }
  return value;
}

Json member_or_null(const Json& value, std::string_view key, const std::vector<KnownFile>& known) {
  const Json* m = member(value, key);
  return m ? scrubbed_copy(*m, known) : Json(nullptr);
}

Json text_or_null(const Json& value, std::string_view key, const std::vector<KnownFile>& known) {
  const Json* m = member(value, key);
  return m && m->is_string() ? Json(scrub(m->get_ref<const std::string&>(), known)) : Json(nullptr);
}

const std::string* id_of(const Json& element) {
  const Json* id = member(element, "id");
  return id && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string_view mode_word(CutMode mode) { return mode == CutMode::Sync ? "sync" : "cut"; }

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

Json scrubbed_copy(const Json& value, const std::vector<KnownFile>& known) {
  if (core::nests_deeper_than(value, core::MAX_JSON_DEPTH)) return nullptr;
  return copy_within(value, known);
}

AngleRows sync_rows(const CutPlan& plan, const Json& answer, const std::vector<KnownFile>& known) {
  AngleRows rows;
  std::unordered_set<std::string_view> left_ids;
  const Json* left = member(answer, "left_out");
  if (left && left->is_array())
    for (const auto& e : *left)
      if (const std::string* id = id_of(e)) left_ids.insert(*id);

  const Json* sync = member(answer, "sync");
  if (sync && sync->is_array()) {
    for (const auto& e : *sync) {
      const std::string* id = id_of(e);
      if (!id) continue;
      const auto source = token_of(plan.cameras, plan.mics, *id);
      if (!source) continue;
      Json row = Json::object();
      row["confidence"] = member_or_null(e, "confidence", known);
      row["drift_ppm"] = member_or_null(e, "drift_ppm", known);
      row["left_out"] = left_ids.contains(*id);
      row["offset_ms"] = member_or_null(e, "offset_ms", known);
      row["role"] = source->role;
      row["token"] = source->entry->token;
      row["verdict"] = member_or_null(e, "verdict", known);
      row["why"] = text_or_null(e, "why", known);
      rows.sync.push_back(std::move(row));
    }
  }
  if (left && left->is_array()) {
    for (const auto& e : *left) {
      const std::string* id = id_of(e);
      if (!id) continue;
      const auto source = token_of(plan.cameras, plan.mics, *id);
      if (!source) continue;
      Json row = Json::object();
      row["part"] = source->part ? Json(*source->part) : Json(nullptr);
      row["role"] = source->role;
      row["token"] = source->entry->token;
      row["verdict"] = member_or_null(e, "verdict", known);
      row["why"] = text_or_null(e, "why", known);
      rows.left_out.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace marlow::editor_multicam
