/*
 * Completes the missing tracks of a stored facts record one fill at a time and reports each
 * outcome as a `Fill`. A fill first takes its (record, track) pair in a process-wide guard set,
 * then reads the record, stops early if the track is not needed, runs the analysis through the
 * functions in `FillTools`, and merges the resulting entry. The merge carries a `Fits` test built
 * from the record as it was read, so an answer computed from old data can be refused when the
 * stored record has moved on. The measured-facts and speakers fills compare the source's hash with
 * the record before running, and again after most failures, while the lexicon fill works from the
 * recorded words alone. The guard must be taken before the record is read, and it is held until
 * the fill returns.
 */
#include "facts/fills.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "analysis/analyzer_runs.hpp"
#include "analysis/perception_spine.hpp"
#include "analysis/speaker_gate.hpp"
#include "facts/facts_state.hpp"

namespace marlow::facts {

namespace fs = std::filesystem;
using core::Json;

// ---- the guard set --------------------------------------------------------------------------

namespace filling {
namespace {

// Shared by the whole process, so fills on different threads exclude each other; the functions
// below lock the mutex before they touch the pairs.
struct Set {
  std::mutex mutex;
  std::set<std::pair<fs::path, std::string>> pairs;  // paths compare part by part
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
Set& set() {
  static Set s;
  return s;
}

}  // namespace

// Paths are compared as written, not resolved on disk: "a//b" and "a/b" are the same pair, but two
// links to one record are two pairs and would not exclude each other.
bool enter(const fs::path& record, std::string_view track) {
  auto& s = set();
  std::lock_guard lock(s.mutex);
  // The lookup and the insertion are one step under the lock, so of two threads asking for the
  // same pair exactly one gets true.
  return s.pairs.emplace(record, std::string(track)).second;
}

// Nothing records who took a pair, so only its taker may give it back; a stray call would free a
// pair that another fill still relies on. Erasing an absent pair does nothing.
void leave(const fs::path& record, std::string_view track) {
  auto& s = set();
  std::lock_guard lock(s.mutex);
  s.pairs.erase({record, std::string(track)});
}

// The answer can be out of date as soon as the lock is released. To claim a pair, use the result
// of `enter` instead of asking here first.
bool running(const fs::path& record, std::string_view track) {
  auto& s = set();
  std::lock_guard lock(s.mutex);
  return s.pairs.count({record, std::string(track)}) != 0;
}

}  // namespace filling

namespace one_fill {

std::optional<Running> Running::take(const fs::path& record, std::string_view track) {
  if (!filling::enter(record, track)) return std::nullopt;
  return Running(record, std::string(track));
}

// Clearing the source's `held_` passes the duty to release along with the pair. `take` itself
// moves a temporary into its optional, and without the exchange that temporary's destructor would
// free the pair at once.
Running::Running(Running&& other) noexcept
    : record_(std::move(other.record_)), track_(std::move(other.track_)), held_(std::exchange(other.held_, false)) {}

Running::~Running() {
  if (held_) filling::leave(record_, track_);
}

}  // namespace one_fill

// ---- tools ----------------------------------------------------------------------------------

FillTools real_fill_tools() {
  // `now` and `pause_step` are left at their defaults: the steady clock and steps of 250 ms.
  FillTools tools;
  tools.spine = [](const SpineContext& c, const std::vector<std::string>& names, const Sink& sink,
                   const perception_spine::RunOptions& options, const std::optional<std::string>& seed) {
    return perception_spine::analyze_blocking_seeded(c.resources, c.cache_root, c.speech_model, c.source, names, {},
                                                     false, sink, options, seed);
  };
  tools.source_sha = [](const fs::path& root, const fs::path& source) {
    return perception_spine::source_sha(root, source);
  };
  tools.speakers_paused = [] { return perception_spine::speakers_paused(); };
  tools.lexicon = [](const fs::path& resources, std::string_view words) {
    return perception_spine::lexicon_from_transcript(resources, words, [](const Json&) {});
  };
  return tools;
}

// Adapts the fills' spine function to the signature the track runs expect: the parameters argument
// is ignored and no seed is passed. The function is captured by copy, so the result may outlive
// `tools`.
Spine spine_of(const FillTools& tools) {
  return [spine = tools.spine](const SpineContext& c, const std::vector<std::string>& names,
                               const perception_spine::ParamsByAnalyzer&, const Sink& sink,
                               const perception_spine::RunOptions& options) {
    return spine(c, names, sink, options, std::nullopt);
  };
}

namespace {

// A null pointer or a value that is not a string counts as no match, so callers can pass a lookup
// result without testing it.
bool text_is(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

const Json* error_of(const Json& entry) { return member(entry, "error"); }

void discard(const Json&) {}

bool source_matches(const FillTools& tools, const FillPlace& place, const Json& record) {
  return source_is_recorded(tools, place.cache_root, place.source, record);
}

// Sleeps while an export holds the speaker gate and the work is still current.
void wait_out_export(const FillTools& tools, const std::function<bool()>& still_current) {
  while (tools.speakers_paused() && still_current()) std::this_thread::sleep_for(tools.pause_step);
}

// The tracks whose analyzers read the recorded shots; one of them in a run is enough for the seed
// to be passed to the whole call.
bool shots_seeded(std::string_view track) { return track == "motion_facts" || track == "sonoprobe"; }

// Has the fields the judging code reads from a spine entry, so a call that failed outright goes
// through the same branches as a track that failed.
Json failed_entry(std::string_view track, std::string_view error) {
  return Json{{"analyzer", std::string(track)}, {"error", std::string(error)}, {"status", "failed"}};
}

}  // namespace

// The state sits behind a shared pointer because `std::function` copies its target and a mutex
// cannot be copied; every copy of the test therefore shares one timer and one last answer. With
// the test made at 0 ms, a call at 400 ms does not ask the hold, one at 1000 ms does, one at 1700
// ms reuses that answer, and one at 2000 ms asks again.
std::function<bool()> held_back_test(std::function<bool()> still_current, std::function<Hold()> hold,
                                     std::function<SteadyClock::time_point()> now) {
  struct Memory {
    std::mutex mutex;
    SteadyClock::time_point last;
    bool held = false;
  };
  auto memory = std::make_shared<Memory>();
  memory->last = now();
  return [memory, still_current = std::move(still_current), hold = std::move(hold), now = std::move(now)] {
    // Asked on every call and outside the lock, so a cancelled run does not wait for the next hold
    // check.
    if (!still_current()) return false;
    std::lock_guard lock(memory->mutex);
    const auto t = now();
    if (t - memory->last >= std::chrono::seconds(1)) {
      memory->last = t;
      memory->held = hold().has_value();
    }
    return !memory->held;
  };
}

bool source_is_recorded(const FillTools& tools, const fs::path& cache_root, const std::optional<fs::path>& source,
                        const Json& record) {
  if (!source) return false;
  // Hashing reads the file whole: a FIFO or a device (or a link to one) would hold the fill, and
  // the turn every other fill waits for, for ever.
  struct stat st {};
  // `stat` follows links, so a link is judged by its target.
  if (::stat(source->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const Json* stored = member(record, "source_sha256");
  if (!stored || !stored->is_string()) return false;
  auto sha = tools.source_sha(cache_root, *source);
  return sha && sha->first == stored->get_ref<const std::string&>();
}

// Quitting is tested twice because exit may begin between the first test and the moment the stored
// record is examined; the second test refuses the entry there.
Fill merge_fill(const fs::path& path, std::string_view track, Json entry, Fits fits) {
  if (quitting()) return Fill::stopped();
  return merge_track(path, track, std::move(entry),
                     [fits = std::move(fits)](const Json& stored) { return !quitting() && fits(stored); });
}

Fill merge_partial_fill(const fs::path& path, Json entry, Fits fits) {
  if (quitting()) return Fill::stopped();
  return merge_partial(path, std::move(entry),
                       [fits = std::move(fits)](const Json& stored) { return !quitting() && fits(stored); });
}

// ---- measured facts -------------------------------------------------------------------------

Fill fill_facts(const FillPlace& place, std::string_view track, const std::function<bool()>& still_current,
                const std::function<Hold()>& hold, const FillTools& tools) {
  return fill_facts_together(place, {std::string(track)}, still_current, hold, tools).front().second;
}

// `out` starts with "nothing" for each track, and the steps below overwrite only the tracks they
// decide. Tracks leave in stages: unknown or already running, already recorded, nothing to read,
// and the rest share the spine call.
TrackFills fill_facts_together(const FillPlace& place, const std::vector<std::string>& tracks,
                               const std::function<bool()>& still_current, const std::function<Hold()>& hold,
                               const FillTools& tools) {
  TrackFills out;
  out.reserve(tracks.size());
  for (const auto& track : tracks) out.emplace_back(track, Fill::nothing());
  // The tracks this fill still works on: their place in `out` and their guard, held to the end.
  struct Due {
    std::size_t at;
    one_fill::Running guard;
  };
  std::vector<Due> due;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (std::find(MEASURED_TRACKS.begin(), MEASURED_TRACKS.end(), tracks[i]) == MEASURED_TRACKS.end()) continue;
    // A track named twice fails here the second time, since the first guard is still held, and its
    // second slot stays "nothing".
    if (auto guard = one_fill::Running::take(place.record, tracks[i])) due.push_back(Due{i, std::move(*guard)});
  }
  if (due.empty()) return out;
  // Read after the guards are taken. Read earlier, the record could miss an entry that another
  // fill merged just before giving up its pair, and the work would be done again.
  auto record = read_record(place.record);
  if (!record) return out;

  std::vector<Due> run;
  for (auto& d : due) {
    const std::string& track = tracks[d.at];
    if (!track_absent(*record, track)) continue;
    if (auto reason = nothing_to_read(*record, track)) {
      // A skipped entry needs no source, so it is settled before the source is required below.
      out[d.at].second = merge_fill(place.record, track, skipped(*reason), fits_facts(*record, track));
      continue;
    }
    run.push_back(std::move(d));
  }
  if (run.empty() || !place.source) return out;
  // Gives one outcome to the tracks still waiting to run; those already settled as skipped keep
  // theirs.
  const auto every = [&](const Fill& fill) {
    for (const auto& d : run) out[d.at].second = fill;
    return out;
  };
  if (!source_matches(tools, place, *record)) return every(Fill::changed());
  wait_out_export(tools, still_current);
  // The wait ends either when the export does or when the work is no longer current, so this must
  // be asked again.
  if (!still_current()) return every(Fill::stopped());
  // A hold leaves the tracks at "nothing" with no entry written, so they remain absent from the
  // record.
  if (hold()) return out;

  // One spine call for every track due: the picture tracks among them come from one decode.
  std::vector<std::string> names;
  bool seeded = false;
  for (const auto& d : run) {
    names.push_back(tracks[d.at]);
    seeded = seeded || shots_seeded(tracks[d.at]);
  }
  std::optional<std::string> seed;
  // Without a successful shots track there is no seed, and the analyzers run all the same.
  if (seeded && text_is(at(*record, {"tracks", "shots", "status"}), "ok")) {
    const Json* data = at(*record, {"tracks", "shots", "data"});
    seed = core::dump_compact(data ? *data : Json(nullptr));
  }
  perception_spine::RunOptions options;
  options.keep_going = held_back_test(still_current, hold, tools.now);
  options.wait_for_speakers = true;
  const SpineContext context{place.resources, place.cache_root, "", place.source->string()};
  auto doc = tools.spine(context, names, discard, options, seed);

  // Each track judged and merged on its own: one track's failure leaves the other's answer.
  std::optional<bool> still_recorded;  // the source check after the run, made once when needed
  for (auto& d : run) {
    const std::string& track = tracks[d.at];
    Fill& fill = out[d.at].second;
    // When the whole call failed, each track gets the unreadable-source error and so ends as
    // "changed" below, with nothing merged.
    Json entry = doc ? track_entry(*doc, track) : failed_entry(track, FACTS_UNREADABLE);
    const Json* error = error_of(entry);
    if (text_is(error, FACTS_STOPPED)) {
      // The run's test stops it for two reasons; if the work is still current, the stop is put
      // down to the hold.
      fill = still_current() ? Fill::nothing() : Fill::stopped();
      continue;
    }
    if (text_is(error, FACTS_UNREADABLE)) {
      fill = Fill::changed();
      continue;
    }
    if (text_is(member(entry, "status"), "failed")) {
      // A failure is worth recording only if it concerns the recorded file. The optional keeps the
      // first check's answer, so three failed tracks cost one check.
      if (!still_recorded) still_recorded = source_matches(tools, place, *record);
      if (!*still_recorded) {
        fill = Fill::changed();
        continue;
      }
    }
    fill = merge_fill(place.record, track, std::move(entry), fits_facts(*record, track));
  }
  return out;
}

// ---- speakers -------------------------------------------------------------------------------

std::optional<Json> speakers_track(const SpineContext& context, const Json& words,
                                   const std::function<bool()>& still_current, const Sink& sink,
                                   const FillTools& tools) {
  // Each pass makes one attempt, and the `break`s below leave only the switch, so the loop goes on
  // until an entry comes, the attempt is cancelled or the work is no longer current.
  const Spine spine = spine_of(tools);
  perception_spine::RunOptions options;
  options.keep_going = still_current;
  options.wait_for_speakers = true;
  while (still_current()) {
    auto attempt = speakers_try(context, words, options, sink, spine);
    if (auto* entry = std::get_if<Json>(&attempt)) return std::move(*entry);
    switch (std::get<Attempt>(attempt)) {
      case Attempt::Paused: wait_out_export(tools, still_current); break;
      case Attempt::Busy: std::this_thread::sleep_for(tools.pause_step); break;
      case Attempt::Cancelled: return std::nullopt;
    }
  }
  return std::nullopt;
}

Fill fill_speakers(const FillPlace& place, const std::function<bool()>& still_current, const FillTools& tools) {
  auto guard = one_fill::Running::take(place.record, "speakers");
  if (!guard) return Fill::nothing();
  auto record = read_record(place.record);
  if (!record || !track_absent(*record, "speakers")) return Fill::nothing();
  if (auto reason = no_audio_reason(*record)) {
    return merge_fill(place.record, "speakers", skipped(*reason), fits_speakers(*record));
  }
  if (!place.source) return Fill::nothing();
  if (!source_matches(tools, place, *record)) return Fill::changed();
  const SpineContext context{place.resources, place.cache_root, "", place.source->string()};
  auto entry = speakers_track(context, stored_words(*record), still_current, discard, tools);
  if (!entry) return Fill::stopped();
  if (text_is(error_of(*entry), SPEAKERS_UNREADABLE)) return Fill::changed();
  // Other failures are kept only if the source still matches; otherwise they would describe a
  // different file from the recorded one.
  if (text_is(member(*entry, "status"), "failed") && !source_matches(tools, place, *record)) return Fill::changed();
  return merge_fill(place.record, "speakers", std::move(*entry), fits_speakers(*record));
}

// ---- lexicon --------------------------------------------------------------------------------

Fill fill_lexicon(const fs::path& resources, const fs::path& path, const FillTools& tools) {
  auto guard = one_fill::Running::take(path, "lexicon");
  if (!guard) return Fill::nothing();
  auto record = read_record(path);
  if (!record) return Fill::nothing();
  // No words text ends the fill here, before the sidecar is started.
  auto words = lexicon_words(*record);
  if (!words) return Fill::nothing();

  auto answer = tools.lexicon(resources, *words);
  Json entry;
  if (!answer) {
    // Sidecar failures and unreadable answers are merged as failed entries too, so the record then
    // holds an entry for the track.
    entry = Json{{"analyzer", "lexicon"}, {"error", answer.error()}, {"status", "failed"}, {"version", "1"}};
  } else if (auto data = core::parse_json(answer->first, MAX_PAYLOAD_DEPTH); !data) {
    entry = Json{{"analyzer", "lexicon"},
                 {"error", "lexicon answer unreadable: " + data.error()},
                 {"status", "failed"},
                 {"version", "1"}};
  } else {
    entry = Json{{"analyzer", "lexicon"},
                 {"cached", false},
                 {"compute_ms", answer->second},
                 {"data", std::move(*data)},
                 {"params", {{"tx", perception_spine::transcript_address(*words)}}},
                 {"status", "ok"},
                 {"version", "1"}};
  }
  // The transcript is compared as the words text the run read, byte for byte; the source by its
  // hash text, a hash missing on both sides counting as the same.
  const Json* sha = member(*record, "source_sha256");
  const std::optional<Json> base_sha = sha ? std::optional<Json>(*sha) : std::nullopt;
  Fits fits = [base_sha, words = *words](const Json& stored) {
    const Json* now = member(stored, "source_sha256");
    // Presence is compared before the values: a hash on one side only refuses the merge, and `now`
    // is read only when it exists.
    if (static_cast<bool>(now) != base_sha.has_value() || (now && *now != *base_sha)) return false;
    auto stored_words = lexicon_words(stored);
    return stored_words && *stored_words == words;
  };
  return merge_fill(path, "lexicon", std::move(entry), std::move(fits));
}

}  // namespace marlow::facts
