#include "picture/text_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "core/text.hpp"

namespace marlow::picture {
namespace {

// Tesseract wants some idea of the resolution and guesses one, with a warning, when it has none;
// video frames carry no resolution. 96 is what screens are drawn at.
constexpr const char* FRAME_DPI = "96";
// The least confidence of a line read by a second pass over a picture the first found no text in.
constexpr double RETRY_MIN_CONFIDENCE = 0.5;

// The picture in grey with light and dark swapped.
Image inverted_grey(const Image& picture) {
  Image g = to_gray(picture);
  for (auto& v : g.bytes) v = static_cast<std::uint8_t>(255 - v);
  return g;
}

class Tesseract final : public TextRecognizer {
 public:
  explicit Tesseract(TextLevel level) : level_(level) {}
  ~Tesseract() override { api_.End(); }

  core::Status init() {
    // Language data: TESSDATA_PREFIX when set, else the path Tesseract was built with.
    if (api_.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) return core::err("the English text model of Tesseract could not be loaded");
    api_.SetVariable("debug_file", "/dev/null");
    api_.SetVariable("user_defined_dpi", FRAME_DPI);
    return {};
  }

  std::vector<TextLine> read(const Image& picture) override {
    if (picture.empty()) return {};
    // Fast: the picture at no more than 960 pixels wide; accurate: as it comes.
    const Image* source = &picture;
    Image small;
    if (level_ == TextLevel::Fast && picture.width > 960) {
      const Size s = fit_width({picture.width, picture.height}, 960);
      small = resample_area(picture, s.width, s.height);
      source = &small;
    }
    // Sparse text finds captions anywhere on a frame, but nothing on a plate: light letters on
    // a black, dark or mid-grey plate, dark letters on a white one. When it finds no line, the
    // picture is read again turned to grey and inverted (light letters become dark ones) with
    // automatic page layout, which reads all four. Lines of that second pass must be read with
    // some confidence, or noise would pass for text.
    auto lines = recognise(*source, tesseract::PSM_SPARSE_TEXT, 0.0);
    if (!lines.empty()) return lines;
    return recognise(inverted_grey(*source), tesseract::PSM_AUTO, RETRY_MIN_CONFIDENCE);
  }

  std::string engine() const override { return std::string("tesseract-") + tesseract::TessBaseAPI::Version(); }

 private:
  std::vector<TextLine> recognise(const Image& source, tesseract::PageSegMode mode, double min_confidence) {
    std::vector<TextLine> lines;
    api_.SetPageSegMode(mode);
    api_.SetImage(source.bytes.data(), source.width, source.height, source.channels(), source.width * source.channels());
    if (api_.Recognize(nullptr) != 0) {
      api_.Clear();
      return lines;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (it) {
      do {
        std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!raw) continue;
        const std::string text = core::to_valid_utf8(raw.get());
        const std::string trimmed(core::trim_unicode(text));
        if (trimmed.empty()) continue;
        int l = 0, t = 0, r = 0, b = 0;
        if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) continue;
        TextLine line;
        line.candidates.push_back(text);
        line.confidence = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0, 0.0, 1.0);
        if (line.confidence < min_confidence) continue;
        line.box = box_from_pixels(l, t, r, b, source.width, source.height);
        lines.push_back(std::move(line));
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api_.Clear();
    return lines;
  }

  TextLevel level_;
  tesseract::TessBaseAPI api_;
};

}  // namespace

void limit_text_threads(char** argv) {
  if (std::getenv("OMP_THREAD_LIMIT") != nullptr) return;
  if (::setenv("OMP_THREAD_LIMIT", "1", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Still here: this run keeps OpenMP's own limit.
}

TextBox box_from_pixels(int left, int top, int right, int bottom, int w, int h) {
  if (w <= 0 || h <= 0) return {};
  auto fx = [&](int v) { return std::clamp(static_cast<double>(v) / w, 0.0, 1.0); };
  auto fy = [&](int v) { return std::clamp(static_cast<double>(v) / h, 0.0, 1.0); };
  return TextBox{fx(left), 1.0 - fy(bottom), fx(right), 1.0 - fy(top)};
}

core::Result<std::unique_ptr<TextRecognizer>> tesseract_recognizer(TextLevel level) {
  auto t = std::make_unique<Tesseract>(level);
  if (auto s = t->init(); !s) return core::err(s.error());
  return std::unique_ptr<TextRecognizer>(std::move(t));
}

}  // namespace marlow::picture
