/*
 * Searches a picture for faces by making a grey plane of it and running dlib's frontal detector
 * over that; an empty picture gives no faces.
 */
#include "picture/face_finder.hpp"

#include "picture/frontal_detector.hpp"
#include "picture/frontal_search.hpp"

namespace marlow::picture {
namespace {

class DlibFaces final : public FaceFinder {
 public:
  std::vector<FaceBox> find(const Image& picture) override {
    if (picture.empty()) return {};
    to_gray_plane(picture, img_);
    return find_faces(search_, img_, true);
  }
  std::string engine() const override { return frontal_engine(); }

 private:
  FrontalSearch search_{frontal_detector()};
  // Rewritten by each search, so one finder must not serve two threads at once.
  GrayPlane img_;
};

}  // namespace

std::unique_ptr<FaceFinder> dlib_face_finder() { return std::make_unique<DlibFaces>(); }

}  // namespace marlow::picture
