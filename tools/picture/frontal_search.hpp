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

#include <string>
#include <vector>

#include <dlib/image_processing/frontal_face_detector.h>

#include "picture/face_finder.hpp"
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

using GrayPlane = dlib::array2d<unsigned char>;

// The detector's window is 80 pixels: a picture whose longest side is under this is searched at
// twice its size, so that faces of 40 pixels and up are still found.
inline constexpr long TWICE_BELOW = 640;

// The picture as dlib's grey image (an RGBA picture made grey as to_gray makes it).
void to_gray_plane(const Image& picture, GrayPlane& out);

// The detections of `search` over `img`, or over it made twice as large (dlib's pyramid_up) with
// their rectangles halved back to `img`'s pixels.
std::vector<dlib::rect_detection> search_plane(const FrontalSearch& search, const GrayPlane& img, double threshold,
                                               bool twice);

// The faces of a search of the whole of `img` that keeps what the detector calls a face, as face
// boxes; with `small_twice`, a picture shorter than TWICE_BELOW on its longest side is searched at
// twice its size.
std::vector<FaceBox> find_faces(const FrontalSearch& search, const GrayPlane& img, bool small_twice);

// A face once found, looked for again on a later picture: the part of the picture around its box
// (widened by FOLLOW_PAD of the box's size on each side) is searched, at twice its size when the
// box's shorter side is under FOLLOW_TWICE_BELOW, and detections overlapping the box by at least
// FOLLOW_MIN_OVERLAP (intersection over union) are the face.
inline constexpr double FOLLOW_PAD = 0.5;
inline constexpr long FOLLOW_TWICE_BELOW = 120;
inline constexpr double FOLLOW_MIN_OVERLAP = 1.0 / 3.0;
// The detections of a search of the part of `img` around `box` as FOLLOW_PAD and
// FOLLOW_TWICE_BELOW say, in `img`'s pixels; nothing when less than 8 x 8 pixels of it lie in the
// picture.
std::vector<dlib::rect_detection> search_around(const FrontalSearch& search, const GrayPlane& img,
                                                const dlib::rectangle& box, double threshold);
// Intersection over union of two rectangles; 0 when both are empty.
double box_overlap(const dlib::rectangle& a, const dlib::rectangle& b);
// The search's name in answers: "dlib-<major>.<minor>-hog".
std::string frontal_engine();
// A detection as a face box (its right and bottom edges exclusive).
FaceBox face_box(const dlib::rect_detection& d);

// Each of the detector's filter banks, ready for HogFilters::apply.
std::vector<HogFilters> filter_banks(const dlib::frontal_face_detector& detector);

// A grey picture searched with the process's detector (frontal_detector.hpp), by its own call
// (`side_by_side` false) or by FrontalSearch: for comparing the two, in code built as the
// detector's is.
std::vector<dlib::rect_detection> frontal_detections(const Image& gray, double adjust_threshold, bool side_by_side);

}  // namespace marlow::picture
