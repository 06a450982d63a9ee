// titlepaint: one line of caption words near the bottom of a transparent frame-sized PNG, the hot
// word 8 % larger and in its own colour, with an outline and a drop shadow; one state from the
// flags or a batch of states from a manifest. Answers as text after __TRIMHALL_CAPTION__.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caption/caption.hpp"
#include "frame/frame.hpp"

namespace marlow::titlepaint {

inline constexpr double HOT_SCALE = 1.08;
inline constexpr double KERN_FRACTION = 0.03;  // of the font size, between letters
inline constexpr caption::Shadow SHADOW{2, 10, 0.75};

inline constexpr std::string_view NO_WORDS = "no words";
inline constexpr std::string_view CTX_FAIL = "ctx fail";
inline constexpr std::string_view DEST_FAIL = "img/dest fail";
inline constexpr std::string_view FINALIZE_FAIL = "finalize fail";
inline constexpr std::string_view WORDS_TOO_LONG = "words too long";

// The frame geometry of a state.
struct Geometry {
  std::int64_t w = 1920;
  std::int64_t h = 1080;
  double size = 0.030;    // font size, fraction of h
  double ybottom = 0.10;  // bottom of the line above the image bottom, fraction of h
  double pad = 0.06;      // side margin, fraction of w
};

// Everything read from the flags, once.
struct Settings {
  std::string manifest;
  std::string words;
  std::int64_t hot = -1;
  std::string out;
  Geometry geometry;
  std::string family;  // the Pango description of the face
  caption::Rgb text_colour, hot_colour, stroke_colour;
  bool as_said = false;
  double stroke_pct = 12;
};
Settings read_settings(const frame::Frame& frame);

// "|"-separated words, empty pieces kept, upper-cased unless as_said.
std::vector<std::string> split_words(std::string_view text, bool as_said);

// Where the line's layout is placed so that its ink box is centred (or starts at the left margin
// when wider than the space inside the margins) and its bottom sits ybottom above the image
// bottom. Raster coordinates, y down.
struct Placement {
  double x = 0, y = 0;
};
Placement place_line(const caption::Box& ink, const Geometry& g);

// Draws one state to `out`; the error sentence on failure.
std::optional<std::string> render_state(const Settings& s, const std::vector<std::string>& words, std::int64_t hot,
                                        const std::string& out, const Geometry& g);

// The whole run: the success line's JSON text, or the failure sentence.
struct Outcome {
  std::optional<std::string> answer;
  std::string error;
};
Outcome run(const frame::Frame& frame);

}  // namespace marlow::titlepaint
