/*
 * Turns a shots payload into shots, names each shot's middle frame with a stable key, and keeps
 * that frame's thumbnail, description and failure count in the spine's store. The request is built
 * from the same constants that feed the rules digest in the key, so a changed prompt, schema or
 * sampling value makes older records unfindable instead of wrongly reused. Answers and stored
 * descriptions both pass through one check before use, and a run's outcomes are folded into one
 * JSON payload. The last part reads sysfs for heat and mains power and reduces them to a hold.
 */
#include "analysis/frame_describer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "analysis/perception_spine.hpp"
#include "analysis/speaker_gate.hpp"
#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "models/plan_schema.hpp"
#include "models/local_planner.hpp"
#include "platform/desktop/desktop.hpp"
#include "runtime/model_downloads.hpp"

namespace marlow::frame_describer {
namespace {

using core::Json;

// Both names must match rows of runtime::builtin_models() exactly; a name without a match raises
// no error and leaves its half of model_address empty.
constexpr const char* MODEL_ROW = "qwen3-vl-4b-instruct-q4km";
constexpr const char* PROJECTOR_ROW = "qwen3-vl-4b-instruct-mmproj-q8";
// A machine file is a line; sysfs states 4096 bytes for every attribute.
constexpr std::size_t SYS_FILE_MAX = 4096;
constexpr std::size_t MAX_ZONES = 256;
constexpr std::size_t MAX_TRIPS = 64;
constexpr std::size_t MAX_SUPPLIES = 256;

std::string address(std::string_view text) { return perception_spine::transcript_address(text); }
std::string first12(std::string_view s) { return std::string(s.substr(0, 12)); }

// The range is tested before the cast because converting an out-of-range double to an integer is
// undefined. The literal is 2^63, one more than the largest int64, hence `>=`. So 1.5 gives 2,
// -1.5 gives -2, NaN gives 0 and 1e300 gives the maximum.
std::int64_t saturated_ms(double v) {
  const double r = std::round(v);  // halves away from zero
  if (std::isnan(r)) return 0;
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string compact(const Json& v) { return core::sorted_compact(v).value_or(std::string()); }

// Built from the real request with the picture blanked, so the digest covers prompt, schema and
// sampling but no frame. The index path relies on request_body putting the image part first;
// moving it there means changing it here. FRAME_CHOICE is appended because the body does not show
// which frame of a shot is taken.
std::string rules_text() {
  Json body = request_body("");
  body["messages"][0]["content"][0]["image_url"]["url"] = "";
  return fmt::format("{}|{}|{}", compact(body), FRAME_PX, FRAME_CHOICE);
}

// The pointer leads into `v` and lives no longer than it. A non-object reads like a missing key,
// so callers need one null test.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string trimmed(const Json* v) {
  if (!v || !v->is_string()) return {};
  return std::string(core::trim_unicode(v->get_ref<const std::string&>()));
}

// None means the file could not be read, an empty string that it was blank; hot_in relies on the
// difference to find the end of the trip points.
std::optional<std::string> sys_line(const fs::path& p) {
  auto text = core::read_regular_file(p, SYS_FILE_MAX);
  if (!text) return std::nullopt;
  return std::string(core::trim_unicode(*text));
}

// The sign is split off because the parser reads unsigned digits. Magnitudes above the int64
// maximum are refused first, so the negation cannot overflow.
std::optional<std::int64_t> sys_number(const fs::path& p) {
  auto line = sys_line(p);
  if (!line || line->empty()) return std::nullopt;
  const bool negative = (*line)[0] == '-';
  auto n = core::parse_decimal_u64(negative ? std::string_view(*line).substr(1) : std::string_view(*line));
  if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return negative ? -static_cast<std::int64_t>(*n) : static_cast<std::int64_t>(*n);
}

// The folders of a sysfs class whose names begin with `prefix`, at most `limit` of them.
std::optional<std::vector<fs::path>> class_entries(const fs::path& root, std::string_view prefix, std::size_t limit) {
  // The error_code forms keep a missing or unreadable folder from throwing; it gives none, which
  // on_ac_in must tell apart from a folder without entries.
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (; it != end && out.size() < limit; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // A search limited to position 0 is a starts-with test, and an empty prefix matches every
    // name.
    if (name.rfind(prefix, 0) != 0) continue;
    std::error_code dir_ec;
    // is_directory follows symbolic links, which matters because the entries of a sysfs class are
    // usually links to device folders.
    if (fs::is_directory(it->path(), dir_ec)) out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes the reading order repeatable. The cut at
  // `limit` comes before it, in directory order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

core::Result<std::string> run(const Context& context, const DescribeInput& input) { return context.describe(input); }

// ---- shots ----

std::vector<std::pair<std::string, std::int64_t>> boundaries(const Json& shots) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  const Json* list = member(shots, "boundaries");
  if (!list || !list->is_array()) return out;
  for (const Json& b : *list) {
    const Json* id = member(b, "id");
    const Json* t = member(b, "t_ms");
    // One malformed entry is passed over and the rest of the list still counts.
    if (!id || !id->is_string() || !t || !t->is_number()) continue;
    out.emplace_back(id->get<std::string>(), saturated_ms(t->get<double>()));
  }
  // Stability matters for equal times: they keep document order, and shots_of then names the shot
  // after the last of them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

// Each boundary closes the shot before it and opens its own. With a at 1000, b at 1000, c at 9000
// and a duration of 5000, the result is sh0 0-1000 and b 1000-5000: a has no length, and c is
// clamped to the end.
std::vector<Shot> shots_of(const Json& shots, std::int64_t duration_ms) {
  std::vector<Shot> out;
  auto list = boundaries(shots);
  // An extra boundary at the duration closes the last real shot; its empty id never reaches the
  // result.
  list.emplace_back(std::string(), duration_ms);
  std::string id = "sh0";
  std::int64_t start = 0;
  for (auto& [next_id, t] : list) {
    const std::int64_t h = std::min(t, duration_ms);
    if (start < h) out.push_back(Shot{id, start, h});
    // The times are sorted and clamped, so only a negative one gets here. It must neither move the
    // start back nor rename the running shot.
    if (h < start) continue;
    id = std::move(next_id);
    start = h;
  }
  return out;
}

// Only rounded, sorted times enter the address, not ids: boundaries at 2500 and 999.6 give the
// text "1000,2500". JSON without usable boundaries gives the address of an empty text.
std::string shots_address(std::string_view shots) {
  auto doc = core::parse_json(shots);
  if (!doc) return address(shots);
  std::string times;
  for (const auto& [id, t] : boundaries(*doc)) {
    if (!times.empty()) times += ',';
    times += std::to_string(t);
  }
  return address(times);
}

std::string model_address() {
  std::string model, projector;
  for (const auto& row : runtime::builtin_models()) {
    if (row.name == MODEL_ROW) model = row.sha256;
    if (row.name == PROJECTOR_ROW) projector = row.sha256;
  }
  return first12(model) + "." + first12(projector);
}

// There are two forms so that tuning the thinning or the give-up count renames the whole-run
// record but leaves frame keys alone, and frames already described are found again. The request
// digest is part of the longer form, so a change to the request renames both.
std::string rules_address(bool with_run_constants) {
  const std::string rules = first12(address(rules_text()));
  if (!with_run_constants) return fmt::format("{}.{}", RULES_VERSION, rules);
  const std::string constants =
      fmt::format("{}|{}|{}|{}x{}x3|{}", rules, THIN_LOOKBACK, THIN_BELOW, THUMB_W, THUMB_H, GIVE_UP_AFTER);
  return fmt::format("{}.{}", RULES_VERSION, first12(address(constants)));
}

std::map<std::string, std::string> track_params(std::string_view shots) {
  return {{"e", RUNTIME_LABEL}, {"m", model_address()}, {"p", rules_address(true)}, {"sh", shots_address(shots)}};
}

// The key holds the frame's time and not its shot, so new cuts can still reuse a record: shots
// 0-4000 and 1000-3000 share the middle 2000 and therefore the same key.
std::optional<std::string> frame_key(std::string_view source_sha256, std::int64_t frame_ms) {
  const perception_spine::Params params{{"at", std::to_string(frame_ms)},
                                        {"e", RUNTIME_LABEL},
                                        {"m", model_address()},
                                        {"p", rules_address(false)},
                                        {"part", "frame"}};
  auto key = perception_spine::entry_key(source_sha256, "descriptions", "1", params);
  if (!key) return std::nullopt;
  return std::move(key.value());
}

// ---- frame records ----

std::optional<Frame> read_frame(const fs::path& cache_root, std::string_view key) {
  auto text = perception_spine::kv_read(cache_root, perception_spine::RECORDS_NAMESPACE, key);
  if (!text) return std::nullopt;
  auto doc = core::parse_json(*text);
  if (!doc) return std::nullopt;
  Frame frame;
  if (const Json* thumb = member(*doc, "thumb"); thumb && thumb->is_string()) {
    const auto& hex = thumb->get_ref<const std::string&>();
    // A thumbnail is 32 x 18 x 3 = 1728 bytes, so 3456 hex digits. Any other length leaves it
    // absent, and the run grabs the frame again.
    if (hex.size() == THUMB_BYTES * 2)
      if (auto bytes = core::hex_decode(hex); bytes && bytes->size() == THUMB_BYTES) frame.thumb = std::move(*bytes);
  }
  // A stored description must pass the current check as well; one that fails reads as not yet
  // described and can be asked again.
  if (const Json* desc = member(*doc, "desc"); desc && desc->is_object()) frame.desc = checked(*desc);
  if (const Json* fails = member(*doc, "fails")) {
    if (fails->is_number_unsigned()) frame.fails = fails->get<std::uint64_t>();
    else if (fails->is_number_integer() && fails->get<std::int64_t>() >= 0)
      frame.fails = static_cast<std::uint64_t>(fails->get<std::int64_t>());
  }
  return frame;
}

void write_frame(const fs::path& cache_root, std::string_view key, const Frame& frame) {
  // The record replaces the old one whole, so callers pass the frame they read with their change
  // added; a fresh Frame would drop a stored thumbnail.
  Json record{{"fails", frame.fails}};
  if (frame.thumb) record["thumb"] = core::hex_encode(*frame.thumb);
  if (frame.desc) record["desc"] = *frame.desc;
  const auto text = core::sorted_compact(record);
  if (!text) return;
  (void)perception_spine::kv_write(cache_root, perception_spine::RECORDS_NAMESPACE, key, *text);
}

// ---- the request and its answer ----

const Json& schema() {
  // Built once on first use and shared by reference. The same object constrains the server's
  // output in request_body and validates it in checked, so the two cannot drift apart.
  static const Json s = [] {
    Json text_field = [](int max) { return Json{{"type", "string"}, {"maxLength", max}}; }(80);
    return Json{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", Json::array({"summary", "people_count", "action", "setting", "visible_text"})},
        {"properties",
         Json{{"summary", Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 200}}},
              {"people_count", Json{{"type", "integer"}, {"minimum", 0}, {"maximum", 50}}},
              {"action", text_field},
              {"setting", text_field},
              {"visible_text",
               Json{{"type", "array"}, {"maxItems", 12}, {"items", Json{{"type", "string"}, {"maxLength", 60}}}}}}}};
  }();
  return s;
}

// Every value here except the picture reaches rules_text, so editing one changes all frame keys.
// Temperature 0 with top_k 1 leaves a single candidate per token, which keeps answers to the same
// frame as repeatable as the server allows.
Json request_body(std::string_view jpeg) {
  const std::string url = "data:image/jpeg;base64," + core::base64_encode(jpeg);
  return Json{
      {"messages",
       Json::array({Json{{"role", "user"},
                         {"content", Json::array({Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}},
                                                  Json{{"type", "text"}, {"text", PROMPT}}})}}})},
      {"stream", false},
      {"id_slot", 1},
      {"temperature", 0},
      {"top_k", 1},
      {"seed", 1},
      {"repeat_penalty", 1.1},
      {"max_tokens", FRAME_PX},
      {"response_format",
       Json{{"type", "json_schema"}, {"json_schema", Json{{"name", "frame"}, {"schema", schema()}}}}}};
}

// The schema alone is not enough: a summary of one space satisfies minLength 1 but is empty after
// trimming and is refused here. Blank on-screen texts are dropped, so ["EXIT", " "] becomes
// ["EXIT"].
std::optional<Json> checked(const Json& answer) {
  if (!plan_schema::valid(schema(), answer)) return std::nullopt;
  const std::string summary = trimmed(member(answer, "summary"));
  if (summary.empty()) return std::nullopt;
  Json texts = Json::array();
  if (const Json* list = member(answer, "visible_text"); list && list->is_array())
    for (const Json& t : *list)
      if (std::string s = trimmed(&t); !s.empty()) texts.push_back(std::move(s));
  const Json* people = member(answer, "people_count");
  return Json{{"action", trimmed(member(answer, "action"))},
              {"people_count", people ? *people : Json(nullptr)},
              {"setting", trimmed(member(answer, "setting"))},
              {"summary", summary},
              {"visible_text", std::move(texts)}};
}

std::pair<std::string, bool> payload(std::string_view source_sha256, const std::vector<Shot>& shots,
                                     const std::map<std::size_t, Outcome>& outcomes) {
  const Json by{{"engine", ENGINE}, {"model", MODEL_NAME}, {"os_model", nullptr}, {"prompt_v", RULES_VERSION}};
  const std::string model = model_address();
  const std::string frame_rules = rules_address(false);
  Json records = Json::array(), thinned = Json::array(), failed = Json::array();
  // Two separate questions: whether each shot has an outcome, and whether each failure has used up
  // its tries. A failure that may still be retried keeps the payload incomplete.
  bool every_outcome = true, all_gave_up = true;
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const Shot& shot = shots[i];
    auto it = outcomes.find(i);
    if (it == outcomes.end()) {
      every_outcome = false;
      continue;
    }
    if (const auto* desc = std::get_if<Json>(&it->second)) {
      // The id combines the shot's index with a digest of file, model, request rules and frame
      // time, so repeated runs give the same record the same id.
      const std::int64_t t = shot.frame_ms();
      const std::string id =
          fmt::format("i{}-{}", i, first12(address(fmt::format("{}|{}|{}|{}", source_sha256, model, frame_rules, t))));
      records.push_back(Json{{"basis", "model"},
                             {"by", by},
                             {"conf", nullptr},
                             {"evidence", Json::array({shot.id, fmt::format("f{}", t)})},
                             {"id", id},
                             {"kind", "description"},
                             {"span", Json{{"t0_ms", shot.start_ms}, {"t1_ms", shot.end_ms}}},
                             {"status", "candidate"},
                             {"value", *desc}});
    } else if (const auto* thin = std::get_if<Thinned>(&it->second)) {
      // Follows the chain to its end, so that "like" names a shot with a description: if 3
      // resembles 2, 2 resembles 1 and 1 is described, shot 3 reports 1. The step count bounds the
      // walk should the links form a ring.
      std::size_t at = thin->like;
      for (std::size_t step = 0; step <= outcomes.size(); ++step) {
        auto next = outcomes.find(at);
        if (next == outcomes.end()) break;
        const auto* again = std::get_if<Thinned>(&next->second);
        if (!again) break;
        at = again->like;
      }
      thinned.push_back(Json{{"like", at < shots.size() ? shots[at].id : std::string()}, {"shot", shot.id}});
    } else {
      failed.push_back(shot.id);
      if (!std::get<Failed>(it->second).gave_up) all_gave_up = false;
    }
  }
  bool complete;
  // A file without shots has nothing left to do and is complete; shots without a single outcome
  // are not.
  if (shots.empty()) complete = true;
  else if (outcomes.empty()) complete = false;
  else complete = every_outcome && all_gave_up;
  const std::size_t count = records.size();
  Json doc{{"by", by},
           {"complete", complete},
           {"count", count},
           {"descriptions", 1},
           {"failed", std::move(failed)},
           {"frame_px", FRAME_PX},
           {"ok", true},
           {"records", std::move(records)},
           {"shots", shots.size()},
           {"thinned", std::move(thinned)}};
  return {compact(doc), complete};
}

bool is_complete(std::string_view payload) {
  auto doc = core::parse_json(payload);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("complete");
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

// ---- this machine ----

std::string_view id(Hold hold) {
  // Without a default label a compiler can warn when an enumerator is added; the return after the
  // switch serves values outside the enum.
  switch (hold) {
    case Hold::Export: return "export";
    case Hold::Thermal: return "thermal";
    case Hold::Power: return "power";
    case Hold::Model: return "model";
    case Hold::Queue: return "queue";
  }
  return "queue";
}

// Zone and trip values are both millidegrees and are compared raw: 95000 against a passive trip of
// 95000 is hot. An unreadable folder counts as not hot.
bool hot_in(const fs::path& thermal) {
  auto zones = class_entries(thermal, "thermal_zone", MAX_ZONES);
  if (!zones) return false;
  for (const fs::path& zone : *zones) {
    const auto temp = sys_number(zone / "temp");
    if (!temp) continue;
    for (std::size_t n = 0; n < MAX_TRIPS; ++n) {
      const auto type = sys_line(zone / fmt::format("trip_point_{}_type", n));
      // Trip points are numbered from 0, so the first missing type file ends the zone. An
      // unreadable temperature only skips its own trip.
      if (!type) break;
      if (*type != "passive" && *type != "hot" && *type != "critical") continue;
      const auto trip = sys_number(zone / fmt::format("trip_point_{}_temp", n));
      // A trip point of 0 or below is a placeholder some firmware states, never a real limit.
      if (trip && *trip > 0 && *temp >= *trip) return true;
    }
  }
  return false;
}

namespace power {

// An online mains supply answers at once, while a battery is only remembered, since a mains entry
// may follow it. A desktop without a battery gives true, a laptop whose mains reads 0 gives false.
std::optional<bool> on_ac_in(const fs::path& power_supply) {
  auto supplies = class_entries(power_supply, "", MAX_SUPPLIES);
  if (!supplies) return std::nullopt;
  bool battery = false;
  for (const fs::path& supply : *supplies) {
    const auto type = sys_line(supply / "type");
    if (!type) continue;
    if (*type == "Mains" && sys_number(supply / "online").value_or(0) == 1) return true;
    if (*type == "Battery") {
      // A battery that says it is not part of the system (a peripheral's) does not count.
      if (auto scope = sys_line(supply / "scope"); scope && *scope == "Device") continue;
      battery = true;
    }
  }
  return !battery;
}

std::optional<bool> on_ac() { return on_ac_in(MachineSources{}.power_supply); }

}  // namespace power

MachineState machine_from(const MachineSources& sources) {
  MachineState m;
  // Unreadable power is taken as running on battery, the cautious reading.
  m.on_ac = power::on_ac_in(sources.power_supply).value_or(false);
  m.hot = hot_in(sources.thermal);
  if (sources.power_profile)
    if (auto profile = sources.power_profile()) m.low_power = *profile == "power-saver";
  return m;
}

MachineState machine() {
  MachineSources sources;
  sources.power_profile = platform::desktop::active_power_profile;
  return machine_from(sources);
}

// The export tests come first and return without reading sysfs. Being on battery takes no part
// here; only the power-saver profile gives Power.
std::optional<Hold> app_facts_hold() {
  if (local_planner::exporting() || perception_spine::speakers_paused()) return Hold::Export;
  const MachineState m = machine();
  if (m.hot) return Hold::Thermal;
  if (m.low_power) return Hold::Power;
  return std::nullopt;
}

}  // namespace marlow::frame_describer
