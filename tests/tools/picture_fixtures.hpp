// Pictures and videos made by the picture tools' tests: solid rasters, caption clips drawn with
// DejaVu, a video whose every packet is damaged, and the failure answer they all check.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "picture/image.hpp"
#include "sonoprobe_fixtures.hpp"

namespace marlow::fixtures {

inline constexpr const char* CAPTION_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

picture::Image solid(int w, int h, int r, int g, int b);
void paint(picture::Image& img, int x0, int y0, int x1, int y1, int r, int g, int b);

// Black 1280 x 720 at 25 frames a second with white text 72 pixels high, centred, 80 % down;
// `extra` is appended to the filter chain.
void caption_clip(const std::filesystem::path& out, double seconds, const std::string& text,
                  const std::string& extra = "");
// A 2 s testsrc2 MP4 that opens (its index is whole) but whose picture packets are all zeros.
std::filesystem::path damaged_video(const std::filesystem::path& dir);

// The photograph of one face kept with the tests (tests/fixtures/faces), and a still video of it
// (320 x 320, 25 frames a second).
std::filesystem::path face_photo();
std::filesystem::path face_clip(const std::filesystem::path& dir, double seconds);

// Exit status 1 and exactly {"ok": false, "error": sentence}.
void expect_failure_answer(const Run& run, std::string_view sentence);

}  // namespace marlow::fixtures
