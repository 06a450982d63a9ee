// The two hot loops of the frontal face search in our own code: a picture's HOG features (cell
// size above 1) and the sums of one detector's separable filters over the feature planes. Each
// element is worked out with the same floating-point operations in the same order as dlib's own
// functions (extract_fhog_features, and apply_filters_to_fhog's separable branch), so the results
// are dlib's bit for bit; only the loops are laid out for wider vectors, built for AVX2 and for
// the rest, the copy chosen at load time by what the processor has. (Private to the picture
// layer.)
#pragma once

#include <vector>

#include <dlib/image_processing/frontal_face_detector.h>

namespace marlow::picture {

using HogPlanes = dlib::array<dlib::array2d<float>>;

// What dlib::extract_fhog_features(img, hog, cell, rows_padding, cols_padding) makes. Pictures
// dlib answers in a way of its own (a cell of 1 pixel, fewer than three cells across) are handed
// to dlib's function itself.
void hog_features(const dlib::array2d<unsigned char>& img, HogPlanes& hog, int cell, int rows_padding,
                  int cols_padding);

// dlib::extract_fhog_features itself, built as the detector's code is (in frontal_search.cpp): for
// comparing.
void dlib_hog_features(const dlib::array2d<unsigned char>& img, HogPlanes& hog, int cell, int rows_padding,
                       int cols_padding);

// One detector's filters over a picture's feature planes: what
// dlib::impl::apply_filters_to_fhog(bank, feats, saliency) makes, the same sums and the same area.
class HogFilters {
 public:
  using Bank = dlib::frontal_face_detector::image_scanner_type::fhog_filterbank;
  explicit HogFilters(const Bank& bank);
  dlib::rectangle apply(const HogPlanes& feats, dlib::array2d<float>& saliency) const;
  // dlib's own function on the same bank, built as the detector's code is: for comparing.
  dlib::rectangle apply_dlib(const HogPlanes& feats, dlib::array2d<float>& saliency) const;

 private:
  struct Piece {
    unsigned long plane;
    std::vector<float> row, col;
  };
  Bank bank_;               // for the cases dlib's code answers itself
  bool separable_ = false;  // dlib takes its separable branch for this bank
  std::vector<Piece> pieces_;
};

}  // namespace marlow::picture
