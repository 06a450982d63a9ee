/*
 * Turns the JSON of a facts record into words, sentences, shot lines and time spans, and rewrites
 * free text so that file names and paths become neutral phrases. Words come first: words_of joins
 * the transcript with the speaker labels, and its sorted result feeds sentences and who_speaks.
 * Text goes through clean, which runs a fixed series of replacements whose order matters. Its list
 * of known names is state of the calling thread, so known_patterns and a live WithKnown must come
 * before the readers if those names are to be replaced. Absent or mistyped JSON is passed over
 * through null pointers and not reported.
 */
#include "facts/digest_readers.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/uchar.h>

#include "core/text.hpp"
#include "facts/digest_lines.hpp"
#include "jobs/editor_multicam.hpp"
#include "analysis/frame_describer.hpp"

namespace marlow::facts_digest {

struct KnownPatterns {
  std::vector<std::unique_ptr<RE2>> patterns;  // longest name first
  // Pattern number k in the set is patterns[k]; apply_known uses the set's hits directly as
  // indices into that vector. Null when the set could not be built, and then each pattern is tried
  // in turn.
  std::unique_ptr<RE2::Set> any;               // all of them at once: which may match a text
};

namespace {

using core::Json;

// Stands in for "/" inside dates while paths are scrubbed; step 1 of `clean` turns any such
// character the text brought into a space, so every one left afterwards is ours.
constexpr char32_t HIDDEN_SLASH = 0xE000;
constexpr std::string_view A_FILE = "a file";

// Entries must be lower-case ASCII letters and digits: folds_to folds against lower case only, and
// quoted_name_pattern joins them into a regular expression without escaping.
const std::string_view MEDIA_EXTENSIONS[] = {"mp4",  "mov", "m4v",  "mkv", "avi",  "webm", "mxf",  "mts", "m2ts", "m2t",
                                             "braw", "r3d", "dv",   "mpg", "mpeg", "3gp",  "wmv",  "flv", "m4a",  "mp3",
                                             "wav",  "aif", "aiff", "caf", "flac", "ogg",  "opus", "aac"};

// Null means that clean skips the known-name step. WithKnown sets it for its own thread, so text
// cleaned on another thread does not see the list.
thread_local std::shared_ptr<const KnownPatterns> KNOWN;

// Follows the keys one object at a time and gives null as soon as a level is not an object or
// lacks its key. The result points into `value` and is valid only as long as that is.
const Json* pointer(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* at = &value;
  for (auto key : keys) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(std::string(key));
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

const Json* member(const Json& value, std::string_view key) { return pointer(value, {key}); }

const std::string* string_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

bool is_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

// Accepts the decimal digits of any script, not just 0 to 9, so dates written in other digits are
// recognised too.
bool is_digit(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }

std::u32string code_points(std::string_view text) {
  // Invalid UTF-8 is repaired before a second decoding, whose result is dereferenced unchecked
  // because the repaired text is expected to decode.
  if (auto cps = core::utf8_code_points(text)) return std::move(*cps);
  return *core::utf8_code_points(core::to_valid_utf8(text));
}

std::string utf8_of(const std::u32string& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) core::append_utf8(out, cp);
  return out;
}

// ---- The fixed cleaning steps ---------------------------------------------------------

// Every "/" inside a date-like run of digit groups (1 to 4 decimal digits each, joined by
// slashes, at least two groups, word boundaries at both ends) becomes HIDDEN_SLASH. A group is a
// whole run of digits, since a cut inside one meets a digit where a slash or a boundary must be;
// the longest chain whose end is a boundary wins, as a greedy match with backtracking would.
void hide_date_slashes(std::u32string& text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // A chain may not begin inside a word, so the "12" of "v12/3" starts none.
    if (!is_digit(text[i]) || (i > 0 && is_word_char(text[i - 1]))) {
      ++i;
      continue;
    }
    // Groups [start, end) of the chain from i.
    std::vector<std::size_t> group_ends;
    std::size_t at = i;
    while (true) {
      std::size_t run = at;
      while (run < n && is_digit(text[run])) ++run;
      const std::size_t len = run - at;
      // A run of five or more digits ends the chain but keeps the groups already found. In
      // "12/34/56789" the ends 2 and 5 remain and a slash follows the 34, so only the first slash
      // is hidden.
      if (len < 1 || len > 4) break;
      group_ends.push_back(run);
      if (run < n && text[run] == U'/' && run + 1 < n && is_digit(text[run + 1])) {
        at = run + 1;
        continue;
      }
      break;
    }
    // The longest chain of two groups or more that ends on a boundary.
    std::size_t end = 0;
    // Going from the longest chain down drops trailing groups until one ends on a boundary. In
    // "12/34a" the end at 5 meets a letter, and a single group is no date, so the slash stays.
    for (std::size_t k = group_ends.size(); k >= 2; --k) {
      const std::size_t e = group_ends[k - 1];
      if (e == n || !is_word_char(text[e])) {
        end = e;
        break;
      }
    }
    if (end == 0) {
      // No match starts here, nor inside this digit run.
      ++i;
      while (i < n && is_digit(text[i])) ++i;
      continue;
    }
    for (std::size_t k = i; k < end; ++k)
      if (text[k] == U'/') text[k] = HIDDEN_SLASH;
    i = end;
  }
}

// Spaces and slashes are not in the class, so a bare name is taken from its last space on: "my
// clip.mp4" becomes "my a file". Names with spaces need the known-name or quoted-name step.
bool in_name_class(char32_t cp) {
  return is_word_char(cp) || cp == U'-' || cp == U'.' || cp == U'(' || cp == U')' || cp == U'[' || cp == U']';
}

// One character of an extension, folded as Unicode simple case folding does.
bool folds_to(char32_t cp, char ascii) {
  if (cp == static_cast<char32_t>(ascii)) return true;
  if (ascii >= 'a' && ascii <= 'z') {
    if (cp == static_cast<char32_t>(ascii - 'a' + 'A')) return true;
    if (ascii == 'k' && cp == 0x212A) return true;  // KELVIN SIGN
    if (ascii == 's' && cp == 0x017F) return true;  // LATIN SMALL LETTER LONG S
  }
  return false;
}

// The length of the first extension of the list that matches at `at` and ends on a word
// boundary, or 0.
std::size_t extension_at(const std::u32string& text, std::size_t at) {
  for (auto ext : MEDIA_EXTENSIONS) {
    if (at + ext.size() > text.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < ext.size() && same; ++k) same = folds_to(text[at + k], ext[k]);
    if (!same) continue;
    const std::size_t end = at + ext.size();
    // When a letter follows, the search goes on to later entries. For "aiff", the entry "aif"
    // matches its letters but is followed by "f", and then "aiff" itself matches.
    if (end == text.size() || !is_word_char(text[end])) return ext.size();
  }
  return 0;
}

// Bare media file names: a run of name characters, a dot, a media extension and a word
// boundary. From each run the match starts at the run's start and ends at the last dot that is
// followed by an extension on a boundary, as the greedy match would.
std::u32string replace_bare_names(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (!in_name_class(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t run = i;
    while (run < n && in_name_class(text[run])) ++run;
    std::size_t match_end = 0;
    // Walks back from the end of the run and stops at i + 1, so at least one character must stand
    // before the dot and ".mp4" alone is left as it is. In "clip.mp4.txt" the last dot fails and
    // the first one matches, which gives "a file.txt".
    for (std::size_t d = run; d-- > i + 1;) {
      if (text[d] != U'.') continue;
      if (const std::size_t len = extension_at(text, d + 1)) {
        match_end = d + 1 + len;
        break;
      }
    }
    if (match_end == 0) {
      out.append(text, i, run - i);
      i = run;
      continue;
    }
    for (char c : A_FILE) out += static_cast<char32_t>(c);
    i = match_end;
  }
  return out;
}

// Built on first use and kept for the life of the process. The name may hold 1 to 200 characters,
// spaces included, but no closing quote or line break. The opening and closing marks need not be
// of the same kind, since each is matched from its own class.
const RE2& quoted_name_pattern() {
  static const RE2* pattern = [] {
    std::string exts;
    for (auto ext : MEDIA_EXTENSIONS) {
      if (!exts.empty()) exts += '|';
      exts += ext;
    }
    RE2::Options options;
    options.set_max_mem(64 << 20);
    options.set_case_sensitive(false);
    return new RE2("[\"\u201C'\u2018][^\"\u201D'\u2019\\n]{1,200}\\.(?:" + exts + ")[\"\u201D'\u2019]", options);
  }();
  return *pattern;
}

void apply_known(std::string& text, const KnownPatterns& known) {
  const std::size_t count = known.patterns.size();
  if (count == 0) return;
  // Which patterns may match: the set answers in one pass; a text it cannot judge is tried with
  // every pattern.
  std::vector<bool> maybe(count, true);
  // Refreshes the flags from index `from` on, leaving alone the patterns already run. A plain "no
  // match" clears them all, while a matching error returns early and keeps the flags as they were,
  // so no pattern is dropped because of a failed screening.
  const auto screen = [&](std::size_t from) {
    if (!known.any) return;
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    if (!known.any->Match(text, &hits, &info) && info.kind != RE2::Set::kNoError) return;
    for (std::size_t k = from; k < count; ++k) maybe[k] = false;
    for (int h : hits)
      if (static_cast<std::size_t>(h) >= from) maybe[static_cast<std::size_t>(h)] = true;
  };
  screen(0);
  // Patterns run in list order, each on the text the earlier ones left. With "beach" before "beach
  // day", the text "beach day" would become "a file day" and the longer name could no longer
  // match.
  for (std::size_t k = 0; k < count; ++k) {
    if (!maybe[k]) continue;
    // A replacement may make a later name match across it: look again after one.
    if (RE2::GlobalReplace(&text, *known.patterns[k], std::string(A_FILE)) > 0) screen(k + 1);
  }
}

}  // namespace

bool is_word_char(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
  return (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_alnum(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  // Wider than is_word_char for numbers: a fraction sign such as ½ counts here but is no word
  // character, because that class takes only decimal digits.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// Switches between code points, for the steps that look at single characters, and UTF-8, which RE2
// and the scrubber take. Each step relies on what the earlier ones left, so they can't be
// reordered freely.
std::string clean(std::string_view input) {
  std::u32string cps = code_points(input);
  for (char32_t& cp : cps)
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == HIDDEN_SLASH) cp = U' ';
  std::string text = utf8_of(cps);
  // Known names go first, while they are still whole. The bare-name step would turn "beach
  // day.mp4" into "beach a file", and the full name would then no longer be found.
  if (KNOWN) apply_known(text, *KNOWN);
  cps = code_points(text);
  // Dates must be hidden before the scrub and restored right after it, or the slashes in
  // "12/05/2024" could be read as part of a path.
  hide_date_slashes(cps);
  text = editor_multicam::scrub(utf8_of(cps), {});
  cps = code_points(text);
  for (char32_t& cp : cps)
    if (cp == HIDDEN_SLASH) cp = U'/';
  text = utf8_of(cps);
  // Quoted names come before bare ones, because the bare step would replace only the part after
  // the last space and leave the rest of the name inside the quotes.
  RE2::GlobalReplace(&text, quoted_name_pattern(), "\"a file\"");
  cps = replace_bare_names(code_points(text));
  // White space collapsed.
  std::string out;
  out.reserve(cps.size());
  bool gap = false;
  for (char32_t cp : cps) {
    if (is_space(cp)) {
      // A space is only remembered here and written before the next visible character. Leading and
      // trailing white space therefore disappears, and a run of it becomes one space.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    core::append_utf8(out, cp);
  }
  return out;
}

// Keeps the order of `names` and does not sort, so the caller must put longer names before shorter
// ones they contain.
std::shared_ptr<const KnownPatterns> known_patterns(const std::vector<std::string>& names) {
  auto known = std::make_shared<KnownPatterns>();
  RE2::Options options;
  options.set_max_mem(64 << 20);
  options.set_log_errors(false);
  auto any = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
  bool set_ok = true;
  for (const auto& name : names) {
    if (name.size() > MAX_KNOWN_NAME_BYTES || !core::is_valid_utf8(name)) continue;
    // Quoting makes the dots and brackets of a file name literal; without it "a.mov" would also
    // match "axmov".
    const std::string pattern = "(?i)" + RE2::QuoteMeta(name);
    auto re = std::make_unique<RE2>(pattern, options);
    // A rejected name is skipped before it reaches the set, which keeps the numbering of the set
    // and of the vector the same.
    if (!re->ok()) continue;
    if (set_ok && any->Add(pattern, nullptr) < 0) set_ok = false;
    known->patterns.push_back(std::move(re));
  }
  // The set must be compiled before it can match. If adding or compiling fails, `any` stays null
  // and apply_known runs every pattern, which costs time but gives the same replacements.
  if (set_ok && !known->patterns.empty() && any->Compile()) known->any = std::move(any);
  return known;
}

WithKnown::WithKnown(std::shared_ptr<const KnownPatterns> patterns) { KNOWN = std::move(patterns); }
// Leaves the thread with no list and does not bring back an earlier one, so guards on one thread
// should not be nested.
WithKnown::~WithKnown() { KNOWN.reset(); }

// ---- Readers ----------------------------------------------------------------------------

std::vector<Word> words_of(const Json& record) {
  std::unordered_map<std::string, std::string> speakers;
  if (const Json* list = pointer(record, {"tracks", "speakers", "words"}); list && list->is_array()) {
    for (const auto& w : *list) {
      const std::string* id = string_member(w, "id");
      const std::string* speaker = string_member(w, "speaker");
      // Labels are joined to words by id, and when an id occurs twice the later label wins.
      if (id && speaker) speakers[*id] = *speaker;
    }
  }
  std::vector<Word> words;
  const Json* list = pointer(record, {"tracks", "transcribe", "data", "words"});
  if (!list || !list->is_array()) return words;
  std::unordered_map<std::string, std::string> cleaned;  // a speaker label is cleaned once
  for (const auto& w : *list) {
    const std::string* text = string_member(w, "text");
    if (!text) continue;
    const std::string_view trimmed = core::trim_unicode(*text);
    if (trimmed.empty()) continue;
    Word word;
    word.text = std::string(trimmed);
    const Json* start = member(w, "start_ms");
    const Json* end = member(w, "end_ms");
    // A missing or non-numeric start reads as 0, and a missing end takes the start. An end before
    // the start is raised to it: 500 to 300 becomes 500 to 500.
    word.start = start ? number_ms(*start).value_or(0) : 0;
    word.end = end ? number_ms(*end).value_or(word.start) : word.start;
    word.end = std::max(word.end, word.start);
    if (const std::string* id = string_member(w, "id"); id && !speakers.empty()) {
      if (auto s = speakers.find(*id); s != speakers.end()) {
        auto c = cleaned.find(s->second);
        if (c == cleaned.end()) c = cleaned.emplace(s->second, clean(s->second)).first;
        word.speaker = c->second;
      }
    }
    words.push_back(std::move(word));
  }
  // The record's order is not relied on: sentences measures the gap between neighbours, which
  // means something only when they are sorted by time. Being stable, the sort keeps words with
  // equal times in record order.
  std::stable_sort(words.begin(), words.end(),
                   [](const Word& a, const Word& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  return words;
}

std::vector<Sentence> sentences(const std::vector<Word>& words) {
  std::vector<Sentence> out;
  std::string joined;
  std::size_t first = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    if (i == first) joined.clear();
    else joined += ' ';
    joined += w.text;
    // Relies on no word being empty, which words_of ensures by skipping blank texts.
    const char last = w.text.back();
    // The test for the last word comes first, so words[i + 1] is never read past the end, and the
    // last sentence is always closed. A gap of exactly 650 ms does not end a sentence.
    const bool ends = i + 1 == words.size() || last == '.' || last == '?' || last == '!' ||
                      saturating_sub(words[i + 1].start, w.end) > 650 || words[i + 1].speaker != w.speaker;
    if (!ends) continue;
    // The joined text is cleaned, not each word, so a name or path spread over several words can
    // still be recognised.
    out.push_back(Sentence{words[first].speaker, words[first].start, w.end, clean(joined)});
    first = i + 1;
  }
  return out;
}

std::string who_speaks(const Json& record, const std::vector<Word>& words) {
  const auto status = track_status(record, "speakers");
  if (!status) return "not told apart yet";
  if (*status == "skipped") return "no voices (no sound)";
  if (*status != "ok") return "not known";
  std::unordered_set<std::string> seen;
  std::string out;
  for (const auto& w : words) {
    // Labels were cleaned by words_of, so two that clean to the same text are listed once.
    if (!w.speaker || !seen.insert(*w.speaker).second) continue;
    if (!out.empty()) out += ", ";
    out += *w.speaker;
  }
  return out.empty() ? "nobody told apart" : out;
}

std::string describe(const Json& value) {
  std::vector<std::string> parts;
  const std::string* summary = string_member(value, "summary");
  // The summary is always the first part, as a pair of empty quotes when there is none. The other
  // parts are left out when they have nothing to say.
  parts.push_back("\"" + (summary ? clean(*summary) : std::string()) + "\"");
  for (auto [key, label] : {std::pair{"action", "action: "}, std::pair{"setting", "setting: "}}) {
    if (const std::string* s = string_member(value, key)) {
      if (std::string c = clean(*s); !c.empty()) parts.push_back(label + c);
    }
  }
  if (const Json* people = member(value, "people_count")) {
    // Takes whole numbers from 0 up; a count of -1 or 2.5 adds no part.
    if (auto n = exact_i64(*people); n && *n >= 0)
      parts.push_back(fmt::format("{} {}", *n, *n == 1 ? "person" : "people"));
  }
  if (const Json* shown = member(value, "visible_text"); shown && shown->is_array()) {
    std::string list;
    for (const auto& t : *shown) {
      if (!t.is_string()) continue;
      const std::string c = clean(t.get_ref<const std::string&>());
      if (c.empty()) continue;
      if (!list.empty()) list += ", ";
      list += "\"" + c + "\"";
    }
    if (!list.empty()) parts.push_back("on screen: " + list);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "; ";
    out += parts[i];
  }
  return out;
}

ShotList shots_of(const Json& record) {
  ShotList list;
  const Json* shots = pointer(record, {"tracks", "shots", "data"});
  // Without a usable shots track the list is empty and `complete` keeps its default of true.
  if (!shots || track_status(record, "shots") != "ok") return list;
  const Json* duration = member(record, "duration_ms");
  const std::int64_t duration_ms = duration ? exact_i64(*duration).value_or(0) : 0;
  const auto cut = frame_describer::shots_of(*shots, duration_ms);

  // Descriptions are found by the start time of their span, and the thinned and failed entries by
  // shot id. The pointers refer into `record`, which outlives this map.
  std::map<std::int64_t, const Json*> records;
  std::unordered_map<std::string, std::string> thinned;
  std::unordered_set<std::string> failed;
  // Once there are shots, the list counts as complete only if the descriptions data says so with a
  // boolean true.
  list.complete = false;
  if (const Json* d = data(record, "descriptions")) {
    if (const Json* rs = member(*d, "records"); rs && rs->is_array()) {
      for (const auto& r : *rs) {
        const Json* t0 = pointer(r, {"span", "t0_ms"});
        const Json* value = member(r, "value");
        if (!t0 || !value) continue;
        if (auto start = exact_i64(*t0)) records[*start] = value;
      }
    }
    if (const Json* ts = member(*d, "thinned"); ts && ts->is_array()) {
      for (const auto& t : *ts) {
        const std::string* shot = string_member(t, "shot");
        const std::string* like = string_member(t, "like");
        if (shot && like) thinned[*shot] = *like;
      }
    }
    if (const Json* fs = member(*d, "failed"); fs && fs->is_array()) {
      for (const auto& f : *fs)
        if (f.is_string()) failed.insert(f.get<std::string>());
    }
    const Json* complete = member(*d, "complete");
    list.complete = complete && complete->is_boolean() && complete->get<bool>();
  }
  for (const auto& shot : cut) {
    ShotLine line{clean(shot.id), {}, shot.start_ms, shot.end_ms};
    // The first source that knows the shot wins: its own description, then its likeness to another
    // shot, then a recorded failure. The first two count as described. Lookups use the raw id, and
    // cleaning is applied to the output only.
    if (auto r = records.find(shot.start_ms); r != records.end()) {
      line.text = describe(*r->second);
      ++list.described;
    } else if (auto t = thinned.find(shot.id); t != thinned.end()) {
      line.text = "looks like " + clean(t->second);
      ++list.described;
    } else if (failed.contains(shot.id)) {
      line.text = "could not be described";
    } else {
      line.text = "not described yet";
    }
    list.lines.push_back(std::move(line));
  }
  return list;
}

std::vector<Span> black_spans(const Json& record) {
  std::vector<Span> out;
  const Json* d = data(record, "picture_facts");
  if (!d) return out;
  const Json* spans = pointer(*d, {"black", "spans"});
  if (!spans || !spans->is_array()) return out;
  for (const auto& s : *spans) {
    const Json* t0 = member(s, "t0_ms");
    const Json* t1 = member(s, "t1_ms");
    if (!t0 || !t1) continue;
    const auto a = number_ms(*t0), b = number_ms(*t1);
    // The comparison is made after rounding, so a span from 10.2 to 10.4 becomes 10 to 10 and is
    // dropped.
    if (a && b && *a < *b) out.emplace_back(*a, *b);
  }
  return out;
}

std::vector<Span> clear_of(const std::vector<Span>& windows, Span span) {
  std::vector<Span> out;
  for (const auto& [a, b] : windows) {
    // Windows that only touch the span do not overlap it and pass through unchanged.
    if (!(a < span.second && span.first < b)) {
      out.emplace_back(a, b);
      continue;
    }
    // An overlapped window leaves up to two pieces: 0 to 100 without 30 to 50 gives 0 to 30 and 50
    // to 100. A window wholly inside the span leaves none.
    if (a < span.first) out.emplace_back(a, span.first);
    if (span.second < b) out.emplace_back(span.second, b);
  }
  return out;
}

}  // namespace marlow::facts_digest
