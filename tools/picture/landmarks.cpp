/*
 * Finds the faces on a picture, or follows them from earlier boxes, and marks each with the 68
 * points of dlib's shape model. A call turns the picture grey into a plane the finder keeps,
 * searches that plane with the frontal detector, then runs the model on each box found. The model
 * is read when the first face needs it, and the outcome, failure included, is shared by the
 * holders of the same pending state. Without a model the faces still come back, but with no
 * points.
 */
#include "picture/landmarks.hpp"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>

#include "picture/frontal_detector.hpp"
#include "picture/frontal_search.hpp"
#include "picture/landmark_model.hpp"

namespace marlow::picture {

namespace {

constexpr const char* MODEL_FILE = "shape_predictor_68_face_landmarks.dat";
constexpr const char* SYSTEM_MODEL_DIR = "/usr/share/dlib";
// Followed boxes that overlap each other this much are one face.
constexpr double SAME_FACE_OVERLAP = 0.5;

// Each call overwrites `img_` and searches through `search_`, so one finder must not serve two
// threads at once; the model is only read and can be shared.
class DlibMarks final : public LandmarkFinder {
 public:
  explicit DlibMarks(PendingLandmarkModel model) : model_(std::move(model)), search_(frontal_detector()) {}

  std::vector<FaceMarks> find(const Image& picture) override {
    if (picture.empty()) return {};
    to_gray_plane(picture, img_);
    return marked(find_faces(search_, img_, true));
  }

  // All or nothing: one face lost, or two that land on the same place, gives nullopt for the whole
  // set, never a shortened list.
  std::optional<std::vector<FaceMarks>> follow(const Image& picture, const std::vector<FaceBox>& before) override {
    if (picture.empty() || before.empty()) return std::nullopt;
    to_gray_plane(picture, img_);
    std::vector<dlib::rectangle> found;
    std::vector<FaceBox> boxes;
    for (const auto& b : before) {
      // A FaceBox ends one past its last pixel, while dlib's rectangle includes it: left 10 and
      // right 50 become 10..49, still 40 wide.
      const dlib::rectangle was(b.left, b.top, b.right - 1, b.bottom - 1);
      std::optional<dlib::rect_detection> best;
      for (const auto& d : search_around(search_, img_, was, 0.0))
        if (box_overlap(d.rect, was) >= FOLLOW_MIN_OVERLAP &&
            (!best || d.detection_confidence > best->detection_confidence))
          best = d;
      if (!best) return std::nullopt;  // lost
      // Two faces followed onto one: the picture is searched whole.
      for (const auto& k : found)
        if (box_overlap(k, best->rect) > SAME_FACE_OVERLAP) return std::nullopt;
      found.push_back(best->rect);
      boxes.push_back(face_box(*best));
    }
    return marked(boxes);
  }

  bool sees_large_face(const Image& picture) override {
    if (picture.empty()) return false;
    to_gray_plane(picture, img_);
    return !find_faces(search_, img_, false).empty();
  }
  std::string engine() const override { return frontal_engine() + "+shape68"; }

 private:
  // Boxes on the picture last made grey, with their landmarks.
  std::vector<FaceMarks> marked(const std::vector<FaceBox>& boxes) {
    std::vector<FaceMarks> out;
    if (boxes.empty()) return out;
    // Asked for only after the empty check above, so pictures without faces never cause the file
    // to be read.
    const auto& model = model_.get();  // the first face has the model read
    for (const auto& b : boxes) {
      FaceMarks m{b, {}};
      if (model) {
        const dlib::rectangle r(b.left, b.top, b.right - 1, b.bottom - 1);
        const dlib::full_object_detection shape = (**model)(img_, r);
        // With any other count the box goes out with no points, so a caller sees either all 68 or
        // none.
        if (shape.num_parts() == 68)
          for (unsigned long i = 0; i < shape.num_parts(); ++i)
            m.points.push_back({double(shape.part(i).x()), double(shape.part(i).y())});
      }
      out.push_back(std::move(m));
    }
    return out;
  }

  PendingLandmarkModel model_;
  FrontalSearch search_;
  GrayPlane img_;
};

}  // namespace

namespace {

std::optional<std::filesystem::path> model_file(const std::filesystem::path& exe_dir) {
  // The models directory beside `exe_dir` wins over the system's: /opt/app/bin gives
  // /opt/app/models. A trailing slash on `exe_dir` would give /opt/app/bin/models instead.
  const std::filesystem::path candidates[] = {exe_dir.parent_path() / "models" / MODEL_FILE,
                                              std::filesystem::path(SYSTEM_MODEL_DIR) / MODEL_FILE};
  for (const auto& p : candidates) {
    std::error_code ec;
    // With the error code passed, a path that cannot be examined counts as absent and the next one
    // is tried, where the other overload would throw.
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::string not_installed() {
  return std::string("the face landmark model ") + MODEL_FILE + " is not installed (libdlib-data)";
}

core::Result<std::shared_ptr<const LandmarkModel>> load_from(const std::filesystem::path& p) {
  auto model = LandmarkModel::read(p);
  if (!model) return core::err("the face landmark model " + p.string() + " could not be loaded: " + model.error());
  if (model->num_parts() != 68) return core::err("the face landmark model " + p.string() + " is not a 68-point model");
  // The finders search with the frontal detector: read here too (on the loading thread), so that a
  // damaged detector file fails the run where the model's own failures do.
  if (auto frontal = frontal_detector_ready(); !frontal) return core::err(frontal.error());
  return std::shared_ptr<const LandmarkModel>(std::make_shared<LandmarkModel>(std::move(model.value())));
}

}  // namespace

core::Result<std::shared_ptr<const LandmarkModel>> load_landmark_model(const std::filesystem::path& exe_dir) {
  const auto p = model_file(exe_dir);
  if (!p) return core::err(not_installed());
  return load_from(*p);
}

// `loaded` is written once, under `once` or before the state is handed out, and does not change
// after that; `read` turns true only once it is set.
struct PendingLandmarkModel::Shared {
  std::filesystem::path exe_dir;
  std::once_flag once;
  std::optional<Loaded> loaded;
  std::atomic<bool> read{false};
};

PendingLandmarkModel PendingLandmarkModel::on_first_use(const std::filesystem::path& exe_dir) {
  PendingLandmarkModel pending;
  pending.shared_ = std::make_shared<Shared>();
  pending.shared_->exe_dir = exe_dir;
  return pending;
}

PendingLandmarkModel PendingLandmarkModel::ready(Loaded loaded) {
  PendingLandmarkModel pending;
  pending.shared_ = std::make_shared<Shared>();
  pending.shared_->loaded = std::move(loaded);
  // Spends the flag on an empty call, so that get() does not run the load and replace the given
  // model.
  std::call_once(pending.shared_->once, [] {});
  pending.shared_->read.store(true, std::memory_order_release);
  return pending;
}

const PendingLandmarkModel::Loaded& PendingLandmarkModel::get() const {
  // Callers that arrive during the load wait for it. A failed load is a stored value, so later
  // calls get the same error without another try; only an exception leaves the flag unspent.
  std::call_once(shared_->once, [s = shared_.get()] {
    s->loaded = load_landmark_model(s->exe_dir);
    s->read.store(true, std::memory_order_release);
  });
  return *shared_->loaded;
}

// Neither starts the load nor waits for it: null until the result is complete. The acquire pairs
// with the release store, so a thread that sees true also sees `loaded` whole.
const PendingLandmarkModel::Loaded* PendingLandmarkModel::read_if_asked() const {
  return shared_->read.load(std::memory_order_acquire) ? &*shared_->loaded : nullptr;
}

std::unique_ptr<LandmarkFinder> dlib_landmark_finder(std::shared_ptr<const LandmarkModel> model) {
  return std::make_unique<DlibMarks>(PendingLandmarkModel::ready(std::move(model)));
}

std::unique_ptr<LandmarkFinder> dlib_landmark_finder(PendingLandmarkModel model) {
  return std::make_unique<DlibMarks>(std::move(model));
}

}  // namespace marlow::picture
