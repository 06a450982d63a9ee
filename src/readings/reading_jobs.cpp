/*
 * Runs reading jobs in the background and answers for their state. The shared state is one
 * process-wide table of rows behind a mutex, keyed by project and file token. A start checks its
 * input, puts a row in, and queues for the heavy-analysis lock; once that is granted, the run
 * moves to a blocking worker and reports back into the row and to the page. One JobEnd object
 * travels along that path and settles the row at its end. Status reads a copy of the row plus the
 * stored reading, and cancel only raises a flag that the run looks at.
 */
#include "readings/reading_jobs.hpp"

#include <chrono>
#include <exception>
#include <system_error>

#include "account/crash_reports.hpp"
#include "core/ids.hpp"
#include "core/runtime.hpp"
#include "analysis/editor_transcript.hpp"
#include "readings/editor_reading.hpp"

namespace marlow::readings {
namespace {

using core::Json;
namespace fs = std::filesystem;

struct Registry {
  std::mutex mutex;
  std::map<Key, Job> rows;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives for the process: job tasks may outlast main's end
  return *r;
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Sets a row's fields under the registry lock; a key without a row is left alone.
template <typename F>
void update(const Key& key, F&& change) {
  // The lock is held while the change runs, so the change must not call jobs() or update() itself:
  // the mutex is not recursive.
  auto j = jobs();
  auto it = j.rows.find(key);
  if (it != j.rows.end()) change(it->second);
}

// Does nothing up to the threshold, then drops every ended row at once. Running rows stay, so the
// table can remain above the threshold.
void prune(std::map<Key, Job>& rows) {
  if (rows.size() <= PRUNE_ABOVE) return;
  std::erase_if(rows, [](const auto& row) { return !running(row.second.state); });
}

struct Sidecar {
  std::string_view file;
  std::vector<std::string_view> names;
};

// The file decides whether its names are offered, and the order here is the order in which
// measurements() lists them.
const std::vector<Sidecar>& sidecar_measurements() {
  static const std::vector<Sidecar> rows{
      {"conform_facts.mjs",
       {"stream_offsets", "real_frame_rate", "colour_tags", "channel_levels", "channel_silence", "channel_pick"}},
      {"shot_boundaries.mjs", {"shot_cuts"}},
      {"picture_facts.mjs", {"black_frames", "bars"}},
      {"motion_facts.mjs",
       {"frozen_frames", "duplicate_frames", "motion_energy", "camera_state", "camera_settles", "shake", "sharpness",
        "exposure_clipping", "dominant_colours", "flicker"}},
      {"sonoprobe", {"loudness", "dead_air", "hum", "clipping", "room_tone"}},
      // pixelprobe reads on-screen text and counts faces; this build has no scene classifier, so
      // picture labels are not promised.
      {"pixelprobe", {"on_screen_text", "face_count"}},
  };
  return rows;
}

// Exceptions stop here because events are also sent from JobEnd's destructor, where one escaping
// would end the process. A lost event costs little, as the row already holds the state.
void send(const Setting& setting, const Key& key, Json payload) {
  if (!setting.emit) return;
  try {
    setting.emit(event_of(key, std::move(payload)));
  } catch (...) {
  }
}

// One started job from its lock wait to its last event. Whatever way it ends (an answer, an
// exception, or its turn or its run dropped unrun when the process winds down), the row is
// settled exactly once, and the heavy-analysis lock goes back with this object.
class JobEnd {
 public:
  JobEnd(std::shared_ptr<const Setting> setting, Key key) : setting_(std::move(setting)), key_(std::move(key)) {}
  JobEnd(const JobEnd&) = delete;
  JobEnd& operator=(const JobEnd&) = delete;
  ~JobEnd() {
    if (!settled_) failed(std::string(STOPPED_UNEXPECTEDLY));
  }

  void hold(editor_transcript::FlightLock::Guard guard) { guard_ = std::move(guard); }
  // While the run waits for the machine to rest, other heavy work may go first; the run queues
  // again (in asking order) before its next track.
  void give_back() { guard_.release(); }
  void take_again() {
    // Asking again while already holding the lock would wait on itself. Otherwise this blocks the
    // worker until its turn comes.
    if (!guard_.holds()) guard_ = editor_transcript::single_flight().lock();
  }
  void emit(Json payload) const { send(*setting_, key_, std::move(payload)); }

  void failed(const std::string& sentence) {
    // Set first, so that the destructor does not settle the row again.
    settled_ = true;
    update(key_, [&](Job& job) {
      job.state = "failed";
      job.error = sentence;
    });
    // The sentence stays in the row, where a status call finds it; the event says only that the
    // job failed.
    emit(Json{{"phase", "failed"}, {"ok", false}});
  }

  void cancelled() {
    settled_ = true;
    update(key_, [](Job& job) { job.state = "cancelled"; });
    emit(Json{{"phase", "cancelled"}});
  }

  // A failed outcome is looked at first, since only a successful one can be read for its cancelled
  // mark. The row is changed before the event goes out, so a status call prompted by the event
  // already sees "done".
  void finish(const RunAnswer& answer) {
    if (!answer.outcome) return failed(answer.outcome.error());
    const Outcome& outcome = *answer.outcome;
    if (outcome.cancelled) return cancelled();
    settled_ = true;
    Json tracks = track_states(outcome.document);
    update(key_, [](Job& job) {
      job.state = "done";
      job.track.reset();
      // The last progress report may have stopped short of the total, so the count is brought up
      // to it.
      job.i = job.n;
    });
    emit(Json{{"phase", "done"}, {"ok", true}, {"stored", outcome.stored}, {"tracks", std::move(tracks)}});
    if (!setting_->announce) return;
    for (const auto& [project, media] : answer.bound) {
      // Caught per pair, so that one failed announcement does not silence the rest.
      try {
        setting_->announce(project, media);
      } catch (...) {
      }
    }
  }

  const std::shared_ptr<const Setting>& setting() const { return setting_; }
  const Key& key() const { return key_; }

 private:
  std::shared_ptr<const Setting> setting_;
  Key key_;
  bool settled_ = false;
  // Last, so that the row is settled and its event sent before the lock passes on.
  editor_transcript::FlightLock::Guard guard_;
};

// The job pointer moves from here into the queued turn and then into the blocking task. Whichever
// of these is dropped unrun destroys the last owner, and that settles the row.
void run_job(std::shared_ptr<JobEnd> job, RunInput input, std::shared_ptr<std::atomic<bool>> cancel) {
  // Waits for the heavy-analysis lock as a queued turn, holding no worker.
  editor_transcript::single_flight().acquire(
      [job = std::move(job), input = std::move(input), cancel](editor_transcript::FlightLock::Guard guard) mutable {
        job->hold(std::move(guard));
        // The flag is looked at once here; the run looks at it through keep_going.
        if (cancel->load()) return job->cancelled();
        job->emit(Json{{"phase", "start"}});
        input.keep_going = [cancel] { return !cancel->load(); };
        // Takes the key and the setting by value, not the job, so that a progress callback does
        // not keep the job alive.
        input.progress = [key = job->key(), setting = job->setting()](const Json& report) {
          job_progress(key, report);
          send(*setting, key, report);
        };
        // Put in the row as soon as it is known, so that status and bind can find the reading by
        // it.
        input.hash_sink = [key = job->key()](const std::string& sha) {
          update(key, [&](Job& row) { row.source_sha256 = sha; });
        };
        // Weak in both lock callbacks: a copy of the input that outlives the run must not keep the
        // job, and with it the heavy-analysis lock, alive.
        input.yield_lock = [weak = std::weak_ptr<JobEnd>(job)] {
          if (auto j = weak.lock()) j->give_back();
        };
        input.regain_lock = [weak = std::weak_ptr<JobEnd>(job)] {
          if (auto j = weak.lock()) j->take_again();
        };
        // Moved out of the queued closure, which may outlive this call, so that the blocking task
        // becomes the only owner.
        auto owned = std::move(job);
        core::runtime().spawn_blocking([job = std::move(owned), input = std::move(input)] {
          try {
            if (!job->setting()->run) return job->failed(std::string(STOPPED_UNEXPECTEDLY));
            job->finish(job->setting()->run(input));
          } catch (...) {
            job->failed(std::string(STOPPED_UNEXPECTEDLY));
          }
        });
      });
}

}  // namespace

core::Result<fs::path> data_dir_for(const core::Caller& caller) {
  return crash_reports::gate(caller, {std::string(GATE_REFUSAL), std::string(NO_PLACE)});
}

core::Status check_ids(std::string_view project_id, std::optional<std::string_view> media_id) {
  if (!core::valid_id(project_id) || (media_id && !core::valid_id(*media_id)))
    return core::err(std::string(INVALID_IDS));
  return {};
}

// Takes exactly 32 hex digits in either case. A token of 31 digits, or one with a "g" in it, gets
// the same sentence as an unknown file.
core::Status check_token(std::string_view token) {
  if (token.size() != 32) return core::err(std::string(NO_SUCH_FILE));
  for (char c : token)
    if (!hex(c)) return core::err(std::string(NO_SUCH_FILE));
  return {};
}

// Pruning, restarting, binding and cancelling all rely on this list. A new state for a live job
// must be added here, or its row could be pruned and a second run started beside it.
bool running(std::string_view state) {
  return state == "queued" || state == "hashing" || state == "reading" || state == "held";
}

// The lock lives as long as the returned object, and the rows may be used only during that time.
// Keep it in a short scope, and do not call this again on the same thread while one is alive.
Jobs jobs() {
  Registry& r = registry();
  return Jobs{std::unique_lock(r.mutex), r.rows};
}

// Reads the job without locking, so the caller passes either a row under the lock or its own copy.
Json job_row(const Key& key, const Job& job, const Json* tracks) {
  Json row = Json::object();
  row["ok"] = true;
  row["projectId"] = key.project_id;
  row["token"] = key.token;
  row["state"] = job.state;
  row["track"] = optional_text(job.track);
  row["i"] = job.i;
  row["n"] = job.n;
  row["sourceSha256"] = optional_text(job.source_sha256);
  row["error"] = optional_text(job.error);
  row["tracks"] = tracks ? *tracks : Json(nullptr);
  return row;
}

// Turns a run's report into row fields. A report of phase "track" with track "shots", i 3 and n 13
// makes the row "reading" at 3 of 13; it is also what brings a "held" row back. Other phases leave
// the row as it was.
void job_progress(const Key& key, const Json& report) {
  if (!report.is_object()) return;
  auto phase = report.find("phase");
  if (phase == report.end() || !phase->is_string()) return;
  const auto& word = phase->get_ref<const std::string&>();
  update(key, [&](Job& job) {
    if (word == "track") {
      job.state = "reading";
      auto track = report.find("track");
      // A missing name clears the old one, while a missing count below keeps its old value.
      if (track != report.end() && track->is_string()) job.track = track->get<std::string>();
      else job.track.reset();
      auto i = report.find("i");
      // The number must be stored as unsigned: a count put into the report from a plain int is
      // signed JSON and is ignored here.
      if (i != report.end() && i->is_number_unsigned()) job.i = i->get<std::uint64_t>();
      auto n = report.find("n");
      if (n != report.end() && n->is_number_unsigned()) job.n = n->get<std::uint64_t>();
    } else if (word == "hashing") {
      job.state = "hashing";
    } else if (word == "held") {
      job.state = "held";
    }
  });
}

// The stage, token and project overwrite whatever the payload carried, while its own phase is
// kept. Notes and error texts are taken out, so they do not reach the page by this way.
Json event_of(const Key& key, Json payload) {
  if (!payload.is_object()) return payload;
  payload.erase("note");
  payload.erase("error");
  payload["stage"] = STAGE;
  payload["token"] = key.token;
  payload["project_id"] = key.project_id;
  if (!payload.contains("phase")) payload["phase"] = "progress";
  return payload;
}

Json measurements(const fs::path& resources) {
  Json names = Json::array({"preflight", "envelope", "onsets", "highlights"});
  for (const auto& row : sidecar_measurements()) {
    std::error_code ec;
    // With the error code form, a folder that cannot be looked at counts as a missing file instead
    // of throwing. If only shot_boundaries.mjs is there, the answer is the four fixed names plus
    // "shot_cuts".
    if (!fs::exists(resources / "sidecar" / row.file, ec)) continue;
    for (auto name : row.names) names.push_back(name);
  }
  return names;
}

core::Result<Json> start_in(std::shared_ptr<const Setting> setting, const std::string& project_id,
                            const std::string& token, bool force) {
  if (auto ids = check_ids(project_id); !ids) return core::err(ids.error());
  if (auto t = check_token(token); !t) return core::err(t.error());
  auto file = setting->resolve ? setting->resolve(project_id, token)
                               : core::Result<std::string>(core::err(std::string(NO_SUCH_FILE)));
  if (!file) return core::err(file.error());
  // Every folder is found before the row goes in, so that a running row always has its task.
  auto cache_root =
      setting->cache_root ? setting->cache_root() : core::Result<fs::path>(core::err(std::string(NO_PLACE)));
  if (!cache_root) return core::err(std::string(NO_PLACE));
  const Key key{project_id, token};
  Json row;
  std::shared_ptr<std::atomic<bool>> cancel;
  {
    // The look for a running row and the insert share one lock, so two starts at once cannot both
    // launch a run.
    auto j = jobs();
    auto it = j.rows.find(key);
    // A running job is answered as it stands, and force has no effect on it.
    if (it != j.rows.end() && running(it->second.state)) return job_row(key, it->second, nullptr);
    Job job;
    job.n = reading_tracks().size();
    // Copied before the prune, which may erase this very row and leave the iterator dangling. It
    // keeps media that asked to be bound during an earlier run.
    if (it != j.rows.end()) job.waiting_media = it->second.waiting_media;
    prune(j.rows);
    // The row and the run share this one flag, which is how a cancel reaches the run. It is taken,
    // like the answer, before the job is moved into the table.
    cancel = job.cancel;
    row = job_row(key, job, nullptr);
    j.rows.insert_or_assign(key, std::move(job));
  }
  RunInput input;
  input.project_id = project_id;
  input.token = token;
  input.file = *file;
  input.data = setting->data;
  input.resources = setting->resources;
  input.speech_model = setting->speech_model;
  input.cache_root = *cache_root;
  input.force = force;
  // Called after the registry lock is released, because the queued turn updates the row and would
  // deadlock if it were granted at once.
  run_job(std::make_shared<JobEnd>(setting, key), std::move(input), cancel);
  return row;
}

core::Result<Json> status_in(const Setting& setting, const std::string& project_id, const std::string& token) {
  if (auto ids = check_ids(project_id); !ids) return core::err(ids.error());
  if (auto t = check_token(token); !t) return core::err(t.error());
  const Key key{project_id, token};
  // A copy, so that the file reads below happen without the registry lock.
  std::optional<Job> row;
  {
    auto j = jobs();
    if (auto it = j.rows.find(key); it != j.rows.end()) row = it->second;
  }
  Json names = measurements(setting.resources);
  const Json features = Json::array({"local_reading", "motion_facts", "conform_facts"});
  if (!row) {
    return Json{{"ok", true},      {"projectId", project_id}, {"token", token},
                {"state", "none"}, {"measurements", names},   {"features", features}};
  }
  std::optional<Json> tracks;
  // Before hashing ends there is no hash and "tracks" stays null, as it does when no stored
  // reading can be read.
  if (row->source_sha256) {
    if (auto path = reading_path(setting.data, *row->source_sha256)) {
      if (auto doc = read_reading(*path)) tracks = track_states(*doc);
    }
  }
  Json answer = job_row(key, *row, tracks ? &*tracks : nullptr);
  answer["measurements"] = std::move(names);
  answer["features"] = features;
  return answer;
}

core::Result<Json> cancel_in(const std::string& project_id, const std::optional<std::string>& token) {
  if (auto ids = check_ids(project_id); !ids) return core::err(ids.error());
  if (token) {
    if (auto t = check_token(*token); !t) return core::err(t.error());
  }
  std::uint64_t stopped = 0;
  {
    auto j = jobs();
    for (auto& [key, job] : j.rows) {
      if (key.project_id != project_id || (token && key.token != *token) || !running(job.state)) continue;
      // Only asks: the state changes when the run sees the flag. Until then a second cancel counts
      // the same job again. Without a token, every running job of the project is asked.
      job.cancel->store(true);
      ++stopped;
    }
  }
  return Json{{"ok", true}, {"stopped", stopped}};
}

}  // namespace marlow::readings
