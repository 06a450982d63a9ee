/*
 * Paints caption words as one line on a transparent PNG, either once from the flags or once per
 * state of a manifest. run reads the settings, then renders the flags' words or loads the
 * manifest, lets it override the geometry and goes through its states in array order. Both paths
 * end in render_state, which checks the words, builds a styled run per word, measures the ink,
 * places it with place_line and paints shadow, outline and fill in that order. Errors come back as
 * sentences, an empty optional meaning success, and the first one ends the run.
 */
#include "titlepaint/titlepaint.hpp"

#include <algorithm>
#include <limits>
#include <sys/stat.h>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "frame/media_input.hpp"

namespace marlow::titlepaint {
namespace {

// A float such as 1080.0 counts as no integer, so the caller's fallback applies.
std::optional<std::int64_t> json_integer(const core::Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // is_number_integer also accepts unsigned values, so they are handled before the signed read:
  // 9223372036854775808 is capped to 9223372036854775807 instead of turning negative.
  if (v.is_number_unsigned())
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(v.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  return v.get<std::int64_t>();
}

std::optional<double> json_number(const core::Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// Reads the manifest's states; nothing when it is not the object we expect.
std::optional<core::Json> read_manifest(const std::string& path) {
  struct stat st {};
  // A FIFO or device would block the read or never end it.
  if (!frame::is_regular_file(path) || ::stat(path.c_str(), &st) != 0 ||
      static_cast<std::uintmax_t>(st.st_size) > caption::MAX_MANIFEST_BYTES)
    return std::nullopt;
  auto text = core::read_file(path);
  // The size is checked again because the file may have grown since stat, and the depth is checked
  // on the raw text before the parser sees it.
  if (!text || text->size() > caption::MAX_MANIFEST_BYTES ||
      !caption::json_depth_within(*text, caption::MAX_MANIFEST_DEPTH))
    return std::nullopt;
  auto doc = core::parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto states = doc->find("states");
  if (states == doc->end() || !states->is_array()) return std::nullopt;
  // run looks up keys in the states without a type check, so a single non-object entry rejects the
  // whole manifest. An empty array passes and ends as "rendered":0.
  for (const auto& s : *states)
    if (!s.is_object()) return std::nullopt;
  return std::move(*doc);
}

std::string integer_text(std::int64_t v) { return std::to_string(v); }

}  // namespace

Settings read_settings(const frame::Frame& frame) {
  Settings s;
  s.manifest = frame.arg("manifest", "");
  s.words = frame.arg("words", "");
  // -1 equals no word index, so a missing or unreadable value leaves the line without a hot word.
  s.hot = caption::decimal_integer(frame.arg("hot", "-1")).value_or(-1);
  s.out = frame.arg("out", "/tmp/titlepaint.png");
  s.geometry.w = caption::decimal_integer(frame.arg("w", "1920")).value_or(1920);
  s.geometry.h = caption::decimal_integer(frame.arg("h", "1080")).value_or(1080);
  s.geometry.size = caption::fraction(caption::decimal_number(frame.arg("size", "0.030")), 0.03);
  s.geometry.ybottom = caption::fraction(caption::decimal_number(frame.arg("ybottom", "0.10")), 0.1);
  s.geometry.pad = caption::fraction(caption::decimal_number(frame.arg("pad", "0.06")), 0.06);
  const std::string font = frame.arg("font", "HelveticaNeue-CondensedBlack");
  const std::string font_file = frame.arg("fontfile", "");
  // A font file that loads wins over the font flag; one that does not load falls back to that flag
  // without an error.
  const auto file_family = font_file.empty() ? std::nullopt : caption::load_font_file(font_file);
  s.family = file_family ? *file_family : caption::font_family(font);
  s.hot_colour = caption::hex_colour(frame.arg("hotcolor", "96f4d1"));
  const std::string text_hex = frame.arg("textcolor", "ffffff");
  s.text_colour = caption::hex_colour(caption::is_six_hex_digits(text_hex) ? text_hex : "ffffff");
  s.as_said = frame.arg("case", "upper") == "as_said";
  s.stroke_pct = caption::decimal_number(frame.arg("stroke", "12")).value_or(12);
  s.stroke_colour = caption::hex_colour(frame.arg("strokecolor", "000000"));
  return s;
}

// "a||b" gives "a", "" and "b". Empty text still gives one empty piece, which render_state answers
// with NO_WORDS.
std::vector<std::string> split_words(std::string_view text, bool as_said) {
  std::vector<std::string> words;
  for (std::size_t at = 0;;) {
    const std::size_t bar = text.find('|', at);
    const std::string_view piece = text.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at);
    words.push_back(as_said ? std::string(piece) : caption::upper(piece));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  return words;
}

// With w 1920 and pad 0.06 the margin is 115.2 and the space inside is 1689.6. Ink 1000 wide
// starts at 460; ink 1800 wide starts at 115.2 and ends at 1915.2.
Placement place_line(const caption::Box& ink, const Geometry& g) {
  const double w = static_cast<double>(g.w), h = static_cast<double>(g.h);
  const double inside = w - 2 * g.pad * w;
  // No line breaking and no shrinking: a line too wide starts at the left margin and runs past
  // the right one.
  const double left = inside < ink.width ? g.pad * w : (w - ink.width) / 2;
  const double bottom = h - g.ybottom * h;
  // The ink rarely begins at the layout's origin, so its offset is taken off: ink.x 3 and a wanted
  // left edge of 460 put the layout at 457.
  return {left - ink.x, bottom - (ink.y + ink.height)};
}

std::optional<std::string> render_state(const Settings& s, const std::vector<std::string>& words, std::int64_t hot,
                                        const std::string& out, const Geometry& g) {
  if (words.empty() || (words.size() == 1 && words[0].empty())) return std::string(NO_WORDS);
  // Each word counts one byte extra for its blank, so "AB" and "C" count 5 although the joined
  // line has 4.
  std::size_t bytes = 0;
  for (const auto& word : words) bytes += word.size() + 1;
  if (bytes > caption::MAX_TEXT_BYTES) return std::string(WORDS_TOO_LONG);
  auto raster = caption::make_raster(g.w, g.h);
  if (!raster) return std::string(CTX_FAIL);

  // Sizes beyond a raster side draw nothing more, and stay finite.
  const double base = std::clamp(g.size * static_cast<double>(g.h), 0.0, static_cast<double>(caption::MAX_SIDE));
  std::vector<caption::Run> runs;
  double largest = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const bool is_hot = static_cast<std::int64_t>(k) == hot;
    caption::Run run;
    run.text = words[k];
    if (k + 1 < words.size()) run.text += ' ';  // the blank takes the word's own attributes
    run.family = s.family;
    run.size_px = is_hot ? base * HOT_SCALE : base;
    run.colour = is_hot ? s.hot_colour : s.text_colour;
    // Spacing follows the base size even in the hot word. With h 1080 and size 0.03 the base is
    // 32.4, the hot word 34.992 and the spacing 0.972 for both.
    run.letter_spacing_px = base * KERN_FRACTION;
    largest = std::max(largest, run.size_px);
    runs.push_back(std::move(run));
  }
  const caption::TextLine line(runs);
  const caption::Box ink = line.ink();
  const Placement at = place_line(ink, g);

  const bool stroked = s.stroke_pct > 0;
  // Half of a stroke's width falls outside the glyph edge, hence the division by 2. The largest
  // run sets the reach so that the box also covers the hot word's outline: 34.992 at 12 percent
  // reaches about 2.1 pixels.
  const double stroke_reach =
      stroked ? std::min(largest * s.stroke_pct / 100.0, static_cast<double>(caption::MAX_SIDE)) / 2 : 0;
  const caption::Box drawn{at.x + ink.x - stroke_reach - 2, at.y + ink.y - stroke_reach - 2,
                           ink.width + 2 * stroke_reach + 4, ink.height + 2 * stroke_reach + 4};
  // The outline lies under the fill and casts the shadow; without one the fill casts it.
  auto outline = [&](cairo_t* cr) { line.outline(cr, at.x, at.y, s.stroke_pct, s.stroke_colour); };
  auto fill = [&](cairo_t* cr) { line.fill(cr, at.x, at.y); };
  caption::paint_shadow(raster.get(), SHADOW, drawn,
                        stroked ? std::function<void(cairo_t*)>(outline) : std::function<void(cairo_t*)>(fill));
  {
    // The shadow is already on the raster, so outline and fill land on top of it. The block ends
    // this context before write_png reads the raster.
    caption::Context cr(cairo_create(raster.get()));
    if (stroked) outline(cr.get());
    fill(cr.get());
  }
  switch (caption::write_png(raster.get(), out)) {
    case caption::PngOutcome::Written: return std::nullopt;
    case caption::PngOutcome::NoDestination: return std::string(DEST_FAIL);
    case caption::PngOutcome::NotFinished: return std::string(FINALIZE_FAIL);
  }
  return std::string(FINALIZE_FAIL);
}

Outcome run(const frame::Frame& frame) {
  const Settings s = read_settings(frame);
  if (s.manifest.empty()) {
    if (auto error = render_state(s, split_words(s.words, s.as_said), s.hot, s.out, s.geometry))
      return {std::nullopt, *error};
    return {"{\"ok\":true,\"out\":" + frame::text_string(s.out) + ",\"w\":" + integer_text(s.geometry.w) +
                ",\"h\":" + integer_text(s.geometry.h) + "}",
            ""};
  }

  const auto manifest = read_manifest(s.manifest);
  if (!manifest) return {std::nullopt, "manifest unreadable: " + s.manifest};
  Geometry g = s.geometry;
  const core::Json& m = *manifest;
  // A manifest value of the wrong type keeps the one from the flags. The resulting geometry holds
  // for the whole batch.
  if (m.contains("w")) g.w = json_integer(m["w"]).value_or(g.w);
  if (m.contains("h")) g.h = json_integer(m["h"]).value_or(g.h);
  if (m.contains("size")) g.size = caption::fraction(json_number(m["size"]), g.size);
  if (m.contains("ybottom")) g.ybottom = caption::fraction(json_number(m["ybottom"]), g.ybottom);
  if (m.contains("pad")) g.pad = caption::fraction(json_number(m["pad"]), g.pad);

  std::size_t index = 0;
  for (const auto& state : m["states"]) {
    std::vector<std::string> words;
    // Entries that are not strings are dropped before hot is applied, so in ["a", 5, "b"] a hot of
    // 1 marks "b". Without a words array the list stays empty and render_state reports NO_WORDS.
    if (auto it = state.find("words"); it != state.end() && it->is_array())
      for (const auto& w : *it)
        if (w.is_string()) words.push_back(s.as_said ? w.get<std::string>() : caption::upper(w.get<std::string>()));
    // The hot flag is not consulted here; a state without its own hot has no hot word.
    const std::int64_t hot = state.contains("hot") ? json_integer(state["hot"]).value_or(-1) : -1;
    const auto out = state.find("out");
    if (out == state.end() || !out->is_string())
      return {std::nullopt, "manifest state " + std::to_string(index) + " has no out"};
    // Images of earlier states stay on disk when a later one fails; the index in the message
    // counts from 0.
    if (auto error = render_state(s, words, hot, out->get<std::string>(), g))
      return {std::nullopt, "state " + std::to_string(index) + ": " + *error};
    ++index;
  }
  return {"{\"ok\":true,\"rendered\":" + std::to_string(index) + ",\"w\":" + integer_text(g.w) +
              ",\"h\":" + integer_text(g.h) + "}",
          ""};
}

}  // namespace marlow::titlepaint
