/*
 * Turns one record into a short ranked list of windows that do not overlap. moments_of reads the
 * tracks into an Inputs, sorts them and derives the record's own baselines, so a window is judged
 * against its own clip and not against fixed levels. Sentences and mostly speechless highlights
 * then become Candidates, which score() rates from that shared Inputs. Windows touched by black
 * picture are trimmed and rated again, and a greedy pass picks the winners. Everything in Inputs
 * must be filled and sorted before the first score() call, because the look-ups there are
 * bisections.
 */
#include "facts/best_moments.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"
#include "facts/digest_lines.hpp"
#include "facts/digest_readers.hpp"

namespace marlow::facts_digest {
namespace {

using core::Json;

// Entries must be lower case and purely alphanumeric: has_hook compares them with whole
// lower-cased words split at every other character.
constexpr std::string_view HOOK_WORDS[] = {"best",   "wait",     "why",      "how",    "never",  "worst",
                                           "crazy",  "first",    "last",     "stop",   "secret", "insane",
                                           "nobody", "actually", "everyone", "biggest"};

// The word is a view of a string literal chosen in moments_of, so it stays valid after the record
// is gone.
struct Reaction {
  std::int64_t t = 0;
  std::string_view word;
};

// What the scoring reads of a record, with the baselines.
// The first reaction in list order whose time lies in a range: reactions sorted by time, with
// a sparse table of the smallest list position over every power-of-two run, so each question
// is two bisections and one look-up however many reactions a record holds.
class Reactions {
 public:
  // Expects a fresh object, since first_ is appended to and not cleared. Level j of first_ holds
  // at k the smallest list position among the 2^j time-sorted entries from k on. With 5 reactions
  // the levels have 5, 4 and 2 entries.
  void build(std::vector<Reaction> in_list_order) {
    list_ = std::move(in_list_order);
    by_time_.resize(list_.size());
    for (std::size_t i = 0; i < list_.size(); ++i) by_time_[i] = {list_[i].t, i};
    std::sort(by_time_.begin(), by_time_.end());
    if (by_time_.empty()) return;
    first_.emplace_back();
    for (const auto& [t, i] : by_time_) first_[0].push_back(i);
    for (std::size_t width = 1; 2 * width <= by_time_.size(); width *= 2) {
      // This reference is read only before the push_back below, which may move the levels in
      // memory.
      const auto& prev = first_.back();
      std::vector<std::size_t> next(prev.size() - width);
      for (std::size_t k = 0; k < next.size(); ++k) next[k] = std::min(prev[k], prev[k + width]);
      first_.push_back(std::move(next));
    }
  }
  // The first in list order with from <= t <= to.
  const Reaction* first_within(std::int64_t from, std::int64_t to) const {
    if (from > to || by_time_.empty()) return nullptr;
    // Pairing the bounds with the smallest and the largest position makes both ends inclusive,
    // even when several reactions share one time.
    const auto lo = std::lower_bound(by_time_.begin(), by_time_.end(), std::pair{from, std::size_t{0}});
    const auto hi = std::upper_bound(by_time_.begin(), by_time_.end(), std::pair{to, SIZE_MAX});
    if (lo >= hi) return nullptr;
    const auto l = static_cast<std::size_t>(lo - by_time_.begin());
    const auto n = static_cast<std::size_t>(hi - lo);
    // Two runs of the largest power of two that fits cover the range from both ends. For n = 5 the
    // level is 2 and w is 4, so entries l to l+3 and l+1 to l+4 are compared; the overlap does no
    // harm to a minimum.
    const std::size_t level = static_cast<std::size_t>(std::bit_width(n) - 1);
    const std::size_t w = std::size_t{1} << level;
    return &list_[std::min(first_[level][l], first_[level][l + n - w])];
  }

 private:
  // first_within returns pointers into this list, so they hold only as long as the object is alive
  // and not rebuilt.
  std::vector<Reaction> list_;
  std::vector<std::pair<std::int64_t, std::size_t>> by_time_;
  std::vector<std::vector<std::size_t>> first_;
};

struct Inputs {
  double hop = 0;                        // seconds per energy frame; not above 0: no loudness
  // Entry k is the sum of the first k frames, so the sum over any run of frames is one subtraction
  // and the frame count is the size less one.
  std::vector<long double> energy_sums;  // prefix sums of the energy values (first 0)
  std::vector<double> onsets;            // milliseconds, ascending
  Reactions reactions;
  std::vector<std::int64_t> cuts;  // ascending
  // The three baselines are divisors in score(); moments_of keeps them above zero with the same
  // floors as these defaults.
  double loud_base = 0.000001;
  double speech_rate = 0.5;
  double onset_density = 0.5;
};

// Whether text is set tells a sentence window from a highlight: it decides if pace and hook words
// count, how a busy window is described and how short a trimmed window may get.
struct Candidate {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<std::string> text;  // a sentence window's
  std::optional<std::string> quote;
  std::vector<std::string> reasons;
  std::uint32_t score = 0;
};

// Null means that the value is no object or lacks the key. A key holding JSON null still gives a
// pointer, so callers check the type as well. The result points into the given value.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(std::string(key));
  return it == value.end() ? nullptr : &*it;
}

std::size_t word_count(std::string_view text) {
  std::size_t n = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

std::string first_words(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t taken = 0;
  std::size_t i = 0;
  while (i < text.size() && taken < count) {
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    // Only trailing whitespace was left, so there is no further word to take.
    if (i == start) break;
    if (!out.empty()) out += ' ';
    out.append(text.substr(start, i - start));
    ++taken;
  }
  return out;
}

// Onsets t with a <= t < b.
std::size_t onsets_in(const std::vector<double>& onsets, double a, double b) {
  // Written as a negation so that a NaN bound gives 0 too, along with empty and reversed ranges.
  if (!(a < b)) return 0;
  const auto lo = std::lower_bound(onsets.begin(), onsets.end(), a);
  const auto hi = std::lower_bound(onsets.begin(), onsets.end(), b);
  return static_cast<std::size_t>(hi - lo);
}

double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

// Length in seconds, taken as at least one millisecond, so that callers can divide by it even for
// an empty or reversed window.
double seconds_of(std::int64_t a, std::int64_t b) {
  return static_cast<double>(std::max<std::int64_t>(saturating_sub(b, a), 1)) / 1000.0;
}

// A question mark, exclamation mark or ASCII digit is enough by itself. Otherwise whole words are
// compared, so "Wait" counts and "waiting" does not.
bool has_hook(std::string_view text) {
  for (char c : text)
    if (c == '?' || c == '!' || (c >= '0' && c <= '9')) return true;
  const auto lower = core::utf8_code_points(core::unicode_lower(text));
  if (!lower) return false;
  std::string word;
  const auto hit = [&] {
    return std::find(std::begin(HOOK_WORDS), std::end(HOOK_WORDS), word) != std::end(HOOK_WORDS);
  };
  for (char32_t cp : *lower) {
    if (is_alnum(cp)) {
      core::append_utf8(word, cp);
      continue;
    }
    // Runs of separators leave word empty here, which matches nothing because no entry in the list
    // is empty.
    if (hit()) return true;
    word.clear();
  }
  // The last word has no separator after it, so it is tested here.
  return hit();
}

// A frame index from a time: clamped into [0, count] before it becomes a whole number.
std::size_t frame_index(double frames, std::size_t count) {
  // The range is checked first because converting a NaN, negative or too large double to an
  // unsigned integer is undefined.
  if (std::isnan(frames) || frames <= 0) return 0;
  if (frames >= static_cast<double>(count)) return count;
  return static_cast<std::size_t>(frames);
}

// Works only from start, end and text and replaces both reasons and score, so it can be run again
// after a window has been trimmed.
void score(Candidate& c, const Inputs& in) {
  c.reasons.clear();
  const std::int64_t a = c.start, b = c.end;
  // 1. Loudness.
  double loud = 0;
  const std::size_t frames = in.energy_sums.empty() ? 0 : in.energy_sums.size() - 1;
  if (in.hop > 0 && frames > 0) {
    // Rounding outwards takes in frames the window only partly covers. With a hop of 0.5 s, 1200
    // to 2600 ms gives first = 2 and last = 6, so frames 2 to 5 are averaged. A window past the
    // end of the track gives first = last and no loudness.
    const std::size_t first = frame_index(std::floor(static_cast<double>(a) / 1000.0 / in.hop), frames);
    const std::size_t last = frame_index(std::ceil(static_cast<double>(b) / 1000.0 / in.hop), frames);
    if (last > first) {
      const long double mean = (in.energy_sums[last] - in.energy_sums[first]) / static_cast<long double>(last - first);
      loud = finite_or_zero(std::min(static_cast<double>(mean / in.loud_base), 1.0));
      if (std::isnan(static_cast<double>(mean))) loud = 0;
      if (loud >= 0.75) c.reasons.emplace_back("loud");
    }
  }
  // 2. A crowd reaction up to 2 s after the window.
  double reaction = 0;
  const std::int64_t until = saturating_add(b, 2000);
  if (const Reaction* r = in.reactions.first_within(a, until)) {
    c.reasons.emplace_back(r->word);
    reaction = 0.25;
  }
  // 3. Length.
  const double seconds = seconds_of(a, b);
  // 4. Pace.
  double pace = 0;
  if (c.text) {
    const double words = static_cast<double>(word_count(*c.text));
    // Pace is 0 up to 0.8 times the clip's usual rate and 1 from 1.4 times on. At a usual 4 words
    // per second, 15 words in 3 s are 1.25 times as fast, which gives 0.75 and the reason "fast
    // talk".
    pace = finite_or_zero(std::clamp(((words / seconds / in.speech_rate) - 0.8) / 0.6, 0.0, 1.0));
    if (pace >= 0.6) c.reasons.emplace_back("fast talk");
  }
  // 5. Cuts strictly inside.
  const auto lo = std::upper_bound(in.cuts.begin(), in.cuts.end(), a);
  const auto hi = std::lower_bound(in.cuts.begin(), in.cuts.end(), b);
  // For an empty window lying exactly on a cut, hi comes before lo, and the subtraction would wrap
  // round without this test.
  const std::size_t cuts = hi > lo ? static_cast<std::size_t>(hi - lo) : 0;
  if (cuts > 0) c.reasons.push_back(fmt::format("{} {}", cuts, cuts == 1 ? "cut" : "cuts"));
  // 6. Busy sound.
  const double busy = finite_or_zero(
      std::min(static_cast<double>(onsets_in(in.onsets, static_cast<double>(a), static_cast<double>(b))) / seconds /
                   in.onset_density,
               1.0));
  if (busy >= 0.75) c.reasons.emplace_back(c.text ? "busy" : "action, no speech");
  // 7. Hook words.
  double hook = 0;
  if (c.text && has_hook(*c.text)) {
    hook = 1;
    c.reasons.emplace_back("hook words");
  }
  // 8. The score, each term finite, clamped into 0..100 before it becomes a whole number.
  const double cuts_term = std::min(static_cast<double>(cuts) / 2.0, 1.0);
  // The weights, with the reaction's fixed 0.25, add up to 1. Cuts and busy sound share one term,
  // so only the stronger counts. Loudness 0.8, a reaction, pace 0.75, one cut, busy 0.4 and a hook
  // give 28 + 25 + 11.25 + 7.5 + 10 = 81.75, rounded to 82.
  const double total = 100.0 * (0.35 * loud + reaction + 0.15 * pace + 0.15 * std::max(cuts_term, busy) + 0.10 * hook);
  const double rounded = std::round(finite_or_zero(total));
  c.score = static_cast<std::uint32_t>(std::clamp(rounded, 0.0, 100.0));
}

// Words wholly inside [a, b], joined by single spaces.
std::string words_between(const std::vector<Word>& words, std::int64_t a, std::int64_t b) {
  std::string out;
  auto it = std::lower_bound(words.begin(), words.end(), a, [](const Word& w, std::int64_t t) { return w.start < t; });
  for (; it != words.end() && it->start <= b; ++it) {
    // Skips instead of stopping, because a later word may still end in time.
    if (it->end > b) continue;
    if (!out.empty()) out += ' ';
    out += it->text;
  }
  return out;
}

}  // namespace

double percentile(std::vector<double> values, double p) {
  // Has to come before the sort: NaN has no place in an ordering, and sorting with it is
  // undefined.
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Picks an existing value and does not interpolate: for four values and p = 0.5, round(1.5) = 2
  // gives the third smallest.
  const double at = std::round(p * static_cast<double>(values.size() - 1));
  const std::size_t i = at <= 0 ? 0 : std::min(static_cast<std::size_t>(at), values.size() - 1);
  return values[i];
}

std::vector<Moment> moments_of(const Json& record) {
  const Json* energy_track = data(record, "audio_energy");
  const Json* prosody = data(record, "prosody");
  if (!energy_track && !prosody) return {};

  Inputs in;
  std::vector<double> energy;
  std::vector<std::pair<double, double>> highlights;
  if (energy_track) {
    if (const Json* hop = member(*energy_track, "hop_seconds"); hop && hop->is_number()) in.hop = hop->get<double>();
    if (const Json* e = member(*energy_track, "energy"); e && e->is_array())
      for (const auto& v : *e)
        if (v.is_number()) energy.push_back(v.get<double>());
    if (const Json* o = member(*energy_track, "onsets"); o && o->is_array())
      for (const auto& v : *o)
        if (v.is_number()) in.onsets.push_back(v.get<double>() * 1000.0);
    if (const Json* h = member(*energy_track, "highlights"); h && h->is_array())
      for (const auto& v : *h) {
        const Json* s = member(v, "start");
        const Json* e = member(v, "end");
        if (s && e && s->is_number() && e->is_number()) highlights.emplace_back(s->get<double>(), e->get<double>());
      }
  }
  // NaN would break the sort below and every bisection over the onsets.
  std::erase_if(in.onsets, [](double t) { return std::isnan(t); });
  std::sort(in.onsets.begin(), in.onsets.end());
  in.energy_sums.reserve(energy.size() + 1);
  in.energy_sums.push_back(0);
  for (double v : energy) in.energy_sums.push_back(in.energy_sums.back() + static_cast<long double>(v));
  std::vector<Reaction> reactions;
  if (prosody) {
    if (const Json* rs = member(*prosody, "reactions"); rs && rs->is_array()) {
      for (const auto& r : *rs) {
        const Json* conf = member(r, "conf");
        const Json* kind = member(r, "kind");
        const Json* t = member(r, "t_ms");
        // The negated comparison also drops a NaN confidence.
        if (!conf || !conf->is_number() || !(conf->get<double>() >= 0.5)) continue;
        if (!kind || !kind->is_string() || !t) continue;
        const auto at = number_ms(*t);
        if (!at) continue;
        const std::string& k = kind->get_ref<const std::string&>();
        std::string_view word;
        // Fragments match several forms of a word, such as "laugh" and "laughing". The test is
        // case-sensitive, the first match wins, and other kinds are ignored.
        if (k.find("laug") != std::string::npos) word = "laughter";
        else if (k.find("appl") != std::string::npos) word = "applause";
        else if (k.find("chee") != std::string::npos) word = "cheering";
        else if (k.find("gasp") != std::string::npos) word = "gasp";
        else continue;
        reactions.push_back(Reaction{*at, word});
      }
    }
  }
  in.reactions.build(std::move(reactions));
  const auto words = words_of(record);
  const auto said = sentences(words);
  const auto shots = shots_of(record);
  // Starts at 1 because the first shot's start is not a change of picture.
  for (std::size_t i = 1; i < shots.lines.size(); ++i) in.cuts.push_back(shots.lines[i].start);
  std::sort(in.cuts.begin(), in.cuts.end());

  in.loud_base = std::max(percentile(energy, 0.9), 0.000001);
  std::vector<double> rates, densities;
  for (const auto& s : said) {
    const std::int64_t length = saturating_sub(s.end, s.start);
    // Very short sentences would distort the usual rate: two words in 200 ms already make 10 words
    // per second. They still count for the onset densities below.
    if (length >= 800)
      rates.push_back(static_cast<double>(word_count(s.text)) / (static_cast<double>(length) / 1000.0));
    densities.push_back(
        static_cast<double>(onsets_in(in.onsets, static_cast<double>(s.start), static_cast<double>(s.end))) /
        (static_cast<double>(std::max<std::int64_t>(length, 1)) / 1000.0));
  }
  in.speech_rate = std::max(percentile(rates, 0.5), 0.5);
  in.onset_density = std::max(percentile(densities, 0.9), 0.5);

  std::vector<Candidate> candidates;
  for (const auto& s : said) {
    // Too short to be shown alone, but such a sentence still counts as speech when highlights are
    // checked below.
    if (saturating_sub(s.end, s.start) < 1000) continue;
    Candidate c{s.start, s.end, s.text, clean(first_words(s.text, 14)), {}, 0};
    score(c, in);
    candidates.push_back(std::move(c));
  }
  // reach[i]: the largest end of sentences 0 to i (sentences come in order of their starts).
  std::vector<std::int64_t> reach(said.size());
  // Needed because a long early sentence can outlast later ones. With sentences 0–9000, 1000–2000
  // and 3000–4000, a highlight from 5000 on must still meet the first; the end of the last one
  // alone would stop the walk too soon.
  for (std::size_t i = 0; i < said.size(); ++i) reach[i] = i ? std::max(reach[i - 1], said[i].end) : said[i].end;
  for (const auto& [hs, he] : highlights) {
    const std::int64_t a = round_ms(hs * 1000.0), b = round_ms(he * 1000.0);
    const std::int64_t length = saturating_sub(b, a);
    // This also drops highlights whose end lies before their start.
    if (length < 800) continue;
    // Only sentences starting before b can overlap; walking back from there, none earlier than
    // the point where the largest end so far drops to a or below can, and the walk stops once
    // more than half of the window is speech.
    long double overlap = 0;
    const auto past =
        std::lower_bound(said.begin(), said.end(), b, [](const Sentence& s, std::int64_t t) { return s.start < t; });
    for (auto i = static_cast<std::size_t>(past - said.begin()); i-- > 0;) {
      if (reach[i] <= a) break;
      const std::int64_t part = saturating_sub(std::min(b, said[i].end), std::max(a, said[i].start));
      if (part > 0) overlap += static_cast<long double>(part);
      if (static_cast<long double>(length) < 2 * overlap) break;
    }
    // Mostly spoken highlights are left to the sentence windows. Exactly half is still kept: 1000
    // ms of speech in 2000 ms passes.
    if (static_cast<long double>(length) < 2 * overlap) continue;
    Candidate c{a, b, std::nullopt, std::nullopt, {}, 0};
    score(c, in);
    candidates.push_back(std::move(c));
  }

  const auto black = black_spans(record);
  if (!black.empty()) {
    // Cutting spans out one after another leaves what lies outside all of them, whatever their
    // order: so the margined spans are merged once into sorted, disjoint ones, and each window
    // meets only those it overlaps, found by bisection.
    std::vector<Span> cover;
    for (const auto& [t0, t1] : black) cover.emplace_back(saturating_sub(t0, 100), saturating_add(t1, 100));
    std::sort(cover.begin(), cover.end());
    std::vector<Span> merged;
    for (const auto& s : cover) {
      // Spans that merely touch are joined too, so the merged ones have ascending ends as well as
      // starts, which the bisection by end below relies on.
      if (!merged.empty() && s.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, s.second);
      else merged.push_back(s);
    }
    std::vector<Candidate> kept;
    for (auto& c : candidates) {
      std::vector<Span> pieces{{c.start, c.end}};
      auto it = std::lower_bound(merged.begin(), merged.end(), c.start,
                                 [](const Span& s, std::int64_t t) { return s.second <= t; });
      for (; it != merged.end() && it->first < c.end; ++it) pieces = clear_of(pieces, *it);
      if (pieces.empty()) continue;
      // Only the longest piece survives, and on a tie the one met first. A window of 0–5000 with
      // black at 2000–2500 loses 1900–2600 and goes on as 2600–5000.
      Span best = pieces.front();
      for (const auto& p : pieces)
        if (saturating_sub(p.second, p.first) > saturating_sub(best.second, best.first)) best = p;
      // No black was met, so the text, quote and score still hold.
      if (best == Span{c.start, c.end}) {
        kept.push_back(std::move(c));
        continue;
      }
      // Trimmed windows must meet the same minimum lengths as fresh candidates.
      if (saturating_sub(best.second, best.first) < (c.text ? 1000 : 800)) continue;
      c.start = best.first;
      c.end = best.second;
      if (c.text) {
        // Rebuilt so that pace, hook words and quote describe only what is said in the remaining
        // piece. It may become empty but stays set, so the window still counts as a sentence.
        c.text = words_between(words, best.first, best.second);
        c.quote = clean(first_words(*c.text, 14));
      }
      score(c, in);
      kept.push_back(std::move(c));
    }
    candidates = std::move(kept);
  }

  // Full ties keep the order of insertion, which puts sentences before highlights.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    return x.score != y.score ? x.score > y.score : x.start < y.start;
  });
  std::vector<Moment> out;
  for (auto& c : candidates) {
    if (out.size() == MAX_MOMENTS) break;
    if (c.score == 0) continue;
    // The best windows are taken first, and any later one that overlaps a chosen window is dropped
    // whole. Windows that only touch, such as 0–1000 and 1000–2000, can both stay.
    const bool overlaps =
        std::any_of(out.begin(), out.end(), [&](const Moment& m) { return c.start < m.end && m.start < c.end; });
    if (overlaps) continue;
    out.push_back(Moment{std::move(c.reasons), std::move(c.quote), c.start, c.end, c.score});
  }
  return out;
}

}  // namespace marlow::facts_digest
