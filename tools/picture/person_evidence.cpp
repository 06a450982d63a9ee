#include "picture/person_evidence.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "picture/face_finder.hpp"

namespace marlow::picture {

namespace {

// Profiles smaller than this share of the searched picture's shorter side (or 20 pixels) are not
// looked for: at the sizes presence samples at they are a few pixels of texture.
constexpr double MIN_FACE_SHARE = 0.06;
constexpr int MIN_FACE_PX = 20;
// Overlapping windows a profile must be found in (OpenCV's default is 3): fewer let a cup's rim
// pass for a face.
constexpr int FACE_NEIGHBOURS = 5;
// Pictures are searched at this size on their longest side, small ones enlarged: the cascades'
// windows are 20 pixels, and a face in a 480-pixel frame is often not much more.
constexpr int SEARCH_LONGEST = 640;

class FaceEvidence final : public PersonEvidence {
 public:
  explicit FaceEvidence(cv::CascadeClassifier profile) : frontal_(dlib_face_finder()), profile_(std::move(profile)) {}

  std::optional<bool> seen(const Image& picture) override {
    if (picture.empty() || picture.format != PixelFormat::Rgba) return std::nullopt;
    for (const auto& face : frontal_->find(picture))
      if (face.score > 0) return true;
    try {
      const cv::Mat rgba(picture.height, picture.width, CV_8UC4, const_cast<std::uint8_t*>(picture.bytes.data()));
      cv::Mat gray;
      cv::cvtColor(rgba, gray, cv::COLOR_RGBA2GRAY);
      const double scale = static_cast<double>(SEARCH_LONGEST) / std::max(picture.width, picture.height);
      cv::resize(gray, gray, cv::Size(), scale, scale, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
      cv::equalizeHist(gray, gray);
      const int side = std::max(MIN_FACE_PX, static_cast<int>(std::min(gray.cols, gray.rows) * MIN_FACE_SHARE));
      std::vector<cv::Rect> found;
      // The profile cascade knows faces turned one way: the picture is searched mirrored too.
      profile_.detectMultiScale(gray, found, 1.05, FACE_NEIGHBOURS, 0, cv::Size(side, side));
      if (!found.empty()) return true;
      cv::flip(gray, gray, 1);
      profile_.detectMultiScale(gray, found, 1.05, FACE_NEIGHBOURS, 0, cv::Size(side, side));
      return !found.empty();
    } catch (const cv::Exception&) {
      return std::nullopt;
    }
  }

 private:
  std::unique_ptr<FaceFinder> frontal_;
  cv::CascadeClassifier profile_;
};

core::Result<cv::CascadeClassifier> cascade_at(const std::string& path) {
  cv::CascadeClassifier cascade;
  try {
    if (!cascade.load(path) || cascade.empty())
      return core::err("the face cascade " + path + " is not installed (opencv-data)");
  } catch (const cv::Exception& e) {
    return core::err("the face cascade " + path + " could not be loaded: " + e.what());
  }
  return cascade;
}

}  // namespace

core::Result<std::unique_ptr<PersonEvidence>> person_evidence(const std::string& profile) {
  auto p = cascade_at(profile);
  if (!p) return core::err(p.error());
  if (auto frontal = frontal_detector_ready(); !frontal) return core::err(frontal.error());
  return std::unique_ptr<PersonEvidence>(std::make_unique<FaceEvidence>(std::move(p.value())));
}

}  // namespace marlow::picture
