/*
 * Keeps one JSON record of analysis results per media file and decides when it may be used or
 * changed. A full record is built from a set of track entries; later a single track is merged in
 * by reading the file again under a process-wide lock, asking a predicate whether the stored
 * record still matches the one the work began with, and writing it back. Versions under
 * "analyzers" and results under "tracks" are kept in step, and the checks for staleness and
 * absence rely on that. A track written with status ok can then be announced to the main window.
 */
#include "facts/editor_facts.hpp"

#include <algorithm>

#include "analysis/perception_spine.hpp"
#include "account/crash_reports.hpp"
#include "cache/cache.hpp"
#include "core/caller.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_record.hpp"
#include "analysis/editor_transcript.hpp"
#include "platform/webshell.hpp"

namespace marlow::facts {

using core::Json;

// Only the two refusal sentences are chosen here; the check and the folder both come from the
// shared gate.
core::Result<std::filesystem::path> data_dir_for(const core::Caller& caller) {
  const core::GateTexts texts{std::string(GATE_REFUSAL), core::app_data_dir_unavailable()};
  return crash_reports::gate(caller, texts);
}

namespace {

// This shape has no "version", because it is used where no analyzer result could be read to copy
// one from.
Json failed(std::string_view track, std::string error) {
  return Json{{"analyzer", std::string(track)}, {"error", std::move(error)}, {"status", "failed"}};
}

// A missing member becomes null, so a good entry has the same members whatever the analyzer left
// out.
Json copied(const Json& result, const char* key) {
  auto it = result.find(key);
  return it == result.end() ? Json(nullptr) : editor_transcript::keys_sorted(*it);
}

}  // namespace

// Trouble is never reported as an error to the caller: an unreadable document, a missing result or
// a bad payload each become an entry with status "failed", which can be stored like any other.
Json track_entry(std::string_view doc_text, std::string_view track) {
  auto doc = core::parse_json(doc_text);
  if (!doc) return failed(track, "analysis document unreadable: " + doc.error());
  const std::string name(track);
  // Points into doc, so doc must stay alive and unchanged while it is used.
  const Json* result = nullptr;
  if (doc->is_object()) {
    auto analyzers = doc->find("analyzers");
    if (analyzers != doc->end() && analyzers->is_object()) {
      auto it = analyzers->find(name);
      if (it != analyzers->end() && it->is_object()) result = &*it;
    }
  }
  if (!result) return failed(track, "the analysis has no " + name + " result");
  auto ok = result->find("ok");
  if (ok != result->end() && ok->is_boolean() && ok->get<bool>()) {
    auto payload = result->find("payload");
    if (payload == result->end() || !payload->is_string()) return failed(track, name + " answered nothing");
    // The payload is JSON held inside a JSON string, so it is parsed a second time. It has its own
    // depth limit because it will sit several levels down in a record, and record_text refuses
    // records that nest too deep.
    auto data = core::parse_json(payload->get_ref<const std::string&>(), MAX_PAYLOAD_DEPTH);
    if (!data) return failed(track, name + " answer unreadable: " + data.error());
    return Json{{"analyzer", name},
                {"cached", copied(*result, "cached")},
                {"compute_ms", copied(*result, "compute_ms")},
                {"data", editor_transcript::keys_sorted(*data)},
                {"params", copied(*result, "params")},
                {"status", "ok"},
                {"version", copied(*result, "version")}};
  }
  auto error = result->find("error");
  // Here the analyzer did answer, so its version is kept. An error that is not text is replaced by
  // the word "failed".
  return Json{{"analyzer", name},
              {"error", error != result->end() && error->is_string() ? *error : Json("failed")},
              {"status", "failed"},
              {"version", copied(*result, "version")}};
}

namespace {

// Equal as JSON values: objects compare as maps (the library's own == minds member order).
bool equal(const Json& a, const Json& b) {
  if (a.is_object() != b.is_object() || a.is_array() != b.is_array()) return false;
  if (!a.is_structured()) return a == b;
  // Sorted text makes {"a":1,"b":2} equal to {"b":2,"a":1}. If either side cannot be written that
  // way, the library's comparison decides.
  auto x = core::sorted_compact(a);
  auto y = core::sorted_compact(b);
  return x && y ? *x == *y : a == b;
}

// Equal as JSON values, a key missing on both sides counting as equal.
bool same(const Json& a, const Json& b, std::initializer_list<std::string_view> keys) {
  const Json* x = at(a, keys);
  const Json* y = at(b, keys);
  // A key that holds null is present, so it does not equal a key that is missing.
  if (!x || !y) return !x && !y;
  return equal(*x, *y);
}

bool one_of(std::string_view name, const auto& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Null stands for a track without a known version, and it compares equal to a stored null in
// is_current.
Json version_of(std::string_view track) {
  auto version = perception_spine::analyzer_version(track);
  return version ? Json(*version) : Json(nullptr);
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// The ids are hashed rather than used as file names directly, so what an id contains does not
// shape the path.
std::filesystem::path facts_path(const std::filesystem::path& data, std::string_view project_id,
                                 std::string_view media_id) {
  return data / "projects" / core::id_hash(project_id) / "facts" / (core::id_hash(media_id) + ".json");
}

std::optional<Json> read_record(const std::filesystem::path& path) {
  // Only a regular file is opened (a FIFO or device is refused before any read could block),
  // and its size is checked before a byte is read.
  auto text = core::read_regular_file(path, MAX_RECORD_BYTES);
  if (!text) return std::nullopt;
  // A key written twice, at any depth, makes the record none of ours: which was meant is a guess.
  auto parsed = core::record::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Only the unsigned integer 1 is accepted; 1.0, "1" or a missing schema makes the record
  // unreadable, just like a missing file.
  const Json* schema = member(*parsed, "schema");
  if (!schema || !schema->is_number_unsigned() || schema->get<std::uint64_t>() != 1) return std::nullopt;
  return std::move(*parsed);
}

Json current_versions() {
  Json out = Json::object();
  for (auto track : TRACKS) out[std::string(track)] = version_of(track);
  return out;
}

// A track found in either place counts as present, so one that has only a version or only an entry
// is not treated as free to fill.
bool track_absent(const Json& record, std::string_view track) {
  return !at(record, {"analyzers", track}) && !at(record, {"tracks", track});
}

// Current means that the stored versions are exactly those of this build. Background tracks may be
// missing, since they are filled in later: a record without them stays current, but one that is
// present must match.
bool is_current(const Json& record) {
  const Json* analyzers = member(record, "analyzers");
  if (!analyzers) return false;
  Json expected = current_versions();
  for (auto track : BACKGROUND_TRACKS) {
    if (track_absent(record, track)) expected.erase(std::string(track));
  }
  // Compared as maps: the stored object's key order is not ours to rely on.
  if (!analyzers->is_object() || analyzers->size() != expected.size()) return false;
  // With the sizes already equal, finding every expected name also rules out extra names in the
  // stored object.
  for (const auto& [name, version] : expected.items()) {
    auto it = analyzers->find(name);
    if (it == analyzers->end() || !equal(*it, version)) return false;
  }
  return true;
}

// Any name not listed here, even an unknown one, is treated by nothing_to_read as a track about
// sound.
bool about_picture(std::string_view track) {
  static constexpr std::array<std::string_view, 5> picture = {"shots", "pixelprobe", "descriptions", "motion_facts",
                                                              "picture_facts"};
  return one_of(track, picture);
}

namespace {

// No value means the stream is there. A flag that is missing or not a boolean counts as no stream,
// and a preflight refusal is then given in place of the plain sentence because it says more.
std::optional<std::string> no_stream_reason(const Json& record, std::string_view flag, std::string_view missing) {
  const Json* has = member(record, flag);
  if (has && has->is_boolean() && has->get<bool>()) return std::nullopt;
  const Json* refusal = at(record, {"preflight", "refusal"});
  if (refusal && refusal->is_string()) return "the file could not be read: " + refusal->get<std::string>();
  return std::string(missing);
}

}  // namespace

std::optional<std::string> no_audio_reason(const Json& record) {
  return no_stream_reason(record, "has_audio", "the file has no audio");
}

std::optional<std::string> no_picture_reason(const Json& record) {
  return no_stream_reason(record, "has_video", "the file has no picture");
}

std::optional<std::string> nothing_to_read(const Json& record, std::string_view track) {
  // This track needs just one of the two streams. A file with sound only, or picture only, gives
  // no reason to skip; with neither, the picture's reason is returned.
  if (track == "conform_facts") {
    if (!no_audio_reason(record)) return std::nullopt;
    return no_picture_reason(record);
  }
  return about_picture(track) ? no_picture_reason(record) : no_audio_reason(record);
}

Json skipped(std::string reason) { return Json{{"reason", std::move(reason)}, {"status", "skipped"}}; }

FileFacts file_facts(const ingest_preflight::IngestVerdict& verdict) {
  // The values are matched by position, so they must follow the member order of FileFacts.
  // Swapping has_audio and has_video would still compile.
  return FileFacts{verdict.duration_ms, verdict.refusal_code, verdict.refusal,
                   verdict.has_audio,   verdict.has_video,    verdict.ok};
}

Json build_record_from(std::string_view project_id, std::string_view media_id, std::string_view source_sha256,
                       std::uint64_t source_bytes, const FileFacts& facts, Tracks tracks, std::uint64_t created_at_ms) {
  Json analyzers = current_versions();
  // A background version is listed only when its entry is given, the same rule is_current applies.
  // A version without an entry would make track_absent false and stop the track from being filled
  // later.
  for (auto track : BACKGROUND_TRACKS) {
    if (!tracks.count(std::string(track))) analyzers.erase(std::string(track));
  }
  Json entries = Json::object();
  // The entries are moved out, which is why tracks is taken by value.
  for (auto& [name, entry] : tracks) entries[name] = std::move(entry);
  Json record = Json::object();
  record["analyzers"] = std::move(analyzers);
  record["calibration"] = perception_spine::grid_calibration();
  record["created_at_ms"] = created_at_ms;
  record["duration_ms"] = facts.duration_ms ? Json(*facts.duration_ms) : Json(nullptr);
  record["has_audio"] = facts.has_audio;
  record["has_video"] = facts.has_video;
  record["kind"] = "media_facts";
  record["media_id"] = std::string(media_id);
  record["preflight"] = Json{
      {"ok", facts.ok}, {"refusal", optional_text(facts.refusal)}, {"refusal_code", optional_text(facts.refusal_code)}};
  record["producer"] = Json{{"app_version", std::string(APP_VERSION)}, {"spine", SPINE}};
  record["project_id"] = std::string(project_id);
  // Must agree with the number read_record accepts, or new records could not be read back.
  record["schema"] = std::uint64_t{1};
  record["source_bytes"] = source_bytes;
  record["source_sha256"] = std::string(source_sha256);
  record["tracks"] = std::move(entries);
  // Entries and the calibration come from elsewhere: their members are put in order too.
  if (core::nests_deeper_than(record, core::MAX_JSON_DEPTH)) return record;
  // A record nested too deep has been returned unsorted just above; record_text refuses it later,
  // so it is not written through there.
  return editor_transcript::keys_sorted(record);
}

Json build_record(std::string_view project_id, std::string_view media_id, std::string_view source_sha256,
                  std::uint64_t source_bytes, const ingest_preflight::IngestVerdict& verdict, Tracks tracks,
                  std::uint64_t created_at_ms) {
  return build_record_from(project_id, media_id, source_sha256, source_bytes, file_facts(verdict), std::move(tracks),
                           created_at_ms);
}

std::optional<std::string> record_text(const Json& record) {
  // Anything deeper would be written and then never read back.
  if (core::nests_deeper_than(record, core::MAX_JSON_DEPTH)) return std::nullopt;
  // Sorted keys give the same text for the same record, whatever order its members were added in.
  return core::sorted_compact(record);
}

// One mutex serves every record in this process; it does not hold off another process. The caller
// must keep the returned lock in a variable, or it is released at once. The mutex is not
// recursive, so nothing may call merge_track while holding the turn.
std::unique_lock<std::mutex> merge_turn() {
  // A holder that unwinds releases the turn on the way out, so the turn is never left taken.
  static std::mutex turn;
  return std::unique_lock<std::mutex>(turn);
}

// The predicate owns copies of the base record and the track name, so it can be kept until slow
// work is done. It then asks whether the stored record still has the same source and streams and
// still lacks the track.
Fits fits_facts(Json base, std::string track) {
  return [base = std::move(base), track = std::move(track)](const Json& stored) {
    if (!same(stored, base, {"source_sha256"})) return false;
    if (!one_of(track, MEASURED_TRACKS) || !track_absent(stored, track)) return false;
    if (!same(stored, base, {"has_audio"}) || !same(stored, base, {"has_video"})) return false;
    // These two tracks are also tied to the shots: if that entry has changed since the base was
    // read, the result is dropped.
    if (track == "motion_facts" || track == "sonoprobe") return same(stored, base, {"tracks", "shots"});
    return true;
  };
}

// A missing or misshapen word list reads as empty, so "no words" compares equal however it came
// about.
Json stored_words(const Json& record) {
  const Json* words = at(record, {"tracks", "transcribe", "data", "words"});
  return words && words->is_array() ? *words : Json::array();
}

// Only the words are compared, not the whole transcribe entry, so a new compute_ms alone does not
// throw the speakers away.
Fits fits_speakers(Json base) {
  return [base = std::move(base)](const Json& stored) {
    return same(stored, base, {"source_sha256"}) && track_absent(stored, "speakers") &&
           equal(stored_words(stored), stored_words(base)) && same(stored, base, {"has_audio"});
  };
}

// An entry is still wanted when it is absent, or when it is ok and says "complete": false. A
// failed or skipped entry, or one without that flag, is left as it is.
bool needs_descriptions(const Json& record) {
  if (track_absent(record, "descriptions")) return true;
  const Json* status = at(record, {"tracks", "descriptions", "status"});
  const Json* complete = at(record, {"tracks", "descriptions", "data", "complete"});
  return status && *status == "ok" && complete && complete->is_boolean() && !complete->get<bool>();
}

// Asks needs_descriptions rather than track_absent, so that a partial entry can be replaced by a
// fuller one.
Fits fits_descriptions(Json base) {
  return [base = std::move(base)](const Json& stored) {
    return same(stored, base, {"source_sha256"}) && needs_descriptions(stored) &&
           same(stored, base, {"tracks", "shots"}) && same(stored, base, {"has_video"});
  };
}

Fill merge_track(const std::filesystem::path& path, std::string_view track, Json entry, const Fits& fits) {
  // Held until the return, write included. Otherwise two merges could read the same old record and
  // the second write would lose the first one's track.
  auto turn = merge_turn();
  auto stored = read_record(path);
  if (!stored || !fits(*stored)) return Fill::changed();
  auto tracks = stored->find("tracks");
  auto analyzers = stored->find("analyzers");
  // Both must be objects before they are indexed below, since indexing text or a number by key
  // throws.
  if (tracks == stored->end() || !tracks->is_object() || analyzers == stored->end() || !analyzers->is_object()) {
    return Fill::changed();
  }
  const Json* status = member(entry, "status");
  // The status is copied before the entry is moved into the record, because afterwards it could no
  // longer be read from there. Without a status in text the fill is reported as "failed".
  std::string written = status && status->is_string() ? status->get<std::string>() : "failed";
  (*tracks)[std::string(track)] = std::move(entry);
  (*analyzers)[std::string(track)] = version_of(track);
  // The changes so far are in memory only, so a record that cannot be written as text leaves the
  // file as it was. A failed write is also reported as changed.
  auto text = record_text(*stored);
  if (!text) return Fill::changed();
  if (!cache::atomic_write(path, *text, {.sync_folder = true})) return Fill::changed();
  return Fill::wrote(std::move(written));
}

namespace {

// Accepts a null pointer, so a caller can pass the result of a lookup without testing it.
Json records_of(const Json* entry) {
  const Json* records = entry ? at(*entry, {"data", "records"}) : nullptr;
  return records && records->is_array() ? *records : Json::array();
}

}  // namespace

Fill merge_partial(const std::filesystem::path& path, Json entry, const Fits& fits) {
  // Copied out first, because the entry itself is moved into merge_track at the end.
  const Json fresh = records_of(&entry);
  if (fresh.empty()) return Fill::nothing();
  // A first look without the turn; merge_track decides again under it.
  auto stored = read_record(path);
  const Json old = stored ? records_of(at(*stored, {"tracks", "descriptions"})) : Json::array();
  // The same records again would only rewrite the file, so nothing is written.
  if (equal(fresh, old)) return Fill::nothing();
  return merge_track(path, "descriptions", std::move(entry), fits);
}

bool needs_facts(const Json& record, std::string_view track) {
  return one_of(track, MEASURED_TRACKS) && track_absent(record, track);
}

// Gives text only when there is work to do: no lexicon yet, a transcription with status ok, and at
// least one word. The words are wrapped as {"words":[...]}.
std::optional<std::string> lexicon_words(const Json& record) {
  if (!track_absent(record, "lexicon")) return std::nullopt;
  const Json* status = at(record, {"tracks", "transcribe", "status"});
  if (!status || *status != "ok") return std::nullopt;
  const Json* words = at(record, {"tracks", "transcribe", "data", "words"});
  if (!words || !words->is_array() || words->empty()) return std::nullopt;
  return core::dump_compact(Json{{"words", *words}});
}

// The pointer leads into the given object and is valid only while that object lives unchanged.
// Anything but an object gives null, which lets at() step through unexpected shapes.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Walks one key per level and stops at the first that is missing. Arrays are not entered, and an
// empty list of keys returns the value itself.
const Json* at(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* here = &value;
  for (auto key : keys) {
    here = member(*here, key);
    if (!here) return nullptr;
  }
  return here;
}

std::optional<std::string> fill_script(std::string_view project_id, std::string_view media_id, std::string_view track) {
  // These checks must come before the text is built: the ids and the track are put into script
  // source without escaping, so a quote in one of them would break out of its string.
  if (!core::valid_id(project_id) || !core::valid_id(media_id)) return std::nullopt;
  if (std::find(ANNOUNCED_TRACKS.begin(), ANNOUNCED_TRACKS.end(), track) == ANNOUNCED_TRACKS.end()) return std::nullopt;
  // The ids and the track hold nothing JSON escapes, so the payload is written out as it stands.
  std::string payload = "{\"mediaId\":\"";
  payload.append(media_id).append("\",\"projectId\":\"").append(project_id);
  payload.append("\",\"track\":\"").append(track).append("\"}");
  // The name is tested before the call, so a page that has not defined the function does nothing
  // instead of throwing.
  return "window.__marlowHandshakeFactsUpdated && window.__marlowHandshakeFactsUpdated(" + payload + ")";
}

void announce_fill(platform::Webshell& shell, const Fill& fill, std::string_view project_id, std::string_view media_id,
                   std::string_view track) {
  // Only an entry written with status "ok" is announced; failed, skipped, unchanged and refused
  // fills stay silent.
  if (fill != Fill::wrote("ok")) return;
  auto script = fill_script(project_id, media_id, track);
  if (!script) return;
  const std::string label = core::MAIN_WINDOW_LABEL;
  if (!shell.has_window(label)) return;
  // A window without a known address is judged as an empty one by the page check below.
  const std::string page = shell.window_url(label).value_or(std::string());
  // The window may have moved to another page, so its address is checked right before the script
  // runs; the ids are sent only to a page allowed for this window.
  if (!core::page_allowed(label, page, crash_reports::stamped_target())) return;
  shell.eval_script(label, *script);
}

}  // namespace marlow::facts
