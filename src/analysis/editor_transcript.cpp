/*
 * Builds, reads and sums up transcript records, and provides the lock that admits one holder at a
 * time. A record carries a schema number and an analyzer tag, and read_record accepts it only
 * while both match the running program, so a new analyzer version makes older records count as
 * absent. The lock passes ownership straight from a releasing Guard to the longest waiter: held_
 * stays true during the hand-over, so a newcomer cannot slip in between.
 */
#include "analysis/editor_transcript.hpp"

#include <algorithm>
#include <future>
#include <utility>
#include <vector>

#include "analysis/perception_spine.hpp"
#include "core/caller.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

namespace marlow::editor_transcript {

namespace fs = std::filesystem;
using core::Json;

core::Result<fs::path> data_dir() {
  auto dir = core::app_data_dir();
  if (!dir) return core::err(core::app_data_dir_unavailable());
  return *dir;
}

// Both ids are hashed, so their raw text never becomes part of a path. With hashes p1 and m1 the
// record is projects/p1/transcripts/m1.json under the data folder, and a later run for the same
// pair replaces it.
fs::path transcript_path(const fs::path& data, std::string_view project_id, std::string_view media_id) {
  return data / "projects" / core::id_hash(project_id) / "transcripts" / (core::id_hash(media_id) + ".json");
}

namespace {

// Must be spelled as record_from_doc spells it, "?" included, or read_record would refuse records
// just written. Version 3 gives "transcribe@3".
std::string current_analyzer() {
  return "transcribe@" + perception_spine::analyzer_version("transcribe").value_or("?");
}

}  // namespace

// The values come from parse_json, which bounds their depth, so the recursion stays shallow.
Json keys_sorted(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(value.size());
    // Items keep their order; only the names inside them are sorted.
    for (const auto& item : value) out.push_back(keys_sorted(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Sorting pointers avoids copying whole subtrees just to reorder them.
  std::vector<const std::pair<const std::string, Json>*> members;
  members.reserve(value.size());
  for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
  // Duplicate names never reach here: the parser keeps the last one.
  Json out = Json::object();
  for (const auto* member : members) out.emplace(member->first, keys_sorted(member->second));
  return out;
}

namespace {

// Gives null for a value that is no object as well as for an absent name, so callers need no shape
// check first.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-negative integer, however it was stored (a value built in memory may hold a signed one).
std::optional<std::uint64_t> non_negative(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A signed 5 gives 5, while -1 and the floating 5.0 give nothing.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<Json> read_record(const fs::path& path) {
  auto text = core::read_regular_file(path, MAX_RECORD_BYTES);
  if (!text) return std::nullopt;
  auto parsed = core::parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* schema = member(*parsed, "schema");
  // The number must be stored as an unsigned integer, so 1.0 or "1" is refused just as 2 is.
  if (!schema || !schema->is_number_unsigned() || schema->get<std::uint64_t>() != 1) return std::nullopt;
  const Json* analyzer = member(*parsed, "analyzer");
  if (!analyzer || !analyzer->is_string() || analyzer->get_ref<const std::string&>() != current_analyzer()) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Parses twice: the document is JSON, and the payload inside its transcribe entry is a string that
// holds JSON again.
core::Result<Built> record_from_doc(std::string_view doc_text, std::string_view project_id, std::string_view media_id,
                                    std::uint64_t created_at_ms) {
  auto doc = core::parse_json(doc_text);
  if (!doc) return core::err("analysis document unreadable: " + doc.error());
  const Json* analyzers = member(*doc, "analyzers");
  const Json* entry = analyzers ? member(*analyzers, "transcribe") : nullptr;
  if (!entry || !entry->is_object()) return core::err(std::string("analysis has no transcribe result"));
  const Json* ok = member(*entry, "ok");
  // Only a boolean true counts as success; an absent "ok" or the number 1 takes the failure path.
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
    const Json* error = member(*entry, "error");
    if (error && error->is_string()) return core::err(error->get<std::string>());
    return core::err(std::string("transcription failed"));
  }
  const Json* payload = member(*entry, "payload");
  if (!payload || !payload->is_string()) return core::err(std::string("transcript missing"));
  auto transcript = core::parse_json(payload->get_ref<const std::string&>());
  if (!transcript) return core::err("transcript unreadable: " + transcript.error());
  // A payload of another shape is no transcript; it must not become an empty one.
  if (!transcript->is_object()) return core::err(std::string("transcript unreadable: not a JSON object"));

  const Json* words = member(*transcript, "words");
  const Json* version = member(*entry, "version");
  const Json* cached = member(*entry, "cached");
  const Json* source = member(*doc, "source_sha256");
  const Json* duration = member(*transcript, "duration_ms");
  const Json* language = member(*transcript, "language");
  const Json* model = member(*transcript, "model");

  Built built;
  built.cached = cached && cached->is_boolean() && cached->get<bool>();
  Json& r = built.record = Json::object();
  // Inserted in ascending order of the names.
  r["analyzer"] = "transcribe@" + (version && version->is_string() ? version->get<std::string>() : std::string("?"));
  r["created_at_ms"] = created_at_ms;
  r["duration_ms"] = duration ? keys_sorted(*duration) : Json(nullptr);
  // The fallback covers an absent language only; one that is present but null is stored as null.
  r["lang"] = language ? keys_sorted(*language) : Json("en");
  r["media_id"] = std::string(media_id);
  r["model"] = model ? keys_sorted(*model) : Json(nullptr);
  r["project_id"] = std::string(project_id);
  // Tied to the check in read_record: change one without the other and each new record is refused
  // when read back.
  r["schema"] = 1u;
  r["source_sha256"] = source ? keys_sorted(*source) : Json(nullptr);
  // Three words give 3. If "words" is no array the count is 0, although the next line still stores
  // the value as it came.
  r["word_count"] = static_cast<std::uint64_t>(words && words->is_array() ? words->size() : 0);
  r["words"] = words ? keys_sorted(*words) : Json::array();
  return built;
}

std::string record_text(const Json& record) { return core::dump_compact(record); }

Json TranscribeResult::to_json() const {
  Json out = Json::object();
  out["state"] = "ready";
  out["source_sha256"] = source_sha256 ? Json(*source_sha256) : Json(nullptr);
  out["word_count"] = word_count;
  out["duration_ms"] = duration_ms ? Json(*duration_ms) : Json(nullptr);
  out["cached"] = cached;
  return out;
}

// read_record checks only the schema and analyzer of a file, so each member is tested for its type
// here. A malformed count becomes 0 and a malformed duration is left out.
TranscribeResult summary(const Json& record, bool cached) {
  TranscribeResult out;
  out.cached = cached;
  if (const Json* s = member(record, "source_sha256"); s && s->is_string()) out.source_sha256 = s->get<std::string>();
  if (const Json* n = member(record, "word_count")) out.word_count = non_negative(*n).value_or(0);
  if (const Json* d = member(record, "duration_ms")) out.duration_ms = non_negative(*d);
  return out;
}

// ---- the heavy-analysis lock ----

FlightLock::Guard& FlightLock::Guard::operator=(Guard&& other) noexcept {
  // Without this test, assigning a guard to itself would release the lock it holds and leave it
  // empty.
  if (this != &other) {
    release();
    lock_ = other.lock_;
    other.lock_ = nullptr;
  }
  return *this;
}

void FlightLock::Guard::release() {
  // The pointer is cleared before the lock is told, so a second release() finds null and does
  // nothing.
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release_one();
}

// Expects held_ to be true already and mutex_ to be free: a turn run in place may release its
// guard at once, which locks mutex_ again.
void FlightLock::hand_over(Waiter waiter) {
  Guard guard(this);
  if (waiter.in_place) {
    waiter.turn(std::move(guard));
    return;
  }
  // A callable kept in a std::function must be copyable, so the guard travels behind a shared_ptr
  // and is moved out when the task runs.
  auto shared = std::make_shared<Guard>(std::move(guard));
  core::runtime().spawn([turn = std::move(waiter.turn), shared]() mutable { turn(std::move(*shared)); });
}

// Never waits for the holder. Even when the lock is free, the turn runs as a runtime task and not
// inside this call.
void FlightLock::acquire(std::function<void(Guard)> turn) {
  Waiter waiter{std::move(turn), false};
  {
    std::lock_guard lk(mutex_);
    if (held_) {
      queue_.push_back(std::move(waiter));
      return;
    }
    held_ = true;
  }
  hand_over(std::move(waiter));
}

FlightLock::Guard FlightLock::lock() {
  {
    std::lock_guard lk(mutex_);
    if (!held_) {
      held_ = true;
      return Guard(this);
    }
  }
  std::promise<Guard> promise;
  auto turn = promise.get_future();
  {
    // The holder may have let go while the promise was being made. Queueing without this second
    // look could leave the thread asleep with nobody left to wake it.
    std::lock_guard lk(mutex_);
    if (!held_) {
      held_ = true;
      return Guard(this);
    }
    // Marked in place because the turn merely wakes the thread blocked below, which then need not
    // wait for a free runtime worker.
    queue_.push_back(Waiter{[&promise](Guard g) { promise.set_value(std::move(g)); }, true});
  }
  return turn.get();
}

void FlightLock::release_one() {
  Waiter next;
  {
    std::lock_guard lk(mutex_);
    if (queue_.empty()) {
      // Cleared only when nobody waits. If A holds while B and C queue, A's release hands over to
      // B and B's to C, and only C's release gets here.
      held_ = false;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  hand_over(std::move(next));
}

// Counts those in the queue, not the holder; like held(), the answer may be out of date once it is
// returned.
std::size_t FlightLock::waiting() const {
  std::lock_guard lk(mutex_);
  return queue_.size();
}

bool FlightLock::held() const {
  std::lock_guard lk(mutex_);
  return held_;
}

FlightLock& single_flight() {
  // Built on first use and shared by the whole process, so callers anywhere queue behind one
  // another.
  static FlightLock LOCK;
  return LOCK;
}

}  // namespace marlow::editor_transcript
