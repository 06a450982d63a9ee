#include "picture/face_tracker.hpp"

#include <algorithm>
#include <cmath>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "picture/frontal_detector.hpp"
#include "picture/frontal_search.hpp"
#include "picture/landmark_model.hpp"

namespace marlow::picture {

namespace {

// A re-search inside a followed box (search_around) keeps detections down to this margin so that a
// weakening face still gets a confidence.
constexpr double RESEARCH_THRESHOLD = -1.0;
// A whole-frame search keeps what the detector itself calls a face.
constexpr double SEARCH_THRESHOLD = 0.0;
// A followed box is kept (and the landmarks placed in it) while the face found around it overlaps
// it by at least this much; the detector's own boxes for one unchanged face differ by a few
// pixels between a whole-frame search and a search around the box.
constexpr double KEEP_BOX_OVERLAP = 0.7;

using Gray = GrayPlane;

class DlibTracker final : public FaceTracker {
 public:
  explicit DlibTracker(PendingLandmarkModel model) : model_(std::move(model)), search_(frontal_detector()) {}

  std::vector<TrackedFace> track(const Image& picture, const std::optional<std::vector<FrameBox>>& boxes) override {
    std::vector<TrackedFace> out;
    if (picture.empty()) return out;
    Gray img;
    to_gray_plane(picture, img);
    const int width = static_cast<int>(img.nc()), height = static_cast<int>(img.nr());
    const double W = width, H = height;
    if (!boxes) {
      for (const auto& d : search_plane(search_, img, SEARCH_THRESHOLD, std::max(img.nc(), img.nr()) < TWICE_BELOW)) {
        const dlib::rectangle r(std::lround(d.rect.left()), std::lround(d.rect.top()), std::lround(d.rect.right()),
                                std::lround(d.rect.bottom()));
        out.push_back(measure(img, r, width, height, d.detection_confidence));
      }
      return out;
    }
    for (const auto& b : *boxes) {
      if (!(b.w > 0 && b.h > 0) || !std::isfinite(b.x + b.y + b.w + b.h)) {
        out.push_back(TrackedFace{b, std::nullopt, std::nullopt});
        continue;
      }
      const dlib::rectangle r(std::lround(b.x * W), std::lround(b.y * H), std::lround((b.x + b.w) * W) - 1,
                              std::lround((b.y + b.h) * H) - 1);
      const Found found = research(img, r);
      // Landmarks are placed in the followed box while the detector finds the face where the box
      // says, so that an unchanged picture is measured the same on every frame; a face that has
      // moved is measured, and followed on, in the box it is found in now.
      if (found.box && box_overlap(*found.box, r) < KEEP_BOX_OVERLAP) {
        out.push_back(measure(img, *found.box, width, height, found.margin));
        continue;
      }
      TrackedFace f = measure(img, r, width, height, found.margin);
      f.box = b;  // a followed face keeps the box it was followed with
      out.push_back(std::move(f));
    }
    return out;
  }

 private:
  struct Found {
    double margin = RESEARCH_THRESHOLD;
    std::optional<dlib::rectangle> box;  // in the frame's pixels; none when nothing overlapped
  };
  // The best detection of a fresh search around the box, among those overlapping it.
  Found research(const Gray& img, const dlib::rectangle& r) {
    Found best;
    for (const auto& d : search_around(search_, img, r, RESEARCH_THRESHOLD))
      if (box_overlap(d.rect, r) >= FOLLOW_MIN_OVERLAP && (!best.box || d.detection_confidence > best.margin)) {
        best.margin = std::max(best.margin, d.detection_confidence);
        best.box = d.rect;
      }
    return best;
  }

  TrackedFace measure(const Gray& img, const dlib::rectangle& r, int width, int height, double margin) {
    TrackedFace f;
    f.box = {r.left() / double(width), r.top() / double(height), (r.width()) / double(width),
             (r.height()) / double(height)};
    const auto& model = model_.get();  // the first face has the model read
    if (!model) return f;              // the model did not load: the run fails with its sentence
    const dlib::full_object_detection shape = (**model)(img, r);
    if (shape.num_parts() != 68) return f;
    std::vector<Point> pts;
    pts.reserve(68);
    for (unsigned long i = 0; i < 68; ++i) pts.push_back({double(shape.part(i).x()), double(shape.part(i).y())});
    f.marks = regions_of(pts, confidence_of_margin(margin));
    f.yaw = yaw_of(pts, width, height);
    return f;
  }

  PendingLandmarkModel model_;
  FrontalSearch search_;  // the detector's own answers, its levels searched side by side
};

}  // namespace

FaceRegions regions_of(const std::vector<Point>& p, float confidence) {
  FaceRegions r;
  r.confidence = confidence;
  if (p.size() != 68) return r;
  auto span = [&](int a, int b) { return std::vector<Point>(p.begin() + a, p.begin() + b + 1); };
  r.right_brow = span(17, 21);  // the subject's right: the picture's left
  r.left_brow = span(22, 26);
  r.right_eye = span(36, 41);
  r.left_eye = span(42, 47);
  r.outer_lips = span(48, 59);
  r.inner_lips = span(60, 67);
  r.all = p;
  return r;
}

float confidence_of_margin(double margin) {
  if (!std::isfinite(margin)) return 0.0f;
  return static_cast<float>(std::clamp((margin + 1.0) / 2.0, 0.0, 1.0));
}

std::optional<double> yaw_of(const std::vector<Point>& p, int width, int height) {
  if (p.size() != 68 || width <= 0 || height <= 0) return std::nullopt;
  // A generic head in millimetres, in the camera's axes (x to the picture's right, y down, z away
  // from the camera): nose tip, chin, outer eye corners, mouth corners.
  const std::vector<cv::Point3d> head = {{0, 0, 0},         {0, 63.6, 12.5},     {-43.3, -32.7, 26},
                                         {43.3, -32.7, 26}, {-28.9, 28.9, 24.1}, {28.9, 28.9, 24.1}};
  const int idx[] = {30, 8, 36, 45, 48, 54};
  std::vector<cv::Point2d> image;
  for (int i : idx) image.emplace_back(p[i].x, p[i].y);
  const double f = width;  // a plain camera: focal length of the picture's width, centre in the middle
  const cv::Matx33d camera(f, 0, width / 2.0, 0, f, height / 2.0, 0, 0, 1);
  cv::Vec3d rvec, tvec;
  try {
    if (!cv::solvePnP(head, image, camera, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE))
      return std::nullopt;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  cv::Matx33d R;
  cv::Rodrigues(rvec, R);
  // The turn about the picture's vertical axis (y-x-z order), signed so that a face whose nose
  // points to the picture's right is positive.
  const double yaw = -std::atan2(-R(2, 0), std::sqrt(R(2, 1) * R(2, 1) + R(2, 2) * R(2, 2)));
  if (!std::isfinite(yaw)) return std::nullopt;
  return yaw;
}

std::unique_ptr<FaceTracker> dlib_face_tracker(std::shared_ptr<const LandmarkModel> model) {
  return std::make_unique<DlibTracker>(PendingLandmarkModel::ready(std::move(model)));
}

std::unique_ptr<FaceTracker> dlib_face_tracker(PendingLandmarkModel model) {
  return std::make_unique<DlibTracker>(std::move(model));
}

}  // namespace marlow::picture
