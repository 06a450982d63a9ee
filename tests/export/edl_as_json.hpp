// A Program EDL as a JSON value, for comparing documents with the shared fixture table: the page's
// keys, every optional field written as null, a non-finite number as null (what a JSON writer
// makes of it), `_group` only when resolution set it.
#pragma once

#include <cmath>
#include <optional>

#include "core/json.hpp"
#include "export/program_edl.hpp"

namespace marlow::program_edl::testing {

// Builds a JSON value from a Program EDL, or from the result of a native conversion, so that a
// test can compare whole documents with ==. Two small helpers settle the awkward values, an empty
// optional and a non-finite number, and the as_json overloads lay out the keys. The document
// overload walks its lists in order and hands each clip to the clip overload, which in turn uses
// the one for a source. Nothing is shared between calls, and the inputs are only read.
template <typename T>
core::Json opt(const std::optional<T>& v) {
  return v ? core::Json(*v) : core::Json(nullptr);
}
// A NaN is unequal even to itself, so as a number it would make two like documents differ; null
// equals null. An infinity becomes null too, while 1.5 stays 1.5.
inline core::Json num(double x) { return std::isfinite(x) ? core::Json(x) : core::Json(nullptr); }

// Declared before the clip overload, which calls it: argument lookup searches the namespace of the
// EDL types, not this nested one, so a later overload would not be found.
inline core::Json as_json(const Source& s) {
  return {{"mediaId", opt(s.media_id)}, {"localPath", opt(s.local_path)}, {"bookmark", opt(s.bookmark)}};
}

inline core::Json as_json(const ProgramClip& c) {
  // Both arms of the reframe choice are spelled as core::Json because a bare brace list cannot
  // stand in a conditional expression.
  core::Json j = {
      {"id", c.id},
      {"source", as_json(c.source)},
      {"srcIn", c.src_in},
      {"srcOut", c.src_out},
      {"t0", c.t0},
      {"track", c.track},
      {"aHead", c.a_head},
      {"aTail", c.a_tail},
      {"reframe",
       c.reframe ? core::Json{{"scale", num(c.reframe->scale)}, {"cx", num(c.reframe->cx)}, {"cy", num(c.reframe->cy)}}
                 : core::Json(nullptr)},
      {"linkedAudioEventId", opt(c.linked_audio_event_id)},
      {"sourceId", opt(c.source_id)},
      {"group", opt(c.group)},
      {"angle", opt(c.angle)},
      {"audioMute", c.audio_mute}};
  // Left out rather than set to null, so a clip without a resolved group has no such key, and an
  // expected value holding "_group": null would not match.
  if (c.resolved_group) j["_group"] = *c.resolved_group;
  return j;
}

inline core::Json as_json(const ProgramEdl& d) {
  // Starts as an explicit array so that an empty list gives [] and not null, which would compare
  // unequal. The other lists below do the same.
  core::Json sources = core::Json::array();
  for (const auto& s : d.sources)
    sources.push_back({{"id", s.id},
                       {"kind", opt(s.kind)},
                       {"mediaId", opt(s.media_id)},
                       {"localPath", opt(s.local_path)},
                       {"bookmark", opt(s.bookmark)},
                       {"durationMs", opt(s.duration_ms)},
                       {"channels", opt(s.channels)},
                       {"label", opt(s.label)}});
  core::Json groups = core::Json::array();
  for (const auto& g : d.groups) {
    core::Json members = core::Json::array();
    for (const auto& m : g.members)
      members.push_back({{"sourceId", opt(m.source_id)},
                         {"offsetMs", m.offset_ms},
                         {"driftPpm", num(m.drift_ppm)},
                         {"audio", m.audio ? core::Json{{"track", m.audio->track},
                                                        {"gainDb", num(m.audio->gain_db)},
                                                        {"mute", m.audio->mute},
                                                        {"channel", opt(m.audio->channel)}}
                                           : core::Json(nullptr)},
                         {"speaker", opt(m.speaker)}});
    // Stays null when the group has no automix; an automix without turns still gives an object,
    // with "turns" as [].
    core::Json automix = nullptr;
    if (g.automix) {
      core::Json turns = core::Json::array();
      for (const auto& t : g.automix->turns)
        turns.push_back({{"from", t.from}, {"to", t.to}, {"speakers", t.speakers}});
      automix = {{"duckDb", num(g.automix->duck_db)}, {"rampMs", g.automix->ramp_ms}, {"turns", turns}};
    }
    groups.push_back({{"id", g.id}, {"refSourceId", opt(g.ref_source_id)}, {"members", members}, {"automix", automix}});
  }
  core::Json clips = core::Json::array();
  for (const auto& c : d.clips) clips.push_back(as_json(c));
  core::Json audio = core::Json::array();
  for (const auto& a : d.audio)
    audio.push_back({{"id", a.id},
                     {"sourceId", opt(a.source_id)},
                     {"track", a.track},
                     {"t0", a.t0},
                     {"srcIn", a.src_in},
                     {"srcOut", a.src_out},
                     {"gainDb", num(a.gain_db)},
                     {"mute", a.mute},
                     {"channel", opt(a.channel)}});
  core::Json markers = core::Json::array();
  for (const auto& m : d.markers)
    markers.push_back({{"id", m.id}, {"t", m.t}, {"name", m.name}, {"kind", m.kind}, {"dur", opt(m.dur)}});
  core::Json sounds = core::Json::array();
  // Carried values as a JSON writer leaves them: a non-finite number becomes null.
  for (const auto& s : d.sounds) sounds.push_back(core::Json::parse(s.dump()));
  return {{"v", d.v},           {"timebase", {{"fps", num(d.timebase.fps)}, {"unit", d.timebase.unit}}},
          {"sources", sources}, {"groups", groups},
          {"clips", clips},     {"audio", audio},
          {"markers", markers}, {"sounds", sounds}};
}

inline core::Json as_json(const NativeConversion& n) {
  // Without a value this stays null, yet "dropped" and "refused" are still written, so all three
  // keys are present either way.
  core::Json value = nullptr;
  if (n.value) {
    core::Json clips = core::Json::array();
    for (const auto& c : n.value->clips)
      clips.push_back(
          {{"sourceStart", c.source_start}, {"sourceEnd", c.source_end}, {"timelineStart", c.timeline_start}});
    value = {{"videoPath", n.value->video_path}, {"clips", clips}};
  }
  return {{"value", value}, {"dropped", n.dropped}, {"refused", opt(n.refused)}};
}

}  // namespace marlow::program_edl::testing
