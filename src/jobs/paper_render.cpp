/*
 * Turns a cut document in the job directory into a registered film, and shapes the JSON answers
 * the page gets for success or refusal. A render rewrites cut.json in place, runs the child
 * process on it, measures cut.mp4 and adds an entry to the project's registry; the resulting Made
 * then feeds cut_result or join_result, which share film_members. Failures travel as a pair of
 * state and JSON instead of a Made. Text taken from an engine's answer is scrubbed against the
 * known files before it goes into a result.
 */
#include "jobs/paper_render.hpp"

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "core/wall_clock.hpp"
#include "jobs/cut_steps.hpp"
#include "jobs/editor_paper_edit.hpp"
#include "jobs/outputs.hpp"
#include "jobs/registry.hpp"
#include "av/ingest_preflight.hpp"

namespace marlow::editor_paper_edit {

using core::Json;
using editor_multicam::member;

// std::map iterates in key order, so inserting in that order gives alphabetical output whether
// Json sorts its keys or keeps insertion order. The map is taken by value so its values can be
// moved out.
Json sorted(std::map<std::string, Json> members) {
  Json out = Json::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

// Scrubbing runs on the whole text before the cut, so something that straddles the limit is still
// whole when scrub looks for it. `max` therefore counts characters of the scrubbed text, not of
// the input.
std::string scrubbed_head(std::string_view text, const std::vector<KnownFile>& known, std::size_t max) {
  return core::scalar_prefix(editor_multicam::scrub(text, known), max);
}

namespace {

// A missing member and one that read_u64 rejects both come back as nullopt, so callers cannot tell
// them apart; nullable_u64 later writes either as null.
std::optional<std::uint64_t> u64_at(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m) return std::nullopt;
  auto v = core::read_u64(*m);
  return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
}

// The pointer refers to the string inside `obj`, so it must not outlive that object or a change to
// it.
const std::string* text_at(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// The strings of an array member, each scrubbed (and cut), others skipped.
Json texts_of(const Json& answer, std::string_view key, const std::vector<KnownFile>& known,
              std::size_t max_chars = static_cast<std::size_t>(-1),
              std::size_t max_items = static_cast<std::size_t>(-1)) {
  // The default limits are -1 cast to size_t, its largest value, which amounts to no limit.
  // max_items counts the strings kept, not the items looked at: [1, "a", "b"] with a limit of 1
  // gives ["a"].
  Json out = Json::array();
  const Json* list = member(answer, key);
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (out.size() >= max_items) break;
    if (item.is_string()) out.push_back(scrubbed_head(item.get_ref<const std::string&>(), known, max_chars));
  }
  return out;
}

Json nullable_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The keys a finished cut and a finished join share.
std::map<std::string, Json> film_members(editor_multicam::Canvas canvas, const Json& answer,
                                         const std::vector<KnownFile>& known, const Made& made) {
  Json did = texts_of(answer, "did", known);
  Json checked = texts_of(answer, "checked", known);
  // `lines` is copied out of did and checked before both are moved into the result below; moving
  // them first would leave "done" without their text. The order is what was done, what was
  // checked, then what was made.
  std::vector<std::string> lines;
  for (const auto& l : did) lines.push_back(l.get<std::string>());
  for (const auto& l : checked) lines.push_back(l.get<std::string>());
  const auto why = upload_why(made.duration_ms, made.bytes);
  made_lines(lines, made.duration_ms, why);
  // The token appears as "render" whatever the upload verdict is, while "upload" and "upload_why"
  // exclude each other: one of them is null. A film too long for the editor can thus still be
  // found by its token.
  return {{"bytes", made.bytes},
          {"checked", std::move(checked)},
          {"did", std::move(did)},
          {"done", Json(lines)},
          {"duration_ms", made.duration_ms},
          {"height", canvas.height},
          {"length_ms", nullable_u64(u64_at(answer, "length_ms"))},
          {"ok", true},
          {"render", made.token},
          {"upload", why ? Json(nullptr) : Json(made.token)},
          {"upload_why", why ? Json(*why) : Json(nullptr)},
          {"width", canvas.width}};
}

}  // namespace

std::uint64_t film_ms(const Json& facts, const Json& answer) {
  if (auto d = u64_at(facts, "duration_ms")) return *d;
  return editor_multicam::verified_ms(answer);
}

// Both limits are inclusive: a film of exactly 3,600,000 ms and 419,430,400 bytes passes. When
// both are exceeded, the length is the reason given.
std::optional<std::string> upload_why(std::uint64_t duration_ms, std::uint64_t bytes) {
  if (duration_ms > UPLOAD_MAX_MS) return std::string(editor_multicam::WHY_TOO_LONG);
  if (bytes > UPLOAD_MAX_BYTES) return std::string(editor_multicam::WHY_TOO_BIG);
  return std::nullopt;
}

void made_lines(std::vector<std::string>& lines, std::uint64_t duration_ms, const std::optional<std::string>& why) {
  // Adding 500 before the division rounds to the nearest second: 83,600 ms becomes 84,100 and
  // prints as 1:24. The guard saturates where the addition would wrap around to a tiny length.
  const std::uint64_t t = duration_ms > UINT64_MAX - 500 ? UINT64_MAX : duration_ms + 500;
  const std::string length = fmt::format("{}:{:02}", t / 60'000, (t / 1'000) % 60);
  lines.push_back(fmt::format("Made a {} cut on this computer.", length));
  if (!why) return;
  if (*why == editor_multicam::WHY_TOO_LONG)
    lines.push_back(
        fmt::format("The cut runs {}, past the editor's {} minutes, so it stays on this computer.", length, 60));
  else lines.push_back("The cut is too large for the editor's upload limit, so it stays on this computer.");
}

std::variant<Made, std::pair<std::string, Json>> render_and_register(const RenderJob& job) {
  const fs::path cut_json = job.job_dir / "cut.json";
  const fs::path cut_mp4 = job.job_dir / "cut.mp4";
  auto text = core::read_regular_file(cut_json, MAX_DOC_BYTES);
  // A failed read and a failed parse end in the same error, so the check below covers both.
  auto doc = text ? core::parse_json(*text) : core::Result<Json>(core::err("unreadable"));
  if (!doc) return failed("engine_failed", "The cut the engine wrote could not be read.");
  // The document names link paths; they are swapped for the picked files and written back before
  // the child starts, because the renderer reads this same cut.json through --doc.
  editor_multicam::rewrite_sources(*doc, job.source_map);
  if (!job_write(cut_json, core::dump_compact(*doc)))
    return failed("save_failed", "The cut could not be saved on this computer.");

  editor_multicam::ChildSpec spec{
      job.rt->node,
      {s((job.rt->sidecar_dir / "render_program.mjs").string()), "--doc", s(cut_json.string()), "--out",
       s(cut_mp4.string()), "--w", std::to_string(job.canvas.width), "--h", std::to_string(job.canvas.height)},
      job.job_dir / "tmp",
      job.job_id,
      "render",
      "paper-edit"};
  const auto outcome = editor_multicam::run_child_as(*job.rt, spec, job.ctl, job.deadline);
  // This check has to come before the std::get below, which throws if the outcome holds anything
  // other than Ran, such as a timeout or a cancellation.
  if (auto stop = editor_paper_edit::stopped(outcome)) return *stop;
  const auto& ran = std::get<editor_multicam::Ran>(outcome);
  const Json answer = editor_multicam::last_marked(ran.stdout_text, "__PROGRAM_RENDER__").value_or(Json(nullptr));

  const Json* ok = member(answer, "ok");
  // Success takes both an "ok" that is boolean true and a cut.mp4 that can be stat'ed; a claim
  // without a file drops to the failure text at the end.
  if (ok && ok->is_boolean() && ok->get<bool>() && editor_multicam::stat(cut_mp4)) {
    const auto size_time = editor_multicam::stat(cut_mp4);
    if (!size_time) return failed("save_failed", "The finished cut could not be saved on this computer.");
    Entry e;
    e.token = editor_multicam::new_id();
    e.kind = "render";
    e.path = s(cut_mp4.string());
    e.name = job.entry_name;
    e.bytes = size_time->first;
    e.mtime_ms = size_time->second;
    // The film is measured before with_registry is entered, so the callback has nothing left to do
    // but append the finished entry.
    e.facts = editor_multicam::facts_of(ingest_preflight::preflight_path(cut_mp4.string(), job.rt->ffprobe));
    e.job_id = job.job_id;
    e.created_ms = core::now_ms();
    const std::uint64_t duration = film_ms(e.facts, answer);
    auto added = editor_multicam::with_registry(job.data_dir, job.project_id, [&](std::vector<Entry>& entries) {
      entries.push_back(e);
      return Json(nullptr);
    });
    // Made is returned only once the registry change has succeeded, so a token handed to the page
    // has an entry behind it.
    if (!added) return failed("save_failed", "The finished cut could not be saved on this computer.");
    return Made{e.token, duration, e.bytes};
  }
  // The reason is picked in order: the answer's "error", else its first problem if that is a
  // string, else this default, which also covers a child that printed no marked line.
  std::string reason = "the render printed no result";
  if (const auto* error = text_at(answer, "error")) {
    reason = *error;
  } else if (const Json* problems = member(answer, "problems");
             problems && problems->is_array() && !problems->empty() && problems->front().is_string()) {
    reason = problems->front().get<std::string>();
  }
  return failed("render_failed",
                fmt::format("The cut was made but could not be rendered: {}.", reason_text(reason, job.known)));
}

std::pair<std::string, Json> paper_refusal(const Json& answer, const std::vector<KnownFile>& known) {
  static const std::pair<const char*, std::pair<const char*, const char*>> TABLE[] = {
      {"not-built", {"not_built", "An edit action would not take the paper edit; nothing was cut."}},
      {"not-verified", {"not_verified", "The cut did not read back as the paper edit, so it was not kept."}},
      {"not-in-program",
       {"units_stale", "The paper edit names moments these clips no longer hold; read the clips again."}},
      {"invalid-paper-edit",
       {"invalid_paper_edit",
        "The paper edit did not check out; nothing was cut. Each problem is listed for Marlow to fix."}},
  };
  // This default stands when "refused" is absent, not a string, or a word the table lacks. The
  // table's words are distinct, so at most one row replaces it.
  std::pair<const char*, const char*> said{"engine_failed", "The paper edit engine stopped without an answer."};
  if (const auto* refused = text_at(answer, "refused"))
    for (const auto& [word, row] : TABLE)
      if (*refused == word) said = row;
  return {"failed",
          sorted({{"code", said.first},
                  {"ok", false},
                  {"problems", texts_of(answer, "problems", known, static_cast<std::size_t>(-1), MAX_PROBLEMS)},
                  {"sentence", said.second}})};
}

// The row has the same six keys whatever the element holds; a missing or mistyped value becomes
// null.
Json nomination_row(const Json& element, const std::vector<KnownFile>& known) {
  auto text = [&](std::string_view key, std::size_t max) {
    const auto* t = text_at(element, key);
    return t ? Json(scrubbed_head(*t, known, max)) : Json(nullptr);
  };
  return sorted({{"at_ms", nullable_u64(u64_at(element, "at_ms"))},
                 {"dur_ms", nullable_u64(u64_at(element, "dur_ms"))},
                 {"kind", text("kind", 16)},
                 {"unit", text("unit", 64)},
                 {"what", text("what", 120)},
                 {"why", text("why", 300)}});
}

Json cut_result(std::string_view units_job, editor_multicam::Canvas canvas, const Json& answer,
                const std::vector<KnownFile>& known, const Made& made) {
  auto members = film_members(canvas, answer, known, made);
  // Here the clip count comes from the engine's answer and may be null, whereas join_result is
  // given it by its caller.
  members["clips"] = nullable_u64(u64_at(answer, "clips"));
  Json rows = Json::array();
  if (const Json* noms = member(answer, "nominations"); noms && noms->is_array())
    for (const auto& n : *noms) rows.push_back(nomination_row(n, known));
  members["nominations"] = std::move(rows);
  members["sounds_missed"] = texts_of(answer, "sounds_missed", known, 64);
  members["units_job"] = std::string(units_job);
  return sorted(std::move(members));
}

Json join_result(std::size_t clips, editor_multicam::Canvas canvas, const Json& answer,
                 const std::vector<KnownFile>& known, const Made& made) {
  auto members = film_members(canvas, answer, known, made);
  members["clips"] = clips;
  return sorted(std::move(members));
}

}  // namespace marlow::editor_paper_edit
