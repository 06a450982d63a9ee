#include "picture/video_source.hpp"

#include "frame/media_input.hpp"
#include "av/ffmpeg_input.hpp"
#include "av/ffmpeg_ptr.hpp"
#include "picture/scaled_planes.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace marlow::picture {
namespace {

// A decoded picture larger than this is refused by the decoder (a few bytes of header can claim
// any size); 8K video is 33 million.
constexpr std::int64_t MAX_PIXELS = 64LL * 1024 * 1024;
// Without a seek index, a time closer than this ahead of the current frame is reached by decoding
// on rather than by seeking.
constexpr double FORWARD_WITHOUT_INDEX_S = 2.0;
// How many of the last packets' times are kept to tell which frames a plan of grabs can leave out.
constexpr std::size_t RECENT_TIMES = 64;
// A seek that lands past its time is made again from 1, 2, 4, ... seconds further back this many
// times, then from the file's first byte.
constexpr int SEEK_TRIES = 7;
// The most threads a decoder is given when asked for a number.
constexpr int MAX_THREADS = 64;
// A sequential reader told which frames will be looked at leaves the others out only while the
// ones it left out have been taken by its caller up to this many.
constexpr std::size_t LEFT_OUT_HELD = 4096;
// The frames a sequential reader looks at are told as a grid of times; a frame within this much of
// a grid time on either side counts as looked at, so that no rounding between the caller's
// milliseconds and the stream's ticks can leave out a frame the caller chooses (a day's length in
// milliseconds, summed step by step 80,000 times, drifts by about a microsecond).
constexpr double GRID_SLACK_S = 1e-5;

std::atomic<std::uint64_t> DECODED{0};

using ffmpeg_ptr::CodecPtr;
using ffmpeg_ptr::FormatPtr;
using ffmpeg_ptr::FramePtr;
using ffmpeg_ptr::PacketPtr;
using ffmpeg_ptr::SwsPtr;

}  // namespace

Orientation orientation_of(const std::array<std::int32_t, 9>& m) {
  std::array<std::int32_t, 9> matrix = m;
  Orientation o;
  const double det = static_cast<double>(m[0]) * m[4] - static_cast<double>(m[1]) * m[3];
  if (det < 0) {  // a mirrored picture: take the mirror out, then read the turn
    o.mirror = true;
    matrix[0] = -matrix[0];
    matrix[3] = -matrix[3];
  }
  const double ccw = av_display_rotation_get(matrix.data());
  if (!std::isfinite(ccw)) return {};
  const long quarters = std::lround(-ccw / 90.0);
  o.quarter_turns = static_cast<int>(((quarters % 4) + 4) % 4);
  return o;
}

std::string_view describe(OpenFailure failure) {
  switch (failure) {
    case OpenFailure::NotAFile: return "not a regular file";
    case OpenFailure::Unreadable: return "not a media file that can be read";
    case OpenFailure::NoPicture: return "no picture track";
    case OpenFailure::NoDecoder: return "no decoder for its picture track";
  }
  return "unreadable";
}

namespace {

Size display_size(int w, int h, AVRational sar) {
  if (sar.num > 0 && sar.den > 0 && sar.num != sar.den)
    return {std::max(1, static_cast<int>(std::lround(w * av_q2d(sar)))), h};
  return {w, h};
}

// The picture of a decoded frame, upright and fitted, written into `out` through the caller's
// scaler and planes (made or made again as needed). False when it cannot be made.
bool make_picture(const AVFrame* f, Orientation o, const Fit& fit, PixelFormat format, SwsContext*& sws,
                  AVFrame*& planes, Image& out) {
  out.width = out.height = 0;
  out.bytes.clear();
  if (f->width <= 0 || f->height <= 0) return false;
  const bool swap = o.quarter_turns % 2 == 1;
  const Size shown = display_size(f->width, f->height, f->sample_aspect_ratio);
  const Size upright = swap ? Size{shown.height, shown.width} : shown;
  Size want = upright;
  switch (fit.kind) {
    case Fit::Kind::Native: break;
    case Fit::Kind::Longest: want = fit_longest(upright, fit.limit); break;
    case Fit::Kind::Width: want = fit_width(upright, fit.limit); break;
    case Fit::Kind::Exact: want = {fit.width, fit.height}; break;
  }
  if (want.width <= 0 || want.height <= 0) return false;
  const Size raw = swap ? Size{want.height, want.width} : want;
  const bool shrinking = raw.width <= f->width && raw.height <= f->height;
  const AVPixelFormat dst_fmt = format == PixelFormat::Rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_GRAY8;
  sws = sws_getCachedContext(sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), raw.width, raw.height,
                             dst_fmt, shrinking ? SWS_AREA : SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws) return false;
  const int src_full = f->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  sws_setColorspaceDetails(sws, sws_getCoefficients(f->colorspace), src_full, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                           1 << 16, 1 << 16);
  if (!scale_into_image(sws, f, raw.width, raw.height, format, planes, out)) return false;
  if (o.quarter_turns == 0 && !o.mirror) return true;
  out = turned(out, o.quarter_turns, o.mirror);
  return true;
}

}  // namespace

class Decoder {
 public:
  static core::Result<std::unique_ptr<Decoder>, OpenFailure> open(const std::string& path, int threads = 0) {
    // A damaged file makes FFmpeg write a line per broken packet; the tools' standard error is
    // kept for their own few words.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
    if (!frame::is_regular_file(path)) return core::Err{OpenFailure::NotAFile};
    auto d = std::unique_ptr<Decoder>(new Decoder());
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", std::string(ffmpeg_input::PROTOCOL_WHITELIST).c_str(), 0);
    av_dict_set(&opts, "format_whitelist", ffmpeg_input::picture_whitelist().c_str(), 0);
    av_dict_set(&opts, std::string(ffmpeg_input::STILL_IMAGE_PATTERN.first).c_str(),
                std::string(ffmpeg_input::STILL_IMAGE_PATTERN.second).c_str(), 0);
    AVFormatContext* raw = nullptr;
    const int rc = avformat_open_input(&raw, frame::media_url(path).c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) return core::Err{OpenFailure::Unreadable};
    d->fmt_.reset(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) return core::Err{OpenFailure::Unreadable};
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
      const AVStream* s = raw->streams[i];
      if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        d->index_ = static_cast<int>(i);
        break;
      }
    }
    if (d->index_ < 0) return core::Err{OpenFailure::NoPicture};
    AVStream* s = raw->streams[d->index_];
    const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
    if (!codec) return core::Err{OpenFailure::NoDecoder};
    d->codec_.reset(avcodec_alloc_context3(codec));
    if (!d->codec_ || avcodec_parameters_to_context(d->codec_.get(), s->codecpar) < 0)
      return core::Err{OpenFailure::NoDecoder};
    d->codec_->thread_count = std::clamp(threads, 0, MAX_THREADS);
    d->codec_->pkt_timebase = s->time_base;
    d->may_pass_ = codec->id == AV_CODEC_ID_H264 || codec->id == AV_CODEC_ID_HEVC;
    AVDictionary* copts = nullptr;
    av_dict_set_int(&copts, "max_pixels", MAX_PIXELS, 0);
    const int orc = avcodec_open2(d->codec_.get(), codec, &copts);
    av_dict_free(&copts);
    if (orc < 0) return core::Err{OpenFailure::NoDecoder};
    d->packet_.reset(av_packet_alloc());
    d->frame_.reset(av_frame_alloc());
    d->tb_ = s->time_base;
    if (raw->start_time != AV_NOPTS_VALUE) d->origin_ = av_rescale_q(raw->start_time, AV_TIME_BASE_Q, d->tb_);
    else if (s->start_time != AV_NOPTS_VALUE) d->origin_ = s->start_time;

    VideoInfo& info = d->info_;
    if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0)
      info.duration_s = static_cast<double>(raw->duration) / AV_TIME_BASE;
    else if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
      info.duration_s = static_cast<double>(s->duration) * av_q2d(s->time_base);
    else info.duration_s = std::numeric_limits<double>::quiet_NaN();
    const AVRational rate =
        s->avg_frame_rate.num > 0 && s->avg_frame_rate.den > 0 ? s->avg_frame_rate : s->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) info.frame_rate = av_q2d(rate);
    if (const auto* sd = av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
      std::array<std::int32_t, 9> m{};
      std::memcpy(m.data(), sd, sizeof m);
      info.orientation = orientation_of(m);
    }
    const Size shown =
        display_size(s->codecpar->width, s->codecpar->height,
                     s->sample_aspect_ratio.num ? s->sample_aspect_ratio : s->codecpar->sample_aspect_ratio);
    const bool swap = info.orientation.quarter_turns % 2 == 1;
    info.width = swap ? shown.height : shown.width;
    info.height = swap ? shown.width : shown.height;
    return d;
  }

  const VideoInfo& info() const { return info_; }
  bool has_frame() const { return have_frame_; }
  std::int64_t pts() const { return pts_; }
  double time() const { return seconds(pts_); }
  double showing_time() const { return static_cast<double>((have_held_ ? held_pts_ : pts_) - origin_) * av_q2d(tb_); }
  bool ended() const { return ended_; }
  bool ended_at_eof() const { return ended_ && at_eof_; }
  const AVFrame* frame() const { return frame_.get(); }

  // The next frame of the track; false at its end (or after a read error).
  bool next() {
    if (replay_) {  // the frame a seek looked at comes first
      replay_ = false;
      if (have_frame_) return true;
    }
    for (;;) {
      const int r = avcodec_receive_frame(codec_.get(), frame_.get());
      if (r == 0) {
        DECODED.fetch_add(1, std::memory_order_relaxed);
        std::int64_t ts = frame_->best_effort_timestamp;
        // Frames are passed over only while each carries its own time and the times rise.
        if (ts == AV_NOPTS_VALUE || ts != frame_->pts || ts <= last_out_) times_regular_ = false;
        if (ts == AV_NOPTS_VALUE) ts = frame_->pts;
        if (ts == AV_NOPTS_VALUE) {  // a frame without a stored time: counted on from the frame before
          untimed_ = true;
          ts = last_out_ == std::numeric_limits<std::int64_t>::min()
                   ? origin_
                   : last_out_ + std::max<std::int64_t>(frame_->pkt_duration, 1);
        } else {
          timed_ = true;
        }
        last_out_ = ts;
        prev_pts_ = have_frame_ ? pts_ : std::numeric_limits<std::int64_t>::min();
        pts_ = ts;
        passed_.erase(passed_.begin(), passed_.upper_bound(prev_pts_));  // behind the frame before: no grab asks there
        std::erase(left_out_,
                   pts_);  // handed over to be left out, but decoded all the same (another frame refers to it)
        have_frame_ = true;
        fresh_ = false;
        return true;
      }
      if (r == AVERROR_EOF) {
        ended_ = true;
        have_frame_ = false;
        return false;
      }
      if (r != AVERROR(EAGAIN) || draining_) {
        ended_ = true;
        have_frame_ = false;
        return false;
      }
      const int rr = av_read_frame(fmt_.get(), packet_.get());
      if (rr < 0) {
        draining_ = true;
        at_eof_ = rr == AVERROR_EOF;
        avcodec_send_packet(codec_.get(), nullptr);
        continue;
      }
      if (packet_->stream_index == index_) {
        const bool pass = passable(*packet_);
        codec_->skip_frame = pass ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        if (pass) passed_.insert(packet_->pts);
        if (pass && grid_) left_out_.push_back(packet_->pts);
        remember(packet_->pts);
        avcodec_send_packet(codec_.get(), packet_.get());  // a bad packet is skipped
      }
      av_packet_unref(packet_.get());
    }
  }

  // Positions the reader so that the next frames lead to `target` (stream time base): the first
  // of them comes at or before it, or is the first the track gives from its start. Some containers'
  // seeks can land past the time asked (MPEG-TS looks for times in the stream itself, and can
  // stop at a later key frame); the seek is then made again from further back, twice as far
  // each time, and at last from the file's first byte. The frame looked at stays the current one,
  // and next() answers it first.
  void seek_before(std::int64_t target) {
    constexpr std::int64_t LOWEST = std::numeric_limits<std::int64_t>::min();
    const std::int64_t second = std::max<std::int64_t>(1, av_rescale_q(1, AVRational{1, 1}, tb_));
    std::int64_t back = 0;
    // Times counted frame by frame are only right when counted from the start.
    for (int tries = untimed_ && !timed_ ? SEEK_TRIES : 0;; ++tries) {
      const std::int64_t aim = target < LOWEST + back ? LOWEST : target - back;
      const bool from_first_byte = tries >= SEEK_TRIES;
      if (!from_first_byte) seek_to(aim);
      else if (av_seek_frame(fmt_.get(), -1, 0, AVSEEK_FLAG_BYTE) >= 0) reset_after_seek();
      else break;  // the container cannot: the last look stands
      if ((next() && pts_ <= target) || from_first_byte) break;
      if (aim <= origin_) tries = SEEK_TRIES - 1;  // asked from the start already: once more from the first byte
      back = back == 0 ? second : std::min(back, std::numeric_limits<std::int64_t>::max() / 2) * 2;
    }
    replay_ = have_frame_;
  }

  void seek_to(std::int64_t target) {
    avformat_seek_file(fmt_.get(), index_, std::numeric_limits<std::int64_t>::min(), target, target, 0);
    reset_after_seek();
  }

  void reset_after_seek() {
    avcodec_flush_buffers(codec_.get());
    replay_ = false;
    have_frame_ = false;
    draining_ = false;
    ended_ = false;
    at_eof_ = false;
    fresh_ = false;
    prev_pts_ = std::numeric_limits<std::int64_t>::min();
    last_out_ = std::numeric_limits<std::int64_t>::min();
    passed_.clear();
    left_out_.clear();
  }

  // While set, a frame that comes before `target` and that no other frame refers to is not decoded
  // at all: no grab can answer with it (see passable()).
  void pass_over_before(std::optional<std::int64_t> target) { pass_before_ = target; }

  // The times the next grabs ask for (stream ticks); see passable().
  void plan(std::vector<std::int64_t> ticks) {
    std::sort(ticks.begin(), ticks.end());
    ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    // Frames were left out because no time of the plan before asked for them; a plan that does
    // not go on from that one may ask for them.
    if (passed_for_plan_ && !plan_.empty() && !ticks.empty() &&
        !std::binary_search(plan_.begin(), plan_.end(), ticks.front()))
      afresh_ = true;
    plan_ = std::move(ticks);
    passed_for_plan_ = false;
  }
  // Sequential reading: the frames looked at are the first at or after each time first + k * step
  // (seconds, k = 0, 1, ...); see passable().
  void look_only_at(double first_s, double step_s) {
    if (std::isfinite(first_s) && std::isfinite(step_s) && step_s > 0) grid_ = Grid{first_s, step_s};
  }
  // The times of the frames left out for the grid since the last call, in reading order. A frame
  // handed to the decoder to be left out is decoded all the same when another frame refers to it;
  // it is taken out of the list when it comes, or the caller sees it come after taking its time.
  std::vector<double> take_left_out() {
    std::vector<double> out;
    out.reserve(left_out_.size());
    for (const std::int64_t pts : left_out_) out.push_back(seconds(pts));
    left_out_.clear();
    return out;
  }
  double seconds(std::int64_t pts) const { return static_cast<double>(pts - origin_) * av_q2d(tb_); }

  // Whether a grab of `target` can be answered as the plan stands. A time outside it ends the
  // plan; when frames were left out for it (or for a plan before it that it does not go on
  // from), the grab must decode again from a key frame.
  bool ready_for(std::int64_t target) {
    if (plan_.empty() || std::binary_search(plan_.begin(), plan_.end(), target)) return !std::exchange(afresh_, false);
    return end_plan();
  }
  // Ends the plan; false when frames were left out for it.
  bool end_plan() {
    plan_.clear();
    const bool left_out = std::exchange(passed_for_plan_, false);
    return !(std::exchange(afresh_, false) || left_out);
  }

  // The shown time of the first key frame the seek index places after t. Some containers index
  // a frame by its decoding time, which comes up to the decoder's reorder delay before it is
  // shown: the index time is taken as that much later.
  std::optional<double> key_frame_after(double t_s) const {
    AVStream* s = fmt_->streams[index_];
    if (!std::isfinite(t_s) || avformat_index_get_entries_count(s) <= 0) return std::nullopt;
    const double tick = av_q2d(tb_);
    const double delay = reorder_delay_s();
    const double want = std::floor((t_s - delay) / tick) + static_cast<double>(origin_) + 1;
    if (!(want < 9e18)) return std::nullopt;
    const int k = av_index_search_timestamp(s, static_cast<std::int64_t>(std::max(want, -9e18)), 0);
    if (k < 0) return std::nullopt;
    const AVIndexEntry* e = avformat_index_get_entry(s, k);
    if (!e || !(e->flags & AVINDEX_KEYFRAME)) return std::nullopt;
    const double shown = (static_cast<double>(e->timestamp) - static_cast<double>(origin_)) * tick + delay;
    if (!std::isfinite(shown) || !(shown > t_s)) return std::nullopt;
    return shown;
  }
  double reorder_delay_s() const {
    const int frames = fmt_->streams[index_]->codecpar->video_delay;
    if (!(info_.frame_rate > 0) || frames <= 0 || frames > 16) return 0;
    return frames / info_.frame_rate;
  }
  // The same in stream ticks, rounded up (0 when it cannot be told).
  std::int64_t reorder_delay_ticks() const {
    const double ticks = std::ceil(reorder_delay_s() / av_q2d(tb_) - 1e-6);
    return ticks > 0 && ticks < 1e15 ? static_cast<std::int64_t>(ticks) : 0;
  }

  // Whether decoding on from here reaches `target` sooner than a seek would. A seek helps only
  // when it lands on a key frame shown at or before the target, past the current frame. A key frame
  // that a container indexes by its decoding time is shown up to the reorder delay later: one
  // indexed just before the target may be shown after it (the frames just before a key frame come
  // after it in decoding order), and a seek there would land past the target and decode the whole
  // interval before it again. So the key frames counted are those indexed at least the delay
  // before the target.
  bool forward_reaches(std::int64_t target) const {
    if (ended_) return false;
    const std::int64_t here = have_frame_ ? pts_ : (fresh_ ? origin_ : std::numeric_limits<std::int64_t>::max());
    return forward_reaches_from(here, target);
  }
  bool forward_reaches_from(std::int64_t here, std::int64_t target) const {
    if (here > target) return false;
    AVStream* s = fmt_->streams[index_];
    const std::int64_t delay = reorder_delay_ticks();
    const std::int64_t shown_by = target < std::numeric_limits<std::int64_t>::min() + delay
                                      ? std::numeric_limits<std::int64_t>::min()
                                      : target - delay;
    const int k = av_index_search_timestamp(s, shown_by, AVSEEK_FLAG_BACKWARD);
    if (k >= 0 && avformat_index_get_entries_count(s) > 0) {
      const AVIndexEntry* e = avformat_index_get_entry(s, k);
      return e && e->timestamp <= here;
    }
    return static_cast<double>(target - here) * av_q2d(tb_) <= FORWARD_WITHOUT_INDEX_S;
  }

  // The last tick at or before t (a hair of slack for times written in decimals).
  std::int64_t to_ts_floor(double t_s) const {
    const double down = std::floor(t_s / av_q2d(tb_) + 1e-6);
    if (!(down < 9e18)) return std::numeric_limits<std::int64_t>::max() / 2;
    return origin_ + static_cast<std::int64_t>(std::max(down, -9e18));
  }

  std::int64_t to_ts(double t_s) const {
    const double ticks = t_s / av_q2d(tb_);
    // Times written in milliseconds land a hair off whole ticks; never round past a real frame.
    const double up = std::ceil(ticks - 1e-6);
    if (!(up < 9e18)) return std::numeric_limits<std::int64_t>::max() / 2;
    return origin_ + static_cast<std::int64_t>(std::max(up, -9e18));
  }

  // Also false when a frame left undecoded stood between the target and the current frame.
  bool current_is_first_at_or_after(std::int64_t target) const {
    if (!have_frame_ || pts_ < target || prev_pts_ >= target) return false;
    const auto passed = passed_.lower_bound(target);
    return passed == passed_.end() || *passed >= pts_;
  }

  std::optional<Image> convert(const Fit& fit, PixelFormat format) {
    if (!have_frame_) return std::nullopt;
    return convert(frame_.get(), fit, format);
  }

  // The frame on screen at `target`: the last one at or before it (the first frame of the track
  // when `target` comes before it). Moves forward by decoding, back or far ahead by seeking.
  std::optional<Image> showing(std::int64_t target, const Fit& fit, PixelFormat format) {
    if (!held_) held_.reset(av_frame_alloc());
    if (!held_) return std::nullopt;
    const bool back = have_held_ ? held_pts_ > target : (have_frame_ && pts_ > target && !fresh_);
    const std::int64_t here = have_held_ ? held_pts_ : (have_frame_ ? pts_ : origin_);
    if (back || ((have_held_ || have_frame_ || !fresh_) && !forward_reaches_from(here, target))) {
      seek_before(target);
      have_held_ = false;
      av_frame_unref(held_.get());
    }
    for (;;) {
      if (have_frame_ && pts_ <= target) {
        av_frame_unref(held_.get());
        av_frame_move_ref(held_.get(), frame_.get());
        held_pts_ = pts_;
        have_held_ = true;
        have_frame_ = false;
      }
      if (have_frame_ || !next()) break;
    }
    if (have_held_) return convert(held_.get(), fit, format);
    return convert(fit, format);
  }

  std::optional<Image> convert(const AVFrame* f, const Fit& fit, PixelFormat format) {
    SwsContext* sws = sws_.release();
    AVFrame* planes = planes_.release();
    Image out;
    const bool made = make_picture(f, info_.orientation, fit, format, sws, planes, out);
    sws_.reset(sws);
    planes_.reset(planes);
    if (!made) return std::nullopt;
    return out;
  }

 private:
  Decoder() = default;
  FormatPtr fmt_;
  CodecPtr codec_;
  PacketPtr packet_;
  FramePtr frame_;
  SwsPtr sws_;
  FramePtr planes_;  // the scaler's output planes, kept from frame to frame
  FramePtr held_;    // showing(): the last frame at or before the target
  bool have_held_ = false;
  std::int64_t held_pts_ = 0;
  int index_ = -1;
  AVRational tb_{1, 1};
  std::int64_t origin_ = 0;
  VideoInfo info_;
  bool have_frame_ = false;
  bool fresh_ = true;  // nothing read since opening: the reader stands at the start
  bool draining_ = false;
  bool ended_ = false;
  bool at_eof_ = false;  // the end came from the end of the file, not from a read error
  std::int64_t pts_ = 0;
  std::int64_t prev_pts_ = std::numeric_limits<std::int64_t>::min();

  // A grab looks for the first frame at or after its time, so a frame before that time is never
  // its answer, nor any later grab's (they go forward). When no other frame refers to it (most
  // B-frames) the decoder may leave it out: up to two fifths of an H.264 decode is spared, about a
  // quarter at four grabs a second. Only where the passed-over frame's time is known before decoding: its
  // packet's own times both before the target, on decoders whose frames carry their packet's
  // time (H.264, HEVC), and only while every frame so far carried its own rising time: a track
  // whose times needed guessing is decoded whole, as before.
  //
  // With a plan of the coming grabs, a frame is left out further ahead too: it answers a grab only
  // when a planned time lies after the frame before it and at or before its own time. The frame
  // before it is not known yet in decoding order, but any frame read so far with an earlier time
  // comes no later than it, so no planned time between that one and this frame means none between
  // the true neighbour and this frame either.
  bool passable(const AVPacket& p) {
    if (!may_pass_ || !times_regular_ || p.pts == AV_NOPTS_VALUE || (p.flags & AV_PKT_FLAG_KEY)) return false;
    if (passed_.size() >= RECENT_TIMES) return false;  // a decoder that gives no frames back: nothing more left out
    if (pass_before_ && p.pts < *pass_before_ && (p.dts == AV_NOPTS_VALUE || p.dts < *pass_before_)) return true;
    if (plan_.empty() && !grid_) return false;
    const auto after = recent_sorted_.lower_bound(p.pts);
    if (after == recent_sorted_.begin()) return false;  // no earlier frame known
    const std::int64_t before = *std::prev(after);
    if (grid_) return left_out_.size() < LEFT_OUT_HELD && !grid_->meets(seconds(before), seconds(p.pts));
    const auto next_planned = std::upper_bound(plan_.begin(), plan_.end(), before);
    const bool passes = next_planned == plan_.end() || *next_planned > p.pts;
    passed_for_plan_ = passed_for_plan_ || passes;
    return passes;
  }
  void remember(std::int64_t pts) {
    if (pts == AV_NOPTS_VALUE) return;
    recent_.push_back(pts);
    recent_sorted_.insert(pts);
    if (recent_.size() > RECENT_TIMES) {
      recent_sorted_.erase(recent_sorted_.find(recent_.front()));
      recent_.pop_front();
    }
  }
  std::vector<std::int64_t> plan_;
  bool passed_for_plan_ = false;
  bool afresh_ = false;  // frames were left out for a plan the current one does not go on from
  // The times a sequential reader's caller looks at, the same rule as a plan's over an endless
  // grid: a frame is looked at when a grid time lies after the frame before it and at or before
  // its own time (with GRID_SLACK_S of room either side).
  struct Grid {
    double first_s, step_s;
    bool meets(double before_s, double own_s) const {
      const double lo = before_s - GRID_SLACK_S, hi = own_s + GRID_SLACK_S;
      const double k = std::floor((lo - first_s) / step_s) + 1;  // the first grid time after lo, give or take one
      if (!(std::fabs(k) < 1e15)) return true;                   // too far out to count: every frame is looked at
      for (double j = std::max(0.0, k - 1); j <= std::max(0.0, k + 1); ++j) {
        const double at = first_s + j * step_s;
        if (at > lo && at <= hi) return true;
      }
      return false;
    }
  };
  std::optional<Grid> grid_;
  std::vector<std::int64_t> left_out_;  // frames left out for the grid, not yet taken
  std::deque<std::int64_t> recent_;     // the times of the packets read last, in reading order
  std::multiset<std::int64_t> recent_sorted_;
  // The times of the frames handed over to be left out since the last seek, from the frame before
  // the current one on: a grab of a time just before the current frame must not skip them.
  std::multiset<std::int64_t> passed_;
  // A track whose frames come without times (a raw stream) has them counted from its first frame,
  // so its seeks go to the start. A frame without a time in a timed track is counted on from the one
  // before it and changes nothing else.
  bool timed_ = false;
  bool untimed_ = false;
  bool replay_ = false;  // next() answers the current frame once more (the one a seek looked at)
  bool may_pass_ = false;
  bool times_regular_ = true;
  std::optional<std::int64_t> pass_before_;
  std::int64_t last_out_ = std::numeric_limits<std::int64_t>::min();
};

std::uint64_t frames_decoded() { return DECODED.load(std::memory_order_relaxed); }

// ---- FrameGrabber ----

core::Result<FrameGrabber, OpenFailure> FrameGrabber::open(const std::string& path, int threads) {
  auto d = Decoder::open(path, threads);
  if (!d) return core::Err{d.error()};
  return FrameGrabber(std::move(d.value()));
}
FrameGrabber::FrameGrabber(std::unique_ptr<Decoder> d) : d_(std::move(d)) {}
FrameGrabber::FrameGrabber(FrameGrabber&&) noexcept = default;
FrameGrabber& FrameGrabber::operator=(FrameGrabber&&) noexcept = default;
FrameGrabber::~FrameGrabber() = default;
const VideoInfo& FrameGrabber::info() const { return d_->info(); }
bool FrameGrabber::past_end() const { return d_->ended_at_eof(); }

// Makes the first frame at or after t the current one; false when there is none.
bool FrameGrabber::reach(double t_s) {
  if (!std::isfinite(t_s)) return false;
  const std::int64_t target = d_->to_ts(std::max(t_s, 0.0));
  // False when frames were left out for a plan this time is not in: decode again from a key frame.
  const bool whole = d_->ready_for(target);
  if (!whole || !d_->current_is_first_at_or_after(target)) {
    if (!whole || !d_->forward_reaches(target)) d_->seek_before(target);
    d_->pass_over_before(target);
    bool reached = true;
    while (reached && !(d_->has_frame() && d_->pts() >= target)) reached = d_->next();
    d_->pass_over_before(std::nullopt);
    if (!reached) return false;
  }
  return d_->has_frame();
}

std::optional<Frame> FrameGrabber::grab(double t_s, const Fit& fit, PixelFormat format) {
  if (!reach(t_s)) return std::nullopt;
  auto image = d_->convert(fit, format);
  if (!image) return std::nullopt;
  return Frame{std::move(*image), d_->time()};
}

std::optional<DecodedFrame> FrameGrabber::grab_decoded(double t_s) {
  if (!reach(t_s)) return std::nullopt;
  FramePtr held(av_frame_alloc());
  if (!held || av_frame_ref(held.get(), d_->frame()) < 0) return std::nullopt;
  return DecodedFrame(held.release(), d_->time(), d_->info().orientation);
}

// ---- DecodedFrame, PictureMaker ----

DecodedFrame::DecodedFrame(AVFrame* frame, double t_s, Orientation orientation)
    : frame_(frame), t_s_(t_s), orientation_(orientation) {}
DecodedFrame::DecodedFrame(DecodedFrame&& o) noexcept
    : frame_(std::exchange(o.frame_, nullptr)), t_s_(o.t_s_), orientation_(o.orientation_) {}
DecodedFrame& DecodedFrame::operator=(DecodedFrame&& o) noexcept {
  if (this != &o) {
    av_frame_free(&frame_);
    frame_ = std::exchange(o.frame_, nullptr);
    t_s_ = o.t_s_;
    orientation_ = o.orientation_;
  }
  return *this;
}
DecodedFrame::~DecodedFrame() { av_frame_free(&frame_); }
std::size_t DecodedFrame::bytes() const {
  std::size_t n = 0;
  if (!frame_) return n;
  for (const AVBufferRef* b : frame_->buf)
    if (b) n += b->size;
  return n;
}

PictureMaker::PictureMaker() = default;
PictureMaker::PictureMaker(PictureMaker&& o) noexcept
    : sws_(std::exchange(o.sws_, nullptr)), planes_(std::exchange(o.planes_, nullptr)) {}
PictureMaker& PictureMaker::operator=(PictureMaker&& o) noexcept {
  if (this != &o) {
    sws_freeContext(sws_);
    av_frame_free(&planes_);
    sws_ = std::exchange(o.sws_, nullptr);
    planes_ = std::exchange(o.planes_, nullptr);
  }
  return *this;
}
PictureMaker::~PictureMaker() {
  sws_freeContext(sws_);
  av_frame_free(&planes_);
}
bool PictureMaker::make(const DecodedFrame& frame, const Fit& fit, PixelFormat format, Image& out) {
  if (!frame.frame_) {
    out.width = out.height = 0;
    out.bytes.clear();
    return false;
  }
  return make_picture(frame.frame_, frame.orientation_, fit, format, sws_, planes_, out);
}
std::optional<Image> PictureMaker::make(const DecodedFrame& frame, const Fit& fit, PixelFormat format) {
  Image out;
  if (!make(frame, fit, format, out)) return std::nullopt;
  return out;
}

std::optional<double> FrameGrabber::key_frame_after(double t_s) const { return d_->key_frame_after(t_s); }

void FrameGrabber::plan(const std::vector<double>& times_s) {
  std::vector<std::int64_t> ticks;
  ticks.reserve(times_s.size());
  for (double t : times_s)
    if (std::isfinite(t)) ticks.push_back(d_->to_ts(std::max(t, 0.0)));
  d_->plan(std::move(ticks));
}

std::optional<Frame> FrameGrabber::grab_showing(double t_s, const Fit& fit, PixelFormat format) {
  if (!std::isfinite(t_s)) return std::nullopt;
  const std::int64_t target = d_->to_ts_floor(std::max(t_s, 0.0));
  if (!d_->end_plan()) d_->seek_before(target);  // frames were left out for grabs at other times
  auto image = d_->showing(target, fit, format);
  if (!image) return std::nullopt;
  return Frame{std::move(*image), d_->showing_time()};
}

// ---- SequentialReader ----

core::Result<SequentialReader, OpenFailure> SequentialReader::open(const std::string& path) {
  auto d = Decoder::open(path);
  if (!d) return core::Err{d.error()};
  return SequentialReader(std::move(d.value()));
}
SequentialReader::SequentialReader(std::unique_ptr<Decoder> d) : d_(std::move(d)) {}
SequentialReader::SequentialReader(SequentialReader&&) noexcept = default;
SequentialReader& SequentialReader::operator=(SequentialReader&&) noexcept = default;
SequentialReader::~SequentialReader() = default;
const VideoInfo& SequentialReader::info() const { return d_->info(); }
void SequentialReader::seek(double t_s) {
  if (std::isfinite(t_s) && t_s > 0) d_->seek_before(d_->to_ts(t_s));
}
bool SequentialReader::next() { return d_->next(); }
void SequentialReader::look_only_at(double first_s, double step_s) { d_->look_only_at(first_s, step_s); }
std::vector<double> SequentialReader::take_left_out() { return d_->take_left_out(); }
bool SequentialReader::failed() const { return d_->ended() && !d_->ended_at_eof(); }
double SequentialReader::time() const { return d_->time(); }
bool SequentialReader::at_or_after(double t_s) const {
  return std::isfinite(t_s) && d_->has_frame() && d_->pts() >= d_->to_ts(std::max(t_s, 0.0));
}
int SequentialReader::source_width() const { return d_->frame()->width; }
int SequentialReader::source_height() const { return d_->frame()->height; }
Image SequentialReader::picture(const Fit& fit, PixelFormat format) const {
  auto image = d_->convert(fit, format);
  return image ? std::move(*image) : Image{};
}

}  // namespace marlow::picture
