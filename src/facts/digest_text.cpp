/*
 * Turns the facts record of one clip into the lines a digest prints, as a short overview block or
 * a full-facts block. make_blocks drives it: it lays out the full block to learn its page count,
 * puts that count in the overview, stores the blocks in the clip and drops the record. Both blocks
 * read the same record through the reader functions, and fall back to a single state sentence when
 * the clip has no usable facts. Longer text goes through add_wrapped, so continuation lines keep
 * the clip's position without being marked as a new start.
 */
#include "facts/digest_text.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "facts/best_moments.hpp"
#include "facts/digest_readers.hpp"
#include "facts/measured_lines.hpp"

namespace marlow::facts_digest {
namespace {

using core::Json;

constexpr std::size_t OPENING_WORDS = 60;
constexpr std::size_t OPENING_UNITS = 100;
constexpr std::size_t OPENING_CUT_CHARS = 50;
constexpr std::size_t BLACK_LISTED = 20;

// A key that is absent, null or of another type gives false here, so "no sound" and "no picture"
// are printed only when the record says so outright.
bool exactly_false(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_boolean() && !it->get<bool>();
}

std::string_view state_sentence(State state) {
  switch (state) {
    case State::WithFacts: return "has facts";
    case State::NotRead: return "not read yet: the computer has not read this clip, so nothing about it is known";
    case State::Reading: return "being read on this computer now: nothing about it is known until that is done";
    case State::StaleVersion:
      return "out of date: read by an older version of this app, so it is not used; it is read again while the "
             "project is open";
    case State::StaleBytes:
      return "out of date: what the computer read was different bytes from the file in the project now, so it is not "
             "used";
  }
  // Reached only by a value that matches no case above; it keeps a return on every path.
  return "has facts";
}

// Every piece carries the same position, but only the first can be marked as a start. A head that
// wraps to three lines with `first_starts` set gives true, false, false.
void add_wrapped(std::vector<Line>& out, std::size_t position, bool first_starts, std::string_view prefix,
                 std::string_view indent, std::string_view text) {
  bool first = true;
  for (auto& piece : wrap(prefix, indent, text)) {
    out.push_back(Line{std::move(piece), position, first && first_starts});
    first = false;
  }
}

// The first 60 words, cleaned, cut to 100 units at a space (or to 50 characters).
std::string opening(const std::vector<Word>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size() && i < OPENING_WORDS; ++i) {
    if (i) joined += ' ';
    joined += words[i].text;
  }
  // Cleaning comes before measuring, so the limits apply to the text as printed. `more` goes by
  // the word count: 61 short words still end in "..." although the kept 60 fit the limit.
  const std::string text = clean(joined);
  const bool more = words.size() > OPENING_WORDS;
  if (core::utf16_units(text) <= OPENING_UNITS) return more ? text + "..." : text;
  std::string excerpt;
  std::size_t units = 0;
  std::size_t from = 0;
  // The last word has no space after it, so `space` becomes the text's size and `from` then passes
  // it, which ends the loop.
  while (from <= text.size()) {
    std::size_t space = text.find(' ', from);
    if (space == std::string::npos) space = text.size();
    const std::string_view piece(text.data() + from, space - from);
    const std::size_t piece_units = core::utf16_units(piece);
    // A later word costs its units plus the space before it: at 95 units a word of 4 makes 100 and
    // fits, a word of 5 makes 101 and stops the loop. The first word is counted with one extra
    // unit, so 99 units pass and 100 do not.
    const std::size_t need = excerpt.empty() ? piece_units + 1 : units + 1 + piece_units;
    if (need > OPENING_UNITS) break;
    if (!excerpt.empty()) {
      excerpt += ' ';
      ++units;
    }
    excerpt.append(piece);
    units += piece_units;
    from = space + 1;
  }
  // Not even the first word fitted. Cutting by code points never splits a multi-byte character,
  // and 50 code points take at most 100 UTF-16 units, so this cut also keeps to OPENING_UNITS.
  if (excerpt.empty()) {
    const auto cps = *core::utf8_code_points(text);
    for (std::size_t i = 0; i < cps.size() && i < OPENING_CUT_CHARS; ++i) core::append_utf8(excerpt, cps[i]);
  }
  // Text that was short enough returned earlier, so what gets here has been cut and takes the
  // dots. They come on top of the limit.
  return excerpt + "...";
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += between;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> measured_lines_of(const Json& record) {
  return measured_lines::measured_lines(record);
}

// Both blocks read clip.record, so they must be built before the reset at the end. Afterwards
// overview_lines and detail_lines can only give the one-line form for this clip; callers print
// from clip.blocks.
void make_blocks(Clip& clip, std::size_t position, bool overview, bool detail) {
  Blocks blocks;
  if (overview && clip.state == State::WithFacts && clip.record) {
    const auto full = detail_lines(position, clip);
    // Packs the full block alone just to count its pages for the overview's "full facts" figure.
    // The callback ignores its argument because all the lines belong to this one clip.
    blocks.detail_pages = pack_lines(full, [&](std::size_t) { return clip.clip; }).size();
    blocks.overview = overview_lines(position, clip, blocks.detail_pages);
  } else if (overview) {
    // The page count does not matter here: without facts overview_lines returns the one-line form
    // before using it.
    blocks.overview = overview_lines(position, clip, 0);
  }
  if (detail) blocks.detail = detail_lines(position, clip);
  clip.blocks = std::move(blocks);
  clip.record.reset();
}

std::string length_of(const Json& record) {
  const auto it = record.find("duration_ms");
  if (it == record.end()) return "length unknown";
  const auto ms = exact_i64(*it);
  return ms ? clip_time(*ms) : "length unknown";
}

Line one_line(std::size_t position, const Clip& clip) {
  return Line{fmt::format("clip {}: {}.", clip.clip, state_sentence(clip.state)), position, true};
}

std::vector<Line> overview_lines(std::size_t position, const Clip& clip, std::size_t full_pages) {
  // The record is tested as well as the state, since a clip can be WithFacts after make_blocks has
  // dropped its record; it then reads "clip ...: has facts."
  if (clip.state != State::WithFacts || !clip.record) return {one_line(position, clip)};
  const Json& record = *clip.record;
  const auto words = words_of(record);
  std::string head = fmt::format("clip {}: {}, has facts", clip.clip, length_of(record));
  if (exactly_false(record, "has_audio")) head += "; no sound";
  if (exactly_false(record, "has_video")) head += "; no picture";
  head += "; who speaks: " + who_speaks(record, words);
  // A track with any other status is simply left out of the overview; the full block is where the
  // reason is told.
  if (track_status(record, "shots") == "ok") {
    const auto shots = shots_of(record);
    // "so far" needs an unfinished list, undescribed shots and a descriptions track in the record.
    // With 12 shots and 5 described that prints "12 shots (5 described so far)"; with no
    // descriptions track at all it prints only the count.
    const bool so_far =
        !shots.complete && shots.described < shots.lines.size() && track_status(record, "descriptions").has_value();
    head += fmt::format("; {} shots ({} described{})", shots.lines.size(), shots.described, so_far ? " so far" : "");
  }
  if (track_status(record, "transcribe") == "ok") head += fmt::format("; {} words", words.size());
  head += fmt::format("; full facts: {} {}", full_pages, full_pages == 1 ? "page" : "pages");
  std::vector<Line> out;
  add_wrapped(out, position, true, "", "", head);
  // The opening quote sits in the prefix and the closing one is added to the text before wrapping,
  // so the closing quote follows the last word wherever the line breaks.
  if (!words.empty()) add_wrapped(out, position, false, "  opens: \"", "  ", opening(words) + "\"");
  const auto moments = moments_of(record);
  if (!moments.empty()) {
    std::vector<std::string> parts;
    // Takes the first three in the order moments_of gives, which the full block announces as most
    // exciting first. A moment without reasons prints its span and "(87)", one with reasons "(87:
    // first, second)".
    for (std::size_t i = 0; i < moments.size() && i < 3; ++i) {
      const auto& m = moments[i];
      parts.push_back(fmt::format("{} ({}{})", clip_span(m.start, m.end), m.score,
                                  m.reasons.empty() ? std::string() : ": " + joined(m.reasons, ", ")));
    }
    add_wrapped(out, position, false, "  best moments: ", "  ", joined(parts, "; "));
  }
  return out;
}

std::vector<Line> detail_lines(std::size_t position, const Clip& clip) {
  if (clip.state != State::WithFacts || !clip.record) return {one_line(position, clip)};
  const Json& record = *clip.record;
  const auto words = words_of(record);
  std::vector<Line> out;
  std::string head = fmt::format("clip {} ({}", clip.clip, length_of(record));
  if (exactly_false(record, "has_audio")) head += ", no sound";
  if (exactly_false(record, "has_video")) head += ", no picture";
  head += "): full facts";
  out.push_back(Line{std::move(head), position, true});
  add_wrapped(
      out, position, false, "  who speaks: ", "  ",
      who_speaks(record, words) + " (the computer's guess from the voices, within this clip; it does not know names)");

  const auto shots_status = track_status(record, "shots");
  if (shots_status == "ok") {
    const auto shots = shots_of(record);
    std::string line = fmt::format("  shots: {} ({} described", shots.lines.size(), shots.described);
    // Three cases: no descriptions track means the describer has not started, a track with an
    // incomplete list means it is still at work, and a complete list that leaves some shots
    // undescribed gets the bare count.
    if (shots.described < shots.lines.size()) {
      if (!track_status(record, "descriptions")) line += "; the on-device describer has not looked at them yet";
      else if (!shots.complete) line += " so far; the computer is still describing the rest";
    }
    line += ")";
    out.push_back(Line{std::move(line), position, false});
    // Each shot is wrapped by itself, so its label and span always begin a fresh line.
    for (const auto& s : shots.lines)
      add_wrapped(out, position, false, fmt::format("    {} {}: ", s.label, clip_span(s.start, s.end)), "    ", s.text);
  } else if (shots_status == "skipped") {
    out.push_back(Line{"  shots: none (no picture)", position, false});
  } else {
    out.push_back(Line{"  shots: could not be read", position, false});
  }

  const auto words_status = track_status(record, "transcribe");
  if (words_status == "ok") {
    // The track ran well and found nothing, which is a different answer from a clip without sound
    // or a failed reading below.
    if (words.empty()) {
      out.push_back(Line{"  words: none heard", position, false});
    } else {
      out.push_back(Line{fmt::format("  words: {}", words.size()), position, false});
      for (const auto& s : sentences(words)) {
        const std::string prefix = s.speaker ? fmt::format("    {} {}: ", clip_span(s.start, s.end), *s.speaker)
                                             : fmt::format("    {}: ", clip_span(s.start, s.end));
        add_wrapped(out, position, false, prefix, "    ", s.text);
      }
    }
  } else if (words_status == "skipped") {
    out.push_back(Line{"  words: none (no sound)", position, false});
  } else {
    out.push_back(Line{"  words: could not be read", position, false});
  }

  if (const auto black = black_spans(record); !black.empty()) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < black.size() && i < BLACK_LISTED; ++i)
      parts.push_back(clip_span(black[i].first, black[i].second));
    // With 23 spans the line lists 20 and ends in "and 3 more"; with exactly 20 nothing is added.
    if (black.size() > BLACK_LISTED) parts.push_back(fmt::format("and {} more", black.size() - BLACK_LISTED));
    add_wrapped(out, position, false, "  black picture (never start or end a moment in it): ", "    ",
                joined(parts, ", "));
  }

  // The label serves as the line's prefix, so it must bring its own leading spaces and separator.
  for (const auto& [label, text] : measured_lines_of(record)) add_wrapped(out, position, false, label, "    ", text);

  if (const auto moments = moments_of(record); !moments.empty()) {
    out.push_back(
        Line{"  best moments (most exciting first; the computer's measure of loudness, reactions, pace, cuts and "
             "hook words, 0-100):",
             position, false});
    for (const auto& m : moments) {
      // An empty reason list prints "steady" here, while the overview leaves the reasons out
      // altogether.
      std::string text = fmt::format("{} ({}): {}", clip_span(m.start, m.end), m.score,
                                     m.reasons.empty() ? std::string("steady") : joined(m.reasons, ", "));
      if (m.quote && !m.quote->empty()) text += "; \"" + *m.quote + "\"";
      add_wrapped(out, position, false, "    ", "      ", text);
    }
  }
  return out;
}

}  // namespace marlow::facts_digest
