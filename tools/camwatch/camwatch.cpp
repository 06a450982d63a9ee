#include "camwatch/camwatch.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <limits>
#include <thread>

#include "frame/media_input.hpp"
#include "picture/video_source.hpp"

namespace marlow::camwatch {

std::optional<std::int64_t> parse_ms(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

double r4(double x) { return std::round(x * 10000.0) / 10000.0; }

std::int64_t shifted_ms(std::int64_t t_ms, std::int64_t offset_ms) {
  const __int128 shifted = static_cast<__int128>(t_ms) - offset_ms;
  return static_cast<std::int64_t>(std::clamp<__int128>(shifted, std::numeric_limits<std::int64_t>::min(),
                                                        std::numeric_limits<std::int64_t>::max()));
}

core::Result<Options> read_flags(const frame::Frame& frame, bool any_rate) {
  Options o;
  const auto in = frame.arg("in");
  const auto start = frame.arg("start-ms");
  const auto end = frame.arg("end-ms");
  const auto s = start ? parse_ms(*start) : std::nullopt;
  const auto e = end ? parse_ms(*end) : std::nullopt;
  if (!in || !s || !e || *s >= *e) return core::err(std::string(USAGE));
  o.in = *in;
  o.start = *s;
  o.end = *e;
  if (const auto hz = frame.arg("hz")) {
    if (const auto v = frame::parse_c_number(*hz)) {
      if (!any_rate && (!std::isfinite(*v) || *v <= 0)) return core::err(std::string(BAD_RATE));
      o.hz = *v;
    }
  }
  if (const auto off = frame.arg("offset-ms")) o.offset = parse_ms(*off).value_or(0);
  return o;
}

std::int64_t step_ms(double hz) {
  const double step = std::trunc(1000.0 / hz);
  if (!(step < 9.0e18)) return std::numeric_limits<std::int64_t>::max();
  return std::max(static_cast<std::int64_t>(step), STEP_MIN_MS);
}

std::int64_t first_on_grid(std::int64_t start, std::int64_t step, std::int64_t floor) {
  if (start >= floor || step <= 0) return start;
  const __int128 steps = (static_cast<__int128>(floor) - start + step - 1) / step;
  const __int128 first = start + steps * step;
  return static_cast<std::int64_t>(std::min<__int128>(first, std::numeric_limits<std::int64_t>::max()));
}

std::vector<std::int64_t> sample_times(std::int64_t start, std::int64_t end, std::int64_t step, std::size_t cap) {
  std::vector<std::int64_t> times;
  std::int64_t tm = start;
  for (;;) {
    times.push_back(tm);
    if (times.size() >= cap || tm > end - step || tm > std::numeric_limits<std::int64_t>::max() - step) break;
    tm += step;
  }
  return times;
}

Sample measure(const std::vector<picture::FaceMarks>& faces, int frame_height) {
  Sample s;
  s.decoded = true;
  s.faces = static_cast<int>(std::min<std::size_t>(faces.size(), std::numeric_limits<int>::max()));
  s.face = faces.empty() ? 0 : 1;
  if (faces.empty() || frame_height <= 0) return s;
  const picture::FaceMarks* tallest = &faces.front();
  for (const auto& f : faces)
    if (f.box.bottom - f.box.top > tallest->box.bottom - tallest->box.top) tallest = &f;
  const double h = tallest->box.bottom - tallest->box.top;
  s.fsize = std::clamp(h / frame_height, 0.0, 1.0);
  if (h > 0 && tallest->points.size() > static_cast<std::size_t>(picture::INNER_LIPS_LAST)) {
    double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
    for (int i = picture::INNER_LIPS_FIRST; i <= picture::INNER_LIPS_LAST; ++i) {
      lo = std::min(lo, tallest->points[i].y);
      hi = std::max(hi, tallest->points[i].y);
    }
    s.openness = std::max(hi - lo, 0.0) / h;
  }
  return s;
}

namespace {

// Grabbed runs of samples waiting for a search: at most `room` of them, so the decoding never runs
// far ahead of the searches. `pop` waits for a run and gives nothing once the queue is closed and
// empty.
class Grabs {
 public:
  struct Run {
    std::size_t first = 0;                              // the index of its first sample
    std::vector<std::optional<picture::Image>> images;  // nothing where no frame was grabbed
  };
  explicit Grabs(std::size_t room) : room_(std::max<std::size_t>(room, 1)) {}
  void push(Run run) {
    std::unique_lock<std::mutex> hold(lock_);
    has_room_.wait(hold, [&] { return queue_.size() < room_; });
    queue_.push_back(std::move(run));
    has_run_.notify_one();
  }
  std::optional<Run> pop() {
    std::unique_lock<std::mutex> hold(lock_);
    has_run_.wait(hold, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    Run run = std::move(queue_.front());
    queue_.pop_front();
    has_room_.notify_one();
    return run;
  }
  void close() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    has_run_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable has_room_, has_run_;
  std::deque<Run> queue_;
  std::size_t room_;
  bool closed_ = false;
};

}  // namespace

void Board::answer(std::int64_t t_ms, const Sample& s) {
  std::lock_guard<std::mutex> hold(lock_);
  store_[t_ms] = s;
  if (s.face == 1) ++face_frames_;
  if (s.decoded) ++decoded_;
  ++done_;
  const long pct = n_ ? static_cast<long>(done_ * 100 / n_) : 100;
  if (pct != last_pct_) {
    last_pct_ = pct;
    progress_({{"phase", "frames"}, {"i", done_ > 0 ? done_ - 1 : 0}, {"n", n_}, {"pct", pct}});
  }
}

std::size_t Board::answered() const {
  std::lock_guard<std::mutex> hold(lock_);
  return done_;
}
std::size_t Board::decoded() const {
  std::lock_guard<std::mutex> hold(lock_);
  return decoded_;
}

core::Json Board::answer_json(std::int64_t offset) const {
  std::lock_guard<std::mutex> hold(lock_);
  core::Json samples = core::Json::array();
  for (const auto& [k, s] : store_) {
    const auto t = shifted_ms(k, offset);
    samples.push_back({{"t_ms", t},
                       {"openness", r4(s.openness)},
                       {"face", s.face},
                       {"faces", s.faces},
                       {"fsize", std::round(s.fsize * 1000.0) / 1000.0}});
  }
  const std::size_t count = samples.size();
  return {{"ok", true}, {"samples", std::move(samples)}, {"face_frames", face_frames_}, {"count", count}};
}

core::Result<core::Json> run_sampled(const Options& o, const FinderFactory& finders, const frame::Frame& frame,
                                     unsigned workers, picture::Fit grab, unsigned searchers) {
  if (auto why = frame::media_input_refusal(o.in)) return core::err(*why);
  auto probe = picture::FrameGrabber::open(o.in, GRABBER_THREADS);
  if (!probe && probe.error() == picture::OpenFailure::NoPicture) {
    // A file without a picture holds no face anywhere in the span asked: every sample of it is
    // zero, and the answer says so rather than failing.
    const std::int64_t step = step_ms(o.hz);
    const auto times = sample_times(first_on_grid(o.start, step, -(step / 2)), o.end, step);
    Board board(times.size(), [&](const core::Json& p) { frame.progress(p); });
    for (const auto t : times) board.answer(t, Sample{});
    return board.answer_json(o.offset);
  }
  if (!probe) return core::err(std::string(NO_PICTURE));
  std::int64_t end = o.end;
  const double d = probe->info().duration_s;
  if (d > 0 && std::isfinite(d) && d * 1000.0 < 9.0e18)
    end = std::min(end, static_cast<std::int64_t>(std::llround(d * 1000.0)));
  // Before the file's start there is no frame either (beyond the half step a grab rounds over): a
  // span reaching far back would otherwise read the first frame again for every sample up to the cap.
  const std::int64_t step = step_ms(o.hz);
  const auto times = sample_times(first_on_grid(o.start, step, -(step / 2)), end, step);

  Board board(times.size(), [&](const core::Json& p) {
    // Called under the board's lock: lines never interleave and the percentage never goes down.
    frame.progress(p);
  });
  workers = std::clamp<unsigned>(workers, 1, WORKERS_MAX);
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, times.size()));
  searchers = std::clamp<unsigned>(searchers == 0 ? workers : searchers, 1, SEARCHERS_MAX);
  searchers = static_cast<unsigned>(std::min<std::size_t>(searchers, times.size()));
  // Contiguous shares of whole search runs: each worker's grabber only ever moves forward, and
  // every run is grabbed whole by one grabber and searched whole by one searcher.
  auto share = [&](unsigned w) {
    const std::size_t runs = (times.size() + SEARCH_RUN - 1) / SEARCH_RUN;
    const std::size_t per = (runs + workers - 1) / workers * SEARCH_RUN;
    return std::pair<std::size_t, std::size_t>{std::min(times.size(), w * per), std::min(times.size(), (w + 1) * per)};
  };
  Grabs grabs(std::max<std::size_t>(1, SEARCH_AHEAD * searchers / SEARCH_RUN));
  auto grab_share = [&](unsigned w, std::optional<picture::FrameGrabber> grabber) {
    const auto [from, to] = share(w);
    if (!grabber) {
      auto g = picture::FrameGrabber::open(o.in, GRABBER_THREADS);
      if (g) grabber.emplace(std::move(g.value()));
    }
    if (grabber) {
      std::vector<double> planned;
      for (std::size_t i = from; i < to; ++i) planned.push_back(static_cast<double>(times[i]) / 1000.0);
      grabber->plan(planned);
    }
    for (std::size_t first = from; first < to; first += SEARCH_RUN) {
      Grabs::Run run{first, {}};
      for (std::size_t i = first; i < std::min(to, first + SEARCH_RUN); ++i) {
        std::optional<picture::Frame> f;
        if (grabber) f = grabber->grab(static_cast<double>(times[i]) / 1000.0, grab);
        run.images.push_back(f ? std::optional<picture::Image>(std::move(f->image)) : std::nullopt);
      }
      grabs.push(std::move(run));
    }
  };
  // A run's samples are searched in order by one searcher, each by the SEARCH_RUN rule: the first
  // gets the whole search; one after a sample with faces follows those faces, and gets the whole
  // search where one of them is lost; one after a sample without faces gets the cheap look, and
  // the whole search where that sees a face.
  auto search_run = [&](Grabs::Run& run, picture::LandmarkFinder* finder) {
    std::vector<picture::FaceMarks> before;
    for (std::size_t k = 0; k < run.images.size(); ++k) {
      const std::size_t i = run.first + k;
      if (!run.images[k] || !finder) {
        board.answer(times[i], Sample{});  // no frame (or no finder): zeros
        before.clear();
        continue;
      }
      const picture::Image image = std::move(*run.images[k]);
      run.images[k].reset();
      std::vector<picture::FaceMarks> faces;
      if (k == 0) {
        faces = finder->find(image);
      } else if (!before.empty()) {
        std::vector<picture::FaceBox> boxes;
        for (const auto& f : before) boxes.push_back(f.box);
        auto followed = finder->follow(image, boxes);
        faces = followed ? std::move(*followed) : finder->find(image);
      } else if (finder->sees_large_face(image)) {
        faces = finder->find(image);
      }
      board.answer(times[i], measure(faces, image.height));
      before = std::move(faces);
    }
  };
  // The searches run beside the decoding, each searcher with its own finder, made at its first
  // run; the board keys every answer by its time, so the order they finish in does not matter.
  auto search = [&] {
    std::unique_ptr<picture::LandmarkFinder> finder;
    bool made = false;
    while (auto run = grabs.pop()) {
      if (!made) {
        finder = finders();
        made = true;
      }
      search_run(*run, finder.get());
    }
  };
  std::vector<std::thread> searching, grabbing;
  for (unsigned k = 0; k < searchers; ++k) searching.emplace_back(search);
  for (unsigned w = 1; w < workers; ++w) grabbing.emplace_back(grab_share, w, std::nullopt);
  grab_share(0, std::move(probe.value()));
  for (auto& t : grabbing) t.join();
  grabs.close();
  for (auto& t : searching) t.join();

  if (board.decoded() == 0) return core::err(std::string(NOTHING_DECODED));
  return board.answer_json(o.offset);
}

core::Result<core::Json> run(const frame::Frame& frame, const FinderSource& source, const DenseRun& dense) {
  const auto o = read_flags(frame);
  if (!o) return core::err(o.error());
  // A place that holds no media is refused before any model is loaded (seconds for the landmarks).
  if (auto why = frame::media_input_refusal(o->in)) return core::err(*why);
  if (frame.flag("dense")) return dense ? dense(*o) : core::err(std::string(DENSE_UNAVAILABLE));
  auto finders = source();
  if (!finders) return core::err(finders.error());
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return run_sampled(*o, *finders, frame, std::min(cores, GRABBERS), picture::Fit::longest(DETECT_LONGEST), cores);
}

}  // namespace marlow::camwatch
