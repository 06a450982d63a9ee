// Faces found and followed on a grey frame, with landmark regions, a landmark confidence and a
// yaw: what camwatch's dense mode measures. Two kinds of search sit behind one call: a search of
// the whole frame, or landmarks placed only inside boxes the caller already has (the faces of the
// frame before), which skips the costly face search on most frames. `FaceTracker` is the seam
// tests script; `dlib_face_tracker` is the real one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "picture/image.hpp"
#include "picture/landmarks.hpp"

namespace marlow::picture {

// A face box in fractions of the frame, origin at the top-left corner.
struct FrameBox {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const FrameBox&) const = default;
};

// Landmark regions; each is empty when the detector did not place it. Points are pixels of the
// frame searched, origin top-left.
struct FaceRegions {
  float confidence = 0;  // 0..1, see dlib_face_tracker for what it rests on
  std::vector<Point> inner_lips, outer_lips, left_eye, right_eye, left_brow, right_brow, all;
};

struct TrackedFace {
  FrameBox box;
  std::optional<double> yaw;  // radians; positive when the nose points to the picture's right
  std::optional<FaceRegions> marks;
};

class FaceTracker {
 public:
  virtual ~FaceTracker() = default;
  // `boxes` absent: search the whole frame. Present: one face per box, in order, landmarks placed
  // inside it while the face is found there (the face keeps the box), else in the box it is found
  // in around it (the face comes back with that box); it may come back without landmarks, or with
  // a low confidence.
  virtual std::vector<TrackedFace> track(const Image& gray, const std::optional<std::vector<FrameBox>>& boxes) = 0;
};

// The regions of dlib's 68-point layout.
FaceRegions regions_of(const std::vector<Point>& points68, float confidence);

// The landmark confidence that dlib does not give, as a stand-in: the frontal detector's margin
// on the face (for a whole-frame search, the margin it was found with; inside a given box, the
// best margin of a fresh search of the box and its surroundings, at a lowered threshold, among
// detections that overlap the box by at least a third), mapped to 0..1 as (margin + 1) / 2 and
// clamped. The detector's own decision point (margin 0) is 0.5; a face that no longer looks like
// a frontal face at all (turned away, covered, gone) falls under 0.4 and is let go.
float confidence_of_margin(double margin);

// Yaw from the 68 points through a perspective fit of a generic head (OpenCV's solvePnP):
// nothing when the points are not 68 or the fit fails.
std::optional<double> yaw_of(const std::vector<Point>& points68, int width, int height);

// One tracker per thread; the model is shared.
std::unique_ptr<FaceTracker> dlib_face_tracker(std::shared_ptr<const LandmarkModel> model);
// The same over a model not read yet: the tracker searches at once and has the model read (or
// waits for another tracker's read) only when it first places landmarks, so media without faces
// never reads it. A model that fails to load leaves the faces without landmarks; the caller fails
// the run with its sentence.
std::unique_ptr<FaceTracker> dlib_face_tracker(PendingLandmarkModel model);

}  // namespace marlow::picture
