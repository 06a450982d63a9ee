/*
 * Puts a cut into canonical form, checks it, maps its clips onto the files they read and converts
 * it to and from two simpler clip lists. A clip takes its picture from a group's angle, a row of
 * the source table or a file named in the clip itself, and resolve_range tries them in that order.
 * validate and resolve look ids up through an Index of pointers into the document, so its sources
 * and groups must stay put while one is in use. normalized mends values silently and validate only
 * reports, so the order of the two decides which problems are seen.
 */
#include "export/program_edl.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.hpp"

namespace marlow::program_edl {

namespace {

constexpr double LIMIT = static_cast<double>(INT_LIMIT);

// Sums and differences of stored times saturate: a clip built in code may hold any int64, and a
// document's check must not overflow on one.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Addition can only overflow when both operands have the same sign, so the sign of b alone tells
  // which end was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// An integer field's value from a whole double: NaN is 0, and the rest is held to +-2^52 before
// the conversion, which is undefined outside the target range.
std::int64_t held(double whole) {
  // NaN fails both comparisons below and would reach the cast, so it has to be caught first.
  if (std::isnan(whole)) return 0;
  if (whole >= LIMIT) return INT_LIMIT;
  if (whole <= -LIMIT) return -INT_LIMIT;
  return static_cast<std::int64_t>(whole);
}

void null_if_empty(Name& name) {
  if (name && name->empty()) name.reset();
}

std::string name_or_null(const Name& name) { return name ? *name : "null"; }

// A reframe survives only with a finite scale above 1.0001, so a scale of 1 or NaN removes it
// whole, centre included. A negative track is raised to 0 here, before make sorts, because track
// is part of the sort key.
ProgramClip canonical_clip(ProgramClip c) {
  if (c.reframe && !(std::isfinite(c.reframe->scale) && c.reframe->scale > 1.0001)) c.reframe.reset();
  null_if_empty(c.source.media_id);
  null_if_empty(c.source.local_path);
  null_if_empty(c.source.bookmark);
  null_if_empty(c.source_id);
  null_if_empty(c.group);
  null_if_empty(c.angle);
  if (c.track < 0) c.track = 0;
  return c;
}

void canonical_route(AudioRoute& r) {
  if (r.track < 0) r.track = 0;
  if (!std::isfinite(r.gain_db)) r.gain_db = 0;
  // A negative channel becomes 0 and not none, because none would widen the route to every
  // channel.
  if (r.channel && *r.channel < 0) r.channel = 0;
}

void canonical_automix(Automix& a) {
  // The finite test comes before the clamp, which would turn an infinity into one of the bounds.
  // So +3 gives 0, -80 gives -60, and NaN or an infinity gives -12.
  a.duck_db = std::isfinite(a.duck_db) ? std::clamp(a.duck_db, -60.0, 0.0) : -12.0;
  if (a.ramp_ms < 0) a.ramp_ms = 0;
  std::stable_sort(a.turns.begin(), a.turns.end(), [](const Turn& x, const Turn& y) { return x.from < y.from; });
  // Speakers are lower-cased here but member names are not, so validate lower-cases both sides
  // before it compares them.
  for (auto& turn : a.turns)
    for (auto& name : turn.speakers) name = core::unicode_lower(name);
}

// Coverage of [a, b) in a source row: what part of the range the file cannot hold.
std::optional<std::string> coverage(const std::string& who, const std::string& sid, std::int64_t a, std::int64_t b,
                                    const SourceRec* row) {
  // A range that starts before zero yields this one message, even if it also runs past the end.
  // With a = -200 and b = 500 it says from -200 ms to 0 ms.
  if (a < 0) return fmt::format("{}: {} has no media from {} ms to {} ms", who, sid, a, std::min<std::int64_t>(0, b));
  // An unmeasured duration passes. For a 10000 ms file, 9000 to 12000 is reported as 10000 to
  // 12000.
  if (row && row->duration_ms && b > *row->duration_ms)
    return fmt::format("{}: {} has no media from {} ms to {} ms", who, sid, std::max(a, *row->duration_ms), b);
  return std::nullopt;
}

template <typename T>
const T* find(const std::unordered_map<std::string, const T*>& map, const Name& id) {
  if (!id) return nullptr;
  const auto it = map.find(*id);
  return it == map.end() ? nullptr : it->second;
}

const Member* member_named(const SyncGroup& group, const Name& source_id) {
  for (const auto& m : group.members)
    if (m.source_id == source_id) return &m;
  return nullptr;
}

bool canonical_less(const ProgramClip& x, const ProgramClip& y) {
  if (x.t0 != y.t0) return x.t0 < y.t0;
  if (x.track != y.track) return x.track < y.track;
  return x.id < y.id;  // std::string compares bytes as unsigned: UTF-8 byte order
}

}  // namespace

void sort_canonical(std::vector<ProgramClip>& clips) { std::stable_sort(clips.begin(), clips.end(), canonical_less); }

// With offset 250, drift 100 and g = 60000 the sum is 60250 + 6 + 0.5, and the floor gives 60256.
// The work is done in doubles, so extreme inputs end at the limit in held and do not overflow.
std::int64_t member_time(std::int64_t g, const Member& member) {
  const double drift = std::isfinite(member.drift_ppm) ? member.drift_ppm : 0;
  const double gd = static_cast<double>(g);
  const double t = (gd + static_cast<double>(member.offset_ms)) + ((gd * drift) / 1'000'000.0) + 0.5;
  return held(std::floor(t));
}

// An fps that is finite but zero or negative is kept, so that validate can still report it.
ProgramEdl ProgramEdl::make(std::vector<ProgramClip> clips, double fps) {
  ProgramEdl doc;
  doc.v = VERSION;
  doc.timebase = Timebase{std::isfinite(fps) ? fps : 30.0, "ms"};
  doc.clips.reserve(clips.size());
  for (auto& c : clips) doc.clips.push_back(canonical_clip(std::move(c)));
  sort_canonical(doc.clips);
  return doc;
}

ProgramEdl ProgramEdl::normalized() && {
  // make stamps the current VERSION and the unit ms, so the version and unit that were read do not
  // survive normalizing. Only clips is moved out at this point; the other tables are still whole.
  ProgramEdl out = make(std::move(clips), timebase.fps);
  out.sources = std::move(sources);
  for (auto& s : out.sources) {
    if (s.kind != "video" && s.kind != "audio") s.kind.reset();
    null_if_empty(s.media_id);
    null_if_empty(s.local_path);
    null_if_empty(s.bookmark);
    null_if_empty(s.label);
    if (s.channels && *s.channels < 0) s.channels = 0;
  }
  out.groups = std::move(groups);
  for (auto& g : out.groups) {
    null_if_empty(g.ref_source_id);
    for (auto& m : g.members) {
      null_if_empty(m.source_id);
      null_if_empty(m.speaker);
      if (!std::isfinite(m.drift_ppm)) m.drift_ppm = 0;
      if (m.audio) canonical_route(*m.audio);
    }
    if (g.automix) canonical_automix(*g.automix);
  }
  out.audio = std::move(audio);
  for (auto& a : out.audio) {
    null_if_empty(a.source_id);
    if (a.track < 0) a.track = 0;
    if (!std::isfinite(a.gain_db)) a.gain_db = 0;
    if (a.channel && *a.channel < 0) a.channel = 0;
  }
  out.markers = std::move(markers);
  for (auto& m : out.markers) {
    if (m.kind != "chapter" && m.kind != "todo") m.kind = "marker";
    if (m.dur && *m.dur <= 0) m.dur.reset();
  }
  out.sounds = std::move(sounds);
  return out;
}

// The document is judged as it stands and not changed. Sorting pointers instead of clips lets the
// problems come out in canonical clip order even for an unsorted document.
std::vector<std::string> ProgramEdl::validate() const {
  std::vector<std::string> problems;
  std::vector<const ProgramClip*> order;
  order.reserve(clips.size());
  for (const auto& c : clips) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(),
                   [](const ProgramClip* x, const ProgramClip* y) { return canonical_less(*x, *y); });

  // 1. Each clip on its own and against the clip before it on its track.
  std::unordered_map<std::int64_t, std::int64_t> track_end;
  for (const ProgramClip* c : order) {
    if (c->src_out <= c->src_in) problems.push_back(c->id + ": source out is not after source in");
    if (c->t0 < 0) problems.push_back(c->id + ": starts before zero");
    // A negative head handle reaches back before src_in: 100 with a handle of -200 asks for -100.
    // A group clip is left out because its src_in is group time, not yet a position in a file.
    if (!c->group && sat_add(c->src_in, c->a_head) < 0)
      problems.push_back(c->id + ": the head handle asks for source before zero");
    // first is true for the earliest clip of a track, whose placeholder end of 0 must not be
    // compared.
    const auto [it, first] = track_end.try_emplace(c->track, 0);
    // Clips that only touch pass, such as an end of 2000 followed by a start of 2000.
    if (!first && c->t0 < it->second)
      problems.push_back(fmt::format("{}: overlaps the clip before it on track {}", c->id, c->track));
    it->second = sat_add(c->t0, sat_sub(c->src_out, c->src_in));
  }

  // 2.
  if (!(timebase.fps > 0)) problems.push_back("timebase: fps must be positive");

  // 3. Source ids.
  std::unordered_set<std::string> seen;
  for (const auto& s : sources) {
    if (s.id.empty()) problems.push_back("a source has no id");
    else if (seen.count(s.id)) problems.push_back(s.id + ": two sources share this id");
    seen.insert(s.id);
  }

  // 4. Groups.
  const Index index = index_of(*this);
  for (const auto& g : groups) {
    if (g.ref_source_id && !member_named(g, g.ref_source_id))
      problems.push_back(fmt::format("{}: its reference {} is not one of its members", g.id, *g.ref_source_id));
    if (const Member* ref = member_named(g, g.ref_source_id); ref && (ref->offset_ms != 0 || ref->drift_ppm != 0))
      problems.push_back(g.id + ": the reference member is not at offset zero");
    for (const auto& m : g.members)
      if (!find(index.sources, m.source_id))
        problems.push_back(fmt::format("{}: member {} is not in sources", g.id, name_or_null(m.source_id)));
    if (g.automix) {
      // A speaker counts as heard when the member has an audio route, even a muted one.
      std::unordered_set<std::string> heard;
      for (const auto& m : g.members)
        if (m.audio && m.speaker) heard.insert(core::unicode_lower(*m.speaker));
      std::vector<const Turn*> turns;
      for (const auto& t : g.automix->turns) turns.push_back(&t);
      std::stable_sort(turns.begin(), turns.end(), [](const Turn* x, const Turn* y) { return x->from < y->from; });
      // Each unknown name is reported once per group, however many turns use it.
      std::unordered_set<std::string> reported;
      for (const Turn* t : turns) {
        if (t->to <= t->from)
          problems.push_back(fmt::format("{}: an auto-mix turn ends before it starts at {} ms", g.id, t->from));
        for (const auto& raw : t->speakers) {
          std::string name = core::unicode_lower(raw);
          if (heard.count(name) || reported.count(name)) continue;
          problems.push_back(fmt::format("{}: the auto-mix names {}, and no heard mic is theirs", g.id, name));
          reported.insert(std::move(name));
        }
      }
    }
  }

  // 5. What each clip reads.
  for (const ProgramClip* c : order) {
    if (c->group) {
      const SyncGroup* g = find(index.groups, c->group);
      if (!g) {
        problems.push_back(fmt::format("{}: names group {}, which the document does not have", c->id, *c->group));
        continue;
      }
      // Without this test an unset angle would match a member that has no source id.
      const Member* m = c->angle ? member_named(*g, c->angle) : nullptr;
      if (!m) {
        problems.push_back(fmt::format("{}: angle {} is not a member of {}", c->id, name_or_null(c->angle), *c->group));
        continue;
      }
      const SourceRec* row = find(index.sources, c->angle);
      // A missing row is no new problem here, since the group check above already reported the
      // member; coverage then tests only for a start before zero.
      if (row && row->kind == "audio") {
        problems.push_back(fmt::format("{}: angle {} is a sound file, it has no picture", c->id, *c->angle));
        continue;
      }
      // The render follows the member's clock to the member time of srcOut, a timeline file
      // reads the clip's program length from its first frame: the file must hold the later end.
      const std::int64_t at = member_time(c->src_in, *m);
      // For 0 to 1000000 with no offset, a drift of +100 puts the mapped out point at 1000100,
      // which wins; a drift of -100 puts it at 999900, and the plain length of 1000000 wins.
      const std::int64_t end = std::max(member_time(c->src_out, *m), sat_add(at, sat_sub(c->src_out, c->src_in)));
      if (auto p = coverage(c->id, *c->angle, at, end, row)) problems.push_back(std::move(*p));
    } else if (c->source_id) {
      const SourceRec* row = find(index.sources, c->source_id);
      if (!row) {
        problems.push_back(fmt::format("{}: names source {}, which the document does not have", c->id, *c->source_id));
        continue;
      }
      if (auto p = coverage(c->id, *c->source_id, c->src_in, c->src_out, row)) problems.push_back(std::move(*p));
    }
  }

  // 6. Audio clips, in document order.
  for (const auto& a : audio) {
    if (a.src_out <= a.src_in) problems.push_back(a.id + ": source out is not after source in");
    if (a.t0 < 0) problems.push_back(a.id + ": starts before zero");
    // Unlike a picture clip, an audio clip has no file of its own to fall back on, so an unset
    // source id is a problem too.
    const SourceRec* row = find(index.sources, a.source_id);
    if (!row) {
      problems.push_back(
          fmt::format("{}: names source {}, which the document does not have", a.id, name_or_null(a.source_id)));
      continue;
    }
    if (auto p = coverage(a.id, *a.source_id, a.src_in, a.src_out, row)) problems.push_back(std::move(*p));
  }
  return problems;
}

Index index_of(const ProgramEdl& doc) {
  Index index;
  for (const auto& s : doc.sources)
    if (!s.id.empty()) index.sources.try_emplace(s.id, &s);
  for (const auto& g : doc.groups)
    if (!g.id.empty()) index.groups.try_emplace(g.id, &g);
  return index;
}

// a and b are in the clip's own clock and need not be its full range. When ok is false they come
// back unmapped and the source is empty, so callers must test ok first.
ResolvedRange resolve_range(const Index& index, const ProgramClip& clip, std::int64_t a, std::int64_t b) {
  ResolvedRange r;
  r.src_in = a;
  r.src_out = b;
  if (clip.group) {
    r.source_id = clip.angle;
    const SyncGroup* g = find(index.groups, clip.group);
    const Member* m = g && clip.angle ? member_named(*g, clip.angle) : nullptr;
    const SourceRec* row = find(index.sources, clip.angle);
    if (!m || !row) return r;
    // The range keeps its program length on the angle's file: mapping the out point through a
    // drifting clock too would make the read longer or shorter than the slot it fills.
    const std::int64_t at = member_time(a, *m);
    r.ok = true;
    r.source = row->identity();
    r.src_in = at;
    // With an offset of 250 and no drift, 1000 to 5000 becomes 1250 to 5250.
    r.src_out = sat_add(at, sat_sub(b, a));
    return r;
  }
  if (clip.source_id) {
    r.source_id = clip.source_id;
    if (const SourceRec* row = find(index.sources, clip.source_id)) {
      r.ok = true;
      r.source = row->identity();
    }
    return r;
  }
  r.ok = true;
  r.source = clip.source;
  return r;
}

ProgramEdl resolve(ProgramEdl out) {
  // The loop below writes only to clips, so the index's pointers into sources and groups stay
  // valid.
  const Index index = index_of(out);
  for (auto& c : out.clips) {
    if (!c.group && !c.source_id) continue;
    const ResolvedRange r = resolve_range(index, c, c.src_in, c.src_out);
    // An unresolvable clip stays in the document as it was, group and angle included.
    if (!r.ok) continue;
    c.source = r.source;
    c.src_in = r.src_in;
    c.src_out = r.src_out;
    if (c.group) {
      // The group is copied before it is cleared. Clearing it makes a second pass treat the clip
      // as a registry clip, whose times pass through unchanged; otherwise the offset would be
      // added twice.
      c.resolved_group = c.group;
      c.group.reset();
      c.angle.reset();
      c.source_id = r.source_id;
    }
  }
  return out;
}

std::vector<std::string> drops_for(const ProgramEdl& doc) {
  std::vector<std::string> drops;
  for (const auto& c : doc.clips) {
    // Entries pair with NATIVE_CANNOT_CARRY by position, so both lists must change together. A
    // plain clip c1 on track 2 gives c1.id and c1.track.
    const bool carried[] = {!c.id.empty(),
                            c.track != 0,
                            c.a_head != 0,
                            c.a_tail != 0,
                            c.reframe.has_value(),
                            c.linked_audio_event_id.has_value(),
                            c.group.has_value() || c.resolved_group.has_value(),
                            c.audio_mute};
    const std::string who = c.id.empty() ? "?" : c.id;
    for (std::size_t k = 0; k < std::size(NATIVE_CANNOT_CARRY); ++k)
      if (carried[k]) drops.push_back(fmt::format("{}.{}", who, NATIVE_CANNOT_CARRY[k]));
  }
  // Every older shape is a picture list: a music bed or a separate voice-over goes missing.
  if (!doc.audio.empty()) drops.emplace_back("audio");
  return drops;
}

NativeConversion to_native_edl(const ProgramEdl& doc) {
  ProgramEdl resolved = resolve(doc);
  sort_canonical(resolved.clips);
  std::set<std::string> paths;
  for (const auto& c : resolved.clips)
    if (c.source.local_path) paths.insert(*c.source.local_path);
  NativeConversion out;
  // Drops are listed before either refusal, so a refused conversion still carries them.
  out.dropped = drops_for(resolved);
  if (paths.empty()) {
    out.refused = std::string(NO_LOCAL_SOURCE);
    return out;
  }
  // More than one file cannot be said in the native EDL at all: a refusal, not a drop.
  if (paths.size() > 1) {
    out.refused = std::string(MULTI_SOURCE);
    return out;
  }
  NativeEdl edl;
  edl.video_path = *paths.begin();
  edl.clips.reserve(resolved.clips.size());
  for (const auto& c : resolved.clips)
    edl.clips.push_back(NativeClip{static_cast<double>(c.src_in) / 1000.0, static_cast<double>(c.src_out) / 1000.0,
                                   static_cast<double>(c.t0) / 1000.0});
  out.value = std::move(edl);
  return out;
}

std::int64_t seconds_to_ms(double seconds) {
  // The finite test follows the multiplication so that it also catches overflow: 1e306 seconds
  // becomes infinite and gives 0, while 1e300 stays finite and is held to the limit.
  const double ms = seconds * 1000.0;
  if (!std::isfinite(ms)) return 0;
  // 0.0625 s is 62.5 ms and gives 63, and -0.0625 s gives -63, where int_rule would give -62.
  return held(std::round(ms));
}

// The input order is kept. The clips name their file directly, with no source id, so resolve
// leaves them alone.
std::vector<ProgramClip> from_native_edl(const std::vector<NativeClip>& clips, const std::string& video_path) {
  std::vector<ProgramClip> out;
  out.reserve(clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    ProgramClip c;
    c.id = fmt::format("nat{}", i);
    c.source.local_path = video_path;
    c.src_in = seconds_to_ms(clips[i].source_start);
    c.src_out = seconds_to_ms(clips[i].source_end);
    c.t0 = seconds_to_ms(clips[i].timeline_start);
    out.push_back(std::move(c));
  }
  return out;
}

ProgramEdl from_route_segs(const std::vector<RouteSeg>& segs, double fps) {
  std::vector<ProgramClip> clips;
  clips.reserve(segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    ProgramClip c;
    // Ids follow the input order and make sorts afterwards, so seg0 need not come first. With
    // equal starts, seg10 sorts before seg2 because ids compare byte by byte.
    c.id = fmt::format("seg{}", i);
    c.source.local_path = segs[i].path;
    c.src_in = seconds_to_ms(segs[i].src_in_s);
    c.src_out = seconds_to_ms(segs[i].src_out_s);
    c.t0 = seconds_to_ms(segs[i].t0_s);
    c.reframe = segs[i].reframe;
    clips.push_back(std::move(c));
  }
  return ProgramEdl::make(std::move(clips), fps);
}

}  // namespace marlow::program_edl
