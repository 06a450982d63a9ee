/*
 * Answers requests to analyze a media file, either from its stored facts record or by running the
 * tracks and writing a new one. A request is checked, tried against the stored record, and only
 * then queued for the single-flight lock; its turn looks at the record once more before fetching
 * the source, probing and hashing it, running the tracks and writing transcript, then record. The
 * generation number taken at the request ties the stages together: they compare against it to
 * notice a cancel, even one that came while queueing. Progress events go out beside the answer,
 * and missing facts are handed to the launcher as flags.
 */
#include "facts/editor_analyze.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <vector>

#include "analysis/perception_spine.hpp"
#include "cache/cache.hpp"
#include "core/cores.hpp"
#include "core/ids.hpp"
#include "core/runtime.hpp"
#include "core/wall_clock.hpp"
#include "facts/facts_state.hpp"
#include "facts/fill_launch.hpp"
#include "av/ingest_preflight.hpp"
#include "analysis/editor_transcript.hpp"
#include "platform/webshell.hpp"
#include "runtime/native_events.hpp"
#include "runtime/resources.hpp"

namespace marlow::facts {

namespace fs = std::filesystem;
using core::Json;

core::Result<std::pair<std::int64_t, std::int64_t>> check_view(const Json& view) {
  const auto refused = [] {
    return core::err("viewMs: [fromMs, toMs], 0 to " + std::to_string(MAX_VIEW_MS) + ", in order");
  };
  // The size is tested before the elements are touched, and infinities and NaN are refused before
  // the range test.
  if (!view.is_array() || view.size() != 2 || !view[0].is_number() || !view[1].is_number()) return refused();
  const double from = view[0].get<double>();
  const double to = view[1].get<double>();
  if (!std::isfinite(from) || !std::isfinite(to)) return refused();
  // The range is tested before rounding, so llround gets a value that fits. Equal ends are
  // allowed: [1.5, 2.4] passes and becomes (2, 2).
  if (!(from >= 0 && from <= to && to <= static_cast<double>(MAX_VIEW_MS))) return refused();
  // Half away from zero; -0 rounds to 0.
  return std::pair{static_cast<std::int64_t>(std::llround(from)), static_cast<std::int64_t>(std::llround(to))};
}

namespace {

// Passes on only integers that fit a signed 64-bit value. A fraction such as 12.5, a string, or an
// unsigned number above the signed maximum becomes null.
Json duration_of(const Json& record) {
  const Json* d = member(record, "duration_ms");
  if (!d || !d->is_number_integer()) return nullptr;
  if (d->is_number_unsigned() &&
      d->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return nullptr;
  }
  return *d;
}

Json event(const std::string& media_id, const char* phase) {
  return Json{{"media_id", media_id}, {"phase", phase}, {"stage", ANALYZE_STAGE}};
}

}  // namespace

Json summary(const Json& record, bool stored) {
  std::vector<std::string> names(TRACKS.begin(), TRACKS.end());
  std::sort(names.begin(), names.end());
  Json tracks = Json::object();
  const Json* entries = member(record, "tracks");
  // Goes by the known track names and not by what the record holds, so every one of them is in the
  // answer. An absent entry or a status that is not a string reads "missing", and unknown tracks
  // in the record are left out.
  for (const auto& name : names) {
    const Json* entry = entries ? member(*entries, name) : nullptr;
    const Json* status = entry ? member(*entry, "status") : nullptr;
    tracks[name] = status && status->is_string() ? *status : Json("missing");
  }
  const Json* sha = member(record, "source_sha256");
  Json out = Json::object();
  out["state"] = "ready";
  out["source_sha256"] = sha && sha->is_string() ? *sha : Json(nullptr);
  out["duration_ms"] = duration_of(record);
  out["tracks"] = std::move(tracks);
  out["stored"] = stored;
  return out;
}

Json cancelled_result() {
  Json out = Json::object();
  out["state"] = "cancelled";
  out["source_sha256"] = nullptr;
  out["duration_ms"] = nullptr;
  out["tracks"] = Json::object();
  out["stored"] = false;
  return out;
}

// The position of each value is its meaning: the order must match the list at FillFlags, because
// the launcher receives nothing but the array.
FillFlags written_flags(const Json& record) {
  return {false,
          track_absent(record, "speakers"),
          needs_descriptions(record),
          needs_facts(record, "pixelprobe"),
          needs_facts(record, "sonoprobe"),
          needs_facts(record, "picture_facts"),
          needs_facts(record, "motion_facts"),
          needs_facts(record, "conform_facts")};
}

FillFlags stored_flags(const Json& record) {
  FillFlags flags = written_flags(record);
  // Position 0 is the one flag where a stored record differs from a freshly written one.
  flags[0] = lexicon_words(record).has_value();
  return flags;
}

std::optional<StoredAnswer> stored_answer(const fs::path& record_path, bool force) {
  // A forced analysis does not even read the file. An unreadable or out-of-date record gives the
  // same empty result, which sends the caller on to a new run.
  if (force) return std::nullopt;
  auto record = read_record(record_path);
  if (!record || !is_current(*record)) return std::nullopt;
  return StoredAnswer{summary(*record, true), stored_flags(*record)};
}

core::Result<Json> analysis_get_in(const fs::path& data, const std::string& project_id, const std::string& media_id) {
  // The ids become part of a file path, so they are checked before facts_path sees them.
  if (!core::valid_id(project_id) || !core::valid_id(media_id)) {
    return core::err(std::string(INVALID_IDS));
  }
  // No is_current test here: an out-of-date record is returned as it stands. A record that cannot
  // be read is a null answer, not an error.
  auto record = read_record(facts_path(data, project_id, media_id));
  return record ? std::move(*record) : Json(nullptr);
}

namespace {

// Gathers what the stages of one run yield until build_record puts them together.
struct Outcome {
  ingest_preflight::IngestVerdict verdict;
  std::string sha;
  std::uint64_t bytes = 0;
  Ran ran;
};

// After "start": the run from the source on. Every failure is a sentence; the caller closes the
// page's progress with it.
core::Result<std::variant<Json, Cancelled>> run_started(const AnalyzeSetting& s, const fs::path& place,
                                                        const std::string& project_id, const std::string& media_id,
                                                        const std::string& key, const std::string& url,
                                                        std::uint64_t snapshot,
                                                        const std::function<void(const Json&)>& emit,
                                                        std::string& note) {
  const auto current = still_current(snapshot);
  auto root = s.cache_root ? s.cache_root() : core::Result<fs::path>(core::err(std::string("no cache root")));
  if (!root) return core::err(root.error());
  core::Result<audio_cache::SourceResult> source = core::err(std::string());
  {
    // A cancel or the quit ends the fetch at once; a server silent past the stall limit ends it too.
    StopFlag stop(snapshot);
    // A copy, because the cancel flag belongs to this run alone. The flag's owner is declared
    // before the rules in the same block, so it lives until the fetch has returned.
    core::PageFetchRules rules = s.fetch;
    rules.cancel = stop.get();
    source = s.source ? s.source(*root, key, url, rules) : audio_cache::get_source_in(*root, key, url, rules);
  }
  // Tested before the fetch's own error: a cancel can end the fetch with a failure, and that must
  // be answered as cancelled, not as an unavailable source.
  if (!current()) return std::variant<Json, Cancelled>(Cancelled{});
  if (!source) {
    // The event gets this short note, while the returned error also carries the cause.
    note = "source unavailable";
    return core::err("source unavailable: " + source.error());
  }

  Outcome out;
  out.verdict = ingest_preflight::preflight_path(source->path, s.ffprobe);
  // Only a missing probe tool ends the run. Any other refusal goes on and becomes the reason for
  // the absent sound and picture, so a record can still be written for a file that could not be
  // read.
  if (out.verdict.refusal_code && *out.verdict.refusal_code == "probe_missing") {
    return core::err(out.verdict.refusal.value_or("ffprobe is missing"));
  }
  auto sha = perception_spine::source_sha(*root, source->path);
  if (!sha) return core::err(sha.error());
  out.sha = sha->first;
  out.bytes = sha->second;
  RunInput input;
  input.context = SpineContext{s.resources, *root, s.speech_model, source->path};
  input.has_audio = out.verdict.has_audio;
  input.has_video = out.verdict.has_video;
  input.picture_facts_with_shots = true;
  input.side_by_side = measured_side_by_side(core::free_cores());
  if (s.read_ahead) {
    input.pixelprobe_ahead = held_back_test(
        current, [] { return frame_describer::app_facts_hold(); }, [] { return SteadyClock::now(); });
  }
  if (out.verdict.refusal) {
    input.no_audio_reason = input.no_picture_reason = "the file could not be read: " + *out.verdict.refusal;
  }
  // Stage and media id are always overwritten, so the page can match the event to its media. The
  // phase is filled in only when the track gave none, and a value that is not an object passes
  // through unchanged.
  const Sink forward = [&](const Json& value) {
    if (!value.is_object()) return emit(value);
    Json e = value;
    e["stage"] = ANALYZE_STAGE;
    e["media_id"] = media_id;
    if (!e.contains("phase")) e["phase"] = "progress";
    emit(e);
  };
  auto ran = run_tracks(input, current, forward, s.spine);
  // A cancelled run returns before the writes below, so it replaces neither the transcript nor the
  // facts record here.
  if (std::holds_alternative<Cancelled>(ran)) return std::variant<Json, Cancelled>(Cancelled{});
  out.ran = std::move(std::get<Ran>(ran));

  // The transcript goes to disk before the record. If its write fails the run ends there, so no
  // new record is left that would answer later requests as current. A document that does not yield
  // a transcript record is passed over and the run goes on.
  if (out.ran.transcript_doc) {
    auto built = editor_transcript::record_from_doc(*out.ran.transcript_doc, project_id, media_id, core::now_ms());
    const fs::path tx = editor_transcript::transcript_path(s.data, project_id, media_id);
    if (built && tx.has_parent_path()) {
      const std::string text = editor_transcript::record_text(built->record);
      if (auto made = cache::ensure_dir(tx.parent_path()); !made) return core::err(made.error());
      if (auto wrote = cache::atomic_write(tx, text, {.sync_folder = true}); !wrote) return core::err(wrote.error());
    }
  }
  Json record =
      build_record(project_id, media_id, out.sha, out.bytes, out.verdict, std::move(out.ran.tracks), core::now_ms());
  // Serialized before the disk is touched, so a record that cannot be turned into text leaves the
  // stored one alone.
  auto text = record_text(record);
  if (!text) return core::err(std::string("facts serialize: the record nests too deep or is not UTF-8"));
  if (place.has_parent_path()) {
    if (auto made = cache::ensure_dir(place.parent_path()); !made) return core::err(made.error());
  }
  {
    // The turn is held for the write alone and is over before the launcher is called.
    auto turn = merge_turn();
    if (auto wrote = cache::atomic_write(place, *text, {.sync_folder = true}); !wrote) return core::err(wrote.error());
  }
  // Comes after the write because the launcher is given the record's path and needs the new record
  // there.
  if (s.launch) s.launch(place, written_flags(record));
  return std::variant<Json, Cancelled>(summary(record, false));
}

}  // namespace

namespace {

// One analysis between its checks and its answer.
struct Analysis {
  AnalyzeSetting setting;
  std::string project_id;
  std::string media_id;
  std::string key;
  std::string url;
  bool force = false;
  std::uint64_t snapshot = 0;
  fs::path place;

  void launch(const FillFlags& flags) const {
    if (setting.launch) setting.launch(place, flags);
  }
  void emit(const Json& v) const {
    if (!setting.emit) return;
    // Progress is only a side channel: a standard exception from the receiver is dropped so that
    // it cannot fail the analysis.
    try {
      setting.emit(v);
    } catch (const std::exception&) {
    }
  }
};

using Answer = core::Result<Json>;
using Settle = core::Later<Answer>::Settle;

// On a blocking thread, holding the heavy-analysis lock.
Answer run_in_turn(const Analysis& a) {
  const auto current = still_current(a.snapshot);
  // A cancel that came while waiting for the lock ends here without events, because "start" has
  // not gone out yet.
  if (!current()) return cancelled_result();
  // The second look at the record: an analysis that held the lock before this one may have written
  // it in the meantime. The run is then skipped and only the fills are launched.
  if (auto stored = stored_answer(a.place, a.force)) {
    a.launch(stored->flags);
    return std::move(stored->answer);
  }
  const auto emit = [&a](const Json& v) { a.emit(v); };
  emit(event(a.media_id, "start"));
  ReadingGuard reading(a.place);
  std::string note;
  core::Result<std::variant<Json, Cancelled>> done = core::err(std::string());
  // A throw is turned into an ordinary failure here, not in on_blocking_pool, so that the "failed"
  // event still goes out after "start".
  try {
    done = run_started(a.setting, a.place, a.project_id, a.media_id, a.key, a.url, a.snapshot, emit, note);
  } catch (const std::exception& e) {
    done = core::err("analysis join error: " + std::string(e.what()));
  }
  if (!done) {
    // The page's progress always ends: a failure after "start" says so, with the sentence.
    Json failed = event(a.media_id, "failed");
    failed["note"] = note.empty() ? done.error() : note;
    emit(failed);
    return core::err(done.error());
  }
  if (std::holds_alternative<Cancelled>(*done)) {
    emit(event(a.media_id, "cancelled"));
    return cancelled_result();
  }
  Json answer = std::get<Json>(std::move(*done));
  Json finished = event(a.media_id, "done");
  finished["ok"] = true;
  finished["tracks"] = answer["tracks"];
  emit(finished);
  return answer;
}

// Runs `work` on the blocking pool and settles with what it answers; a throw is a failure.
void on_blocking_pool(Settle settle, std::function<Answer()> work) {
  core::runtime().spawn_blocking([settle = std::move(settle), work = std::move(work)] {
    try {
      settle(work());
    } catch (const std::exception& e) {
      settle(core::err("analysis join error: " + std::string(e.what())));
    } catch (...) {
      settle(core::err(std::string("analysis join error")));
    }
  });
}

// Its turn at the lock came: the run takes a blocking thread, and the lock passes on before the
// answer goes out.
void take_turn(std::shared_ptr<const Analysis> a, Settle settle, editor_transcript::FlightLock::Guard guard) {
  // std::function needs a callable that can be copied, so the moved-in guard is kept behind a
  // shared pointer.
  auto held = std::make_shared<editor_transcript::FlightLock::Guard>(std::move(guard));
  on_blocking_pool(std::move(settle), [a = std::move(a), held]() -> Answer {
    // Its destructor runs when this lambda returns, after the answer is made and before
    // on_blocking_pool settles with it, and also on a throw. Without it the guard would live as
    // long as the work function, past the settling.
    struct PassOn {
      std::shared_ptr<editor_transcript::FlightLock::Guard> held;
      ~PassOn() { held->release(); }
    } pass_on{held};
    return run_in_turn(*a);
  });
}

}  // namespace

core::Later<core::Result<Json>> analyze_later(AnalyzeSetting setting, std::string project_id, std::string media_id,
                                              std::string key, std::string url, bool force,
                                              const std::optional<Json>& view_ms) {
  if (!core::valid_id(project_id) || !core::valid_id(media_id)) {
    return core::Later<Answer>::ready(core::err(std::string(INVALID_IDS)));
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> view;
  // A JSON null counts as no view; any other value must pass check_view, or the request is refused
  // before anything is queued.
  if (view_ms && !view_ms->is_null()) {
    auto checked = check_view(*view_ms);
    if (!checked) return core::Later<Answer>::ready(core::err(checked.error()));
    view = *checked;
  }
  auto a = std::make_shared<Analysis>();
  a->setting = std::move(setting);
  a->project_id = std::move(project_id);
  a->media_id = std::move(media_id);
  a->key = std::move(key);
  a->url = std::move(url);
  a->force = force;
  // Taken at the request and not when the run begins, so that a cancel during the wait for the
  // lock still applies to this analysis.
  a->snapshot = generation_now();
  a->place = facts_path(a->setting.data, a->project_id, a->media_id);
  // Set before the lookup, so the wish is recorded even when the stored record answers.
  if (view) set_wish(a->place, view->first, view->second);

  auto [later, settle] = core::Later<Answer>::make();
  std::shared_ptr<const Analysis> shared = std::move(a);
  // A current stored record answers at once, even while another analysis holds the lock.
  // Otherwise the analysis queues for the lock holding no thread.
  core::runtime().spawn_blocking([shared, settle = settle] {
    try {
      if (auto stored = stored_answer(shared->place, shared->force)) {
        shared->launch(stored->flags);
        return settle(std::move(stored->answer));
      }
    } catch (const std::exception& e) {
      return settle(core::err("analysis join error: " + std::string(e.what())));
    }
    // The callback only hands the guard to take_turn, which moves the run to a blocking thread;
    // this task ends without waiting for the lock.
    editor_transcript::single_flight().acquire(
        [shared, settle](editor_transcript::FlightLock::Guard guard) { take_turn(shared, settle, std::move(guard)); });
  });
  // A structured binding is not moved implicitly on return, so the move is written out.
  return std::move(later);
}

core::Result<Json> analyze_in(const AnalyzeSetting& s, const std::string& project_id, const std::string& media_id,
                              const std::string& key, const std::string& url, bool force,
                              const std::optional<Json>& view_ms) {
  std::promise<Answer> answered;
  // The future must be taken first, because the promise is moved into the continuation below.
  // get() then blocks this thread until the analysis settles, refusals included.
  auto answer = answered.get_future();
  analyze_later(s, project_id, media_id, key, url, force, view_ms)
      .then([answered = std::make_shared<std::promise<Answer>>(std::move(answered))](Answer a) {
        answered->set_value(std::move(a));
      });
  return answer.get();
}

namespace {

bool ids_valid(const std::string& project_id, const std::string& media_id) {
  return core::valid_id(project_id) && core::valid_id(media_id);
}

}  // namespace

core::Later<core::Result<Json>> editor_analyze(platform::Webshell& shell, const core::Caller& caller,
                                               const std::string& project_id, const std::string& media_id,
                                               const std::string& key, const std::string& url,
                                               const std::optional<bool>& force, const std::optional<Json>& view_ms) {
  using Ready = core::Later<core::Result<Json>>;
  if (!ids_valid(project_id, media_id)) return Ready::ready(core::err(std::string(INVALID_IDS)));
  auto data = data_dir_for(caller);
  if (!data) return Ready::ready(core::err(data.error()));
  const auto app = runtime::AppDirs::current();
  AnalyzeSetting setting;
  setting.data = *data;
  // Called during the run, so a failing cache root becomes a failed analysis with its closing
  // event and not a refusal here.
  setting.cache_root = [] { return cache::cache_root(); };
  setting.resources = runtime::res_base_from(app.resource_dir);
  setting.speech_model = runtime::whisper_model(app, setting.resources);
  setting.ffprobe = runtime::resolve_tool("TRIMHALL_FFPROBE_BIN", "ffprobe");
  // The shell outlives every task of the runtime (the runtime stops before the shell goes).
  setting.emit = [shell = &shell](const Json& v) { shell->emit(native_events::PROGRESS_EVENT, v); };
  setting.launch = fill_launcher(shell, LaunchContext{project_id, media_id, key, url, generation_now()});
  setting.read_ahead = true;
  // `source` is left unset, which makes the run use the audio cache directly. An absent `force`
  // counts as false.
  return analyze_later(std::move(setting), project_id, media_id, key, url, force.value_or(false), view_ms);
}

core::Result<Json> editor_analyze_cancel(const core::Caller& caller) {
  if (auto data = data_dir_for(caller); !data) return core::err(data.error());
  // Takes no project or media id, so the cancel is not limited to one media.
  cancel_analyses();
  return Json(nullptr);
}

core::Result<Json> editor_analysis_get(const core::Caller& caller, const std::string& project_id,
                                       const std::string& media_id) {
  if (!ids_valid(project_id, media_id)) return core::err(std::string(INVALID_IDS));
  auto data = data_dir_for(caller);
  if (!data) return core::err(data.error());
  return analysis_get_in(*data, project_id, media_id);
}

}  // namespace marlow::facts
