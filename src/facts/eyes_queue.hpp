// The shot-descriptions queue: one job per media waiting for the local vision model, worked one at
// a time by the thread "descriptions". The media the page is looking at goes first, a busy, hot,
// exporting or unplugged machine holds the queue back, a waiting viewed media makes a running
// unviewed one yield, and a paused job goes back to the end. What comes back from the describer,
// partial results included, is merged into the facts record and each written "ok" announced.
// The queue is never saved: jobs queued at quit are lost, and the next analyze queues them again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "facts/editor_facts.hpp"
#include "facts/facts_state.hpp"
#include "facts/fill_launch.hpp"
#include "facts/fills.hpp"
#include "analysis/frame_describer.hpp"
#include "models/local_planner.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::facts {

// What the describer ends a run with; the track entry's "error".
inline constexpr std::string_view DESCRIPTIONS_PAUSED = "descriptions paused";
inline constexpr std::string_view DESCRIPTIONS_CANCELLED = "descriptions cancelled";
inline constexpr std::string_view DESCRIPTIONS_SOURCE_GONE = "descriptions: the source went away";
inline constexpr std::string_view DESCRIPTIONS_NO_MODEL = "descriptions: the model is unavailable";
inline constexpr std::string_view SHOTS_MISSING = "the shots did not come back";
inline constexpr std::string_view LENGTH_UNKNOWN = "the file's length is unknown";

struct EyesJob {
  std::filesystem::path record;
  std::function<bool()> still_current;
  // Answers a Fill, or none to be put back.
  std::function<std::optional<Fill>(const std::function<bool()>& yield)> work;
  std::function<void(const Fill&)> done;
};

class EyesQueue {
 public:
  using Test = std::function<bool(const std::filesystem::path& record)>;

  // Appends the job unless a job of the same record is queued or running. True when appended.
  bool push(EyesJob job);
  // One pass: drops jobs no longer current, picks (wished and not held, else not held), works it.
  // True when a job was taken.
  bool work_once(const Test& wished, const Test& held);
  // The thread "descriptions", started once per queue; it never ends.
  void start_worker(Test wished, Test held);

  std::size_t queued() const;
  bool running() const;

  // The pause after a job was put back, and the idle sleep of the worker.
  std::chrono::milliseconds put_back_pause{200};
  std::chrono::milliseconds idle_pause{1000};

 private:
  mutable std::mutex jobs_mu_;
  std::deque<EyesJob> jobs_;
  mutable std::mutex running_mu_;  // taken alone, or inside jobs_mu_, never the other way
  std::optional<std::filesystem::path> running_;
  std::once_flag worker_;
};

namespace eyes_queue {
// The process's queue, made on first use and never destroyed.
EyesQueue& Q();
}  // namespace eyes_queue

// The needs of one description job; the real ones read this machine.
struct DescribeTools {
  FillTools fill;
  // The source's length when the record has none.
  std::function<std::optional<std::int64_t>(const std::filesystem::path& source)> probe_duration;
  // The machine's hold for a media that is (or is not) wished: export, thermal, model, power.
  std::function<Hold(bool wished)> machine_hold;
  // The model server's reaper and manager, made once.
  std::function<local_planner::Manager*()> server;
  // The describer the spine runs; the program's is frame_describer::EyesContext.
  std::function<std::shared_ptr<const frame_describer::Context>(frame_describer::Eyes eyes, std::string shots)>
      describer;
  std::function<Wish(const std::filesystem::path& record)> wish = [](const std::filesystem::path& r) {
    return wish_for(r);
  };
};
DescribeTools real_describe_tools();

struct DescribeWork {
  std::filesystem::path resources;
  std::filesystem::path cache_root;
  std::filesystem::path record;
  std::optional<std::filesystem::path> source;
  std::optional<local_planner::Launch> launch;
  std::function<bool()> still_current;
  // Every Fill the work writes on the way (the partial results), for the page.
  std::function<void(const Fill&)> announce;
};

// One job's work: a Fill, or none when the describer paused.
std::optional<Fill> fill_descriptions_once(const DescribeWork& work, const DescribeTools& tools,
                                           const std::function<bool()>& yield);

// The records list of a descriptions entry; empty when there is none.
core::Json description_ids(const core::Json* entry);

// What holds model work back on this machine now. A machine without a battery is on mains; a
// power state that cannot be read counts as battery.
struct MachineNow {
  bool exporting = false;  // an export holds the model server off
  bool hot = false;
  bool model_busy = false;  // the reading model's warm-up runs, or a read is running
  bool on_ac = true;
  bool low_power = false;
};
MachineNow machine_now();
// The worker's held test: always while exporting, hot or the model is busy; otherwise only an
// unwished media on battery or in low power.
bool held_by(const MachineNow& m, bool wished);
// A running job's machine hold: export, thermal, model, then power for an unwished media.
Hold machine_hold_by(const MachineNow& m, bool wished);

// The worker's tests on this machine.
bool wished_now(const std::filesystem::path& record);
bool held_now(const std::filesystem::path& record);

// What queueing stands on.
struct QueueSetting {
  std::function<core::Result<std::filesystem::path>()> cache_root;
  std::filesystem::path resources;
  std::function<std::optional<local_planner::Launch>()> launch;
  std::function<std::optional<std::string>(const std::filesystem::path& root, const std::string& key,
                                           const std::string& url)>
      present_source;
  DescribeTools tools;
  std::function<void(const Fill&, const LaunchContext&, std::string_view track)> announce;
  EyesQueue* queue = nullptr;
  // Starts the queue's worker (once).
  std::function<void(EyesQueue&)> start;
};
QueueSetting real_queue_setting(platform::Webshell& shell);

// Queues the record's descriptions when it needs them and they can be made here; returns at once.
void queue_descriptions(const QueueSetting& setting, const std::filesystem::path& record, const LaunchContext& context);

}  // namespace marlow::facts
