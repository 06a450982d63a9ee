/*
 * Paints one upper-cased text with a soft shadow on a transparent PNG and answers with its path.
 * run reads the settings, makes the raster, measures the ink, places it with place_text, paints
 * shadow before fill, writes the file and only then answers.
 */
#include "wordpaint/wordpaint.hpp"

#include <algorithm>

namespace marlow::wordpaint {
Settings read_settings(const frame::Frame& frame) {
  Settings s;
  s.text = caption::upper(frame.arg("text", "HOOK"));
  s.out = frame.arg("out", "/tmp/wordpaint.png");
  s.w = caption::decimal_integer(frame.arg("w", "1920")).value_or(1920);
  s.h = caption::decimal_integer(frame.arg("h", "1080")).value_or(1080);
  s.y = caption::fraction(caption::decimal_number(frame.arg("y", "0.45")), 0.45);
  s.size = caption::fraction(caption::decimal_number(frame.arg("size", "0.14")), 0.14);
  s.family = caption::font_family(frame.arg("font", "Helvetica-Bold"));
  s.colour = caption::hex_colour(frame.arg("color", "FFFFFF"));
  return s;
}

// Ink 600 wide with x 4 on a 1920 raster gives 660 - 4 = 656. With h 1080, y 0.45, ink height 100
// and ink.y 20, the result is 486 - 50 - 20 = 416.
Placement place_text(const caption::Box& ink, const Settings& s) {
  const double w = static_cast<double>(s.w), h = static_cast<double>(s.h);
  return {(w - ink.width) / 2 - ink.x, s.y * h - ink.height / 2 - ink.y};
}

void run(const frame::Frame& frame) {
  const Settings s = read_settings(frame);
  auto raster = caption::make_raster(s.w, s.h);
  if (!raster) frame.fail_without_answer("ctx fail");
  // The text is typeset whole on one line; beyond this it is no word.
  if (s.text.size() > caption::MAX_TEXT_BYTES) frame.fail_without_answer("ctx fail");

  caption::Run run;
  run.text = s.text;
  run.family = s.family;
  run.size_px = std::clamp(s.size * static_cast<double>(s.h), 0.0, static_cast<double>(caption::MAX_SIDE));
  run.colour = s.colour;
  const caption::TextLine line({run});
  const caption::Box ink = line.ink();
  const Placement at = place_text(ink, s);
  auto fill = [&](cairo_t* cr) { line.fill(cr, at.x, at.y); };
  // The box is the placed ink grown by 2 pixels on each side. Shadow and text share one fill, so
  // both use the same position.
  caption::paint_shadow(raster.get(), SHADOW, {at.x + ink.x - 2, at.y + ink.y - 2, ink.width + 4, ink.height + 4},
                        fill);
  {
    caption::Context cr(cairo_create(raster.get()));
    fill(cr.get());
  }
  // The failing cases have no break because their calls end the process; the answer below is
  // reached only after Written.
  switch (caption::write_png(raster.get(), s.out)) {
    case caption::PngOutcome::Written: break;
    case caption::PngOutcome::NoDestination: frame.fail_without_answer("img/dest fail");
    case caption::PngOutcome::NotFinished: frame.finish(core::Json{{"ok", false}}, frame::EXIT_FAILED);
  }
  frame.emit_text("{\"ok\":true,\"out\":" + frame::text_string(s.out) + "}");
}

}  // namespace marlow::wordpaint
