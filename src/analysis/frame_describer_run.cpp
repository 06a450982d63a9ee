// One description run over the shots of a file: the page's view first, a frame per shot grabbed by
// ffmpeg, thumbnails compared with earlier shots so that near-duplicates are not asked, every
// answer kept at once, holds and cancellation seen between frames and while the model works.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <thread>

#include <jpeglib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "av/ffmpeg_input.hpp"
#include "core/child.hpp"
#include "core/file_io.hpp"
#include "analysis/frame_describer.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"

namespace marlow::frame_describer {
namespace {

using core::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The largest picture a frame may decode to: 1280 on the long side is what ffmpeg is asked for,
// anything far beyond is not our frame.
constexpr unsigned MAX_DECODE_SIDE = 4096;

// `mgr` must stay the first member: libjpeg keeps a pointer to it, and on_jpeg_error casts that
// pointer back to the whole struct to reach `jump`.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg's own handler would end the process, and a replacement must not return, so this jumps
// back into decode_jpeg.
void on_jpeg_error(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  std::longjmp(err->jump, 1);
}
// Replaces the default handler, which prints warnings to stderr.
void quiet(j_common_ptr) {}

// `px` holds w * h * 3 bytes, rows from top to bottom without padding.
struct Rgb {
  std::size_t w = 0, h = 0;
  std::vector<unsigned char> px;
};

std::optional<Rgb> decode_jpeg(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 64u << 20) return std::nullopt;
  jpeg_decompress_struct info{};
  JpegError err{};
  // The handlers are installed before the decoder is created, because creation can already report
  // an error.
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  err.mgr.output_message = quiet;
  // Nothing with a destructor lives between here and the decoder's last call but `out`, which
  // is declared before the jump point and so stays whole when a damaged file jumps back.
  Rgb out;
  // The first pass returns 0 and goes on; a libjpeg error comes back here with 1, and this branch
  // then frees what the decoder holds.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  // libjpeg reads from `bytes` in place, so the buffer must stay alive until decoding ends.
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  // The sides are checked before anything is allocated for pixels, which bounds the buffer at 4096
  // x 4096 x 3 bytes, or 48 MiB.
  if (info.image_width == 0 || info.image_height == 0 || info.image_width > MAX_DECODE_SIDE ||
      info.image_height > MAX_DECODE_SIDE) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  // This has to sit between reading the header, which sets the default, and starting the decoder.
  // The three bytes per pixel below depend on it.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out.w = info.output_width;
  out.h = info.output_height;
  out.px.resize(out.w * out.h * 3);
  while (info.output_scanline < info.output_height) {
    unsigned char* row = out.px.data() + static_cast<std::size_t>(info.output_scanline) * out.w * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

// Weights of a triangle filter from `in` samples to `out`, widened by the scale when shrinking.
struct Taps {
  // For output sample o, weights[o][k] belongs to input sample first[o] + k.
  std::vector<std::size_t> first;
  std::vector<std::vector<double>> weights;
};

// Shrinking 1280 to 32 gives scale and support 40: output 0 is centred on 20 and draws on inputs 0
// to 59, the part below 0 being cut off. When enlarging, the support stays 1, so neighbouring
// samples are blended.
Taps triangle_taps(std::size_t in, std::size_t out) {
  Taps t;
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  const double support = std::max(1.0, scale);
  for (std::size_t o = 0; o < out; ++o) {
    const double centre = (static_cast<double>(o) + 0.5) * scale;
    const auto lo = static_cast<std::ptrdiff_t>(std::floor(centre - support));
    const auto hi = static_cast<std::ptrdiff_t>(std::ceil(centre + support));
    const std::size_t from = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, lo));
    const std::size_t to = static_cast<std::size_t>(std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(in), hi));
    std::vector<double> w;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
      const double x = (static_cast<double>(i) + 0.5 - centre) / support;
      const double v = std::max(0.0, 1.0 - std::abs(x));
      w.push_back(v);
      sum += v;
    }
    if (sum <= 0) {
      w.assign(1, 1.0);
      sum = 1.0;
      t.first.push_back(std::min(in - 1, static_cast<std::size_t>(centre)));
    } else {
      t.first.push_back(from);
    }
    // Weights cut off at an edge add up to less than the rest; dividing by the sum keeps an even
    // picture equally bright there.
    for (double& v : w) v /= sum;
    t.weights.push_back(std::move(w));
  }
  return t;
}

// The frame is squeezed to 32 x 18 whatever its shape, so that all thumbnails can be compared byte
// by byte. Filtering each axis on its own costs far fewer multiplications than one two-dimensional
// filter.
std::string scale_to_thumb(const Rgb& in) {
  const Taps across = triangle_taps(in.w, THUMB_W);
  const Taps down = triangle_taps(in.h, THUMB_H);
  // Across first, into floating rows; then down, rounded to bytes.
  std::vector<double> mid(in.h * THUMB_W * 3, 0.0);
  for (std::size_t y = 0; y < in.h; ++y)
    for (std::size_t x = 0; x < THUMB_W; ++x)
      for (std::size_t k = 0; k < across.weights[x].size(); ++k) {
        const unsigned char* p = &in.px[(y * in.w + across.first[x] + k) * 3];
        for (int c = 0; c < 3; ++c) mid[(y * THUMB_W + x) * 3 + c] += across.weights[x][k] * p[c];
      }
  std::string out(THUMB_BYTES, '\0');
  for (std::size_t y = 0; y < THUMB_H; ++y)
    for (std::size_t x = 0; x < THUMB_W; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (std::size_t k = 0; k < down.weights[y].size(); ++k)
          v += down.weights[y][k] * mid[((down.first[y] + k) * THUMB_W + x) * 3 + c];
        // Rounding waits until here, so the first pass adds no rounding error of its own. The
        // clamp catches floating-point overshoot before the value becomes a byte.
        out[(y * THUMB_W + x) * 3 + c] =
            static_cast<char>(static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L)));
      }
  return out;
}

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - t).count());
}

// Why a run ended early: the sentence and the end word.
struct Ending {
  // The sentence becomes the error the run returns, the word the phase of its last event and of
  // the log note.
  std::string sentence;
  std::string word;
};

// Works through a fixed list of shots. outcomes_ is the record of progress: a shot without an
// entry is still to do, so the order may change between steps without losing one. Eyes, progress
// and keep_going are held by reference and must outlive the object.
class Run {
 public:
  Run(const Eyes& eyes, const fs::path& source, std::string_view sha, const fs::path& cache_root,
      std::vector<Shot> shots, const fs::path& scratch, const std::function<void(const Json&)>& progress,
      const std::function<bool()>& keep_going)
      : eyes_(eyes),
        source_(source),
        sha_(sha),
        root_(cache_root),
        shots_(std::move(shots)),
        frame_file_(scratch / "frame.jpg"),
        progress_(progress),
        keep_going_(keep_going) {}

  core::Result<std::string> go() {
    const auto started = Clock::now();
    emit(Json{{"n", shots_.size()}, {"phase", "start"}, {"stage", "descriptions"}});
    std::optional<Ending> ended;
    while (!ended) {
      if (!keep_going_()) {
        ended = Ending{"descriptions cancelled", "cancelled"};
        break;
      }
      // The order is worked out anew for each step because the page's window can move. A step may
      // leave its shot without an outcome, when the model was unavailable; the same shot is then
      // picked again until the streak in step ends the run.
      const auto order = work_order();
      publish_view(order);
      const auto next =
          std::find_if(order.indices.begin(), order.indices.end(), [&](std::size_t i) { return !outcomes_.count(i); });
      if (next == order.indices.end()) break;
      ended = step(*next);
    }
    std::optional<std::string> payload_text;
    if (!ended) {
      auto [text, complete] = payload(sha_, shots_, outcomes_);
      const bool any_described = std::any_of(outcomes_.begin(), outcomes_.end(),
                                             [](const auto& o) { return std::holds_alternative<Json>(o.second); });
      // Complete with nothing described means the tries are used up, so an error is returned in
      // place of an empty payload. Failures that may be retried give a partial payload instead.
      if (complete && !any_described) ended = Ending{"descriptions: no shot could be described", "failed"};
      else payload_text = std::move(text);
    }
    std::error_code ec;
    fs::remove(frame_file_, ec);
    const std::string word = ended ? ended->word : (is_complete(*payload_text) ? "done" : "partial");
    std::size_t thinned = 0, failed = 0;
    for (const auto& [i, o] : outcomes_) {
      thinned += std::holds_alternative<Thinned>(o);
      failed += std::holds_alternative<Failed>(o);
    }
    local_planner::note(fmt::format("[eyes] {} shots={} asked={} cached={} thinned={} failed={} ms={}", word,
                                    shots_.size(), asked_, cached_, thinned, failed, ms_since(started)));
    // "described" adds stored and newly accepted descriptions; thinned shots are not in it.
    emit(Json{{"described", cached_ + asked_}, {"n", shots_.size()}, {"phase", word}, {"stage", "descriptions"}});
    if (ended) return core::err(ended->sentence);
    return std::move(*payload_text);
  }

 private:
  // The first view_count indices are the shots in the window, the others follow in time order.
  struct Order {
    std::vector<std::size_t> indices;
    std::size_t view_count = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> window;
  };

  // With a window of 2000 to 4000 and shots 0-2000, 2000-4000 and 4000-6000, the order is 1, 2, 0:
  // a shot ending where the window begins is outside, one starting where it ends is inside.
  Order work_order() const {
    Order o;
    if (eyes_.view) o.window = eyes_.view();
    if (o.window) {
      const auto [from, to] = *o.window;
      for (std::size_t i = 0; i < shots_.size(); ++i)
        if (shots_[i].start_ms <= to && shots_[i].end_ms > from) o.indices.push_back(i);
      o.view_count = o.indices.size();
      for (std::size_t i = 0; i < shots_.size(); ++i)
        if (!(shots_[i].start_ms <= to && shots_[i].end_ms > from)) o.indices.push_back(i);
    } else {
      for (std::size_t i = 0; i < shots_.size(); ++i) o.indices.push_back(i);
    }
    return o;
  }

  // Publishes once per window, as soon as each shot in it has an outcome, failures included. When
  // all shots are done nothing is published, because go returns the full payload.
  void publish_view(const Order& o) {
    if (o.view_count == 0 || outcomes_.size() == shots_.size()) return;
    for (std::size_t k = 0; k < o.view_count; ++k)
      if (!outcomes_.count(o.indices[k])) return;
    if (published_ && last_window_ == o.window) return;
    if (eyes_.publish) eyes_.publish(payload(sha_, shots_, outcomes_).first);
    published_ = true;
    last_window_ = o.window;
  }

  void emit(const Json& event) const {
    if (progress_) progress_(event);
  }

  std::optional<Hold> read_hold() const { return eyes_.hold ? eyes_.hold() : std::nullopt; }

  // The hold, read afresh when the remembered one is a second old.
  std::optional<Hold> remembered_hold() {
    // stop_check runs repeatedly while the model works, and reading a hold can mean reading many
    // machine files; a second of delay is accepted to avoid that.
    if (!hold_read_at || Clock::now() - *hold_read_at >= std::chrono::seconds(1)) {
      hold_ = read_hold();
      hold_read_at = Clock::now();
    }
    return hold_;
  }

  // A Queue hold does not interrupt a frame already being asked; it takes effect in step before
  // the next one. The other holds stop the model at once.
  bool stop_check() {
    if (!keep_going_()) return true;
    const auto h = remembered_hold();
    return h && *h != Hold::Queue;
  }

  // The hold may have cleared between the stop and this second reading; the event then falls back
  // to the "export" note.
  Ending paused(std::optional<Hold> hold) {
    emit(Json{{"note", std::string(id(hold.value_or(Hold::Export)))}, {"phase", "paused"}, {"stage", "descriptions"}});
    return Ending{"descriptions paused", "paused"};
  }

  // Cancellation is tested first, so a cancelled run is not reported as paused.
  std::optional<Ending> hold_or_cancel() {
    if (!keep_going_()) return Ending{"descriptions cancelled", "cancelled"};
    return paused(read_hold());
  }

  // A frame that could not be grabbed or decoded.
  std::optional<Ending> frame_failure(std::size_t i, const std::string& key, Frame& frame) {
    // The order keeps innocent frames from being counted: cancelling kills ffmpeg, and a missing
    // source fails every grab. Only a failure with neither cause is charged to the frame.
    if (!keep_going_()) return Ending{"descriptions cancelled", "cancelled"};
    if (!is_file(source_)) return Ending{"descriptions: the source went away", "stopped"};
    fail_frame(i, key, frame);
    return std::nullopt;
  }

  // The count is written to the store, so tries add up across runs: with 2 failures on record, the
  // next one makes 3 and gives the frame up.
  void fail_frame(std::size_t i, const std::string& key, Frame& frame) {
    ++frame.fails;
    write_frame(root_, key, frame);
    outcomes_[i] = Failed{frame.fails >= GIVE_UP_AFTER};
  }

  std::optional<std::size_t> thinned_against(std::size_t i, const std::string& thumb) const {
    // Looks at nearer shots first and stops at shot 0: shot 10 is compared with 9 to 6, shot 2
    // with 1 and 0.
    for (std::size_t back = 1; back <= THIN_LOOKBACK && back <= i; ++back) {
      const std::size_t j = i - back;
      auto o = outcomes_.find(j);
      // The view is worked first, so an earlier shot may not have been reached yet; it is skipped
      // like a failed one.
      if (o == outcomes_.end() || std::holds_alternative<Failed>(o->second)) continue;
      if (const auto* t = std::get_if<Thinned>(&o->second)) {
        std::size_t at = t->like;
        bool described = false;
        // A thinned neighbour counts only if its chain ends in a description, otherwise this shot
        // would point at nothing. Links go to lower indices, so the walk comes to an end.
        for (std::size_t step = 0; step <= outcomes_.size(); ++step) {
          auto next = outcomes_.find(at);
          if (next == outcomes_.end()) break;
          if (std::holds_alternative<Json>(next->second)) {
            described = true;
            break;
          }
          const auto* again = std::get_if<Thinned>(&next->second);
          if (!again) break;
          at = again->like;
        }
        if (!described) continue;
      }
      auto stored = thumbs_.find(j);
      if (stored == thumbs_.end() || stored->second.size() != thumb.size()) continue;
      // Returns the neighbour itself even when that one is thinned; payload follows the chain to
      // the described shot later.
      if (thumb_difference(thumb, stored->second) < THIN_BELOW) return j;
    }
    return std::nullopt;
  }

  // Goes from cheap to costly: stored record, give-up count, hold, ffmpeg, thinning and last the
  // model. Returning no Ending means the run goes on, whether or not this shot got an outcome.
  std::optional<Ending> step(std::size_t i) {
    const std::int64_t t = shots_[i].frame_ms();
    const auto key = frame_key(sha_, t);
    if (!key) return Ending{"descriptions: no address", "failed"};
    Frame frame = read_frame(root_, *key).value_or(Frame{});
    // Both parts are needed: the description is the outcome, and the thumbnail serves the thinning
    // of later shots.
    if (frame.thumb && frame.desc) {
      thumbs_[i] = *frame.thumb;
      outcomes_[i] = *frame.desc;
      ++cached_;
      return std::nullopt;
    }
    if (frame.fails >= GIVE_UP_AFTER) {
      outcomes_[i] = Failed{true};
      return std::nullopt;
    }
    // The hold is read after the stored record, so frames already described are still delivered
    // while a hold is on.
    if (auto h = read_hold()) return paused(h);

    std::optional<std::string> jpeg;
    if (!frame.thumb) {
      jpeg = grab(source_, t, frame_file_, keep_going_);
      std::optional<std::string> thumb = jpeg ? thumbnail_of(*jpeg) : std::nullopt;
      if (!thumb) return frame_failure(i, *key, frame);
      frame.thumb = std::move(*thumb);
      // Saved before the model is asked, so a thinned or interrupted shot needs no ffmpeg call for
      // its thumbnail in the next run.
      write_frame(root_, *key, frame);
    }
    // Kept for thinned shots too, since later shots are compared with them.
    thumbs_[i] = *frame.thumb;
    if (auto like = thinned_against(i, *frame.thumb)) {
      outcomes_[i] = Thinned{*like};
      return std::nullopt;
    }
    // When the thumbnail came from the store no picture has been grabbed yet, and the model needs
    // the full one.
    if (!jpeg) {
      jpeg = grab(source_, t, frame_file_, keep_going_);
      if (!jpeg) return frame_failure(i, *key, frame);
    }
    const Json body = request_body(*jpeg);
    const auto asked_at = Clock::now();
    // Only a warming or yielding model repeats the loop, with the same body; every other result
    // leaves it.
    for (;;) {
      auto got = eyes_.manager->describe(eyes_.launch, body, eyes_.describe_limit, [this] { return stop_check(); });
      if (got) {
        if (auto desc = checked(*got)) {
          frame.desc = std::move(*desc);
          write_frame(root_, *key, frame);
          outcomes_[i] = *frame.desc;
          ++asked_;
          // "i" is the number of shots with an outcome so far, not the index of this shot.
          emit(Json{{"i", outcomes_.size()},
                    {"ms", ms_since(asked_at)},
                    {"n", shots_.size()},
                    {"phase", "progress"},
                    {"stage", "descriptions"}});
          bad_streak_ = 0;
          unavailable_streak_ = 0;
        } else {
          fail_frame(i, *key, frame);
          ++bad_streak_;
          unavailable_streak_ = 0;
        }
        break;
      }
      using E = local_planner::DescribeErr;
      const E e = got.error();
      if (e == E::NotJson) {
        fail_frame(i, *key, frame);
        ++bad_streak_;
        unavailable_streak_ = 0;
        break;
      }
      // A timeout counts against the frame but leaves both streaks as they were.
      if (e == E::Timeout) {
        fail_frame(i, *key, frame);
        break;
      }
      // The fault lies with the model and not the frame, so no failure is recorded and the shot
      // keeps no outcome; go picks it again.
      if (e == E::Absent || e == E::Unsupported || e == E::Busy || e == E::Failed) {
        ++unavailable_streak_;
        break;
      }
      if (e == E::Warming || e == E::Yielded) {
        if (!keep_going_()) return hold_or_cancel();
        // A hold other than Queue ends the wait; under Queue the frame already begun is still
        // finished.
        if (const auto h = remembered_hold(); h && *h != Hold::Queue) return hold_or_cancel();
        std::this_thread::sleep_for(milliseconds(100));
        continue;
      }
      return hold_or_cancel();  // Exporting, Stopped
    }
    // The third unusable answer in a row ends the run. What was described or counted before is
    // already in the store, so a later run picks up from there.
    if (bad_streak_ > 2) return Ending{"descriptions: the model failed 3 frames in a row", "failed"};
    if (unavailable_streak_ >= 3) return Ending{"descriptions: the model is unavailable", "stopped"};
    return std::nullopt;
  }

  const Eyes& eyes_;
  fs::path source_;
  std::string sha_;
  fs::path root_;
  std::vector<Shot> shots_;
  fs::path frame_file_;
  const std::function<void(const Json&)>& progress_;
  const std::function<bool()>& keep_going_;

  std::map<std::size_t, Outcome> outcomes_;
  std::map<std::size_t, std::string> thumbs_;
  // asked_ counts accepted answers, not requests sent.
  std::size_t cached_ = 0, asked_ = 0;
  int bad_streak_ = 0, unavailable_streak_ = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> last_window_;
  bool published_ = false;
  std::optional<Hold> hold_;
  // Empty until the first reading, which makes the first call to remembered_hold read the hold.
  std::optional<Clock::time_point> hold_read_at;
};

}  // namespace

std::string seek_text(std::int64_t frame_ms) { return fmt::format("{:.3f}", static_cast<double>(frame_ms) / 1000.0); }

std::optional<std::string> grab(const fs::path& source, std::int64_t frame_ms, const fs::path& out,
                                const std::function<bool()>& keep_going) {
  core::Command cmd;
  cmd.program = runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg");
  // Placed before the input, -ss seeks in the file instead of decoding everything up to the frame.
  cmd.args = {"-v", "error", "-nostdin", "-y", "-ss", seek_text(frame_ms)};
  // The source as "file:" and its absolute path behind the whitelists: a name like "-x" or
  // "concat:a|b" is never read as an option or a protocol.
  for (auto& a : ffmpeg_input::input_args(source)) cmd.args.push_back(std::move(a));
  // The long side is capped at 1280 and never enlarged; -2 keeps the shape and rounds the other
  // side to an even number, as the halved colour planes need. 3840x2160 becomes 1280x720.
  for (const char* a :
       {"-map", "0:v:0", "-frames:v", "1", "-an", "-vf",
        "scale='if(gte(iw,ih),min(1280,iw),-2)':'if(gte(iw,ih),-2,min(1280,ih))',format=yuvj420p", "-q:v", "3"})
    cmd.args.emplace_back(a);
  cmd.args.push_back(ffmpeg_input::file_url(out));
  child_runner::add_tool_env(cmd);
  cmd.stdin_mode = core::Stdio::Null;
  cmd.stdout_mode = core::Stdio::Null;
  cmd.stderr_mode = core::Stdio::Null;
  std::optional<std::string> bytes;
  auto child = child_runner::start(cmd);
  if (child) {
    const auto started = Clock::now();
    for (;;) {
      // Polling instead of a blocking wait lets the time limit and a cancellation be noticed
      // within about 20 ms.
      if (auto status = child->try_wait()) {
        if (status->success()) {
          auto read = core::read_regular_file(out, 64u << 20);
          if (read && !read->empty()) bytes = std::move(*read);
        }
        break;
      }
      if (Clock::now() - started >= GRAB_LIMIT || (keep_going && !keep_going())) {
        // The wait after the kill reaps the child, which would otherwise stay behind as a zombie,
        // and ensures it has stopped writing before the file is removed.
        child->kill(SIGKILL);
        (void)child->wait();
        break;
      }
      std::this_thread::sleep_for(GRAB_POLL);
    }
  }
  std::error_code ec;
  // Done on every path: a run uses one file name for all shots, and a leftover picture must not be
  // taken for the next frame.
  fs::remove(out, ec);
  return bytes;
}

std::optional<std::string> thumbnail_of(std::string_view jpeg) {
  auto rgb = decode_jpeg(jpeg);
  if (!rgb) return std::nullopt;
  return scale_to_thumb(*rgb);
}

// The bytes go through unsigned char because char may be signed, and 200 would then read as -56.
// Bytes 10, 20 against 13, 21 give (3 + 1) / 2 = 2.0, which is not below THIN_BELOW. With nothing
// to compare the result is 0.
double thumb_difference(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    sum += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) -
                                               static_cast<int>(static_cast<unsigned char>(b[i]))));
  return static_cast<double>(sum) / static_cast<double>(n);
}

core::Result<std::string> run(const Eyes& eyes, const fs::path& source, std::string_view source_sha256,
                              const fs::path& cache_root, std::string_view shots, const fs::path& scratch,
                              const std::function<void(const core::Json&)>& progress,
                              const std::function<bool()>& keep_going) {
  auto doc = core::parse_json(shots);
  if (!doc) return core::err("descriptions: the shots are unreadable");
  auto list = shots_of(*doc, eyes.duration_ms);
  if (list.empty()) return core::err("descriptions: the file has no shots");
  // A server started without the projector has no picture slot: no frame can be asked.
  if (!eyes.launch.projector || !eyes.manager) return core::err("descriptions: the model is unavailable");
  // Run calls keep_going without testing it, so an empty one is replaced by a function that always
  // goes on. Run keeps only a reference, so `going` has to be a local that lasts until go returns.
  const std::function<bool()> going = keep_going ? keep_going : std::function<bool()>([] { return true; });
  return Run(eyes, source, source_sha256, cache_root, std::move(list), scratch, progress, going).go();
}

core::Result<std::string> EyesContext::describe(const DescribeInput& input) const {
  return frame_describer::run(eyes_, input.source, input.source_sha256, input.cache_root, input.shots, input.scratch,
                              input.observer, input.keep_going);
}

}  // namespace marlow::frame_describer
