/*
 * Builds the prompt and answer schema for a chunk of transcript, then turns the model's picks into
 * a ranked set of clips. prompt shows sentence ids, candidate uses the returned ids to find times
 * and repairs the length, and select ranks the candidates and drops overlaps. clip_object computes
 * the score anew with the same blend that select sorts by, so the two agree. Axis scores are
 * carried along unchecked, which is why the arithmetic on them widens or clamps.
 */
#include "momentpick/clips.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/hashing.hpp"
#include "core/text.hpp"

namespace marlow::momentpick {
namespace {

using core::Json;
using i128 = __int128;
using llm::Kind;

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// A missing key throws instead of giving a default, so picks are expected to have passed the
// schema reader first.
const Json& field(const Json& j, const char* key) { return j.at(key); }

// Candidate order: best score first, then earlier, then shorter, then by title.
struct Ranked {
  // Points into the vector given to select, which must stay unchanged while the ranking is in use.
  const OutClip* clip;
  std::int64_t score;
  // The normalized title, worked out once per clip so that the sort need not repeat it at each
  // comparison.
  std::u32string title;
};

bool time_before(const OutClip& a, const std::u32string& at, const OutClip& b, const std::u32string& bt) {
  if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
  if (a.end_ms != b.end_ms) return a.end_ms < b.end_ms;
  return at < bt;
}

// Ends are exclusive: clips of 0 to 8000 and 8000 to 20000 only touch, so both can be kept.
bool overlaps(const OutClip& a, const OutClip& b) { return a.start_ms < b.end_ms && b.start_ms < a.end_ms; }

}  // namespace

const std::string_view SYS =
    "You are a world-class short-form video editor who finds viral clips in podcasts. Pick SELF-CONTAINED moments "
    "that work with zero prior context: a strong hook in the first sentence, rising tension, and a clear payoff. "
    "Favor bold/contrarian claims, surprising stories, emotional peaks, sharp insights, funny exchanges, specific "
    "numbers/names. Avoid mid-thought starts, rambling, intros/outros, and sponsor reads.";

const llm::GenerationSchema& picked_clip_schema() {
  // Built once and kept for the program's life, because clip_set_schema stores its address.
  // candidate reads the properties by these exact names, so a rename has to be made in both
  // places.
  static const llm::GenerationSchema schema{{
      {"startId", "id of the FIRST sentence of the clip", Kind::Integer},
      {"endId", "id of the LAST sentence (inclusive)", Kind::Integer},
      {"title", "punchy 3-8 word title, no quotes", Kind::Text},
      {"hook", "the spoken hook line that opens the clip", Kind::Text},
      {"hookScore", "0-100: how strong/scroll-stopping the opening is", Kind::Integer},
      {"retentionScore", "0-100: predicted viewer retention to the end", Kind::Integer},
      {"payoffScore", "0-100: has a satisfying payoff/punchline/insight", Kind::Integer},
      {"standaloneScore", "0-100: makes sense with zero prior context", Kind::Integer},
      {"reason", "one short sentence on why this clips well", Kind::Text},
  }};
  return schema;
}

const llm::GenerationSchema& clip_set_schema() {
  static const llm::GenerationSchema schema{{
      {"clips", "3 to 6 best moments in this segment", Kind::List, &picked_clip_schema()},
  }};
  return schema;
}

std::string prompt(const std::vector<Sentence>& sentences, const Chunk& chunk) {
  std::string out = "Transcript segment (each line: [id] (time) text):\n\n";
  for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
    const Sentence& s = sentences[i];
    if (i > chunk.begin) out += '\n';
    // The model answers with the ids shown here, and candidate uses them as indexes into the whole
    // sentence list, so each id must equal its sentence's position there.
    out += fmt::format("[{}] ({:.1f}s) {}", s.id, static_cast<double>(s.start_ms) / 1000.0, s.text);
  }
  out +=
      "\n\nPick the 3-6 BEST clip-worthy moments. For each, choose start/end sentence ids from the list so the clip "
      "is 12-60 seconds and opens on a real hook. Score each axis 0-100.";
  return out;
}

std::optional<OutClip> candidate(const Json& picked, const std::vector<Sentence>& sentences,
                                 std::int64_t last_word_end_ms) {
  const std::int64_t start_id = field(picked, "startId").get<std::int64_t>();
  const std::int64_t end_id = field(picked, "endId").get<std::int64_t>();
  const auto known = [&](std::int64_t id) { return id >= 0 && static_cast<std::uint64_t>(id) < sentences.size(); };
  if (!known(start_id) || !known(end_id)) return std::nullopt;
  const Sentence& first = sentences[static_cast<std::size_t>(start_id)];
  const Sentence& last = sentences[static_cast<std::size_t>(end_id)];

  OutClip c;
  c.start_ms = first.start_ms;
  c.end_ms = last.end_ms;
  // Drops picks whose end does not come after their start, as when the two ids are swapped. From
  // here on the start is fixed and both repairs move only the end.
  if (c.start_ms >= c.end_ms) return std::nullopt;
  // The difference is taken in 128 bits because two distant 64-bit times could overflow it. A span
  // of 5000 to 125000 is cut to end at 95000; after this the plain subtraction below cannot
  // overflow.
  if (static_cast<i128>(c.end_ms) - c.start_ms > MAX_MS) c.end_ms = c.start_ms + MAX_MS;
  if (c.end_ms - c.start_ms < MIN_MS) {
    // Stretched toward the target, but never past the recording's end, and never shorter than
    // the model's own span (word times need not rise, so the last word may end before it).
    const i128 stretched = std::min<i128>(static_cast<i128>(c.start_ms) + TARGET_MS, last_word_end_ms);
    // For a clip of 10000 to 14000, a last word ending at 60000 gives an end of 40000, one at
    // 25000 gives 25000, and one at 12000 leaves 14000.
    c.end_ms = std::max(c.end_ms, static_cast<std::int64_t>(stretched));
  }
  c.title = core::grapheme_prefix(field(picked, "title").get<std::string>(), TITLE_CHARS);
  c.hook = field(picked, "hook").get<std::string>();
  if (c.hook.empty()) c.hook = first.text;
  c.reason = field(picked, "reason").get<std::string>();
  c.hook_ = field(picked, "hookScore").get<std::int64_t>();
  c.ret = field(picked, "retentionScore").get<std::int64_t>();
  c.pay = field(picked, "payoffScore").get<std::int64_t>();
  c.stand = field(picked, "standaloneScore").get<std::int64_t>();
  return c;
}

// The weights add up to 1, so axes within 0 to 100 give a score within 0 to 100. Scores of 80, 70,
// 90 and 60 give 22.4 + 15.4 + 27 + 12 = 76.8, which rounds to 77.
std::int64_t blend(std::int64_t hook, std::int64_t retention, std::int64_t payoff, std::int64_t standalone) {
  double v = static_cast<double>(hook) * 0.28;
  v += static_cast<double>(retention) * 0.22;
  v += static_cast<double>(payoff) * 0.30;
  v += static_cast<double>(standalone) * 0.20;
  v = std::round(v);
  // Scores pass through unchecked; a model's absurd ones must not overflow the conversion.
  if (v >= 9.2e18) return I64_MAX;
  // 9.2e18 lies just inside the signed 64-bit range of about 9.223e18, so a finite value that
  // passes both tests can be converted.
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::vector<OutClip> select(const std::vector<OutClip>& candidates, std::int64_t top_n) {
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (const OutClip& c : candidates)
    ranked.push_back({&c, blend(c.hook_, c.ret, c.pay, c.stand), core::nfc_code_points(c.title)});
  // Stable, so candidates equal in score, times and title keep their input order and the result
  // stays repeatable.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return time_before(*a.clip, a.title, *b.clip, b.title);
  });

  std::vector<const Ranked*> picked;
  // Greedy from the best score down: a clip is taken when it overlaps none taken before. With 90
  // for 0 to 30000, 80 for 20000 to 50000 and 70 for 50000 to 70000, the first and third are kept.
  for (const Ranked& r : ranked) {
    if (std::any_of(picked.begin(), picked.end(), [&](const Ranked* p) { return overlaps(*r.clip, *p->clip); }))
      continue;
    picked.push_back(&r);
    // Tested after the push, which is what lets a top_n of zero or less still yield one clip.
    if (static_cast<std::int64_t>(picked.size()) >= top_n) break;
  }
  std::stable_sort(picked.begin(), picked.end(), [](const Ranked* a, const Ranked* b) {
    return time_before(*a->clip, a->title, *b->clip, b->title);
  });
  std::vector<OutClip> out;
  out.reserve(picked.size());
  for (const Ranked* r : picked) out.push_back(*r->clip);
  return out;
}

// Hashes the final times and the shortened title, so it belongs after candidate's repairs. Scores,
// hook and reason do not change the id.
std::string clip_id(const OutClip& clip) {
  return core::sha1_hex(fmt::format("{}:{}:{}", clip.start_ms, clip.end_ms, clip.title)).substr(0, 12);
}

core::Json clip_object(const OutClip& c) {
  // Summed in 128 bits, as two unchecked scores could overflow 64. The halving drops the fraction,
  // so 81 and 70 give 75, and only the top is capped, at 100.
  const i128 fit = (static_cast<i128>(c.hook_) + c.ret) / 2;
  // trend_alignment, brand_safety and vibe are the same for every clip; nothing in them comes from
  // the model's answer.
  return Json{
      {"id", clip_id(c)},
      {"title", c.title},
      {"hook", c.hook},
      {"start_ms", c.start_ms},
      {"end_ms", c.end_ms},
      {"duration_seconds", static_cast<double>(static_cast<i128>(c.end_ms) - c.start_ms) / 1000.0},
      {"score", blend(c.hook_, c.ret, c.pay, c.stand)},
      {"axis_scores", Json{{"hook", c.hook_},
                           {"retention", c.ret},
                           {"payoff", c.pay},
                           {"platform_fit", static_cast<std::int64_t>(std::min<i128>(fit, 100))},
                           {"trend_alignment", 50}}},
      {"axis_reasoning", Json{{"payoff", c.reason}}},
      {"why_score", c.reason},
      {"brand_safety", Json{{"level", "safe"}, {"flags", Json::array()}}},
      {"vibe", Json{{"theme", ""}, {"tone", ""}, {"topic", ""}, {"keywords", Json::array()}}},
  };
}

}  // namespace marlow::momentpick
