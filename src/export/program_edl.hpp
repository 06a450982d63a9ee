// The Program EDL: the one canonical cut the pages, the sidecars and the desktop share. This module
// reads it (leniently, field by field, the way the page module's constructor does), gives its
// canonical form, reports its problems in English, resolves multi-camera and registry clips onto
// their files, and converts to and from the desktop's two small shapes (the native EDL and the
// export route's segments). It is pure: no files, no state, no locks. It never writes EDL text.
//
// Times are integer milliseconds held to +-2^52 (every integer there rounds to itself under the
// rounding rule, so a second pass never moves a value). Every double-to-integer step saturates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "sequence_render/edl_json.hpp"

namespace marlow::program_edl {

// The document is read from the JSON tree the sequence renderer shares.
using edl_json::describe;
using edl_json::from_json;
using edl_json::js_number;
using edl_json::js_string;
using edl_json::needs_mending;
using edl_json::Node;
using edl_json::NodeArray;
using edl_json::NodeMember;
using edl_json::NodeObject;
using edl_json::parse_members;
using edl_json::to_json;
using edl_json::well_formed_json;

inline constexpr std::int64_t INT_LIMIT = 4503599627370496;  // 2^52
inline constexpr std::uint32_t VERSION = 2;

// The reader's own refusals; the others are worded like "missing field `clips`".
inline constexpr std::string_view NOT_A_TABLE = "a table that is not a list";
inline constexpr std::string_view SPEAKERS_NOT_A_LIST = "speakers that is not a list";
inline constexpr std::string_view SOUNDS_NOT_A_LIST = "sounds that is not a list";

using Name = std::optional<std::string>;

struct Timebase {
  double fps = 30;
  std::string unit = "ms";
};

// A clip's own file identity. Only media_id may leave this machine.
struct Source {
  Name media_id;
  Name local_path;
  Name bookmark;
  bool operator==(const Source&) const = default;
};

struct SourceRec {
  std::string id;
  Name kind;  // "video" or "audio" in canonical form
  Name media_id;
  Name local_path;
  Name bookmark;
  std::optional<std::int64_t> duration_ms;  // none: unmeasured, not endless
  std::optional<std::int64_t> channels;
  Name label;
  Source identity() const { return Source{media_id, local_path, bookmark}; }
};

struct AudioRoute {
  std::int64_t track = 0;
  double gain_db = 0;
  bool mute = false;
  std::optional<std::int64_t> channel;  // none: every channel
};

struct Turn {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::vector<std::string> speakers;
};

struct Automix {
  double duck_db = -12;
  std::int64_t ramp_ms = 150;
  std::vector<Turn> turns;
};

struct Member {
  Name source_id;
  std::int64_t offset_ms = 0;  // member time = group time + offset (+ drift)
  double drift_ppm = 0;
  std::optional<AudioRoute> audio;  // none: this member's sound is not in the program
  Name speaker;
};

struct SyncGroup {
  std::string id;
  Name ref_source_id;
  std::vector<Member> members;
  std::optional<Automix> automix;
};

struct Reframe {
  double scale = 1;
  double cx = 0.5;
  double cy = 0.5;
};

struct ProgramClip {
  std::string id;
  Source source;
  std::int64_t src_in = 0;
  std::int64_t src_out = 0;
  std::int64_t t0 = 0;
  std::int64_t track = 0;
  std::int64_t a_head = 0;
  std::int64_t a_tail = 0;
  std::optional<Reframe> reframe;
  std::optional<std::int64_t> linked_audio_event_id;
  Name source_id;
  Name group;
  Name angle;
  bool audio_mute = false;
  // The group a resolved multi-camera clip was cut from; only resolution sets it, no reader or
  // writer knows it, so a drop report can still say the clip was multi-camera.
  Name resolved_group;
};

struct AudioClip {
  std::string id;
  Name source_id;
  std::int64_t track = 0;
  std::int64_t t0 = 0;
  std::int64_t src_in = 0;
  std::int64_t src_out = 0;
  double gain_db = 0;
  bool mute = false;
  std::optional<std::int64_t> channel;
};

struct Marker {
  std::string id;
  std::int64_t t = 0;
  std::string name;
  std::string kind;  // "chapter", "todo" or "marker" in canonical form
  std::optional<std::int64_t> dur;
};

struct ProgramEdl {
  std::uint32_t v = VERSION;
  Timebase timebase;
  std::vector<SourceRec> sources;
  std::vector<SyncGroup> groups;
  std::vector<ProgramClip> clips;
  std::vector<AudioClip> audio;
  std::vector<Marker> markers;
  std::vector<core::Json> sounds;  // carried unread

  // v 2, the fps (30 when not finite), the clips in canonical form and order, all else empty.
  static ProgramEdl make(std::vector<ProgramClip> clips, double fps);
  ProgramEdl normalized() &&;
  // English problems, empty when clean; in a fixed order (clips, timebase, sources, groups,
  // multi-camera and registry clips, audio clips).
  std::vector<std::string> validate() const;
};

// The native EDL: one video file and its clips in seconds.
struct NativeClip {
  double source_start = 0;
  double source_end = 0;
  double timeline_start = 0;
};
struct NativeEdl {
  std::string video_path;
  std::vector<NativeClip> clips;
};

// One picture segment of the export route's EDL (seconds; no handles).
struct RouteSeg {
  std::string path;
  double src_in_s = 0;
  double src_out_s = 0;
  double t0_s = 0;
  std::optional<Reframe> reframe;
};

// ---- Reading

// The text made well formed, parsed and read as a document.
core::Result<ProgramEdl> read(std::string_view text);
core::Result<ProgramEdl> read_document(const Node& value);
// One element of a bare native clip list, read strictly: the three numbers required, once each.
core::Result<NativeClip> read_native_clip(const Node& value);
core::Result<std::vector<NativeClip>> read_native_clips(const Node& value);

// The lenient field readers: each takes the value under one key (nullptr when the key is absent)
// and gives the field's value. Only the list readers refuse.
std::int64_t int_rule(double x);  // floor(x + 0.5), held to +-2^52
std::int64_t de_int(const Node* v);
std::optional<std::int64_t> de_int_or_null(const Node* v);
std::optional<std::int64_t> de_measured(const Node* v);
std::int64_t de_ramp_ms(const Node* v);
double de_num(const Node* v);
double de_fps(const Node* v);
double de_duck_db(const Node* v);
bool de_true(const Node* v);
std::string de_text(const Node* v);
std::string de_string(const Node* v);
Name de_name(const Node* v);
Name de_text_or_null(const Node* v);
std::optional<Reframe> de_reframe(const Node* v);
core::Result<std::vector<std::string>> de_speakers(const Node* v);
core::Result<std::vector<core::Json>> de_sounds(const Node* v);

// ---- Canonical order and times

// t0, then track, then id byte by byte; stable.
void sort_canonical(std::vector<ProgramClip>& clips);
// Group time g on a member's own clock: floor((g + offsetMs) + (g * driftPpm) / 1e6 + 0.5), held
// to +-2^52; a drift that is not finite counts as none, as in the canonical form.
std::int64_t member_time(std::int64_t g, const Member& member);

// ---- Resolution

// Source and group look-ups: the first row of an id wins; an empty id is never entered. The
// pointers are into the document given, which must outlive the index.
struct Index {
  std::unordered_map<std::string, const SourceRec*> sources;
  std::unordered_map<std::string, const SyncGroup*> groups;
};
Index index_of(const ProgramEdl& doc);

struct ResolvedRange {
  bool ok = false;  // false: the clip names a group, angle or source the document lacks
  Source source;
  std::int64_t src_in = 0;
  std::int64_t src_out = 0;
  Name source_id;
};
ResolvedRange resolve_range(const Index& index, const ProgramClip& clip, std::int64_t a, std::int64_t b);
// The document with every resolvable clip on its file's clock (taken by value: pass a copy, or
// move in a document no longer needed). Idempotent; does not normalize.
ProgramEdl resolve(ProgramEdl doc);

// What the native EDL has no room for, per clip, "<id or ?>.<field>", then "audio" once.
inline constexpr std::string_view NATIVE_CANNOT_CARRY[] = {
    "id", "track", "aHead", "aTail", "reframe", "linkedAudioEventId", "group", "audioMute"};
std::vector<std::string> drops_for(const ProgramEdl& doc);

inline constexpr std::string_view MULTI_SOURCE = "multi-source";
inline constexpr std::string_view NO_LOCAL_SOURCE = "no-local-source";
struct NativeConversion {
  std::optional<NativeEdl> value;
  std::vector<std::string> dropped;
  std::optional<std::string> refused;  // MULTI_SOURCE or NO_LOCAL_SOURCE
};
NativeConversion to_native_edl(const ProgramEdl& doc);
// Clips "nat0", "nat1", ... of the one video file; seconds to ms, halves away from zero.
std::vector<ProgramClip> from_native_edl(const std::vector<NativeClip>& clips, const std::string& video_path);
// A render document: clips "seg0", "seg1", ... through ProgramEdl::make at fps.
ProgramEdl from_route_segs(const std::vector<RouteSeg>& segs, double fps);
// Seconds to milliseconds, to the nearest with halves away from zero; 0 when not finite.
std::int64_t seconds_to_ms(double seconds);

}  // namespace marlow::program_edl
