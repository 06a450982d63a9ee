// What titlepaint and wordpaint share: reading their flag values, colours from hex text, the font
// lookup, one line of text typeset with Pango from runs (font, size, colour, letter spacing) with
// its ink bounds, an outline drawn through the glyph paths, a drop shadow made by blurring an alpha
// layer of the shape, and the transparent PNG written through Cairo.
//
// Two guarantees the callers rely on: a raster is never larger than 16384 pixels a side or 64
// million pixels in all, and a PNG reaches its name only whole: it is written to a file created
// exclusively in the target folder and renamed over the name, so a link planted at the name is
// replaced, never followed.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlow::caption {

inline constexpr std::int64_t MAX_SIDE = 16384;
inline constexpr std::int64_t MAX_PIXELS = 64LL * 1024 * 1024;
// A manifest larger than this, or nested deeper, is no manifest of ours.
inline constexpr std::uintmax_t MAX_MANIFEST_BYTES = 16u * 1024 * 1024;
inline constexpr int MAX_MANIFEST_DEPTH = 32;
// Words beyond this many bytes on one line are refused: the line is typeset whole.
inline constexpr std::size_t MAX_TEXT_BYTES = 64 * 1024;

// The faces the named fonts stand for where the named family does not exist.
struct FontAlias {
  std::string_view name;
  std::string_view family;  // a Pango font description
};
inline constexpr FontAlias FONT_ALIASES[] = {
    {"HelveticaNeue-CondensedBlack", "Liberation Sans Narrow Bold"},
    {"HelveticaNeue-CondensedBold", "Liberation Sans Narrow Bold"},
    {"Helvetica-Bold", "Liberation Sans Bold"},
    {"HelveticaNeue-Bold", "Liberation Sans Bold"},
    {"Helvetica", "Liberation Sans"},
    {"HelveticaNeue", "Liberation Sans"},
};

// ---- values from text ----

// An optional "+" or "-" and decimal digits, nothing else; nothing on overflow.
std::optional<std::int64_t> decimal_integer(std::string_view text);
// The whole text as a number in the C locale; nothing for text that does not read or for NaN and
// infinities (no size or position can be one).
std::optional<double> decimal_number(std::string_view text);

// A fraction of the frame read from text or a manifest, or the fallback when there is none. One
// further out than 1000 frames lands off the image either way; it is held there so the placement
// arithmetic stays finite.
inline constexpr double FRACTION_LIMIT = 1000;
double fraction(std::optional<double> v, double fallback);

struct Rgb {
  double r = 1, g = 1, b = 1;
  bool operator==(const Rgb&) const = default;
};
// The component whose two hex digits start at i, over 255; 1.0 when the text is too short or the
// pair is not two hex digits.
double hex_component(std::string_view hex, std::size_t i);
Rgb hex_colour(std::string_view hex);
bool is_six_hex_digits(std::string_view text);

// True when no array or object in the JSON text nests deeper than max_depth (strings skipped),
// checked before a parser that recurses sees it.
bool json_depth_within(std::string_view text, int max_depth);

// Upper case by Unicode's rules; invalid UTF-8 is replaced first.
std::string upper(std::string_view text);

// ---- raster ----

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Context = std::unique_ptr<cairo_t, ContextFree>;

bool raster_size_allowed(std::int64_t w, std::int64_t h);
// A cleared, fully transparent W x H ARGB raster; nothing when the size is not allowed or Cairo
// cannot make it.
Surface make_raster(std::int64_t w, std::int64_t h);

// ---- fonts ----

// Registers a font file with the process's font configuration and answers the description of its
// face; nothing when the path is not a regular file or holds no font.
std::optional<std::string> load_font_file(const std::string& path);
// The Pango description for a font name: an alias's family, or the name itself (Pango falls back
// to a default face for a name it does not know). A name holding "/" is taken for a font file
// first, so either tool takes a font by name or by file.
std::string font_family(std::string_view name);

// ---- one line of text ----

struct Run {
  std::string text;
  std::string family;  // a Pango font description (no size)
  double size_px = 0;
  Rgb colour;
  double letter_spacing_px = 0;
};

struct Box {
  double x = 0, y = 0, width = 0, height = 0;  // y down, relative to the layout's top-left
};

class TextLine {
 public:
  TextLine(const std::vector<Run>& runs);
  ~TextLine();
  TextLine(const TextLine&) = delete;
  TextLine& operator=(const TextLine&) = delete;

  // The ink bounds of the line, the box its glyphs cover.
  Box ink() const;
  // Fills the glyphs in their runs' colours with the layout's top-left at (x, y).
  void fill(cairo_t* cr, double x, double y) const;
  // Strokes the glyph outlines only, each run with a line width of percent of its font size.
  void outline(cairo_t* cr, double x, double y, double percent, Rgb colour) const;

 private:
  PangoLayout* layout_ = nullptr;
};

// ---- shadow ----

struct Shadow {
  double dy = 2;     // pixels down
  double blur = 10;  // Gaussian blur, sigma = blur / 2
  double alpha = 0.75;
};

// Paints the black shadow of what `draw` paints (only its coverage counts), blurred and moved
// down, onto the raster. `area` bounds what draw can touch, in raster pixels; the shadow is worked
// out over that area grown by the blur only.
void paint_shadow(cairo_surface_t* raster, const Shadow& shadow, const Box& area,
                  const std::function<void(cairo_t*)>& draw);

// Blurs an A8 image in place with a Gaussian of the given sigma (separable, edges clamped to 0).
void blur_alpha(cairo_surface_t* a8, double sigma);

// ---- PNG ----

enum class PngOutcome {
  Written,
  NoDestination,  // a FIFO, socket or device holds the name, or the temporary file beside it could not be created
  NotFinished,    // encoding, writing or the rename failed; nothing is left behind
};
PngOutcome write_png(cairo_surface_t* raster, const std::string& path);

}  // namespace marlow::caption
