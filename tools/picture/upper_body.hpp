// Upper bodies in pictures, through OpenCV's Haar cascade for them (Debian's opencv-data). Boxes
// are fractions of the picture with the origin at the bottom-left, as the presence answer wants
// them; each carries a confidence in 0..1 made from the cascade's level weight.
// `UpperBodyDetector` is the seam tests script.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "picture/image.hpp"

namespace marlow::picture {

struct BodyBox {
  double x = 0, y = 0;  // left and bottom edges
  double w = 0, h = 0;
  double confidence = 0;
};

class UpperBodyDetector {
 public:
  virtual ~UpperBodyDetector() = default;
  // Nothing when the detector could not run on this picture.
  virtual std::optional<std::vector<BodyBox>> detect(const Image& picture) = 0;
};

inline constexpr const char* UPPER_BODY_CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_upperbody.xml";

// The cascade from `path`; fails with a sentence when it is missing or does not load.
core::Result<std::unique_ptr<UpperBodyDetector>> haar_upper_body_detector(const std::string& path = UPPER_BODY_CASCADE);

// The cascade's level weight (a stage sum, unbounded) as a confidence in 0..1.
double level_weight_confidence(double weight);

}  // namespace marlow::picture
