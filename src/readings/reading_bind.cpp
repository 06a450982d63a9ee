/*
 * Writes a project media's facts record and transcript out of a stored reading. The work runs
 * through bind: it checks the ids, notes the pair in the reading itself, insists on the required
 * tracks, merges a new record with the stored one, and then writes or drops the transcript. Two
 * turns guard the files: the store turn covers changes to the reading, the merge turn covers
 * changes to the facts record, and they are taken one after the other. A later run replays the
 * noted pairs through the same path, so binding the same pair again has to be harmless.
 */
#include "readings/reading_bind.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>

#include "core/atomic_write.hpp"
#include "core/ids.hpp"
#include "core/wall_clock.hpp"
#include "facts/editor_facts.hpp"
#include "analysis/editor_transcript.hpp"
#include "readings/editor_reading.hpp"

namespace marlow::readings {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The pointer leads into the object passed in, so it lasts only while that object lives unchanged.
// Null means an absent key or a parent that is not an object; a key holding JSON null still gives
// a pointer.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

const Json* track_of(const Json& document, std::string_view name) {
  const Json* tracks = member(document, "tracks");
  return tracks ? member(*tracks, name) : nullptr;
}

// Only a JSON true counts: a missing key, a 1 or the text "true" all read as false.
bool flag(const Json& block, std::string_view key) {
  const Json* v = member(block, key);
  return v && v->is_boolean() && v->get<bool>();
}

facts::FileFacts file_facts_of(const Json& block) {
  facts::FileFacts facts;
  if (const Json* d = member(block, "duration_ms")) {
    // The unsigned test comes first because is_number_integer also accepts unsigned numbers. A
    // value such as 9223372036854775808, one past the signed maximum, is left unset here instead
    // of wrapping to a negative length.
    if (d->is_number_unsigned()) {
      if (d->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        facts.duration_ms = static_cast<std::int64_t>(d->get<std::uint64_t>());
    } else if (d->is_number_integer()) {
      facts.duration_ms = d->get<std::int64_t>();
    }
  }
  facts.has_audio = flag(block, "has_audio");
  facts.has_video = flag(block, "has_video");
  facts.ok = flag(block, "ok");
  // The refusal sentence is the same whatever the code says; a code that is not text leaves both
  // fields untouched.
  if (const Json* code = member(block, "refusal_code"); code && code->is_string()) {
    facts.refusal_code = code->get<std::string>();
    facts.refusal = std::string(UNREADABLE);
  }
  return facts;
}

// Compact, keys in byte order, through a temporary sibling.
core::Status write_whole(const fs::path& path, const std::string& text, std::string_view failure) {
  if (!core::ensure_dir(path.parent_path())) return core::err(std::string(failure));
  if (!core::atomic_write(path, text, {.sync_folder = true})) return core::err(std::string(failure));
  return {};
}

// Under the merge turn: the record written, kept, or a failure sentence.
core::Result<std::string> merge_record(const fs::path& path, Json record) {
  // Held until the function returns, so that the read, the merge and the write are one step and
  // two binds of the same media cannot lose each other's tracks.
  auto turn = facts::merge_turn();
  if (auto existing = facts::read_record(path)) {
    const Json* old_sha = member(*existing, "source_sha256");
    const Json* new_sha = member(record, "source_sha256");
    // Two records that both lack a hash count as the same source; a hash on one side only counts
    // as a different source.
    const bool same_source = (!old_sha && !new_sha) || (old_sha && new_sha && *old_sha == *new_sha);
    const bool same = facts::is_current(*existing) && same_source;
    bool lacking = false;
    if (const Json* tracks = member(record, "tracks"); tracks && tracks->is_object()) {
      // Only absence counts. With shots and prosody stored, a reading of shots alone lacks nothing
      // and the old record stays, even if the new shots entry differs; a reading of shots and
      // semantics forces a write.
      for (auto& [name, entry] : tracks->items()) lacking = lacking || !track_of(*existing, name);
    }
    if (same && !lacking) return std::string("kept");
    // Past this point a track is lacking, so the new record is known to have a "tracks" object to
    // add to. A stored record that is out of date or of another source gives nothing to the new
    // one.
    if (same) {
      const Json* old_tracks = member(*existing, "tracks");
      const Json* old_versions = member(*existing, "analyzers");
      if (old_tracks && old_tracks->is_object()) {
        for (auto& [name, entry] : old_tracks->items()) {
          // The reading's own entry wins where both have the track.
          if (record["tracks"].contains(name)) continue;
          record["tracks"][name] = entry;
          // The version travels with the entry it describes, since the carried track was not made
          // by the analyzer run behind this reading.
          if (const Json* version = old_versions ? member(*old_versions, name) : nullptr)
            record["analyzers"][name] = *version;
        }
      }
    }
  }
  auto text = facts::record_text(record);
  // Refused before the file is touched, so the stored record survives.
  if (!text) return core::err(std::string("facts serialize: the record nests too deep"));
  if (auto wrote = write_whole(path, *text, FACTS_NOT_KEPT); !wrote) return core::err(wrote.error());
  return std::string("written");
}

// A stored transcript whose source is another file than the one the record now describes.
void drop_foreign_transcript(const fs::path& path, const Json& reading) {
  // Both hashes must be known and differ before anything is removed. A failed removal is ignored
  // and does not change bind's answer.
  const Json* sha = member(reading, "source_sha256");
  auto stored = editor_transcript::read_record(path);
  if (!stored || !sha) return;
  const Json* theirs = member(*stored, "source_sha256");
  if (theirs && theirs->is_string() && *theirs != *sha) {
    std::error_code ec;
    fs::remove(path, ec);
  }
}

}  // namespace

core::Status remember_bind(const fs::path& reading, std::string_view project_id, std::string_view media_id) {
  // Covers the read as well as the write, so that a pair added by another thread in between is not
  // overwritten.
  std::lock_guard hold(store_turn());
  auto document = read_reading(reading);
  if (!document) return {};
  const Json pair{{"media_id", std::string(media_id)}, {"project_id", std::string(project_id)}};
  if (!document->contains("bound")) (*document)["bound"] = Json::array();
  Json& bound = (*document)["bound"];
  // Pairs are compared as whole objects, so a repeated bind adds no second entry. The document is
  // written below even when nothing was added.
  if (bound.is_array() && std::find(bound.begin(), bound.end(), pair) == bound.end()) bound.push_back(pair);
  auto text = document_text(*document);
  if (!text) return core::err("reading serialize: the document is not UTF-8 or nests too deep");
  return write_whole(reading, *text, KEEP_FAILED);
}

std::optional<Json> facts_from_reading(const Json& reading, std::string_view project_id, std::string_view media_id,
                                       std::uint64_t created_at_ms) {
  const Json* sha = member(reading, "source_sha256");
  const Json* bytes = member(reading, "source_bytes");
  const Json* file = member(reading, "file");
  const Json* tracks = member(reading, "tracks");
  if (!sha || !sha->is_string() || !bytes || !bytes->is_number_unsigned() || !file || !tracks || !tracks->is_object())
    return std::nullopt;
  facts::Tracks kept;
  for (auto name : facts::TRACKS) {
    if (const Json* entry = member(*tracks, name)) kept.emplace(std::string(name), *entry);
  }
  return facts::build_record_from(project_id, media_id, sha->get_ref<const std::string&>(), bytes->get<std::uint64_t>(),
                                  file_facts_of(*file), std::move(kept), created_at_ms);
}

std::optional<Json> transcript_from_reading(const Json& reading, std::string_view project_id, std::string_view media_id,
                                            std::uint64_t created_at_ms) {
  const Json* entry = track_of(reading, "transcribe");
  const Json* status = entry ? member(*entry, "status") : nullptr;
  const Json* data = entry ? member(*entry, "data") : nullptr;
  // A status that is not text is unequal to "ok" too, so it also gives no transcript.
  if (!status || *status != "ok" || !data) return std::nullopt;
  const Json* sha = member(reading, "source_sha256");
  const Json* version = member(*entry, "version");
  // Rebuilds the analyzers document that record_from_doc reads. The payload is JSON text inside
  // JSON, which is why the data is dumped here and the whole request is dumped again below.
  const Json request{{"analyzers",
                      {{"transcribe",
                        {{"cached", true},
                         {"ok", true},
                         {"payload", core::dump_compact(*data)},
                         {"version", version ? *version : Json(nullptr)}}}}},
                     {"source_sha256", sha ? *sha : Json(nullptr)}};
  auto built = editor_transcript::record_from_doc(core::dump_compact(request), project_id, media_id, created_at_ms);
  if (!built) return std::nullopt;
  return std::move(built->record);
}

core::Result<std::string> bind(const fs::path& data, const std::string& sha256, const std::string& project_id,
                               const std::string& media_id) {
  // Checked before the ids are stored in the reading or used to build a path.
  if (!core::valid_id(project_id) || !core::valid_id(media_id)) return core::err(std::string(BIND_INVALID_IDS));
  auto path = reading_path(data, sha256);
  if (!path) return core::err(std::string(NO_SUCH_READING));
  auto reading = read_reading(*path);
  // Nothing is remembered in this case, as there is no readable reading to hold the pair.
  if (!reading) return std::string("pending");
  // The pair is remembered even when nothing can be written yet: the next run binds it.
  if (auto remembered = remember_bind(*path, project_id, media_id); !remembered) return core::err(remembered.error());
  for (auto name : REQUIRED_TRACKS) {
    if (!track_of(*reading, name)) return std::string("pending");
  }
  const std::uint64_t created = core::now_ms();
  auto record = facts_from_reading(*reading, project_id, media_id, created);
  if (!record) return core::err(std::string(NOT_READ_BACK));
  auto merged = merge_record(facts::facts_path(data, project_id, media_id), std::move(*record));
  // A kept record ends the work here, and the stored transcript is neither rewritten nor removed.
  if (!merged || *merged == "kept") return merged;

  // The transcript goes after the merge turn, without a turn of its own.
  const fs::path transcript = editor_transcript::transcript_path(data, project_id, media_id);
  auto words = transcript_from_reading(*reading, project_id, media_id, created);
  if (!words) {
    drop_foreign_transcript(transcript, *reading);
    return merged;
  }
  if (auto wrote = write_whole(transcript, editor_transcript::record_text(*words), FACTS_NOT_KEPT); !wrote)
    return core::err(wrote.error());
  return merged;
}

std::vector<std::pair<std::string, std::string>> bind_remembered(const fs::path& data, const std::string& sha256) {
  std::vector<std::pair<std::string, std::string>> written;
  auto path = reading_path(data, sha256);
  if (!path) return written;
  auto reading = read_reading(*path);
  const Json* bound = reading ? member(*reading, "bound") : nullptr;
  if (!bound || !bound->is_array()) return written;
  // Walks the copy read above, because each bind rewrites the reading on disk. A malformed pair,
  // or one that fails, does not stop the pairs after it.
  for (const Json& pair : *bound) {
    const Json* project = member(pair, "project_id");
    const Json* media = member(pair, "media_id");
    if (!project || !project->is_string() || !media || !media->is_string()) continue;
    // Qualified on purpose: with std arguments, an unqualified call would also find std::bind,
    // which would match these temporaries better.
    auto result = readings::bind(data, sha256, project->get<std::string>(), media->get<std::string>());
    if (result && *result == "written") written.emplace_back(project->get<std::string>(), media->get<std::string>());
  }
  return written;
}

Binder machine_binder() {
  Binder binder;
  binder.bind = [](const fs::path& data, const std::string& sha256, const std::string& project_id,
                   const std::string& media_id) { return readings::bind(data, sha256, project_id, media_id); };
  binder.bind_remembered = [](const fs::path& data, const std::string& sha256) {
    return bind_remembered(data, sha256);
  };
  return binder;
}

}  // namespace marlow::readings
