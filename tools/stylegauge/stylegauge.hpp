// stylegauge: the visual style of a reference video. Sampled frames give the grade (colour,
// brightness, contrast), coarse cuts and the captions; with --full a dense pass over the start
// of the video finds how its shots are joined and how often it punches in. The decoding runs on
// one thread; the sampled frames' captions are read beside it (picture/in_order.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/frame.hpp"
#include "picture/image.hpp"
#include "picture/text_reader.hpp"

namespace marlow::stylegauge {

inline constexpr std::string_view USAGE = "--in <video> required";
inline constexpr std::string_view BAD_RATE = "--hz must be a positive number";
inline constexpr std::string_view NO_DURATION = "could not read duration";
inline constexpr std::string_view NO_FRAMES = "no frames decoded";

inline constexpr int RASTER = 48;
inline constexpr std::size_t SAMPLES_MAX = 400;
inline constexpr std::int64_t STEP_MIN_MS = 200;
inline constexpr double FRAME_WIDTH_MAX = 540;

// "--hz": missing or not a number reads as 2; zero, negative or not finite is no rate at all.
core::Result<double> rate_from(const std::optional<std::string>& text);
// The sampling step and the planned times (ms) for a length in seconds.
std::int64_t step_ms(double hz);
std::vector<std::int64_t> sample_times(std::int64_t step, double dur_s);

// The picture measures of the sampled frames.
class Grade {
 public:
  // One 48 x 48 raster; gives its mean luma.
  double add(const picture::Image& raster);
  int cuts() const { return cuts_; }

  struct Result {
    double avg_r = 0, avg_g = 0, avg_b = 0;
    double luma_mean = 0, luma_std = 0, sat_mean = 0;
  };
  Result result(int frames) const;

 private:
  double rs_ = 0, gs_ = 0, bs_ = 0;
  std::vector<double> lumas_;
  double sat_sum_ = 0;
  std::size_t sat_count_ = 0;
  std::vector<double> prev_;
  int cuts_ = 0;
};

// Saturation on the byte scale of the grade's other numbers (0..255).
int saturation_byte(double sat_mean);
std::string grade_family(const Grade::Result& g);
int intensity(double cuts_per_min, double luma_std);

core::Json grade_object(const Grade::Result& g);
core::Json pacing_object(int cuts, double dur_s);

// The sampled frames' captions are read by this many readers side by side (one recogniser each)
// where there are four cores or more, else by one.
inline constexpr std::size_t READERS = 2;
std::size_t reader_count();

using RecognizerFactory = std::function<core::Result<std::unique_ptr<picture::TextRecognizer>>()>;
// The sampled frames are measured in order whatever the number of readers: the answer is the same.
core::Result<core::Json> run(const frame::Frame& frame, const RecognizerFactory& recognizer,
                             std::size_t readers = reader_count());

}  // namespace marlow::stylegauge
