// Where the eye goes in a picture without a face: OpenCV contrib's spectral-residual saliency
// (the log spectrum's residual after smoothing, back in picture space), normalised to 0..1.
#pragma once

#include <optional>
#include <vector>

#include "picture/image.hpp"

namespace marlow::picture {

// One value per cell, rows from the top, 0..1 (the largest cell 1 unless the map is flat 0).
struct SaliencyMap {
  int width = 0, height = 0;
  std::vector<float> cells;
};
// Nothing for an empty picture or when OpenCV cannot compute it.
std::optional<SaliencyMap> spectral_saliency(const Image& picture);

struct FramePoint {
  double x = 0, y = 0;  // fractions of the picture, origin top-left
};
// The weighted centre of the cells above `floor`; nothing when none is.
std::optional<FramePoint> saliency_centroid(const SaliencyMap& map, double floor = 0.05);

}  // namespace marlow::picture
