// figurefollow: reframing keyframes that follow whoever speaks over a span of a video. Frames are
// sampled across the span; on each, faces with their mouth openness (dlib), or on a frame without
// a face the centre of visual attention (spectral-residual saliency). Faces are grouped into seats
// by horizontal position; with two or more active seats the camera cuts to the seat whose mouth
// moves most, otherwise one smoothed, speed-limited camera follows the subject.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/frame.hpp"
#include "picture/landmarks.hpp"
#include "picture/saliency.hpp"

namespace marlow::figurefollow {

inline constexpr std::string_view USAGE = "usage: --in <video> --start-ms N --end-ms N";
inline constexpr std::string_view BAD_RATE = "--hz must give a step of a whole number of milliseconds";
inline constexpr std::string_view NO_PICTURE = "the file has no picture";
inline constexpr std::string_view NOTHING_DECODED = "no frame of the file could be decoded";

inline constexpr double HZ_DEFAULT = 8, WIDTH_DEFAULT = 480;
inline constexpr std::int64_t STEP_MIN_MS = 40;
inline constexpr std::size_t MAX_SAMPLES = 1800;
inline constexpr double SEAT_MERGE = 0.16;
inline constexpr double WINDOW_MS = 800, SWITCH_MIN_MS = 1300;

struct Options {
  std::string in;
  std::int64_t start = 0, end = 0;
  double hz = HZ_DEFAULT;
  double width = WIDTH_DEFAULT;
};
// The span first (usage failure), then the rate (a rate that gives no step is refused) and the
// width (not a positive finite number: the default).
core::Result<Options> read_flags(const frame::Frame& frame);
// trunc(1000 / hz), at least 40; nothing when that is not a finite number in range.
std::optional<std::int64_t> step_ms(double hz);

struct Face {
  double cx = 0, cy = 0, openness = 0;  // frame fractions, top-left origin; openness in frame heights
};
struct Sample {
  double t_local = 0;
  std::vector<Face> faces;
};
struct Attention {
  double t = 0, x = 0, y = 0;
};
// Faces of one picture as the finder gives them: centres and inner-lip openness.
std::vector<Face> faces_of(const std::vector<picture::FaceMarks>& marks, int width, int height);

struct Seat {
  double cx = 0, cy = 0;
  int n = 0;
};
struct FrameOpen {
  double t_local = 0;
  std::map<int, double> open;  // seat -> the largest openness seen there
};
struct Seating {
  std::vector<Seat> seats;
  std::vector<FrameOpen> frames;
};
Seating seat_faces(const std::vector<Sample>& samples);
std::vector<int> active_seats(const std::vector<Seat>& seats, int face_frames);

struct Keyframe {
  double t_ms = 0, focus_x = 0, focus_y = 0;
  bool operator==(const Keyframe&) const = default;
};
struct Plan {
  std::vector<Keyframe> keyframes;
  std::string mode;
};
double clamp_i(double x);
double round3(double x);
std::vector<Keyframe> single_subject(const std::vector<Sample>& samples, const std::vector<Attention>& attention);
Plan build_keyframes(const Seating& seating, const std::vector<int>& active, const std::vector<Sample>& samples,
                     const std::vector<Attention>& attention);

// The answer from what the frames gave.
core::Json decide(const std::vector<Sample>& samples, const std::vector<Attention>& attention, std::size_t planned);

// What runs on each picture: faces, and the attention centre of a picture without one.
struct Lookers {
  std::unique_ptr<picture::LandmarkFinder> faces;
  std::function<std::optional<picture::FramePoint>(const picture::Image&)> attention;
};
core::Result<core::Json> run(const Options& o, Lookers& lookers, const frame::Frame& frame);

}  // namespace marlow::figurefollow
