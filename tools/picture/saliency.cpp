/*
 * Computes a saliency map of a picture and reduces such a map to one point of interest. The map is
 * stretched so that its own smallest and largest values become 0 and 1, which makes the centroid's
 * floor relative to each picture rather than absolute.
 */
#include "picture/saliency.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/saliency.hpp>

namespace marlow::picture {

std::optional<SaliencyMap> spectral_saliency(const Image& picture) {
  if (picture.empty()) return std::nullopt;
  // Must outlive `src`, which points into its bytes.
  const Image gray = picture.format == PixelFormat::Gray ? picture : to_gray(picture);
  // OpenCV's wrapper around our bytes; computeSaliency works on its own 64 x 64 copy.
  const cv::Mat src(gray.height, gray.width, CV_8UC1, const_cast<std::uint8_t*>(gray.bytes.data()));
  cv::Mat map;
  try {
    cv::saliency::StaticSaliencySpectralResidual s;
    if (!s.computeSaliency(src, map) || map.empty()) return std::nullopt;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  map.convertTo(map, CV_32F);
  double lo = 0, hi = 0;
  cv::minMaxLoc(map, &lo, &hi);
  SaliencyMap out;
  out.width = map.cols;
  out.height = map.rows;
  out.cells.resize(static_cast<std::size_t>(map.cols) * map.rows, 0.0f);
  const double range = hi - lo;
  for (int r = 0; r < map.rows; ++r) {
    const float* row = map.ptr<float>(r);
    for (int c = 0; c < map.cols; ++c) {
      // With lo 0.2 and hi 0.6, a cell of 0.3 becomes 0.25. A flat map has no range to divide by
      // and becomes all 0.
      const double v = range > 0 && std::isfinite(row[c]) ? (row[c] - lo) / range : 0.0;
      out.cells[static_cast<std::size_t>(r) * map.cols + c] = static_cast<float>(std::clamp(v, 0.0, 1.0));
    }
  }
  return out;
}

std::optional<FramePoint> saliency_centroid(const SaliencyMap& map, double floor) {
  if (map.width <= 0 || map.height <= 0 || map.cells.size() != static_cast<std::size_t>(map.width) * map.height)
    return std::nullopt;
  double sum = 0, sx = 0, sy = 0;
  for (int r = 0; r < map.height; ++r)
    for (int c = 0; c < map.width; ++c) {
      const double v = map.cells[static_cast<std::size_t>(r) * map.width + c];
      // Written as a negation so that a NaN cell is skipped too.
      if (!(v > floor)) continue;
      sum += v;
      sx += v * c;
      sy += v * r;
    }
  if (!(sum > 0)) return std::nullopt;
  // Column and row indices become fractions: a lone cell at column 32 of 64 gives x = 0.5.
  return FramePoint{sx / sum / map.width, sy / sum / map.height};
}

}  // namespace marlow::picture
