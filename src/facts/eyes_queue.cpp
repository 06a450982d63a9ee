/*
 * Works shot-description jobs one after another on a background worker and merges what they
 * produce into the facts records. queue_descriptions checks that a record needs descriptions,
 * gathers what the run needs and pushes a job. The worker takes jobs through work_once, which
 * calls fill_descriptions_once. That answers a Fill when the job is over, or none when the
 * describer paused, and none sends the job to the back of the queue. The worker's test before a
 * start and the running job's own hold rest on the same wish and machine readings.
 */
#include "facts/eyes_queue.hpp"

#include <exception>
#include <thread>

#include "analysis/analyzer_runs.hpp"
#include "analysis/read_prewarm.hpp"
#include "cache/audio_cache.hpp"
#include "cache/cache.hpp"
#include "core/runtime.hpp"
#include "facts/facts_state.hpp"
#include "av/ingest_preflight.hpp"
#include "models/local_model.hpp"
#include "runtime/resources.hpp"

namespace marlow::facts {

namespace fs = std::filesystem;
using core::Json;

// ---- the queue ------------------------------------------------------------------------------

bool EyesQueue::push(EyesJob job) {
  // The running record is copied and running_mu_ released before jobs_mu_ is taken. work_once
  // nests the two the other way round, so holding both here could deadlock.
  std::optional<fs::path> running;
  {
    std::lock_guard lock(running_mu_);
    running = running_;
  }
  std::lock_guard lock(jobs_mu_);
  if (running && *running == job.record) return false;
  for (const auto& queued : jobs_) {
    if (queued.record == job.record) return false;
  }
  jobs_.push_back(std::move(job));
  return true;
}

bool EyesQueue::work_once(const Test& wished, const Test& held) {
  EyesJob job;
  {
    std::lock_guard lock(jobs_mu_);
    // still_current, wished and held run while jobs_mu_ is locked, so none of them may call back
    // into this queue: the mutex is not recursive. A stale job is erased without its done being
    // called.
    std::erase_if(jobs_, [](const EyesJob& j) { return !j.still_current(); });
    auto pick = jobs_.end();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (wished(it->record) && !held(it->record)) {
        pick = it;
        break;
      }
    }
    // No wished job is free, so the oldest one that is not held is taken. With A unwished and B
    // wished queued in that order, B goes first; if B is held, A gets its turn here.
    if (pick == jobs_.end()) {
      for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (!held(it->record)) {
          pick = it;
          break;
        }
      }
    }
    if (pick == jobs_.end()) return false;
    job = std::move(*pick);
    jobs_.erase(pick);
    // Set before jobs_mu_ is released, so whoever sees the queue shrink finds the job running
    // until it has ended.
    std::lock_guard running(running_mu_);
    running_ = job.record;
  }
  // Fixed for the whole run: a job that began as wished does not yield, even if the page moves on.
  // One that began unwished yields once another queued record is wished, whether or not that
  // record is held.
  const bool was_wished = wished(job.record);
  const auto yield = [this, &job, was_wished, &wished] {
    if (was_wished) return false;
    std::lock_guard lock(jobs_mu_);
    for (const auto& queued : jobs_) {
      if (queued.record != job.record && wished(queued.record)) return true;
    }
    return false;
  };
  std::optional<Fill> outcome;
  try {
    // No queue lock is held here: yield takes jobs_mu_ itself, and push must stay possible during
    // a long run.
    outcome = job.work(yield);
  } catch (const std::exception&) {
    // A job that ends abnormally is dropped, as one that failed.
    outcome = Fill::nothing();
  }
  {
    std::lock_guard lock(running_mu_);
    running_.reset();
  }
  // Paused, not finished, so done is not called. The sleep keeps a job that is alone in the queue
  // from being restarted at once.
  if (!outcome) {
    {
      std::lock_guard lock(jobs_mu_);
      jobs_.push_back(std::move(job));
    }
    std::this_thread::sleep_for(put_back_pause);
    return true;
  }
  if (job.done) {
    try {
      job.done(*outcome);
    } catch (const std::exception&) {
    }
  }
  return true;
}

// Once the worker has started, later calls do nothing, so the tests given first stay in use. The
// loop sleeps only when quitting or when no job was taken; after a job it looks for the next one
// directly.
void EyesQueue::start_worker(Test wished, Test held) {
  std::call_once(worker_, [&] {
    core::runtime().spawn_thread("descriptions",
                                 [this, wished = std::move(wished), held = std::move(held)](std::stop_token stop) {
                                   while (!stop.stop_requested()) {
                                     // Once the exit hooks have begun nothing new starts, and the worker keeps off the
                                     // process's other state while it is torn down.
                                     if (quitting() || !work_once(wished, held))
                                       core::pause_unless_stopped(stop, idle_pause);
                                   }
                                 });
  });
}

// Counts waiting jobs; the one being worked has already left the deque.
std::size_t EyesQueue::queued() const {
  std::lock_guard lock(jobs_mu_);
  return jobs_.size();
}

bool EyesQueue::running() const {
  std::lock_guard lock(running_mu_);
  return running_.has_value();
}

namespace eyes_queue {
EyesQueue& Q() {
  // Leaked on purpose: the worker thread outlives every static destructor.
  static EyesQueue* q = new EyesQueue();
  return *q;
}
}  // namespace eyes_queue

// ---- this machine ---------------------------------------------------------------------------

MachineNow machine_now() {
  MachineNow now;
  now.exporting = local_planner::exporting();
  const auto m = frame_describer::machine();
  now.hot = m.hot;
  now.on_ac = m.on_ac;
  now.low_power = m.low_power;
  now.model_busy = read_prewarm::state().kind == read_prewarm::WarmState::Kind::Warming ||
                   perception_spine::READS.load(std::memory_order_acquire) > 0;
  return now;
}

bool held_by(const MachineNow& m, bool wished) {
  if (m.model_busy || m.exporting || m.hot) return true;
  return !wished && (!m.on_ac || m.low_power);
}

// Gives none exactly when held_by is false for the same arguments. Change the two together: a job
// that held_by lets through but this one holds could be started, paused and put back over and
// over. When several causes apply the first test names the hold, so exporting while hot reports
// Export.
Hold machine_hold_by(const MachineNow& m, bool wished) {
  if (m.exporting) return frame_describer::Hold::Export;
  if (m.hot) return frame_describer::Hold::Thermal;
  if (m.model_busy) return frame_describer::Hold::Model;
  if (m.on_ac && !m.low_power) return std::nullopt;
  if (wished) return std::nullopt;
  return frame_describer::Hold::Power;
}

bool wished_now(const fs::path& record) { return wish_for(record).wanted; }

// Reads the machine anew for each record asked about, and the worker asks while it holds the
// queue's lock, so a slow reading here delays push.
bool held_now(const fs::path& record) { return held_by(machine_now(), wished_now(record)); }

DescribeTools real_describe_tools() {
  DescribeTools tools;
  tools.fill = real_fill_tools();
  tools.probe_duration = [](const fs::path& source) -> std::optional<std::int64_t> {
    // A length of zero or less becomes none, which makes the run record the track as skipped.
    auto verdict = ingest_preflight::preflight_path(source, runtime::resolve_tool("TRIMHALL_FFPROBE_BIN", "ffprobe"));
    if (verdict.duration_ms && *verdict.duration_ms > 0) return verdict.duration_ms;
    return std::nullopt;
  };
  tools.machine_hold = [](bool wished) { return machine_hold_by(machine_now(), wished); };
  tools.server = [] {
    local_planner::serving();
    return &local_planner::global();
  };
  tools.describer = [](frame_describer::Eyes eyes,
                       std::string shots) -> std::shared_ptr<const frame_describer::Context> {
    return std::make_shared<frame_describer::EyesContext>(std::move(eyes), std::move(shots));
  };
  return tools;
}

// ---- one job's work -------------------------------------------------------------------------

Json description_ids(const Json* entry) {
  // A missing entry, one without data, such as a skipped one, and a records value that is no list
  // all give an empty array.
  const Json* records = entry ? at(*entry, {"data", "records"}) : nullptr;
  return records && records->is_array() ? *records : Json::array();
}

namespace {

bool text_is(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

std::optional<std::int64_t> positive_ms(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  // Unsigned values are tested before conversion: 9223372036854775808 is one past the signed
  // maximum and would turn negative. A float such as 1500.0 was already refused above.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u == 0 || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  const auto v = value->get<std::int64_t>();
  return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
}

bool source_matches(const DescribeWork& w, const DescribeTools& t, const Json& record) {
  return source_is_recorded(t.fill, w.cache_root, w.source, record);
}

Json params_json(const std::map<std::string, std::string>& params) {
  Json out = Json::object();
  for (const auto& [k, v] : params) out[k] = v;
  return out;
}

std::uint64_t ms_since(SteadyClock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::optional<Fill> fill_descriptions_once(const DescribeWork& w, const DescribeTools& t,
                                           const std::function<bool()>& yield) {
  local_planner::Manager* manager = w.launch && t.server ? t.server() : nullptr;
  // Held until this function returns. The record is read after it is taken, so the run starts from
  // what is stored at that point.
  auto guard = one_fill::Running::take(w.record, "descriptions");
  if (!guard) return Fill::nothing();
  auto record = read_record(w.record);
  if (!record || !needs_descriptions(*record)) return Fill::nothing();
  // Built from the record as first read, and used for every merge of this run, so a result is
  // judged against the state it was computed from.
  const Fits fits = fits_descriptions(*record);
  // The two skips below need neither model nor source and must stay above the launch check:
  // queue_descriptions queues such jobs without either.
  if (auto reason = no_picture_reason(*record)) return merge_fill(w.record, "descriptions", skipped(*reason), fits);
  if (!text_is(at(*record, {"tracks", "shots", "status"}), "ok")) {
    return merge_fill(w.record, "descriptions", skipped(std::string(SHOTS_MISSING)), fits);
  }
  if (!w.launch || !w.source) return Fill::nothing();
  if (!w.still_current()) return Fill::stopped();
  if (!source_matches(w, t, *record)) return Fill::changed();
  std::optional<std::int64_t> duration = positive_ms(member(*record, "duration_ms"));
  if (!duration && t.probe_duration) duration = t.probe_duration(*w.source);
  if (!duration) return merge_fill(w.record, "descriptions", skipped(std::string(LENGTH_UNKNOWN)), fits);
  const Json* shots_data = at(*record, {"tracks", "shots", "data"});
  const std::string shots = core::dump_compact(shots_data ? *shots_data : Json(nullptr));
  const auto started = SteadyClock::now();

  // The callbacks below capture this function's locals and arguments by reference, so the
  // describer must not call them after this function has returned.
  frame_describer::Eyes eyes;
  eyes.launch = *w.launch;
  eyes.manager = manager;
  eyes.duration_ms = *duration;
  // Asked anew on each call, so a record the page starts or stops looking at during the run
  // changes the power rule. A waiting wished record is tested before the machine.
  eyes.hold = [&]() -> Hold {
    if (yield()) return frame_describer::Hold::Queue;
    return t.machine_hold(t.wish(w.record).wanted);
  };
  eyes.view = [&]() { return t.wish(w.record).view; };
  const Json track_params = params_json(frame_describer::track_params(shots));
  eyes.publish = [&](const std::string& text) {
    // Parsed with the same depth limit as a final payload, so the record that will hold it still
    // reads back.
    auto data = core::parse_json(text, MAX_PAYLOAD_DEPTH);
    Json entry;
    if (!data) {
      entry = Json{{"analyzer", "descriptions"},
                   {"error", "descriptions answer unreadable: " + data.error()},
                   {"status", "failed"},
                   {"version", "1"}};
    } else {
      entry = Json{{"analyzer", "descriptions"},
                   {"cached", false},
                   {"compute_ms", ms_since(started)},
                   {"data", std::move(*data)},
                   {"params", track_params},
                   {"status", "ok"},
                   {"version", "1"}};
    }
    const Fill merged = merge_partial_fill(w.record, std::move(entry), fits);
    if (w.announce) w.announce(merged);
  };
  perception_spine::RunOptions options;
  options.keep_going = w.still_current;
  options.eyes = t.describer(std::move(eyes), shots);
  options.wait_for_speakers = true;
  const SpineContext context{w.resources, w.cache_root, "", w.source->string()};
  auto doc = t.fill.spine(
      context, {"descriptions"}, [](const Json&) {}, options, std::nullopt);
  if (!doc) return Fill::changed();
  Json entry = track_entry(*doc, "descriptions");

  const Json* error = member(entry, "error");
  // These endings are told apart by exact text, so the describer's wording and the constants must
  // match. Paused answers none, which puts the job back; the others end it without writing an
  // entry.
  if (text_is(error, DESCRIPTIONS_PAUSED)) return std::nullopt;
  if (text_is(error, DESCRIPTIONS_CANCELLED)) return Fill::stopped();
  if (text_is(error, DESCRIPTIONS_SOURCE_GONE)) return Fill::changed();
  if (text_is(error, DESCRIPTIONS_NO_MODEL)) return Fill::nothing();
  if (!text_is(member(entry, "status"), "failed")) {
    const Json* complete = at(entry, {"data", "complete"});
    // Only complete exactly true takes the full merge. A stored entry with complete false still
    // counts as needing descriptions, so a later analyze can carry on from it.
    if (complete && complete->is_boolean() && complete->get<bool>()) {
      return merge_fill(w.record, "descriptions", std::move(entry), fits);
    }
    return merge_partial_fill(w.record, std::move(entry), fits);
  }
  // The source is checked again because a failure met on a replaced file says nothing about the
  // recorded one.
  if (!source_matches(w, t, *record)) return Fill::changed();
  auto again = read_record(w.record);
  // The failure is written only when no described records would be lost. A stored failure no
  // longer counts as needing descriptions, while a kept incomplete entry does.
  if (!again || description_ids(at(*again, {"tracks", "descriptions"})).empty()) {
    return merge_fill(w.record, "descriptions", std::move(entry), fits);
  }
  // Earlier partial results stay; the next analyze queues the media again.
  return Fill::nothing();
}

// ---- queueing -------------------------------------------------------------------------------

void queue_descriptions(const QueueSetting& s, const fs::path& path, const LaunchContext& c) {
  auto record = read_record(path);
  if (!record || !needs_descriptions(*record)) return;
  auto still = still_current(c.snapshot);
  if (!still()) return;
  auto root = s.cache_root ? s.cache_root() : core::Result<fs::path>(core::err(std::string("no cache root")));
  if (!root) return;
  DescribeWork work;
  work.resources = s.resources;
  work.cache_root = *root;
  work.record = path;
  work.still_current = still;
  // True when the run will just write a skipped entry, so a machine without the model can still
  // settle the track.
  const bool only_skips =
      no_picture_reason(*record).has_value() || !text_is(at(*record, {"tracks", "shots", "status"}), "ok");
  if (!only_skips) {
    auto launch = s.launch ? s.launch() : std::nullopt;
    if (!launch || !launch->projector) return;
    auto source = s.present_source ? s.present_source(*root, c.key, c.url) : std::nullopt;
    if (!source) return;
    work.launch = std::move(*launch);
    work.source = fs::path(*source);
  }
  if (!s.queue) return;
  if (s.start) s.start(*s.queue);
  // The context is copied because the job runs later, on the worker thread. Partial results reach
  // the page through work.announce and the final Fill through job.done, both by this one function.
  auto announce = [announce = s.announce, c](const Fill& fill) {
    if (announce) announce(fill, c, "descriptions");
  };
  work.announce = announce;
  EyesJob job;
  job.record = path;
  job.still_current = still;
  job.work = [work = std::move(work), tools = s.tools](const std::function<bool()>& yield) {
    return fill_descriptions_once(work, tools, yield);
  };
  job.done = announce;
  s.queue->push(std::move(job));
}

QueueSetting real_queue_setting(platform::Webshell& shell) {
  QueueSetting s;
  s.cache_root = [] { return cache::cache_root(); };
  s.resources = runtime::res_base_from(runtime::AppDirs::current().resource_dir);
  s.launch = []() -> std::optional<local_planner::Launch> {
    auto launch = local_model::launch_here();
    if (!launch) return std::nullopt;
    return std::move(*launch);
  };
  s.present_source = [](const fs::path& root, const std::string& key, const std::string& url) {
    return audio_cache::present_source_in(root, key, url);
  };
  s.tools = real_describe_tools();
  // Queued jobs carry a copy of this callback, so the shell must outlive them; the queue itself is
  // never destroyed.
  s.announce = [&shell](const Fill& fill, const LaunchContext& c, std::string_view track) {
    announce_fill(shell, fill, c.project_id, c.media_id, track);
  };
  s.queue = &eyes_queue::Q();
  s.start = [](EyesQueue& q) { q.start_worker(wished_now, held_now); };
  return s;
}

}  // namespace marlow::facts
