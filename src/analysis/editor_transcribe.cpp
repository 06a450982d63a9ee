/*
 * Answers transcript requests from a stored record when a usable one exists, and otherwise makes
 * one while reporting progress. Unless forced, a request looks on disk, waits for the process-wide
 * lock from single_flight(), then looks again before working. The work goes in a fixed order:
 * cache root, source file, analysis document, record, text, file on disk. The two commands gather
 * this machine's folders, model and event sink and pass them on, so the functions ending in _in
 * depend only on their arguments.
 */
#include "analysis/editor_transcribe.hpp"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "analysis/spine_driver.hpp"
#include "cache/audio_cache.hpp"
#include "cache/cache.hpp"
#include "core/atomic_write.hpp"
#include "core/ids.hpp"
#include "core/wall_clock.hpp"
#include "platform/webshell.hpp"
#include "runtime/native_events.hpp"
#include "runtime/resources.hpp"

namespace marlow::editor_transcript {

namespace fs = std::filesystem;
using core::Json;

namespace {

Json event(const std::string& media_id, const char* phase) {
  // Members in ascending order of their names.
  return Json{{"media_id", media_id}, {"phase", phase}, {"stage", TRANSCRIBE_STAGE}};
}

// The spine's progress value as the page's tracker reads it: its own stage and the media id in
// place of the spine's, the phase kept ("progress" when it has none).
Json forwarded(const Json& value, const std::string& media_id) {
  if (!value.is_object()) return value;
  Json out = value;
  out["stage"] = TRANSCRIBE_STAGE;
  out["media_id"] = media_id;
  if (!out.contains("phase")) out["phase"] = "progress";
  // Assigning an absent name appends it, so the members are put back in name order before they go
  // out.
  return keys_sorted(out);
}

// The run itself, holding the lock. Every failure after "start" sends "failed" with its text.
core::Result<TranscribeResult> run_locked(const TranscribeSetting& s, const fs::path& place,
                                          const std::string& project_id, const std::string& media_id,
                                          const std::string& key, const std::string& url, bool force) {
  // Another holder may have written this very record while the caller waited for the lock; without
  // this second look the clip would be analyzed twice.
  if (!force) {
    if (auto stored = read_record(place)) return summary(*stored, true);
  }
  // An empty std::function throws when called, so a setting without an event sink is simply
  // silent.
  const auto emit = [&](const Json& v) {
    if (s.emit) s.emit(v);
  };
  emit(event(media_id, "start"));
  // The caller gets text and the page gets note. They differ for a missing source, where only the
  // caller sees the underlying error.
  const auto fail = [&](const std::string& text, const std::string& note) -> core::Result<TranscribeResult> {
    Json e = event(media_id, "failed");
    e["note"] = note;
    emit(keys_sorted(e));
    return core::err(text);
  };
  auto root = s.cache_root ? s.cache_root() : core::Result<fs::path>(core::err(std::string("no cache root")));
  if (!root) return fail(root.error(), root.error());
  auto source = audio_cache::get_source_in(*root, key, url);
  if (!source) return fail("source unavailable: " + source.error(), "source unavailable");

  // Starts as an error only because the assignment sits inside the try: it is either replaced or
  // the catch returns, so this empty text is never reported.
  core::Result<std::string> doc = core::err(std::string());
  try {
    // Captures locals by reference, so the observer must not be called once this function has
    // returned.
    const std::function<void(const Json&)> observer = [&](const Json& v) { emit(forwarded(v, media_id)); };
    doc = perception_spine::analyze_blocking_seeded(s.resources, *root, s.speech_model, source->path, {"transcribe"},
                                                    {{"transcribe", {{"lang", "en"}}}}, force, observer,
                                                    perception_spine::RunOptions{}, std::nullopt);
  } catch (const std::exception& e) {
    // Turned into a failure here, because an exception leaving now would leave the page with a
    // "start" and no ending.
    const std::string text = fmt::format("transcription join error: {}", e.what());
    return fail(text, text);
  }
  if (!doc) return fail(doc.error(), doc.error());
  // A document can arrive although its transcribe entry failed; that failure comes out here with
  // the analyzer's own error text.
  auto built = record_from_doc(*doc, project_id, media_id, core::now_ms());
  if (!built) return fail(built.error(), built.error());
  std::string text;
  // The text is made before any folder or file is touched, so a throw here leaves an earlier
  // record as it was.
  try {
    text = record_text(built->record);
  } catch (const std::exception& e) {
    const std::string why = fmt::format("transcript serialize: {}", e.what());
    return fail(why, why);
  }
  // Written whole beside its place and renamed over it: a reader sees the old record or this one.
  if (auto made = core::ensure_dir(place.parent_path()); !made) return fail(made.error(), made.error());
  if (auto wrote = core::atomic_write(place, text); !wrote) return fail(wrote.error(), wrote.error());
  // The flag is the one from the analysis entry, so a freshly written record can still be answered
  // as cached.
  TranscribeResult answer = summary(built->record, built->cached);
  // Sent after the write, so a page that asks for the transcript on "done" finds the new record.
  Json done = event(media_id, "done");
  done["ok"] = true;
  done["word_count"] = answer.word_count;
  emit(keys_sorted(done));
  return answer;
}

}  // namespace

core::Result<Json> transcript_get_in(const fs::path& data, const std::string& project_id, const std::string& media_id) {
  if (!core::valid_id(project_id) || !core::valid_id(media_id)) return core::err(std::string(INVALID_IDS));
  auto record = read_record(transcript_path(data, project_id, media_id));
  // A missing, unreadable or outdated record is answered as null, not as an error.
  return record ? std::move(*record) : Json(nullptr);
}

core::Result<TranscribeResult> transcribe_in(const TranscribeSetting& s, const std::string& project_id,
                                             const std::string& media_id, const std::string& key,
                                             const std::string& url, bool force) {
  if (!core::valid_id(project_id) || !core::valid_id(media_id)) return core::err(std::string(INVALID_IDS));
  const fs::path place = transcript_path(s.data, project_id, media_id);
  // A transcript already on disk is answered at once, even while a long analysis holds the lock.
  if (!force) {
    if (auto stored = read_record(place)) return summary(*stored, true);
  }
  // The guard is given back before the answer leaves this function.
  return [&]() -> core::Result<TranscribeResult> {
    // Blocks this thread until its turn. The lock is not reentrant: a thread that already holds it
    // would wait here forever.
    auto turn = single_flight().lock();
    (void)turn;
    return run_locked(s, place, project_id, media_id, key, url, force);
  }();
}

}  // namespace marlow::editor_transcript

namespace marlow::editor_transcript {

core::Result<Json> editor_transcript_get(const std::string& project_id, const std::string& media_id) {
  if (!core::valid_id(project_id) || !core::valid_id(media_id)) return core::err(std::string(INVALID_IDS));
  auto data = data_dir();
  if (!data) return core::err(data.error());
  return transcript_get_in(*data, project_id, media_id);
}

core::Result<TranscribeResult> editor_transcribe(platform::Webshell& shell, const std::string& project_id,
                                                 const std::string& media_id, const std::string& key,
                                                 const std::string& url, const std::optional<bool>& force) {
  if (!core::valid_id(project_id) || !core::valid_id(media_id)) return core::err(std::string(INVALID_IDS));
  auto data = data_dir();
  if (!data) return core::err(data.error());
  const auto app = runtime::AppDirs::current();
  TranscribeSetting setting;
  setting.data = *data;
  // Called only once a run has started, so a stored transcript is answered even when no cache root
  // can be had.
  setting.cache_root = [] { return cache::cache_root(); };
  setting.resources = runtime::res_base_from(app.resource_dir);
  setting.speech_model = runtime::whisper_model(app, setting.resources);
  setting.emit = [&shell](const Json& v) {
    // A lost progress event must not end a transcription: a throw from "start" would otherwise
    // leave transcribe_in before any work was done.
    try {
      shell.emit(native_events::PROGRESS_EVENT, v);
    } catch (const std::exception&) {
    }
  };
  return transcribe_in(setting, project_id, media_id, key, url, force.value_or(false));
}

}  // namespace marlow::editor_transcript
