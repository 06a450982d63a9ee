// Pictures out of a media file through the FFmpeg libraries, for every picture tool: the
// duration, the first video track, its display rotation, a frame grabber (the frame at or after a
// time, never before it) and a sequential reader (every frame in presentation order). Pictures
// come out upright (display matrix applied, square pixels), area-scaled to the size asked for.
//
// Only a regular file opens, and FFmpeg is handed "file:" + the absolute path with the file
// protocol as the only one it may open (also for anything a container refers to), so no name can
// be read as an option, a device, a pipe or a network address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "picture/image.hpp"

extern "C" {
struct AVFrame;
struct SwsContext;
}

namespace marlow::picture {

// How a decoded picture is turned upright: quarter turns clockwise after an optional mirror.
struct Orientation {
  int quarter_turns = 0;  // 0..3
  bool mirror = false;    // left-right, before turning
  bool operator==(const Orientation&) const = default;
};
// From a 3x3 display matrix as containers store it (16.16 fixed point, row major).
Orientation orientation_of(const std::array<std::int32_t, 9>& display_matrix);

// Why a file gave no pictures at all.
enum class OpenFailure {
  NotAFile,    // missing, a folder, a FIFO, a device...
  Unreadable,  // not a media file FFmpeg can read
  NoPicture,   // opens, but holds no video track (a still image counts as one)
  NoDecoder,   // a video track no decoder here can decode
};
std::string_view describe(OpenFailure failure);

// The size a picture is delivered at.
struct Fit {
  enum class Kind { Native, Longest, Width, Exact } kind = Kind::Native;
  double limit = 0;           // Longest, Width: the bound in pixels (never enlarged)
  int width = 0, height = 0;  // Exact
  static Fit native() { return {}; }
  static Fit longest(double px) { return {Kind::Longest, px}; }
  static Fit max_width(double px) { return {Kind::Width, px}; }
  static Fit exact(int w, int h) { return {Kind::Exact, 0, w, h}; }
};

struct VideoInfo {
  double duration_s = 0;  // the container's length; NaN when unknown
  int width = 0;          // upright display size
  int height = 0;
  Orientation orientation;
  double frame_rate = 0;  // the track's nominal rate; 0 when it gives none
};

struct Frame {
  Image image;
  double t_s = 0;  // presentation time from the start of the track
};

class Decoder;  // the FFmpeg state both readers share

// A frame as the decoder gave it, not yet made a picture: its planes shared with the decoder, not
// copied (a 4:2:0 frame holds under half the bytes of its RGBA picture). A PictureMaker makes its
// picture later, on any thread, the very bytes a grab of it would have given. It stays valid after
// its grabber is gone.
class DecodedFrame {
 public:
  DecodedFrame(DecodedFrame&&) noexcept;
  DecodedFrame& operator=(DecodedFrame&&) noexcept;
  ~DecodedFrame();
  double t_s() const { return t_s_; }  // presentation time from the start of the track
  std::size_t bytes() const;           // the planes it holds

 private:
  friend class FrameGrabber;
  friend class PictureMaker;
  DecodedFrame(AVFrame* frame, double t_s, Orientation orientation);
  AVFrame* frame_ = nullptr;
  double t_s_ = 0;
  Orientation orientation_;
};

// Makes decoded frames pictures, upright and fitted, keeping its scaler from frame to frame. One
// per thread.
class PictureMaker {
 public:
  PictureMaker();
  PictureMaker(PictureMaker&&) noexcept;
  PictureMaker& operator=(PictureMaker&&) noexcept;
  ~PictureMaker();
  // The picture written into `out`, whose storage is used again when it is large enough (a caller
  // making picture after picture allocates none); false (and `out` emptied) when it cannot be made.
  bool make(const DecodedFrame& frame, const Fit& fit, PixelFormat format, Image& out);
  std::optional<Image> make(const DecodedFrame& frame, const Fit& fit, PixelFormat format = PixelFormat::Rgba);

 private:
  SwsContext* sws_ = nullptr;
  AVFrame* planes_ = nullptr;  // the scaler's output planes
};

class FrameGrabber {
 public:
  // `threads`: the decoder's threads, 0 for as many as the machine has cores.
  static core::Result<FrameGrabber, OpenFailure> open(const std::string& path, int threads = 0);
  FrameGrabber(FrameGrabber&&) noexcept;
  FrameGrabber& operator=(FrameGrabber&&) noexcept;
  ~FrameGrabber();

  const VideoInfo& info() const;
  // The first frame whose time is at or after t (seconds from the start), upright and fitted.
  // Nothing when the track ends before t or the frame cannot be decoded. On the way to t, H.264
  // and HEVC frames that come before it and that no other frame refers to are not decoded (the
  // answers are those of a reading of every frame; grabs four times a second decode about a
  // quarter less).
  std::optional<Frame> grab(double t_s, const Fit& fit, PixelFormat format = PixelFormat::Rgba);
  // The same frame, held as decoded: its picture made later (PictureMaker).
  std::optional<DecodedFrame> grab_decoded(double t_s);
  // The times the following grabs will ask for, in any order. Frames that answer none of them
  // may be left undecoded as well (H.264, HEVC); a grab of a time outside the plan ends it and
  // still answers rightly, decoding again from a key frame where frames were left out. A plan
  // whose earliest time was not in the plan before it starts afresh: when frames were left out
  // for the one before, the next grab decodes again from a key frame. (A plan that goes on from
  // the one before should be given while many of that one's times are still to come.)
  void plan(const std::vector<double>& times_s);
  // The time at which the first key frame after t is shown, as the file's seek index places it
  // (decoding can start there without any frame before it); nothing when the index holds none
  // after t, or when the file has no index.
  std::optional<double> key_frame_after(double t_s) const;
  // The frame on screen at t: the last one whose time is at or before t (the first frame when t
  // comes before it), as an editor shows it. Meant for times that go forward, as the other.
  // Mixing the two on one grabber is not supported.
  std::optional<Frame> grab_showing(double t_s, const Fit& fit, PixelFormat format = PixelFormat::Rgba);
  // True once a grab found the track's end before its time: every later time gives nothing too.
  bool past_end() const;

 private:
  explicit FrameGrabber(std::unique_ptr<Decoder> d);
  bool reach(double t_s);
  std::unique_ptr<Decoder> d_;
};

// How many frames the decoders of this process have decoded so far, all grabbers and readers
// together: frames left out undecoded are not counted.
std::uint64_t frames_decoded();

class SequentialReader {
 public:
  static core::Result<SequentialReader, OpenFailure> open(const std::string& path);
  SequentialReader(SequentialReader&&) noexcept;
  SequentialReader& operator=(SequentialReader&&) noexcept;
  ~SequentialReader();

  const VideoInfo& info() const;
  // Positions the reader so that the next frames lead up to t (seconds from the start); frames
  // before t may still come first.
  void seek(double t_s);
  // Decodes the next frame; false at the end of the track.
  bool next();
  // Tells the reader which frames its caller looks at: the first at or after each time first +
  // k * step (seconds, k = 0, 1, ...). Others that no frame refers to (H.264, HEVC, while every
  // frame carries its own rising time) are then left out undecoded, and next() passes over them.
  // Call it after seek().
  void look_only_at(double first_s, double step_s);
  // The times (seconds) of the frames left out since the last call, in reading order: such a
  // frame may be read before a frame that comes earlier on screen. A frame whose time was taken
  // here may still come from next() (the decoder found that another frame refers to it): it was
  // not left out after all.
  std::vector<double> take_left_out();
  // True once the track ended on a read error rather than at the end of the file.
  bool failed() const;
  // The current frame's time and its picture (converted only when asked for).
  double time() const;
  // Whether the current frame stands at or after t (seconds from the start), by the same rule as
  // FrameGrabber::grab: the first frame read for which this holds is the one a grab of t gives.
  bool at_or_after(double t_s) const;
  int source_width() const;  // the frame as decoded, before turning
  int source_height() const;
  Image picture(const Fit& fit, PixelFormat format = PixelFormat::Rgba) const;

 private:
  explicit SequentialReader(std::unique_ptr<Decoder> d);
  std::unique_ptr<Decoder> d_;
};

}  // namespace marlow::picture
