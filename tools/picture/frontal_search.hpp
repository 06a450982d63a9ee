// dlib's frontal face search with the picture's pyramid levels worked on side by side. A search
// of a 960-pixel frame is some 45 ms of one core: the HOG features of each level of the picture's
// pyramid, then five detectors' filters over each level. The levels, each level's features, and
// each detector's filters over a level, are worked out as the detector's own call works them out
// (dlib's code, or ours in picture/pyramid_levels and picture/hog_kernels with dlib's operations
// in dlib's order), the features and filters on the threads of one process-wide pool and the
// caller's; the detections are then gathered level by level and detector by detector in the
// detector's own order. The answer is the detector's own, bit for bit, in the same order; only
// the time it takes is shorter where cores are free. (Private to the picture layer.)
#pragma once

#include <vector>

#include <dlib/image_processing/frontal_face_detector.h>

#include "picture/hog_kernels.hpp"
#include "picture/image.hpp"

namespace marlow::picture {

class FrontalSearch {
 public:
  // Keeps a copy of the detector's settings and its filters, made ready once.
  explicit FrontalSearch(const dlib::frontal_face_detector& detector);
  // What detector(img, found, adjust_threshold) finds.
  std::vector<dlib::rect_detection> operator()(const dlib::array2d<unsigned char>& img, double adjust_threshold) const;

 private:
  using Scanner = dlib::frontal_face_detector::image_scanner_type;
  Scanner::feature_extractor_type features_;
  int cell_ = 0;
  long padding_ = 0, window_w_ = 0, window_h_ = 0;
  unsigned long min_w_ = 0, min_h_ = 0, max_levels_ = 0;
  dlib::test_box_overlap overlap_;
  std::vector<HogFilters> filters_;
  std::vector<double> thresholds_;
};

// Each of the detector's filter banks, ready for HogFilters::apply.
std::vector<HogFilters> filter_banks(const dlib::frontal_face_detector& detector);

// A grey picture searched with the process's detector (frontal_detector.hpp), by its own call
// (`side_by_side` false) or by FrontalSearch: for comparing the two, in code built as the
// detector's is.
std::vector<dlib::rect_detection> frontal_detections(const Image& gray, double adjust_threshold, bool side_by_side);

}  // namespace marlow::picture
