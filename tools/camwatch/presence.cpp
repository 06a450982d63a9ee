/*
 * Plans sample times across a span of a media file, decodes a frame at each and turns what the
 * detectors say about it into one JSON answer. run_mode reads the flags and hands them to
 * run_presence, which cuts the span to the media and splits the times among threads, each with its
 * own grabber and engines. A thread passes its pictures through the engines and sample_of and
 * stores the results in the Board, which the threads share under its lock. The answer is built
 * after they have joined.
 */
#include "camwatch/presence.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "frame/media_input.hpp"
#include "picture/video_source.hpp"

namespace marlow::camwatch::presence {

// std::max would hand a NaN back, since comparing with it is false, so NaN is caught first.
double rate_of(double hz) { return std::isnan(hz) ? 0.1 : std::max(hz, 0.1); }

// A rate of 3 gives 333 ms; a rate of 30 gives 33, which is raised to STEP_MIN_MS.
std::int64_t step_of(double rate) {
  const double step = std::trunc(1000.0 / rate);
  // Casting a double outside the int64 range is undefined, so a huge or NaN step is turned away
  // before the cast.
  if (!(step < 9.0e18)) return std::numeric_limits<std::int64_t>::max();
  return std::max(static_cast<std::int64_t>(step), STEP_MIN_MS);
}

double width_of(std::optional<std::string> text) {
  const auto v = text ? frame::parse_c_number(*text) : std::nullopt;
  // std::clamp would let a NaN through, so it takes the default here.
  if (!v || std::isnan(*v)) return WIDTH_DEFAULT;
  return std::clamp(*v, 1.0, WIDTH_MAX);
}

std::optional<double> mask_cover(const picture::Mask& mask) {
  if (mask.width <= 0 || mask.height <= 0) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(mask.width) * mask.height;
  if (mask.bytes.size() < n) return std::nullopt;
  const auto at_least = std::count_if(mask.bytes.begin(), mask.bytes.begin() + static_cast<std::ptrdiff_t>(n),
                                      [](std::uint8_t b) { return b >= 128; });
  return static_cast<double>(at_least) / static_cast<double>(n);
}

Sample sample_of(std::int64_t k_ms, std::int64_t offset_ms, bool imaged, const std::optional<Reading>& reading) {
  const auto t = shifted_ms(k_ms, offset_ms);
  Sample s;
  s.imaged = imaged;
  // The row starts as the unread answer, seen 0 and cover -1, and both early returns leave it so.
  s.json = {{"t_ms", t}, {"seen", 0}, {"cover", -1}, {"people", 0}, {"p", core::Json::array()}};
  if (!imaged) return s;
  // Without a mask the frame was not read, whatever boxes were found.
  if (!reading || !reading->cover || !(*reading->cover >= 0)) {
    s.failed = true;
    return s;
  }
  // Without evidence of a person the boxes are dropped and cover becomes 0: the frame counts as
  // read and empty, not as failed.
  std::vector<picture::BodyBox> bodies =
      reading->person ? reading->bodies.value_or(std::vector<picture::BodyBox>{}) : std::vector<picture::BodyBox>{};
  // Tallest box first; boxes of equal height keep the detector's order.
  std::stable_sort(bodies.begin(), bodies.end(), [](const auto& a, const auto& b) { return a.h > b.h; });
  core::Json people = core::Json::array();
  // y is measured from the opposite edge in the answer: a box with y 0.5 and h 0.25 gets 1 - 0.75
  // = 0.25.
  for (const auto& b : bodies)
    people.push_back(
        {{"x", r4(b.x)}, {"y", r4(1.0 - (b.y + b.h))}, {"w", r4(b.w)}, {"h", r4(b.h)}, {"c", r4(b.confidence)}});
  s.json["seen"] = 1;
  s.json["cover"] = reading->person ? r4(*reading->cover) : 0.0;
  s.json["people"] = people.size();
  s.json["p"] = std::move(people);
  return s;
}

// The map is keyed by requested time, so samples come out in time order whichever thread finishes
// first. Each time must be answered once: a repeat would replace the sample yet raise the counters
// again.
void Board::answer(std::int64_t k_ms, Sample s) {
  std::lock_guard<std::mutex> hold(lock_);
  samples_[k_ms] = std::move(s.json);
  if (s.imaged) ++imaged_;
  if (s.failed) ++failed_;
  ++done_;
  const long pct = n_ ? static_cast<long>(done_ * 100 / n_) : 100;
  if (pct != last_pct_) {
    last_pct_ = pct;
    // This runs with the lock held, so reports come one at a time and progress_ must not call back
    // into this Board.
    progress_({{"phase", "frames"}, {"i", done_ > 0 ? done_ - 1 : 0}, {"n", n_}, {"pct", pct}});
  }
}

core::Result<core::Json> Board::answer_json(double hz) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (imaged_ >= 1 && imaged_ == failed_) return core::err(std::string(DETECTOR_FAILED));
  core::Json samples = core::Json::array();
  for (const auto& [k, s] : samples_) samples.push_back(s);
  const std::size_t count = samples.size();
  // With 10 samples, 8 imaged and 1 of those failed, 7 were read and 3 are unread.
  const std::size_t unread = count - (imaged_ - failed_);
  return core::Json{{"ok", true},         {"presence", true}, {"detector", DETECTOR_NAME}, {"hz", hz},
                    {"samples", samples}, {"count", count},   {"unread", unread}};
}

namespace {

class Engines final : public Detectors {
 public:
  Engines(std::unique_ptr<picture::PersonSegmenter> s, std::unique_ptr<picture::UpperBodyDetector> b,
          std::unique_ptr<picture::PersonEvidence> e)
      : segmenter_(std::move(s)), bodies_(std::move(b)), evidence_(std::move(e)) {}
  std::optional<Reading> read(const picture::Image& picture) override {
    if (!segmenter_ || !bodies_ || !evidence_) return std::nullopt;
    // All run on the frame, as one request; any failing fails the frame.
    auto boxes = bodies_->detect(picture);
    if (!boxes) return std::nullopt;
    const auto person = evidence_->seen(picture);
    if (!person) return std::nullopt;
    Reading r;
    r.bodies = std::move(boxes);
    r.person = *person;
    // A missing mask leaves cover empty, which sample_of counts as a failure even when boxes were
    // found.
    if (auto mask = segmenter_->segment(picture)) r.cover = mask_cover(*mask);
    return r;
  }

 private:
  std::unique_ptr<picture::PersonSegmenter> segmenter_;
  std::unique_ptr<picture::UpperBodyDetector> bodies_;
  std::unique_ptr<picture::PersonEvidence> evidence_;
};

}  // namespace

std::unique_ptr<Detectors> detectors_of(std::unique_ptr<picture::PersonSegmenter> segmenter,
                                        std::unique_ptr<picture::UpperBodyDetector> bodies,
                                        std::unique_ptr<picture::PersonEvidence> evidence) {
  return std::make_unique<Engines>(std::move(segmenter), std::move(bodies), std::move(evidence));
}

core::Json failure_answer(std::string_view error) { return {{"ok", false}, {"presence", true}, {"error", error}}; }

core::Result<core::Json, Failure> run_presence(const Options& o, std::optional<std::string> width_text,
                                               const DetectorsFactory& detectors, const frame::Frame& frame,
                                               unsigned workers) {
  if (auto why = frame::media_input_refusal(o.in)) return core::Err{Failure{*why}};
  auto probe = picture::FrameGrabber::open(o.in);
  if (!probe) {
    if (probe.error() == picture::OpenFailure::NoPicture) return core::Err{Failure{std::string(NO_VIDEO)}};
    return core::Err{Failure{std::string(NO_VIDEO) + " (" + std::string(picture::describe(probe.error())) + ")"}};
  }
  const double width = width_of(std::move(width_text));
  std::int64_t end = o.end;
  // A span far past the file would plan frames that can never be imaged: cut it to the media.
  const double d = probe->info().duration_s;
  if (d > 0 && std::isfinite(d) && d * 1000.0 < 9.0e18)
    end = std::max(o.start, std::min(end, static_cast<std::int64_t>(std::llround(d * 1000.0))));
  // The same before the file's start, on the span's own grid.
  const std::int64_t step = step_of(rate_of(o.hz));
  const auto times = sample_times(first_on_grid(o.start, step, -(step / 2)), end, step);

  Board board(times.size(), [&](const core::Json& p) { frame.progress(p); });
  workers = std::clamp<unsigned>(workers, 1, WORKERS_MAX);
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, times.size()));
  auto work = [&](unsigned w, std::optional<picture::FrameGrabber> grabber) {
    // Rounded up so that no time is left over: 5 times among 4 workers gives 2 each, ranges 0-1,
    // 2-3 and 4, and an empty one for the last, whose bounds std::min holds at 5.
    const std::size_t per = (times.size() + workers - 1) / workers;
    const std::size_t from = std::min(times.size(), w * per), to = std::min(times.size(), (w + 1) * per);
    // Called on the worker's own thread, so the factory must bear concurrent calls.
    std::unique_ptr<Detectors> engines = detectors();
    // If the file does not open again, this worker still answers its times, as frames without a
    // picture.
    if (!grabber) {
      auto g = picture::FrameGrabber::open(o.in);
      if (g) grabber.emplace(std::move(g.value()));
    }
    for (std::size_t i = from; i < to; ++i) {
      std::optional<picture::Frame> f;
      if (grabber) f = grabber->grab(static_cast<double>(times[i]) / 1000.0, picture::Fit::max_width(width));
      std::optional<Reading> reading;
      if (f && engines) reading = engines->read(f->image);
      board.answer(times[i], sample_of(times[i], o.offset, f.has_value(), reading));
    }
  };
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work, w, std::nullopt);
  // The calling thread takes the first share and reuses the grabber that probed the file; probe is
  // moved from after this.
  work(0, std::move(probe.value()));
  // The workers hold references to board, times and o, so they must end before the answer is read
  // or this function returns.
  for (auto& t : pool) t.join();

  auto answer = board.answer_json(o.hz);
  if (!answer) return core::Err{Failure{answer.error()}};
  return std::move(answer.value());
}

Outcome run_mode(const frame::Frame& frame, const DetectorsFactory& detectors, unsigned workers) {
  const auto o = read_flags(frame, true);
  if (!o) return {frame.failure(o.error()), frame::EXIT_FAILED};
  auto answer = run_presence(*o, frame.arg("width"), detectors, frame, workers);
  if (!answer) return {failure_answer(answer.error().error), frame::EXIT_FAILED};
  return {std::move(answer.value()), frame::EXIT_DONE};
}

}  // namespace marlow::camwatch::presence
