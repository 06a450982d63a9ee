// Faces in a picture. The detector sits behind `FaceFinder` so runs can be scripted in tests;
// `dlib_face_finder` is the real one: dlib's frontal face detector (HOG features and a linear
// classifier built into the library, so no model file is needed).
#pragma once

#include <memory>
#include <string>
#include <vector>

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

std::unique_ptr<FaceFinder> dlib_face_finder();

}  // namespace marlow::picture
