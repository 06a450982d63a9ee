#include "picture/text_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <future>
#include <unistd.h>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "core/child.hpp"
#include "core/text.hpp"
#include "picture/text_regions.hpp"

namespace marlow::picture {
namespace {

// Tesseract wants some idea of the resolution and guesses one, with a warning, when it has none;
// video frames carry no resolution. 96 is what screens are drawn at.
constexpr const char* FRAME_DPI = "96";
// The least confidence of a line read by a second pass over a picture the first found no text in.
constexpr double RETRY_MIN_CONFIDENCE = 0.5;
// A line of the whole picture read at least this surely needs no second reading.
constexpr double SURE_CONFIDENCE = 0.9;

// Two lines on one band of the picture: each covers at least half the height of the shorter,
// and they overlap side to side.
bool same_band(const PixelRect& a, const PixelRect& b) {
  const int overlap = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  if (2 * overlap < std::min(a.height(), b.height())) return false;
  return std::min(a.right, b.right) > std::max(a.left, b.left);
}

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
    if (api_.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
      return core::err("the English text model of Tesseract could not be loaded");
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
    const int w = source->width, h = source->height;
    auto same_place = [](const PixelRect& r) { return r; };
    // The lines found by their letters do not depend on the whole picture's reading: they are
    // looked for on another thread meanwhile.
    auto regions = std::async(std::launch::async, [source] { return find_text_regions(*source); });
    auto found = recognise(*source, tesseract::PSM_SPARSE_TEXT, 0.0, same_place);
    // On a busy background Tesseract's own binarisation of the whole picture loses most lines and
    // small letters altogether. Each line found by its letters is read again alone, enlarged and
    // made black on white; what it reads takes the place of what the whole picture gave there.
    std::vector<Read> plain;
    for (const auto& region : regions.get()) {
      // A line the whole picture already read across its width, surely, is not read again.
      const bool read_whole = std::any_of(found.begin(), found.end(), [&](const Read& whole) {
        return whole.line.confidence >= SURE_CONFIDENCE && same_band(whole.px, region.box) &&
               std::min(whole.px.right, region.box.right) - std::max(whole.px.left, region.box.left) >=
                   0.9 * region.box.width();
      });
      if (read_whole) continue;
      const PlainText p = plain_text(*source, region);
      if (p.picture.empty()) continue;
      auto lines = recognise(p.picture, tesseract::PSM_SINGLE_LINE, RETRY_MIN_CONFIDENCE,
                             [&](const PixelRect& r) { return p.to_picture(r); });
      for (auto& l : lines) plain.push_back(std::move(l));
    }
    if (!plain.empty()) {
      // Where the whole picture read as much of a line, as surely, its reading stays.
      for (auto& p : plain) {
        const bool whole_as_good = std::any_of(found.begin(), found.end(), [&](const Read& whole) {
          return !whole.plain && same_band(whole.px, p.px) && letters(whole) >= letters(p) &&
                 whole.line.confidence >= p.line.confidence;
        });
        if (whole_as_good) continue;
        std::erase_if(found, [&](const Read& whole) { return !whole.plain && same_band(whole.px, p.px); });
        p.plain = true;
        found.push_back(std::move(p));
      }
      std::stable_sort(found.begin(), found.end(), [](const Read& a, const Read& b) {
        return a.px.top != b.px.top ? a.px.top < b.px.top : a.px.left < b.px.left;
      });
    }
    // Sparse text finds captions anywhere on a frame, but nothing on a plate: light letters on
    // a black, dark or mid-grey plate, dark letters on a white one. When neither reading finds a
    // line, the picture is read again turned to grey and inverted (light letters become dark
    // ones) with automatic page layout, which reads all four. Lines of the later readings must
    // be read with some confidence, or noise would pass for text.
    if (found.empty()) found = recognise(inverted_grey(*source), tesseract::PSM_AUTO, RETRY_MIN_CONFIDENCE, same_place);
    std::vector<TextLine> lines;
    for (auto& r : found) {
      r.line.box = box_from_pixels(r.px.left, r.px.top, r.px.right, r.px.bottom, w, h);
      lines.push_back(std::move(r.line));
    }
    return lines;
  }

  std::string engine() const override { return std::string("tesseract-") + tesseract::TessBaseAPI::Version(); }

 private:
  struct Read {
    TextLine line;
    PixelRect px;        // in the picture read
    bool plain = false;  // read on a plain crop of its line
  };
  static std::size_t letters(const Read& r) {
    const auto& s = r.line.candidates.front();
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return c != ' ' && c != '\n'; }));
  }

  // Lines of `source`, their boxes taken back to the picture read by `place`.
  template <typename Place>
  std::vector<Read> recognise(const Image& source, tesseract::PageSegMode mode, double min_confidence, Place place) {
    std::vector<Read> lines;
    api_.SetPageSegMode(mode);
    api_.SetImage(source.bytes.data(), source.width, source.height, source.channels(),
                  source.width * source.channels());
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
        Read read;
        read.line.candidates.push_back(text);
        read.line.confidence = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0, 0.0, 1.0);
        if (read.line.confidence < min_confidence) continue;
        read.px = place(PixelRect{l, t, r, b});
        lines.push_back(std::move(read));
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
  core::replace_self("/proc/self/exe", argv);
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

// Tesseract keeps the picture of every line it reads with its LSTM as a PNG in memory, written
// with pixWriteMem when the line is cut out and read back at once, and Leptonica compresses it at
// zlib's default level: a profile of pixelprobe put a tenth of its CPU time in deflate. PNG is
// lossless, so the line Tesseract reads back holds the same pixels whatever the level; the one
// setting Leptonica takes the level from is the picture's "special" value, which the cut-out line
// never carries. This definition takes the place of Leptonica's own in the whole process (the
// linker exports it because libtesseract calls it): a PNG is stored uncompressed, about a tenth of
// the cost to write and half to read back, and every other format goes on to Leptonica's own
// function. The picture keeps the special value "stored", which only PNG writing acts on.
extern "C" l_ok pixWriteMem(l_uint8** data, size_t* size, PIX* pix, l_int32 format) {
  constexpr l_int32 STORED = 0;  // zlib's level for no compression
  if (format == IFF_PNG && data != nullptr && size != nullptr && pix != nullptr) {
    pixSetZlibCompression(pix, STORED);
    return pixWriteMemPng(data, size, pix, 0.0f);
  }
  using Write = l_ok (*)(l_uint8**, size_t*, PIX*, l_int32);
  static const auto leptonicas = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "pixWriteMem"));
  if (leptonicas == nullptr) return 1;  // Leptonica's error value
  return leptonicas(data, size, pix, format);
}
