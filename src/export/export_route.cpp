/*
 * Parses the export EDL into an Edl and decides whether the native render can take it. read_edl
 * bounds the text, parses it into a tree and hands that to tables of field readers, which write
 * into a local struct that is returned once the whole record was accepted. decide runs ordered
 * refusals over that struct, each answering a short reason word, then sorts a copy of the segments
 * and has plan_placement lay them on a millisecond timeline. A timeline made wholly of clips
 * becomes a NativePlan. No state is kept between calls.
 */
#include "export/export_route.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "sequence_render/edl_json.hpp"
#include "sequence_render/strict_record.hpp"

namespace marlow::export_route {

using edl_json::Node;

namespace {

using strict_record::int_into;
using strict_record::num_into;
using strict_record::number;
using strict_record::opt_int_into;
using strict_record::opt_text_into;
using strict_record::read_record;
using strict_record::Reader;
using strict_record::text;

core::Result<Reframe> read_reframe(const Node& value) {
  Reframe r;
  const Reader<3> fields{{
      {"scale",
       [&](const Node& v) -> core::Status {
         auto x = number(v, "scale");
         if (!x) return core::err(x.error());
         r.scale = *x;
         return {};
       }},
      {"cx",
       [&](const Node& v) -> core::Status {
         auto x = number(v, "cx");
         if (!x) return core::err(x.error());
         r.cx = *x;
         return {};
       }},
      {"cy",
       [&](const Node& v) -> core::Status {
         auto x = number(v, "cy");
         if (!x) return core::err(x.error());
         r.cy = *x;
         return {};
       }},
  }};
  // An empty array is refused even though only the scale is required.
  if (value.is_array() && value.items().empty())
    return core::err(std::string("invalid length 0, expected struct Reframe"));
  if (auto s = read_record(value, fields, 1, "struct Reframe"); !s) return core::err(s.error());
  return r;
}

core::Result<Seg> read_seg(const Node& value) {
  Seg s;
  const Reader<5> fields{{
      {"path",
       [&](const Node& v) -> core::Status {
         auto x = text(v, "path");
         if (!x) return core::err(x.error());
         s.path = *x;
         return {};
       }},
      {"src_in_s", num_into(s.src_in_s, "src_in_s")},
      {"src_out_s", num_into(s.src_out_s, "src_out_s")},
      {"t0_s", num_into(s.t0_s, "t0_s")},
      {"reframe",
       [&](const Node& v) -> core::Status {
         // A null reframe counts as an absent one: the optional stays empty and decide sees no
         // punch-in.
         if (v.is_null()) return {};
         auto r = read_reframe(v);
         if (!r) return core::err(r.error());
         s.reframe = *r;
         return {};
       }},
  }};
  if (auto st = read_record(value, fields, 4, "struct Seg"); !st) return core::err(st.error());
  return s;
}

core::Result<Edl> read_edl_node(const Node& value) {
  Edl e;
  const Reader<11> fields{{
      {"w", int_into(e.w, "w")},
      {"h", int_into(e.h, "h")},
      {"fps", num_into(e.fps, "fps")},
      {"video",
       [&](const Node& v) -> core::Status {
         if (!v.is_array()) return core::err(fmt::format("`video`: {}, expected a sequence", edl_json::describe(v)));
         e.video.clear();
         e.video.reserve(v.items().size());
         for (const auto& item : v.items()) {
           auto seg = read_seg(item);
           // One bad segment refuses the whole document, so a partly filled list never leaves this
           // reader.
           if (!seg) return core::err(seg.error());
           e.video.push_back(std::move(*seg));
         }
         return {};
       }},
      {"audio_wav", opt_text_into(e.audio_wav, "audio_wav")},
      {"duration_s", num_into(e.duration_s, "duration_s")},
      {"captions",
       [&](const Node& v) -> core::Status {
         if (!v.is_array()) return core::err(fmt::format("`captions`: {}, expected a sequence", edl_json::describe(v)));
         // The captions themselves are not looked at; decide needs only to know whether there are
         // some, so an odd caption item does not refuse the document.
         e.captions = v.items().size();
         return {};
       }},
      {"caption_preset", opt_text_into(e.caption_preset, "caption_preset")},
      {"source_w", opt_int_into(e.source_w, "source_w")},
      {"source_h", opt_int_into(e.source_h, "source_h")},
      {"source_rotation", opt_int_into(e.source_rotation, "source_rotation")},
  }};
  if (auto st = read_record(value, fields, 0, "struct Edl"); !st) return core::err(st.error());
  return e;
}

// Sorted by start without NaN ever reaching a comparison: the total order puts NaN last.
bool start_before(const Seg& a, const Seg& b) {
  const double x = a.t0_s, y = b.t0_s;
  // With a NaN on either side, only "number before NaN" is true: 2.0 against NaN is true, NaN
  // against 2.0 and NaN against NaN are false. That keeps the strict weak ordering
  // std::stable_sort requires.
  if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
  return x < y;
}

}  // namespace

core::Result<Edl> read_edl(std::string_view text) {
  // Checked before parsing, so an oversized text costs no tree. A text of exactly the limit still
  // passes.
  if (text.size() > MAX_TEXT_BYTES) {
    return core::err(fmt::format("an export EDL of {} bytes is larger than this program reads", text.size()));
  }
  auto tree = edl_json::parse_members(text);
  if (!tree) return core::err(tree.error());
  return read_edl_node(*tree);
}

bool native_enabled_value(const std::optional<std::string>& value) {
  // Unset and invalid UTF-8 both leave the route on; the second test also keeps trim_unicode from
  // seeing invalid bytes.
  if (!value || !core::is_valid_utf8(*value)) return true;
  std::string word(core::trim_unicode(*value));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // " Off " is trimmed and lowered to "off" and answers false; an empty value matches none of the
  // words and answers true.
  return !(word == "0" || word == "no" || word == "off" || word == "false");
}

bool native_enabled() {
  const char* raw = std::getenv("MARLOW_NATIVE_EXPORT");
  return native_enabled_value(raw ? std::optional<std::string>(raw) : std::nullopt);
}

double round_ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

PlacementPlan plan_placement(const std::vector<Seg>& segs, double total_s, double fps) {
  // Half a frame, 0.02 s at 25 fps. A zero, negative or NaN rate fails the test and gets a
  // sixtieth of a second.
  const double tol = fps > 0 ? 0.5 / fps : 1.0 / 60.0;
  PlacementPlan plan;
  // The end of what has been laid so far. The segments must come sorted by start, since a segment
  // starting before the cursor is treated as an overlap.
  double cursor = 0;
  for (const Seg& seg : segs) {
    const double t = round_ms(seg.t0_s);
    const double in = seg.src_in_s;
    const double out = seg.src_out_s;
    // A real hole: with the cursor at 2.0 and a start at 2.5, a gap of 0.5 goes in ahead of the
    // clip.
    if (t > cursor + tol) {
      plan.items.push_back(PlacementItem::gap(round_ms(t - cursor)));
      plan.items.push_back(PlacementItem::clip(round_ms(in), round_ms(out)));
      cursor = round_ms(t + (out - in));
    } else if (t >= cursor - tol) {
      plan.items.push_back(PlacementItem::clip(round_ms(in), round_ms(out)));
      // The cursor follows the segment's own start, not the old cursor, so small errors do not add
      // up: cursor 2.0, start 2.01 and a one-second clip give 3.01.
      cursor = round_ms(t + (out - in));
    } else {
      ++plan.overlaps_trimmed;
      // The covered head is skipped in the source as well: cursor 5, start 4 and source 10 to 13
      // give a clip from 11 to 13 and move the cursor to 7.
      const double new_in = in + (cursor - t);
      if (new_in < out - tol) {
        plan.items.push_back(PlacementItem::clip(round_ms(new_in), round_ms(out)));
        cursor = round_ms(cursor + (out - new_in));
      } else {
        // What is left is no longer than the tolerance, so the cursor stays put. Such a segment
        // counts both as trimmed and as dropped. A NaN start fails each comparison and ends here
        // too.
        ++plan.segments_dropped;
      }
    }
  }
  if (total_s > cursor + tol) plan.items.push_back(PlacementItem::gap(round_ms(total_s - cursor)));
  return plan;
}

Decision decide(const Edl& edl, bool enabled, const std::function<bool(const std::string&)>& is_file) {
  // The first refusal that applies is the answer, so the order decides which reason is reported.
  // The file checks come last and run only for a document that passed the others.
  if (!enabled) return std::string("flag-off");
  // Captions matter only when there is at least one and a preset other than "off" is named.
  if (edl.captions > 0 && edl.caption_preset && *edl.caption_preset != "off") return std::string("captions");
  if (edl.video.empty()) return std::string("no-video");
  const std::string& first = edl.video.front().path;
  for (const Seg& s : edl.video)
    if (s.path != first) return std::string("multi-source");
  // The small margin lets a scale of 1.00005 pass as unscaled. A scale that is not finite is
  // ignored, and the centre alone never refuses a document.
  for (const Seg& s : edl.video)
    if (s.reframe && std::isfinite(s.reframe->scale) && s.reframe->scale > 1.0001) return std::string("reframed");
  if (!edl.source_w || !edl.source_h) return std::string("no-source-metadata");
  if (edl.w < 1 || edl.h < 1) return std::string("no-canvas");
  if (*edl.source_w != edl.w || *edl.source_h != edl.h) return std::string("scale-required");
  if (!edl.source_rotation) return std::string("no-source-metadata");
  if (*edl.source_rotation != 0) return std::string("rotated-source");
  if (!edl.audio_wav || edl.audio_wav->empty() || !is_file(*edl.audio_wav)) return std::string("no-mixed-audio");
  if (!is_file(first)) return std::string("source-missing");

  std::vector<Seg> sorted = edl.video;
  // Stable, so of two segments with the same start the one listed first is placed first and the
  // other is trimmed.
  std::stable_sort(sorted.begin(), sorted.end(), start_before);
  const Seg& last = sorted.back();
  // Without a positive duration the program ends where the last-starting segment does: start 8
  // with source 3 to 5 gives 10.
  const double total = edl.duration_s > 0 ? edl.duration_s : last.t0_s + last.src_out_s - last.src_in_s;
  PlacementPlan placed = plan_placement(sorted, total, edl.fps);

  const auto clips = static_cast<std::uint32_t>(
      std::count_if(placed.items.begin(), placed.items.end(), [](const PlacementItem& i) { return i.is_clip(); }));
  if (clips == 0) return std::string("no-renderable-segments");
  // The items hold clips and gaps, so a count short of the full size means black somewhere, be it
  // before the first clip, between clips or at the end.
  if (clips != placed.items.size()) return std::string("black-gap");
  NativePlan plan;
  plan.video_path = first;
  plan.mixed_wav = *edl.audio_wav;
  // The items are moved out here, which is why the clips were counted above.
  plan.placement = std::move(placed.items);
  plan.overlaps_trimmed = placed.overlaps_trimmed;
  plan.segments_dropped = placed.segments_dropped;
  plan.clip_count = clips;
  plan.duration_s = round_ms(total);
  return plan;
}

}  // namespace marlow::export_route
