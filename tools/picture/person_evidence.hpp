// Whether a picture shows a person at all, as a gate on what the segmenter and the upper-body
// cascade say (the segmenter marks any close subject, a cat or a cup, as a person; the cascade
// fires on shapes like a helmet). The evidence is a face: dlib's frontal face detector (as
// picture/face_finder), or OpenCV's Haar cascade for profiles, searched both ways round (Debian's
// opencv-data). What it cannot tell: a person seen from behind, or with the face hidden or too
// small to see (under about a twentieth of the picture's shorter side), gives no evidence and
// reads as no person. OpenCV's frontal face cascades and its HOG people detector were tried and
// left out: they fire on a cup's rim and on a rocket on its pad. `PersonEvidence` is the seam
// tests script.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "picture/image.hpp"

namespace marlow::picture {

class PersonEvidence {
 public:
  virtual ~PersonEvidence() = default;
  // Nothing when the detectors could not run on this picture.
  virtual std::optional<bool> seen(const Image& picture) = 0;
};

inline constexpr const char* PROFILE_FACE_CASCADE = "/usr/share/opencv4/haarcascades/haarcascade_profileface.xml";

// Fails with a sentence when the profile cascade is missing or does not load.
core::Result<std::unique_ptr<PersonEvidence>> person_evidence(const std::string& profile = PROFILE_FACE_CASCADE);

}  // namespace marlow::picture
