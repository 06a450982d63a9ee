#include "picture/face_finder.hpp"

#include <algorithm>

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/revision.h>

#include "picture/frontal_detector.hpp"
#include "picture/frontal_search.hpp"

namespace marlow::picture {
namespace {

// The detector's window is 80 pixels: smaller pictures are searched at twice their size so that
// faces of 40 pixels and up are still found.
constexpr int UPSAMPLE_BELOW = 640;

class DlibFaces final : public FaceFinder {
 public:
  std::vector<FaceBox> find(const Image& picture) override { return search(picture, true); }
  std::vector<FaceBox> find_large(const Image& picture) override { return search(picture, false); }
  std::string engine() const override {
    return "dlib-" + std::to_string(DLIB_MAJOR_VERSION) + "." + std::to_string(DLIB_MINOR_VERSION) + "-hog";
  }

 private:
  std::vector<FaceBox> search(const Image& picture, bool upsample) {
    std::vector<FaceBox> faces;
    if (picture.empty()) return faces;
    const Image gray = to_gray(picture);
    dlib::array2d<unsigned char> img(gray.height, gray.width);
    for (int y = 0; y < gray.height; ++y)
      for (int x = 0; x < gray.width; ++x) img[y][x] = gray.bytes[static_cast<std::size_t>(y) * gray.width + x];
    double factor = 1.0;
    if (upsample && std::max(gray.width, gray.height) < UPSAMPLE_BELOW) {
      dlib::pyramid_up(img);
      factor = 2.0;
    }
    for (const auto& d : search_(img, 0.0)) {
      const auto& r = d.rect;
      faces.push_back(FaceBox{static_cast<int>(r.left() / factor), static_cast<int>(r.top() / factor),
                              static_cast<int>((r.right() + 1) / factor), static_cast<int>((r.bottom() + 1) / factor),
                              d.detection_confidence});
    }
    return faces;
  }

  // The detector's own answers, its levels searched side by side in our HOG and filter loops.
  FrontalSearch search_{frontal_detector()};
};

}  // namespace

std::unique_ptr<FaceFinder> dlib_face_finder() { return std::make_unique<DlibFaces>(); }

}  // namespace marlow::picture
