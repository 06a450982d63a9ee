#include "picture/grid_grabs.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace marlow::picture {
namespace {

// A grabber is told the coming times of its run this many at a time, and told again once half of
// them are taken: it may leave out every frame no planned time asks for, so the plan always
// reaches well beyond the frames the decoder has read ahead.
constexpr std::size_t PLAN_AHEAD = 256;
// Key frames looked up before the grabbing starts: past this many runs the rest of the grid is one.
constexpr std::size_t RUNS_MAX = 1u << 16;
// A run whose times are not counted within this many steps (a key frame claimed ages after the
// one before) goes on to the grid's end; its grabber stops where the track does.
constexpr std::int64_t WALK_MAX = 1 << 20;
// Runs cut and not yet handed back whole, per grabber.
constexpr std::size_t RUNS_AHEAD_PER_GRABBER = 2;
// The run being handed back grabs at most this many frames ahead of the caller.
constexpr std::size_t FRONT_AHEAD = 2;

struct Run {
  std::int64_t first = 0;   // the grid index of its first time
  double t_first = 0;       // that time
  std::int64_t count = -1;  // its times; -1: on to the grid's end
  std::deque<GridFrame> ready;
  bool done = false;  // every time of it grabbed, or the track's end found
};

std::size_t bytes_of(const GridFrame& g) { return g.frame ? g.frame->bytes() : 0; }

bool same_track(const VideoInfo& a, const VideoInfo& b) {
  const bool same_length = a.duration_s == b.duration_s || (std::isnan(a.duration_s) && std::isnan(b.duration_s));
  return same_length && a.width == b.width && a.height == b.height && a.orientation == b.orientation &&
         a.frame_rate == b.frame_rate;
}

}  // namespace

int grid_decoder_threads(std::size_t grabbers) {
  if (grabbers <= 1) return 0;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::max<std::size_t>(1, (cores + grabbers - 1) / grabbers));
}

struct GridGrabs::Shared {
  std::string path;
  Grid grid;
  std::size_t held_max = 0;
  int decoder_threads = 0;
  VideoInfo info;
  std::vector<double> bounds;  // the times that start runs (key frames), rising
  std::size_t next_bound = 0;

  std::mutex m;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Run>> runs;  // cut and not yet handed back whole, in grid order
  std::size_t runs_ahead = 1;
  std::int64_t cut_index = 0;  // the first time not yet in a run
  double cut_t = 0;
  bool all_cut = false;
  std::size_t cut_count = 0;
  std::size_t held = 0;   // bytes of the frames grabbed and not yet handed back
  std::size_t alive = 0;  // grabbers still serving
  bool stop = false;      // the caller is gone, or the track's end was handed back
  bool finished = false;
  std::exception_ptr failure;
  std::vector<std::thread> threads;
  std::optional<FrameGrabber> spare;  // the caller's grabber, for one that could not open its own
  std::size_t grabbers = 1;
  std::size_t settled = 0;  // grabbers that opened their own or took the spare, or have none

  // The next run, or nothing when the grid is cut whole (under m).
  std::unique_ptr<Run> cut() {
    if (all_cut || stop || !(cut_t < grid.end_s)) {
      all_cut = true;
      return nullptr;
    }
    auto run = std::make_unique<Run>();
    run->first = cut_index;
    run->t_first = cut_t;
    while (next_bound < bounds.size() && bounds[next_bound] <= cut_t) ++next_bound;
    if (next_bound == bounds.size()) {
      all_cut = true;
      return run;
    }
    const double bound = bounds[next_bound++];
    std::int64_t n = 0;
    double t = cut_t;
    for (; t < bound && t < grid.end_s && n < WALK_MAX; t += grid.step_s) ++n;
    if (t < bound && t < grid.end_s) {
      all_cut = true;
      return run;
    }
    run->count = n;
    cut_index += n;
    cut_t = t;
    if (!(cut_t < grid.end_s)) all_cut = true;
    return run;
  }

  // Grabs the run's times in order; false once told to stop.
  bool grab_run(FrameGrabber& g, Run& run) {
    const double step = grid.step_s;
    auto within = [&](std::int64_t k, double t) { return run.count < 0 ? t < grid.end_s : k < run.count; };
    std::int64_t planned_to = 0;
    double t = run.t_first;
    for (std::int64_t k = 0; within(k, t); ++k, t += step) {
      if (k + static_cast<std::int64_t>(PLAN_AHEAD / 2) >= planned_to) {
        std::vector<double> coming;
        double u = t;
        for (std::int64_t j = k; coming.size() < PLAN_AHEAD && within(j, u); ++j, u += step) coming.push_back(u);
        g.plan(coming);
        planned_to = k + static_cast<std::int64_t>(coming.size());
      }
      GridFrame out{run.first + k, t, g.grab_decoded(t), false};
      if (!out.frame) out.past_end = g.past_end();
      const bool last = out.past_end;
      const std::size_t bytes = bytes_of(out);
      {
        std::unique_lock hold(m);
        changed.wait(hold, [&] {
          if (stop) return true;
          if (runs.front().get() == &run) return run.ready.size() < FRONT_AHEAD;
          return held + bytes <= held_max;
        });
        if (stop) return false;
        held += bytes;
        run.ready.push_back(std::move(out));
        if (last) {
          run.done = true;
          all_cut = true;  // every later time is past the end too
        }
      }
      changed.notify_all();
      if (last) return true;
    }
    {
      std::lock_guard hold(m);
      run.done = true;
    }
    changed.notify_all();
    return true;
  }

  void serve(std::optional<FrameGrabber> given) {
    try {
      std::optional<FrameGrabber> g = std::move(given);
      if (!g) {
        auto opened = FrameGrabber::open(path, decoder_threads);
        if (opened && same_track(opened->info(), info)) g.emplace(std::move(opened.value()));
      }
      {
        std::lock_guard hold(m);
        if (!g) g = std::exchange(spare, std::nullopt);
        if (++settled == grabbers) spare.reset();  // every grabber has its own: no use keeping it
      }
      while (g) {
        Run* run = nullptr;
        {
          std::unique_lock hold(m);
          changed.wait(hold, [&] { return stop || all_cut || runs.size() < runs_ahead; });
          auto next = cut();
          if (!next) break;
          run = next.get();
          runs.push_back(std::move(next));
          ++cut_count;
        }
        changed.notify_all();
        if (!grab_run(*g, *run)) break;
      }
    } catch (...) {
      std::lock_guard hold(m);
      if (!failure) failure = std::current_exception();
    }
    {
      std::lock_guard hold(m);
      --alive;
    }
    changed.notify_all();
  }
};

GridGrabs::GridGrabs(const std::string& path, FrameGrabber first, const Grid& grid, std::size_t grabbers,
                     std::size_t held_bytes)
    : s_(std::make_unique<Shared>()) {
  Shared& s = *s_;
  s.path = path;
  s.grid = grid;
  s.held_max = held_bytes;
  s.decoder_threads = grid_decoder_threads(grabbers);
  s.info = first.info();
  s.cut_t = grid.first_s;
  grabbers = std::max<std::size_t>(grabbers, 1);
  s.runs_ahead = grabbers * RUNS_AHEAD_PER_GRABBER;
  // Each run holds at least GRID_RUN_TIMES times and ends before a key frame.
  if (grabbers > 1 && std::isfinite(grid.first_s) && grid.step_s > 0) {
    double from = grid.first_s;
    while (s.bounds.size() < RUNS_MAX) {
      const auto key = first.key_frame_after(from + static_cast<double>(GRID_RUN_TIMES - 1) * grid.step_s);
      if (!key || !(*key < grid.end_s) || (!s.bounds.empty() && !(*key > s.bounds.back()))) break;
      s.bounds.push_back(*key);
      from = *key;
    }
  }
  if (s.bounds.empty()) grabbers = 1;
  s.grabbers = s.alive = grabbers;
  s.threads.reserve(grabbers);
  try {
    if (grabbers == 1) {
      s.threads.emplace_back([&s, g = std::move(first)]() mutable { s.serve(std::move(g)); });
    } else {
      // Each opens a grabber whose decoder has its share of the cores; the caller's is kept for
      // one that cannot.
      s.spare.emplace(std::move(first));
      for (std::size_t i = 0; i < grabbers; ++i) s.threads.emplace_back([&s] { s.serve(std::nullopt); });
    }
  } catch (...) {
    stop();
    throw;
  }
}

GridGrabs::~GridGrabs() { stop(); }

void GridGrabs::stop() {
  {
    std::lock_guard hold(s_->m);
    s_->stop = true;
  }
  s_->changed.notify_all();
  for (auto& t : s_->threads)
    if (t.joinable()) t.join();
}

std::optional<GridFrame> GridGrabs::next() {
  Shared& s = *s_;
  std::unique_lock hold(s.m);
  for (;;) {
    if (s.failure) std::rethrow_exception(s.failure);
    if (s.finished) return std::nullopt;
    if (!s.runs.empty()) {
      Run& front = *s.runs.front();
      if (!front.ready.empty()) {
        GridFrame out = std::move(front.ready.front());
        front.ready.pop_front();
        s.held -= bytes_of(out);
        if (out.past_end) s.finished = s.stop = true;
        hold.unlock();
        s.changed.notify_all();
        return out;
      }
      if (front.done) {
        s.runs.pop_front();
        s.changed.notify_all();
        continue;
      }
    } else if (s.all_cut || s.alive == 0) {
      s.finished = true;
      return std::nullopt;
    }
    s.changed.wait(hold);
  }
}

std::size_t GridGrabs::runs() const {
  std::lock_guard hold(s_->m);
  return s_->cut_count;
}

}  // namespace marlow::picture
