// camwatch --presence: for still frames sampled across a span, whether a person is in the
// picture, the share of it people cover (their segmentation mask) and where their upper bodies
// are. Each frame goes through the segmenter and the upper-body detector; a frame on which they
// give no usable answer is "unread", and when they fail on every frame that was decoded the run
// fails as a whole. Both engines are seams (`PersonSegmenter`, `UpperBodyDetector`) tests script.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "camwatch/camwatch.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/frame.hpp"
#include "picture/image.hpp"
#include "picture/person_evidence.hpp"
#include "picture/person_segmenter.hpp"
#include "picture/upper_body.hpp"

namespace marlow::camwatch::presence {

inline constexpr std::string_view NO_VIDEO = "no video track";
inline constexpr std::string_view DETECTOR_FAILED = "the person detector did not run on this computer";
inline constexpr std::string_view DETECTOR_NAME = "person_segmentation+human_rectangles";
inline constexpr double WIDTH_DEFAULT = 480;
// A --width beyond this decodes frames no detector here needs, at a cost the caller did not mean.
inline constexpr double WIDTH_MAX = 3840;
inline constexpr std::int64_t STEP_MIN_MS = 100;

// max(hz, 0.1); a NaN rate is 0.1.
double rate_of(double hz);
// max(100, 1000 / rate truncated toward zero) ms.
std::int64_t step_of(double rate);
// The --width text: a decimal number (the whole text); one that does not read gives 480; kept
// within 1..WIDTH_MAX.
double width_of(std::optional<std::string> text);

// The share of mask bytes at or above 128; nothing for an empty or short mask.
std::optional<double> mask_cover(const picture::Mask& mask);

// What the detectors made of one frame: `cover` is nothing when the segmenter gave no mask, and
// `bodies` nothing when the detector did not run.
// `person` is false when nothing in the frame is evidence of a person (no face, no standing
// figure): the frame then reads as empty whatever mask and boxes were made of it.
struct Reading {
  std::optional<double> cover;
  std::optional<std::vector<picture::BodyBox>> bodies;
  bool person = true;
};

// One frame's outcome as the answer counts it.
struct Sample {
  bool imaged = false;  // the frame was decoded
  bool failed = false;  // decoded, but the detectors gave no usable answer
  core::Json json;      // the sample object ("t_ms" already shifted)
};
// The sample for requested time `k_ms`: unseen without a picture or a usable reading.
Sample sample_of(std::int64_t k_ms, std::int64_t offset_ms, bool imaged, const std::optional<Reading>& reading);

// The samples under one lock, with the progress they make (the sampled mode's progress object).
class Board {
 public:
  Board(std::size_t planned, std::function<void(const core::Json&)> progress)
      : n_(planned), progress_(std::move(progress)) {}
  void answer(std::int64_t k_ms, Sample s);
  // The answer, or the failure sentence when every imaged frame failed (and at least one was).
  core::Result<core::Json> answer_json(double hz) const;

 private:
  mutable std::mutex lock_;
  std::size_t n_;
  std::function<void(const core::Json&)> progress_;
  std::map<std::int64_t, core::Json> samples_;
  std::size_t done_ = 0, imaged_ = 0, failed_ = 0;
  long last_pct_ = -1;
};

// Reads one picture; nothing when the engines could not run at all on it.
class Detectors {
 public:
  virtual ~Detectors() = default;
  virtual std::optional<Reading> read(const picture::Image& picture) = 0;
};
// The segmenter, the upper-body detector and the evidence of a person together; a missing one
// leaves every reading unusable, so the run ends in the detector failure.
std::unique_ptr<Detectors> detectors_of(std::unique_ptr<picture::PersonSegmenter> segmenter,
                                        std::unique_ptr<picture::UpperBodyDetector> bodies,
                                        std::unique_ptr<picture::PersonEvidence> evidence);

using DetectorsFactory = std::function<std::unique_ptr<Detectors>()>;

struct Failure {
  std::string error;
};
// The mode itself: a JSON answer, or a failure sentence (its answer carries "presence": true).
core::Result<core::Json, Failure> run_presence(const Options& o, std::optional<std::string> width_text,
                                               const DetectorsFactory& detectors, const frame::Frame& frame,
                                               unsigned workers);

// {"ok": false, "presence": true, "error": ...}
core::Json failure_answer(std::string_view error);

struct Outcome {
  core::Json answer;
  int status = frame::EXIT_DONE;
};
// camwatch --presence from its command line: the usage rule of every mode first (its plain
// failure answer), then the mode.
Outcome run_mode(const frame::Frame& frame, const DetectorsFactory& detectors, unsigned workers);

}  // namespace marlow::camwatch::presence
