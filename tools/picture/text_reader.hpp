// Text lines read from a picture. The recogniser sits behind `TextRecognizer` so a run can be
// scripted in tests; `tesseract_recognizer` is the real one (Tesseract 5, English, LSTM).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "picture/image.hpp"

namespace marlow::picture {

// Picture-relative units 0..1, origin at the bottom-left corner.
struct TextBox {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  double width() const { return max_x - min_x; }
  double height() const { return max_y - min_y; }
  double mid_y() const { return (min_y + max_y) / 2; }
};

struct TextLine {
  std::vector<std::string> candidates;  // best first; never empty
  double confidence = 0;                // of the best candidate, 0..1
  TextBox box;
};

enum class TextLevel { Fast, Accurate };

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // Lines in reading order. An error reads as no text.
  virtual std::vector<TextLine> read(const Image& picture) = 0;
  // What ran, for the answers ("tesseract-5.3.0").
  virtual std::string engine() const = 0;
};

// Fails with a sentence when the English model cannot be loaded.
core::Result<std::unique_ptr<TextRecognizer>> tesseract_recognizer(TextLevel level);

// Tesseract's LSTM runs its gates in OpenMP sections whose threads spin while they wait; on a
// busy machine that makes one frame take tens of seconds instead of a fraction of one. OpenMP
// reads its thread limit once, when the library loads, so a tool that reads text calls this first
// thing in main: without OMP_THREAD_LIMIT in the environment it sets it to 1 and executes itself
// again with the same arguments. Returns (having changed nothing) when it cannot.
void limit_text_threads(char** argv);

// Pixel rectangle (top-left origin, right and bottom excluded) in a w x h picture -> TextBox.
TextBox box_from_pixels(int left, int top, int right, int bottom, int w, int h);

}  // namespace marlow::picture
