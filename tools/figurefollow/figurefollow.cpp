/*
 * Works out where the focus of a video should lie over a time span and answers it as keyframes.
 * run samples frames on a time grid and collects faces or, in frames without any, a point of
 * attention. decide groups the faces into seats by horizontal position. With two or more active
 * seats build_keyframes switches to the one whose mouth opening varies most; otherwise
 * single_subject follows one smoothed point. Positions are fractions of the frame, and times are
 * milliseconds from the start of the span.
 */
#include "figurefollow/figurefollow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "camwatch/camwatch.hpp"
#include "frame/media_input.hpp"
#include "picture/video_source.hpp"

namespace marlow::figurefollow {
namespace {

// The two weights add up to 1: each new point pulls the average 22% of the way towards it.
constexpr double SMOOTH_KEEP = 0.78, SMOOTH_TAKE = 0.22;
// A fraction of the frame, about 23 pixels at a width of 1920. Smaller offsets leave the focus
// where it is.
constexpr double DEAD_ZONE = 0.012;
constexpr double MAX_SPEED = 0.45;  // of the frame per second
constexpr double THIN_FOCUS = 0.006, THIN_MS = 1500;

// Divides by the count, so the list must not be empty; the caller passes at least two values. For
// 0.01 and 0.03 the result is 0.0001.
double variance(const std::vector<double>& v) {
  double mean = 0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double sq = 0;
  for (double x : v) sq += (x - mean) * (x - mean);
  return sq / static_cast<double>(v.size());
}

}  // namespace

// A rate of 3 gives 333 ms, raised to STEP_MIN_MS if that is more. A rate of 0 gives infinity and
// no step.
std::optional<std::int64_t> step_ms(double hz) {
  const double step = std::trunc(1000.0 / hz);
  if (!std::isfinite(step) || step > 9.0e18) return std::nullopt;
  // The lower bound is applied while the value is still a double, because converting one that does
  // not fit 64 bits is undefined. Negative rates end up at STEP_MIN_MS.
  return std::max(static_cast<std::int64_t>(std::max(step, -9.0e18)), STEP_MIN_MS);
}

core::Result<Options> read_flags(const frame::Frame& frame) {
  Options o;
  const auto in = frame.arg("in");
  const auto start = frame.arg("start-ms");
  const auto end = frame.arg("end-ms");
  const auto s = start ? frame::parse_c_integer(*start) : std::nullopt;
  const auto e = end ? frame::parse_c_integer(*end) : std::nullopt;
  if (!in || !s || !e || *e <= *s) return core::err(std::string(USAGE));
  o.in = *in;
  o.start = *s;
  o.end = *e;
  // Text that does not read as a number gives the default, but a number that yields no step is
  // refused below. run depends on that when it uses step_ms without a check.
  if (const auto hz = frame.arg("hz")) o.hz = frame::parse_c_number(*hz).value_or(HZ_DEFAULT);
  if (!step_ms(o.hz)) return core::err(std::string(BAD_RATE));
  if (const auto w = frame.arg("width")) {
    const auto v = frame::parse_c_number(*w);
    o.width = v && std::isfinite(*v) && *v > 0 ? *v : WIDTH_DEFAULT;
  }
  return o;
}

std::vector<Face> faces_of(const std::vector<picture::FaceMarks>& marks, int width, int height) {
  std::vector<Face> out;
  if (width <= 0 || height <= 0) return out;
  for (const auto& m : marks) {
    Face f;
    f.cx = (m.box.left + m.box.right) / 2.0 / width;
    f.cy = (m.box.top + m.box.bottom) / 2.0 / height;
    // Without the full set of lip points the face is still kept, with the openness a new Face
    // starts with.
    if (m.points.size() > static_cast<std::size_t>(picture::INNER_LIPS_LAST)) {
      double lo = m.points[picture::INNER_LIPS_FIRST].y, hi = lo;
      for (int i = picture::INNER_LIPS_FIRST; i <= picture::INNER_LIPS_LAST; ++i) {
        lo = std::min(lo, m.points[i].y);
        hi = std::max(hi, m.points[i].y);
      }
      // Inner lips from y 400 to 418 in a picture 720 high give 0.025.
      f.openness = (hi - lo) / height;  // the box-relative extent times the box's height
    }
    out.push_back(f);
  }
  return out;
}

// Seats are only ever appended, so the index kept in each frame's map stays valid to the end.
Seating seat_faces(const std::vector<Sample>& samples) {
  Seating s;
  auto seat_index = [&](const Face& f) {
    for (std::size_t k = 0; k < s.seats.size(); ++k) {
      Seat& seat = s.seats[k];
      // The first seat close enough wins, not the nearest one, and height plays no part.
      if (std::abs(seat.cx - f.cx) < SEAT_MERGE) {
        // A running mean over the faces seated so far: a seat at 0.30 with three faces that takes
        // one at 0.34 moves to 0.31. The count must rise only after both means are updated.
        seat.cx = (f.cx + seat.cx * seat.n) / (seat.n + 1);
        seat.cy = (f.cy + seat.cy * seat.n) / (seat.n + 1);
        ++seat.n;
        return static_cast<int>(k);
      }
    }
    s.seats.push_back({f.cx, f.cy, 1});
    return static_cast<int>(s.seats.size() - 1);
  };
  for (const auto& sample : samples) {
    FrameOpen fo{sample.t_local, {}};
    for (const auto& f : sample.faces) {
      const int k = seat_index(f);
      const auto it = fo.open.find(k);
      // Two faces of one frame can fall on the same seat. Both count towards it, but only the
      // wider opening is kept.
      if (it == fo.open.end() || f.openness > it->second) fo.open[k] = f.openness;
    }
    s.frames.push_back(std::move(fo));
  }
  return s;
}

std::vector<int> active_seats(const std::vector<Seat>& seats, int face_frames) {
  // A seat needs two faces in short runs and one for every twelve face frames in longer ones: 10
  // frames need 2 and 120 need 10.
  const int need = face_frames < 24 ? 2 : face_frames / 12;
  std::vector<int> out;
  for (std::size_t k = 0; k < seats.size(); ++k)
    if (seats[k].n >= need) out.push_back(static_cast<int>(k));
  return out;
}

double clamp_i(double x) {
  if (!(x > 0.16)) return 0.16;  // NaN lands at the edge too, never in an answer
  if (x > 0.84) return 0.84;
  return x;
}

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

std::vector<Keyframe> single_subject(const std::vector<Sample>& samples, const std::vector<Attention>& attention) {
  std::vector<Attention> points;
  // Attention points are used only when no sample exists at all; the two sources are never mixed.
  if (!samples.empty()) {
    for (const auto& s : samples) {
      if (s.faces.empty()) continue;
      const Face* best = &s.faces.front();
      for (const auto& f : s.faces)
        if (f.openness > best->openness) best = &f;
      points.push_back({s.t_local, best->cx, best->cy});
    }
  } else {
    points = attention;
  }
  std::vector<Keyframe> out;
  // Three points are the least that is smoothed; with fewer the list stays empty, which is not an
  // error.
  if (points.size() < 3) return out;
  // The speed limit below needs time differences that are not negative, hence the sort. Points of
  // equal time keep their order.
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
  double cx = points[0].x, cy = points[0].y, ex = cx, ey = cy, prev = points[0].t;
  std::vector<Keyframe> emitted;
  for (std::size_t k = 0; k < points.size(); ++k) {
    const auto& p = points[k];
    // The furthest the focus may move in this step: 0.225 after 500 ms. The floor of 0.0001 s
    // keeps the limit above zero when two points share a time.
    const double g = k == 0 ? MAX_SPEED : MAX_SPEED * std::max((p.t - prev) / 1000.0, 0.0001);
    cx = SMOOTH_KEEP * cx + SMOOTH_TAKE * p.x;
    cy = SMOOTH_KEEP * cy + SMOOTH_TAKE * p.y;
    // Steps from the current focus e towards the smoothed centre c. With c 0.60, e 0.50 and 100 ms
    // since the last point, the limit is 0.045 and the focus goes to 0.545.
    auto move = [&](double c, double e) {
      const double d = std::abs(c - e) < DEAD_ZONE ? 0.0 : c - e;
      return e + std::clamp(d, -g, g);
    };
    ex = move(cx, ex);
    ey = move(cy, ey);
    // Only the emitted value is clamped; ex and ey keep following the subject beyond the edge.
    emitted.push_back({round3(p.t), round3(clamp_i(ex)), round3(clamp_i(ey))});
    prev = p.t;
  }
  for (const auto& kf : emitted) {
    // Each keyframe is compared with the last one kept and not with its neighbour, so a slow drift
    // adds up until it is kept.
    if (out.empty() || std::abs(kf.focus_x - out.back().focus_x) >= THIN_FOCUS ||
        std::abs(kf.focus_y - out.back().focus_y) >= THIN_FOCUS || std::abs(kf.t_ms - out.back().t_ms) >= THIN_MS)
      out.push_back(kf);
  }
  return out;
}

Plan build_keyframes(const Seating& seating, const std::vector<int>& active, const std::vector<Sample>& samples,
                     const std::vector<Attention>& attention) {
  const auto single = [&] { return Plan{single_subject(samples, attention), "single"}; };
  // Switching needs at least two seats to choose from.
  if (active.size() < 2 || seating.frames.empty()) return single();
  struct Win {
    double mid;
    int active;
  };
  std::vector<Win> wins;
  const auto& frames = seating.frames;
  const double last = frames.back().t_local;
  double a = frames.front().t_local;
  std::size_t from = 0;  // frames are in time order: the first one not before the window
  // Walks the span in adjoining windows of WINDOW_MS and names at most one winner for each. The
  // from index only moves forward, which relies on the frames being in time order.
  for (;;) {
    while (from < frames.size() && frames[from].t_local < a) ++from;
    std::size_t to = from;
    while (to < frames.size() && frames[to].t_local < a + WINDOW_MS) ++to;
    if (to > from) {
      double best = -1;
      int winner = -1;
      for (int seat : active) {
        std::vector<double> values;
        for (std::size_t i = from; i < to; ++i)
          if (const auto it = frames[i].open.find(seat); it != frames[i].open.end()) values.push_back(it->second);
        // A single value has no variance to compare, so the seat sits this window out.
        if (values.size() < 2) continue;
        const double v = variance(values);
        // Variance and not size decides: a mouth held open scores 0, a moving one more. Ties go to
        // the seat listed first.
        if (v > best) {
          best = v;
          winner = seat;
        }
      }
      if (winner >= 0) wins.push_back({a + WINDOW_MS / 2, winner});
    }
    if (!(a + WINDOW_MS <= last)) break;
    // Empty stretches are skipped whole: a sparse span must not walk window by window.
    if (to < frames.size() && to == from)
      a += WINDOW_MS * std::max(1.0, std::floor((frames[to].t_local - a) / WINDOW_MS));
    else a += WINDOW_MS;
  }
  if (wins.empty()) return single();

  // A segment lasts until the start of the next one.
  struct Segment {
    double start;
    int seat;
  };
  std::vector<Segment> segs{{frames.front().t_local, wins.front().active}};
  // A new seat takes over only when the current segment has lasted SWITCH_MIN_MS. Shorter changes
  // are dropped, and windows won by the same seat merge into one segment.
  for (const auto& w : wins)
    if (w.active != segs.back().seat && w.mid - segs.back().start >= SWITCH_MIN_MS) segs.push_back({w.mid, w.active});
  Plan plan;
  for (std::size_t s = 0; s < segs.size(); ++s) {
    const Seat& seat = seating.seats[static_cast<std::size_t>(segs[s].seat)];
    const double fx = round3(clamp_i(seat.cx)), fy = round3(clamp_i(seat.cy));
    // The first segment is pulled back to 0, so the plan covers the span before the first face
    // too.
    const double l = s == 0 ? 0.0 : segs[s].start;
    plan.keyframes.push_back({round3(l), fx, fy});
    // Repeats the position 1 ms before the next segment, so interpolating between keyframes gives
    // a cut and not a slow pan. Segments starting at 0 and 4000 give keyframes at 0, 3999 and
    // 4000.
    if (s + 1 < segs.size()) plan.keyframes.push_back({round3(std::max(l, segs[s + 1].start - 1)), fx, fy});
  }
  plan.mode = "speaker-switch(" + std::to_string(active.size()) + " seats)";
  return plan;
}

core::Json decide(const std::vector<Sample>& samples, const std::vector<Attention>& attention, std::size_t planned) {
  const int face_frames = static_cast<int>(samples.size());
  const Seating seating = seat_faces(samples);
  const auto active = active_seats(seating.seats, face_frames);
  const std::size_t total = samples.size() + attention.size();
  // Too few detections still count as success, with an empty list and a reason.
  if (total < 3)
    return {{"ok", true},
            {"keyframes", core::Json::array()},
            {"samples", planned},
            {"detections", total},
            {"reason", "insufficient detections"}};
  const Plan plan = build_keyframes(seating, active, samples, attention);
  core::Json keyframes = core::Json::array();
  for (const auto& k : plan.keyframes)
    keyframes.push_back({{"t_ms", k.t_ms}, {"focus_x", k.focus_x}, {"focus_y", k.focus_y}});
  return {{"ok", true},         {"keyframes", std::move(keyframes)}, {"mode", plan.mode},
          {"samples", planned}, {"face_frames", face_frames},        {"seats", active.size()}};
}

core::Result<core::Json> run(const Options& o, Lookers& lookers, const frame::Frame& frame) {
  if (auto why = frame::media_input_refusal(o.in)) return core::err(*why);
  auto opened = picture::FrameGrabber::open(o.in);
  const std::int64_t step = *step_ms(o.hz);
  // A file without a picture has nothing to follow: the span asked, planned as it is, with no
  // detection in it.
  if (!opened && opened.error() == picture::OpenFailure::NoPicture)
    return decide(
        {}, {},
        camwatch::sample_times(camwatch::first_on_grid(o.start, step, -(step / 2)), o.end, step, MAX_SAMPLES).size());
  if (!opened) return core::err(std::string(NO_PICTURE));
  picture::FrameGrabber grabber = std::move(opened.value());
  // The span cut to the file: an end far past it plans no frames that cannot exist.
  std::int64_t end = o.end;
  const double d = grabber.info().duration_s;
  // The upper bound keeps the duration in milliseconds within 64 bits before llround converts it.
  if (std::isfinite(d) && d > 0 && d * 1000.0 < 9.0e18)
    end = std::min(end, static_cast<std::int64_t>(std::llround(d * 1000.0)));
  // A span that starts beyond the end of the file becomes empty and not reversed.
  end = std::max(end, o.start);
  // And a start far before it: every such time would read the first frame again, up to the cap.
  // The grid and the span-relative times stay the span's own.
  const auto times =
      camwatch::sample_times(camwatch::first_on_grid(o.start, step, -(step / 2)), end, step, MAX_SAMPLES);

  std::vector<Sample> samples;
  std::vector<Attention> attention;
  std::size_t decoded = 0;
  long last_pct = -1;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const long pct = static_cast<long>(i * 100 / times.size());
    // Progress is sent only when the percentage changes, so at most 100 times however many frames
    // there are.
    if (pct != last_pct) {
      last_pct = pct;
      frame.progress({{"phase", "frames"}, {"i", i}, {"n", times.size()}, {"pct", pct}});
    }
    // Going on instead of leaving the loop keeps the progress reports running through the
    // remaining times.
    if (grabber.past_end()) continue;
    // The grab uses the time in the source, while everything stored below is relative to the start
    // of the span.
    auto f = grabber.grab(static_cast<double>(times[i]) / 1000.0, picture::Fit::max_width(o.width));
    if (!f) continue;
    ++decoded;
    // A span may start as far back as 64 bits reach: the difference is taken wide.
    const double t_local = static_cast<double>(static_cast<__int128>(times[i]) - o.start);
    auto faces =
        lookers.faces ? faces_of(lookers.faces->find(f->image), f->image.width, f->image.height) : std::vector<Face>{};
    // Either looker may be absent. Attention is asked only for frames without a face, so a frame
    // never lands in both lists.
    if (!faces.empty()) {
      samples.push_back({t_local, std::move(faces)});
    } else if (lookers.attention) {
      if (const auto p = lookers.attention(f->image)) attention.push_back({t_local, p->x, p->y});
    }
  }
  // Frames that decode but show nothing are no error; they go on to decide, which answers with its
  // reason.
  if (decoded == 0) return core::err(std::string(NOTHING_DECODED));
  return decide(samples, attention, times.size());
}

}  // namespace marlow::figurefollow
