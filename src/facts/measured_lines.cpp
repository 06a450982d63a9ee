/*
 * Words the measured tracks of a media facts record as (lead, text) pairs. The entry point takes
 * the data of three tracks whose status is "ok" and passes each to its own builder. The builders
 * append to one shared vector, so the order of those calls is the order of the lines, and the
 * heading is put in front last. Fields are read through small readers that answer nothing for a
 * missing or mistyped value, so a bad field costs a phrase or a line, or reads as 0. Nothing is
 * kept between calls.
 */
#include "facts/measured_lines.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "facts/editor_facts.hpp"

namespace marlow::measured_lines {
namespace {

using core::Json;
using facts::at;
using facts::member;

// How many moves, rest points, bar stretches or spans a line spells out; what lies past it is
// given as a count ("and 3 more"), so a long clip cannot flood the digest.
constexpr std::size_t LISTED = 12;

// The JSON library holds signed and unsigned integers as separate kinds, so both are tried: a
// signed 5 counts, a signed -1 does not. A float gives none even when it is whole, such as 2.0.
std::optional<std::uint64_t> unsigned_of(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

bool is_string(const Json* value, std::string_view word) {
  return value && value->is_string() && value->get_ref<const std::string&>() == word;
}

// c + 1 in decimal, without wrapping at the top of the unsigned range.
std::string plus_one(std::uint64_t c) {
  // A stored channel 0 is written "1". The largest value has no successor in 64 bits, so its
  // successor is given as ready text.
  if (c != std::numeric_limits<std::uint64_t>::max()) return std::to_string(c + 1);
  return "18446744073709551616";
}

// The data of a track whose entry says "ok".
const Json* ok_data(const Json& record, std::string_view track) {
  // Null for a missing track, for one with another status and for one without data, so the caller
  // skips all three alike. The pointer borrows from the record and is good only while that lives.
  const Json* entry = at(record, {"tracks", track});
  if (!entry || !is_string(member(*entry, "status"), "ok")) return nullptr;
  return member(*entry, "data");
}

// Needs both ends, or there is no range at all: 1500 and 4000 give "0:01.5-0:04.0". The order of
// the two ends is not checked.
std::optional<std::string> range(const Json& span) {
  auto t0 = whole_ms(member(span, "t0_ms"));
  auto t1 = whole_ms(member(span, "t1_ms"));
  if (!t0 || !t1) return std::nullopt;
  return clock(*t0) + "-" + clock(*t1);
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

// Appends at most one line each for frame rate, sound offset, colour and sound channels, and only
// where there is something to remark on: a steady rate that the file declares rightly gives no
// line.
void conform_lines(const Json& data, std::vector<Line>& lines) {
  if (const Json* rate = member(data, "rate"); rate && rate->is_object()) {
    const Json* variable = member(*rate, "variable");
    const Json* holds = member(*rate, "declared_holds");
    // Both flags must be real booleans. A missing or mistyped one counts as neither unsteady nor
    // mislabelled, so nothing is claimed without a measurement.
    const bool unsteady = variable && variable->is_boolean() && variable->get<bool>();
    const bool mislabelled = holds && holds->is_boolean() && !holds->get<bool>();
    if (unsteady || mislabelled) {
      // With real_fps 29.97, declared_fps 30 and declared_holds false this reads "29.97 frames a
      // second as measured (the file says 30)". A rate that cannot be read is written as 0.
      std::string text = plain_number(num(member(*rate, "real_fps")).value_or(0)) + " frames a second as measured";
      if (mislabelled) text += " (the file says " + plain_number(num(member(*rate, "declared_fps")).value_or(0)) + ")";
      if (unsteady) {
        const Json* at_ms = member(*rate, "longest_gap_at_ms");
        std::int64_t where = 0;
        // Only an integer is taken as the place of the gap; otherwise, or when it does not fit,
        // the time stays at 0:00.0.
        if (at_ms && at_ms->is_number_integer()) where = whole_ms(at_ms).value_or(0);
        text += ", not steady: " + std::to_string(unsigned_of(member(*rate, "unusual_gaps")).value_or(0)) +
                " of its frames are off the usual gap, the longest gap " +
                plain_number(std::round(num(member(*rate, "longest_gap_ms")).value_or(0))) + " ms at " + clock(where);
      }
      lines.emplace_back("  frame rate: ", std::move(text));
    }
  }
  // Offsets under 20 ms either way go unmentioned. The sign picks the word and the size is
  // rounded: -42.4 becomes "the sound starts 42 ms before the picture in the file".
  if (auto x = num(at(data, {"offsets", "audio_minus_video_ms"})); x && std::fabs(*x) >= 20) {
    lines.emplace_back("  sound against picture: ", "the sound starts " + plain_number(std::round(std::fabs(*x))) +
                                                        " ms " + (*x > 0 ? "after" : "before") +
                                                        " the picture in the file");
  }
  // Just three kinds give a line; a kind outside them adds nothing. The note about a guess is tied
  // to a named log curve, since without a name there is no guess to qualify.
  if (const Json* colour = member(data, "colour")) {
    const Json* kind = member(*colour, "kind");
    if (is_string(kind, "pq")) {
      lines.emplace_back("  colour: ", "HDR (PQ)");
    } else if (is_string(kind, "hlg")) {
      lines.emplace_back("  colour: ", "HDR (HLG)");
    } else if (is_string(kind, "log")) {
      const Json* log = member(*colour, "log");
      std::string text = "log footage";
      if (log && log->is_string()) {
        text += ", " + log->get<std::string>();
        if (is_string(member(*colour, "basis"), "hint")) text += " (a guess from the file's tags)";
      }
      lines.emplace_back("  colour: ", std::move(text));
    }
  }
  // Mono sound gives no line. Two channels with channel 0 picked and channel 1 silent read "2;
  // channel 1 is the one to listen to (the computer's pick from the levels); silent: channel 2".
  if (auto n = unsigned_of(at(data, {"audio", "total_channels"})); n && *n >= 2) {
    std::string text = std::to_string(*n);
    if (auto c = unsigned_of(at(data, {"audio", "pick", "channel"})))
      text += "; channel " + plus_one(*c) + " is the one to listen to (the computer's pick from the levels)";
    std::vector<std::string> silent;
    if (const Json* channels = at(data, {"audio", "channels"}); channels && channels->is_array()) {
      for (const Json& ch : *channels) {
        auto share = num(member(ch, "silent_share"));
        auto number_of = unsigned_of(member(ch, "channel"));
        // A silent_share of 0.98 is enough, so a few stray sounds do not hide a dead channel. An
        // entry without a usable channel number is dropped, as it could not be named.
        if (share && *share >= 0.98 && number_of) silent.push_back(plus_one(*number_of));
      }
    }
    if (!silent.empty()) text += "; silent: channel " + joined(silent);
    lines.emplace_back("  sound channels: ", std::move(text));
  }
}

// A size in pixels as a count a picture can have: a whole number from 1 to a million.
std::optional<std::uint64_t> pixels(const Json* value) {
  auto n = unsigned_of(value);
  if (!n || *n == 0 || *n > 1'000'000) return std::nullopt;
  return n;
}

// The bars a box leaves in a w x h frame, in words: "letterbox bars over 26% of the frame, the
// picture inside them 1920x804", with `when` (a stretch's times) after the kind; what does not fit
// a picture of that frame is left out.
std::string bars_words(const Json& box, std::uint64_t w, std::uint64_t h, const std::string& when) {
  // The kind is copied into the sentence only when it is one of these three words; anything else
  // reads as plain "bars", so no unexpected text gets through.
  const Json* kind = member(box, "kind");
  const bool known = is_string(kind, "letterbox") || is_string(kind, "pillarbox") || is_string(kind, "windowbox");
  std::string text = (known ? kind->get<std::string>() + " bars" : std::string("bars")) + when;
  if (auto share = num(member(box, "share")); share && *share > 0 && *share < 1)
    text += " over " + plain_number(std::round(*share * 100)) + "% of the frame";
  // Width and height stand or fall together: if one is unreadable or larger than the frame, the
  // whole size phrase goes.
  auto bw = pixels(member(box, "w")), bh = pixels(member(box, "h"));
  if (bw && bh && *bw <= w && *bh <= h)
    text += ", the picture inside them " + std::to_string(*bw) + "x" + std::to_string(*bh);
  return text;
}

// The picture as shown (turned as a player turns it): its size, which way up it stands, and the
// bars around it: those of the whole clip, or each stretch's where they come and go (or change).
void picture_lines(const Json& data, std::vector<Line>& lines) {
  // Without a usable frame size there is no picture line, bars included, because a box can only be
  // judged against its frame.
  const Json* frame = member(data, "frame");
  auto w = frame ? pixels(member(*frame, "w")) : std::nullopt;
  auto h = frame ? pixels(member(*frame, "h")) : std::nullopt;
  if (!w || !h) return;
  std::string text = std::to_string(*w) + "x" + std::to_string(*h) + ", " +
                     (*w > *h   ? "landscape"
                      : *w < *h ? "portrait"
                                : "square");
  if (const Json* crop = member(data, "crop"); crop && crop->is_object()) {
    const Json* bars = member(*crop, "bars");
    // True when the crop reports bars for the clip as a whole. It decides below whether a lone
    // stretch needs its times and whether the rest of the clip can be said to have no bars.
    const bool throughout = bars && bars->is_boolean() && bars->get<bool>();
    std::vector<std::string> stretches;
    std::size_t listed = 0;
    const Json* spans = member(*crop, "spans");
    // A single stretch in a clip with bars throughout is left to the crop's own box, which says
    // the same without times. Several stretches, or one in a clip without the flag, are listed.
    if (spans && spans->is_array() && (spans->size() > 1 || (spans->size() == 1 && !throughout))) {
      for (const Json& span : *spans) {
        if (!span.is_object()) continue;
        auto r = range(span);
        if (!r) continue;
        // Counted after the times are read, so a stretch without usable times is neither listed
        // nor in the remainder: 15 readable stretches give 12 in words and "and 3 more".
        if (++listed > LISTED) continue;
        stretches.push_back(bars_words(span, *w, *h, " " + *r));
      }
    }
    // Listed stretches win over the whole-clip flag. With none to list, the flag alone picks
    // between the crop's own bars and "no bars", and a missing flag says nothing.
    if (!stretches.empty()) {
      if (listed > LISTED) stretches.push_back("and " + std::to_string(listed - LISTED) + " more");
      for (const auto& s : stretches) text += "; " + s;
      // With the flag set, several stretches mean that the bars change, not that they go away, so
      // this closing phrase would be untrue.
      if (!throughout) text += "; no bars the rest of the time";
    } else if (throughout) {
      text += "; " + bars_words(*crop, *w, *h, "");
    } else if (bars && bars->is_boolean()) {
      text += "; no bars";
    }
  }
  lines.emplace_back("  picture: ", std::move(text));
}

// Appends the camera line, then the span lines in table order, then the colours. Each part is
// looked up separately, so a missing one does not hold back the others.
void motion_lines(const Json& data, std::vector<Line>& lines) {
  if (const Json* spans = at(data, {"camera", "spans"}); spans && spans->is_array()) {
    // The first moves in full; the others counted, so that the reader knows the camera did not
    // hold still after them.
    std::vector<std::string> words;
    // `moving` counts all moving spans and `taken` those within the cap, even where the times
    // prove unreadable. With 14 moving spans the line ends "and 2 more", whatever was dropped
    // among the first 12.
    std::size_t taken = 0;
    std::size_t moving = 0;
    for (const Json& span : *spans) {
      if (!is_string(member(span, "state"), "moving")) continue;
      if (++moving > LISTED) continue;
      ++taken;
      auto r = range(span);
      if (!r) continue;
      const Json* move = member(span, "move");
      words.push_back((move && move->is_string() ? move->get<std::string>() : std::string("move")) + " " + *r);
    }
    if (!words.empty()) {
      if (moving > taken) words.push_back("and " + std::to_string(moving - taken) + " more");
      std::string text = joined(words);
      std::vector<std::string> settles;
      // Rest points are capped by position in the list: the first 12 entries are tried, those
      // without a usable time are dropped, and the remainder is counted from the full list size.
      if (const Json* list = at(data, {"camera", "settles_ms"}); list && list->is_array()) {
        for (std::size_t i = 0; i < list->size() && i < LISTED; ++i)
          if (auto ms = (*list)[i].is_number() ? whole_ms(&(*list)[i]) : std::nullopt) settles.push_back(clock(*ms));
        if (!settles.empty() && list->size() > LISTED)
          settles.push_back("and " + std::to_string(list->size() - LISTED) + " more");
      }
      if (!settles.empty()) text += "; comes to rest at " + joined(settles);
      lines.emplace_back("  camera moves (static the rest of the time): ", std::move(text));
    }
  }
  // One row per kind of span: the words in front, where its list sits in the data, and whether a
  // span's "moving" flag is worth a remark. `path` refers to a braced list that lives as long as
  // the table, so a row must not be kept beyond it.
  struct SpanLine {
    std::string_view lead;
    std::initializer_list<std::string_view> path;
    bool moving_note;
  };
  const std::array<SpanLine, 6> rows{{
      {"  shaky: ", {"shake", "spans"}, false},
      {"  soft, nothing sharp in frame: ", {"soft", "spans"}, true},
      {"  frozen picture: ", {"frozen", "spans"}, false},
      {"  blown highlights: ", {"exposure", "blown", "spans"}, false},
      {"  crushed shadows: ", {"exposure", "crushed", "spans"}, false},
      {"  flicker: ", {"flicker", "spans"}, false},
  }};
  for (const auto& row : rows) {
    auto text = span_list(at(data, row.path), [&](const Json& span) -> std::optional<std::string> {
      auto r = range(span);
      if (!r) return std::nullopt;
      const Json* moving = member(span, "moving");
      // Only the soft row asks for this, giving for example "0:01.5-0:04.0 (while the camera
      // moves)"; in other rows the flag is ignored.
      if (row.moving_note && moving && moving->is_boolean() && moving->get<bool>()) *r += " (while the camera moves)";
      return r;
    });
    if (text) lines.emplace_back(std::string(row.lead), std::move(*text));
  }
  if (const Json* top = at(data, {"colours", "top"}); top && top->is_array()) {
    std::vector<std::string> words;
    // This list has no cap. An entry needs both a name and a share: "blue" with 0.424 becomes
    // "blue 42%".
    for (const Json& c : *top) {
      const Json* name = member(c, "name");
      auto share = num(member(c, "share"));
      if (name && name->is_string() && share)
        words.push_back(name->get<std::string>() + " " + plain_number(std::round(*share * 100)) + "%");
    }
    if (!words.empty()) {
      // The tone closes the line in brackets, with "neutral" standing in when none is given as
      // text.
      const Json* tone = at(data, {"colours", "tone"});
      lines.emplace_back("  colours: ", joined(words) + " (" +
                                            (tone && tone->is_string() ? tone->get<std::string>() : "neutral") + ")");
    }
  }
}

}  // namespace

std::string plain_number(double value) {
  if (!std::isfinite(value) || value == 0) return "0";  // -0 reads as 0 in a sentence
  // The shortest digits that read back as the value, then written out without an exponent.
  std::array<char, 64> buf{};
  // Scientific form gives the shortest digits and the exponent apart, to be joined again below:
  // 29.97 comes out as 2.997e+01, so the digits are 2997 and the exponent is 1.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  const std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const auto e = text.find('e');
  std::string out = value < 0 ? "-" : "";
  std::string digits;
  // Drops the sign and the point, which are put back separately.
  for (char c : text.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  int exponent = 0;
  // from_chars reads a leading minus but not a plus, so a plus is stepped over and a minus is
  // kept.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  // digits d1 d2 ... with the point after d1, moved `exponent` places.
  const int point = exponent + 1;  // digits before the point
  // Three places for the point. 1e-07 has point -6, so six zeros go in: 0.0000001. 3e+01 has point
  // 2 but one digit, so a zero is added: 30. 2997 with point 2 is split: 29.97.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Negative times read as 0:00.0. The rounding half is added before the time is split, so that it
// carries through: 59950 becomes 60000 and reads 1:00.0, not 0:60.0.
std::string clock(std::int64_t ms) {
  // In unsigned arithmetic: the largest count plus the rounding half still fits.
  const std::uint64_t t = static_cast<std::uint64_t>(ms < 0 ? 0 : ms) + 50;
  const std::uint64_t tenths = (t / 100) % 10, seconds = (t / 1000) % 60;
  auto two = [](std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  // Tests the rounded time, so 3599950 already moves to the hour form, 1:00:00.0, instead of
  // showing 60 minutes.
  if (t <= 3'599'999) return std::to_string(t / 60'000) + ":" + two(seconds) + "." + std::to_string(tenths);
  return std::to_string(t / 3'600'000) + ":" + two((t / 60'000) % 60) + ":" + two(seconds) + "." +
         std::to_string(tenths);
}

// is_number_integer is also true for unsigned values, so the signed branch rules them out. Reading
// a large unsigned count as signed would turn it negative.
std::optional<std::int64_t> whole_ms(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (!value->is_number_float()) return std::nullopt;
  // Rounded before the range test, so that the value tested is the one converted. Converting a
  // double outside the range to an integer is undefined, so the test has to come before the cast.
  const double r = std::round(value->get<double>());
  // 2^63 is exactly representable; every double below it in magnitude fits.
  if (!std::isfinite(r) || r >= 9223372036854775808.0 || r < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

std::optional<std::string> span_list(const Json* spans,
                                     const std::function<std::optional<std::string>(const Json&)>& word) {
  if (!spans || !spans->is_array() || spans->empty()) return std::nullopt;
  std::vector<std::string> words;
  // The cap goes by position, not by how many were worded: of 14 spans with one unreadable among
  // the first 12, eleven are listed and the line still ends "and 2 more".
  for (std::size_t i = 0; i < spans->size() && i < LISTED; ++i)
    if (auto w = word((*spans)[i])) words.push_back(std::move(*w));
  if (spans->size() > LISTED) words.push_back("and " + std::to_string(spans->size() - LISTED) + " more");
  return joined(words);
}

std::optional<double> num(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  // Integers pass too, though past 2^53 the double may be a neighbour of the stored value. The
  // finite test keeps NaN and infinity out of the comparisons and rounding of the callers.
  const double d = value->get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

std::vector<Line> measured_lines(const Json& record) {
  std::vector<Line> lines;
  if (const Json* data = ok_data(record, "conform_facts")) conform_lines(*data, lines);
  if (const Json* data = ok_data(record, "picture_facts")) picture_lines(*data, lines);
  if (const Json* data = ok_data(record, "motion_facts")) motion_lines(*data, lines);
  // Done last, when it is known whether there is anything to head. An empty result stays empty, so
  // the heading never stands alone.
  if (!lines.empty())
    lines.insert(lines.begin(), Line{"  measured on this computer ",
                                     "(numbers, not judgments; not yet checked against a slate, so never place a cut "
                                     "on these alone):"});
  return lines;
}

}  // namespace marlow::measured_lines
