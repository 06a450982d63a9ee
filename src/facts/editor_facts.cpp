#include "facts/editor_facts.hpp"

#include "core/caller.hpp"
#include "models/editor_transcript.hpp"

namespace marlow::editor_facts {

using core::Json;

core::Result<std::filesystem::path> data_dir_for(const crash_reports::Caller& caller) {
  const crash_reports::GateTexts texts{std::string(GATE_REFUSAL), core::app_data_dir_unavailable()};
  return crash_reports::gate(caller, texts);
}

namespace {

Json failed(std::string_view track, std::string error) {
  return Json{{"analyzer", std::string(track)}, {"error", std::move(error)}, {"status", "failed"}};
}

Json copied(const Json& result, const char* key) {
  auto it = result.find(key);
  return it == result.end() ? Json(nullptr) : editor_transcript::keys_sorted(*it);
}

}  // namespace

Json track_entry(std::string_view doc_text, std::string_view track) {
  auto doc = core::parse_json(doc_text);
  if (!doc) return failed(track, "analysis document unreadable: " + doc.error());
  const std::string name(track);
  const Json* result = nullptr;
  if (doc->is_object()) {
    auto analyzers = doc->find("analyzers");
    if (analyzers != doc->end() && analyzers->is_object()) {
      auto it = analyzers->find(name);
      if (it != analyzers->end() && it->is_object()) result = &*it;
    }
  }
  if (!result) return failed(track, "the analysis has no " + name + " result");
  auto ok = result->find("ok");
  if (ok != result->end() && ok->is_boolean() && ok->get<bool>()) {
    auto payload = result->find("payload");
    if (payload == result->end() || !payload->is_string()) return failed(track, name + " answered nothing");
    auto data = core::parse_json(payload->get_ref<const std::string&>());
    if (!data) return failed(track, name + " answer unreadable: " + data.error());
    return Json{{"analyzer", name},
                {"cached", copied(*result, "cached")},
                {"compute_ms", copied(*result, "compute_ms")},
                {"data", editor_transcript::keys_sorted(*data)},
                {"params", copied(*result, "params")},
                {"status", "ok"},
                {"version", copied(*result, "version")}};
  }
  auto error = result->find("error");
  return Json{{"analyzer", name},
              {"error", error != result->end() && error->is_string() ? *error : Json("failed")},
              {"status", "failed"},
              {"version", copied(*result, "version")}};
}

}  // namespace marlow::editor_facts
