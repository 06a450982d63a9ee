/*
 * Runs a Haar cascade over one RGBA picture at a time: greyed, contrast evened out, searched at
 * growing scales, each hit then clipped and scored from its level weight. The factory hands out a
 * detector only once its cascade has loaded. OpenCV's exceptions stop here, as an error when
 * loading and as nullopt when detecting.
 */
#include "picture/upper_body.hpp"

#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

namespace marlow::picture {

namespace {

// Bodies smaller than this share of the shorter side are noise at the sizes presence samples at.
constexpr double MIN_SIDE_SHARE = 0.1;

class HaarUpperBody final : public UpperBodyDetector {
 public:
  explicit HaarUpperBody(cv::CascadeClassifier cascade) : cascade_(std::move(cascade)) {}

  std::optional<std::vector<BodyBox>> detect(const Image& picture) override {
    if (picture.empty() || picture.format != PixelFormat::Rgba) return std::nullopt;
    try {
      // Borrows the picture's bytes without copying, rows packed at width * 4; they are only read,
      // hence the const_cast.
      const cv::Mat rgba(picture.height, picture.width, CV_8UC4, const_cast<std::uint8_t*>(picture.bytes.data()));
      cv::Mat gray;
      cv::cvtColor(rgba, gray, cv::COLOR_RGBA2GRAY);
      cv::equalizeHist(gray, gray);
      std::vector<cv::Rect> found;
      std::vector<int> levels;
      std::vector<double> weights;
      const int side = static_cast<int>(std::min(picture.width, picture.height) * MIN_SIDE_SHARE);
      // The closing true makes OpenCV fill the weights that the confidence below is made from.
      cascade_.detectMultiScale(gray, found, levels, weights, 1.1, 3, 0, cv::Size(side, side), cv::Size(), true);
      std::vector<BodyBox> out;
      const double W = picture.width, H = picture.height;
      for (std::size_t i = 0; i < found.size(); ++i) {
        const cv::Rect r = found[i] & cv::Rect(0, 0, picture.width, picture.height);
        if (r.width <= 0 || r.height <= 0) continue;
        // Rows count down from the top, so the bottom edge is flipped: y 20 and height 30 in a
        // picture 100 high give 0.5.
        out.push_back({r.x / W, 1.0 - (r.y + r.height) / H, r.width / W, r.height / H,
                       level_weight_confidence(i < weights.size() ? weights[i] : 0.0)});
      }
      return out;
    } catch (const cv::Exception&) {
      return std::nullopt;
    }
  }

 private:
  cv::CascadeClassifier cascade_;
};

}  // namespace

double level_weight_confidence(double weight) {
  if (std::isnan(weight)) return 0;
  // Logistic curve: weight 0 gives 0.5, weight 2 about 0.88.
  return 1.0 / (1.0 + std::exp(-weight));
}

core::Result<std::unique_ptr<UpperBodyDetector>> haar_upper_body_detector(const std::string& path) {
  cv::CascadeClassifier cascade;
  try {
    if (!cascade.load(path) || cascade.empty())
      return core::err("the upper-body cascade " + path + " is not installed (opencv-data)");
  } catch (const cv::Exception& e) {
    return core::err("the upper-body cascade " + path + " could not be loaded: " + e.what());
  }
  return std::unique_ptr<UpperBodyDetector>(std::make_unique<HaarUpperBody>(std::move(cascade)));
}

}  // namespace marlow::picture
