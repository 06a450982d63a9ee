#include "pixelprobe/pixelprobe.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "core/text.hpp"
#include "frame/media_input.hpp"
#include "picture/grid_grabs.hpp"
#include "picture/in_order.hpp"
#include "picture/video_source.hpp"

namespace marlow::pixelprobe {
namespace {

constexpr double DEFAULT_HZ = 1, MIN_HZ = 0.05, MAX_HZ = 10;
constexpr double DEFAULT_PX = 1280, MIN_PX = 64, MAX_PX = 4096;
// More attempts than this are counted, not made, once the track has ended: a header can claim a
// length of centuries.
constexpr std::int64_t COUNT_LIMIT = 1'000'000;

std::int64_t round_ms(double ms) {
  if (!(ms < 9.0e18)) return std::numeric_limits<std::int64_t>::max();
  if (!(ms > -9.0e18)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::round(ms));
}

double number_or(const std::optional<std::string>& text, double fallback, double lo, double hi) {
  double v = fallback;
  if (text) {
    if (auto parsed = frame::parse_c_number(*text); parsed && std::isfinite(*parsed)) v = *parsed;
  }
  return std::clamp(v, lo, hi);
}

core::Json span_json(std::int64_t t0, std::int64_t t1, std::int64_t n, const Facts& f) {
  core::Json text = core::Json::array();
  for (const auto& item : f.text) text.push_back({{"s", item.s}, {"c", item.c}, {"b", item.b}});
  core::Json labels = core::Json::array();
  for (const auto& l : f.labels) labels.push_back({{"l", l.l}, {"c", l.c}});
  return {{"t0_ms", t0}, {"t1_ms", t1}, {"n", n}, {"text", text}, {"faces_min", f.faces}, {"labels", labels}};
}

std::string first_line_value(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  for (int lines = 0; lines < 200 && std::getline(in, line); ++lines) {
    if (key.empty()) return line;
    if (line.rfind(std::string(key) + "=", 0) == 0) {
      std::string v = line.substr(key.size() + 1);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

Facts analyze(const picture::Image& image, Engines& engines) {
  // The two engines read the same picture and share nothing else: the faces are found on a second
  // thread while the text is read, and the frame's facts wait for both.
  auto faces_found = std::async(std::launch::async, [&] { return engines.faces->find(image); });
  const auto lines = engines.text->read(image);
  const auto faces = faces_found.get();
  // No scene classifier can be had here: labels stay empty.
  return facts_of(lines, faces.size(), {});
}

std::string engine_name(const Engines& engines) { return engines.text->engine() + "+" + engines.faces->engine(); }

core::Json by_object(const std::string& engine) {
  return {{"engine", engine}, {"ocr", "accurate"}, {"lang", "en-US"}, {"os", os_version()}};
}

// One frame's reading, taken in frame order: its facts, time and size, or a frame that could not be
// decoded (no facts); `attempts` is the count of attempts the progress stands at once it is taken
// (0 in image mode, which counts none).
struct Read {
  std::optional<Facts> facts;
  std::int64_t t_ms = 0;
  int w = 0, h = 0;
  std::int64_t attempts = 0;
};
// A reader's own: its engines, and the maker and raster of the pictures of the video frames it
// reads (made on the reader's thread, in the one raster frame after frame).
struct Reader {
  Engines engines;
  picture::PictureMaker maker;
  picture::Image picture;
};
using Readers = picture::InOrder<Reader, Read>;

}  // namespace

double r3(double x) { return std::round(x * 1000.0) / 1000.0; }

bool same_facts(const Facts& a, const Facts& b) {
  if (a.faces != b.faces || a.text.size() != b.text.size()) return false;
  for (std::size_t i = 0; i < a.text.size(); ++i)
    if (a.text[i].s != b.text[i].s) return false;
  std::set<std::string> la, lb;
  for (const auto& l : a.labels) la.insert(l.l);
  for (const auto& l : b.labels) lb.insert(l.l);
  return la == lb;
}

Facts facts_of(const std::vector<picture::TextLine>& lines, std::size_t faces, std::vector<Label> labels) {
  Facts f;
  for (const auto& line : lines) {
    if (line.candidates.empty() || !(line.confidence >= OCR_MIN_CONF)) continue;
    std::string s(core::trim_unicode(core::to_valid_utf8(line.candidates.front())));
    if (s.empty()) continue;
    const auto& b = line.box;
    f.text.push_back(
        {std::move(s), r3(line.confidence), {r3(b.min_x), r3(1.0 - b.max_y), r3(b.width()), r3(b.height())}});
  }
  f.faces = static_cast<int>(std::min<std::size_t>(faces, std::numeric_limits<int>::max()));
  std::erase_if(labels, [](const Label& l) { return !(l.c >= LABEL_MIN_CONF); });
  std::stable_sort(labels.begin(), labels.end(), [](const Label& x, const Label& y) { return x.c > y.c; });
  if (labels.size() > LABELS_MAX) labels.resize(LABELS_MAX);
  for (auto& l : labels) l.c = r3(l.c);
  f.labels = std::move(labels);
  return f;
}

void Spans::take(Facts facts, std::int64_t t_ms) {
  if (open_ && same_facts(open_->f, facts)) {
    open_->n += 1;
    open_->t1 = t_ms;
    return;
  }
  close();
  open_ = Open{t_ms, t_ms, 1, std::move(facts)};
}

void Spans::close() {
  if (!open_) return;
  spans_.push_back(span_json(open_->t0, open_->t1, open_->n, open_->f));
  open_.reset();
}

double rate_from(const std::optional<std::string>& text) { return number_or(text, DEFAULT_HZ, MIN_HZ, MAX_HZ); }
double max_px_from(const std::optional<std::string>& text) { return number_or(text, DEFAULT_PX, MIN_PX, MAX_PX); }

std::int64_t Progress::pct(std::int64_t i) const {
  if (n_ < 1) return 100;
  return static_cast<std::int64_t>(std::min<__int128>(100, static_cast<__int128>(i) * 100 / n_));
}

void Progress::advance_to(std::int64_t attempts) {
  while (i_ < attempts) {
    // The first attempt count at which the percentage leaves the current 5 % step.
    std::int64_t next = attempts;
    if (n_ >= 1) {
      const std::int64_t step = last_ / 5 + 1;  // -1 / 5 is 0: the step of 0..4 % is never written
      const __int128 need = (static_cast<__int128>(step) * 5 * n_ + 99) / 100;
      next = static_cast<std::int64_t>(std::clamp<__int128>(need, i_ + 1, attempts));
    } else {
      next = i_ + 1;
    }
    i_ = next;
    const std::int64_t p = pct(i_);
    if (p / 5 != last_ / 5) {
      sink_({{"phase", "progress"}, {"i", i_}, {"n", n_}, {"pct", p}});
      last_ = p;
    }
    if (n_ < 1) i_ = attempts;  // always 100: one line, then nothing changes
  }
}

std::string os_version() {
  std::string v = first_line_value("/etc/os-release", "VERSION_ID");
  if (v.empty()) return "0.0";
  if (v.find('.') == std::string::npos) {
    // Debian names only the major release there; the point release is in debian_version.
    const std::string deb = first_line_value("/etc/debian_version", "");
    if (deb.rfind(v + ".", 0) == 0) v = deb;
    else v += ".0";
  }
  const auto first = v.find('.');
  const auto second = v.find('.', first + 1);
  return v.substr(0, second);
}

core::Result<Engines> real_engines() {
  auto text = picture::tesseract_recognizer(picture::TextLevel::Accurate);
  if (!text) return core::err(text.error());
  if (auto frontal = picture::frontal_detector_ready(); !frontal) return core::err(frontal.error());
  return Engines{std::move(text.value()), picture::dlib_face_finder()};
}

std::size_t reader_count() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / CORES_PER_READER, 1, READERS_MAX);
}

std::size_t grabber_count() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / CORES_PER_GRABBER, 1, GRABBERS_MAX);
}

core::Result<core::Json> run(const frame::Frame& frame, const EngineFactory& make_engines, std::size_t readers,
                             std::size_t grabbers, std::size_t held, int decoder_threads) {
  const double hz = rate_from(frame.arg("hz"));
  const double max_px = max_px_from(frame.arg("max-px"));
  const auto& argv = frame.argv();
  const auto images_at = std::find(argv.begin(), argv.end(), "--images");
  const bool image_mode = images_at != argv.end();
  const auto in = image_mode ? std::nullopt : frame.arg("in");
  if (!image_mode && !in) return core::err(std::string(USAGE));

  Spans spans;
  std::int64_t frames = 0, duration_ms = 0;
  int w = 0, h = 0;
  std::optional<Progress> progress;
  // Results in frame order: the facts of a frame (with its time and size) or a frame that could
  // not be decoded, and the attempts counted once it is taken.
  auto take = [&](Read read) {
    if (read.facts) {
      ++frames;
      if (w == 0) {
        w = read.w;
        h = read.h;
      }
      spans.take(std::move(*read.facts), read.t_ms);
    } else {
      spans.close();
    }
    if (progress && read.attempts > 0) progress->advance_to(read.attempts);
  };

  std::optional<picture::FrameGrabber> grabber;
  if (!image_mode) {
    if (auto why = frame::media_input_refusal(*in)) return core::err(*why);
    auto opened = picture::FrameGrabber::open(*in, decoder_threads);
    if (!opened) return core::err(std::string(NO_PICTURE));
    grabber.emplace(std::move(opened.value()));
    const double d = grabber->info().duration_s;
    if (!(d > 0) || !std::isfinite(d)) return core::err(std::string(NO_LENGTH));
  }

  // Every reader's engines are alike: the answer names the first made.
  std::mutex named_lock;
  std::string named;
  auto make = [&]() -> core::Result<Reader> {
    auto made = make_engines();
    if (!made) return core::err(made.error());
    {
      std::lock_guard hold(named_lock);
      if (named.empty()) named = engine_name(*made);
    }
    return Reader{std::move(made.value()), {}, {}};
  };
  auto pool = Readers::start(readers, readers + 1, make, take);
  if (!pool) return core::err(pool.error());
  Readers& reading = **pool;
  // Frames are read side by side; each is taken in turn. `reading` owns the engines.
  auto read = [&](picture::Image image, std::int64_t t_ms, std::int64_t attempts) {
    reading.push([image = std::move(image), t_ms, attempts](Reader& reader) {
      return Read{analyze(image, reader.engines), t_ms, image.width, image.height, attempts};
    });
  };
  // A video frame's picture is made by the reader that reads it. (A job is copied as a function
  // object: the frame is shared with it.)
  const auto fit = picture::Fit::longest(max_px);
  auto read_decoded = [&](picture::DecodedFrame decoded, std::int64_t t_ms, std::int64_t attempts) {
    auto held = std::make_shared<picture::DecodedFrame>(std::move(decoded));
    reading.push([held, fit, t_ms, attempts](Reader& reader) {
      if (!reader.maker.make(*held, fit, picture::PixelFormat::Rgba, reader.picture))
        return Read{std::nullopt, 0, 0, 0, attempts};
      const auto& image = reader.picture;
      return Read{analyze(image, reader.engines), t_ms, image.width, image.height, attempts};
    });
  };

  if (image_mode) {
    std::int64_t j = 0;
    for (auto it = images_at + 1; it != argv.end(); ++it, ++j) {
      auto image = picture::FrameGrabber::open(*it);
      if (!image) continue;
      auto first = image->grab(0, picture::Fit::longest(IMAGE_MAX_SIDE));
      if (!first) continue;
      read(std::move(first->image), round_ms(static_cast<double>(j) / hz * 1000.0), 0);
    }
    reading.finish();
    duration_ms = round_ms(static_cast<double>(frames) / hz * 1000.0);
  } else {
    const double d = grabber->info().duration_s;
    duration_ms = round_ms(d * 1000.0);
    const double planned = std::ceil(d * hz);
    const std::int64_t n =
        planned < 9e18 ? static_cast<std::int64_t>(planned) : std::numeric_limits<std::int64_t>::max();
    progress.emplace(n, [&](const core::Json& p) { frame.progress(p); });
    const double step = 1.0 / hz;
    const double first = 0.5 / hz;
    const bool any_time = first < d;
    // The sample times go to a few grabbers side by side in runs of whole key-frame intervals;
    // their frames come back in time order, each the one a single grabber would have given.
    picture::GridGrabs grabs(*in, std::move(*grabber), {first, step, d}, grabbers, held);
    while (auto got = grabs.next()) {
      const std::int64_t attempts = got->index + 1;
      if (got->frame) {
        const double at = got->frame->t_s();
        read_decoded(std::move(*got->frame), std::isfinite(at) ? round_ms(at * 1000.0) : round_ms(got->t_s * 1000.0),
                     attempts);
      } else if (got->past_end) {
        // The track ended before this time: every later time fails the same way. Count them.
        std::int64_t rest = 0;
        double u = got->t_s + step;
        for (; u < d && rest < COUNT_LIMIT; u += step) ++rest;
        if (u < d) rest += static_cast<std::int64_t>(std::min(std::ceil((d - u) / step), 9e18 / 2));
        reading.push_done(Read{std::nullopt, 0, 0, 0, attempts + rest});
        break;
      } else {
        reading.push_done(Read{std::nullopt, 0, 0, 0, attempts});
      }
    }
    reading.finish();
    if (any_time && frames == 0) return core::err(std::string(NOTHING_DECODED));
  }
  spans.close();

  return core::Json{
      {"ok", true},
      {"pixelprobe", FACT_VERSION},
      {"hz", hz},
      {"px", static_cast<std::int64_t>(max_px)},
      {"w", w},
      {"h", h},
      {"duration_ms", duration_ms},
      {"frames", frames},
      {"spans", spans.closed()},
      {"by", by_object(named)},
  };
}

}  // namespace marlow::pixelprobe
