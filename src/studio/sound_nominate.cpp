/*
 * Runs one sound pass from parsed arguments to answer text. nominate() notes the session total,
 * gets the base address and token from preamble(), and tries the desktop route through
 * nominate_v2(), which sends chunks one after another and folds each answer into one merged
 * object. v2_reply() turns the outcome into text, or into nothing when the route is absent. The
 * project pipeline gets its turn when that route is absent, already known to be missing, or has no
 * nominations to send. The first answered chunk changes how failures end: before it they become
 * refusals, after it most are written into the merged result.
 */
#include "studio/sound_nominate.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/webshell.hpp"
#include "studio/sound_client.hpp"
#include "studio/sound_route.hpp"
#include "studio/sound_v1.hpp"

namespace marlow::studio {

namespace {

constexpr std::string_view UNREADABLE = "The sound service answered with something this build could not read.";
constexpr std::string_view NOTHING_TO_DO =
    "The pass sent no nominations and no source, so there is nothing to ask for.";
constexpr std::string_view V2_ABSENT =
    "This Fenwick server does not have the desktop nomination endpoint, and this pass asked not to fall back to the "
    "project pipeline.";
constexpr std::string_view V1_NEEDS_SOURCE =
    "This Fenwick server does not have the desktop nomination endpoint. The older route can still place sounds, and "
    "it needs the project and the source file to send.";
// The order matters twice: the index is the case number in read_arg(), and it is also the
// element's position when the arguments come as an array.
constexpr const char* ARG_FIELDS[] = {"nominations", "project", "source", "pass", "v2_only"};

// Reads argument `k` of ARG_FIELDS into `a`. Errors name the argument they came from, so the
// caller passes them on unchanged.
core::Status read_arg(NominateArgs& a, std::size_t k, const core::Json& v) {
  switch (k) {
    case 0: {
      if (!v.is_array()) return core::err(fmt::format("invalid type: {}, expected a sequence", core::describe(v)));
      a.nominations.clear();
      a.nominations.reserve(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        auto n = Nomination::from_json(v[i]);
        // The index counts from 0, so the second entry is reported as "nomination 1".
        if (!n) return core::err(fmt::format("nomination {}: {}", i, n.error()));
        a.nominations.push_back(std::move(*n));
      }
      return {};
    }
    case 1: {
      // An explicit null means the same as leaving the member out; the comma expression clears the
      // value and returns success.
      if (v.is_null()) return a.project.reset(), core::Status{};
      auto p = ProjectRef::from_json(v);
      if (!p) return core::err(fmt::format("project: {}", p.error()));
      a.project = std::move(*p);
      return {};
    }
    case 2: {
      if (v.is_null()) return a.source.reset(), core::Status{};
      auto s = SourceRef::from_json(v);
      if (!s) return core::err(fmt::format("source: {}", s.error()));
      a.source = std::move(*s);
      return {};
    }
    case 3: {
      if (v.is_null()) return a.pass.reset(), core::Status{};
      auto s = core::read_string(v);
      if (!s) return core::err(fmt::format("pass: {}", s.error()));
      a.pass = std::move(*s);
      return {};
    }
    default: {
      auto b = core::read_bool(v);
      if (!b) return core::err(fmt::format("v2_only: {}", b.error()));
      a.v2_only = *b;
      return {};
    }
  }
}

// A member read as a count: a non-negative integer that fits 64 bits, else 0.
std::uint64_t count_of(const core::Json& j, const char* key) {
  if (!j.is_object()) return 0;
  const auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Negative numbers end as 0, and so does a number stored as floating point, even 2.0, because it
  // is not an integer type.
  if (it->is_number_integer()) {
    const auto i = it->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  return 0;
}

bool has_list(const core::Json& j, const char* key) {
  if (!j.is_object()) return false;
  const auto it = j.find(key);
  return it != j.end() && it->is_array();
}

// Without a "picks" list in the merged answer nothing is added; a list is not created here.
void append_late(core::Json& merged, std::span<const Nomination> rest, std::string_view status) {
  if (!has_list(merged, "picks")) return;
  core::Json& picks = merged["picks"];
  for (const Nomination& n : rest) picks.push_back(late_pick(n, status));
}

// Writes `value` under `key`, keeping the key's place when it is already there and otherwise
// putting it where ascending byte order of the keys wants it.
void put_sorted(core::Json& obj, const std::string& key, core::Json value) {
  auto it = obj.find(key);
  if (it != obj.end()) {
    *it = std::move(value);
    return;
  }
  core::Json out = core::Json::object();
  bool placed = false;
  // The members are moved into a new object so that the key can land in the middle: adding "b" to
  // {"a", "c"} writes it just before "c". This relies on the existing keys being in ascending
  // order already; otherwise the key goes before the first greater one.
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (!placed && key < m.key()) {
      out[key] = std::move(value);
      placed = true;
    }
    out[m.key()] = std::move(m.value());
  }
  // The key is greater than every existing one, or the object was empty, so it goes last.
  if (!placed) out[key] = std::move(value);
  obj = std::move(out);
}

// Rounds up without computing a + b - 1, which could overflow: ceil_div(15, 10) is 1 + 1 = 2, and
// ceil_div(20, 10) is 2. `b` must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

core::Result<NominateArgs> NominateArgs::from_json(const core::Json& value) {
  NominateArgs a;
  if (value.is_array()) {
    // An array holds its arguments by position, so a non-empty one has the required nominations at
    // index 0 and needs no check for missing fields.
    if (value.empty() || value.size() > std::size(ARG_FIELDS))
      return core::err(
          fmt::format("invalid length {}, expected nomination arguments of 1 to 5 elements", value.size()));
    for (std::size_t k = 0; k < value.size(); ++k)
      if (auto s = read_arg(a, k, value[k]); !s) return core::err(s.error());
    return a;
  }
  if (!value.is_object())
    return core::err(fmt::format("invalid type: {}, expected nomination arguments", core::describe(value)));
  bool seen = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto f = std::find(std::begin(ARG_FIELDS), std::end(ARG_FIELDS), it.key());
    // Unknown members are skipped, not refused.
    if (f == std::end(ARG_FIELDS)) continue;
    const auto k = static_cast<std::size_t>(f - std::begin(ARG_FIELDS));
    if (auto s = read_arg(a, k, it.value()); !s) return core::err(s.error());
    // Index 0 is "nominations", the one member an object must have.
    seen = seen || k == 0;
  }
  if (!seen) return core::err(std::string("missing field `nominations`"));
  return a;
}

// The keys are written in ascending order by hand. The null placement and sound give the page an
// entry for this id although no answer arrived.
core::Json late_pick(const Nomination& n, std::string_view status) {
  core::Json j = core::Json::object();
  j["duration"] = n.duration;
  j["id"] = n.id;
  j["placement"] = nullptr;
  j["sound"] = nullptr;
  j["status"] = status;
  j["when"] = n.when;
  return j;
}

void merge_v2(core::Json& merged, const core::Json& next) {
  if (!merged.is_object() || !next.is_object()) return;
  // Picks are appended in the order the chunks were answered, which is the order of the
  // nominations sent.
  if (has_list(merged, "picks") && has_list(next, "picks"))
    for (const auto& p : next["picks"]) merged["picks"].push_back(p);
  // A missing or unusable count adds 0, so chunks with 10 and 5 give 15. Both totals are written
  // even when neither side had them.
  const std::uint64_t count = count_of(merged, "count") + count_of(next, "count");
  const std::uint64_t matched = count_of(merged, "matched") + count_of(next, "matched");
  put_sorted(merged, "count", count);
  put_sorted(merged, "matched", matched);
  // One chunk answered by the "fake" nominator marks the whole merged result, and no later chunk
  // takes the mark away.
  if (const auto it = next.find("nominator"); it != next.end() && *it == "fake")
    put_sorted(merged, "nominator", "fake");
  // Works on a copy in which each of the next chunk's warnings is added just once, so a warning
  // repeated by every chunk appears a single time. An empty list is not written, which leaves the
  // member out.
  core::Json warnings = has_list(merged, "warnings") ? merged["warnings"] : core::Json::array();
  if (has_list(next, "warnings")) {
    for (const auto& w : next["warnings"])
      if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(w);
  }
  if (!warnings.empty()) put_sorted(merged, "warnings", std::move(warnings));
}

// `rest` is everything from the first unanswered nomination to the end, not just the failed chunk.
// With 20 answered, chunk_to 30 and a total of 45, the message speaks of nominations 21 to 30 of
// 45, while "unanswered" is 25.
void stop_short(core::Json& merged, std::span<const Nomination> rest, const Refusal& why, std::uint64_t answered,
                std::uint64_t chunk_to, std::uint64_t total) {
  append_late(merged, rest, "unanswered");
  std::string detail;
  // Only these two codes add a second sentence; for others the code under "reason" has to tell the
  // cause.
  if (why.code == "offline") detail = "The connection dropped.";
  else if (why.code == "server") detail = std::string(core::trim_unicode(why.message));
  if (!merged.is_object()) return;
  std::string message =
      fmt::format("The request for nominations {} to {} of {} did not come back, so Marlow stopped asking.",
                  answered + 1, chunk_to, total);
  if (!detail.empty()) message += " " + detail;
  core::Json stopped = core::Json::object();
  stopped["answered"] = answered;
  stopped["chunk_from"] = answered + 1;
  stopped["chunk_to"] = chunk_to;
  stopped["message"] = std::move(message);
  stopped["reason"] = why.code;
  put_sorted(merged, "partial", true);
  put_sorted(merged, "stopped", std::move(stopped));
  put_sorted(merged, "unanswered", rest.size());
}

RouteOutcome nominate_v2_chunk(std::string_view base, const std::string& token, std::span<const Nomination> chunk,
                               unsigned clock_s) {
  core::Json list = core::Json::array();
  for (const Nomination& n : chunk) list.push_back(n.to_json());
  core::Json body = core::Json::object();
  body["nominations"] = std::move(list);
  auto sent = post_json_within(base, token, V2_PATH, body, clock_s);
  // No answer came back, so nothing was learned about the route and its remembered state stays as
  // it was.
  if (!sent) return RouteOutcome::refused(sent.error());
  if (sent->status == 404 || sent->status == 405) {
    remember_v2(false);
    return RouteOutcome::absent();
  }
  // Even a refusal or a server error shows that the route exists, so this comes before the other
  // status checks.
  remember_v2(true);
  if (sent->status == 401 || sent->status == 403) return RouteOutcome::refused(server_refusal(*sent));
  if (!sent->success()) {
    const std::string message = sent->server_message();
    // The limit travels as decimal text in the refusal's message. nominate_v2() reads the number
    // back and does not show this refusal to the user.
    if (const auto limit = limit_from_message(message))
      return RouteOutcome::refused(Refusal{"batch_too_large", std::to_string(*limit)});
    return RouteOutcome::refused(Refusal{"server", message});
  }
  core::Json value = sent->json();
  if (value.is_null()) return RouteOutcome::refused(Refusal{"unreadable", std::string(UNREADABLE)});
  if (value.is_object()) put_sorted(value, "route", "v2");
  return RouteOutcome::of(std::move(value));
}

RouteOutcome nominate_v2(std::string_view base, const std::string& token, const std::vector<Nomination>& nominations,
                         std::uint64_t start_size, unsigned clock_s, const ProgressSink& progress) {
  // The whole list is checked before the first request, so a bad entry in a later chunk cannot
  // leave a pass half sent.
  if (auto bad = check_nominations(nominations)) return RouteOutcome::refused(std::move(*bad));
  const std::uint64_t total = nominations.size();
  // The size must stay at least 1, or the loop would send empty chunks without advancing and
  // ceil_div() would divide by zero.
  std::uint64_t size = std::clamp<std::uint64_t>(start_size, 1, CHUNK_MOST);
  std::uint64_t answered = 0, chunks = 0, timed_out_chunks = 0;
  // Empty until a chunk has been answered. The failure branches test it to choose between
  // returning the outcome as it is and keeping a partial result.
  std::optional<core::Json> merged;
  const std::span<const Nomination> all(nominations);
  while (answered < total) {
    // The last chunk may be shorter: 25 nominations at size 10 go out as 1 to 10, 11 to 20 and 21
    // to 25.
    const std::uint64_t chunk_to = std::min(total, answered + size);
    RouteOutcome out = nominate_v2_chunk(base, token, all.subspan(answered, chunk_to - answered), clock_s);
    if (out.kind == RouteOutcome::Kind::Value) {
      ++chunks;
      if (!merged) merged = std::move(out.value);
      else merge_v2(*merged, out.value);
      // `answered` moves only after a successful chunk, so it is both the count done and the index
      // of the next nomination to send.
      answered = chunk_to;
      if (progress) {
        core::Json p = core::Json::object();
        p["answered"] = answered;
        p["chunk"] = chunks;
        // An estimate at the current size: after the first 10 of 25 it is 1 + ceil(15 / 10) = 3.
        // It can grow when the server names a smaller limit.
        p["chunks"] = chunks + ceil_div(total - answered, size);
        p["matched"] = count_of(*merged, "matched");
        p["total"] = total;
        try {
          progress(p);
        } catch (...) {
          // The page missing one progress event changes nothing about the pass.
        }
      }
      continue;
    }
    if (out.kind == RouteOutcome::Kind::Absent) {
      // Absent on the first chunk goes back to the caller, which can still fall back to the older
      // route. Once something was answered, the answers are kept and the pass ends as partial.
      if (!merged) return out;
      stop_short(*merged, all.subspan(answered), Refusal{"v2_absent", std::string(V2_ABSENT)}, answered, chunk_to,
                 total);
      break;
    }
    const Refusal& why = out.refusal;
    // This ends the pass as a refusal even after earlier chunks were answered; the merged result
    // is not returned.
    if (why.code == "unauthorized") return out;
    if (why.code == "timeout") {
      if (!merged)
        return RouteOutcome::refused(
            Refusal{"timeout",
                    fmt::format("{} did not answer within {} s for the first {} of {} nominations. Nothing was placed.",
                                base, clock_s, chunk_to - answered, total)});
      // The loop ends after a timeout, so this count is 0 or 1.
      ++timed_out_chunks;
      // Every nomination left gets a late pick, including those in chunks that were not sent,
      // which is why "timed_out" below is total - answered.
      append_late(*merged, all.subspan(answered), "timed_out");
      if (merged->is_object()) {
        core::Json t = core::Json::object();
        t["answered"] = answered;
        t["chunk_from"] = answered + 1;
        t["chunk_to"] = chunk_to;
        t["message"] =
            fmt::format("{} did not answer within {} s for nominations {} to {} of {}, so Marlow stopped asking.", base,
                        clock_s, answered + 1, chunk_to, total);
        put_sorted(*merged, "partial", true);
        put_sorted(*merged, "timed_out", total - answered);
        put_sorted(*merged, "timeout", std::move(t));
      }
      break;
    }
    if (why.code == "batch_too_large") {
      // nominate_v2_chunk() wrote this text from a 64-bit number, so the parse cannot fail here.
      const std::uint64_t limit = std::stoull(why.message);
      // Requiring a strictly smaller limit makes the size fall on each retry, so the loop must
      // end.
      if (limit >= size)
        return RouteOutcome::refused(Refusal{
            "server", fmt::format("This server refused a batch of {} nominations and named {} as its limit, which is "
                                  "not smaller. Marlow stopped rather than loop.",
                                  chunk_to - answered, limit)});
      // The same nominations are sent again from `answered`, now in smaller chunks: a size of 10
      // and a named limit of 4 turn 1 to 10 into 1 to 4 first. Later chunks keep the smaller size.
      size = limit;
      continue;
    }
    if (!merged) return out;
    stop_short(*merged, all.subspan(answered), why, answered, chunk_to, total);
    break;
  }
  // Reached only with an empty nomination list, when the loop did not run.
  if (!merged) return RouteOutcome::of(core::Json::object());
  if (merged->is_object()) {
    put_sorted(*merged, "chunk_clock_s", clock_s);
    put_sorted(*merged, "chunks", chunks);
    put_sorted(*merged, "chunks_timed_out", timed_out_chunks);
  }
  return RouteOutcome::of(std::move(*merged));
}

std::optional<std::string> v2_reply(const RouteOutcome& outcome, const Moved& start) {
  switch (outcome.kind) {
    // Nothing tells nominate() to go on to the project pipeline; a refusal does not, because it
    // becomes the final answer.
    case RouteOutcome::Kind::Absent: return std::nullopt;
    case RouteOutcome::Kind::Refused: return refusal_text(outcome.refusal, since(start));
    case RouteOutcome::Kind::Value: break;
  }
  // A copy, because the outcome is const and two members are added to it.
  core::Json value = outcome.value;
  if (value.is_object()) {
    put_sorted(value, "bytes", report(since(start)));
    put_sorted(value, "ok", true);
  }
  // The service's own objects come in its order; the page reads every object in key order.
  if (auto sorted = core::sorted_compact(value)) return std::move(*sorted);
  return core::dump_compact(value);
}

// Turns each timeline event into a pick shaped like the desktop route's, so both routes can be
// read alike. Missing members become null, or 0 for the times; a progress value without an
// "events" array gives no picks.
Processed picks_from_processing(const core::Json& progress) {
  static const core::Json NONE;
  const auto at = [](const core::Json& j, const char* key) -> const core::Json* {
    if (!j.is_object()) return nullptr;
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  const auto number = [&](const core::Json& j, const char* key) {
    const core::Json* v = at(j, key);
    return v && v->is_number() ? v->get<double>() : 0.0;
  };
  const auto first_of = [&](const core::Json& j, const char* a, const char* b) {
    // The first key wins as soon as it is present, even if its value is null.
    if (const core::Json* v = at(j, a)) return *v;
    if (const core::Json* v = at(j, b)) return *v;
    return core::Json(nullptr);
  };
  Processed out;
  const core::Json* events = at(progress, "events");
  if (events && events->is_array()) {
    for (const auto& e : *events) {
      const double start = number(e, "timeline_start_time");
      const double end = number(e, "timeline_end_time");
      const core::Json* sound = at(e, "selected_sound");
      const core::Json sound_value = sound ? *sound : core::Json(nullptr);
      const core::Json* audio_start = sound ? at(*sound, "audio_start_time") : nullptr;
      const core::Json* audio_end = sound ? at(*sound, "audio_end_time") : nullptr;
      core::Json placement = core::Json::object();
      placement["audio_end_time"] = audio_end ? *audio_end : NONE;
      placement["audio_start_time"] = audio_start ? *audio_start : NONE;
      placement["timeline_end_time"] = end;
      placement["timeline_start_time"] = start;
      const core::Json id = first_of(e, "event_id", "id");
      core::Json pick = core::Json::object();
      pick["description"] = first_of(e, "description_event", "description");
      // An event whose end is before its start, or is missing, gets length 0 and not a negative
      // one.
      pick["duration"] = std::max(end - start, 0.0);
      pick["event_id"] = id;
      pick["id"] = id;
      pick["placement"] = std::move(placement);
      pick["sound"] = sound_value;
      // A missing "selected_sound" and an explicit null both count as no match.
      pick["status"] = sound_value.is_null() ? "no_match" : "ok";
      pick["when"] = start;
      out.picks.push_back(std::move(pick));
    }
  }
  if (const core::Json* audio = at(progress, "existing_audio")) out.existing_audio = *audio;
  return out;
}

std::string nominate(const NominateArgs& args, const ProgressSink& progress) {
  // The pass opens before any request of this call, so their traffic falls into the new pass. It
  // does not change the session total read next.
  if (args.pass) pass_begin(*args.pass);
  const Moved start = session_total();
  auto pass = preamble();
  if (!pass) return refusal_text(pass.error(), since(start));
  if (args.nominations.empty() && !args.source)
    return refusal_text(Refusal{"nothing_to_do", std::string(NOTHING_TO_DO)}, since(start));
  // An unknown state also tries the desktop route; only a remembered absence skips it.
  if (!args.nominations.empty() && v2_known() != std::optional<bool>(false)) {
    const RouteOutcome out =
        nominate_v2(pass->base, pass->token, args.nominations, CHUNK_START, CHUNK_CLOCK_S, progress);
    if (auto text = v2_reply(out, start)) return *text;
  }
  if (args.v2_only) return refusal_text(Refusal{"v2_absent", std::string(V2_ABSENT)}, {});
  if (!args.project || !args.source) return refusal_text(Refusal{"v1_needs_source", std::string(V1_NEEDS_SOURCE)}, {});
  auto v1 = nominate_v1(pass->base, pass->token, *args.project, *args.source, V1Options{});
  if (!v1) return refusal_text(v1.error(), since(start));
  // A Value outcome always yields text, so the dereference is sound.
  return *v2_reply(RouteOutcome::of(std::move(*v1)), start);
}

std::string sound_nominate(platform::Webshell& shell, const NominateArgs& args) {
  // The sink is called only while nominate() runs, so the captured reference need not outlive this
  // call. The project pipeline is not given the sink and emits nothing through it.
  return nominate(args, [&shell](const core::Json& p) { shell.emit("sound-pass-progress", p); });
}

}  // namespace marlow::studio
