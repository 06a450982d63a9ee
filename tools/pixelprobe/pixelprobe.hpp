// pixelprobe: picture facts over time (the text lines, the face count and the scene labels of
// each sampled frame, or of each still image), merged into spans of consecutive frames whose facts
// do not change. Frames are decoded by one grabber or a few side by side (each its own runs of whole
// key-frame intervals) and read by a few readers side by side (each frame's text and faces side by
// side too), their facts merged in frame order; at most one span open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/frame.hpp"
#include "picture/face_finder.hpp"
#include "picture/grid_grabs.hpp"
#include "picture/image.hpp"
#include "picture/text_reader.hpp"

namespace marlow::pixelprobe {

inline constexpr std::string_view USAGE = "usage: --in <video> [--hz 1] [--max-px 1280]";
inline constexpr std::string_view NO_PICTURE = "the file has no picture";
inline constexpr std::string_view NO_LENGTH = "the file's length is unknown";
inline constexpr std::string_view NOTHING_DECODED = "no frame of the file could be decoded";

inline constexpr int FACT_VERSION = 1;
inline constexpr double OCR_MIN_CONF = 0.5;
inline constexpr double LABEL_MIN_CONF = 0.5;
inline constexpr std::size_t LABELS_MAX = 3;
// Still images are analysed at their own size up to this longest side.
inline constexpr double IMAGE_MAX_SIDE = 8192;

struct TextItem {
  std::string s;
  double c = 0;
  std::vector<double> b;  // x, y, width, height; top-left origin, 0..1
};
struct Label {
  std::string l;
  double c = 0;
};

// The facts of one frame. Equal when the text strings (in order), the face count and the set of
// label names are; confidences and boxes take no part.
struct Facts {
  std::vector<TextItem> text;
  int faces = 0;
  std::vector<Label> labels;
};
bool same_facts(const Facts& a, const Facts& b);

// x rounded to three decimals, halves away from zero.
double r3(double x);

// What the recogniser's lines and the detector's faces make of one frame.
Facts facts_of(const std::vector<picture::TextLine>& lines, std::size_t faces, std::vector<Label> labels);

// The spans: consecutive equal frames join the open span; anything else closes it.
class Spans {
 public:
  void take(Facts facts, std::int64_t t_ms);
  void close();
  const core::Json& closed() const { return spans_; }

 private:
  struct Open {
    std::int64_t t0 = 0, t1 = 0, n = 0;
    Facts f;
  };
  std::optional<Open> open_;
  core::Json spans_ = core::Json::array();
};

// The rate and the size after reading and clamping: a value that does not read as a finite number
// takes the default.
double rate_from(const std::optional<std::string>& text);
double max_px_from(const std::optional<std::string>& text);

// Progress of video mode: a line each time the percentage of attempts enters a new 5 % step.
class Progress {
 public:
  Progress(std::int64_t planned, std::function<void(const core::Json&)> sink) : n_(planned), sink_(std::move(sink)) {}
  // `attempts` attempts made in all (never fewer than before); writes every line a run that
  // counted them one by one would have written.
  void advance_to(std::int64_t attempts);
  std::int64_t attempts() const { return i_; }

 private:
  std::int64_t pct(std::int64_t i) const;
  std::int64_t n_;
  std::int64_t i_ = 0;
  std::int64_t last_ = -1;
  std::function<void(const core::Json&)> sink_;
};

// The running system's "major.minor" (Debian: 12.8), "0.0" when unknown.
std::string os_version();

struct Engines {
  std::unique_ptr<picture::TextRecognizer> text;
  std::unique_ptr<picture::FaceFinder> faces;
};
using EngineFactory = std::function<core::Result<Engines>()>;
// Tesseract (accurate, English) and dlib's frontal detector.
core::Result<Engines> real_engines();

// Frames read side by side: one reader (its own engines, on a thread of its own) for every
// `CORES_PER_READER` cores, at least one and at most `READERS_MAX`. A reader's text reading, letter
// searches and face search run side by side and keep about this many cores busy.
inline constexpr std::size_t CORES_PER_READER = 2;
inline constexpr std::size_t READERS_MAX = 3;
std::size_t reader_count();

// Video frames grabbed side by side: one grabber for every `CORES_PER_GRABBER` cores, at least one
// and at most `GRABBERS_MAX`, each decoding its own runs of whole key-frame intervals.
inline constexpr std::size_t CORES_PER_GRABBER = 2;
inline constexpr std::size_t GRABBERS_MAX = 3;
std::size_t grabber_count();

// One whole run: the answer, or the failure sentence. The frames are grabbed by `grabbers`
// grabbers, up to about `held` bytes of them decoded ahead of the one taken (GridGrabs), and read
// by `readers` readers side by side and taken in frame order: the answer is the one a single
// grabber and a single reader give. A grid that is one run is decoded with `decoder_threads`
// threads (0: one per core).
core::Result<core::Json> run(const frame::Frame& frame, const EngineFactory& engines,
                             std::size_t readers = reader_count(), std::size_t grabbers = grabber_count(),
                             std::size_t held = picture::GRID_HELD_BYTES, int decoder_threads = 0);

// How the tool runs its detectors. They take most of a second of CPU a frame, the decoding of the
// frames between two samples a small part of that, so the readers set the pace: one grabber with a
// few decoder threads keeps them fed, and a few frames held ahead are enough. Three grabbers side
// by side, a decoder thread per core and the grid's own bound held ahead (as picture-bare-run,
// which only decodes, still has them) held 640 MiB at the peak on 80 s of grainy 1080p, against
// some 450 MiB.
inline constexpr std::size_t DETECTING_GRABBERS = 1;
inline constexpr std::size_t DETECTING_HELD_BYTES = 32u << 20;
inline constexpr int DETECTING_DECODER_THREADS = 3;

}  // namespace marlow::pixelprobe
