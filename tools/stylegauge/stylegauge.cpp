/*
 * Samples a video at a steady rate, measures its grade, captions and pacing, and builds the JSON
 * answer. run() decodes frames and pushes them to a pool of text readers, whose callback feeds
 * Grade and CaptionReader in frame order. With the full flag, one sequential decoding supplies
 * both the grids for analyze_joins() and the samples in its stretch, and the grabber fetches the
 * rest. The summaries are taken only once the pool has finished, with the number of pushed frames
 * as their divisor.
 */
#include "stylegauge/stylegauge.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "frame/media_input.hpp"
#include "picture/in_order.hpp"
#include "picture/video_source.hpp"
#include "stylegauge/captions.hpp"
#include "stylegauge/joins.hpp"

namespace marlow::stylegauge {
namespace {

constexpr double DEFAULT_HZ = 2;
constexpr double COARSE_CUT = 34;
// Sampled frames decoded ahead of their reading: enough to ride out a slow caption, few enough
// that a run holds at most a few megabytes of them.
constexpr std::size_t READ_AHEAD = 4;

// One sampled frame with its text lines, read off the decoding thread.
struct Sampled {
  picture::Image image;
  std::vector<picture::TextLine> lines;
};
using Readers = picture::InOrder<std::unique_ptr<picture::TextRecognizer>, Sampled>;

// Casting a double outside the int64 range is undefined, so such values saturate; the negated test
// also sends NaN to the maximum.
std::int64_t trunc_i64(double v) {
  if (!(v < 9.0e18)) return std::numeric_limits<std::int64_t>::max();
  if (!(v > -9.0e18)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(v));
}

}  // namespace

// A missing rate, or one that does not parse, falls back to the default; a number that is zero,
// negative or not finite is an error.
core::Result<double> rate_from(const std::optional<std::string>& text) {
  if (!text) return DEFAULT_HZ;
  const auto v = frame::parse_c_number(*text);
  if (!v) return DEFAULT_HZ;
  if (!std::isfinite(*v) || *v <= 0) return core::err(std::string(BAD_RATE));
  return *v;
}

std::int64_t step_ms(double hz) { return std::max(trunc_i64(1000.0 / hz), STEP_MIN_MS); }

// The end is exclusive: a step of 500 gives 0 and 500 for a 1 second video, and 0, 500, 1000 for
// 1.2 seconds.
std::vector<std::int64_t> sample_times(std::int64_t step, double dur_s) {
  std::vector<std::int64_t> times;
  const std::int64_t end = trunc_i64(std::floor(dur_s * 1000.0));
  for (std::int64_t t = 0; t < end && times.size() < SAMPLES_MAX; t += step) {
    times.push_back(t);
    // Stops before t += step could overflow, as with a saturated step.
    if (t > std::numeric_limits<std::int64_t>::max() - step) break;
  }
  return times;
}

// Frames must arrive in time order, since each raster is compared with the one before to count
// cuts. The first has none, and a raster of another size is not compared.
double Grade::add(const picture::Image& raster) {
  const std::size_t cells = static_cast<std::size_t>(raster.width) * raster.height;
  std::vector<double> luma(cells);
  double r = 0, g = 0, b = 0, l = 0;
  for (std::size_t i = 0; i < cells; ++i) {
    const auto* p = raster.bytes.data() + i * 4;
    const double hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
    // (200, 150, 100) gives 0.5; black counts as 0, which avoids dividing by zero.
    sat_sum_ += hi > 0 ? (hi - lo) / hi : 0.0;
    ++sat_count_;
    r += p[0];
    g += p[1];
    b += p[2];
    luma[i] = picture::luma(p);
    l += luma[i];
  }
  const double n = static_cast<double>(std::max<std::size_t>(cells, 1));
  rs_ += r / n;
  gs_ += g / n;
  bs_ += b / n;
  lumas_.push_back(l / n);
  if (!prev_.empty() && prev_.size() == luma.size()) {
    double d = 0;
    for (std::size_t i = 0; i < cells; ++i) d += std::abs(luma[i] - prev_[i]);
    if (d / n > COARSE_CUT) ++cuts_;
  }
  prev_ = std::move(luma);
  return l / n;
}

Grade::Result Grade::result(int frames) const {
  Result g;
  const double f = std::max(frames, 1);
  g.avg_r = rs_ / f;
  g.avg_g = gs_ / f;
  g.avg_b = bs_ / f;
  const double count = static_cast<double>(std::max<std::size_t>(lumas_.size(), 1));
  for (double v : lumas_) g.luma_mean += v;
  g.luma_mean /= count;
  // The spread of the frame means, not of the pixels within a frame: two samples at 100 and 140
  // give 20.
  double var = 0;
  for (double v : lumas_) var += (v - g.luma_mean) * (v - g.luma_mean);
  g.luma_std = std::sqrt(var / count);
  g.sat_mean = sat_sum_ / static_cast<double>(std::max<std::size_t>(sat_count_, 1));
  return g;
}

// hardware_concurrency() may return 0 when it cannot tell, which lands on one reader.
std::size_t reader_count() { return std::thread::hardware_concurrency() >= 4 ? READERS : 1; }

int saturation_byte(double sat_mean) { return static_cast<int>(std::trunc(std::clamp(sat_mean, 0.0, 1.0) * 255.0)); }

std::string grade_family(const Grade::Result& g) {
  // The first match wins, so a strongly red video with luma_std over 62 is still high_contrast.
  if (g.luma_std > 62) return "high_contrast";
  if (g.avg_r > g.avg_b + 16) return "warm";
  if (g.avg_b > g.avg_r + 14) return "cool";
  // Filmic: contrasty but muted, under 70 on the byte scale (about 27 % saturation).
  if (g.luma_std > 40 && saturation_byte(g.sat_mean) < 70) return "filmic";
  return "none";
}

int intensity(double cuts_per_min, double luma_std) {
  // 10 cuts a minute at luma_std 45 give 30 + 40 + 2 = 72; 25 cuts would pass 100 and are held
  // there.
  const double v = std::trunc(cuts_per_min * 3 + 40 + (luma_std - 40) * 0.4);
  return static_cast<int>(std::clamp(v, 20.0, 100.0));
}

core::Json grade_object(const Grade::Result& g) {
  return {{"family", grade_family(g)},
          {"luma_std", static_cast<int>(std::trunc(g.luma_std))},
          {"saturation", saturation_byte(g.sat_mean)},
          {"warmth", static_cast<int>(std::trunc(g.avg_r - g.avg_b))},
          {"saturation_pct", std::lround(g.sat_mean * 100)}};
}

core::Json pacing_object(int cuts, double dur_s) {
  // Videos under 6 seconds count as 6, so 2 cuts in 3 seconds make 20 a minute.
  const double per_min = cuts / std::max(dur_s / 60.0, 0.1);
  const double avg_shot = dur_s / std::max(cuts, 1);
  return {{"cuts_per_min", round_to(per_min, 1)}, {"avg_shot_s", round_to(avg_shot, 1)}, {"cuts", cuts}};
}

core::Result<core::Json> run(const frame::Frame& frame, const RecognizerFactory& make_recognizer, std::size_t readers) {
  const auto in = frame.arg("in");
  if (!in) return core::err(std::string(USAGE));
  const auto hz = rate_from(frame.arg("hz"));
  if (!hz) return core::err(hz.error());
  const bool full = frame.flag("full");

  if (auto why = frame::media_input_refusal(*in)) return core::err(*why);
  auto grabber = picture::FrameGrabber::open(*in);
  if (!grabber) return core::err(std::string(NO_DURATION));
  const double dur_s = grabber->info().duration_s;
  if (!(dur_s > 0) || !std::isfinite(dur_s)) return core::err(std::string(NO_DURATION));

  // The captions and the grade are declared before the pool because its callback holds them by
  // reference and they must outlive it.
  CaptionReader captions;
  Grade grade;
  const auto times = sample_times(step_ms(*hz), dur_s);
  int nframes = 0;
  long last_pct = -1;
  auto progress = [&](std::size_t i) {
    const long pct = static_cast<long>(i * 100 / times.size());
    if (pct != last_pct) {
      last_pct = pct;
      frame.progress({{"phase", "frames"}, {"i", i}, {"n", times.size()}, {"pct", pct}});
    }
  };
  // The caption reading (Tesseract and the letter search) takes as long as decoding the frames in
  // between: the sampled frames are read by a few readers side by side, off the decoding thread,
  // and their grade and captions measured in frame order as they come back.
  auto pool = Readers::start(readers, readers + READ_AHEAD, make_recognizer, [&](Sampled s) {
    double cur_luma = 0;
    if (auto raster = pixels(s.image, RASTER, RASTER)) cur_luma = grade.add(*raster);
    captions.lines(s.image, s.lines, cur_luma, full);
  });
  if (!pool) return core::err(pool.error());
  Readers& reading = **pool;
  auto take = [&](picture::Image image) {
    ++nframes;
    // The image is moved into the job and then on into Sampled; its lines must be read before that
    // second move.
    reading.push([image = std::move(image)](std::unique_ptr<picture::TextRecognizer>& recognizer) mutable {
      auto lines = recognizer->read(image);
      return Sampled{std::move(image), std::move(lines)};
    });
  };
  const picture::Fit sample_fit = picture::Fit::max_width(FRAME_WIDTH_MAX);
  // Shared by both loops below: the grabber takes up at the first time the dense pass did not
  // reach, which is 0 if that pass did not run.
  std::size_t i = 0;
  // With --full the dense pass reads the start of the file frame by frame anyway: the samples in
  // that stretch are taken from the same decoding (the first frame at or after each time, as a
  // grab gives it) rather than decoded a second time.
  std::vector<DFrame> dense;
  if (full) {
    if (auto reader = picture::SequentialReader::open(*in)) {
      while (dense.size() < DENSE_MAX && reader->next()) {
        if (auto f = dense_frame(*reader)) dense.push_back(std::move(*f));
        // One frame can answer several times when samples lie closer together than frames. A time
        // whose picture is empty is passed over and not tried again by the grabber.
        for (; i < times.size() && reader->at_or_after(static_cast<double>(times[i]) / 1000.0); ++i) {
          progress(i);
          picture::Image image = reader->picture(sample_fit);
          if (!image.empty()) take(std::move(image));
        }
      }
    }
  }
  for (; i < times.size(); ++i) {
    progress(i);
    auto got = grabber->grab(static_cast<double>(times[i]) / 1000.0, sample_fit);
    if (got) take(std::move(got->image));
  }
  // Frames may still be with the readers until this returns, so grade and captions are read only
  // after it.
  reading.finish();
  if (nframes == 0) return core::err(std::string(NO_FRAMES));

  JoinResult joins;
  if (full) joins = analyze_joins(dense);

  const Grade::Result g = grade.result(nframes);
  const double cuts_per_min = grade.cuts() / std::max(dur_s / 60.0, 0.1);
  const auto cap = captions.summary(nframes);
  core::Json answer = {
      {"ok", true},
      {"grade", grade_object(g)},
      {"captions", cap.captions},
      {"title_card", cap.title_card},
      {"pacing", pacing_object(grade.cuts(), dur_s)},
      {"intensity_suggest", intensity(cuts_per_min, g.luma_std)},
      {"frames", nframes},
      {"duration_s", trunc_i64(dur_s)},
  };
  // Too short a dense pass leaves these null, and the answer then omits both keys.
  if (full && !joins.transitions.is_null()) {
    answer["transitions"] = joins.transitions;
    answer["zooms"] = joins.zooms;
  }
  return answer;
}

}  // namespace marlow::stylegauge
