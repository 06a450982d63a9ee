/*
 * Turns a video into a matte or cut-out movie, one output frame per time slot. run reads the
 * flags, opens the source and settles the rate and the window before it loads a segmenter or makes
 * a file. For each slot it then grabs the source frame at slot_time, segments it, scales the mask
 * to the movie's size and hands a grey or RGBA picture to MovieFile. The movie grows under the
 * name from temp_sibling and takes the output name by a rename, after finish has succeeded.
 */
#include "figurecut/figurecut.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "figurecut/movie_file.hpp"
#include "frame/media_input.hpp"
#include "picture/video_source.hpp"

namespace marlow::figurecut {

namespace {

std::int64_t round_ms(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1000.0)); }

// For refusals made before the frame loop starts. Errors from the loop onward are answered with
// EXIT_DONE and a false "ok" instead.
Outcome failed(const frame::Frame& frame, std::string_view message) {
  return {frame.failure(message), frame::EXIT_FAILED};
}

}  // namespace

// Unknown text is not refused: it counts as balanced.
Quality quality_of(std::string_view text) {
  if (text == "accurate") return Quality::Accurate;
  if (text == "fast") return Quality::Fast;
  return Quality::Balanced;
}

// With "source", 29.97 gives 30, and 0.4 rounds to 0 and is raised to 1. The text "1000" gives 240
// and "0" is refused.
std::optional<int> fps_of(std::string_view text, double source_rate) {
  double rate = FPS_DEFAULT;
  if (text == "source") {
    // A track without a usable nominal rate is no error; it gets the default.
    if (!std::isfinite(source_rate) || source_rate <= 0) return FPS_DEFAULT;
    rate = std::max(1.0, std::round(source_rate));
  } else if (const auto whole = frame::parse_c_integer(text)) {
    if (*whole < 1) return std::nullopt;
    rate = static_cast<double>(std::min<std::int64_t>(*whole, FPS_MAX));
  } else if (const auto number = frame::parse_c_number(text)) {
    // A number that is not a whole one falls back to the default, but never a rate that is no rate.
    if (!std::isfinite(*number) || *number < 1) return std::nullopt;
  }
  return static_cast<int>(std::min<double>(rate, FPS_MAX));
}

// The rate passed in cannot change the answer, because the "source" branch never refuses. That
// lets run check the flag before the file is open.
bool fps_text_usable(std::string_view text) { return fps_of(text, FPS_DEFAULT).has_value(); }

std::string seconds_text(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // to_chars writes 2.0 as "2", so ".0" is added. Text with a point or an exponent stays as it is,
  // and so do inf and nan.
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

core::Result<Window> plan_window(std::optional<double> from, std::optional<double> to, double duration_s, int fps) {
  const bool windowed = from || to;
  const double f = from.value_or(0.0), t = to.value_or(duration_s);
  Window w;
  w.from_ms = round_ms(std::clamp(f, 0.0, duration_s));
  w.to_ms = round_ms(std::clamp(t, 0.0, duration_s));
  // Milliseconds times fps is the slot count in thousandths, so 999 or less is not one whole slot.
  // At 30 fps a 33 ms window gives 990 and is refused, while 34 ms gives 1020 and one slot. An end
  // before the start comes out negative and is refused here too.
  if (windowed && (w.to_ms - w.from_ms) * fps <= 999)
    return core::err("the window is empty (from " + seconds_text(f) + " s to " + seconds_text(t) + " s of a " +
                     seconds_text(duration_s) + " s source)");
  // Without a window the count comes from the unrounded duration: 10.01 s at 30 fps gives 300
  // slots. A source shorter than one frame passes with 0 slots and is left for run to report.
  w.slots = windowed ? (w.to_ms - w.from_ms) * fps / 1000 : static_cast<std::int64_t>(std::trunc(duration_s * fps));
  // The start snaps to the nearest slot of the source: 1.02 s at 30 fps is 30.6, so index 31.
  w.first_index = static_cast<std::int64_t>(std::llround(static_cast<double>(w.from_ms) / 1000.0 * fps));
  return w;
}

// The half slot keeps the time off the border between two frames, where rounding could pick
// either. Index 31 at 30 fps gives 1.05 s.
double slot_time(const Window& w, std::int64_t j, int fps) {
  return (static_cast<double>(w.first_index + j) + 0.5) / fps;
}

std::optional<double> mask_coverage(const picture::Mask& mask) {
  if (mask.width <= 0 || mask.height <= 0 || mask.bytes.size() < static_cast<std::size_t>(mask.width) * mask.height)
    return std::nullopt;
  std::size_t samples = 0, above = 0;
  // An 8 x 8 mask gives four samples, at 0 and 4 on each axis.
  for (int y = 0; y < mask.height; y += 4)
    for (int x = 0; x < mask.width; x += 4) {
      ++samples;
      if (mask.bytes[static_cast<std::size_t>(y) * mask.width + x] > 128) ++above;
    }
  if (samples == 0) return std::nullopt;
  return static_cast<double>(above) / static_cast<double>(samples);
}

void scale_mask_into(const picture::Mask& mask, int width, int height, picture::Image& out) {
  const std::size_t cells =
      static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0));
  // The picture is remade only when its size or format differs, so a caller that passes the same
  // one for each frame allocates once.
  if (out.width != width || out.height != height || out.format != picture::PixelFormat::Gray ||
      out.bytes.size() != cells)
    out = picture::Image::blank(width, height, picture::PixelFormat::Gray);
  // A mask that is empty or shorter than its stated size gives an all-zero picture. run relies on
  // this for frames without a mask.
  if (mask.width <= 0 || mask.height <= 0 || mask.bytes.size() < static_cast<std::size_t>(mask.width) * mask.height ||
      cells == 0) {
    std::fill(out.bytes.begin(), out.bytes.end(), std::uint8_t{0});
    return;
  }
  const cv::Mat src(mask.height, mask.width, CV_8UC1, const_cast<std::uint8_t*>(mask.bytes.data()));
  // dst wraps the bytes of out and already has the size and type that resize wants, so the result
  // lands there directly. With another size OpenCV would allocate its own buffer and out would
  // stay unchanged.
  cv::Mat dst(height, width, CV_8UC1, out.bytes.data());
  cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
}

picture::Image scaled_mask(const picture::Mask& mask, int width, int height) {
  picture::Image out;
  scale_mask_into(mask, width, height, out);
  return out;
}

picture::Image cutout_frame(const picture::Image& source, const picture::Image& alpha) {
  picture::Image out = picture::Image::blank(source.width, source.height, picture::PixelFormat::Rgba);
  // The alpha must hold one byte per pixel. On a mismatch of size or source format the blank
  // picture goes back as it is, without an error.
  if (alpha.width != source.width || alpha.height != source.height || source.format != picture::PixelFormat::Rgba)
    return out;
  const std::size_t n = static_cast<std::size_t>(source.width) * source.height;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t a = alpha.bytes[i];
    if (a == 0) continue;
    // Only the three colour bytes are copied; the fourth comes from the mask, so any alpha in the
    // source is dropped.
    std::copy_n(source.bytes.data() + i * 4, 3, out.bytes.data() + i * 4);
    out.bytes[i * 4 + 3] = a;
  }
  return out;
}

// Staying in the same folder lets the final rename replace the name in one step, and the process
// id keeps parallel runs apart. For "clips/a.mov" and process 42 this gives
// "clips/.a.mov.figurecut-42.part".
std::string temp_sibling(const std::string& out) {
  const std::filesystem::path p(out);
  return (p.parent_path() / ("." + p.filename().string() + ".figurecut-" + std::to_string(::getpid()) + ".part"))
      .string();
}

Outcome run(const frame::Frame& frame, const SegmenterSource& segmenters,
            const std::function<void(const std::string&)>& on_temp) {
  const auto in = frame.arg("in");
  const auto out = frame.arg("out");
  if (!in || !out || in->empty() || out->empty()) return failed(frame, USAGE);
  const std::string fps_text = frame.arg("fps", "30");
  const Quality quality = quality_of(frame.arg("quality", "balanced"));
  (void)quality;  // one model serves every level (see the report of this tool's build)
  const bool cutout = frame.flag("cutout");
  const auto from = frame.seconds("from");
  const auto to = frame.seconds("to");
  if (!fps_text_usable(fps_text)) return failed(frame, BAD_FPS);

  if (auto why = frame::media_input_refusal(*in)) return failed(frame, *why);
  auto grabber = picture::FrameGrabber::open(*in);
  if (!grabber) {
    if (grabber.error() == picture::OpenFailure::NoPicture) return failed(frame, NO_VIDEO);
    return failed(frame, std::string(NO_VIDEO) + " (" + std::string(picture::describe(grabber.error())) + ")");
  }
  const picture::VideoInfo info = grabber->info();
  const int W = std::abs(info.width), H = std::abs(info.height);
  const double duration = info.duration_s;
  // Written as !(duration > 0) so that NaN is refused as well.
  if (W == 0 || H == 0 || W > SIDE_MAX || H > SIDE_MAX || !(duration > 0) || !std::isfinite(duration))
    return failed(frame, BAD_SIZE);
  const auto fps = fps_of(fps_text, info.frame_rate);
  if (!fps) return failed(frame, BAD_FPS);
  auto window = plan_window(from, to, duration, *fps);
  if (!window) return failed(frame, window.error());

  // The output's place: a folder, FIFO or device there is not ours to replace.
  std::error_code ec;
  // symlink_status looks at the link itself, so a link is accepted whatever it points to, and the
  // rename later replaces the link and not its target.
  const auto st = std::filesystem::symlink_status(*out, ec);
  if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) && !std::filesystem::is_symlink(st))
    return failed(
        frame,
        "--out names " + std::string(std::filesystem::is_directory(st) ? "a folder" : "something other than a file"));
  auto segmenter = segmenters();
  if (!segmenter) return failed(frame, segmenter.error());

  const std::string temp = temp_sibling(*out);
  // A leftover under this name must go first, because MovieFile::create refuses a path that
  // exists.
  std::filesystem::remove(temp, ec);
  // Known before it exists: a stop at any point from here on removes it.
  on_temp(temp);
  auto movie = MovieFile::create(temp, {W, H, *fps, cutout ? MovieKind::Cutout : MovieKind::Matte});
  if (!movie) {
    std::filesystem::remove(temp, ec);
    on_temp("");
    frame.note(movie.error());
    return failed(frame, WRITER_INIT);
  }

  std::int64_t written = 0;
  double cover_sum = 0;
  std::string error;
  // cutout_frame needs the source at exactly the movie's size, or it returns a blank. The matte
  // uses only the mask, so a smaller grab will do.
  const picture::Fit fit = cutout ? picture::Fit::exact(W, H) : picture::Fit::longest(MATTE_GRAB_LONGEST);
  picture::Image alpha;  // the matte at the movie's size, its buffer kept from frame to frame
  for (std::int64_t j = 0; j < window->slots && error.empty(); ++j) {
    auto source = grabber->grab_showing(slot_time(*window, j, *fps), fit);
    if (!source) continue;  // the slot is skipped: a gap in the movie
    if (auto mask = (*segmenter)->segment(source->image)) {
      scale_mask_into(*mask, W, H, alpha);
      // A frame without a mask adds nothing here but still counts as written, so it lowers the
      // mean.
      if (const auto c = mask_coverage(*mask)) cover_sum += *c;
    } else {
      scale_mask_into(picture::Mask{}, W, H, alpha);
    }
    auto wrote = cutout ? movie->write(cutout_frame(source->image, alpha), j) : movie->write(alpha, j);
    if (!wrote) error = wrote.error();
    else ++written;
  }
  // finish comes before the rename, so the output name never gets a movie without its index.
  if (error.empty()) {
    if (auto done = movie->finish(); !done) error = done.error();
  }
  if (error.empty() && written == 0) error = NOTHING_WRITTEN;
  bool ok = error.empty();
  if (ok) {
    // An existing file under the name is replaced only now, by the whole movie.
    std::filesystem::rename(temp, *out, ec);
    if (ec) {
      ok = false;
      error = "cannot put the movie at " + *out + ": " + ec.message();
    }
  }
  if (!ok) std::filesystem::remove(temp, ec);
  on_temp("");

  // The divisor is at least 1, so a run that wrote nothing answers 0 and not NaN. A sum of 37.5
  // over 300 frames gives 0.125.
  const double coverage =
      std::round(cover_sum / static_cast<double>(std::max<std::int64_t>(1, written)) * 1000.0) / 1000.0;
  core::Json answer = {{"ok", ok}, {"out", *out}, {"frames", written}, {"coverage", coverage},
                       {"w", W},   {"h", H},      {"error", error}};
  return {std::move(answer), frame::EXIT_DONE};
}

}  // namespace marlow::figurecut
