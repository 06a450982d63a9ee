#include "readings/editor_reading.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "analysis/perception_spine.hpp"
#include "config/build_options.hpp"
#include "core/atomic_write.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "core/wall_clock.hpp"

namespace marlow::readings {
namespace {

using core::Json;
namespace fs = std::filesystem;

// Stored with the document and with every bound copy; machine-read, so it keeps its word.
constexpr std::string_view WHERE = "mac";

constexpr std::array<std::string_view, 12> TRACKS{
    "conform_facts", "audio_energy", "shots",     "picture_facts", "motion_facts", "sonoprobe",
    "transcribe",    "prosody",      "semantics", "lexicon",       "speakers",     "pixelprobe",
};

struct GridKey {
  std::string_view fact;
  std::string_view grid;
};

struct StampRow {
  std::string_view track;
  std::string_view basis;
  // Fixed once: these labels enter hashed bodies.
  std::string_view producer;
  std::vector<GridKey> grids;
};

const std::vector<StampRow>& stamp_rows() {
  static const std::vector<StampRow> rows{
      {"conform_facts",
       "measured",
       "sidecar/conform_facts.mjs",
       {{"rate", "frames"}, {"audio.channels.silent", "channel_silences"}}},
      {"audio_energy",
       "measured",
       "perception.cpp",
       {{"onsets", "onsets"}, {"energy", "energy"}, {"highlights", "energy"}}},
      {"shots", "measured", "sidecar/shot_boundaries.mjs", {{"boundaries", "shot_frames"}}},
      {"picture_facts", "measured", "sidecar/picture_facts.mjs", {{"black.spans", "black_spans"}}},
      {"motion_facts",
       "measured",
       "sidecar/motion_facts.mjs",
       {{"frozen.spans", "frozen_frames"},
        {"camera.spans", "camera_moves"},
        {"camera.settles_ms", "camera_settles"},
        {"shake.spans", "camera_shake"},
        {"soft.spans", "soft_focus"},
        {"exposure", "exposure_clips"},
        {"flicker.spans", "flicker"}}},
      {"sonoprobe", "measured", "sidecar/sonoprobe.cpp", {{"dead_air.spans", "silences"}}},
      {"transcribe",
       "hint",
       "sidecar/transcribe.mjs",
       {{"words.start_ms", "word_edges"}, {"words.end_ms", "word_edges.ends"}}},
      {"prosody", "hint", "sidecar/prosody.cpp", {{"reactions", "energy"}}},
      {"semantics", "hint", "sidecar/semantics.cpp", {}},
      {"lexicon", "hint", "sidecar/semantics.cpp", {}},
      {"speakers", "hint", "sidecar/speakers", {{"segments", "speaker_turns"}}},
      {"pixelprobe", "hint", "sidecar/pixelprobe.cpp", {}},
  };
  return rows;
}

bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The member of an object, or null when the value is no object or lacks it.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

const std::array<std::string_view, 12>& reading_tracks() { return TRACKS; }

std::optional<fs::path> reading_path(const fs::path& data, std::string_view name) {
  if (name.size() != 64 || !lower_hex(name)) return std::nullopt;
  return data / "readings" / (std::string(name) + ".json");
}

std::optional<Json> read_reading(const fs::path& path) {
  auto text = core::read_regular_file(path, MAX_READING_BYTES);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  auto doc = core::parse_json(*text);
  if (!doc) return std::nullopt;
  const Json* schema = member(*doc, "schema");
  const Json* kind = member(*doc, "kind");
  if (!schema || !schema->is_number_unsigned() || schema->get<std::uint64_t>() != 1) return std::nullopt;
  if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != KIND) return std::nullopt;
  return std::move(*doc);
}

core::Json build_reading(std::string_view sha256, std::uint64_t source_bytes, const FileFacts& file,
                         const core::Json& shape, const core::Json& tracks, std::uint64_t created_at_ms,
                         bool complete) {
  return build_reading_with(perception_spine::grid_calibration(), sha256, source_bytes, file, shape, tracks,
                            created_at_ms, complete);
}

core::Json build_reading_with(const core::Json& calibration, std::string_view sha256, std::uint64_t source_bytes,
                              const FileFacts& file, const core::Json& shape, const core::Json& tracks,
                              std::uint64_t created_at_ms, bool complete) {
  Json doc = Json::object();
  doc["schema"] = 1u;
  doc["kind"] = KIND;
  doc["source_sha256"] = sha256;
  doc["source_bytes"] = source_bytes;
  Json facts = Json::object();
  facts["duration_ms"] = file.duration_ms ? Json(*file.duration_ms) : Json(nullptr);
  facts["has_audio"] = file.has_audio;
  facts["has_video"] = file.has_video;
  facts["ok"] = file.ok;
  facts["refusal_code"] = file.refusal_code ? Json(*file.refusal_code) : Json(nullptr);
  doc["file"] = std::move(facts);
  doc["shape"] = shape;
  doc["state"] = complete ? "done" : "reading";
  doc["producer"] = Json{{"app_version", build_options::VERSION}, {"spine", 1u}, {"where", WHERE}};
  doc["created_at_ms"] = created_at_ms;
  doc["updated_at_ms"] = core::now_ms();
  const Json* version = member(calibration, "calibration_version");
  doc["calibration_version"] = version ? *version : Json(nullptr);
  doc["stamps"] = stamps(calibration);
  doc["tracks"] = tracks.is_object() ? tracks : Json::object();
  return doc;
}

std::mutex& store_turn() {
  static std::mutex turn;
  return turn;
}

std::optional<std::string> document_text(const core::Json& document) { return core::sorted_compact(document); }

core::Status save_reading(const fs::path& path, core::Json document) {
  std::lock_guard hold(store_turn());
  if (auto stored = read_reading(path)) {
    if (const Json* bound = member(*stored, "bound")) document["bound"] = *bound;
  }
  auto text = document_text(document);
  if (!text) return core::err("reading serialize: the document is not UTF-8 or nests too deep");
  if (!core::ensure_dir(path.parent_path())) return core::err(std::string(KEEP_FAILED));
  if (!core::atomic_write(path, *text, {.sync_folder = true})) return core::err(std::string(KEEP_FAILED));
  return {};
}

bool settled(const core::Json* entry, std::string_view track, bool force) {
  const Json* status = entry ? member(*entry, "status") : nullptr;
  if (!status || !status->is_string()) return false;
  const auto& word = status->get_ref<const std::string&>();
  if (word == "skipped") return true;
  if (word == "failed") return !force;
  if (word != "ok") return false;
  const auto current = perception_spine::analyzer_version(track);
  const Json* version = member(*entry, "version");
  if (version && version->is_string()) return current && *current == version->get_ref<const std::string&>();
  return !current;
}

core::Json track_states(const core::Json& document) {
  Json states = Json::object();
  const Json* tracks = member(document, "tracks");
  for (auto name : TRACKS) {
    const Json* entry = tracks ? member(*tracks, name) : nullptr;
    const Json* status = entry ? member(*entry, "status") : nullptr;
    states[std::string(name)] = status && status->is_string() ? *status : Json("missing");
  }
  return states;
}

core::Json grid_stamp(const core::Json& calibration, std::string_view grid_path) {
  const Json* grids = member(calibration, "grids");
  const Json* entry = nullptr;
  const Json* flag = nullptr;
  if (auto dot = grid_path.find('.'); dot != std::string_view::npos) {
    const Json* grid = grids ? member(*grids, grid_path.substr(0, dot)) : nullptr;
    entry = grid ? member(*grid, grid_path.substr(dot + 1)) : nullptr;
    flag = grid ? member(*grid, "calibrated") : nullptr;
  } else {
    entry = grids ? member(*grids, grid_path) : nullptr;
    flag = entry ? member(*entry, "calibrated") : nullptr;
  }
  Json stamp = Json::object();
  stamp["grid"] = grid_path;
  stamp["calibrated"] = false;
  stamp["tolerance_ms"] = nullptr;
  if (!entry) {
    stamp["why"] = "not in the calibration table";
    return stamp;
  }
  const Json* tolerance = member(*entry, "tolerance_ms");
  if (flag && flag->is_boolean() && flag->get<bool>() && tolerance && tolerance->is_number()) {
    const Json* offset = member(*entry, "offset_ms");
    stamp["calibrated"] = true;
    stamp["tolerance_ms"] = *tolerance;
    stamp["offset_ms"] = offset ? *offset : Json(nullptr);
    return stamp;
  }
  const Json* why = member(*entry, "why");
  stamp["why"] = why && why->is_string() ? *why : Json("not measured against a slate");
  return stamp;
}

core::Json stamps(const core::Json& calibration) {
  Json out = Json::object();
  for (const auto& row : stamp_rows()) {
    Json grid = Json::object();
    for (const auto& key : row.grids) grid[std::string(key.fact)] = grid_stamp(calibration, key.grid);
    const auto version = perception_spine::analyzer_version(row.track);
    out[std::string(row.track)] = Json{{"basis", row.basis},
                                       {"producer", row.producer},
                                       {"version", version ? Json(*version) : Json(nullptr)},
                                       {"where", WHERE},
                                       {"grid", std::move(grid)}};
  }
  return out;
}

core::Json spans_of(const core::Json* list, const std::vector<std::string>& extra_keys, std::size_t limit) {
  Json out = Json::array();
  if (!list || !list->is_array()) return out;
  const std::size_t count = std::min(limit, list->size());
  for (std::size_t i = 0; i < count; ++i) {
    const Json& element = (*list)[i];
    Json span = Json::object();
    auto copy = [&](const std::string& key) {
      const Json* v = member(element, key);
      if (v && (v->is_boolean() || v->is_number() || v->is_string())) span[key] = *v;
    };
    copy("t0_ms");
    copy("t1_ms");
    for (const auto& key : extra_keys)
      if (key != "t0_ms" && key != "t1_ms") copy(key);
    out.push_back(std::move(span));
  }
  return out;
}

}  // namespace marlow::readings
