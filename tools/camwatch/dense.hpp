// camwatch --dense: every frame of the span at the sampling rate, upright and scaled to a working
// width as full-range luma; one frame chosen per step; up to a few faces measured on each, with
// mouth and head motion against the frame chosen before. Chosen frames go in batches of a few to
// a small pool of workers: a batch's first frame gets a whole-frame face search, the others
// follow the faces of the frame before. Batches finish in any order; the tick index restores time
// order in the answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "camwatch/camwatch.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/frame.hpp"
#include "picture/face_tracker.hpp"

namespace marlow::camwatch::dense {

inline constexpr std::string_view NO_VIDEO_TRACK = "no video track";
inline constexpr std::string_view CANNOT_READ = "cannot read";
inline constexpr std::string_view DECODE_FAILED = "decode failed: ";

inline constexpr double WIDTH_DEFAULT = 960;
inline constexpr std::int64_t MAX_FACES_DEFAULT = 2, WORKERS_DEFAULT = 3, DETECT_EVERY_DEFAULT = 5;
// Bounds on what the command line may ask: a batch holds detect-every frames and up to `workers`
// batches are in flight, so their product bounds the frames held in memory.
inline constexpr std::int64_t MAX_FACES_MAX = 16, WORKERS_LIMIT = 8, DETECT_EVERY_MAX = 60;
// Faces whose landmarks were placed inside a given box are kept from this confidence up.
inline constexpr float KEEP_CONFIDENCE = 0.4f;
// A frame this close before its due time still counts as due (frames arrive about one per step).
inline constexpr double DUE_SLACK_MS = 16;

// ---- one frame ----

struct Tick {
  std::vector<std::uint8_t> luma;                 // width x height, rows from the top
  std::optional<std::vector<std::uint8_t>> prev;  // the luma of the frame chosen before
  std::int64_t t_ms = 0;                          // already less the offset
};

// A rectangle in pixels, origin top-left.
struct PixelBox {
  double x = 0, y = 0, w = 0, h = 0;
};

struct TickResult {
  core::Json record;
  std::vector<picture::FrameBox> track;  // size order; empty when no face was kept
};

// The faces of one tick, at most `limit` (tallest first), measured; `track` holds the boxes the
// frame before left, or nothing for a whole-frame search.
TickResult read_tick(const Tick& tick, int width, int height, int limit,
                     const std::optional<std::vector<picture::FrameBox>>& track, picture::FaceTracker& tracker);

// The box around every point of the regions, widened by padX of its width and padY of its
// height on each side; nothing without a point.
std::optional<PixelBox> landmark_box(const std::vector<const std::vector<picture::Point>*>& regions, double pad_x,
                                     double pad_y);
// The mean absolute difference of two luma planes inside the box (clipped to the frame), 0..1;
// -1 when less than 2 x 2 pixels of it lie inside.
double mean_abs_diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int width, int height,
                     const PixelBox& box);
// The luma as a grey picture; nothing when the sizes do not match.
std::optional<picture::Image> gray_buffer(const std::vector<std::uint8_t>& luma, int width, int height);

// ---- choosing frames ----

// Due times: a frame is chosen when it is not more than the slack before the due time; the due
// time then moves on by whole steps past it (a late frame can answer several steps).
class DueClock {
 public:
  DueClock(double start_ms, double step_ms) : due_(start_ms), step_(step_ms) {}
  bool choose(double t_ms);
  double due() const { return due_; }

 private:
  double due_, step_;
};

struct Settings {
  int max_faces = 2;
  int workers = 3;
  double width = WIDTH_DEFAULT;
  int detect_every = 5;
};
// The dense flags, each bounded; a width that is not a positive finite number gives the default.
Settings read_settings(const frame::Frame& frame);

struct OutSize {
  int width = 0, height = 0;
  bool operator==(const OutSize&) const = default;
};
// Never enlarged; both sides even (at least 2).
OutSize out_size(int display_w, int display_h, double width);

// ---- merging ----

// The tick records as batches deliver them, with the progress they make, under one lock.
class TickBoard {
 public:
  TickBoard(std::size_t total, std::function<void(const core::Json&)> progress)
      : total_(total), progress_(std::move(progress)) {}
  void merge(std::vector<std::pair<std::size_t, core::Json>> records);
  // Records 0 .. count-1 in index order (a missing one would be a defect: null).
  core::Json samples(std::size_t count) const;
  int face_frames() const;

 private:
  mutable std::mutex lock_;
  std::size_t total_;
  std::function<void(const core::Json&)> progress_;
  std::map<std::size_t, core::Json> results_;
  int face_frames_ = 0;
  std::size_t done_ = 0;
  long last_pct_ = -1;
};

struct Batch {
  std::size_t first = 0;
  std::vector<Tick> ticks;
};

// At most `workers` batches in flight: submit waits for a free slot, so decoded frames do not pile
// up ahead of the workers. Each worker owns one tracker, made on the worker's own thread (so the
// detectors are set up while the first frames decode); a worker whose tracker cannot be made
// drops its batches.
class BatchPool {
 public:
  using Work = std::function<void(Batch&, picture::FaceTracker&)>;
  BatchPool(int workers, const std::function<std::unique_ptr<picture::FaceTracker>()>& make, Work work);
  ~BatchPool();
  void submit(Batch batch);
  void wait();  // until every batch submitted is done; then the pool is closed

 private:
  void run();
  std::function<std::unique_ptr<picture::FaceTracker>()> make_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Batch> queue_;
  std::size_t in_flight_ = 0;
  std::size_t limit_;
  bool closing_ = false;
  Work work_;
  std::vector<std::thread> threads_;
};

// A batch: its ticks one after another, each following the faces of the one before.
std::vector<std::pair<std::size_t, core::Json>> read_batch(const Batch& batch, int width, int height, int limit,
                                                           picture::FaceTracker& tracker);

using TrackerFactory = std::function<std::unique_ptr<picture::FaceTracker>()>;
core::Result<core::Json> run_dense(const Options& o, const TrackerFactory& trackers, const frame::Frame& frame);

}  // namespace marlow::camwatch::dense
