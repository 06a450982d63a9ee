// The loaded 68-point shape model, shared read-only by the landmark finders and face trackers
// (private to the picture layer: callers hold it only through a pointer).
#pragma once

#include <dlib/image_processing/shape_predictor.h>

namespace marlow::picture {

class LandmarkModel {
 public:
  dlib::shape_predictor predictor;
};

}  // namespace marlow::picture
