/*
 * Decodes a span of video on the calling thread, picks frames at a fixed step and measures the
 * faces on them in worker threads, ending in one JSON answer. run_dense asks DueClock about each
 * decoded frame, packs the chosen ones into batches and submits them to BatchPool. Each worker
 * runs read_batch, which calls read_tick frame by frame and hands the boxes kept on one frame to
 * the next. The finished records meet in TickBoard, the state the workers share, keyed by tick
 * index. The pool must be waited on before the board is read, since batches finish in any order.
 */
#include "camwatch/dense.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "frame/media_input.hpp"
#include "picture/video_source.hpp"

namespace marlow::camwatch::dense {
namespace {

struct Extent {
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};
// Seeds the extent with the first point, so an empty list has to leave early. One point gives an
// extent of zero width and height.
std::optional<Extent> extent_of(const std::vector<picture::Point>& pts) {
  if (pts.empty()) return std::nullopt;
  Extent e{pts[0].x, pts[0].x, pts[0].y, pts[0].y};
  for (const auto& p : pts) {
    e.x0 = std::min(e.x0, p.x);
    e.x1 = std::max(e.x1, p.x);
    e.y0 = std::min(e.y0, p.y);
    e.y1 = std::max(e.y1, p.y);
  }
  return e;
}

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

// A measure over the box's size; 0 for a degenerate box (never NaN or infinite in an answer).
double over(double extent, double size) { return size > 0 && std::isfinite(extent / size) ? extent / size : 0.0; }

struct Measured {
  picture::FrameBox box;
  // The two motion fields start at -1, meaning not measured, because 0 is a real result: nothing
  // moved. The others fall back to 0.
  double open = 0, lip_h = 0, lip_w = 0, mm = -1, hm = -1, conf = 0, yaw = 0;
};

core::Json face_json(const Measured& f) {
  return {{"x", r4(f.box.x)}, {"y", r4(f.box.y)},  {"w", r4(f.box.w)},  {"h", r4(f.box.h)},
          {"o", r4(f.open)},  {"lh", r4(f.lip_h)}, {"lw", r4(f.lip_w)}, {"mm", r4(f.mm)},
          {"hm", r4(f.hm)},   {"c", r4(f.conf)},   {"yaw", r4(f.yaw)}};
}

// Casting a double outside the integer's range is undefined, so both ends are cut just inside it.
// The negated comparison sends NaN to the minimum.
std::int64_t clamp_to_int64(double v) {
  if (!(v > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
  if (!(v < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::optional<picture::Image> gray_buffer(const std::vector<std::uint8_t>& luma, int width, int height) {
  // The signs are tested first because a negative side would turn into a huge number as size_t.
  // Widening before the product keeps it from overflowing int.
  if (width <= 0 || height <= 0 || luma.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
    return std::nullopt;
  picture::Image img;
  img.width = width;
  img.height = height;
  img.format = picture::PixelFormat::Gray;
  img.bytes = luma;
  return img;
}

std::optional<PixelBox> landmark_box(const std::vector<const std::vector<picture::Point>*>& regions, double pad_x,
                                     double pad_y) {
  std::vector<picture::Point> all;
  for (const auto* r : regions)
    if (r) all.insert(all.end(), r->begin(), r->end());
  const auto e = extent_of(all);
  if (!e) return std::nullopt;
  // Lips 40 wide and 20 high with pads 0.25 and 0.6 give a box 60 by 44, starting 10 left of and
  // 12 above the points. A single point gives a box of zero size, which mean_abs_diff answers with
  // -1.
  const double bw = e->x1 - e->x0, bh = e->y1 - e->y0;
  return PixelBox{e->x0 - pad_x * bw, e->y0 - pad_y * bh, bw * (1 + 2 * pad_x), bh * (1 + 2 * pad_y)};
}

double mean_abs_diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int width, int height,
                     const PixelBox& box) {
  const std::size_t need = static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0));
  if (a.size() != need || b.size() != need) return -1;
  // Edges clamped to the frame first, then cut to whole pixels: a NaN edge clamps to nothing.
  auto edge = [](double v, int lo, int hi) {
    if (!(v >= lo)) return lo;
    if (!(v <= hi)) return hi;
    // Cutting toward zero makes the right and bottom edges exclusive: a box from 10.7 to 20.9
    // covers columns 10 to 19.
    return static_cast<int>(v);
  };
  const int left = edge(box.x, 0, width), right = edge(box.x + box.w, 0, width);
  const int top = edge(box.y, 0, height), bottom = edge(box.y + box.h, 0, height);
  if (right - left < 2 || bottom - top < 2) return -1;
  std::uint64_t sum = 0;
  for (int r = top; r < bottom; ++r) {
    const std::size_t row = static_cast<std::size_t>(r) * width;
    for (int c = left; c < right; ++c) sum += static_cast<std::uint64_t>(std::abs(int(a[row + c]) - int(b[row + c])));
  }
  const double n = static_cast<double>(right - left) * (bottom - top);
  // Dividing by the pixel count and then by 255 brings the result to 0..1: planes that differ by
  // 51 at every pixel give 0.2.
  return static_cast<double>(sum) / n / 255.0;
}

// Finds or follows the faces, drops weak ones, keeps the tallest and measures each against its own
// box. The result carries the record for the answer and the boxes that read_batch passes to the
// next tick.
TickResult read_tick(const Tick& tick, int width, int height, int limit,
                     const std::optional<std::vector<picture::FrameBox>>& track, picture::FaceTracker& tracker) {
  limit = std::max(limit, 1);
  std::vector<picture::TrackedFace> faces;
  // A detector that fails on a frame leaves the frame without faces; the run goes on.
  if (auto gray = gray_buffer(tick.luma, width, height)) {
    try {
      faces = tracker.track(*gray, track);
    } catch (const std::exception&) {
      faces.clear();
    }
  }
  if (track) {
    // Faces followed from the frame before stay only while their landmarks still hold.
    std::erase_if(faces,
                  [](const picture::TrackedFace& f) { return !f.marks || !(f.marks->confidence >= KEEP_CONFIDENCE); });
  }
  // Sorting has to come before the cut, so that the limit removes the smallest faces. The tallest
  // one then leads the list and supplies the record's openness and fsize.
  std::stable_sort(faces.begin(), faces.end(), [](const auto& a, const auto& b) { return a.box.h > b.box.h; });
  if (faces.size() > static_cast<std::size_t>(limit)) faces.resize(static_cast<std::size_t>(limit));

  TickResult out;
  std::vector<Measured> measured;
  const bool motion = tick.prev && tick.prev->size() == tick.luma.size();
  for (const auto& f : faces) {
    Measured m;
    m.box = f.box;
    picture::FrameBox follow = f.box;
    if (f.marks) {
      const auto& r = *f.marks;
      // Boxes are fractions of the frame while landmarks are in pixels, so the box is scaled
      // before dividing. An inner lip gap of 12 pixels in a box 240 pixels high gives an openness
      // of 0.05.
      const double box_w = f.box.w * width, box_h = f.box.h * height;
      if (r.inner_lips.size() >= 2) {
        // Two or more points guarantee an extent, so it is dereferenced without a test.
        const auto e = extent_of(r.inner_lips);
        m.open = over(e->y1 - e->y0, box_h);
      }
      if (r.outer_lips.size() >= 2) {
        const auto e = extent_of(r.outer_lips);
        m.lip_h = over(e->y1 - e->y0, box_h);
        m.lip_w = over(e->x1 - e->x0, box_w);
      }
      if (motion) {
        // The mouth and the eye and brow region are measured separately, so that movement of the
        // whole head can be told from movement of the lips.
        const auto mouth = landmark_box({&r.outer_lips}, 0.25, 0.6);
        m.mm = mouth ? mean_abs_diff(tick.luma, *tick.prev, width, height, *mouth) : -1;
        const auto head = landmark_box({&r.left_eye, &r.right_eye, &r.left_brow, &r.right_brow}, 0.1, 0.3);
        m.hm = head ? mean_abs_diff(tick.luma, *tick.prev, width, height, *head) : -1;
      }
      m.conf = std::isfinite(r.confidence) ? r.confidence : 0.0;
    }
    m.yaw = f.yaw && std::isfinite(*f.yaw) ? *f.yaw : 0.0;
    measured.push_back(m);
    out.track.push_back(follow);
  }

  // Points into the vector, so the record must be filled before the sort by x below; afterwards
  // the same address could hold another face.
  const Measured* first = measured.empty() ? nullptr : &measured.front();
  out.record = {{"t_ms", tick.t_ms},
                {"openness", first ? r4(first->open) : 0.0},
                {"face", measured.empty() ? 0 : 1},
                {"faces", measured.size()},
                {"fsize", first ? round3(first->box.h) : 0.0}};
  // The face list in the answer runs left to right, while out.track keeps its order by height.
  std::stable_sort(measured.begin(), measured.end(), [](const auto& a, const auto& b) { return a.box.x < b.box.x; });
  core::Json p = core::Json::array();
  for (const auto& m : measured) p.push_back(face_json(m));
  out.record["p"] = std::move(p);
  return out;
}

bool DueClock::choose(double t_ms) {
  if (t_ms + DUE_SLACK_MS < due_) return false;
  // Whole steps at once: a frame far past its due time does not loop once per step.
  if (due_ <= t_ms + DUE_SLACK_MS) {
    // With due 0, step 100 and slack 16, a frame at 350 gives floor(366 / 100) + 1 = 4 steps, so
    // the next due time is 400. A frame at 84 already answers a due time of 100 and moves it to
    // 200.
    const double behind = std::floor((t_ms + DUE_SLACK_MS - due_) / step_) + 1;
    due_ += behind * step_;
    while (due_ <= t_ms + DUE_SLACK_MS) due_ += step_;  // a rounding hair short
  }
  return true;
}

Settings read_settings(const frame::Frame& frame) {
  // A flag that is absent or does not parse gives the fallback; one that parses is clamped by the
  // caller, so 0 faces becomes 1 and 50 becomes 16.
  auto integer = [&](const char* name, std::int64_t fallback) {
    const auto v = frame.arg(name);
    return v ? parse_ms(*v).value_or(fallback) : fallback;
  };
  Settings s;
  s.max_faces = static_cast<int>(std::clamp<std::int64_t>(integer("max-faces", MAX_FACES_DEFAULT), 1, MAX_FACES_MAX));
  s.workers = static_cast<int>(std::clamp<std::int64_t>(integer("workers", WORKERS_DEFAULT), 1, WORKERS_LIMIT));
  s.detect_every =
      static_cast<int>(std::clamp<std::int64_t>(integer("detect-every", DETECT_EVERY_DEFAULT), 1, DETECT_EVERY_MAX));
  if (const auto w = frame.arg("width")) {
    const auto v = frame::parse_c_number(*w);
    // A width of zero, a negative one or NaN would give an empty or undefined frame size.
    s.width = v && std::isfinite(*v) && *v > 0 ? *v : WIDTH_DEFAULT;
  }
  return s;
}

OutSize out_size(int display_w, int display_h, double width) {
  const double dw = std::abs(static_cast<double>(display_w)), dh = std::abs(static_cast<double>(display_h));
  // The zero size returned here is what run_dense turns into its cannot-read error.
  if (!(dw > 0) || !(dh > 0)) return {};
  const double scale = std::min(width / dw, 1.0);
  // Rounds half the side and doubles it. For a width of 960, 1920 x 1080 becomes 960 x 540, and
  // 1080 x 1920 becomes 960 x 1706.
  auto even = [](double v) { return std::max(2, 2 * static_cast<int>(std::round(v / 2))); };
  return {even(dw * scale), even(dh * scale)};
}

void TickBoard::merge(std::vector<std::pair<std::size_t, core::Json>> records) {
  // The lock is held through the progress call, so reports go out one at a time and in order. The
  // callback must not call back into the board, as the mutex is not recursive.
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& [index, record] : records) {
    if (record.value("face", 0) == 1) ++face_frames_;
    results_[index] = std::move(record);
    ++done_;
  }
  const std::size_t total = std::max<std::size_t>(total_, 1);
  // The total is planned from the span and can differ from the ticks really chosen, hence the cap
  // at 100. With 5 of 40 done this gives 12, and a batch that leaves the whole percentage
  // unchanged reports nothing.
  const long pct = static_cast<long>(std::min<std::size_t>(100, done_ * 100 / total));
  if (pct != last_pct_) {
    last_pct_ = pct;
    progress_({{"phase", "frames"}, {"i", done_ > 0 ? done_ - 1 : 0}, {"n", total_}, {"pct", pct}});
  }
}

core::Json TickBoard::samples(std::size_t count) const {
  std::lock_guard<std::mutex> hold(lock_);
  core::Json out = core::Json::array();
  // Looks up each index rather than walking the map, so a batch dropped by a worker without a
  // tracker leaves nulls in place and later samples keep their positions.
  for (std::size_t i = 0; i < count; ++i) {
    const auto it = results_.find(i);
    out.push_back(it == results_.end() ? core::Json() : it->second);
  }
  return out;
}

int TickBoard::face_frames() const {
  std::lock_guard<std::mutex> hold(lock_);
  return face_frames_;
}

BatchPool::BatchPool(int workers, const std::function<std::unique_ptr<picture::FaceTracker>()>& make, Work work)
    : make_(make), limit_(static_cast<std::size_t>(std::max(workers, 1))), work_(std::move(work)) {
  // Threads start in the body, once every member they use has been initialised.
  for (std::size_t i = 0; i < limit_; ++i) threads_.emplace_back([this] { run(); });
}

// Joins the workers when run_dense is left by an exception, since destroying a joinable
// std::thread ends the program. After an explicit wait this second call finds nothing to join.
BatchPool::~BatchPool() { wait(); }

void BatchPool::submit(Batch batch) {
  std::unique_lock<std::mutex> hold(lock_);
  // in_flight_ counts queued and running batches together. Nothing may be submitted once wait has
  // closed the pool, because no worker would be left to take it.
  changed_.wait(hold, [&] { return in_flight_ < limit_; });
  ++in_flight_;
  queue_.push_back(std::move(batch));
  // Submitters and workers sleep on the same condition variable, so waking just one could wake a
  // thread that cannot proceed.
  changed_.notify_all();
}

void BatchPool::wait() {
  {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return in_flight_ == 0; });
    closing_ = true;
    changed_.notify_all();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void BatchPool::run() {
  std::unique_ptr<picture::FaceTracker> tracker;
  try {
    tracker = make_();
  } catch (const std::exception&) {
    tracker.reset();
  }
  for (;;) {
    Batch batch;
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [&] { return closing_ || !queue_.empty(); });
      // Reached with an empty queue only when the pool is closing; batches still queued are taken
      // first.
      if (queue_.empty()) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    // Work runs without the pool's lock, so batches proceed in parallel. A worker without a
    // tracker still takes batches and lowers the count below; otherwise submit and wait could
    // block for good.
    if (tracker) work_(batch, *tracker);
    std::lock_guard<std::mutex> hold(lock_);
    --in_flight_;
    changed_.notify_all();
  }
}

std::vector<std::pair<std::size_t, core::Json>> read_batch(const Batch& batch, int width, int height, int limit,
                                                           picture::FaceTracker& tracker) {
  std::vector<std::pair<std::size_t, core::Json>> out;
  std::optional<std::vector<picture::FrameBox>> track;
  for (std::size_t i = 0; i < batch.ticks.size(); ++i) {
    auto r = read_tick(batch.ticks[i], width, height, limit, track, tracker);
    out.emplace_back(batch.first + i, std::move(r.record));
    // An empty track becomes nullopt, which asks for a whole-frame search; an empty list would
    // instead mean following no boxes.
    track = r.track.empty() ? std::nullopt : std::optional(std::move(r.track));
  }
  return out;
}

core::Result<core::Json> run_dense(const Options& o, const TrackerFactory& trackers, const frame::Frame& frame) {
  if (auto why = frame::media_input_refusal(o.in)) return core::err(*why);
  auto opened = picture::SequentialReader::open(o.in);
  if (!opened) {
    if (opened.error() == picture::OpenFailure::NoPicture) return core::err(std::string(NO_VIDEO_TRACK));
    return core::err(std::string(CANNOT_READ));
  }
  picture::SequentialReader reader = std::move(opened.value());
  const Settings s = read_settings(frame);
  const OutSize size = out_size(reader.info().width, reader.info().height, s.width);
  if (size.width <= 0) return core::err(std::string(CANNOT_READ));

  // The span, cut to the track: an end far past the file plans nothing beyond it.
  const double start = static_cast<double>(o.start);
  double end = static_cast<double>(o.end);
  const double length_ms = reader.info().duration_s * 1000.0;
  if (std::isfinite(length_ms) && length_ms > 0) end = std::min(end, length_ms);
  const double from = std::max(start, 0.0);
  // Written as a negation so that a NaN bound also ends here, with an empty but successful answer.
  if (!(end > from))
    return core::Json{
        {"ok", true}, {"dense", true}, {"samples", core::Json::array()}, {"face_frames", 0}, {"count", 0}};

  const double rate = std::isnan(o.hz) ? 1.0 : std::max(o.hz, 1.0);
  const double step = 1000.0 / rate;
  // A span of 10 s at 5 per second has a step of 200 ms and plans 50 ticks. The figure only scales
  // the progress; the answer's count comes from the ticks actually chosen.
  const auto total =
      static_cast<std::size_t>(std::max(1.0, std::min(std::trunc((end - start) / step), double(SAMPLES_MAX))));

  // Declared before the pool so that it outlives the workers, whose callback refers to it.
  TickBoard board(total, [&](const core::Json& p) { frame.progress(p); });
  BatchPool pool(s.workers, trackers, [&](Batch& batch, picture::FaceTracker& tracker) {
    board.merge(read_batch(batch, size.width, size.height, s.max_faces, tracker));
  });

  DueClock clock(start, step);
  Batch batch;
  std::size_t ticks = 0, decoded = 0, pictures = 0;  // decoded: read in the span, also those left out
  double last_t = -1e9;
  std::optional<std::vector<std::uint8_t>> last_luma;
  reader.seek(from / 1000.0);
  // Only the frames the clock can choose are decoded: the others that no frame refers to are left
  // out by the reader, and still counted as read, where they fall in the span.
  reader.look_only_at((start - DUE_SLACK_MS) / 1000.0, step / 1000.0);
  std::vector<double> left_out;
  // Adds skipped frames to the decoded count as reading passes their times. Times later than the
  // current frame stay in left_out for a later call, and the span test matches the one in the loop
  // below.
  auto count_left_out = [&](double before_ms) {
    for (const double s : reader.take_left_out()) left_out.push_back(s * 1000.0);
    std::erase_if(left_out, [&](double t) {
      if (t == before_ms) return true;     // it came after all: decoded and counted as any other
      if (!(t < before_ms)) return false;  // after the frame at hand on screen: counted when the reading gets there
      if (!(t + DUE_SLACK_MS < from) && !(t > end)) ++decoded;
      return true;
    });
  };
  while (ticks < SAMPLES_MAX) {
    if (!reader.next()) {
      // Infinity lies after every finite time, so this settles all the times still held back.
      count_left_out(std::numeric_limits<double>::infinity());
      break;
    }
    const double t = reader.time() * 1000.0;
    // Comes before the end test, so that frames left out just before the end are counted even when
    // this one stops the loop.
    count_left_out(t);
    if (!std::isfinite(t)) continue;
    if (t + DUE_SLACK_MS < from) continue;  // before the span: the seek lands on the key frame before it
    if (t > end) break;
    ++decoded;
    ++pictures;
    if (!clock.choose(t)) continue;
    picture::Image img = reader.picture(picture::Fit::exact(size.width, size.height), picture::PixelFormat::Gray);
    // No tick index has been used yet, so a skipped picture leaves no gap in the numbering.
    if (img.width != size.width || img.height != size.height) continue;  // a frame that would not convert
    Tick tick;
    tick.luma = std::move(img.bytes);
    // Motion across a long gap would not compare with the rest, so the earlier plane is used only
    // within 2.5 steps: at a step of 100 ms, 240 passes and 250 does not. It carries over batch
    // borders, so a batch's first tick can have one too.
    if (last_luma && last_luma->size() == tick.luma.size() && t - last_t < 2.5 * step) tick.prev = std::move(last_luma);
    const auto offset = static_cast<double>(o.offset);
    tick.t_ms = clamp_to_int64(std::round(t) - offset);
    if (batch.ticks.empty()) batch.first = ticks;
    // Copied here because the tick, with its luma, is moved into the batch next.
    last_luma = tick.luma;
    last_t = t;
    batch.ticks.push_back(std::move(tick));
    ++ticks;
    if (batch.ticks.size() >= static_cast<std::size_t>(s.detect_every)) {
      pool.submit(std::move(batch));
      batch = Batch{};
    }
  }
  if (!batch.ticks.empty()) pool.submit(std::move(batch));
  // Every record must be merged before the board is read below, and the last batch may still be
  // running.
  pool.wait();
  if (reader.failed()) return core::err(std::string(DECODE_FAILED) + "a read error before the end of the file");
  // Tests pictures rather than decoded, which also counts frames the reader left out and so can be
  // above zero with no picture seen.
  if (pictures == 0) return core::err(std::string(NOTHING_DECODED));

  core::Json samples = board.samples(ticks);
  return core::Json{{"ok", true},
                    {"dense", true},
                    {"hz", o.hz},
                    {"width", size.width},
                    {"height", size.height},
                    {"decoded", decoded},
                    {"workers", s.workers},
                    {"detect_every", s.detect_every},
                    {"samples", std::move(samples)},
                    {"face_frames", board.face_frames()},
                    {"count", ticks}};
}

}  // namespace marlow::camwatch::dense
