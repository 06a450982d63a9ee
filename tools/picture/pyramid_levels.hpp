// The next level of the frontal face search's picture pyramid, in our own code: what dlib's
// pyramid_down<6> makes of a grey picture (five sixths of its size each way, by bilinear
// interpolation), the same bytes, each with the same float and double operations in the same
// order as dlib's resize_image. The positions along a row are worked out once a picture and the
// two source rows an output row blends once each, so the blend itself runs over contiguous
// floats, built for AVX2 and for the rest, the copy chosen at load time. (Private to the picture
// layer.)
#pragma once

#include <dlib/array2d.h>

namespace marlow::picture {

// What dlib::pyramid_down<6>()(picture, smaller) makes.
void next_level(const dlib::array2d<unsigned char>& picture, dlib::array2d<unsigned char>& smaller);

// dlib::pyramid_down<6> itself, built as the detector's code is (in frontal_search.cpp): for comparing.
void dlib_next_level(const dlib::array2d<unsigned char>& picture, dlib::array2d<unsigned char>& smaller);

}  // namespace marlow::picture
