#include "readings/outbox_bodies.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "analysis/perception_spine.hpp"
#include "config/build_options.hpp"
#include "core/text.hpp"
#include "facts/editor_facts.hpp"
#include "facts/measured_lines.hpp"
#include "readings/editor_reading.hpp"

namespace marlow::readings {
namespace {

using core::Json;
using facts::at;
using facts::member;
using measured_lines::num;

constexpr std::array<std::string_view, 5> BODY_TRACKS = {"transcribe", "prosody", "audio_energy", "semantics", "shots"};
constexpr std::array<std::string_view, 6> REACTIONS = {"gasp", "crowd", "booing", "laughter", "applause", "cheering"};

bool is_string(const Json* value, std::string_view word) {
  return value && value->is_string() && value->get_ref<const std::string&>() == word;
}

bool lower_hex64(const Json& value) {
  const auto& s = value.get_ref<const std::string&>();
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool flag(const Json& record, std::string_view key) {
  const Json* v = member(record, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The elements of a list value; a missing value or one that is not a list reads as empty.
const Json& list_at(const Json* value) {
  static const Json empty = Json::array();
  return value && value->is_array() ? *value : empty;
}

std::size_t bound(double count) {
  // The counts come from a length of at most a day, so they are small; the cast is safe.
  return static_cast<std::size_t>(std::ceil(count)) + 10;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// A time within 0..limit.
std::optional<double> time_in(const Json* value, double limit) {
  auto t = num(value);
  if (!t || *t < 0 || *t > limit) return std::nullopt;
  return t;
}

struct Frame {
  const Json& record;
  double seconds;
  double limit;  // ms
  bool audio;
  bool video;

  std::string status(std::string_view track) const {
    const Json* word = at(record, {"tracks", track, "status"});
    if (is_string(word, "skipped")) return "skipped";
    if (!is_string(word, "ok")) return "failed";
    return (track == "shots" ? video : audio) ? "ok" : "skipped";
  }
  const Json* data(std::string_view track) const { return at(record, {"tracks", track, "data"}); }
};

Json transcribe_block(const Frame& fr, std::unordered_set<std::string>& ids) {
  Json block{{"status", fr.status("transcribe")}};
  if (block["status"] != "ok") return block;
  const std::size_t limit = std::min(bound(fr.seconds * 5), MAX_WORDS);
  Json words = Json::array();
  for (const Json& w : list_at(facts::at(fr.record, {"tracks", "transcribe", "data", "words"}))) {
    const Json* id = member(w, "id");
    const Json* text = member(w, "text");
    if (!id || !id->is_string() || !text || !text->is_string()) continue;
    const auto& id_text = id->get_ref<const std::string&>();
    if (id_text.empty() || id_text.size() > 32) continue;
    std::string t = core::scalar_prefix(core::trim_unicode(text->get_ref<const std::string&>()), 64);
    if (t.empty()) continue;
    auto start = num(member(w, "start_ms"));
    auto end = num(member(w, "end_ms"));
    if (!start || !end || *start < 0 || *start > fr.limit) continue;
    if (words.size() == limit) break;
    ids.insert(id_text);
    words.push_back(Json{{"id", id_text},
                         {"text", std::move(t)},
                         {"start_ms", f(*start)},
                         {"end_ms", f(std::min(std::max(*end, *start), fr.limit))}});
  }
  block["words"] = std::move(words);
  return block;
}

Json semantics_block(const Frame& fr, const Json& transcribe, const std::unordered_set<std::string>& ids) {
  Json block{{"status", fr.status("semantics")}};
  if (block["status"] != "ok") return block;
  const Json* topics = at(fr.record, {"tracks", "semantics", "topics"});
  if (!topics || !topics->is_array() || transcribe["status"] != "ok") return Json{{"status", "failed"}};
  Json out = Json::array();
  for (const Json& t : *topics) {
    if (out.size() >= ids.size()) break;
    const Json* sentence = member(t, "sentence");
    const Json* word = member(t, "word_id");
    auto start = time_in(member(t, "start_ms"), fr.limit);
    if (!sentence || !sentence->is_number_unsigned() || sentence->get<std::uint64_t>() > MAX_WORDS) continue;
    if (!word || !word->is_string() || !ids.contains(word->get_ref<const std::string&>()) || !start) continue;
    out.push_back(Json{{"sentence", sentence->get<std::uint64_t>()}, {"word_id", *word}, {"start_ms", f(*start)}});
  }
  block["topics"] = std::move(out);
  return block;
}

Json shots_block(const Frame& fr) {
  Json block{{"status", fr.status("shots")}};
  if (block["status"] != "ok") return block;
  const std::size_t limit = bound(fr.seconds * 60);
  Json out = Json::array();
  for (const Json& b : list_at(fr.data("shots") ? member(*fr.data("shots"), "boundaries") : nullptr)) {
    if (out.size() == limit) break;
    if (auto t = time_in(member(b, "t_ms"), fr.limit)) out.push_back(Json{{"t_ms", f(*t)}});
  }
  block["boundaries"] = std::move(out);
  return block;
}

Json prosody_block(const Frame& fr) {
  Json block{{"status", fr.status("prosody")}};
  if (block["status"] != "ok") return block;
  const std::size_t limit = bound(fr.seconds * 2);
  Json out = Json::array();
  for (const Json& r : list_at(fr.data("prosody") ? member(*fr.data("prosody"), "reactions") : nullptr)) {
    if (out.size() == limit) break;
    const Json* kind = member(r, "kind");
    if (!kind || !kind->is_string() ||
        std::find(REACTIONS.begin(), REACTIONS.end(), kind->get_ref<const std::string&>()) == REACTIONS.end())
      continue;
    auto t = time_in(member(r, "t_ms"), fr.limit);
    auto conf = num(member(r, "conf"));
    if (!t || !conf) continue;
    out.push_back(Json{{"t_ms", f(*t)}, {"kind", *kind}, {"conf", f(clamp01(*conf))}});
  }
  block["reactions"] = std::move(out);
  return block;
}

Json energy_block(const Frame& fr, std::int64_t duration, std::int32_t places, std::uint64_t stride) {
  Json block{{"status", fr.status("audio_energy")}};
  if (block["status"] != "ok") return block;
  const Json empty = Json::object();
  const Json* data = fr.data("audio_energy");
  const Json& d = data ? *data : empty;

  if (stride == 0) stride = 1;
  const std::size_t onset_limit = bound(fr.seconds * 20);
  Json onsets = Json::array();
  std::uint64_t kept = 0;
  for (const Json& v : list_at(member(d, "onsets"))) {
    if (onsets.size() == onset_limit) break;
    auto s = num(&v);
    if (!s) continue;
    const double ms = std::round(*s * 1000);
    if (!(ms >= 0 && ms <= fr.limit)) continue;
    if (kept++ % stride == 0) onsets.push_back(f(ms));
  }
  block["onsets_ms"] = std::move(onsets);

  const std::size_t highlight_limit = bound(fr.seconds);
  Json highlights = Json::array();
  for (const Json& h : list_at(member(d, "highlights"))) {
    if (highlights.size() == highlight_limit) break;
    auto start = num(member(h, "start"));
    auto end = num(member(h, "end"));
    auto score = num(member(h, "score"));
    if (!start || !end || !score) continue;
    const double s = std::round(*start * 1000);
    const double e = std::min(std::round(*end * 1000), fr.limit);
    if (!(s >= 0 && s <= e)) continue;
    highlights.push_back(Json{{"start_ms", f(s)}, {"end_ms", f(e)}, {"score", f(clamp01(*score))}});
  }
  block["highlights"] = std::move(highlights);

  std::vector<double> energy;
  for (const Json& v : list_at(member(d, "energy")))
    if (auto x = num(&v)) energy.push_back(*x);
  const double scale = std::pow(10.0, places);
  Json values = Json::array();
  for (double v : loudness_values(energy, duration, num(member(d, "hop_seconds")).value_or(0)))
    values.push_back(f(std::round(v * scale) / scale));
  block["loudness"] = Json{{"step_ms", 250u}, {"values", std::move(values)}};
  return block;
}

// ---- measured body ----

Json copy(const Json* source, std::string_view key) {
  const Json* v = source ? member(*source, key) : nullptr;
  return v ? *v : Json(nullptr);
}

Json picked(const Json* source, std::initializer_list<std::string_view> keys) {
  Json out = Json::object();
  for (auto key : keys) out[std::string(key)] = copy(source, key);
  return out;
}

Json spans(const Json& data, std::initializer_list<std::string_view> path, const std::vector<std::string>& extra,
           std::size_t limit) {
  return spans_of(at(data, path), extra, limit);
}

Json first(const Json* list, std::size_t limit) {
  Json out = Json::array();
  for (std::size_t i = 0; list && list->is_array() && i < list->size() && i < limit; ++i) out.push_back((*list)[i]);
  return out;
}

Json conform_data(const Json& d, std::size_t limit) {
  Json channels = Json::array();
  const Json& list = list_at(at(d, {"audio", "channels"}));
  for (std::size_t i = 0; i < list.size() && i < MEASURED_CHANNELS; ++i) {
    const Json& ch = list[i];
    Json one = picked(&ch, {"channel", "rms_db", "peak_db", "silent_share", "clipped_share"});
    one["silent"] = spans_of(member(ch, "silent"), {}, limit);
    channels.push_back(std::move(one));
  }
  const Json* colour = member(d, "colour");
  const Json* pick = at(d, {"audio", "pick"});
  return Json{
      {"audio_minus_video_ms", copy(member(d, "offsets"), "audio_minus_video_ms")},
      {"rate", copy(&d, "rate")},
      {"colour", colour ? picked(colour, {"kind", "log", "basis", "hdr", "transfer", "primaries"}) : Json(nullptr)},
      {"channels", std::move(channels)},
      {"pick", pick ? picked(pick, {"channel", "basis"}) : Json(nullptr)}};
}

Json picture_data(const Json& d, std::size_t limit) {
  const Json* crop = member(d, "crop");
  const Json* bars = crop ? member(*crop, "bars") : nullptr;
  const bool has_bars = bars && bars->is_boolean() && bars->get<bool>();
  return Json{{"black", spans(d, {"black", "spans"}, {}, limit)},
              {"bars", has_bars ? picked(crop, {"w", "h", "x", "y", "share"}) : Json(nullptr)},
              {"frame", copy(&d, "frame")}};
}

Json shot_summary(const Json& shot) {
  Json out = Json::object();
  for (auto key : {"i", "t0_ms", "t1_ms", "motion", "camera", "move", "shake", "sharp", "luma", "blown", "crushed",
                   "frozen_ms", "tone"}) {
    const Json* v = member(shot, key);
    if (v && !v->is_null()) out[key] = *v;
  }
  if (const Json* colours = member(shot, "colours"); colours && colours->is_array()) {
    Json list = Json::array();
    for (const Json& c : *colours) list.push_back(picked(&c, {"name", "hex", "share"}));
    out["colours"] = std::move(list);
  }
  return out;
}

Json motion_data(const Json& d, std::size_t limit) {
  Json shots = Json::array();
  const Json& list = list_at(member(d, "shots"));
  for (std::size_t i = 0; i < list.size() && i < limit; ++i) shots.push_back(shot_summary(list[i]));
  const Json* duplicates = member(d, "duplicates");
  const Json* settles = at(d, {"camera", "settles_ms"});
  return Json{{"shots", std::move(shots)},
              {"frozen", spans(d, {"frozen", "spans"}, {"frames"}, limit)},
              {"duplicates", duplicates ? picked(duplicates, {"count", "share"}) : Json(nullptr)},
              {"camera", spans(d, {"camera", "spans"}, {"state", "move", "speed"}, limit)},
              {"settles_ms", settles && settles->is_array() ? first(settles, limit) : Json(nullptr)},
              {"shake", spans(d, {"shake", "spans"}, {"score"}, limit)},
              {"soft", spans(d, {"soft", "spans"}, {"sharp", "moving"}, limit)},
              {"blown", spans(d, {"exposure", "blown", "spans"}, {"share"}, limit)},
              {"crushed", spans(d, {"exposure", "crushed", "spans"}, {"share"}, limit)},
              {"flicker", spans(d, {"flicker", "spans"}, {"strength"}, limit)},
              {"colours", copy(&d, "colours")}};
}

Json sonoprobe_data(const Json& d, std::size_t limit) {
  const Json* loudness = member(d, "loudness");
  return Json{{"integrated_lufs", copy(loudness, "integrated_lufs")},
              {"true_peak_dbtp", copy(loudness, "true_peak_dbtp")},
              {"lra_lu", copy(loudness, "lra_lu")},
              {"dead_air", spans(d, {"dead_air", "spans"}, {}, limit)},
              {"hum", spans(d, {"hum", "spans"}, {}, limit)},
              {"clipping", spans(d, {"clipping", "spans"}, {}, limit)}};
}

Json pixelprobe_data(const Json& d, std::size_t limit) {
  Json out = Json::array();
  for (const Json& span : list_at(member(d, "spans"))) {
    if (out.size() >= limit) break;
    const Json* faces = member(span, "faces_min");
    const Json* text = member(span, "text");
    const bool has_faces = faces && faces->is_number_unsigned() && faces->get<std::uint64_t>() >= 1;
    const bool has_text = text && text->is_array() && !text->empty();
    if (!has_faces && !has_text) continue;
    Json strings = Json::array();
    for (const Json& item : list_at(text)) {
      if (strings.size() == PIXELPROBE_TEXTS) break;
      const Json* s = member(item, "s");
      if (s && s->is_string())
        strings.push_back(core::scalar_prefix(s->get_ref<const std::string&>(), PIXELPROBE_TEXT_CHARS));
    }
    out.push_back(Json{{"t0_ms", copy(&span, "t0_ms")},
                       {"t1_ms", copy(&span, "t1_ms")},
                       {"faces_min", copy(&span, "faces_min")},
                       {"text", std::move(strings)}});
  }
  return Json{{"spans", std::move(out)}};
}

}  // namespace

Json f(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

std::vector<double> loudness_values(const std::vector<double>& energy, std::int64_t duration_ms, double hop_seconds) {
  if (energy.empty() || !(hop_seconds > 0) || duration_ms < 1) return {};
  const double by_length = static_cast<double>((duration_ms + 249) / 250 + 4);
  const double by_samples = std::ceil(hop_seconds * static_cast<double>(energy.size()) * 4);
  const auto bins = static_cast<std::size_t>(std::min(by_length, by_samples));
  std::vector<double> sum(bins, 0.0);
  std::vector<std::size_t> count(bins, 0);
  for (std::size_t i = 0; i < energy.size(); ++i) {
    const double at_bin = std::floor(hop_seconds * static_cast<double>(i) * 4);
    if (!std::isfinite(energy[i]) || !(at_bin < static_cast<double>(bins))) continue;
    const auto b = static_cast<std::size_t>(at_bin);
    sum[b] += energy[i];
    ++count[b];
  }
  std::vector<double> out(bins, 0.0);
  for (std::size_t b = 0; b < bins; ++b)
    if (count[b]) out[b] = clamp01(sum[b] / static_cast<double>(count[b]));
  return out;
}

core::Result<Json> media_facts_body(const Json& record, std::int32_t places, std::uint64_t stride) {
  const Json* project = member(record, "project_id");
  const Json* media = member(record, "media_id");
  const Json* sha = member(record, "source_sha256");
  if (!project || !project->is_string()) return core::err(std::string(NO_PROJECT_ID));
  if (!media || !media->is_string()) return core::err(std::string(NO_MEDIA_ID));
  if (!sha || !sha->is_string()) return core::err(std::string(NO_SOURCE_HASH));
  if (!lower_hex64(*sha) || media->get_ref<const std::string&>().size() > 32 ||
      project->get_ref<const std::string&>().size() > 32)
    return core::err(std::string(IDS_REFUSED));
  const Json* length = member(record, "duration_ms");
  std::int64_t duration = 0;
  if (length && length->is_number_unsigned()) {
    duration = length->get<std::uint64_t>() > static_cast<std::uint64_t>(MAX_DURATION_MS)
                   ? 0
                   : static_cast<std::int64_t>(length->get<std::uint64_t>());
  } else if (length && length->is_number_integer()) {
    duration = length->get<std::int64_t>();
  }
  if (duration < 1 || duration > MAX_DURATION_MS) return core::err(std::string(LENGTH_UNKNOWN));

  const Frame fr{record, static_cast<double>(duration) / 1000, static_cast<double>(duration) + 1000,
                 flag(record, "has_audio"), flag(record, "has_video")};
  Json analyzers = Json::object();
  for (auto name : BODY_TRACKS) {
    const Json* stated = at(record, {"analyzers", name});
    if (stated && stated->is_string()) {
      analyzers[std::string(name)] = *stated;
    } else {
      analyzers[std::string(name)] = perception_spine::analyzer_version(name).value_or("1");
    }
  }
  std::unordered_set<std::string> ids;
  Json transcribe = transcribe_block(fr, ids);
  Json semantics = semantics_block(fr, transcribe, ids);
  Json tracks{{"transcribe", std::move(transcribe)},
              {"prosody", prosody_block(fr)},
              {"audio_energy", energy_block(fr, duration, places, stride)},
              {"semantics", std::move(semantics)},
              {"shots", shots_block(fr)}};
  return Json{{"schema", 1u},
              {"project_id", *project},
              {"media_id", *media},
              {"source_sha256", *sha},
              {"duration_ms", static_cast<std::uint64_t>(duration)},
              {"has_audio", fr.audio},
              {"has_video", fr.video},
              {"analyzers", std::move(analyzers)},
              {"app_version", build_options::VERSION},
              {"tracks", std::move(tracks)}};
}

Json measured_body(const Json& record, std::size_t limit) {
  const Json* own = member(record, "calibration");
  const Json calibration = own ? *own : perception_spine::grid_calibration();
  const Json all = stamps(calibration);
  struct Row {
    std::string_view track;
    Json (*data)(const Json&, std::size_t);
  };
  const Row rows[] = {{"conform_facts", conform_data},
                      {"picture_facts", picture_data},
                      {"motion_facts", motion_data},
                      {"sonoprobe", sonoprobe_data},
                      {"pixelprobe", pixelprobe_data}};
  Json tracks = Json::object();
  for (const auto& row : rows) {
    const Json* entry = at(record, {"tracks", row.track});
    if (!entry || !is_string(member(*entry, "status"), "ok")) continue;
    const Json* data = member(*entry, "data");
    if (!data) continue;
    const Json* stamp = member(all, row.track);
    tracks[std::string(row.track)] = Json{{"stamp", stamp ? *stamp : Json(nullptr)}, {"data", row.data(*data, limit)}};
  }
  return Json{{"kind", "measured_reading"},
              {"measured_schema", 1u},
              {"project_id", copy(&record, "project_id")},
              {"media_id", copy(&record, "media_id")},
              {"source_sha256", copy(&record, "source_sha256")},
              {"duration_ms", copy(&record, "duration_ms")},
              {"calibration_version", copy(&calibration, "calibration_version")},
              {"app_version", build_options::VERSION},
              {"tracks", std::move(tracks)}};
}

}  // namespace marlow::readings
