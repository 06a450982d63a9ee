/*
 * Typesets one line of styled text with Pango, paints it, its outline and its blurred shadow
 * through Cairo, and writes the raster as a PNG. Colours and font names are first turned from text
 * into values a Run can hold. A TextLine then lays the runs out once, and ink, fill and outline
 * all work from that layout, so they agree on where the glyphs are. paint_shadow has its caller
 * draw the shape into a separate alpha layer, which blur_alpha softens before it is painted.
 * write_png builds the image under a temporary name and renames it when complete.
 */
#include "caption/caption.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/encoding.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "frame/frame.hpp"
#include "frame/media_input.hpp"

namespace marlow::caption {
namespace {

// The attribute list is reference counted: this drops the holder's reference, and a layout given
// the list keeps its own.
struct AttrListFree {
  void operator()(PangoAttrList* l) const { pango_attr_list_unref(l); }
};
struct FontDescFree {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};

// A context that measures and typesets the same way whatever it later draws onto.
PangoContext* shared_context() {
  // Made on first use and kept for the life of the process. Pango's default font map is per
  // thread, so the context stays tied to the map of the thread that first asked; load_font_file
  // refreshes the map of its own calling thread.
  static PangoContext* ctx = [] {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* c = pango_font_map_create_context(map);
    cairo_font_options_t* options = cairo_font_options_create();
    // Glyph positions as the outlines give them: no snapping to the pixel grid, so a line set at
    // one size has the same shape wherever it lands.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(c, options);
    cairo_font_options_destroy(options);
    // Pango would otherwise round positions to whole pixels itself, even with Cairo's metric
    // hinting off.
    pango_context_set_round_glyph_positions(c, FALSE);
    return c;
  }();
  return ctx;
}

// Pango colours are 16 bits a channel: 1.0 gives 65535 and 0.5 gives 32768. The clamp keeps the
// result from wrapping.
guint16 channel(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535.0)); }

}  // namespace

std::optional<std::int64_t> decimal_integer(std::string_view text) { return frame::parse_c_integer(text); }

std::optional<double> decimal_number(std::string_view text) { return frame::parse_seconds(text); }

double fraction(std::optional<double> v, double fallback) {
  return v ? std::clamp(*v, -FRACTION_LIMIT, FRACTION_LIMIT) : fallback;
}

// "80" gives 128 / 255, about 0.502. The cast to unsigned char matters where char is signed: 0x80
// and above would come out negative.
double hex_component(std::string_view hex, std::size_t i) {
  if (hex.size() < i + 2) return 1.0;
  const auto byte = core::hex_decode(hex.substr(i, 2));
  if (!byte) return 1.0;
  return static_cast<unsigned char>((*byte)[0]) / 255.0;
}

// Each component falls back by itself, so "FF80" gives red 1, green 0.502 and blue 1.
Rgb hex_colour(std::string_view hex) { return {hex_component(hex, 0), hex_component(hex, 2), hex_component(hex, 4)}; }

bool is_six_hex_digits(std::string_view text) { return text.size() == 6 && core::hex_decode(text).has_value(); }

bool json_depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The flag covers just the one character after a backslash, so an escaped quote stays in the
      // string while a quote after an escaped backslash ends it.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // Refused at the bracket that goes too deep: "[[1]]" with max_depth 1 stops at the second
      // one.
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') --depth;
  }
  return true;
}

std::string upper(std::string_view text) {
  const std::string valid = core::to_valid_utf8(text);
  // g_utf8_strup needs valid UTF-8, and its result can have more letters than the input: "straße"
  // becomes "STRASSE".
  gchar* up = g_utf8_strup(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(up);
  g_free(up);
  return out;
}

bool raster_size_allowed(std::int64_t w, std::int64_t h) {
  // The side limits come before the product, which therefore cannot overflow. 16384 x 4096 is
  // exactly MAX_PIXELS and allowed; one more row is refused.
  return w > 0 && h > 0 && w <= MAX_SIDE && h <= MAX_SIDE && w * h <= MAX_PIXELS;
}

Surface make_raster(std::int64_t w, std::int64_t h) {
  if (!raster_size_allowed(w, h)) return nullptr;
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h)));
  // Cairo reports failure through a surface in an error state, not a null pointer, so the status
  // has to be asked.
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return s;  // Cairo clears a new image surface to transparent black
}

std::optional<std::string> load_font_file(const std::string& path) {
  if (path.empty() || !frame::is_regular_file(path)) return std::nullopt;
  int count = 0;
  // Reads the first face in the file, before anything is registered, so a file without a font
  // leaves the configuration alone.
  FcPattern* face = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(path.c_str()), 0, nullptr, &count);
  if (!face) return std::nullopt;
  if (!FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(path.c_str()))) {
    FcPatternDestroy(face);
    return std::nullopt;
  }
  // The default map caches what fontconfig had when it was made; the new file must be seen.
  pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(pango_cairo_font_map_get_default()));
  // FALSE leaves the size out of the description; TextLine sets it from the run.
  std::unique_ptr<PangoFontDescription, FontDescFree> desc(pango_fc_font_description_from_pattern(face, FALSE));
  FcPatternDestroy(face);
  char* text = pango_font_description_to_string(desc.get());
  std::string out(text);
  g_free(text);
  return out;
}

std::string font_family(std::string_view name) {
  // A path that does not load falls through and is tried as an ordinary name.
  if (name.find('/') != std::string_view::npos)
    if (auto face = load_font_file(std::string(name))) return *face;
  for (const auto& alias : FONT_ALIASES)
    if (alias.name == name) return std::string(alias.family);
  return core::to_valid_utf8(name);
}

TextLine::TextLine(const std::vector<Run>& runs) {
  layout_ = pango_layout_new(shared_context());
  // One line whatever the words hold: a line feed in a word is drawn, never a break.
  pango_layout_set_single_paragraph_mode(layout_, TRUE);
  pango_layout_set_width(layout_, -1);
  std::string text;
  std::unique_ptr<PangoAttrList, AttrListFree> attrs(pango_attr_list_new());
  for (const auto& run : runs) {
    const std::string piece = core::to_valid_utf8(run.text);
    // Pango's attribute indexes count UTF-8 bytes, so they are taken from the cleaned text, whose
    // length can differ from the run's. Runs "Hé" and "llo" cover bytes 0 to 3 and 3 to 6.
    const auto start = static_cast<guint>(text.size());
    text += piece;
    const auto end = static_cast<guint>(text.size());
    std::unique_ptr<PangoFontDescription, FontDescFree> desc(pango_font_description_from_string(run.family.c_str()));
    // An absolute size is in pixels times PANGO_SCALE (1024), so 48 px is 49152; a plain size
    // would be read as points and depend on the resolution.
    pango_font_description_set_absolute_size(desc.get(), std::max(run.size_px, 0.0) * PANGO_SCALE);
    for (PangoAttribute* a :
         {pango_attr_font_desc_new(desc.get()),
          pango_attr_foreground_new(channel(run.colour.r), channel(run.colour.g), channel(run.colour.b)),
          pango_attr_letter_spacing_new(static_cast<int>(std::lround(run.letter_spacing_px * PANGO_SCALE)))}) {
      // A new attribute covers the whole text, so its range is set before the insert, which also
      // orders the list by start index.
      a->start_index = start;
      a->end_index = end;
      // The list takes ownership of the attribute, so it is not freed here.
      pango_attr_list_insert(attrs.get(), a);
    }
  }
  pango_layout_set_text(layout_, text.data(), static_cast<int>(text.size()));
  pango_layout_set_attributes(layout_, attrs.get());
}

TextLine::~TextLine() {
  if (layout_) g_object_unref(layout_);
}

// Pango units are divided down to pixels. x and y are offsets from the layout's origin, and x can
// be negative where a glyph overhangs the left edge.
Box TextLine::ink() const {
  PangoRectangle ink{}, logical{};
  pango_layout_get_extents(layout_, &ink, &logical);
  const double s = PANGO_SCALE;
  return {ink.x / s, ink.y / s, ink.width / s, ink.height / s};
}

// Glyph colours come from the layout's foreground attributes, not from the source set on cr.
void TextLine::fill(cairo_t* cr, double x, double y) const {
  cairo_save(cr);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout_);
  cairo_restore(cr);
}

void TextLine::outline(cairo_t* cr, double x, double y, double percent, Rgb colour) const {
  cairo_save(cr);
  cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  PangoLayoutIter* it = pango_layout_get_iter(layout_);
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
    // A null run marks the end of a line. In a do-while, continue goes to the condition, so the
    // iterator still advances.
    if (!run) continue;
    PangoRectangle logical{};
    pango_layout_iter_get_run_extents(it, nullptr, &logical);
    const double baseline = pango_layout_iter_get_baseline(it) / double(PANGO_SCALE);
    // Described with the absolute size so that the division below gives pixels, not points: 48 px
    // text at 5 percent is stroked 2.4 px wide, 1.2 px on each side of the edge.
    std::unique_ptr<PangoFontDescription, FontDescFree> desc(
        pango_font_describe_with_absolute_size(run->item->analysis.font));
    const double size = pango_font_description_get_size(desc.get()) / double(PANGO_SCALE);
    cairo_new_path(cr);
    // The glyph path starts at the current point, which must be the run's left end on the
    // baseline, not its top-left corner.
    cairo_move_to(cr, x + logical.x / double(PANGO_SCALE), y + baseline);
    pango_cairo_glyph_string_path(cr, run->item->analysis.font, run->glyphs);
    // The stroke is centred on the glyph's edge, its width the percentage of the font size.
    cairo_set_line_width(cr, size * percent / 100.0);
    cairo_stroke(cr);
  } while (pango_layout_iter_next_run(it));
  pango_layout_iter_free(it);
  cairo_restore(cr);
}

void blur_alpha(cairo_surface_t* a8, double sigma) {
  if (!(sigma > 0)) return;
  // Cairo must finish pending drawing before its pixels are touched directly, and be told
  // afterwards that they changed.
  cairo_surface_flush(a8);
  const int w = cairo_image_surface_get_width(a8), h = cairo_image_surface_get_height(a8);
  const int stride = cairo_image_surface_get_stride(a8);
  unsigned char* data = cairo_image_surface_get_data(a8);
  // Beyond three sigma the weights are negligible. Sigma 5 gives radius 15 and a kernel of 31
  // weights.
  const int radius = static_cast<int>(std::ceil(3 * sigma));
  std::vector<float> kernel(static_cast<std::size_t>(2 * radius + 1));
  double total = 0;
  for (int i = -radius; i <= radius; ++i)
    total += kernel[static_cast<std::size_t>(i + radius)] =
        static_cast<float>(std::exp(-0.5 * i * i / (sigma * sigma)));
  // Weights that sum to 1 keep the inside of a solid area at its full value.
  for (auto& k : kernel) k = static_cast<float>(k / total);

  // Each pass reads one buffer and writes another, so no blurred value feeds back into its own
  // pass. Floats put off rounding until the end.
  std::vector<float> plane(static_cast<std::size_t>(w) * static_cast<std::size_t>(h)), tmp(plane.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      plane[static_cast<std::size_t>(y) * w + x] = data[static_cast<std::size_t>(y) * stride + x];
  // Rows, then columns.
  for (int y = 0; y < h; ++y) {
    const float* row = &plane[static_cast<std::size_t>(y) * w];
    for (int x = 0; x < w; ++x) {
      float acc = 0;
      // Neighbours outside the image are skipped without rescaling the weights, so they count as 0
      // and the blur fades at the border.
      for (int i = std::max(-radius, -x); i <= std::min(radius, w - 1 - x); ++i)
        acc += kernel[static_cast<std::size_t>(i + radius)] * row[x + i];
      tmp[static_cast<std::size_t>(y) * w + x] = acc;
    }
  }
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      float acc = 0;
      for (int i = std::max(-radius, -y); i <= std::min(radius, h - 1 - y); ++i)
        acc += kernel[static_cast<std::size_t>(i + radius)] * tmp[static_cast<std::size_t>(y + i) * w + x];
      data[static_cast<std::size_t>(y) * stride + x] =
          static_cast<unsigned char>(std::clamp(std::lround(acc), 0L, 255L));
    }
  cairo_surface_mark_dirty(a8);
}

void paint_shadow(cairo_surface_t* raster, const Shadow& shadow, const Box& area,
                  const std::function<void(cairo_t*)>& draw) {
  const int rw = cairo_image_surface_get_width(raster), rh = cairo_image_surface_get_height(raster);
  // Matches the radius blur_alpha uses for sigma blur / 2, plus a pixel: blur 10 gives 15 + 1 =
  // 16.
  const double margin = std::ceil(3 * shadow.blur / 2) + 1;
  // The part of the raster the shadow can reach: the drawn area grown by the blur, moved down.
  const double x0 = std::floor(std::max(0.0, area.x - margin));
  const double y0 = std::floor(std::max(0.0, area.y + shadow.dy - margin));
  const double x1 = std::ceil(std::min<double>(rw, area.x + area.width + margin));
  const double y1 = std::ceil(std::min<double>(rh, area.y + area.height + shadow.dy + margin));
  // Nothing is left to paint when the area lies off the raster; the test also keeps empty or NaN
  // sizes from the casts below.
  if (!(x1 > x0 && y1 > y0)) return;
  Surface mask(cairo_image_surface_create(CAIRO_FORMAT_A8, static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)));
  if (cairo_surface_status(mask.get()) != CAIRO_STATUS_SUCCESS) return;
  {
    Context cr(cairo_create(mask.get()));
    // Mask pixel (0, 0) stands for raster (x0, y0), with the shape moved down by dy. With area at
    // (100, 150), dy 2 and margin 16, y0 is 136: the shape's top falls on mask row 16 and is
    // painted at row 152.
    cairo_translate(cr.get(), -x0, -(y0 - shadow.dy));
    draw(cr.get());
  }
  blur_alpha(mask.get(), shadow.blur / 2);
  Context cr(cairo_create(raster));
  cairo_set_source_rgba(cr.get(), 0, 0, 0, shadow.alpha);
  // Black goes over whatever the raster already holds, so the shadow has to be painted before the
  // shape it belongs to.
  cairo_mask_surface(cr.get(), mask.get(), x0, y0);
}

PngOutcome write_png(cairo_surface_t* raster, const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  if (path.empty() || !target.has_filename()) return PngOutcome::NoDestination;
  // The rename below would put the image in place of whatever holds the name: a FIFO, a socket or
  // a device there (run as root, /dev/full itself) is not ours to replace. A link is replaced, not
  // followed, like a file; a folder makes the rename fail.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode))
    return PngOutcome::NoDestination;
  // The temporary file sits in the target's folder so that the rename stays within one filesystem
  // and replaces the name in one step.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = (folder / ".caption-XXXXXX").string();
  // mkostemp writes the chosen name back into temp, which the rename and unlink below use.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL: never an existing name, never a link
  if (fd < 0) return PngOutcome::NoDestination;
  // The mask can be read only by setting it, so it is put back at once. mkostemp creates the file
  // as 0600; a mask of 022 makes it 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);  // the mode any new file of the user's gets

  struct Sink {
    int fd;
    bool failed = false;
  } sink{fd};
  auto write = [](void* closure, const unsigned char* data, unsigned int length) -> cairo_status_t {
    auto* s = static_cast<Sink*>(closure);
    if (core::write_all(s->fd, std::string_view(reinterpret_cast<const char*>(data), length)) != 0) {
      s->failed = true;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  };
  const cairo_status_t status = cairo_surface_write_to_png_stream(raster, write, &sink);
  // Data is synced before the rename, so that the name does not come to point at contents still
  // unwritten after a crash.
  const bool written = status == CAIRO_STATUS_SUCCESS && !sink.failed && ::fsync(fd) == 0;
  // A statement of its own, so the descriptor is closed even when writing failed.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    // Whatever held the name before is still there, since a failed rename changes nothing.
    return PngOutcome::NotFinished;
  }
  (void)core::sync_folder(folder);
  // The image already has its name by now, so the folder sync's result does not change the
  // outcome.
  return PngOutcome::Written;
}

}  // namespace marlow::caption
