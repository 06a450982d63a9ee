// frontal-detector-make FILE: decodes dlib's frontal face detector once, at build time, and writes
// it ready to read (see picture/frontal_detector.hpp) so that no tool decodes it at start.
#include <cstdio>
#include <exception>

#include "core/atomic_write.hpp"
#include "picture/frontal_detector.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: frontal-detector-make FILE\n");
    return 2;
  }
  try {
    const auto bytes = marlow::picture::frontal_detector_bytes(dlib::get_frontal_face_detector());
    // What is written must read back as the detector it came from.
    const auto back = marlow::picture::frontal_detector_from(bytes, argv[1]);
    if (!back || marlow::picture::frontal_detector_bytes(*back) != bytes) {
      std::fprintf(stderr, "frontal-detector-make: the detector does not read back as written\n");
      return 1;
    }
    if (auto written = marlow::core::atomic_write(argv[1], bytes); !written) {
      std::fprintf(stderr, "frontal-detector-make: %s\n", written.error().c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "frontal-detector-make: %s\n", e.what());
    return 1;
  }
  return 0;
}
