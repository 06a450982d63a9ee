// Faces with their 68 landmark points (dlib's shape predictor over its frontal detector). The
// model is Debian's libdlib-data file, found on disk at run time and never fetched; it is loaded
// once and shared read-only by every finder. `LandmarkFinder` is the seam tests script.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "picture/face_finder.hpp"
#include "picture/image.hpp"

namespace marlow::picture {

struct Point {
  double x = 0, y = 0;  // pixels of the picture searched
};

// The 68-point layout: jaw 0-16, brows 17-26, nose 27-35, eyes 36-47, outer lips 48-59, inner
// lips 60-67. `points` is empty when the shape could not be fitted.
struct FaceMarks {
  FaceBox box;
  std::vector<Point> points;
};
inline constexpr int INNER_LIPS_FIRST = 60, INNER_LIPS_LAST = 67;

class LandmarkFinder {
 public:
  virtual ~LandmarkFinder() = default;
  virtual std::vector<FaceMarks> find(const Image& picture) = 0;
  virtual std::string engine() const = 0;
};

class LandmarkModel;
// shape_predictor_68_face_landmarks.dat: beside the tools in <resources>/models (the folder above
// the executable's), else Debian's /usr/share/dlib; fails with a sentence when neither holds it
// or it does not load.
core::Result<std::shared_ptr<const LandmarkModel>> load_landmark_model(const std::filesystem::path& exe_dir);
// The model read on a thread of its own while a run opens its media and decodes its first frames
// (the read takes a second or more). `start` fails at once, with load_landmark_model's sentence,
// when no model file is installed; `get` waits for the read and answers what it found. Copies
// share the one read.
class PendingLandmarkModel {
 public:
  static core::Result<PendingLandmarkModel> start(const std::filesystem::path& exe_dir);
  const core::Result<std::shared_ptr<const LandmarkModel>>& get() const { return loading_.get(); }

 private:
  std::shared_future<core::Result<std::shared_ptr<const LandmarkModel>>> loading_;
};
// One finder per thread: the detector keeps scratch state, the model is shared.
std::unique_ptr<LandmarkFinder> dlib_landmark_finder(std::shared_ptr<const LandmarkModel> model);

}  // namespace marlow::picture
