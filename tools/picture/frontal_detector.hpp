// dlib's frontal face detector as one process-wide original (private to the picture layer). The
// detector ships inside dlib as a compressed string: decoding it takes most of a second, so it is
// decoded once, on first use, and every finder or tracker works on its own copy (a copy is a few
// hundred kilobytes of filters; a search keeps scratch state in the detector, so copies are not
// shared between threads).
#pragma once

#include <dlib/image_processing/frontal_face_detector.h>

namespace marlow::picture {

const dlib::frontal_face_detector& frontal_detector();

}  // namespace marlow::picture
