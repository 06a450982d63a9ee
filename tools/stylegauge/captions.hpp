// stylegauge's caption reader: per sampled frame, the tallest text line's place, height,
// brightness and greenness (and with --full its capitals and stroke colours); after the last
// frame, the "captions" and "title_card" objects of the answer.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "picture/image.hpp"
#include "picture/text_reader.hpp"

namespace marlow::stylegauge {

using Color = std::array<double, 3>;  // red, green, blue; means of bytes, 0..255

// The whole picture drawn into w x h (aspect following the raster); nothing when it cannot be.
std::optional<picture::Image> pixels(const picture::Image& image, int w, int h);

struct LineColors {
  Color main{};
  std::optional<Color> accent;
};
// The colour of the text strokes inside a caption box, against whatever plate the box has.
std::optional<LineColors> line_colors(const picture::Image& image, const picture::TextBox& box);
// Six lowercase hex digits: each channel's median over the colours.
std::string hex(const std::vector<Color>& colors);

// x rounded to k decimals, halves away from zero.
double round_to(double x, int k);

class CaptionReader {
 public:
  // Without a recogniser, the lines of each frame are read elsewhere and given to lines().
  CaptionReader() = default;
  explicit CaptionReader(picture::TextRecognizer& recognizer) : recognizer_(&recognizer) {}

  // One decoded sampled frame, with its mean luma: its lines read by the recogniser.
  void step(const picture::Image& frame, double cur_luma, bool full);
  // One decoded sampled frame with its lines as the recogniser read them.
  void lines(const picture::Image& frame, const std::vector<picture::TextLine>& lines, double cur_luma, bool full);
  // The measures of a line already chosen (the step after recognition).
  void measure(const picture::Image& frame, const picture::TextLine& line, double cur_luma, bool full);

  struct Summary {
    core::Json captions;
    core::Json title_card;
  };
  // After the last frame; `frames` decoded (at least 1).
  Summary summary(int frames) const;

  int text_frames() const { return text_frames_; }

 private:
  picture::TextRecognizer* recognizer_ = nullptr;
  int text_frames_ = 0;
  int title_frames_ = 0;
  std::vector<double> text_ys_, text_hs_, text_luma_;
  int text_green_ = 0;
  long letters_all_ = 0, letters_upper_ = 0;
  std::vector<Color> main_colors_, accent_colors_;
};

}  // namespace marlow::stylegauge
