// wordpaint: one word or short text, upper-cased and centred at a chosen height, on a transparent
// frame-sized PNG with a soft shadow. Answers as text after __TRIMHALL_WORDPAINT__.
#pragma once

#include <string>

#include "caption/caption.hpp"
#include "frame/frame.hpp"

namespace marlow::wordpaint {

inline constexpr caption::Shadow SHADOW{2, 8, 0.55};

struct Settings {
  std::string text;  // upper-cased
  std::string out;
  std::int64_t w = 1920;
  std::int64_t h = 1080;
  double y = 0.45;     // vertical centre of the ink, from the top, fraction of h
  double size = 0.14;  // font size, fraction of h
  std::string family;
  caption::Rgb colour;
};
Settings read_settings(const frame::Frame& frame);

// Layout position that centres the ink box horizontally and at y * h from the top.
struct Placement {
  double x = 0, y = 0;
};
Placement place_text(const caption::Box& ink, const Settings& s);

// Draws, writes and answers; ends the process on every failure as the protocol says.
void run(const frame::Frame& frame);

}  // namespace marlow::wordpaint
