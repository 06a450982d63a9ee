#include "export/export_program.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sequence_render/edl_json.hpp"

namespace marlow::export_encode {

using export_route::PlacementItem;
using program_edl::NativeClip;
using program_edl::ProgramEdl;

core::Result<ClipsPayload> read_payload(std::string_view text) {
  const auto tree = edl_json::needs_mending(text)
                        ? edl_json::parse_members(edl_json::well_formed_json(std::string(text)))
                        : edl_json::parse_members(text);
  if (!tree) return core::err(tree.error());
  if (auto doc = program_edl::read_document(*tree)) return ClipsPayload{std::move(*doc), {}};
  if (auto clips = program_edl::read_native_clips(*tree)) return ClipsPayload{std::nullopt, std::move(*clips)};
  return core::err(std::string(NO_VARIANT));
}

core::Result<ReadProgram> read_program(std::string_view clips_json, const std::string& source_path,
                                       const std::function<void(const std::vector<std::string>&)>& problems) {
  auto payload = read_payload(clips_json);
  if (!payload) return core::err(fmt::format("bad clips_json: {}", payload.error()));
  ProgramEdl program;
  if (payload->program) {
    if (payload->program->clips.empty()) return core::err(std::string(NO_CLIPS));
    program = program_edl::resolve(std::move(*payload->program).normalized());
    if (!source_path.empty()) {
      // Only a clip that names nothing at all takes the given file; one that names a source row
      // or a group without a local file would be cut from the wrong file.
      for (auto& c : program.clips) {
        if (!c.source.local_path && !c.source_id && !c.group && !c.resolved_group) c.source.local_path = source_path;
      }
    }
  } else {
    if (payload->native.empty()) return core::err(std::string(NO_CLIPS));
    program = ProgramEdl::make(program_edl::from_native_edl(payload->native, source_path), 30);
  }
  ReadProgram out;
  out.problems = program.validate();
  if (problems && !out.problems.empty()) problems(out.problems);
  if (!payload->program) {
    // Already one file's clips; an empty path stays empty and the media check refuses it.
    out.video_path = source_path;
    for (const auto& c : program.clips)
      out.clips.push_back(NativeClip{static_cast<double>(c.src_in) / 1000.0, static_cast<double>(c.src_out) / 1000.0,
                                     static_cast<double>(c.t0) / 1000.0});
    // The made-up clip ids are no feature of the page's list: nothing was dropped.
    out.fps = program.timebase.fps;
    return out;
  }
  auto native = program_edl::to_native_edl(program);
  if (native.refused) {
    if (*native.refused == program_edl::MULTI_SOURCE) return core::err(std::string(MULTI_SOURCE_TEXT));
    return core::err(fmt::format("this timeline cannot be exported natively: {}", *native.refused));
  }
  if (!native.value) return core::err(std::string("this timeline cannot be exported natively"));
  const ProgramEdl resolved = program_edl::resolve(program);
  for (const auto& c : resolved.clips)
    if (!c.source.local_path) return core::err(std::string(NO_LOCAL_SOURCE_TEXT));
  out.video_path = native.value->video_path;
  out.clips = std::move(native.value->clips);
  out.dropped = std::move(native.dropped);
  out.fps = program.timebase.fps;
  return out;
}

std::vector<PlacementItem> plan_native(const ReadProgram& program) {
  std::vector<export_route::Seg> segs;
  segs.reserve(program.clips.size());
  double total = 0;
  for (const NativeClip& c : program.clips) {
    segs.push_back(export_route::Seg{program.video_path, c.source_start, c.source_end, c.timeline_start, std::nullopt});
    const double end = c.timeline_start + (c.source_end - c.source_start);
    if (!std::isnan(end)) total = std::max(total, end);
  }
  return export_route::plan_placement(segs, total, program.fps).items;
}

Budget export_budget(double program_s) {
  if (!(program_s > 0) || !std::isfinite(program_s)) return Budget{6000};
  const double polls = std::floor(program_s * 100.0);
  return Budget{static_cast<std::int64_t>(std::clamp(polls, 6000.0, 72000.0))};
}

std::string timed_out_text(const Budget& budget) {
  return fmt::format("export timed out after {} minutes", budget.minutes());
}

namespace {

int clamp_timescale(double x) {
  if (!std::isfinite(x)) return 1;
  return static_cast<int>(std::clamp(std::round(x), 1.0, 2147483647.0));
}

// Whether a time, in seconds, can be planned at all.
bool plannable(double s) { return std::isfinite(s) && std::fabs(s) <= MAX_PROGRAM_S * 2; }

}  // namespace

double variable_source_fps(double programme_fps) {
  return std::isfinite(programme_fps) && programme_fps >= 1 && programme_fps <= 240 ? programme_fps : 30.0;
}

double steady_fps(const av_compose::MediaFacts& facts) {
  if (!facts.variable_rate) {
    if (const auto rate = av_compose::worked_rate(facts)) return static_cast<double>(rate->num) / rate->den;
  }
  return facts.nominal_fps;
}

core::Result<FramePlan> frames_for_cut(const std::vector<PlacementItem>& items, double nominal_fps, bool source_sound,
                                       bool variable, double programme_fps) {
  const double fps = variable                                        ? variable_source_fps(programme_fps)
                     : std::isfinite(nominal_fps) && nominal_fps > 0 ? nominal_fps
                                                                     : 30.0;
  const int timescale = clamp_timescale(fps * 1000.0);
  // A variable-rate source's instants are kept to the microsecond, not rounded to a grid it lacks.
  constexpr int MICROSECONDS = 1'000'000;
  FramePlan plan;
  plan.tb_num = 1;
  plan.tb_den = variable ? MICROSECONDS : timescale;
  plan.frame_num = 1000;
  plan.frame_den = timescale;
  // Every edge is placed from the programme clock and rounded once there, so rounding never adds
  // up from clip to clip: no edge lands more than half a frame from where the edit puts it, and
  // the file is as long as the programme.
  double t = 0;
  bool any_clip = false;
  const auto frame_of = [&](double s) { return static_cast<std::int64_t>(std::llround(fps * s)); };
  const auto black_to = [&](std::int64_t end) {
    if (end <= plan.frames) return;
    plan.inserts.push_back(av_compose::Insert{true, 0, end - plan.frames, false});
    plan.frames = end;
  };
  for (const PlacementItem& item : items) {
    if (item.is_clip()) {
      if (!plannable(item.src_in_s) || !plannable(item.src_out_s)) continue;
      const double length = item.src_out_s - item.src_in_s;
      if (!(length > 0)) continue;
      const double start = t;
      t += length;
      if (t > MAX_PROGRAM_S) return core::err(std::string(TOO_LONG));
      const std::int64_t first = plan.frames, end = frame_of(t);
      if (end <= first) continue;
      if (variable) {
        // Output frame m shows the source at in + (m / fps - start): black while that is before
        // the source's first instant.
        const double lead = std::ceil((start - item.src_in_s) * fps - 1e-9);
        black_to(std::min(end, static_cast<std::int64_t>(std::clamp(lead, 0.0, MAX_PROGRAM_S * 240))));
        if (plan.frames >= end) continue;
        const double instant = item.src_in_s + static_cast<double>(plan.frames) / fps - start;
        plan.inserts.push_back(
            av_compose::Insert{false, std::llround(instant * MICROSECONDS), end - plan.frames, source_sound});
        plan.frames = end;
        any_clip = true;
        continue;
      }
      // Output frame m shows source frame m + shift: the source frame nearest the instant the
      // edit puts there. Picture and sound start from that same frame, so they stay together.
      const std::int64_t shift = frame_of(item.src_in_s + static_cast<double>(first) / fps - start) - first;
      // Before the source's first frame there is nothing to show or hear: black and silence,
      // and the clip's own frames keep their places after it.
      black_to(std::min(end, -shift));
      if (plan.frames >= end) continue;
      plan.inserts.push_back(av_compose::Insert{false, (plan.frames + shift) * 1000, end - plan.frames, source_sound});
      plan.frames = end;
      any_clip = true;
    } else {
      if (!(item.length_s > 0)) continue;
      if (!plannable(item.length_s)) return core::err(std::string(TOO_LONG));
      t += item.length_s;
      if (t > MAX_PROGRAM_S) return core::err(std::string(TOO_LONG));
      black_to(frame_of(t));
    }
  }
  if (!any_clip || plan.frames <= 0) return core::err(std::string(NO_PICTURE));
  plan.seconds = static_cast<double>(plan.frames) * 1000.0 / timescale;
  return plan;
}

std::optional<std::string> clip_past_end(const std::vector<PlacementItem>& items, double source_s) {
  if (!(source_s > 0) || !std::isfinite(source_s)) return std::nullopt;
  for (const PlacementItem& item : items) {
    if (!item.is_clip() || !(item.src_out_s > item.src_in_s) || !(item.src_in_s >= source_s)) continue;
    return fmt::format(
        "a clip starts at {:.3f} s of its source, which ends at {:.3f} s, so it has no picture or sound to show; "
        "trim it to the recording or take it out of the timeline",
        item.src_in_s, source_s);
  }
  return std::nullopt;
}

core::Result<FramePlan> frames_for_plan(const std::vector<PlacementItem>& items, const av_compose::MediaFacts& facts,
                                        double programme_fps) {
  for (const PlacementItem& item : items)
    if (!item.is_clip() && item.length_s > 0) return core::err(std::string(BLACK_GAPS));
  if (facts.variable_rate) {
    auto cut = frames_for_cut(items, facts.nominal_fps, false, true, programme_fps);
    if (!cut && cut.error() == NO_PICTURE) return core::err(std::string(PLAN_NO_PICTURE));
    return cut;
  }
  // The grid: the source's frame at the stream's own time base (its shortest, or its usual length
  // when its frames scatter about it), else 1000 ticks at the nominal rate.
  std::int64_t frame = 1000;
  int tb_num = 1;
  int tb_den =
      clamp_timescale(std::isfinite(facts.nominal_fps) && facts.nominal_fps > 0 ? facts.nominal_fps * 1000.0 : 30000.0);
  // Facts that name no grid frame keep to the shortest frame.
  const std::int64_t grid = facts.grid_frame_ticks >= 1 ? facts.grid_frame_ticks : facts.min_frame_ticks;
  if (grid >= 1 && facts.tb_num >= 1 && facts.tb_den >= 1) {
    frame = grid;
    tb_num = facts.tb_num;
    tb_den = facts.tb_den;
  }
  // Ticks per second of the grid.
  const double per_second = static_cast<double>(tb_den) / tb_num;
  std::int64_t phase = 0;
  if (facts.first_pts) {
    // The first frame's time on the grid's clock (the same clock unless the grid fell back).
    const double first_s = static_cast<double>(*facts.first_pts) * facts.tb_num / std::max(1, facts.tb_den);
    const auto ticks = static_cast<std::int64_t>(std::llround(first_s * per_second));
    phase = ((ticks % frame) + frame) % frame;
  }
  FramePlan plan;
  plan.tb_num = tb_num;
  plan.tb_den = tb_den;
  double s = 0;
  std::int64_t k = 0;
  for (const PlacementItem& item : items) {
    if (!item.is_clip()) continue;
    const double in = item.src_in_s, out = item.src_out_s;
    if (!plannable(in) || !plannable(out) || !(out > in)) continue;
    const double start = s;
    s += out - in;
    if (s > MAX_PROGRAM_S) return core::err(std::string(TOO_LONG));
    const auto e = std::max<std::int64_t>(std::llround(s * per_second / static_cast<double>(frame)), 0);
    if (e > k) {
      // The source frame nearest the instant the edit puts at output frame k (the programme
      // clock, not the clip's own rounded in point), so no frame lands more than half a frame off.
      const double at = (in - start) * per_second + static_cast<double>(k * frame);
      auto first_frame =
          static_cast<std::int64_t>(std::llround((at - static_cast<double>(phase)) / static_cast<double>(frame)));
      if (first_frame < 0) {
        // Before the source's first frame: black, as the mix is silent there.
        const std::int64_t before = std::min(e - k, -first_frame);
        plan.inserts.push_back(av_compose::Insert{true, 0, before, false});
        k += before;
        first_frame += before;
        if (k >= e) continue;
      }
      plan.inserts.push_back(av_compose::Insert{false, phase + frame * first_frame, e - k, false});
      k = e;
    }
  }
  const bool pictured = std::any_of(plan.inserts.begin(), plan.inserts.end(), [](const auto& i) { return !i.black; });
  if (!pictured || k <= 0) return core::err(std::string(PLAN_NO_PICTURE));
  // One output frame: `frame` ticks of the grid's time base.
  const std::int64_t num = frame * tb_num;
  if (num > std::numeric_limits<int>::max()) return core::err(std::string(PLAN_NO_PICTURE));
  plan.frame_num = static_cast<int>(num);
  plan.frame_den = tb_den;
  plan.frames = k;
  plan.seconds = static_cast<double>(k) * static_cast<double>(frame) / per_second;
  return plan;
}

}  // namespace marlow::export_encode
