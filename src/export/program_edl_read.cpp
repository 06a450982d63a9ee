// Reading a Program EDL from its parsed tree, leniently: every key has a reader of its own that
// turns whatever stands under it into the field's value, the way the page module's constructor
// does, so one document means the same thing on both sides. Only a missing or unusable version, a
// missing clip list, a list that is not a list (or holds something other than records), a document
// key written twice and a document that is not an object refuse it; nothing is partly read.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "export/program_edl.hpp"

namespace marlow::program_edl {

namespace {

using core::err;
using core::Status;

constexpr double LIMIT = static_cast<double>(INT_LIMIT);

std::string invalid_type(const Node& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// These are the values JavaScript counts as false: null, false, 0 and the empty string all stand
// for an empty list. An empty object does not, and the list readers go on to refuse it.
bool is_empty_list_value(const Node& v) {
  if (v.is_null()) return true;
  if (v.is_bool()) return !v.as_bool();
  if (v.is_number()) return v.as_double() == 0;
  if (v.is_string()) return v.as_string().empty();
  return false;
}

// The fields of one record: for each listed key the value of its last occurrence (a key written
// twice inside a record counts once, with its later value), read in the written order of those
// occurrences so that the first refusal met is the one reported; absent keys are read after.
template <std::size_t N, typename Read>
Status read_fields(const Node* object, const std::array<std::string_view, N>& keys, Read read) {
  std::array<const Node*, N> at{};
  std::array<std::size_t, N> pos{};
  // A null pointer or a value that is not an object leaves every slot empty, so each field still
  // gets the value of an absent key.
  if (object && object->is_object()) {
    const auto& members = object->members();
    for (std::size_t i = 0; i < members.size(); ++i)
      for (std::size_t k = 0; k < N; ++k)
        if (members[i].first == keys[k]) {
          at[k] = &members[i].second;
          pos[k] = i;
          break;
        }
  }
  std::array<std::size_t, N> order{};
  for (std::size_t k = 0; k < N; ++k) order[k] = k;
  // Slots with a value come first, by position; the empty ones compare equal, and the stable sort
  // keeps them in listed order. For keys from, to, speakers written as speakers then from, the
  // order is speakers, from, to.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if ((at[a] != nullptr) != (at[b] != nullptr)) return at[a] != nullptr;
    return at[a] && pos[a] < pos[b];
  });
  for (const std::size_t k : order) {
    // read is called once for every key until one refuses, and the record readers below count on
    // the calls with null to fill in their defaults.
    Status s = read(k, at[k]);
    if (!s) return s;
  }
  return {};
}

// One bad row refuses the whole list. record is used only for the wording of the refusal.
template <typename T, typename ReadRow>
core::Result<std::vector<T>> de_list(const Node* v, std::string_view record, ReadRow read_row) {
  std::vector<T> rows;
  if (!v || is_empty_list_value(*v)) return rows;
  if (!v->is_array()) return err(std::string(NOT_A_TABLE));
  rows.reserve(v->items().size());
  for (const auto& item : v->items()) {
    // A row that is not a record would read as a clip of nothing at time zero; the document
    // owns that decision and refuses it rather than invent rows.
    if (!item.is_object()) return err(invalid_type(item, fmt::format("struct {}", record)));
    T row;
    if (Status s = read_row(item, row); !s) return err(s.error());
    rows.push_back(std::move(row));
  }
  return rows;
}

// A sub-record that may be null: an object is read, an array is the record of absent keys,
// anything else is none.
template <typename T, typename ReadRecord>
Status de_record(const Node* v, std::optional<T>& out, ReadRecord read_record) {
  out.reset();
  // So an audio value of [] gives a route on track 0 at 0 dB, while null or 5 gives no route.
  if (!v || !(v->is_object() || v->is_array())) return {};
  T record;
  if (Status s = read_record(v, record); !s) return s;
  out = std::move(record);
  return {};
}

// A sub-record that is always there: an object is read, anything else is the record of absent keys.
template <typename T, typename ReadRecord>
Status de_record_or_default(const Node* v, T& out, ReadRecord read_record) {
  // Anything but an object keeps the struct's own defaults; the record's reader is not called.
  out = T{};
  if (!v || !v->is_object()) return {};
  return read_record(v, out);
}

Status read_source(const Node* o, Source& out) {
  static constexpr std::array<std::string_view, 3> keys{"mediaId", "localPath", "bookmark"};
  return read_fields(o, keys, [&](std::size_t k, const Node* v) -> Status {
    // The pointers stand in the order of keys, because k indexes both.
    Name* const fields[] = {&out.media_id, &out.local_path, &out.bookmark};
    *fields[k] = de_name(v);
    return {};
  });
}

// A missing unit reads as ms, but a unit that is there and not a string, null included, reads as
// empty text. Normalizing the document sets ms in either case.
Status read_timebase(const Node* o, Timebase& out) {
  static constexpr std::array<std::string_view, 2> keys{"fps", "unit"};
  return read_fields(o, keys, [&](std::size_t k, const Node* v) -> Status {
    if (k == 0) out.fps = de_fps(v);
    else out.unit = v ? de_text(v) : "ms";
    return {};
  });
}

// The case numbers are positions in keys, here and in the readers below, so adding or moving a key
// means renumbering the cases. The last key falls to default.
Status read_source_rec(const Node& o, SourceRec& out) {
  static constexpr std::array<std::string_view, 8> keys{"id",       "kind",       "mediaId",  "localPath",
                                                        "bookmark", "durationMs", "channels", "label"};
  return read_fields(&o, keys, [&](std::size_t k, const Node* v) -> Status {
    switch (k) {
      case 0: out.id = de_string(v); break;
      case 1: out.kind = de_text_or_null(v); break;
      case 2: out.media_id = de_name(v); break;
      case 3: out.local_path = de_name(v); break;
      case 4: out.bookmark = de_name(v); break;
      // An unreadable duration must become none: 0 would mean a file measured as empty, and
      // validate would then find no media for a clip that reads it.
      case 5: out.duration_ms = de_measured(v); break;
      case 6: out.channels = de_measured(v); break;
      default: out.label = de_name(v); break;
    }
    return {};
  });
}

Status read_route(const Node* o, AudioRoute& out) {
  static constexpr std::array<std::string_view, 4> keys{"track", "gainDb", "mute", "channel"};
  return read_fields(o, keys, [&](std::size_t k, const Node* v) -> Status {
    switch (k) {
      case 0: out.track = de_int(v); break;
      case 1: out.gain_db = de_num(v); break;
      case 2: out.mute = de_true(v); break;
      // Absent or null means every channel, but another value that is not a number means channel
      // 0.
      default: out.channel = de_int_or_null(v); break;
    }
    return {};
  });
}

Status read_turn(const Node& o, Turn& out) {
  static constexpr std::array<std::string_view, 3> keys{"from", "to", "speakers"};
  return read_fields(&o, keys, [&](std::size_t k, const Node* v) -> Status {
    if (k == 0) out.from = de_int(v);
    else if (k == 1) out.to = de_int(v);
    else {
      // Only speakers can refuse a turn; the refusal passes up through the automix and the group
      // and ends the whole document.
      auto speakers = de_speakers(v);
      if (!speakers) return err(speakers.error());
      out.speakers = std::move(speakers.value());
    }
    return {};
  });
}

// An automix written as {} is a real one with -12 dB, 150 ms and no turns, whereas null is none.
Status read_automix(const Node* o, Automix& out) {
  static constexpr std::array<std::string_view, 3> keys{"duckDb", "rampMs", "turns"};
  return read_fields(o, keys, [&](std::size_t k, const Node* v) -> Status {
    if (k == 0) out.duck_db = de_duck_db(v);
    else if (k == 1) out.ramp_ms = de_ramp_ms(v);
    else {
      auto turns = de_list<Turn>(v, "Turn", read_turn);
      if (!turns) return err(turns.error());
      out.turns = std::move(turns.value());
    }
    return {};
  });
}

Status read_member(const Node& o, Member& out) {
  static constexpr std::array<std::string_view, 5> keys{"sourceId", "offsetMs", "driftPpm", "audio", "speaker"};
  return read_fields(&o, keys, [&](std::size_t k, const Node* v) -> Status {
    switch (k) {
      case 0: out.source_id = de_name(v); break;
      case 1: out.offset_ms = de_int(v); break;
      case 2: out.drift_ppm = de_num(v); break;
      case 3: return de_record(v, out.audio, read_route);
      default: out.speaker = de_name(v); break;
    }
    return {};
  });
}

Status read_group(const Node& o, SyncGroup& out) {
  static constexpr std::array<std::string_view, 4> keys{"id", "refSourceId", "members", "automix"};
  return read_fields(&o, keys, [&](std::size_t k, const Node* v) -> Status {
    switch (k) {
      case 0: out.id = de_string(v); break;
      case 1: out.ref_source_id = de_name(v); break;
      case 2: {
        auto members = de_list<Member>(v, "Member", read_member);
        if (!members) return err(members.error());
        out.members = std::move(members.value());
        break;
      }
      // The nested status must be returned: a break would lose a refusal from the automix's turns
      // and leave the group without its automix.
      default: return de_record(v, out.automix, read_automix);
    }
    return {};
  });
}

// A time that is missing or not a number reads as 0, so a clip without srcIn and srcOut is read as
// an empty one, and validate is what reports it. A negative track or a reframe of scale 1 also
// passes here and is dealt with by normalized.
Status read_clip(const Node& o, ProgramClip& out) {
  static constexpr std::array<std::string_view, 14> keys{
      "id",       "source", "srcIn", "srcOut",   "t0", "track", "aHead", "aTail", "reframe", "linkedAudioEventId",
      "sourceId", "group",  "angle", "audioMute"};
  return read_fields(&o, keys, [&](std::size_t k, const Node* v) -> Status {
    switch (k) {
      case 0: out.id = de_string(v); break;
      case 1: return de_record_or_default(v, out.source, read_source);
      case 2: out.src_in = de_int(v); break;
      case 3: out.src_out = de_int(v); break;
      case 4: out.t0 = de_int(v); break;
      case 5: out.track = de_int(v); break;
      case 6: out.a_head = de_int(v); break;
      case 7: out.a_tail = de_int(v); break;
      case 8: out.reframe = de_reframe(v); break;
      case 9: out.linked_audio_event_id = de_int_or_null(v); break;
      case 10: out.source_id = de_name(v); break;
      case 11: out.group = de_name(v); break;
      case 12: out.angle = de_name(v); break;
      default: out.audio_mute = de_true(v); break;
    }
    return {};
  });
}

Status read_audio_clip(const Node& o, AudioClip& out) {
  static constexpr std::array<std::string_view, 9> keys{"id",     "sourceId", "track", "t0",     "srcIn",
                                                        "srcOut", "gainDb",   "mute",  "channel"};
  return read_fields(&o, keys, [&](std::size_t k, const Node* v) -> Status {
    switch (k) {
      case 0: out.id = de_string(v); break;
      // A missing sourceId is read as none and not refused; validate reports it.
      case 1: out.source_id = de_name(v); break;
      case 2: out.track = de_int(v); break;
      case 3: out.t0 = de_int(v); break;
      case 4: out.src_in = de_int(v); break;
      case 5: out.src_out = de_int(v); break;
      case 6: out.gain_db = de_num(v); break;
      case 7: out.mute = de_true(v); break;
      default: out.channel = de_int_or_null(v); break;
    }
    return {};
  });
}

Status read_marker(const Node& o, Marker& out) {
  static constexpr std::array<std::string_view, 5> keys{"id", "t", "name", "kind", "dur"};
  return read_fields(&o, keys, [&](std::size_t k, const Node* v) -> Status {
    switch (k) {
      case 0: out.id = de_string(v); break;
      case 1: out.t = de_int(v); break;
      case 2: out.name = de_string(v); break;
      // A kind that is not a string becomes empty text, which normalized turns into marker.
      case 3: out.kind = de_text(v); break;
      default: out.dur = de_measured(v); break;
    }
    return {};
  });
}

// Any u32 is accepted, not just VERSION, and the document keeps the number until make stamps its
// own.
core::Result<std::uint32_t> read_version(const Node& v) {
  if (const auto n = v.as_unsigned(); n && *n <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(*n);
  // A whole number out of range is a wrong value; anything else, 2.0 included, a wrong type.
  if (v.is_integer()) return err(fmt::format("invalid value: {}, expected u32", describe(v)));
  return err(invalid_type(v, "u32"));
}

template <typename T>
Status assign(core::Result<std::vector<T>> rows, std::vector<T>& out) {
  if (!rows) return err(rows.error());
  out = std::move(rows.value());
  return {};
}

}  // namespace

// ---- The lenient readers

std::int64_t int_rule(double x) {
  // Saturated in the double domain first: converting a double outside the target range to an
  // integer is undefined, and 1e300 or an infinity read from a page must land on the limit.
  const double y = std::floor(x + 0.5);
  // NaN fails both range tests and would reach the cast. Halves go up, not away from zero: 2.5
  // gives 3 and -2.5 gives -2.
  if (std::isnan(y)) return 0;
  if (y >= LIMIT) return INT_LIMIT;
  if (y <= -LIMIT) return -INT_LIMIT;
  return static_cast<std::int64_t>(y);
}

// A number written as text is not parsed: "12" reads as 0.
std::int64_t de_int(const Node* v) { return v && v->is_number() ? int_rule(v->as_double()) : 0; }

// Only absent and null are none; a string or a list reads as 0.
std::optional<std::int64_t> de_int_or_null(const Node* v) {
  if (!v || v->is_null()) return std::nullopt;
  return de_int(v);
}

// Unlike de_int_or_null, anything that is not a number is none, so a wrong value reads as unknown
// and not as 0.
std::optional<std::int64_t> de_measured(const Node* v) {
  if (v && v->is_number()) return int_rule(v->as_double());
  return std::nullopt;
}

// The fallback applies only when there is no number: 0 stays 0, and -5 is kept until normalized
// raises it to 0. It repeats the default in Automix, so the two must change together.
std::int64_t de_ramp_ms(const Node* v) { return v && v->is_number() ? int_rule(v->as_double()) : 150; }
double de_num(const Node* v) { return v && v->is_number() ? v->as_double() : 0; }
double de_fps(const Node* v) { return v && v->is_number() ? v->as_double() : 30; }
// The range is not checked here: -90 is read as it stands, and normalized clamps it to -60.
double de_duck_db(const Node* v) { return v && v->is_number() ? v->as_double() : -12; }
// Only the JSON value true counts; 1 and "true" are false.
bool de_true(const Node* v) { return v && v->is_bool() && v->as_bool(); }
std::string de_text(const Node* v) { return v && v->is_string() ? v->as_string() : std::string(); }

// Unlike in de_text, a value that is not a string goes through js_string and is kept.
std::string de_string(const Node* v) {
  if (!v || v->is_null()) return {};
  return js_string(*v);
}

// Empty text is none, so later tests of a name need not look for an empty one.
Name de_name(const Node* v) {
  if (!v || v->is_null()) return std::nullopt;
  std::string text = js_string(*v);
  if (text.empty()) return std::nullopt;
  return text;
}

Name de_text_or_null(const Node* v) {
  if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
  return std::nullopt;
}

std::optional<Reframe> de_reframe(const Node* v) {
  // An array is none here, unlike in de_record.
  if (!v || !v->is_object()) return std::nullopt;
  Reframe r;
  static constexpr std::array<std::string_view, 3> keys{"scale", "cx", "cy"};
  (void)read_fields(v, keys, [&](std::size_t k, const Node* n) -> Status {
    double* const fields[] = {&r.scale, &r.cx, &r.cy};
    // A part that is missing or not a number keeps the struct's default: {"scale": 2} gives 2, 0.5
    // and 0.5. Nothing in this reader can refuse, which is why the status is ignored.
    if (n && n->is_number()) *fields[k] = n->as_double();
    return {};
  });
  return r;
}

// Any item is taken, through js_string, so only the list itself can refuse. An empty string is an
// empty list, while a non-empty one is refused and not read as a single speaker.
core::Result<std::vector<std::string>> de_speakers(const Node* v) {
  std::vector<std::string> names;
  if (!v || is_empty_list_value(*v)) return names;
  if (!v->is_array()) return err(std::string(SPEAKERS_NOT_A_LIST));
  names.reserve(v->items().size());
  for (const auto& item : v->items()) names.push_back(js_string(item));
  return names;
}

// The items are converted whole and not checked; only the container is.
core::Result<std::vector<core::Json>> de_sounds(const Node* v) {
  std::vector<core::Json> sounds;
  if (!v || is_empty_list_value(*v)) return sounds;
  if (!v->is_array()) return err(std::string(SOUNDS_NOT_A_LIST));
  sounds.reserve(v->items().size());
  for (const auto& item : v->items()) sounds.push_back(to_json(item));
  return sounds;
}

// ---- Documents and native clips

core::Result<ProgramEdl> read_document(const Node& value) {
  // A document written as an array (its keys by position) has no writer anywhere; refused.
  if (!value.is_object()) return err(invalid_type(value, "struct ProgramEdl"));
  static constexpr std::array<std::string_view, 8> keys{"v",     "timebase", "sources", "groups",
                                                        "clips", "audio",    "markers", "sounds"};
  ProgramEdl doc;
  std::array<bool, keys.size()> seen{};
  for (const auto& [key, v] : value.members()) {
    const auto it = std::find(keys.begin(), keys.end(), key);
    // Unknown keys are skipped, even when written twice.
    if (it == keys.end()) continue;
    const auto k = static_cast<std::size_t>(it - keys.begin());
    // Repeats are refused here, while read_fields lets the later value win: a second clips list
    // would replace a whole table.
    if (seen[k]) return err(fmt::format("duplicate field `{}`", key));
    seen[k] = true;
    Status s;
    switch (k) {
      case 0: {
        auto version = read_version(v);
        if (!version) return err(version.error());
        doc.v = *version;
        break;
      }
      case 1: s = de_record_or_default(&v, doc.timebase, read_timebase); break;
      case 2: s = assign(de_list<SourceRec>(&v, "SourceRec", read_source_rec), doc.sources); break;
      case 3: s = assign(de_list<SyncGroup>(&v, "SyncGroup", read_group), doc.groups); break;
      case 4: s = assign(de_list<ProgramClip>(&v, "ProgramClip", read_clip), doc.clips); break;
      case 5: s = assign(de_list<AudioClip>(&v, "AudioClip", read_audio_clip), doc.audio); break;
      case 6: s = assign(de_list<Marker>(&v, "Marker", read_marker), doc.markers); break;
      default: s = assign(de_sounds(&v), doc.sounds); break;
    }
    // Keys are read in written order, so of several refusals the first one written is reported.
    if (!s) return err(s.error());
  }
  // These tests follow the loop, so a bad value is reported before a missing key. clips set to
  // null counts as present and gives an empty list.
  if (!seen[0]) return err(std::string("missing field `v`"));
  if (!seen[4]) return err(std::string("missing field `clips`"));
  // The document is returned as written, neither normalized nor validated.
  return doc;
}

core::Result<ProgramEdl> read(std::string_view text) {
  // A document may be megabytes: it is copied only when a surrogate escape must be mended.
  const auto tree = needs_mending(text) ? parse_members(well_formed_json(std::string(text))) : parse_members(text);
  if (!tree) return err(tree.error());
  return read_document(*tree);
}

// There are no defaults here: a string or null under one of the three keys is a refusal, where the
// lenient readers would give 0. Unknown keys are still ignored.
core::Result<NativeClip> read_native_clip(const Node& value) {
  if (!value.is_object()) return err(invalid_type(value, "struct NativeClip"));
  static constexpr std::array<std::string_view, 3> keys{"sourceStart", "sourceEnd", "timelineStart"};
  NativeClip clip;
  double* const fields[] = {&clip.source_start, &clip.source_end, &clip.timeline_start};
  std::array<bool, 3> seen{};
  for (const auto& [key, v] : value.members()) {
    const auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) continue;
    const auto k = static_cast<std::size_t>(it - keys.begin());
    if (seen[k]) return err(fmt::format("duplicate field `{}`", key));
    seen[k] = true;
    if (!v.is_number()) return err(invalid_type(v, "f64"));
    *fields[k] = v.as_double();
  }
  // Of several missing keys, the first in the order of keys is named.
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (!seen[k]) return err(fmt::format("missing field `{}`", keys[k]));
  return clip;
}

// null and other empty values are refused, unlike in de_list, and one bad clip refuses the list.
core::Result<std::vector<NativeClip>> read_native_clips(const Node& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  std::vector<NativeClip> clips;
  clips.reserve(value.items().size());
  for (const auto& item : value.items()) {
    auto clip = read_native_clip(item);
    if (!clip) return err(clip.error());
    clips.push_back(*clip);
  }
  return clips;
}

}  // namespace marlow::program_edl
