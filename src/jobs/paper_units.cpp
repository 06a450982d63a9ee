/*
 * Gets picture descriptions for a project's clips and words the answer that lists what can be
 * picked from them. describe_step walks the clips in order, calls the spine for each, has
 * read_spine_answer judge the reply, puts the descriptions into the shared facts document and
 * saves it once at the end. Its per-clip outcomes, a count and an optional reason, then go to
 * units_result, which joins them with the facts by clip position and id. The rest decides when the
 * on-device model must hold back, what the page is told about it, and how clips are named in text.
 */
#include "jobs/paper_units.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "analysis/read_prewarm.hpp"
#include "analysis/spine_driver.hpp"
#include "cache/cache.hpp"
#include "core/text.hpp"
#include "jobs/cut_plan.hpp"
#include "jobs/editor_paper_edit.hpp"
#include "jobs/job_table.hpp"
#include "jobs/paper_render.hpp"

namespace marlow::editor_paper_edit {

using core::Json;
using editor_multicam::member;

// ---- the describer ----

std::optional<frame_describer::Hold> hold_from(const HoldInputs& in) {
  // The order sets which reason wins when several apply: an export on a hot machine reports
  // Export, and the model is blamed only if neither of the first two holds.
  if (in.exporting) return frame_describer::Hold::Export;
  if (in.hot) return frame_describer::Hold::Thermal;
  // The warm-up still holding the reading model, or a reading analyzer running.
  if (in.warming || in.reads > 0) return frame_describer::Hold::Model;
  return std::nullopt;
}

HoldInputs hold_inputs_now() {
  // The four values are read one after another, not as one atomic snapshot, so they may describe
  // slightly different instants.
  HoldInputs in;
  in.exporting = local_planner::exporting();
  in.hot = frame_describer::machine().hot;
  in.warming = read_prewarm::state().kind == read_prewarm::WarmState::Kind::Warming;
  in.reads = perception_spine::READS.load(std::memory_order_acquire);
  return in;
}

std::optional<Sight> app_sight() {
  auto launch = local_model::launch_here();
  if (!launch || !launch->projector) return std::nullopt;
  local_planner::serving();
  // The hold is passed as a function, not a value, so each call looks at the machine's state at
  // that moment and an export started midway can be noticed.
  return Sight{launch->clone(), &local_planner::global(), [] { return hold_from(hold_inputs_now()); }};
}

std::string size_text(std::uint64_t bytes) {
  // Two decimals of 10^9 bytes, rounded on the integer so that no float rounding shows.
  const std::uint64_t hundredths = bytes / 10'000'000 + (bytes % 10'000'000 >= 5'000'000 ? 1 : 0);
  return fmt::format("{}.{:02} GB", hundredths / 100, hundredths % 100);
}

Json describer_of(const local_model::ModelState& state, std::uint64_t bytes) {
  using Kind = local_model::ModelState::Kind;
  auto downloading = [](std::uint8_t pct) {
    return sorted(
        {{"available", false},
         {"how", fmt::format("The on-device model is downloading ({}%); read the clips again when it is done.", pct)},
         {"pct", pct},
         {"why", "downloading"}});
  };
  // Used for two different gaps: the whole model ("model") or just its picture part ("picture").
  // An earlier download error changes the opening sentence and is also passed on as "error".
  auto absent = [&](const char* part, const std::string& thing, const std::optional<std::string>& error) {
    std::string how = error ? "The last download did not finish. " : "";
    how += fmt::format(
        "To have the pictures described on this computer, download {} with \"Download on-device model\" in the Marlow "
        "panel, "
        "then read the clips again. Nothing downloads without a yes.",
        thing);
    std::map<std::string, Json> m{{"action", "editor_local_model_download"},
                                  {"available", false},
                                  {"bytes", bytes},
                                  {"how", how},
                                  {"part", part},
                                  {"why", "not_downloaded"}};
    if (error) m["error"] = *error;
    return sorted(std::move(m));
  };
  switch (state.kind) {
    case Kind::Unsupported:
      if (state.reason == "memory")
        return sorted(
            {{"available", false},
             {"how",
              "Describing pictures on this computer needs 16 GB of memory or more; this computer cannot run the "
              "on-device describer."},
             {"why", "memory"}});
      return sorted({{"available", false},
                     {"how",
                      "This build of Marlow does not carry the on-device describer; a build that does can "
                      "describe the pictures."},
                     {"why", "runtime"}});
    case Kind::Downloading: return downloading(state.pct.value_or(0));
    case Kind::Absent:
      return absent("model", fmt::format("Marlow's on-device model ({})", size_text(bytes)), state.error);
    case Kind::Ready:
      // A ready model is not enough: descriptions also need the vision part, so that part's own
      // state decides between available, downloading and absent.
      if (state.vision == "ready") return Json{{"available", true}};
      if (state.vision == "downloading") return downloading(state.pct.value_or(0));
      return absent("picture", fmt::format("the on-device model's picture part ({})", size_text(bytes)), state.error);
  }
  return Json{{"available", true}};
}

// Gives a sentence only when "available" is an explicit false and "how" is a string; a record
// without a clear refusal yields nothing to say.
std::optional<std::string> describer_how(const Json& record) {
  const Json* available = member(record, "available");
  const Json* how = member(record, "how");
  if (available && available->is_boolean() && !available->get<bool>() && how && how->is_string())
    return how->get<std::string>();
  return std::nullopt;
}

Json settled_describer(const std::optional<Sight>& sight, Json record) {
  const Json* available = member(record, "available");
  // Only a record that claims to be available is overruled when there is no Sight. One that
  // already says no keeps its own, more precise reason.
  if (!sight && available && available->is_boolean() && available->get<bool>())
    return sorted({{"available", false},
                   {"how", "The on-device describer could not be started on this computer."},
                   {"why", "unavailable"}});
  return record;
}

std::shared_ptr<const frame_describer::Context> describe_clip(const Sight& sight, std::int64_t clip_ms,
                                                              std::string seed) {
  frame_describer::Eyes eyes;
  // The launch is cloned because one Sight serves several clips in turn; the manager pointer is
  // shared, so the manager must outlive the returned context.
  eyes.launch = sight.launch.clone();
  eyes.manager = sight.manager;
  eyes.hold = sight.hold;
  eyes.duration_ms = clip_ms;
  return std::make_shared<frame_describer::EyesContext>(std::move(eyes), std::move(seed));
}

SpineCall real_spine() {
  return [](const fs::path& resources, const fs::path& spine_dir, const std::string& source,
            const perception_spine::Observer& observer, const perception_spine::RunOptions& options,
            const std::optional<std::string>& seed) {
    // Requests the "descriptions" analyzer alone, which is the one entry read_spine_answer looks
    // for in the reply.
    return perception_spine::analyze_blocking_seeded(resources, spine_dir, "", source, {"descriptions"}, {}, false,
                                                     observer, options, seed);
  };
}

SpineVerdict read_spine_answer(const core::Result<std::string>& answer, bool has_sight, bool stopping) {
  SpineVerdict v;
  // Starts from "failed", so each early return below for an unreadable or incomplete reply already
  // carries a reason.
  v.outcome.why = "failed";
  if (!answer) return v;
  auto doc = core::parse_json(*answer);
  if (!doc) return v;
  const Json* analyzers = member(*doc, "analyzers");
  const Json* d = analyzers ? member(*analyzers, "descriptions") : nullptr;
  if (!d) return v;
  const Json* ok = member(*d, "ok");
  if (ok && ok->is_boolean() && ok->get<bool>()) {
    const Json* payload = member(*d, "payload");
    if (!payload || !payload->is_string()) return v;
    // The payload is JSON text stored as a string inside the JSON reply, hence the second parse.
    auto p = core::parse_json(payload->get_ref<const std::string&>());
    if (!p) return v;
    const Json* records = member(*p, "records");
    const Json* thinned = member(*p, "thinned");
    auto size = [](const Json* a) -> std::uint64_t { return a && a->is_array() ? a->size() : 0; };
    // Thinned entries count as described too: 5 records and 2 thinned give 7. A list that is
    // absent or not an array adds 0.
    v.outcome.count = size(records) + size(thinned);
    v.outcome.why.reset();
    v.descriptions =
        Json{{"records", records ? *records : Json(nullptr)}, {"thinned", thinned ? *thinned : Json(nullptr)}};
    return v;
  }
  const Json* error = member(*d, "error");
  const std::string text = error && error->is_string() ? error->get<std::string>() : "";
  // Tested before the other error texts, so a failure that arrives once the job is ending stops
  // the job instead of being blamed on the clip. A successful reply has already returned above and
  // is kept even then.
  if (text == "descriptions cancelled" || stopping) {
    v.stop = true;
    return v;
  }
  if (text == "descriptions paused") v.outcome.why = "held";
  else if (text == "descriptions: the model is unavailable") v.outcome.why = "unavailable";
  else if (text == "descriptions deferred: filled in the background")
    v.outcome.why = has_sight ? "no_length" : "no_model";
  return v;
}

namespace {

// Limits a phase passed on to the page to 24 characters of a-z and underscore, so free text from
// the analyzer does not get into progress events. An empty string passes.
bool lower_word(const Json& v) {
  if (!v.is_string()) return false;
  const auto& t = v.get_ref<const std::string&>();
  if (t.size() > 24) return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

std::pair<std::string, Json> stop_now(Clock::time_point deadline) {
  // The deadline is tested first, so a job that was cancelled and has also run out of time is
  // reported as timed out. Both results are dereferenced unchecked, which relies on `stopped`
  // giving a failure for either outcome.
  if (Clock::now() >= deadline)
    return *editor_paper_edit::stopped(editor_multicam::RunOutcome{editor_multicam::TimedOut{}});
  return *editor_paper_edit::stopped(editor_multicam::RunOutcome{editor_multicam::Cancelled{}});
}

}  // namespace

// Returns one Described per clip, in clip order, or a failure pair that ends the job. Descriptions
// are added to `facts` in memory as clips finish, but the file is rewritten only after the last
// one, so a stop midway leaves the file on disk as it was.
DescribeAnswer describe_step(const DescribeRun& run, Json& facts) {
  const std::size_t n = run.clips->size();
  std::vector<Described> out(n);
  const auto& env = run.rt->env;
  const auto spine_dir = env_of(env, "TRIMHALL_SPINE_DIR");
  const fs::path resources = run.rt->sidecar_dir.parent_path();
  // With the spine switched off or its directories unknown, the job does not fail: the clips are
  // marked unavailable and the facts file is left alone.
  if (env_of(env, "PERCEPTION_SPINE") == std::optional<std::string>("0") || !spine_dir || resources.empty() ||
      !run.rt->sidecar_dir.has_parent_path()) {
    for (auto& d : out) d.why = "unavailable";
    return out;
  }
  const bool has_sight = run.sight && run.sight->has_value();
  // The same test runs between clips and, through keep_going, is handed to the spine, so a
  // cancellation or the deadline can also take effect within a long clip.
  const auto going = [&] { return !run.ctl->cancel.load() && Clock::now() < run.deadline; };
  for (std::size_t i = 0; i < n; ++i) {
    if (!going()) return stop_now(run.deadline);
    const auto found = facts.is_object() ? facts.find("clips") : facts.end();
    Json* clips = facts.is_object() && found != facts.end() ? &*found : nullptr;
    // A clip with no element in the facts is skipped and keeps its default Described, so `out`
    // still lines up with the clips.
    if (!clips || !clips->is_array() || clips->size() <= i) continue;
    // A reference into `facts`, not a copy: assigning "descriptions" through it below is what
    // changes the document saved at the end.
    Json& element = (*clips)[i];
    // The clip number in progress events counts from 0, unlike the ids shown to people, which
    // start at C1.
    const Json start = sorted({{"clip", i},
                               {"clips", n},
                               {"job_id", run.job_id},
                               {"phase", "clip"},
                               {"stage", "paper-edit"},
                               {"step", "describe"}});
    editor_multicam::set_progress(run.job_id, start);
    if (run.rt->emit) run.rt->emit(start);
    const Json* shots = member(element, "shots");
    // The clip's shots, as compact JSON, are the seed; the same text goes to the describer's
    // context and to the spine call, so both work from the same shots.
    const std::string seed = shots ? core::dump_compact(*shots) : "null";

    perception_spine::RunOptions options;
    options.keep_going = going;
    const Json* duration = member((*run.clips)[i].facts, "duration_ms");
    const auto ms = duration ? core::read_u64(*duration) : core::Result<std::uint64_t>(core::err("none"));
    // The upper bound keeps the cast to int64_t from changing the value. A zero, missing or
    // oversized length leaves options.eyes unset, and the clip may then come back as "no_length".
    if (has_sight && ms && *ms > 0 && *ms <= static_cast<std::uint64_t>(INT64_MAX))
      options.eyes = describe_clip(**run.sight, static_cast<std::int64_t>(*ms), seed);

    // Passes on progress from the descriptions stage alone, rebuilt from chosen fields instead of
    // forwarded as it came. "i" and "n" are sent as a pair or not at all, since a position without
    // its total says little.
    const perception_spine::Observer forward = [&](const Json& p) {
      const Json* stage = member(p, "stage");
      if (!stage || !stage->is_string() || stage->get_ref<const std::string&>() != "descriptions") return;
      std::map<std::string, Json> m{
          {"clip", i}, {"clips", n}, {"job_id", run.job_id}, {"stage", "paper-edit"}, {"step", "describe"}};
      if (const Json* phase = member(p, "phase"); phase && lower_word(*phase)) m["phase"] = *phase;
      const Json* pi = member(p, "i");
      const Json* pn = member(p, "n");
      if (pi && pn && core::read_u64(*pi) && core::read_u64(*pn)) {
        m["i"] = *core::read_u64(*pi);
        m["n"] = *core::read_u64(*pn);
      }
      const Json event = sorted(std::move(m));
      editor_multicam::set_progress(run.job_id, event);
      if (run.rt->emit) run.rt->emit(event);
    };
    const auto answer = run.spine(resources, fs::path(*spine_dir), (*run.link_paths)[i], forward, options, seed);
    // going() is asked again after the call returns, because the job may have been cancelled or
    // run out of time while the spine was working.
    auto verdict = read_spine_answer(answer, has_sight, !going());
    if (verdict.stop) return stop_now(run.deadline);
    if (verdict.descriptions) {
      // Setting a key on a JSON array, string or number would throw, so an element that is not an
      // object ends the job with a failure.
      if (!element.is_object()) return failed("engine_failed", "The clips' facts could not be read back.");
      element["descriptions"] = std::move(*verdict.descriptions);
    }
    out[i] = std::move(verdict.outcome);
  }
  if (!job_write(run.facts_path, core::dump_compact(facts))) return failed("save_failed", PREPARE_FAILED);
  return out;
}

// ---- the answer ----

std::optional<std::string> display_name(const Entry& entry) {
  // Trailing slashes go first, then everything up to the last remaining slash: "clips/day
  // one.mp4/" gives "day one.mp4". Without the first step that name would come out empty.
  std::string_view name = entry.name;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::string text = core::to_valid_utf8(name);
  auto cps = core::utf8_code_points(text);
  if (!cps) return std::nullopt;
  std::u32string cleaned;
  // Control characters and slashes become spaces here, so the pass below merges them with their
  // neighbours: "a\b  c" ends up as "a b c".
  for (char32_t c : *cps) cleaned += (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'\\' || c == U'/') ? U' ' : c;
  // Runs of white space (Unicode's White_Space set) become one space; ends are trimmed.
  static const std::u32string WHITE =
      U"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
      U"\u2007\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
  std::u32string joined;
  bool gap = false;
  for (char32_t c : cleaned) {
    if (WHITE.find(c) != std::u32string::npos) {
      // A gap is only noted once something has been written, and its space is only added before
      // the next visible character. That drops white space at both ends without a separate trim.
      gap = !joined.empty();
      continue;
    }
    if (gap) joined += U' ';
    gap = false;
    joined += c;
  }
  if (joined.empty()) return std::nullopt;
  // The limit counts code points, with the ellipsis included: a name of 130 keeps its first 119
  // and adds one, making 120.
  if (joined.size() > 120) joined = joined.substr(0, 119) + U"\u2026";
  std::string out;
  for (char32_t c : joined) core::append_utf8(out, c);
  return out;
}

namespace {

std::string clip_id(std::size_t i) { return fmt::format("C{}", i + 1); }

std::optional<std::string> ids_of(const std::vector<std::optional<std::string>>& whys,
                                  const std::optional<std::string>& only) {
  // With `only` set, just the clips with that reason are listed. Three matches read "C1, C3 and
  // C4", and no match gives nullopt, so callers can leave the sentence out.
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < whys.size(); ++i)
    if (whys[i] && (!only || *whys[i] == *only)) ids.push_back(clip_id(i));
  if (ids.empty()) return std::nullopt;
  if (ids.size() == 1) return ids.front();
  std::string out;
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) out += (i ? ", " : "") + ids[i];
  return out + " and " + ids.back();
}

const char* reason_sentence(std::string_view why) {
  if (why == "held")
    return "the computer was busy (an export, heat, or another model); a later reading picks up where this one stopped";
  if (why == "no_model") return "the on-device describer is not on this computer";
  if (why == "no_length") return "their length is unknown";
  if (why == "unavailable") return "the on-device describer did not answer";
  // Covers "failed" and any reason without a sentence of its own.
  return "the describer could not describe them";
}

std::uint64_t u64_or0(const Json* v) {
  if (!v) return 0;
  auto r = core::read_u64(*v);
  return r ? *r : 0;
}

// The test subtracts instead of adding, so it cannot itself overflow; a sum that would wrap stays
// at UINT64_MAX.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::optional<std::string> ids_said(const std::vector<std::optional<std::string>>& whys) {
  return ids_of(whys, std::nullopt);
}

std::string with_undescribed(const std::string& summary, const std::vector<std::optional<std::string>>& whys,
                             const std::optional<std::string>& how) {
  const auto ids = ids_said(whys);
  if (!ids) return summary;
  std::string note = fmt::format(
      "The computer could not look at the pictures of {}: their shots say \"not described yet\". Pick from them by "
      "their "
      "words, or ask the person what they show.",
      *ids);
  if (how) note += " " + *how;
  // The note goes at the end of the summary's first paragraph: "Head\n\nC1: ..." becomes
  // "Head\nnote\n\nC1: ...". A summary without a blank line gets the note in front.
  const auto blank = summary.find("\n\n");
  if (blank == std::string::npos) return note + "\n" + summary;
  return summary.substr(0, blank) + "\n" + note + summary.substr(blank);
}

std::string with_names(const std::string& text, const std::vector<Entry>& clips) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < clips.size(); ++i)
    if (auto name = display_name(clips[i]))
      pairs.emplace_back(fmt::format("C{}: ", i + 1), fmt::format("C{} ({}): ", i + 1, *name));
  if (pairs.empty()) return text;
  std::string out;
  std::size_t from = 0;
  // Each line is matched once and the result goes to a separate string, so a clip name that looks
  // like a prefix is not replaced again. After a final newline `from` equals the text's size,
  // which substr accepts, so that newline is kept.
  while (true) {
    const auto nl = text.find('\n', from);
    std::string_view line =
        std::string_view(text).substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    bool replaced = false;
    for (const auto& [prefix, replacement] : pairs) {
      if (line.starts_with(prefix)) {
        out += replacement;
        out += line.substr(prefix.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) out += line;
    if (nl == std::string::npos) break;
    out += '\n';
    from = nl + 1;
  }
  return out;
}

Json units_result(const std::vector<Entry>& clips, const Json& describer, const Json& facts_answer,
                  const Json& units_answer, const std::vector<Described>& described, const std::string& summary) {
  const Json* fact_list = member(facts_answer, "clips");
  Json rows = Json::array();
  std::uint64_t shots = 0, desc = 0, words = 0, with_speech = 0, not_transcribed = 0;
  std::vector<std::optional<std::string>> whys(clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const std::string id = clip_id(i);
    const Json* facts = nullptr;
    if (fact_list && fact_list->is_array())
      for (const auto& f : *fact_list) {
        const Json* fid = member(f, "id");
        // Facts are matched by id, so their order does not matter, while `described` is matched by
        // position. A clip without facts still gets a row, with zero counts.
        if (fid && fid->is_string() && fid->get_ref<const std::string&>() == id) {
          facts = &f;
          break;
        }
      }
    const std::uint64_t row_shots = facts ? u64_or0(member(*facts, "shots")) : 0;
    const std::uint64_t row_words = facts ? u64_or0(member(*facts, "words")) : 0;
    const Json* wok = facts ? member(*facts, "words_ok") : nullptr;
    const std::uint64_t row_desc = i < described.size() ? described[i].count : 0;
    if (i < described.size()) whys[i] = described[i].why;
    shots = add_sat(shots, row_shots);
    desc = add_sat(desc, row_desc);
    words = add_sat(words, row_words);
    if (row_words > 0) ++with_speech;
    // Only an explicit false counts as not transcribed; a missing "words_ok" is unknown and shows
    // as null in the row.
    if (wok && wok->is_boolean() && !wok->get<bool>()) ++not_transcribed;
    const auto name = display_name(clips[i]);
    rows.push_back(sorted({{"described", row_desc},
                           {"id", id},
                           {"name", name ? Json(*name) : Json(nullptr)},
                           {"shots", row_shots},
                           {"token", clips[i].token},
                           {"undescribed_why", whys[i] ? Json(*whys[i]) : Json(nullptr)},
                           {"words", row_words},
                           {"words_ok", wok && wok->is_boolean() ? *wok : Json(nullptr)}}));
  }
  const std::size_t n = clips.size();
  const std::uint64_t units = u64_or0(member(units_answer, "units"));
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Read {} clip{}: {} shot{} ({} described), {} with speech.", n, n == 1 ? "" : "s", shots,
                              shots == 1 ? "" : "s", desc, with_speech));
  if (not_transcribed > 0)
    lines.push_back(fmt::format("{} clip{} could not be transcribed; {} picture only.", not_transcribed,
                                not_transcribed == 1 ? "" : "s", not_transcribed == 1 ? "it is" : "they are"));
  // The set gives one line per distinct reason, in alphabetical order. Clips 1 and 3 both held
  // produce a single line beginning "C1 and C3 stayed undescribed".
  std::set<std::string> words_seen;
  for (const auto& w : whys)
    if (w) words_seen.insert(*w);
  for (const auto& w : words_seen) {
    // ids_of can be dereferenced here because `w` was taken from `whys`, so at least one clip
    // matches it.
    lines.push_back(fmt::format("{} stayed undescribed: {}.", *ids_of(whys, w), reason_sentence(w)));
    if (w == "no_model")
      if (auto how = describer_how(describer)) lines.push_back(*how);
  }
  lines.push_back(fmt::format("Listed {} moments Marlow can pick, by id.", units));
  Json kinds = Json::object();
  if (const Json* k = member(units_answer, "kinds"); k && k->is_object()) {
    std::map<std::string, Json> kept;
    // Kinds whose count does not read as an unsigned integer are left out, not shown as 0.
    for (auto it = k->begin(); it != k->end(); ++it)
      if (auto v = core::read_u64(it.value())) kept[it.key()] = *v;
    kinds = sorted(std::move(kept));
  }
  Json undescribed = Json::array();
  for (std::size_t i = 0; i < whys.size(); ++i)
    if (whys[i]) undescribed.push_back(clip_id(i));
  return sorted({{"clips", std::move(rows)},
                 {"describer", describer},
                 {"described_shots", desc},
                 {"done", Json(lines)},
                 {"kinds", std::move(kinds)},
                 {"ok", true},
                 {"shots", shots},
                 {"summary", summary},
                 {"undescribed", std::move(undescribed)},
                 {"units", units},
                 {"words", words}});
}

}  // namespace marlow::editor_paper_edit
