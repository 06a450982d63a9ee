/*
 * Turns the page's request into a checked CutPlan, and the engine's answer back into rows about
 * the picked files. plan_cut resolves the camera tokens, then the mic tokens, against the registry
 * entries, sharing one map of tokens already seen, and only then reads the ties and the wide
 * camera. Those are stored as positions in the request's lists, which fit the plan's lists because
 * resolving keeps one entry per token, in order. sync_rows goes the other way, from engine ids to
 * entries, and scrubs the engine's text on the way.
 */
#include "jobs/cut_plan.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "jobs/job_table.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;

// Calls itself once per nesting level with no limit of its own, so it may only be entered through
// scrubbed_copy, which checks the depth first. Object keys are scrubbed as well as values; two
// keys that scrub to the same text leave one member, the later one.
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

// Null stands both for a missing member and for one nested too deeply to copy.
Json member_or_null(const Json& value, std::string_view key, const std::vector<KnownFile>& known) {
  const Json* m = member(value, key);
  return m ? scrubbed_copy(*m, known) : Json(nullptr);
}

// A "why" that is not text becomes null here, so whoever builds a sentence from the row only has
// to test for a string.
Json text_or_null(const Json& value, std::string_view key, const std::vector<KnownFile>& known) {
  const Json* m = member(value, key);
  return m && m->is_string() ? Json(scrub(m->get_ref<const std::string&>(), known)) : Json(nullptr);
}

// The pointer leads into `element` itself; sync_rows keeps views of these ids, which hold only
// while the answer is alive.
const std::string* id_of(const Json& element) {
  const Json* id = member(element, "id");
  return id && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

// Only a JSON true counts: a missing fact, a 1 or the text "true" all read as false, so a file is
// refused unless its facts say otherwise.
bool facts_true(const Entry& e, std::string_view key) {
  const Json* m = member(e.facts, key);
  return m && m->is_boolean() && m->get<bool>();
}

std::optional<std::uint64_t> facts_u64(const Entry& e, std::string_view key) {
  const Json* m = member(e.facts, key);
  if (!m) return std::nullopt;
  const auto n = core::read_u64(*m);
  return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
}

core::Err<Refusal> no(std::string code, std::string field, std::string_view sentence) {
  return core::Err{refuse(std::move(code), std::move(field), sentence)};
}

// One list of picked files; `seen` is shared by both lists (token -> field where first seen).
core::Result<std::vector<Entry>, Refusal> resolve(const std::vector<Entry>& entries,
                                                  const std::vector<std::string>& tokens, std::string_view list,
                                                  bool camera, std::map<std::string, std::string>& seen) {
  // Filled strictly in token order, so out[i] is the file of tokens[i]; the ties and the wide
  // camera rely on that.
  std::vector<Entry> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string field = fmt::format("{}[{}]", list, i);
    auto found = lookup(entries, tokens[i], field);
    if (!found) return core::Err{found.error()};
    // With cameras ["a","b"] and mics ["a"], the mic pass finds "a" already stored and refuses
    // with "mics[0] is the same file as cameras[0]".
    if (const auto it = seen.find(tokens[i]); it != seen.end())
      return no("duplicate", field, fmt::format("{} is the same file as {}", field, it->second));
    seen.emplace(tokens[i], field);
    Entry& e = *found;
    if (e.kind != "source") return no("wrong_kind", field, field + " is a finished cut, not a camera or mic file");
    if (!facts_true(e, "ok")) return no("unreadable", field, field + " could not be read when it was picked");
    if (camera && !facts_true(e, "has_video"))
      return no("wrong_role", field, field + " has no picture, so it cannot be a camera");
    if (!camera && !facts_true(e, "has_audio"))
      return no("wrong_role", field, field + " has no sound, so it cannot be a mic");
    // The disk is asked only after the recorded facts have passed. A file that is gone and a file
    // that differs get separate refusals, since the first may only need its drive connected.
    const auto on_disk = stat(e.path);
    if (!on_disk)
      return no("file_missing", field,
                field + " is not where it was picked (moved, renamed, or its drive is not connected); pick it again");
    // Either a different size or a different modification time is enough: the recorded facts, such
    // as duration and picture size, describe the file as it was when picked.
    if (on_disk->first != e.bytes || on_disk->second != e.mtime_ms)
      return no("file_changed", field, field + " changed on disk since it was picked; pick it again");
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::size_t> position_of(const std::vector<std::string>& tokens, std::string_view token) {
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i] == token) return i;
  return std::nullopt;
}

// Reads keys of the form "token" or "token#channel", each with a camera token as its value. No map
// at all means no ties, while anything else that is not an object is refused.
core::Result<std::vector<Tie>, Refusal> ties_of(const CutRequest& request) {
  std::vector<Tie> ties;
  const Json& map = request.mic_cameras;
  if (map.is_null()) return ties;
  if (!map.is_object())
    return no("bad_map", "mic_cameras", "mic_cameras is not an object of mic token to camera token");
  // Keys are visited in byte order, so when several are bad, the one that decides the refusal does
  // not depend on how the object iterates.
  std::vector<const std::string*> keys;
  for (const auto& [k, v] : map.items()) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* key : keys) {
    // "abc#L" splits into mic "abc" and channel "L". Without a '#', find gives npos and substr(0,
    // npos) is the whole key, which ties the whole mic.
    const std::size_t hash = key->find('#');
    const std::string mic_token = key->substr(0, hash);
    const auto mic = position_of(request.mics, mic_token);
    if (!mic) return no("bad_map", "mic_cameras", "mic_cameras names a mic that is not in mics");
    std::optional<std::string> channel;
    if (hash != std::string::npos) {
      channel = key->substr(hash + 1);
      if (!valid_part(*channel))
        return no("bad_map", "mic_cameras", "a mic_cameras channel is not L, R or C and a number");
    }
    const Json& value = map.at(*key);
    const auto camera =
        value.is_string() ? position_of(request.cameras, value.get_ref<const std::string&>()) : std::nullopt;
    if (!camera) return no("bad_map", "mic_cameras", "mic_cameras ties a mic to something that is not in cameras");
    ties.push_back(Tie{*mic, *camera, std::move(channel)});
  }
  // Puts the ties in the order CutPlan promises: keys "m2", "m1#R", "m1", "m1#L" with mics [m1,
  // m2] come out as m1, m1 L, m1 R, m2. Channels compare as text, so "C10" comes before "C2".
  std::stable_sort(ties.begin(), ties.end(), [](const Tie& a, const Tie& b) {
    if (a.mic != b.mic) return a.mic < b.mic;
    if (a.channel.has_value() != b.channel.has_value()) return !a.channel.has_value();
    return a.channel && *a.channel < *b.channel;
  });
  return ties;
}

}  // namespace

// A camera lacking either side, or with a zero side, is passed over; if that leaves none, the
// default Canvas is used. The >= in the area test is what lets the later of two equal pictures
// win.
Canvas canvas_for(const std::vector<Entry>& cameras) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> best;
  for (const auto& camera : cameras) {
    const auto w = facts_u64(camera, "width");
    const auto h = facts_u64(camera, "height");
    if (!w || !h || *w == 0 || *h == 0) continue;
    // Compared as long double: a claimed size near 2^64 cannot wrap its area.
    const long double area = static_cast<long double>(*w) * static_cast<long double>(*h);
    if (!best || area >= static_cast<long double>(best->first) * static_cast<long double>(best->second))
      best.emplace(*w, *h);
  }
  if (!best) return Canvas{};
  // Pictures are only ever scaled down. 4096 x 2160 gets scale 0.46875: the width becomes 1920 and
  // the height 1012.5, which the rounding below turns into 1012.
  const long double m = static_cast<long double>(std::max(best->first, best->second));
  const long double scale = m <= 1920 ? 1.0L : 1920.0L / m;
  // Rounding half the side and doubling it gives an even number, so 1279 becomes 1280. The floor
  // of 1 on the half keeps a very thin picture from ending with a side of 0.
  const auto side = [&](std::uint64_t v) {
    const long double half = std::round(static_cast<long double>(v) * scale / 2);
    return static_cast<std::uint32_t>(2 * std::max<long double>(1, half));
  };
  return Canvas{side(best->first), side(best->second)};
}

core::Result<CutPlan, Refusal> plan_cut(const std::vector<Entry>& entries, std::string_view project_id,
                                        const CutRequest& request) {
  if (auto r = check_project(project_id)) return core::Err{*r};
  CutPlan plan;
  plan.project_id = std::string(project_id);
  if (!request.mode || *request.mode == "cut") plan.mode = CutMode::Cut;
  else if (*request.mode == "sync") plan.mode = CutMode::Sync;
  else return no("bad_param", "mode", "mode is not sync or cut");
  // The list lengths are checked before any token is resolved, so an overlong list is refused
  // without touching the disk.
  if (request.cameras.size() < 2)
    return no("too_few_cameras", "cameras", "a multi-camera cut needs at least 2 cameras");
  if (request.cameras.size() > MAX_CAMERAS)
    return no("too_many", "cameras", fmt::format("a cut takes at most {} cameras", MAX_CAMERAS));
  if (request.mics.size() > MAX_MICS)
    return no("too_many", "mics", fmt::format("a cut takes at most {} mics", MAX_MICS));
  // "off" is accepted but leaves plan.tighten empty, the same as not asking.
  if (request.tighten && *request.tighten != "off") {
    if (*request.tighten != "gentle" && *request.tighten != "natural" && *request.tighten != "tight")
      return no("bad_param", "tighten", "tighten is not off, gentle, natural or tight");
    plan.tighten = *request.tighten;
  }
  // One map serves both calls, and cameras go first, so a file picked in both roles is reported at
  // its mics field.
  std::map<std::string, std::string> seen;
  auto cameras = resolve(entries, request.cameras, "cameras", true, seen);
  if (!cameras) return core::Err{cameras.error()};
  auto mics = resolve(entries, request.mics, "mics", false, seen);
  if (!mics) return core::Err{mics.error()};
  plan.cameras = std::move(*cameras);
  plan.mics = std::move(*mics);
  auto ties = ties_of(request);
  if (!ties) return core::Err{ties.error()};
  plan.ties = std::move(*ties);
  if (request.wide_camera) {
    plan.wide_camera = position_of(request.cameras, *request.wide_camera);
    if (!plan.wide_camera) return no("bad_param", "wide_camera", "wide_camera is not one of the cameras");
  }
  // Files without a readable duration are ignored; when none has one, longest_ms stays 0.
  for (const auto* list : {&plan.cameras, &plan.mics})
    for (const auto& e : *list)
      if (const auto ms = facts_u64(e, "duration_ms")) plan.longest_ms = std::max(plan.longest_ms, *ms);
  plan.canvas = canvas_for(plan.cameras);
  plan.read_faces = request.read_faces;
  plan.read_presence = request.read_presence;
  return plan;
}

std::string_view mode_word(CutMode mode) { return mode == CutMode::Sync ? "sync" : "cut"; }

// The result points into `value` and must not outlive it.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The depth test has to come before the copy, because copy_within recurses as deep as the value
// goes.
Json scrubbed_copy(const Json& value, const std::vector<KnownFile>& known) {
  if (core::nests_deeper_than(value, core::MAX_JSON_DEPTH)) return nullptr;
  return copy_within(value, known);
}

// The left-out ids are gathered first so that each sync row can carry its flag. Ids are compared
// whole, so a left-out channel does not flag a row that has a different id for the same mic.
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
  // Repeated elements give repeated rows here, one per element; a caller that counts files has to
  // drop the repeats itself.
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
