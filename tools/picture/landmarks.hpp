// Faces with their 68 landmark points (dlib's shape predictor over its frontal detector). The
// model is Debian's libdlib-data file, found on disk at run time and never fetched; it is loaded
// once and shared read-only by every finder. `LandmarkFinder` is the seam tests script.
#pragma once

#include <filesystem>
#include <atomic>
#include <mutex>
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
  // Whether a search at the picture's own size sees a face: a small picture's smallest faces, which
  // `find` looks for at twice its size, may be missed, for a quarter of the work. A finder without
  // such a look answers by `find`.
  virtual bool sees_large_face(const Image& picture) { return !find(picture).empty(); }
  // The faces of an earlier picture (`before`, in this picture's pixels) looked for again, each only
  // in the part of the picture around its box: one face per box, in order, found where the whole
  // search would call it a face. Nothing when one of them is not found there (it moved away, turned
  // or left) or two became one: the caller then searches the whole picture. A face that has come
  // into view elsewhere is not looked for. A finder without such a search answers nothing.
  virtual std::optional<std::vector<FaceMarks>> follow(const Image& /*picture*/,
                                                       const std::vector<FaceBox>& /*before*/) {
    return std::nullopt;
  }
  virtual std::string engine() const = 0;
};

class LandmarkModel;
// shape_predictor_68_face_landmarks.dat: beside the tools in <resources>/models (the folder above
// the executable's), else Debian's /usr/share/dlib; fails with a sentence when neither holds it
// or it does not load.
core::Result<std::shared_ptr<const LandmarkModel>> load_landmark_model(const std::filesystem::path& exe_dir);
// The model read where it is first needed: the first finder or tracker to find a face reads it,
// and every other caller, in any copy and on any thread, waits for and shares that one read. Media
// on which no face is ever found never read it (a second or more of CPU). `get` answers
// load_landmark_model's sentence when no model is installed or it does not load.
class PendingLandmarkModel {
 public:
  using Loaded = core::Result<std::shared_ptr<const LandmarkModel>>;
  static PendingLandmarkModel on_first_use(const std::filesystem::path& exe_dir);
  // A model already read (or a read already failed): `get` answers it at once.
  static PendingLandmarkModel ready(Loaded loaded);
  const Loaded& get() const;
  // The read's outcome once some caller needed the model; null while none has.
  const Loaded* read_if_asked() const;

 private:
  PendingLandmarkModel() = default;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};
// One finder per thread: the detector keeps scratch state, the model is shared.
std::unique_ptr<LandmarkFinder> dlib_landmark_finder(std::shared_ptr<const LandmarkModel> model);
// The same over a model not read yet: the finder searches at once and has the model read at its
// first face. A model that fails to load leaves the faces without points; the caller fails the run
// with its sentence.
std::unique_ptr<LandmarkFinder> dlib_landmark_finder(PendingLandmarkModel model);

}  // namespace marlow::picture
