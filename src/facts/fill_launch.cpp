#include "facts/fill_launch.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "analysis/analyzer_runs.hpp"
#include "cache/audio_cache.hpp"
#include "cache/cache.hpp"
#include "core/cores.hpp"
#include "core/runtime.hpp"
#include "facts/eyes_queue.hpp"
#include "facts/facts_state.hpp"
#include "runtime/resources.hpp"

namespace marlow::facts {

namespace fs = std::filesystem;
using core::Json;
using editor_transcript::FlightLock;

namespace facts_turn {
FlightLock& T() {
  static FlightLock lock;
  return lock;
}
}  // namespace facts_turn

namespace fill_turn {
FlightLock& T() {
  static FlightLock lock;
  return lock;
}
}  // namespace fill_turn

namespace lexicon_turn {
FlightLock& T() {
  static FlightLock lock;
  return lock;
}
}  // namespace lexicon_turn

namespace {

std::atomic<std::size_t> IN_FLIGHT{0};

// Counts one task from its launch until its last copy is gone, whichever way it ends.
using Flight = std::shared_ptr<void>;
Flight flight() {
  IN_FLIGHT.fetch_add(1, std::memory_order_acq_rel);
  return Flight(nullptr, [](void*) { IN_FLIGHT.fetch_sub(1, std::memory_order_acq_rel); });
}

using Setting = std::shared_ptr<const LaunchSetting>;
using Turn = std::shared_ptr<FlightLock::Guard>;

// A task's body may not unwind into the runtime's workers: an abnormal end is dropped.
template <typename F>
void quietly(F&& body) {
  try {
    body();
  } catch (const std::exception&) {
  } catch (...) {
  }
}

// The blocking half of a task: its fills on `lanes` blocking threads at most, each lane taking the
// next fill in order once its last one ended and announcing each track that fill answered for, in
// order, as soon as it ends; the turn goes back when the last lane ends.
using Job = std::function<TrackFills()>;
void fill_then_announce(Setting s, LaunchContext c, Turn turn, Flight f, std::vector<Job> jobs, unsigned lanes = 1) {
  struct Lanes {
    std::mutex mutex;
    std::deque<Job> left;
    std::size_t running = 0;
  };
  auto shared = std::make_shared<Lanes>();
  shared->left.assign(std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
  const std::size_t n = std::clamp<std::size_t>(lanes, 1, std::max<std::size_t>(1, shared->left.size()));
  shared->running = n;
  for (std::size_t i = 0; i < n; ++i) {
    core::runtime().spawn_blocking([s, c, turn, f, shared] {
      quietly([&] {
        for (;;) {
          Job job;
          {
            std::lock_guard lock(shared->mutex);
            if (shared->left.empty()) break;
            job = std::move(shared->left.front());
            shared->left.pop_front();
          }
          quietly([&] {
            const TrackFills outcomes = job();
            for (const auto& [track, outcome] : outcomes) {
              quietly([&] {
                if (s->announce) s->announce(outcome, c, track);
              });
            }
          });
        }
      });
      bool last = false;
      {
        std::lock_guard lock(shared->mutex);
        last = --shared->running == 0;
      }
      if (last) turn->release();
    });
  }
}

// A measured task's tracks cut into their fills, in order: the picture tracks due together one
// fill (one spine call, one decode of the file), every other track a fill of its own.
std::vector<std::vector<std::string>> measured_fills(const std::vector<std::string>& tracks) {
  std::vector<std::vector<std::string>> fills;
  std::optional<std::size_t> picture;  // the fill of the picture tracks, once there is one
  for (const auto& track : tracks) {
    const bool shared = perception_spine::shares_picture_decode(track);
    if (shared && picture) {
      fills[*picture].push_back(track);
      continue;
    }
    if (shared) picture = fills.size();
    fills.push_back({track});
  }
  return fills;
}

// One task under its turn for its tracks. `absent` says whether the record still lacks a track,
// `reason` whether the track reads nothing of the file (then no source is needed for it);
// `measured` cuts the tracks into measured fills run side by side, else they are one fill.
struct TrackRule {
  FlightLock* turn;
  std::vector<std::string> tracks;
  bool measured;
  std::function<bool(const Json&, const std::string&)> absent;
  std::function<std::optional<std::string>(const Json&, const std::string&)> reason;
  std::function<TrackFills(const LaunchSetting&, const FillPlace&, const std::vector<std::string>& tracks,
                           const std::function<bool()>&)>
      fill;
};

void start_task(Setting s, LaunchContext c, fs::path record, TrackRule rule) {
  auto f = flight();
  FlightLock& lock = *rule.turn;
  lock.acquire([s = std::move(s), c = std::move(c), record = std::move(record), rule = std::move(rule),
                f = std::move(f)](FlightLock::Guard guard) mutable {
    auto turn = std::make_shared<FlightLock::Guard>(std::move(guard));
    quietly([&] {
      auto stored = read_record(record);
      if (!stored) return;
      std::vector<std::string> absent;
      for (const auto& track : rule.tracks)
        if (rule.absent(*stored, track)) absent.push_back(track);
      if (absent.empty()) return;
      auto current = still_current(c.snapshot);
      if (!current()) return;
      auto root = s->cache_root ? s->cache_root() : core::Result<fs::path>(core::err(std::string("no cache root")));
      if (!root) return;
      FillPlace place{s->resources, *root, record, std::nullopt};
      const bool needs_source =
          std::any_of(absent.begin(), absent.end(), [&](const std::string& t) { return !rule.reason(*stored, t); });
      if (needs_source) {
        auto source = s->present_source ? s->present_source(*root, c.key, c.url) : std::nullopt;
        if (source) place.source = fs::path(*source);
      }
      // A track that reads the file goes only where the file is held here.
      std::vector<std::string> tracks;
      for (const auto& t : absent)
        if (place.source || rule.reason(*stored, t)) tracks.push_back(t);
      if (tracks.empty()) return;
      std::vector<Job> jobs;
      for (auto& part : rule.measured ? measured_fills(tracks) : std::vector<std::vector<std::string>>{tracks}) {
        jobs.emplace_back(
            [s, place, current, part = std::move(part), body = rule.fill] { return body(*s, place, part, current); });
      }
      const unsigned lanes = rule.measured && s->side_by_side ? s->side_by_side() : 1;
      fill_then_announce(s, c, turn, f, std::move(jobs), lanes);
    });
  });
}

}  // namespace

void launch_fills(const LaunchSetting& setting, const LaunchContext& context, const fs::path& record,
                  const FillFlags& flags) {
  auto s = std::make_shared<const LaunchSetting>(setting);
  if (flags[0]) {
    auto f = flight();
    lexicon_turn::T().acquire([s, c = context, record, f](FlightLock::Guard guard) mutable {
      auto turn = std::make_shared<FlightLock::Guard>(std::move(guard));
      std::vector<Job> fill{[s, record] {
        return TrackFills{{"lexicon", fill_lexicon(s->resources, record, s->tools)}};
      }};
      fill_then_announce(std::move(s), std::move(c), std::move(turn), std::move(f), std::move(fill));
    });
  }
  if (flags[1]) {
    start_task(s, context, record,
               TrackRule{&fill_turn::T(),
                         {"speakers"},
                         false,
                         [](const Json& r, const std::string& t) { return track_absent(r, t); },
                         [](const Json& r, const std::string&) { return no_audio_reason(r); },
                         [](const LaunchSetting& ls, const FillPlace& p, const std::vector<std::string>&,
                            const std::function<bool()>& current) {
                           return TrackFills{{"speakers", fill_speakers(p, current, ls.tools)}};
                         }});
  }
  if (flags[2] && s->queue_descriptions) quietly([&] { s->queue_descriptions(record, context); });
  // The order the measured fills start in: conform_facts first. The picture tracks due together
  // are one fill at the place of the first of them: one decode of the file serves them all, and
  // each is still judged, written and announced on its own, in this order.
  static constexpr std::pair<std::string_view, std::size_t> MEASURED[] = {
      {"conform_facts", 7}, {"pixelprobe", 3}, {"sonoprobe", 4}, {"picture_facts", 5}, {"motion_facts", 6}};
  std::vector<std::string> measured;
  for (const auto& [track, flag] : MEASURED)
    if (flags[flag]) measured.emplace_back(track);
  if (measured.empty()) return;
  start_task(s, context, record,
             TrackRule{&facts_turn::T(), std::move(measured), true,
                       [](const Json& r, const std::string& t) { return needs_facts(r, t); },
                       [](const Json& r, const std::string& t) { return nothing_to_read(r, t); },
                       [](const LaunchSetting& ls, const FillPlace& p, const std::vector<std::string>& due,
                          const std::function<bool()>& current) {
                         return fill_facts_together(p, due, current, ls.hold, ls.tools);
                       }});
}

unsigned measured_side_by_side(unsigned free_cores) { return std::max(1u, free_cores / 2); }

std::size_t fills_in_flight() { return IN_FLIGHT.load(std::memory_order_acquire) + reads_ahead(); }

LaunchSetting real_launch_setting(platform::Webshell& shell) {
  LaunchSetting s;
  s.announce = [&shell](const Fill& fill, const LaunchContext& c, std::string_view track) {
    announce_fill(shell, fill, c.project_id, c.media_id, track);
  };
  s.cache_root = [] { return cache::cache_root(); };
  s.resources = runtime::res_base_from(runtime::AppDirs::current().resource_dir);
  s.present_source = [](const fs::path& root, const std::string& key, const std::string& url) {
    return audio_cache::present_source_in(root, key, url);
  };
  s.hold = [] { return frame_describer::app_facts_hold(); };
  s.tools = real_fill_tools();
  s.side_by_side = [] { return measured_side_by_side(core::free_cores()); };
  auto queue = std::make_shared<const QueueSetting>(real_queue_setting(shell));
  s.queue_descriptions = [queue](const fs::path& record, const LaunchContext& c) {
    queue_descriptions(*queue, record, c);
  };
  return s;
}

std::function<void(const fs::path&, const FillFlags&)> fill_launcher(platform::Webshell& shell, LaunchContext context) {
  auto setting = std::make_shared<const LaunchSetting>(real_launch_setting(shell));
  return [setting, context = std::move(context)](const fs::path& record, const FillFlags& flags) {
    launch_fills(*setting, context, record, flags);
  };
}

}  // namespace marlow::facts
