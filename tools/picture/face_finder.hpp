// Faces in a picture. The detector sits behind `FaceFinder` so runs can be scripted in tests;
// `dlib_face_finder` is the real one: dlib's frontal face detector (HOG features and a linear
// classifier built into the library; the build stages it ready to read beside the tools, see
// frontal_detector.hpp), run by picture/frontal_search (the detector's own answers, its pyramid's
// levels worked in our loops and side by side).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "picture/image.hpp"

namespace marlow::picture {

struct FaceBox {
  int left = 0, top = 0, right = 0, bottom = 0;  // pixels of the picture searched, top-left origin
  double score = 0;                              // the detector's margin; above 0 is a face
};

class FaceFinder {
 public:
  virtual ~FaceFinder() = default;
  virtual std::vector<FaceBox> find(const Image& picture) = 0;
  virtual std::string engine() const = 0;
};

// Makes its detector from the process's one (frontal_detector.hpp), which must have loaded: a run
// asks frontal_detector_ready first, and fails with its sentence (a damaged detector file) when not.
std::unique_ptr<FaceFinder> dlib_face_finder();
core::Status frontal_detector_ready();

}  // namespace marlow::picture
