/*
 * Runs a clip's analysis tracks in a fixed order through a callable spine and gathers their
 * entries in one map. Each pass of the loop in run_tracks may skip a track with a reason, leave it
 * without an entry, or store what the returned document holds, and later tracks look at the
 * entries of earlier ones. Progress goes to the caller's sink through wrappers that drop or mark
 * some events. Speaker segments are matched to words as the speakers entry is made, and topics are
 * added after the loop. Picture work may run beside the loop, and a process-wide flag admits one
 * early pixelprobe read.
 */
#include "facts/track_runs.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "core/runtime.hpp"

namespace marlow::facts {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
// How far a word may lie from a speaker's segment and still be given to that speaker. It also
// widens the search window, so the two uses must stay equal.
constexpr std::int64_t NEAR_MS = 250;
// The shortest silence between two words that opens a new sentence. The split made with it has to
// give the same sentence count as the semantics track, or add_topics reports an error instead of
// topics.
constexpr std::int64_t SENTENCE_PAUSE_MS = 651;

// Times come from outside: differences and margins saturate instead of wrapping.
std::int64_t sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // A difference can pass the top only when b is negative, and the bottom only when b is positive,
  // so the sign of b tells which edge was crossed: I64_MAX minus -1 stays I64_MAX.
  return b < 0 ? I64_MAX : I64_MIN;
}

std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? I64_MAX : I64_MIN;
}

bool text_is(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Null means that no entry was stored, which callers treat differently from an entry with a bad
// status. Looking up with find keeps the question from adding an empty entry.
const Json* entry_of(const Tracks& tracks, const char* name) {
  auto it = tracks.find(name);
  return it == tracks.end() ? nullptr : &it->second;
}

Json failed_entry(std::string_view track, std::string error) {
  return Json{{"analyzer", std::string(track)}, {"error", std::move(error)}, {"status", "failed"}};
}

// A whole number of zero or more, however it was held (a value built in memory may hold a signed one).
std::optional<std::uint64_t> count_of(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

// Always gives a number: what is not a number or is NaN counts as 0, values too large are held at
// the edge, and fractions are cut off, so 1999.9 gives 1999. The function of the same name in
// measured_lines rounds and can answer none.
std::int64_t whole_ms(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(I64_MAX) ? I64_MAX : static_cast<std::int64_t>(u);
  }
  if (!value.is_number_float()) return 0;
  const double d = value.get<double>();
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or past it is held at the edge.
  if (d >= 9223372036854775808.0) return I64_MAX;
  if (d <= -9223372036854775808.0) return I64_MIN;
  return static_cast<std::int64_t>(std::trunc(d));
}

// Takes its arguments in the order in which run_tracks and speakers_try call a spine, so it can be
// passed as one. It returns the document as text, or an error.
core::Result<std::string> real_spine(const SpineContext& context, const std::vector<std::string>& names,
                                     const perception_spine::ParamsByAnalyzer& params, const Sink& sink,
                                     const perception_spine::RunOptions& options) {
  return perception_spine::analyze_blocking_seeded(context.resources, context.cache_root, context.speech_model,
                                                   context.source, names, params, false, sink, options, std::nullopt);
}

// Shared by the early pixelprobe read and the main loop, so both ask with the same parameters.
perception_spine::ParamsByAnalyzer spine_params() { return {{"transcribe", {{"lang", "en"}}}}; }

// ---- speakers -------------------------------------------------------------------------------

namespace {

// A stretch of one speaker. seg_of guarantees that start lies before end; `number` is the numeric
// part of the label and serves to break ties.
struct Seg {
  std::string label;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint64_t number = 0;
};

// Stricter than whole_ms: a float, or a count too large for the signed range, gives none, so a
// segment with doubtful times is dropped instead of being moved to an edge.
std::optional<std::int64_t> exact_ms(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(I64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

std::optional<Seg> seg_of(const Json& item) {
  const Json* speaker = member(item, "speaker");
  if (!speaker || !speaker->is_string()) return std::nullopt;
  const std::string& label = speaker->get_ref<const std::string&>();
  // A label is S and a number: "S2" gives 2, while "S" and "Sx" are refused.
  if (label.size() < 2 || label[0] != 'S') return std::nullopt;
  std::string_view digits(label);
  digits.remove_prefix(1);
  // One plus sign is allowed, so "S+2" also gives 2. It is removed here because from_chars does
  // not accept it.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  Seg seg;
  auto [end_ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seg.number);
  // Catches a number too large for 64 bits, which the digit test lets through.
  if (ec != std::errc() || end_ptr != digits.data() + digits.size()) return std::nullopt;
  auto start = exact_ms(member(item, "t0_ms"));
  auto end = exact_ms(member(item, "t1_ms"));
  // Empty and reversed segments are refused, which keeps the lengths and overlaps worked out later
  // meaningful.
  if (!start || !end || *start >= *end) return std::nullopt;
  seg.label = label;
  seg.start = *start;
  seg.end = *end;
  return seg;
}

// The tie rule for both passes of speaker_words: the earlier start wins, then the lower speaker
// number, so equal matches do not depend on the order of the input.
bool earlier(const Seg& a, const Seg& b) {
  if (a.start != b.start) return a.start < b.start;
  return a.number < b.number;
}

}  // namespace

// Gives a word to the segment that overlaps it longest, or failing that to the nearest one within
// 250 ms. Rows follow the order of the words, and a word with no speaker near it gets no row.
Json speaker_words(const Json& data, const Json& words) {
  Json rows = Json::array();
  std::vector<Seg> segs;
  if (const Json* list = member(data, "segments"); list && list->is_array()) {
    for (const auto& item : *list) {
      if (auto seg = seg_of(item)) segs.push_back(std::move(*seg));
    }
  }
  if (segs.empty() || !words.is_array()) return rows;
  // The binary searches below need the segments ordered by start. End and number settle the rest,
  // so the order does not depend on the input's.
  std::sort(segs.begin(), segs.end(), [](const Seg& a, const Seg& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.number < b.number;
  });
  // The search goes by start alone, so it must reach back by the longest segment: one that began
  // long before a word may still cover it.
  std::int64_t longest = 0;
  for (const auto& s : segs) longest = std::max(longest, sub(s.end, s.start));

  for (const auto& word : words) {
    const Json* id = member(word, "id");
    const Json* text = member(word, "text");
    // A row points at its word by id, so a word without a non-empty id is passed over, as is one
    // without text.
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty() || !text || !text->is_string() ||
        text->get_ref<const std::string&>().empty()) {
      continue;
    }
    const Json* start_value = member(word, "start_ms");
    const Json* end_value = member(word, "end_ms");
    const std::int64_t start = start_value ? whole_ms(*start_value) : 0;
    // An end that is missing or before the start is raised to the start. Such a word has no
    // length, so it cannot overlap anything and is settled by the gap pass.
    const std::int64_t end = std::max(end_value ? whole_ms(*end_value) : 0, start);
    // With S1 at 0-2000 and S2 at 2100-5000 the longest is 2900, so a word at 1900-2300 looks at
    // segments starting from -1250 to 2550, which takes in both.
    const std::int64_t low = sub(sub(start, longest), NEAR_MS);
    const std::int64_t high = add(end, NEAR_MS);
    auto first =
        std::lower_bound(segs.begin(), segs.end(), low, [](const Seg& s, std::int64_t t) { return s.start < t; });
    auto last =
        std::upper_bound(segs.begin(), segs.end(), high, [](std::int64_t t, const Seg& s) { return t < s.start; });

    const Seg* best = nullptr;
    std::int64_t best_overlap = 0;
    for (auto it = first; it < last; ++it) {
      // In that example S1 shares 100 ms with the word and S2 shares 200, so S2 gets it. Merely
      // touching gives 0 and does not count.
      const std::int64_t overlap = sub(std::min(it->end, end), std::max(it->start, start));
      if (overlap <= 0) continue;
      if (!best || overlap > best_overlap || (overlap == best_overlap && earlier(*it, *best))) {
        best = &*it;
        best_overlap = overlap;
      }
    }
    // Reached only when nothing overlaps. With S2 ending at 5000, a word at 5100-5200 has a gap of
    // 100 and goes to S2; one starting at 5300 has a gap of 300 and goes to nobody.
    if (!best) {
      std::int64_t best_gap = 0;
      for (auto it = first; it < last; ++it) {
        const std::int64_t gap = std::max<std::int64_t>(std::max(sub(start, it->end), sub(it->start, end)), 0);
        if (gap > NEAR_MS) continue;
        if (!best || gap < best_gap || (gap == best_gap && earlier(*it, *best))) {
          best = &*it;
          best_gap = gap;
        }
      }
    }
    if (!best) continue;
    rows.push_back(Json{{"basis", "model"}, {"id", *id}, {"speaker", best->label}, {"status", "candidate"}});
  }
  return rows;
}

std::variant<Json, Attempt> speakers_try(const SpineContext& context, const Json& words,
                                         const perception_spine::RunOptions& options, const Sink& sink,
                                         const Spine& spine) {
  // The page must not show a paused, busy or cancelled diarization as a failure.
  const Sink wrapped = [&sink](const Json& event) {
    const Json* stage = member(event, "stage");
    const Json* error = member(event, "error");
    const Json* note = member(event, "note");
    // Two kinds of event are marked: an analyzer event carrying one of the three put-off errors,
    // and a failed speakers phase whose note is "cancelled" or "export". The rest pass unchanged.
    const bool deferred_answer =
        text_is(stage, "analyzer") &&
        (text_is(error, SPEAKERS_CANCELLED) || text_is(error, SPEAKERS_BUSY) || text_is(error, SPEAKERS_PAUSED));
    const bool gate_gave_up = text_is(stage, "speakers") && text_is(member(event, "phase"), "failed") &&
                              (text_is(note, "cancelled") || text_is(note, "export"));
    if (!deferred_answer && !gate_gave_up) return sink(event);
    // The event is const and belongs to the sender, so the mark goes on a copy.
    Json marked = event;
    marked["deferred"] = true;
    sink(marked);
  };
  auto doc = spine(context, {"speakers"}, {}, wrapped, options);
  // A missing document becomes a failed entry with a fixed text, so the checks below handle it
  // like any other failure.
  Json entry = doc ? track_entry(*doc, "speakers") : failed_entry("speakers", "speakers could not read the source");
  const Json* error = member(entry, "error");
  // These errors mean that no verdict was reached, so they go back as an Attempt, not as an entry.
  // They must be tested before the status, or they would be returned as ordinary failures.
  if (text_is(error, SPEAKERS_CANCELLED)) return Attempt::Cancelled;
  if (text_is(error, SPEAKERS_BUSY)) return Attempt::Busy;
  if (text_is(error, SPEAKERS_PAUSED)) return Attempt::Paused;
  if (!text_is(member(entry, "status"), "ok")) return entry;
  const Json* data = member(entry, "data");
  // Added to an "ok" entry even when no word found a speaker; it is then an empty list.
  entry["words"] = speaker_words(data ? *data : Json(nullptr), words);
  return entry;
}

// ---- topics ---------------------------------------------------------------------------------

void add_topics(Json& semantics, const Json& words) {
  // The first word of a sentence, kept by its position in the split. The boundaries from semantics
  // are such positions, so this list is what turns them into a word id and a time.
  struct Sentence {
    Json id;
    std::int64_t start = 0;
  };
  std::vector<Sentence> sentences;
  const Json* previous = nullptr;
  for (const auto& word : words) {
    bool opens = previous == nullptr;
    if (!opens) {
      const Json* text = member(*previous, "text");
      if (text && text->is_string()) {
        const std::string& t = text->get_ref<const std::string&>();
        // A sentence ends where the last character of the previous word is a full stop, question
        // mark or exclamation mark.
        opens = !t.empty() && (t.back() == '.' || t.back() == '?' || t.back() == '!');
      }
      const Json* start = member(word, "start_ms");
      const Json* end = member(*previous, "end_ms");
      // Looked at only when the punctuation did not decide. After a word ending at 1000, one
      // starting at 1651 opens a sentence and one at 1650 does not. A missing time counts as 0.
      if (!opens) opens = sub(start ? whole_ms(*start) : 0, end ? whole_ms(*end) : 0) >= SENTENCE_PAUSE_MS;
    }
    if (opens) {
      const Json* id = member(word, "id");
      const Json* start = member(word, "start_ms");
      sentences.push_back({id ? *id : Json(nullptr), start ? whole_ms(*start) : 0});
    }
    previous = &word;
  }
  const Json* count_value = at(semantics, {"data", "count"});
  const std::uint64_t count = count_of(count_value).value_or(0);
  // Sentence positions mean the same on both sides only if the two splits agree. On a different
  // count the error is noted and no topics are written, rather than pointing at the wrong words.
  if (count != sentences.size()) {
    semantics["topics_error"] = "semantics counted " + std::to_string(count) + " sentences, the split here found " +
                                std::to_string(sentences.size());
    return;
  }
  Json topics = Json::array();
  if (const Json* boundaries = at(semantics, {"data", "boundaries"}); boundaries && boundaries->is_array()) {
    for (const auto& b : *boundaries) {
      const auto index = count_of(&b);
      // The counts are equal by now, so this bound also protects the lookup below. One bad
      // boundary gives up the whole list, since topics are stored only after the loop.
      if (!index || *index >= count) {
        semantics["topics_error"] = "semantics reported sentence " + core::dump_compact(b) + ", past the last of " +
                                    std::to_string(sentences.size());
        return;
      }
      const auto& s = sentences[*index];
      topics.push_back(Json{{"sentence", *index}, {"start_ms", s.start}, {"word_id", s.id}});
    }
  }
  // No boundaries still leaves an empty list here, which tells "no topics" apart from the error
  // case.
  semantics["topics"] = std::move(topics);
}

// ---- the run --------------------------------------------------------------------------------

namespace {

// 1 while an early pixelprobe read is queued or running, otherwise 0. It is shared by all runs in
// the process.
std::atomic<std::size_t> AHEAD{0};

// pixelprobe read for the fills on a blocking thread of the runtime, if none is read so already.
void read_pixelprobe_ahead(const SpineContext& context, const Spine& spine, std::function<bool()> keep_going) {
  // The exchange writes the value it found into `none` when it fails, so this must be a local.
  // Only the caller that turns 0 into 1 goes on; others return at once without waiting.
  std::size_t none = 0;
  if (!AHEAD.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) return;
  try {
    // Captured by value, because the task can outlive the call that started it. The result is
    // dropped here, so nothing in the run depends on it.
    core::runtime().spawn_blocking([context, spine, keep_going = std::move(keep_going)] {
      // No exception may leave the task before the flag is cleared, or later early reads would be
      // refused for the life of the process.
      try {
        perception_spine::RunOptions options;
        options.keep_going = keep_going;
        options.wait_for_speakers = false;
        (void)spine(
            context, {"pixelprobe"}, spine_params(), [](const Json&) {}, options);
      } catch (...) {
        // The fill reads it again: nothing was kept.
      }
      AHEAD.store(0, std::memory_order_release);
    });
  } catch (...) {
    // If the task could not be started, nothing else would clear the flag.
    AHEAD.store(0, std::memory_order_release);
  }
}

}  // namespace

// Pairs with the release store at the end of the read: a caller that sees that 0 also sees what
// the read did before it.
std::size_t reads_ahead() { return AHEAD.load(std::memory_order_acquire); }

// Returns Cancelled, dropping the entries gathered so far, when keep_going says no before a track
// or the speakers attempt was cancelled. Otherwise it returns the entries, among which a track
// that was put off, or is not stored by this loop, is simply absent.
std::variant<Ran, Cancelled> run_tracks(const RunInput& input, const std::function<bool()>& keep_going,
                                        const Sink& sink, const Spine& spine) {
  // pixelprobe_ahead is itself the test for going on that the read is given, so leaving it unset
  // turns the read off. It also needs a picture and room for more than one job.
  if (input.pixelprobe_ahead && input.has_video && input.side_by_side > 1)
    read_pixelprobe_ahead(input.context, spine, input.pixelprobe_ahead);
  Ran ran;
  auto& tracks = ran.tracks;
  perception_spine::RunOptions plain;
  // Calls made with `plain` do not carry the caller's keep_going, so a cancel during such a track
  // is seen at the next pass of the loop.
  plain.keep_going = perception_spine::always;
  plain.wait_for_speakers = false;
  const auto params = spine_params();
  // Holds its surroundings by reference and is also used by the picture call running beside the
  // loop, so what it reads must outlive that call.
  auto call = [&](std::vector<std::string> names, const Sink& events, const perception_spine::RunOptions& options) {
    return spine(input.context, names, params, events, options);
  };
  // picture_facts and motion_facts are asked for together with the shots, so their analyzer events
  // are kept out of the shots' progress.
  const Sink own_only = [&sink](const Json& event) {
    const Json* name = member(event, "name");
    if (text_is(member(event, "stage"), "analyzer") &&
        (text_is(name, "picture_facts") || text_is(name, "motion_facts"))) {
      return;
    }
    sink(event);
  };
  const std::vector<std::string> picture_names = {"shots", "picture_facts", "motion_facts"};
  // The picture's decode needs nothing the sound tracks find: with cores to spare it starts now,
  // its progress kept to be passed on in the shots' place. Declared last of what its call reads,
  // so that it is stopped and joined first on every way out.
  struct Kept {
    // The picture call adds events while the loop runs, so the list has its own lock. Shared
    // ownership keeps it alive for whichever side finishes last.
    std::mutex mutex;
    std::vector<Json> events;
  };
  auto kept = std::make_shared<Kept>();
  Beside picture;
  if (input.picture_facts_with_shots && input.has_video && input.side_by_side > 1) {
    picture.start(
        [&call, &picture_names, kept](const std::function<bool()>& keep) {
          perception_spine::RunOptions options;
          options.keep_going = keep;
          options.wait_for_speakers = false;
          const Sink keep_event = [kept](const Json& event) {
            std::lock_guard lock(kept->mutex);
            kept->events.push_back(event);
          };
          return call(picture_names, keep_event, options);
        },
        keep_going);
  }

  for (std::size_t i = 0; i < TRACKS.size(); ++i) {
    const std::string track(TRACKS[i]);
    if (!keep_going()) return Cancelled{};
    // Gets an entry here only when the clip has neither sound nor picture; otherwise it is left
    // without one.
    if (track == "conform_facts") {
      if (input.has_audio || input.has_video) continue;
      tracks[track] = skipped(input.no_picture_reason);
      continue;
    }
    // Tracks about the picture need video and the others need audio; a missing one is recorded
    // with the matching reason.
    if (about_picture(track) ? !input.has_video : !input.has_audio) {
      tracks[track] = skipped(about_picture(track) ? input.no_picture_reason : input.no_audio_reason);
      continue;
    }
    // Passed over without an entry once their medium is present. The last two are still computed,
    // in the same call as the shots, but only the shots entry is taken from that document.
    if (track == "pixelprobe" || track == "sonoprobe" || track == "picture_facts" || track == "motion_facts") continue;
    if (track == "lexicon" || track == "semantics") {
      // Relies on transcribe coming earlier in TRACKS. A failed or wordless transcript skips the
      // track with a reason; with no transcribe entry at all the track goes ahead.
      if (const Json* tx = entry_of(tracks, "transcribe")) {
        if (!text_is(member(*tx, "status"), "ok")) {
          tracks[track] = skipped("the transcript did not come back");
          continue;
        }
        const Json* words = at(*tx, {"data", "words"});
        if (!words || !words->is_array() || words->empty()) {
          tracks[track] = skipped("the transcript has no words");
          continue;
        }
      }
    }
    if (track == "descriptions") {
      // The same rule for the shots: only an entry that is there and not "ok" holds the
      // descriptions back.
      if (const Json* shots = entry_of(tracks, "shots"); shots && !text_is(member(*shots, "status"), "ok")) {
        tracks[track] = skipped("the shots did not come back");
        continue;
      }
    }
    // Sent after the skip tests, so it announces only tracks that are about to be worked on.
    sink(Json{{"stage", "editor-analyze"}, {"phase", "track"}, {"track", track}, {"i", i}, {"n", 8}});

    if (track == "speakers") {
      const Json* tx = entry_of(tracks, "transcribe");
      // Without a usable transcript the speakers are still looked for, with an empty word list, so
      // the entry's "words" comes out empty.
      const Json* words = tx ? at(*tx, {"data", "words"}) : nullptr;
      perception_spine::RunOptions options;
      options.keep_going = keep_going;
      options.wait_for_speakers = false;
      auto attempt =
          speakers_try(input.context, words && words->is_array() ? *words : Json::array(), options, sink, spine);
      // An entry is stored, a cancel ends the whole run, and busy or paused leaves the track
      // without an entry, so it is not taken for a failure.
      if (auto* entry = std::get_if<Json>(&attempt)) {
        tracks[track] = std::move(*entry);
      } else if (std::get<Attempt>(attempt) == Attempt::Cancelled) {
        return Cancelled{};
      }
      continue;
    }
    if (track == "descriptions") {
      // The shots have a track of their own, so their event from this joint call would be a
      // repeat. A put-off description is marked like a put-off speakers answer.
      const Sink filtered = [&sink](const Json& event) {
        if (text_is(member(event, "stage"), "analyzer")) {
          if (text_is(member(event, "name"), "shots")) return;
          if (text_is(member(event, "error"), DESCRIPTIONS_DEFERRED)) {
            Json marked = event;
            marked["deferred"] = true;
            return sink(marked);
          }
        }
        sink(event);
      };
      perception_spine::RunOptions options;
      options.keep_going = keep_going;
      auto doc = call({"shots", "descriptions"}, filtered, options);
      // No document and a put-off answer both leave the track without an entry.
      if (!doc) continue;
      Json entry = track_entry(*doc, "descriptions");
      if (text_is(member(entry, "error"), DESCRIPTIONS_DEFERRED)) continue;
      tracks[track] = std::move(entry);
      continue;
    }
    if (track == "shots" && input.picture_facts_with_shots) {
      // Starts as an error only because a result must hold something; both branches replace it.
      core::Result<std::string> doc = core::err(std::string());
      if (picture.started()) {
        // The result is taken before the lock: waiting for the call while holding the lock would
        // block the call as soon as it had an event to keep. Afterwards the kept events go out in
        // one go, in their order, in the shots' place.
        doc = picture.take();
        std::lock_guard lock(kept->mutex);
        for (const auto& event : kept->events) own_only(event);
      } else {
        // With nothing running beside the loop, the same three names are asked for here and the
        // events go straight to the page.
        perception_spine::RunOptions options;
        options.keep_going = keep_going;
        options.wait_for_speakers = false;
        doc = call(picture_names, own_only, options);
      }
      tracks[track] = doc ? track_entry(*doc, track) : failed_entry(track, doc.error());
      continue;
    }
    std::vector<std::string> names;
    // These two work on the transcript, so it is named first in the same call.
    if (track == "semantics" || track == "lexicon") names.push_back("transcribe");
    names.push_back(track);
    auto doc = call(names, sink, plain);
    if (!doc) {
      tracks[track] = failed_entry(track, doc.error());
      continue;
    }
    Json entry = track_entry(*doc, track);
    // The whole document is kept besides the entry, and only from a transcript that succeeded.
    if (track == "transcribe" && text_is(member(entry, "status"), "ok")) ran.transcript_doc = *doc;
    tracks[track] = std::move(entry);
  }

  // Left until after the loop, when both the semantics and the transcript entries are settled.
  // Topics are added only if semantics is "ok" and there is a word list to split.
  auto semantics = tracks.find("semantics");
  const Json* tx = entry_of(tracks, "transcribe");
  const Json* words = tx ? at(*tx, {"data", "words"}) : nullptr;
  if (semantics != tracks.end() && text_is(member(semantics->second, "status"), "ok") && words && words->is_array()) {
    add_topics(semantics->second, *words);
  }
  return ran;
}

}  // namespace marlow::facts
