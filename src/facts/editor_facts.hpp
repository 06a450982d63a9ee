// The media facts record: one JSON document per (project, media) saying, track by track, what the
// analyzers learned about the media's source file. Its location, how it is built, read back and
// judged current, and how one fresh track is merged into the stored record. Also the caller gate
// of the per-clip commands and the track entry made from one analyzer's answer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "av/ingest_preflight.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::facts {

inline constexpr std::string_view GATE_REFUSAL = "media facts: only the main window, on this build's own origin";

// Only the window labelled "main" with its page on this build's own origin passes; the answer is
// the application data folder (nothing is created), or "app_data_dir unavailable: {reason}".
core::Result<std::filesystem::path> data_dir_for(const core::Caller& caller);

// Always an entry, keys ascending:
//   {"analyzer","cached","compute_ms","data","params","status":"ok","version"} for an answer with
//   ok true and a readable payload (data: the payload parsed; the others copied, null when absent);
//   {"analyzer","error","status":"failed","version"} when the analyzer answered a failure (its
//   error text, else "failed"; version null when absent);
//   {"analyzer","error","status":"failed"} with a sentence when the document is not JSON, has no
//   entry for the track, or the payload is missing or unreadable.
// A payload is read at most this deep, so that the record holding it (record, "tracks", entry,
// then the payload) stays inside core's nesting bound and every record written reads back.
inline constexpr std::size_t RECORD_LEVELS = 3;
inline constexpr std::size_t MAX_PAYLOAD_DEPTH = core::MAX_JSON_DEPTH - RECORD_LEVELS;
core::Json track_entry(std::string_view doc, std::string_view track);

// The thirteen tracks, in the order they are run and summarised.
inline constexpr std::array<std::string_view, 13> TRACKS = {
    "transcribe",   "prosody",    "audio_energy", "semantics",     "lexicon",      "speakers",     "shots",
    "descriptions", "pixelprobe", "sonoprobe",    "picture_facts", "motion_facts", "conform_facts"};
// The tracks a record may lack and still be current, in the order they are listed everywhere.
inline constexpr std::array<std::string_view, 8> BACKGROUND_TRACKS = {
    "lexicon", "speakers", "descriptions", "pixelprobe", "sonoprobe", "picture_facts", "motion_facts", "conform_facts"};
// The measured-facts tracks the facts fill writes.
inline constexpr std::array<std::string_view, 5> MEASURED_TRACKS = {"pixelprobe", "sonoprobe", "picture_facts",
                                                                    "motion_facts", "conform_facts"};

inline constexpr std::string_view APP_VERSION = "0.4.14";
inline constexpr std::uint64_t SPINE = 1;

// The largest record read back. A three-hour clip's record is a few MiB.
inline constexpr std::size_t MAX_RECORD_BYTES = 64u << 20;

// <data>/projects/<id_hash(project)>/facts/<id_hash(media)>.json. Touches no file.
std::filesystem::path facts_path(const std::filesystem::path& data, std::string_view project_id,
                                 std::string_view media_id);

// The stored record: a regular file of at most MAX_RECORD_BYTES holding a JSON object whose
// "schema" is the unsigned integer 1. Anything else (missing, FIFO, folder, device, a link to
// one, too large, cut off, another schema, 1.0) reads as none at once, never blocking.
std::optional<core::Json> read_record(const std::filesystem::path& path);

// The thirteen track names to their current analyzer versions (null for one the spine lacks).
core::Json current_versions();
// "analyzers" equals current_versions less the background tracks the record has nowhere.
bool is_current(const core::Json& record);
// Neither "/analyzers/<track>" nor "/tracks/<track>" exists.
bool track_absent(const core::Json& record, std::string_view track);
// shots, pixelprobe, descriptions, motion_facts and picture_facts.
bool about_picture(std::string_view track);

// Why a track has nothing to read: "the file could not be read: {refusal}", "the file has no
// audio" / "the file has no picture"; none when the file has the stream.
std::optional<std::string> no_audio_reason(const core::Json& record);
std::optional<std::string> no_picture_reason(const core::Json& record);
std::optional<std::string> nothing_to_read(const core::Json& record, std::string_view track);

// {"reason": reason, "status": "skipped"}
core::Json skipped(std::string reason);

// The part of an ingest verdict the record keeps.
struct FileFacts {
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> refusal_code;
  std::optional<std::string> refusal;
  bool has_audio = false;
  bool has_video = false;
  bool ok = false;
};
FileFacts file_facts(const ingest_preflight::IngestVerdict& verdict);

using Tracks = std::map<std::string, core::Json>;

// The record, keys ascending at every depth. "analyzers" lists the five foreground tracks and
// each background track the entries hold (whatever its status).
core::Json build_record_from(std::string_view project_id, std::string_view media_id, std::string_view source_sha256,
                             std::uint64_t source_bytes, const FileFacts& facts, Tracks tracks,
                             std::uint64_t created_at_ms);
core::Json build_record(std::string_view project_id, std::string_view media_id, std::string_view source_sha256,
                        std::uint64_t source_bytes, const ingest_preflight::IngestVerdict& verdict, Tracks tracks,
                        std::uint64_t created_at_ms);

// The record as stored: compact, keys ascending at every depth. None for a value that would not
// read back (nesting past core's bound).
std::optional<std::string> record_text(const core::Json& record);

// Every write of a facts record happens inside this process-wide turn: the re-read, the test,
// the change and the atomic write. Never held across an analysis or another lock.
// The turn is held until the guard is dropped.
std::unique_lock<std::mutex> merge_turn();

// The outcome of a merge and of every background fill.
struct Fill {
  enum class Kind { Wrote, Nothing, Changed, Stopped };
  Kind kind = Kind::Nothing;
  std::string status;  // for Wrote: the written entry's status

  static Fill wrote(std::string status) { return {Kind::Wrote, std::move(status)}; }
  static Fill nothing() { return {Kind::Nothing, {}}; }
  static Fill changed() { return {Kind::Changed, {}}; }
  static Fill stopped() { return {Kind::Stopped, {}}; }
  bool operator==(const Fill&) const = default;
};

// The tracks a fill may announce to the page.
inline constexpr std::array<std::string_view, 8> ANNOUNCED_TRACKS = {
    "lexicon", "speakers", "pixelprobe", "sonoprobe", "descriptions", "motion_facts", "picture_facts", "conform_facts"};
// The page hook's call for one written track:
//   window.__marlowHandshakeFactsUpdated &&
//   window.__marlowHandshakeFactsUpdated({"mediaId":..,"projectId":..,"track":..})
// None unless both ids are 1 to 64 of A-Z a-z 0-9 - _ and the track is one of ANNOUNCED_TRACKS.
std::optional<std::string> fill_script(std::string_view project_id, std::string_view media_id, std::string_view track);
// Tells the main page that a fill wrote an "ok" track: only for Wrote("ok"), only while the window
// "main" shows this build's own origin; every other case, and a failed evaluation, does nothing.
void announce_fill(platform::Webshell& shell, const Fill& fill, std::string_view project_id, std::string_view media_id,
                   std::string_view track);

// Judges whether the stored record still fits what a fill computed from.
using Fits = std::function<bool(const core::Json& stored)>;
// The facts fill's: same source, the track one of the five and still absent, same streams, and
// for motion_facts and sonoprobe the same shots.
Fits fits_facts(core::Json base, std::string track);
// The speakers fill's: same source, speakers absent, the same transcript words, same sound.
Fits fits_speakers(core::Json base);
// The describer's: same source, descriptions still needed, the same shots, same picture.
Fits fits_descriptions(core::Json base);

// Under the merge turn: re-read, ask `fits`, set "tracks"[track] and "analyzers"[track] (the
// current version), write whole. Wrote(status) or Changed; a refusal leaves the file untouched.
Fill merge_track(const std::filesystem::path& path, std::string_view track, core::Json entry, const Fits& fits);
// A partial descriptions entry: Nothing when it has no records or the same records as stored,
// else merge_track of descriptions.
Fill merge_partial(const std::filesystem::path& path, core::Json entry, const Fits& fits);

// The record's "/tracks/transcribe/data/words" when a list, else empty.
core::Json stored_words(const core::Json& record);
// One of the five measured tracks, absent from the record.
bool needs_facts(const core::Json& record, std::string_view track);
// {"words":[...]} compact, when lexicon is absent and transcribe is "ok" with words.
std::optional<std::string> lexicon_words(const core::Json& record);
// Descriptions absent, or "ok" with "/data/complete" exactly false.
bool needs_descriptions(const core::Json& record);

// The member `key` of an object; nothing when it is absent or `object` is no object.
const core::Json* member(const core::Json& object, std::string_view key);
// The value at a path of member names; nothing when any step is missing or not an object.
const core::Json* at(const core::Json& value, std::initializer_list<std::string_view> keys);

}  // namespace marlow::facts
