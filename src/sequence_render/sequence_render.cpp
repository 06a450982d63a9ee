/*
 * Turns a plan's JSON text into a Plan, checks it, and answers timing and size questions about it.
 * read_plan parses the text and fills the records through tables of field readers, which settles
 * only shape and kinds; validate then settles ranges, overlaps and finiteness. slices cuts the
 * sequence at each instant where something changes, and framing_in and focus_at are meant to be
 * asked about the ends of those slices. reframe_size picks the canvas, while
 * caption_bounds_problem and caption_pass_edl serve the later caption pass. Functions share no
 * state, only the plan and the two tolerances, INSTANT for times and SLACK for touching spans.
 */
#include "sequence_render/sequence_render.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <queue>
#include <set>

#include <fmt/format.h>

#include "sequence_render/edl_json.hpp"
#include "sequence_render/strict_record.hpp"

namespace marlow::sequence_render {

using edl_json::Node;
using strict_record::Field;
using strict_record::num_into;
using strict_record::opt_num_into;
using strict_record::opt_text_into;
using strict_record::read_record;
using strict_record::Reader;
using strict_record::text_into;

namespace {

// Neighbouring instants closer than this are one instant.
constexpr double INSTANT = 0.000001;
// Spans and pictures may touch or overlap by this much rounding.
constexpr double SLACK = 0.001;

// The returned reader keeps a reference to `out`, so the record must outlive it. A value such as 7
// is accepted here and refused later by check_picture or validate, which allow only 0 and 1.
Field layer_into(std::uint8_t& out) {
  return [&out](const Node& v) -> core::Status {
    auto x = strict_record::small_unsigned(v, "layer");
    if (!x) return core::err(x.error());
    out = *x;
    return {};
  };
}

// A list of records, each read by `one`, at most `most` of them.
template <typename T>
Field list_into(std::vector<T>& out, std::string_view key, std::size_t most,
                std::function<core::Result<T>(const Node&)> one) {
  // `key` is captured as a view, so its characters must outlive the returned reader; the callers
  // here pass literals.
  return [&out, key, most, one = std::move(one)](const Node& v) -> core::Status {
    if (!v.is_array()) return core::err(fmt::format("`{}`: {}, expected a sequence", key, edl_json::describe(v)));
    // The count is checked before the reserve and before any entry is read, so an overlong list is
    // refused without building its records.
    if (v.items().size() > most) {
      return core::err(fmt::format("`{}`: {} entries, more than the {} a plan may hold", key, v.items().size(), most));
    }
    out.clear();
    out.reserve(v.items().size());
    for (const auto& item : v.items()) {
      auto r = one(item);
      // The first entry that fails ends the list with that entry's own message; neither its index
      // nor `key` is added.
      if (!r) return core::err(r.error());
      out.push_back(std::move(*r));
    }
    return {};
  };
}

// A list of any JSON values, carried unread.
Field values_into(core::Json& out, std::string_view key) {
  return [&out, key](const Node& v) -> core::Status {
    if (!v.is_array()) return core::err(fmt::format("`{}`: {}, expected a sequence", key, edl_json::describe(v)));
    out = edl_json::to_json(v);
    return {};
  };
}

// The table's readers write straight into the local `f`, so they have to run before it is
// returned. The other record readers follow the same pattern. The order of a table is also the
// order of the values when a record is given as an array, so moving an entry changes which plans
// are understood.
core::Result<Framing> read_framing(const Node& value) {
  Framing f;
  const Reader<3> fields{
      {{"scale", num_into(f.scale, "scale")}, {"tx", num_into(f.tx, "tx")}, {"ty", num_into(f.ty, "ty")}}};
  if (auto s = read_record(value, fields, 3, "struct Framing", "struct Framing with 3 elements"); !s)
    return core::err(s.error());
  return f;
}

Field framing_into(Framing& out, std::string_view key) {
  (void)key;
  return [&out](const Node& v) -> core::Status {
    // Reads into a separate record and copies it over only on success, so a failed framing leaves
    // `out` as it was.
    auto f = read_framing(v);
    if (!f) return core::err(f.error());
    out = *f;
    return {};
  };
}

core::Result<FramingSpan> read_span(const Node& value) {
  FramingSpan z;
  const Reader<4> fields{{{"start", num_into(z.start, "start")},
                          {"end", num_into(z.end, "end")},
                          {"from", framing_into(z.from, "from")},
                          {"to", framing_into(z.to, "to")}}};
  if (auto s = read_record(value, fields, 4, "struct FramingSpan", "struct FramingSpan with 4 elements"); !s) {
    return core::err(s.error());
  }
  return z;
}

core::Result<FocusKey> read_key(const Node& value) {
  FocusKey k;
  const Reader<3> fields{{{"t", num_into(k.t, "t")}, {"x", num_into(k.x, "x")}, {"y", num_into(k.y, "y")}}};
  if (auto s = read_record(value, fields, 3, "struct FocusKey", "struct FocusKey with 3 elements"); !s)
    return core::err(s.error());
  return k;
}

core::Result<Ramp> read_ramp(const Node& value) {
  Ramp r;
  const Reader<5> fields{{{"layer", layer_into(r.layer)},
                          {"from", num_into(r.from, "from")},
                          {"to", num_into(r.to, "to")},
                          {"start", num_into(r.start, "start")},
                          {"end", num_into(r.end, "end")}}};
  if (auto s = read_record(value, fields, 5, "struct Ramp", "struct Ramp with 5 elements"); !s)
    return core::err(s.error());
  return r;
}

core::Result<Segment> read_segment(const Node& value) {
  Segment g;
  // The 6 passed below matches the fields up to `layer`; the last three keep their defaults when
  // left out, which means no zooms, no focus keys and linear focus motion.
  const Reader<9> fields{{
      {"path", text_into(g.path, "path")},
      {"srcIn", num_into(g.src_in, "srcIn")},
      {"srcOut", num_into(g.src_out, "srcOut")},
      {"at", num_into(g.at, "at")},
      {"length", num_into(g.length, "length")},
      {"layer", layer_into(g.layer)},
      {"zooms", list_into<FramingSpan>(g.zooms, "zooms", MAX_KEYS_PER_PICTURE, read_span)},
      {"focus", list_into<FocusKey>(g.focus, "focus", MAX_KEYS_PER_PICTURE, read_key)},
      {"focusMotion", opt_text_into(g.focus_motion, "focusMotion")},
  }};
  if (auto s = read_record(value, fields, 6, "struct Segment", "struct Segment with 9 elements"); !s)
    return core::err(s.error());
  return g;
}

core::Result<Plan> read_plan_node(const Node& value) {
  Plan p;
  // These flags record that a field's reader ran, since an empty list or a duration of 0 in the
  // finished plan could not be told from an absent key.
  bool has_segments = false, has_duration = false;
  const Reader<17> fields{{
      {"segments",
       [&](const Node& v) -> core::Status {
         has_segments = true;
         return list_into<Segment>(p.segments, "segments", MAX_PICTURES, read_segment)(v);
       }},
      {"ramps", list_into<Ramp>(p.ramps, "ramps", MAX_RAMPS, read_ramp)},
      {"duration",
       [&](const Node& v) -> core::Status {
         has_duration = true;
         return num_into(p.duration, "duration")(v);
       }},
      {"captions", values_into(p.captions, "captions")},
      {"captionSize", opt_text_into(p.caption_size, "captionSize")},
      {"captionPosition", opt_text_into(p.caption_position, "captionPosition")},
      {"captionPreset", opt_text_into(p.caption_preset, "captionPreset")},
      {"captionText", opt_text_into(p.caption_text, "captionText")},
      {"captionHot", opt_text_into(p.caption_hot, "captionHot")},
      {"captionCase", opt_text_into(p.caption_case, "captionCase")},
      {"captionFont", opt_text_into(p.caption_font, "captionFont")},
      {"overlays", values_into(p.overlays, "overlays")},
      {"look",
       [&](const Node& v) -> core::Status {
         // A null look clears the field, so it ends up the same as a plan without the key; any
         // other value is carried as JSON without a check.
         if (v.is_null()) p.look.reset();
         else p.look = edl_json::to_json(v);
         return {};
       }},
      {"effects", values_into(p.effects, "effects")},
      {"insets", values_into(p.insets, "insets")},
      {"aspect", opt_text_into(p.aspect, "aspect")},
      {"focusX", opt_num_into(p.focus_x, "focusX")},
  }};
  // Segments and duration are required, the ramps between them are not: an array needs the
  // first three values, an object the two keys.
  constexpr std::string_view array_what = "struct Plan with 17 elements";
  // An array of two values would hold segments and ramps but no duration, so it is refused by its
  // length before any value is read.
  if (value.is_array() && value.items().size() < 3) {
    return core::err(fmt::format("invalid length {}, expected {}", value.items().size(), array_what));
  }
  if (auto s = read_record(value, fields, 0, "struct Plan", array_what); !s) return core::err(s.error());
  // Checked after read_record has succeeded, so a bad value in a field that is present is reported
  // ahead of a missing one.
  if (!has_segments) return core::err(std::string("missing field `segments`"));
  if (!has_duration) return core::err(std::string("missing field `duration`"));
  return p;
}

bool within(double x, double lo, double hi) { return x >= lo && x <= hi; }  // false for NaN

// Ascending, NaN last, so that a sort never sees an inconsistent order.
bool before(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
  return x < y;
}

// The lower bound sits a hair under 1 so that a scale of 1 with rounding error still passes; the
// shifts need only be finite.
bool framing_sound(const Framing& f) {
  return within(f.scale, 0.999999, 4.5) && std::isfinite(f.tx) && std::isfinite(f.ty);
}

// Returns the first problem found, with `i` counted from 0 in the message. validate calls this for
// each picture before it sorts them, so later steps can rely on finite times and positive lengths.
std::optional<std::string> check_picture(const Segment& g, std::size_t i) {
  // Finiteness comes first because an infinite end would pass the plain comparisons. A source span
  // from -1 to 2 is accepted, whereas -2 to 0 is refused because its end does not reach past 0.
  const bool finite =
      std::isfinite(g.src_in) && std::isfinite(g.src_out) && std::isfinite(g.at) && std::isfinite(g.length);
  // A piece may start before its source (black until the source's first instant), as on every
  // other route; its end must reach into the source.
  if (!finite || g.at < 0 || !(g.src_out > 0) || !(g.src_in < g.src_out) || !(g.length > 0)) {
    return fmt::format("picture {} has an impossible stretch", i);
  }
  if (g.layer > 1) return fmt::format("picture {} is on layer {}, not 0 or 1", i, g.layer);
  if (g.path.empty()) return fmt::format("picture {} names no file", i);
  // Each span on its own first; every such refusal has the same words whatever the order.
  for (const FramingSpan& z : g.zooms) {
    // Zoom times are sequence seconds, not source seconds. For a picture at 2 with length 3, a
    // zoom may run anywhere from 1.999 to 5.001.
    const bool sound = std::isfinite(z.start) && std::isfinite(z.end) && z.start >= g.at - SLACK && z.end > z.start &&
                       z.end <= g.at + g.length + SLACK && framing_sound(z.from) && framing_sound(z.to);
    if (!sound) return fmt::format("picture {} has an impossible zoom", i);
  }
  // Sorts pointers, so the picture's own zooms keep their plan order. The starts are known to be
  // finite by now, which the sort's comparison needs.
  std::vector<const FramingSpan*> order;
  order.reserve(g.zooms.size());
  for (const FramingSpan& z : g.zooms) order.push_back(&z);
  std::stable_sort(order.begin(), order.end(),
                   [](const FramingSpan* a, const FramingSpan* b) { return a->start < b->start; });
  // Comparing neighbours is enough: with starts ascending, a span that clears the one before it
  // also puts every later span clear of that one. After a zoom ending at 4, the next may start
  // from 3.999.
  for (std::size_t k = 1; k < order.size(); ++k)
    if (order[k]->start < order[k - 1]->end - SLACK) return fmt::format("picture {} has two zooms at once", i);
  for (const FocusKey& key : g.focus)
    if (!std::isfinite(key.t) || !within(key.x, 0, 1) || !within(key.y, 0, 1)) {
      return fmt::format("picture {} has an impossible focus", i);
    }
  return std::nullopt;
}

// Rounds down to an even number: 1081 gives 1080. Anything below 2 gives 0 or less, which is why
// callers put a floor of 2 under results that may get that small.
double even_floor(double x) { return 2 * std::floor(x / 2); }

// Opacity of a layer at ascending times: the first ramp in plan order that covers each time.
// A sweep keeps the covering ramps by plan position, so many ramps cost no more than sorting.
std::vector<double> layer_opacities(const Plan& plan, std::uint8_t layer, const std::vector<double>& times) {
  // `times` must be ascending, because ramps are taken in and dropped in one forward pass. The
  // result has one opacity for each time, at the same index.
  std::vector<std::size_t> by_start;
  for (std::size_t r = 0; r < plan.ramps.size(); ++r)
    if (plan.ramps[r].layer == layer) by_start.push_back(r);
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](std::size_t a, std::size_t b) { return before(plan.ramps[a].start, plan.ramps[b].start); });
  // Holds plan positions, so its first element is the earliest ramp in plan order, whichever
  // started first. The queue beside it yields the soonest end, so finished ramps are found without
  // scanning the set.
  std::set<std::size_t> covering;
  using Ending = std::pair<double, std::size_t>;
  std::priority_queue<Ending, std::vector<Ending>, std::greater<>> endings;
  std::vector<double> out;
  out.reserve(times.size());
  std::size_t next = 0;
  for (const double t : times) {
    // A ramp with a NaN start fails this test and stops the loop; since `before` sorts those last,
    // no usable ramp is stuck behind it.
    while (next < by_start.size() && plan.ramps[by_start[next]].start - INSTANT <= t) {
      const std::size_t r = by_start[next++];
      // A NaN end would upset the queue's order, so such a ramp never takes part.
      if (std::isnan(plan.ramps[r].end)) continue;
      covering.insert(r);
      endings.emplace(plan.ramps[r].end, r);
    }
    // Dropping comes after taking in, so a ramp that lies wholly between two times is added and
    // removed in the same step. A ramp still covers its own end instant, where it gives `to`.
    while (!endings.empty() && endings.top().first + INSTANT < t) {
      covering.erase(endings.top().second);
      endings.pop();
    }
    // Outside every ramp the layer is fully opaque, also after a ramp that ended at a lower value.
    double opacity = 1;
    if (!covering.empty()) {
      const Ramp& r = plan.ramps[*covering.begin()];
      // The clamp is needed because a ramp may cover times up to INSTANT outside its span. A ramp
      // from 0.2 to 1 over seconds 2 to 4 gives f = 0.25 at 2.5, so 0.2 + 0.8 * 0.25 = 0.4. A ramp
      // of no length can make f NaN, and then `from` is used.
      const double f = std::clamp((t - r.start) / (r.end - r.start), 0.0, 1.0);
      opacity = r.from + (r.to - r.from) * (std::isnan(f) ? 0.0 : f);
    }
    out.push_back(opacity);
  }
  return out;
}

}  // namespace

// The size is tested before parsing, so an oversized text costs no tree. Success says nothing
// about sound values; validate has to follow before the timeline functions are used.
core::Result<Plan> read_plan(std::string_view text) {
  if (text.size() > MAX_TEXT_BYTES) {
    return core::err(fmt::format("a plan of {} bytes is larger than this program reads", text.size()));
  }
  auto tree = edl_json::parse_members(text);
  if (!tree) return core::err(tree.error());
  return read_plan_node(*tree);
}

std::optional<std::string> validate(const Plan& plan) {
  if (plan.segments.empty()) return "the sequence has no picture to export";
  if (!std::isfinite(plan.duration) || !(plan.duration > 0)) return "the sequence has no length";
  for (std::size_t i = 0; i < plan.segments.size(); ++i)
    if (auto problem = check_picture(plan.segments[i], i)) return problem;
  // Pictures may overlap across the two layers but not within one. check_picture has already
  // refused other layers, so these two rounds reach every picture. After a picture at 0 with
  // length 3, the next on its layer may start from 2.999.
  for (std::uint8_t layer = 0; layer <= 1; ++layer) {
    std::vector<const Segment*> on;
    for (const Segment& g : plan.segments)
      if (g.layer == layer) on.push_back(&g);
    std::stable_sort(on.begin(), on.end(), [](const Segment* a, const Segment* b) { return a->at < b->at; });
    for (std::size_t k = 1; k < on.size(); ++k)
      if (on[k]->at < on[k - 1]->at + on[k - 1]->length - SLACK)
        return fmt::format("two pictures overlap on layer {}", layer);
  }
  if (plan.aspect && !aspect_ratio(*plan.aspect)) return "the reframe's shape is not one of 9:16, 4:5, 1:1, 16:9";
  if (plan.focus_x && !within(*plan.focus_x, 0, 1)) return "the reframe's centre is impossible";
  // Written as a negated comparison so that a NaN start or end is refused as well. Ramps may
  // overlap each other; layer_opacities settles that by plan order.
  for (const Ramp& r : plan.ramps)
    if (r.layer > 1 || !(r.end > r.start) || !within(r.from, 0, 1) || !within(r.to, 0, 1)) {
      return "an opacity ramp is impossible";
    }
  return std::nullopt;
}

std::optional<std::pair<double, double>> aspect_ratio(std::string_view aspect) {
  if (aspect == "9:16") return std::pair{9.0, 16.0};
  if (aspect == "4:5") return std::pair{4.0, 5.0};
  if (aspect == "1:1") return std::pair{1.0, 1.0};
  if (aspect == "16:9") return std::pair{16.0, 9.0};
  return std::nullopt;
}

// Only a non-empty array counts as filled, so null or another kind does not. A look counts
// whenever it is not null, even as an empty object.
bool needs_caption_pass(const Plan& plan) {
  const auto filled = [](const core::Json& list) { return list.is_array() && !list.empty(); };
  return filled(plan.captions) || filled(plan.overlays) || filled(plan.effects) || filled(plan.insets) ||
         (plan.look && !plan.look->is_null());
}

std::optional<std::string> caption_bounds_problem(const Plan& plan) {
  if (!plan.captions.is_array()) return std::nullopt;
  const auto& entries = plan.captions;
  if (entries.size() > MAX_CAPTIONS)
    return fmt::format("the export has {} captions; at most {} are burnt in, so nothing was exported", entries.size(),
                       MAX_CAPTIONS);
  // Gives a value only when the key is there and holds a finite number, so a word with missing or
  // odd times is simply not counted as a state.
  const auto number = [](const core::Json& word, const char* key) -> std::optional<double> {
    const auto it = word.find(key);
    if (it == word.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional(v) : std::nullopt;
  };
  // Declared outside the loop because this bound runs over the whole export, while the word and
  // character bounds start afresh for each caption.
  std::size_t states = 0;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    const auto& entry = entries[at];
    // An entry without a word list counts towards the number of captions but not towards the other
    // bounds.
    if (!entry.is_object() || !entry.contains("words") || !entry["words"].is_array()) continue;
    const auto& words = entry["words"];
    if (words.size() > MAX_CAPTION_WORDS)
      return fmt::format("caption {} has {} words; a burnt-in caption holds at most {}, so nothing was exported",
                         at + 1, words.size(), MAX_CAPTION_WORDS);
    // Counts UTF-8 characters rather than bytes by skipping continuation bytes, those of the form
    // 10xxxxxx: "é" is two bytes and counts once. Spaces between words are not added.
    std::size_t chars = 0;
    for (const auto& word : words) {
      if (!word.is_object()) continue;
      if (const auto text = word.find("text"); text != word.end() && text->is_string())
        for (const unsigned char c : text->get_ref<const std::string&>()) chars += (c & 0xC0) != 0x80;
      const auto from = number(word, "rel_s"), to = number(word, "end_s");
      // Only a word that ends after it starts adds a state. The increment comes before the
      // comparison, so exactly MAX_CAPTION_STATES pass and the next one is refused.
      if (from && to && *to > *from && ++states > MAX_CAPTION_STATES)
        return fmt::format("more than {} caption words; nothing was exported", MAX_CAPTION_STATES);
    }
    if (chars > MAX_CAPTION_CHARS)
      return fmt::format(
          "caption {} is {} characters long; a burnt-in caption holds at most {}, so nothing was exported", at + 1,
          chars, MAX_CAPTION_CHARS);
  }
  return std::nullopt;
}

std::optional<std::pair<double, double>> reframe_size(std::string_view aspect,
                                                      const std::vector<std::pair<double, double>>& sources) {
  const auto ratio = aspect_ratio(aspect);
  if (!ratio) return std::nullopt;
  const auto [rw, rh] = *ratio;
  // The nominal canvas: 1080 across the shorter side of 9:16, 4:5 and 1:1, 1080 high for 16:9.
  const double nominal_w = rw > rh ? 1920 : 1080;
  // Gives 1920 for 9:16, 1350 for 4:5 and 1080 for 1:1.
  const double nominal_h = rw > rh ? 1080 : 1080 * rh / rw;
  std::optional<double> smallest;
  for (const auto& [sw, sh] : sources) {
    // Skips sources under 2 pixels either way, and NaN sizes, so that they cannot shrink the
    // canvas.
    if (!(sw >= 2) || !(sh >= 2)) continue;
    const double w = std::floor(sw), h = std::floor(sh);
    double candidate = 0;
    // Finds the tallest canvas this source can fill without enlargement. For 9:16, a 1920x1080
    // source is wider than the shape, so its height limits it to 1080; a 720x1600 source is
    // narrower, so its width does: 2 * floor(16 * 720 / 18) = 1280.
    if (rh * w >= rw * h) {
      candidate = even_floor(h);
    } else {
      candidate = std::max(2.0, 2 * std::floor(rh * even_floor(w) / (2 * rw)));
    }
    if (!smallest || candidate < *smallest) smallest = candidate;
  }
  // The smallest candidate decides for all sources. With none usable, or all at least as tall as
  // the nominal canvas, the nominal size stands.
  if (!smallest || *smallest >= nominal_h) return std::pair{nominal_w, nominal_h};
  // The width is derived from the height and rounded down to even: 1080 high in 9:16 gives 2 *
  // floor(303.75) = 606.
  const double height = std::max(2.0, even_floor(*smallest));
  const double width = std::max(2.0, 2 * std::floor(rw * height / (2 * rh)));
  return std::pair{width, height};
}

std::vector<Slice> slices(const Plan& plan) {
  std::vector<double> cuts{0, plan.duration};
  for (const Segment& g : plan.segments) {
    cuts.push_back(g.at);
    cuts.push_back(g.at + g.length);
    for (const FramingSpan& z : g.zooms) {
      cuts.push_back(z.start);
      cuts.push_back(z.end);
    }
    for (const FocusKey& k : g.focus) cuts.push_back(k.t);
  }
  for (const Ramp& r : plan.ramps) {
    cuts.push_back(r.start);
    cuts.push_back(r.end);
  }
  // Has to come before the sort, because NaN would break its ordering. It also removes zoom, focus
  // and ramp times outside the sequence.
  std::erase_if(cuts, [&](double t) { return !within(t, 0, plan.duration); });
  std::sort(cuts.begin(), cuts.end());
  // Cuts closer than INSTANT to the last one kept are merged into it: 1.0 and 1.0000005 leave only
  // 1.0. This avoids slices too short to matter.
  std::vector<double> times;
  for (const double t : cuts)
    if (times.empty() || t - times.back() >= INSTANT) times.push_back(t);
  std::vector<Slice> out;
  if (times.size() < 2) return out;

  // One value per cut, so two neighbouring slices read the same opacity at the instant they share.
  const std::array<std::vector<double>, 2> opacity{layer_opacities(plan, 0, times), layer_opacities(plan, 1, times)};
  // Answers 1 for a layer beyond the two, which keeps the array index in range.
  const auto opacity_at = [&](std::uint8_t layer, std::size_t k) { return layer <= 1 ? opacity[layer][k] : 1.0; };

  std::vector<std::size_t> by_at(plan.segments.size());
  for (std::size_t i = 0; i < by_at.size(); ++i) by_at[i] = i;
  std::stable_sort(by_at.begin(), by_at.end(),
                   [&](std::size_t a, std::size_t b) { return before(plan.segments[a].at, plan.segments[b].at); });
  // Pictures that have come in and may still be showing, in order of start.
  std::vector<std::size_t> open;
  std::size_t next = 0;
  for (std::size_t k = 0; k + 1 < times.size(); ++k) {
    const double a = times[k], b = times[k + 1];
    if (b - a < INSTANT) continue;
    while (next < by_at.size() && plan.segments[by_at[next]].at <= a + INSTANT) open.push_back(by_at[next++]);
    // Drops a picture that does not last to the slice's end. Since its end is itself a cut, it
    // never covers just part of a slice, and since `b` only grows, a dropped picture cannot be
    // needed again. A picture from 0 to 2 leaves at the slice from 2 to 3.
    std::erase_if(open, [&](std::size_t i) { return !(plan.segments[i].at + plan.segments[i].length >= b - INSTANT); });
    Slice slice;
    slice.start_s = a;
    slice.end_s = b;
    for (const std::size_t i : open) {
      const std::uint8_t layer = plan.segments[i].layer;
      slice.shown.push_back({i, opacity_at(layer, k), opacity_at(layer, k + 1), layer});
    }
    out.push_back(std::move(slice));
  }
  return out;
}

// The zoom is chosen by the slice's middle, so at an instant where one zoom ends and another
// starts, each slice gets its own. For a zoom of scale 1 to 2 over seconds 2 to 6, the slice from
// 3 to 5 gets 1.25 and 1.75.
std::pair<Framing, Framing> framing_in(const Segment& picture, double a, double b) {
  const double mid = (a + b) / 2;
  for (const FramingSpan& z : picture.zooms) {
    if (!(z.start <= mid && mid < z.end)) continue;
    const auto at = [&](double t) {
      const double f = std::clamp((t - z.start) / (z.end - z.start), 0.0, 1.0);
      return Framing{z.from.scale + (z.to.scale - z.from.scale) * f, z.from.tx + (z.to.tx - z.from.tx) * f,
                     z.from.ty + (z.to.ty - z.from.ty) * f};
    };
    return {at(a), at(b)};
  }
  // Outside every zoom the picture is shown at scale 1 without a shift.
  return {Framing{}, Framing{}};
}

Point focus_at(const Plan& plan, const Segment& picture, bool at_slice_start, double t) {
  const auto& keys = picture.focus;
  // The plan's own centre applies only to pictures without focus keys, and it sets only x.
  if (keys.empty()) return {plan.focus_x.value_or(0.5), 0.5};
  if (t <= keys.front().t + INSTANT) return {keys.front().x, keys.front().y};
  for (std::size_t k = 0; k + 1 < keys.size(); ++k) {
    const FocusKey& p = keys[k];
    const FocusKey& q = keys[k + 1];
    // At a key's instant, a slice that starts there belongs to the stretch after the key and one
    // that ends there to the stretch before. With "step" and x 0.2 at second 1, then 0.8 at second
    // 3, asking at 3 gives 0.2 for the slice ending there and 0.8 for the one starting there.
    const bool holds =
        at_slice_start ? (p.t - INSTANT <= t && t < q.t - INSTANT) : (p.t + INSTANT < t && t <= q.t + INSTANT);
    if (!holds) continue;
    if (picture.focus_motion && *picture.focus_motion == "step") return {p.x, p.y};
    // The tiny floor under the divisor keeps two keys at the same instant from dividing by zero.
    const double f = std::clamp((t - p.t) / std::max(q.t - p.t, 0.000000001), 0.0, 1.0);
    return {p.x + (q.x - p.x) * f, p.y + (q.y - p.y) * f};
  }
  // Reached past the last key, whose point then holds.
  return {keys.back().x, keys.back().y};
}

std::optional<std::string> hex6(const std::optional<std::string>& text) {
  if (!text || text->size() != 6) return std::nullopt;
  for (const char c : *text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return text;
}

core::Json caption_pass_edl(const Plan& plan, const std::string& picture_path, const std::string& wav_path,
                            double width, double height, double fps) {
  // JSON has no NaN or infinity, so such numbers are written as null.
  const auto num = [](double x) { return std::isfinite(x) ? core::Json(x) : core::Json(nullptr); };
  const bool reel = plan.caption_preset && *plan.caption_preset == "reel";

  double size_factor = 1;
  if (plan.caption_size && plan.caption_size->size() == 1) {
    if (*plan.caption_size == "s") size_factor = 0.8;
    else if (*plan.caption_size == "l") size_factor = 1.25;
  }
  const double base = width < height ? 0.055 : 0.03;
  // `base` is a share of the width; multiplying by width / height turns it into a share of the
  // height. At 1080x1920 with no size or preset, 0.055 * 1080 / 1920 is about 0.031, and "reel"
  // raises it to about 0.05.
  const double size_frac = base * size_factor * width / height * (reel ? 1.6 : 1.0);

  // An absent or unknown position keeps this default, since comparing an empty optional with a
  // text is false.
  double ybottom = 0.1;
  if (plan.caption_position == "middle") ybottom = 0.46;
  else if (plan.caption_position == "top") ybottom = 0.84;

  const auto hot = hex6(plan.caption_hot);
  const auto text_colour = hex6(plan.caption_text);

  core::Json font = nullptr;
  // Only short names of lower-case letters and underscores are passed on; anything else becomes
  // null and does not fail the export.
  if (plan.caption_font && !plan.caption_font->empty() && plan.caption_font->size() <= 24 &&
      std::all_of(plan.caption_font->begin(), plan.caption_font->end(),
                  [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; })) {
    font = *plan.caption_font;
  }

  // The rendered picture already follows the sequence's timeline, so it goes in as one clip from 0
  // over the whole duration.
  core::Json video = core::Json::array();
  video.push_back({{"path", picture_path}, {"src_in_s", 0.0}, {"src_out_s", num(plan.duration)}, {"t0_s", 0.0}});
  // The preset written is "pop" even for a "reel" plan; here "reel" only changes the text size and
  // the default hot colour. Colours that hex6 turned down fall back to that default or to null,
  // and any case other than "as_said" becomes "upper".
  return core::Json{
      {"w", num(width)},
      {"h", num(height)},
      {"fps", num(fps)},
      {"video", std::move(video)},
      {"audio_wav", wav_path},
      {"duration_s", num(plan.duration)},
      {"captions", plan.captions},
      {"caption_preset", "pop"},
      {"caption_size_frac", num(size_frac)},
      {"caption_ybottom", ybottom},
      {"caption_hotcolor", hot ? *hot : (reel ? "ffd23f" : "96f4d1")},
      {"caption_textcolor", text_colour ? core::Json(*text_colour) : core::Json(nullptr)},
      {"caption_case", plan.caption_case == "as_said" ? "as_said" : "upper"},
      {"caption_font", std::move(font)},
      {"overlays", plan.overlays},
      {"look", plan.look ? *plan.look : core::Json(nullptr)},
      {"effects", plan.effects},
      {"insets", plan.insets},
  };
}

}  // namespace marlow::sequence_render
