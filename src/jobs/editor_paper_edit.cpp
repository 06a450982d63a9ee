/*
 * Plans and runs three kinds of paper edit job: listing the units of picked clips, cutting by a
 * paper, and joining clips whole. A command passes the gate, reads the registry and turns the
 * request into a plan or a refusal; a start function then hands the plan to a thread, where
 * run_job makes the job folder, calls the matching steps and records the end. The steps drive
 * scripts through files in that folder and read a marked answer from their output. A cut builds on
 * the files an earlier units job left behind, so that job must have finished and its folder must
 * still be there.
 */
#include "jobs/editor_paper_edit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "core/dir_fd.hpp"
#include "core/file_io.hpp"
#include "core/refusal.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "jobs/cut_steps.hpp"
#include "jobs/paper_render.hpp"
#include "runtime/native_events.hpp"

namespace marlow::editor_paper_edit {

using core::Json;
using editor_multicam::JobPaths;
using editor_multicam::member;

// ---- refusals and small helpers ----

Refusal refuse(std::string code, std::optional<std::string> field, std::string_view sentence) {
  return core::refuse<Refusal>(PREFIX, std::move(code), std::move(field), sentence);
}

Ended failed(std::string_view code, std::string_view sentence) { return editor_multicam::failed(code, sentence); }

// Refusals borrowed from editor_multicam carry that module's prefix. It is swapped for this one's
// here, so a sentence does not name the wrong feature; a refusal with another beginning passes
// through unchanged.
Refusal ours(Refusal refusal) {
  if (std::string_view(refusal.sentence).starts_with(editor_multicam::PREFIX))
    refusal.sentence = std::string(PREFIX) + refusal.sentence.substr(editor_multicam::PREFIX.size());
  return refusal;
}

// None means that the script ran to its end, not that it succeeded: the caller still has to read
// its answer. The other outcomes become the job's final state. The reason a step could not start
// goes to the log, scrubbed, while the page gets a fixed sentence.
std::optional<Ended> stopped(const editor_multicam::RunOutcome& outcome) {
  if (std::holds_alternative<editor_multicam::Ran>(outcome)) return std::nullopt;
  if (std::holds_alternative<editor_multicam::Cancelled>(outcome))
    return Ended{"cancelled", sorted({{"code", "cancelled"},
                                      {"ok", false},
                                      {"sentence", "Stopped. Nothing from this paper edit was kept."}})};
  if (std::holds_alternative<editor_multicam::TimedOut>(outcome))
    return failed("timeout", "The paper edit ran past its time limit and was stopped. Nothing from it was kept.");
  const auto& why = std::get<editor_multicam::CouldNotStart>(outcome).error;
  std::fprintf(stderr, "[paper-edit] a step could not start: %s\n", editor_multicam::scrub(why, {}).c_str());
  return failed("engine_missing", "The paper edit engine could not be started on this computer.");
}

std::optional<std::string> env_of(const std::vector<std::pair<std::string, std::string>>& env, std::string_view name) {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return std::nullopt;
}

// Path bytes need not be UTF-8, so paths pass through here before they enter JSON rows, script
// arguments or the list of known files.
std::string s(std::string_view bytes) { return core::to_valid_utf8(bytes); }

// Trailing full stops go because callers set the reason inside a sentence that ends with its own:
// "no such stream.." becomes "no such stream". Text made of full stops alone ends up empty.
std::string reason_text(std::string_view text, const std::vector<KnownFile>& known) {
  std::string out = editor_multicam::scrub(text, known);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool job_write(const fs::path& path, std::string_view bytes) {
  // lstat does not follow a link in the last place, so the write fails when the parent folder is
  // gone or has been replaced by a link.
  struct stat st {};
  if (::lstat(path.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return static_cast<bool>(cache::atomic_write(path, bytes));
}

// ---- plans ----

namespace {

// None covers both a missing fact and one that does not read as an unsigned number; callers choose
// what that means. total_length counts it as 0, while plan_join refuses the clip.
std::optional<std::uint64_t> facts_u64(const Entry& e, std::string_view key) {
  const Json* m = member(e.facts, key);
  if (!m) return std::nullopt;
  auto v = core::read_u64(*m);
  return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
}

// A missing fact or one that is not a boolean counts as false, so a clip must state outright that
// it is readable and has picture and sound.
bool facts_true(const Entry& e, std::string_view key) {
  const Json* m = member(e.facts, key);
  return m && m->is_boolean() && m->get<bool>();
}

// Short form for the checks below: the returned error converts to a failed result of whatever type
// the plan function gives.
core::Err<Refusal> no(std::string code, std::string field, std::string_view sentence) {
  return core::Err{refuse(std::move(code), std::move(field), sentence)};
}

// Works out total_ms * times + plus, held to six hours (21,600,000 ms). The times must not be 0,
// as it is divided by.
std::chrono::milliseconds capped(std::uint64_t total_ms, std::uint64_t times, std::uint64_t plus) {
  constexpr std::uint64_t MOST = 21'600'000;
  // Comparing with MOST / times before multiplying keeps the product from wrapping, even for the
  // UINT64_MAX that total_length can return. The later sum is then small enough not to wrap
  // either.
  const std::uint64_t scaled = total_ms > MOST / times ? MOST : total_ms * times;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(MOST, scaled + plus)));
}

}  // namespace

// Adds the clips' lengths and stays at UINT64_MAX instead of wrapping. A clip of unknown length
// adds 0, so the total may be lower than the real one.
std::uint64_t total_length(const std::vector<Entry>& clips) {
  std::uint64_t total = 0;
  for (const auto& c : clips) {
    const std::uint64_t d = facts_u64(c, "duration_ms").value_or(0);
    total = total > UINT64_MAX - d ? UINT64_MAX : total + d;
  }
  return total;
}

// Ten times the clips' length plus ten minutes. Ten minutes of clips give 6,000,000 + 600,000 ms,
// or 110 minutes; from 35 minutes of clips on, the six-hour cap applies.
std::chrono::milliseconds units_time_limit(std::uint64_t total_ms) { return capped(total_ms, 10, 600'000); }

// Twice the clips' length plus half an hour, for cuts and joins alike. The six-hour cap is reached
// at 2 h 45 min of clips.
std::chrono::milliseconds cut_time_limit(std::uint64_t total_ms) { return capped(total_ms, 2, 1'800'000); }

// Finds the token's registry entry and returns it when it can serve as a clip. The first rule
// broken decides the refusal: what was recorded at picking is judged before file_check is asked
// about the file. The field names the clip in the sentence, such as "clips[2]".
core::Result<Entry, Refusal> check_clip(const std::vector<Entry>& entries, std::string_view token,
                                        std::string_view field, const FileCheck& file_check) {
  auto found = editor_multicam::lookup(entries, token, field);
  if (!found) return core::Err{ours(found.error())};
  const Entry& e = *found;
  const std::string f(field);
  if (e.kind != "source") return no("wrong_kind", f, fmt::format("{} is a finished cut, not a picked clip", f));
  if (!facts_true(e, "ok")) return no("unreadable", f, fmt::format("{} could not be read when it was picked", f));
  if (!facts_true(e, "has_video"))
    return no("wrong_role", f, fmt::format("{} has no picture, so it cannot be a clip in the cut", f));
  if (!facts_true(e, "has_audio"))
    return no("no_sound", f, fmt::format("{} has no sound; a paper edit plays each clip with its own", f));
  const auto now = file_check(fs::path(e.path));
  if (!now)
    return no(
        "file_missing", f,
        fmt::format("{} is not where it was picked (moved, renamed, or its drive is not connected); pick it again", f));
  // The recorded facts describe the file as it was when picked. Another size or modification time
  // means that length, picture and sound can no longer be relied on, so the clip has to be picked
  // again.
  if (now->first != e.bytes || now->second != e.mtime_ms)
    return no("file_changed", f, fmt::format("{} changed on disk since it was picked; pick it again", f));
  return *found;
}

// Turns the tokens into registry entries in the order given. That order matters later: position i
// becomes the id C(i+1) in the scripts' rows, in pile.json and in messages. One bad clip refuses
// the whole plan.
core::Result<UnitsPlan, Refusal> plan_units(const std::vector<Entry>& entries, std::string_view project_id,
                                            const std::vector<std::string>& tokens, const FileCheck& file_check) {
  if (auto bad = editor_multicam::check_project(project_id)) return core::Err{ours(*bad)};
  if (tokens.empty()) return no("too_few_clips", "clips", "a paper edit needs at least 1 clip");
  if (tokens.size() > MAX_CLIPS)
    return no("too_many", "clips", fmt::format("a paper edit takes at most {} clips", MAX_CLIPS));
  UnitsPlan plan;
  plan.project_id = std::string(project_id);
  // Remembers the field where a token first appeared, so a repeat can name its twin: for the
  // tokens a, b, a the refusal says that clips[2] is the same file as clips[0].
  std::map<std::string, std::string> seen;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string field = fmt::format("clips[{}]", i);
    if (auto it = seen.find(tokens[i]); it != seen.end())
      return no("duplicate", field, fmt::format("{} is the same file as {}", field, it->second));
    auto entry = check_clip(entries, tokens[i], field, file_check);
    if (!entry) return core::Err{entry.error()};
    plan.clips.push_back(std::move(*entry));
    seen.emplace(tokens[i], field);
  }
  plan.total_ms = total_length(plan.clips);
  return plan;
}

// The caller names a units job and not the clips: these come from that job's pile.json, in its
// order, so the ids C1, C2 and so on in the unit table still mean the same clips. The checks go
// from project to units job, then clips, then paper, and the first failure is the answer.
core::Result<CutPlan, Refusal> plan_cut(const fs::path& data_dir, const std::vector<Entry>& entries,
                                        std::string_view project_id, std::string_view units_job, const Json& paper,
                                        const FileCheck& file_check) {
  if (auto bad = editor_multicam::check_project(project_id)) return core::Err{ours(*bad)};
  // The form check comes before the id becomes part of a path: 32 characters from 0-9 and a-f
  // cannot hold a slash or a dot.
  if (!editor_multicam::valid_token(units_job))
    return no("bad_token", "units_job", "units_job is not a job this computer started");
  const auto no_units = [] {
    return no("no_units", "units_job", "units_job is not a finished unit table of this project; read the clips again");
  };
  const JobPaths units = editor_multicam::job_paths(data_dir, project_id, units_job);
  const Json record = editor_multicam::read_job_record(data_dir, project_id, units_job).value_or(Json(nullptr));
  const auto text_is = [&](std::string_view key, std::string_view want) {
    const Json* m = member(record, key);
    return m && m->is_string() && m->get_ref<const std::string&>() == want;
  };
  // The record has to name this very id as a finished units job. The id of a cut, a join, or a
  // units job that is still running or has failed ends in the no_units refusal.
  const bool finished = text_is("kind", "units") && text_is("state", "done") && text_is("job_id", units_job);
  // units_steps writes pile.json last, after it has seen units.json and read the summary, so a job
  // that broke off earlier does not have one.
  auto pile_text = core::read_regular_file(units.dir / "pile.json", MAX_DOC_BYTES);
  auto pile = pile_text ? core::parse_json(*pile_text) : core::Result<Json>(core::err("unreadable"));
  if (!finished || !editor_multicam::stat(units.dir / "units.json") ||
      !editor_multicam::stat(units.dir / "program.json") || !pile)
    return no_units();
  CutPlan plan;
  plan.project_id = std::string(project_id);
  plan.units_dir = units.dir;
  const Json* clips = member(*pile, "clips");
  // A units job lists at most MAX_CLIPS clips; a longer pile is none of ours.
  if (clips && clips->is_array() && clips->size() > MAX_CLIPS) return no_units();
  if (clips && clips->is_array()) {
    // The clips are checked again, as a file may have moved or changed since the units were
    // listed. A row without a text token is looked up with an empty one.
    for (std::size_t i = 0; i < clips->size(); ++i) {
      const Json* token = member((*clips)[i], "token");
      const std::string t = token && token->is_string() ? token->get<std::string>() : "";
      auto entry = check_clip(entries, t, fmt::format("clips[{}]", i), file_check);
      if (!entry) return core::Err{entry.error()};
      plan.clips.push_back(std::move(*entry));
    }
  }
  // Catches a pile whose clips are missing, not a list, or an empty list, so the steps after this
  // have at least one clip.
  if (plan.clips.empty()) return no_units();
  // Deeper than any document of ours can be measured or copied safely.
  if (!paper.is_object() || core::nests_deeper_than(paper, core::MAX_JSON_DEPTH))
    return no("bad_param", "paper", "paper is not a paper edit (one JSON object)");
  // The size is measured on the compact form because cut_steps writes that same form to
  // paper.json.
  if (core::dump_compact(paper).size() > MAX_PAPER_BYTES)
    return no("too_big", "paper", fmt::format("paper is over {} KB", MAX_PAPER_BYTES / 1024));
  plan.paper = paper;
  plan.total_ms = total_length(plan.clips);
  plan.canvas = editor_multicam::canvas_for(plan.clips);
  return plan;
}

// Reuses plan_units for the clip checks and adds two rules of its own: at least two clips, and a
// known length for each. The count is tested first because plan_units would accept a single clip.
core::Result<JoinPlan, Refusal> plan_join(const std::vector<Entry>& entries, std::string_view project_id,
                                          const std::vector<std::string>& tokens, const FileCheck& file_check) {
  if (auto bad = editor_multicam::check_project(project_id)) return core::Err{ours(*bad)};
  if (tokens.size() < 2)
    return no("too_few_clips", "clips", fmt::format("nothing to join: a join needs at least {} clips", 2));
  auto units = plan_units(entries, project_id, tokens, file_check);
  if (!units) return core::Err{units.error()};
  for (std::size_t i = 0; i < units->clips.size(); ++i) {
    // A join plays clips from start to end, so a missing or zero length cannot be used. The
    // running total would hide it, since total_length counts an unknown length as 0.
    const auto d = facts_u64(units->clips[i], "duration_ms");
    if (!d || *d == 0) {
      const std::string field = fmt::format("clips[{}]", i);
      return no("no_length", field,
                fmt::format("{} has no known length, so it cannot be joined whole; pick it again", field));
    }
  }
  JoinPlan plan;
  plan.project_id = std::string(project_id);
  plan.canvas = editor_multicam::canvas_for(units->clips);
  plan.total_ms = units->total_ms;
  // The clips are moved out last, after canvas_for has read them.
  plan.clips = std::move(units->clips);
  return plan;
}

// Pairs the paths that may turn up in script output with what the page may see instead. A clip's
// link and its picked path both become its id, so "/x/b.mp4" as the second clip shows as "C2". The
// order here is free, as scrub tries longer paths first: a link is replaced before the links
// folder that holds it.
std::vector<KnownFile> known_paths(const fs::path& data_dir, std::string_view project_id, const fs::path& job_dir,
                                   const std::vector<Entry>& clips) {
  std::vector<KnownFile> known{
      {s(job_dir.string()), "the paper edit's folder"},
      {s((editor_multicam::multicam_dir(data_dir, project_id) / "links").string()), "a picked clip"}};
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const std::string id = fmt::format("C{}", i + 1);
    known.emplace_back(s(editor_multicam::link_path(data_dir, project_id, clips[i]).string()), id);
    known.emplace_back(s(clips[i].path), id);
  }
  return known;
}

// Arguments of the units script. In units_steps the facts script is given facts.json and
// program.json as its output paths first, so it must have run before this; units.json and
// summary.txt are what units_steps looks for afterwards.
std::vector<std::string> build_args(const fs::path& sidecar_dir, const fs::path& job_dir) {
  return {s((sidecar_dir / "paper_edit.mjs").string()), "--facts", s((job_dir / "facts.json").string()), "--doc",
          s((job_dir / "program.json").string()),       "--units", s((job_dir / "units.json").string()), "--summary",
          s((job_dir / "summary.txt").string())};
}

// ---- the job folder ----

namespace {

// The job's folder below the data folder, never through a link; made (0700, like its tmp) when asked.
core::DirFd open_job_dir(const fs::path& data_dir, std::string_view project_id, std::string_view job_id, bool create) {
  // Goes down one open folder at a time and makes the last steps relative to a descriptor, so
  // swapping a parent's path in between does not lead elsewhere. An empty DirFd means failure.
  core::DirFd data = core::open_dir(data_dir);
  if (!data) return data;
  core::DirFd jobs = core::open_dir_below(data.get(), editor_multicam::multicam_rel(project_id) / "jobs", create);
  if (!jobs) return jobs;
  const std::string name(job_id);
  // A folder that already exists is fine, since the open below still has to succeed on whatever
  // stands there.
  if (create && ::mkdirat(jobs.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return core::DirFd{};
  return core::open_dir_below(jobs.get(), name);
}

// Makes the job folder and its tmp, or fails without telling which step went wrong; run_job then
// ends the job with "save_failed" before any script runs.
bool make_private_dirs(const fs::path& data_dir, std::string_view project_id, std::string_view job_id) {
  if (!cache::ensure_dir(data_dir)) return false;
  core::DirFd job = open_job_dir(data_dir, project_id, job_id, true);
  // The mode given to mkdirat is narrowed by the umask and does not touch a folder that already
  // exists, so fchmod sets 0700 outright.
  if (!job || ::fchmod(job.get(), 0700) != 0) return false;
  if (::mkdirat(job.get(), "tmp", 0700) != 0 && errno != EEXIST) return false;
  core::DirFd tmp = core::open_dir_below(job.get(), "tmp");
  return tmp && ::fchmod(tmp.get(), 0700) == 0;
}

// Every entry of the job folder but job.json (or only tmp), never through a link.
void clear_job_dir(const fs::path& data_dir, std::string_view project_id, std::string_view job_id, bool only_tmp) {
  // A folder that cannot be opened leaves nothing to clear, so this returns quietly. Nothing
  // reports a failed removal either; clearing does not change how the job ended.
  core::DirFd job = open_job_dir(data_dir, project_id, job_id, false);
  if (!job) return;
  if (only_tmp) {
    cache::remove_at(job.get(), "tmp");
    return;
  }
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given and closedir closes it. Listing on a duplicate
  // keeps the job's own descriptor open for the removals below.
  const int listing = ::dup(job.get());
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!d) {
    // When fdopendir fails it has not taken the descriptor over, so it is closed here.
    if (listing >= 0) ::close(listing);
    return;
  }
  // Names are collected first and removed after the listing is closed, because removing entries
  // during readdir leaves it open what the rest of the listing shows.
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name != "." && name != ".." && name != "job.json") names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) cache::remove_at(job.get(), name.c_str());
}

// An extra key replaces one of the same name in the result, so job_id, step and timings_s from
// run_job win over anything the steps put there. A result that is not an object counts as empty.
Json with_keys(const Json& result, std::map<std::string, Json> extra) {
  std::map<std::string, Json> all;
  if (result.is_object())
    for (auto it = result.begin(); it != result.end(); ++it) all[it.key()] = it.value();
  for (auto& [k, v] : extra) all[k] = std::move(v);
  return sorted(std::move(all));
}

void emit(const Runtime& rt, const Json& event) {
  if (rt.emit) rt.emit(event);
}

}  // namespace

// The short word used as "step" in events and results. Any kind other than the two tested,
// "paper_cut" among them, is a "cut".
std::string_view family_word(std::string_view kind) {
  if (kind == "paper_join") return "join";
  if (kind == "units") return "units";
  return "cut";
}

// Carries one job from its start event to its end, on the thread that start_kind chose. Failures
// on the way become an Ended pair of state and result instead of leaving early, so clean-up, the
// job record and the end event are reached in those cases too. The returned pair is what
// start_kind passes on to finish.
Ended run_job(const Runtime& rt, std::string_view project_id, std::string_view kind, std::string_view job_id,
              const JobCtl& ctl, std::chrono::milliseconds time_limit, const Steps& steps) {
  (void)ctl;
  const auto t0 = Clock::now();
  const JobPaths paths = editor_multicam::job_paths(rt.data_dir, project_id, job_id);
  const std::string family(family_word(kind));
  emit(rt, sorted({{"job_id", std::string(job_id)}, {"phase", "start"}, {"stage", "paper-edit"}, {"step", family}}));
  // Pruning comes before this job's folder is made, so the new folder is not there to be counted.
  // Units jobs have a rule of their own.
  editor_multicam::prune_by(rt.data_dir, project_id,
                            kind == "units" ? editor_multicam::prune_units(2) : editor_multicam::prune_jobs(3, 2));
  Ended end;
  if (!make_private_dirs(rt.data_dir, project_id, job_id)) {
    end = failed("save_failed", PREPARE_FAILED);
  } else {
    StepsAnswer answer;
    try {
      // The time limit runs from here, not from t0, so pruning and making folders do not use it
      // up. All scripts of the job share this one deadline.
      answer = steps(paths, editor_multicam::deadline_after(Clock::now(), time_limit));
    } catch (const std::exception& e) {
      // An exception from the steps ends as an ordinary failure, so the clean-up below still runs.
      // Its text goes to the log, scrubbed, and the page gets a fixed sentence.
      std::fprintf(stderr, "[paper-edit] the job stopped: %s\n", editor_multicam::scrub(e.what(), {}).c_str());
      answer = failed("engine_failed", "The paper edit engine stopped without an answer.");
    }
    if (auto* done = std::get_if<Json>(&answer)) {
      // A units result names its own job, which is the id that a later cut has to send as
      // units_job.
      end = {"done", kind == "units" ? with_keys(*done, {{"units_job", std::string(job_id)}}) : std::move(*done)};
    } else {
      end = std::move(std::get<Ended>(answer));
    }
  }
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // Rounds to tenths of a second: 12,345 ms become 123.45, then 123, then 12.3 s.
  const double wall = std::round(static_cast<double>(wall_ms) / 100.0) / 10.0;
  end.second =
      with_keys(end.second, {{"job_id", std::string(job_id)}, {"step", family}, {"timings_s", Json{{"wall", wall}}}});
  clear_job_dir(rt.data_dir, project_id, job_id, true);
  // A job that did not finish keeps nothing but job.json. Its registry entries go as well, or they
  // would point to files that have just been removed. This comes before the record is written and
  // the end event sent, so whoever acts on those finds the folder already cleared.
  if (end.first != "done") {
    clear_job_dir(rt.data_dir, project_id, job_id, false);
    const std::string id(job_id);
    (void)editor_multicam::with_registry(rt.data_dir, project_id, [&](std::vector<Entry>& entries) {
      std::erase_if(entries, [&](const Entry& e) { return e.job_id == id; });
      return Json(nullptr);
    });
  }
  (void)editor_multicam::write_job_record(rt.data_dir, project_id, job_id, kind, end.first, end.second);
  emit(rt, sorted({{"job_id", std::string(job_id)},
                   {"ok", end.first == "done"},
                   {"phase", end.first},
                   {"stage", "paper-edit"},
                   {"wall_ms", wall_ms}}));
  return end;
}

// ---- the steps ----

namespace {

// Each clip's link, its clips.json row and the source map; none when a link cannot be made.
std::optional<std::pair<Json, std::vector<std::string>>> link_clips(const fs::path& data_dir,
                                                                    std::string_view project_id,
                                                                    const std::vector<Entry>& clips) {
  // Rows, links and clips share one order, and source_map and the describe step rely on it. The
  // scripts get the link as the clip's path, not the place it was picked from. An unknown length
  // or frame rate is written as null.
  Json rows = Json::array();
  std::vector<std::string> links;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    auto link = editor_multicam::ensure_link(data_dir, project_id, clips[i]);
    if (!link) return std::nullopt;
    const Json* d = member(clips[i].facts, "duration_ms");
    const Json* fps = member(clips[i].facts, "fps");
    links.push_back(s(link->string()));
    rows.push_back(sorted({{"duration_ms", d ? *d : Json(nullptr)},
                           {"fps", fps ? *fps : Json(nullptr)},
                           {"has_audio", facts_true(clips[i], "has_audio")},
                           {"id", fmt::format("C{}", i + 1)},
                           {"path", links.back()},
                           {"token", clips[i].token}}));
  }
  return std::pair{std::move(rows), std::move(links)};
}

// Leads from a link's path back to the picked file, paired by position. The shorter list ends the
// walk, so uneven lists do not read past an end.
std::map<std::string, std::string> source_map(const std::vector<Entry>& clips, const std::vector<std::string>& links) {
  std::map<std::string, std::string> m;
  for (std::size_t i = 0; i < clips.size() && i < links.size(); ++i) m[links[i]] = clips[i].path;
  return m;
}

// Wraps one script run for this feature. The deadline is a point in time and not a span, so a slow
// first script leaves less for the next.
editor_multicam::RunOutcome run_script(const Runtime& rt, std::vector<std::string> args, const JobPaths& paths,
                                       std::string_view job_id, std::string_view step, const JobCtl& ctl,
                                       Clock::time_point deadline) {
  editor_multicam::ChildSpec spec{rt.node,           std::move(args), paths.tmp, std::string(job_id),
                                  std::string(step), "paper-edit"};
  return editor_multicam::run_child_as(rt, spec, ctl, deadline);
}

// Takes a real JSON true and nothing else: an answer of 1 or "true" counts as a failure.
bool is_true(const Json& answer, std::string_view key) {
  const Json* m = member(answer, key);
  return m && m->is_boolean() && m->get<bool>();
}

// Prefers the script's own error text and falls back to the given words when there is none. Either
// way the text is scrubbed and loses its last full stop, ready for the callers' sentences.
std::string error_or(const Json& answer, std::string_view otherwise, const std::vector<KnownFile>& known) {
  const Json* e = member(answer, "error");
  return reason_text(e && e->is_string() ? e->get_ref<const std::string&>() : otherwise, known);
}

// Text that is too large, unreadable or not valid UTF-8 gives none, so what comes out can go into
// a JSON result.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = core::read_regular_file(path, MAX_DOC_BYTES);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Three stages under one deadline: a script gathers the clips' facts, describe_step works on them,
// and a second script lists the units. A stage that ends badly returns its Ended at once and
// leaves the clearing of the folder to run_job.
StepsAnswer units_steps(const Runtime& rt, const UnitsPlan& plan, std::string_view job_id, const JobCtl& ctl,
                        const JobPaths& paths, Clock::time_point deadline) {
  const auto known = known_paths(rt.data_dir, plan.project_id, paths.dir, plan.clips);
  auto linked = link_clips(rt.data_dir, plan.project_id, plan.clips);
  if (!linked) return failed("save_failed", PREPARE_FAILED);
  const fs::path clips_json = paths.dir / "clips.json";
  const fs::path facts_json = paths.dir / "facts.json";
  if (!job_write(clips_json, core::dump_compact(linked->first))) return failed("save_failed", PREPARE_FAILED);

  auto ran = run_script(rt,
                        {s((rt.sidecar_dir / "pile_facts.mjs").string()), "--in", s(clips_json.string()), "--facts",
                         s(facts_json.string()), "--doc", s(paths.program_json.string())},
                        paths, job_id, "facts", ctl, deadline);
  if (auto stop = editor_paper_edit::stopped(ran)) return *stop;
  const auto& facts_run = std::get<editor_multicam::Ran>(ran);
  // The answer is taken from the last marked piece of the output, so other text the script prints
  // does not matter. No such piece gives null, which is then handled as a failure.
  const Json facts_answer =
      editor_multicam::last_marked(facts_run.stdout_text, "__PILE_FACTS__").value_or(Json(nullptr));
  if (!is_true(facts_answer, "ok")) {
    // The last lines of the error output go to the log; the sentence for the page is built from
    // the answer's error instead.
    std::fprintf(stderr, "[paper-edit] facts: %s\n",
                 editor_multicam::scrub(native_events::tail(facts_run.stderr_text, 3), known).c_str());
    return failed("engine_failed", fmt::format("The clips could not be read: {}.",
                                               error_or(facts_answer, "it stopped without an answer", known)));
  }
  auto facts_text = core::read_regular_file(facts_json, MAX_DOC_BYTES);
  auto facts = facts_text ? core::parse_json(*facts_text) : core::Result<Json>(core::err("unreadable"));
  if (!facts || !facts->is_object()) return failed("engine_failed", "The clips' facts could not be read back.");

  // Holds pointers to the runtime, the plan and the list of links, all of which live until this
  // function returns. The describe object must not outlive it. Without a spine in the plan the
  // real one is used.
  DescribeRun describe{&rt,
                       &plan.sight,
                       plan.spine ? plan.spine : real_spine(),
                       std::string(job_id),
                       ctl,
                       deadline,
                       &plan.clips,
                       &linked->second,
                       facts_json};
  auto described = describe_step(describe, *facts);
  if (auto* end = std::get_if<Ended>(&described)) return std::move(*end);
  const auto& outcomes = std::get<std::vector<Described>>(described);

  // This overwrites the outcome that facts_run refers to, so facts_run must not be read from here
  // on. facts_answer is a value of its own and is still used for the result.
  ran = run_script(rt, build_args(rt.sidecar_dir, paths.dir), paths, job_id, "units", ctl, deadline);
  if (auto stop = editor_paper_edit::stopped(ran)) return *stop;
  const Json units_answer =
      editor_multicam::last_marked(std::get<editor_multicam::Ran>(ran).stdout_text, "__PAPER_EDIT__")
          .value_or(Json(nullptr));
  const auto summary = read_text(paths.dir / "summary.txt");
  // The script's word alone is not enough: the table must be on disk and the summary readable,
  // because a later cut depends on the first and the result on the second.
  if (is_true(units_answer, "ok") && editor_multicam::stat(paths.dir / "units.json") && summary) {
    // Keeps the ids with their tokens, so plan_cut can find the same clips again in the same
    // order. It is written after the checks above, which makes it the sign of a complete units
    // job.
    Json pile_clips = Json::array();
    for (std::size_t i = 0; i < plan.clips.size(); ++i)
      pile_clips.push_back(sorted({{"id", fmt::format("C{}", i + 1)}, {"token", plan.clips[i].token}}));
    if (!job_write(paths.dir / "pile.json", core::dump_compact(Json{{"clips", std::move(pile_clips)}})))
      return failed("save_failed", PREPARE_FAILED);
    std::vector<std::optional<std::string>> whys;
    for (const auto& d : outcomes) whys.push_back(d.why);
    // Scrubbing comes first, while the text is still the script's own. What the two calls below
    // add is therefore not run through the path pattern.
    std::string text = editor_multicam::scrub(*summary, known);
    text = with_undescribed(text, whys, describer_how(plan.describer));
    text = with_names(text, plan.clips);
    return units_result(plan.clips, plan.describer, facts_answer, units_answer, outcomes, text);
  }
  return failed("engine_failed", fmt::format("The moments could not be listed: {}.",
                                             error_or(units_answer, "it stopped without an answer", known)));
}

// Copies the unit table and program into this job's folder, adds the paper, lets a script turn
// them into cut.json and renders that. The three endings are a finished cut, a refused paper and a
// failed engine.
StepsAnswer cut_steps(const Runtime& rt, const CutPlan& plan, std::string_view job_id, const JobCtl& ctl,
                      const JobPaths& paths, Clock::time_point deadline) {
  const auto known = known_paths(rt.data_dir, plan.project_id, paths.dir, plan.clips);
  // Working on copies means the script does not need the units job's folder once these are made. A
  // missing or oversized file counts as a failed copy.
  const auto copy = [&](const char* name) {
    auto bytes = core::read_regular_file(plan.units_dir / name, MAX_DOC_BYTES);
    return bytes && job_write(paths.dir / name, *bytes);
  };
  if (!copy("units.json") || !copy("program.json") ||
      !job_write(paths.dir / "paper.json", core::dump_compact(plan.paper)))
    return failed("save_failed", PREPARE_FAILED);
  auto linked = link_clips(rt.data_dir, plan.project_id, plan.clips);
  if (!linked) return failed("save_failed", PREPARE_FAILED);

  auto ran =
      run_script(rt,
                 {s((rt.sidecar_dir / "paper_edit.mjs").string()), "--doc", s(paths.program_json.string()), "--units",
                  s((paths.dir / "units.json").string()), "--paper", s((paths.dir / "paper.json").string()), "--out",
                  s((paths.dir / "cut.json").string()), "--done", s((paths.dir / "done.json").string())},
                 paths, job_id, "assemble", ctl, deadline);
  if (auto stop = editor_paper_edit::stopped(ran)) return *stop;
  const Json answer = editor_multicam::last_marked(std::get<editor_multicam::Ran>(ran).stdout_text, "__PAPER_EDIT__")
                          .value_or(Json(nullptr));
  if (is_true(answer, "ok")) {
    // The fields are filled by position, so their order must follow RenderJob's declaration. The
    // last one is the name of the finished file.
    RenderJob job{&rt,
                  rt.data_dir,
                  plan.project_id,
                  std::string(job_id),
                  ctl,
                  paths.dir,
                  deadline,
                  plan.canvas,
                  source_map(plan.clips, linked->second),
                  known,
                  "Paper edit cut.mp4"};
    auto made = render_and_register(job);
    if (auto* end = std::get_if<Ended>(&made)) return std::move(*end);
    // Job folders are named after their ids, so the last part of the units folder's path gives the
    // id of the units job.
    return cut_result(s(plan.units_dir.filename().string()), plan.canvas, answer, known, std::get<Made>(made));
  }
  // A refusal means the script ran properly and turned the paper down, so it gets an ending of its
  // own and not "engine_failed".
  if (const Json* refused = member(answer, "refused"); refused && refused->is_string())
    return paper_refusal(answer, known);
  return failed("engine_failed",
                fmt::format("The paper edit stopped: {}.", error_or(answer, "no reason given", known)));
}

// Needs neither a unit table nor the describer: the facts script, called with --join, is given
// cut.json as its output, and from there the path is the same as for a cut. Its answer carries the
// facts script's mark, not that of paper_edit.mjs.
StepsAnswer join_steps(const Runtime& rt, const JoinPlan& plan, std::string_view job_id, const JobCtl& ctl,
                       const JobPaths& paths, Clock::time_point deadline) {
  const auto known = known_paths(rt.data_dir, plan.project_id, paths.dir, plan.clips);
  auto linked = link_clips(rt.data_dir, plan.project_id, plan.clips);
  const fs::path clips_json = paths.dir / "clips.json";
  const fs::path cut_json = paths.dir / "cut.json";
  if (!linked || !job_write(clips_json, core::dump_compact(linked->first)))
    return failed("save_failed", PREPARE_FAILED);
  auto ran = run_script(
      rt,
      {s((rt.sidecar_dir / "pile_facts.mjs").string()), "--in", s(clips_json.string()), "--join", s(cut_json.string())},
      paths, job_id, "join", ctl, deadline);
  if (auto stop = editor_paper_edit::stopped(ran)) return *stop;
  const Json answer = editor_multicam::last_marked(std::get<editor_multicam::Ran>(ran).stdout_text, "__PILE_FACTS__")
                          .value_or(Json(nullptr));
  // An ok answer without cut.json on disk counts as a failure, since there would be nothing to
  // render.
  if (is_true(answer, "ok") && editor_multicam::stat(cut_json)) {
    RenderJob job{&rt,
                  rt.data_dir,
                  plan.project_id,
                  std::string(job_id),
                  ctl,
                  paths.dir,
                  deadline,
                  plan.canvas,
                  source_map(plan.clips, linked->second),
                  known,
                  "Joined clips.mp4"};
    auto made = render_and_register(job);
    if (auto* end = std::get_if<Ended>(&made)) return std::move(*end);
    return join_result(plan.clips.size(), plan.canvas, answer, known, std::get<Made>(made));
  }
  return failed("engine_failed", fmt::format("The clips could not be joined: {}.",
                                             error_or(answer, "it stopped without an answer", known)));
}

// ---- starting ----

namespace {

// A thread of the runtime's own: the quit cancels the jobs first, then waits (within its bound)
// for each to write its end.
bool spawn_thread(std::function<void()> body) {
  // The stop token is not handed to the body, so the work does not watch it; a job is stopped
  // through its JobCtl.
  return core::runtime().spawn_thread("paper-edit", [body = std::move(body)](std::stop_token) { body(); });
}

// Registers the job, starts its body and returns the id without waiting for the result. From
// begin_job on there is a running row, so both ways out have to reach finish: the body after
// run_job, or the branch for a failed start.
core::Result<std::string, Refusal> start_kind(
    const Runtime& rt, const std::string& project_id, std::string_view kind, std::chrono::milliseconds limit,
    std::function<StepsAnswer(const std::string&, const JobCtl&, const JobPaths&, Clock::time_point)> steps,
    const Spawn& spawn, std::string_view refusal) {
  auto begun = editor_multicam::begin_job(project_id, kind);
  if (!begun) return core::Err{ours(begun.error())};
  auto [job_id, ctl] = *begun;
  const std::string k(kind);
  // The body may outlive this call, so it takes its own copies of everything. The inner function
  // can borrow them by reference because run_job calls it before returning. An empty spawn means
  // spawn_thread.
  const bool started = (spawn ? spawn : Spawn(spawn_thread))([rt, project_id, k, job_id, ctl, limit, steps] {
    auto end = run_job(rt, project_id, k, job_id, ctl, limit, [&](const JobPaths& paths, Clock::time_point deadline) {
      return steps(job_id, ctl, paths, deadline);
    });
    // Called after run_job has returned, so the job's record and end event come before the row is
    // closed.
    editor_multicam::finish(job_id, end.first, std::move(end.second));
  });
  if (!started) {
    // Left running, the row would hold off every heavy job until the program quits.
    auto end = failed("engine_failed", "The paper edit could not be started on this computer.");
    editor_multicam::finish(job_id, end.first, std::move(end.second));
    return core::Err{refuse("engine_failed", std::nullopt, refusal)};
  }
  return job_id;
}

// A job of `kind` over its own plan, whose time limit is set here and which its steps share.
template <typename Plan, typename StepsOf>
core::Result<std::string, Refusal> start_planned(const Runtime& rt, Plan plan, std::chrono::milliseconds limit,
                                                 std::string_view kind, StepsOf steps_of, const Spawn& spawn,
                                                 std::string_view refusal) {
  plan.time_limit = limit;
  // Copied out now, because the plan is moved away on the next line.
  const std::string project = plan.project_id;
  // The steps travel in a std::function, which must be copyable. Through the shared pointer its
  // copies point to one constant plan, which lives as long as the last of them.
  auto shared = std::make_shared<const Plan>(std::move(plan));
  return start_kind(
      rt, project, kind, limit,
      [rt, shared, steps_of](const std::string& id, const JobCtl& ctl, const JobPaths& paths, Clock::time_point d) {
        return steps_of(rt, *shared, id, ctl, paths, d);
      },
      spawn, refusal);
}

}  // namespace

core::Result<std::string, Refusal> start_units(const Runtime& rt, UnitsPlan plan, const Spawn& spawn) {
  const auto limit = units_time_limit(plan.total_ms);
  return start_planned(rt, std::move(plan), limit, "units", &units_steps, spawn, "the paper edit could not be started");
}

// The kind recorded for a cut is "paper_cut"; events and results show it as "cut" through
// family_word.
core::Result<std::string, Refusal> start_cut(const Runtime& rt, CutPlan plan, const Spawn& spawn) {
  const auto limit = cut_time_limit(plan.total_ms);
  return start_planned(rt, std::move(plan), limit, "paper_cut", &cut_steps, spawn,
                       "the paper edit could not be started");
}

// A join is rendered the same way as a cut, so it takes the cut's time limit.
core::Result<std::string, Refusal> start_join(const Runtime& rt, JoinPlan plan, const Spawn& spawn) {
  const auto limit = cut_time_limit(plan.total_ms);
  return start_planned(rt, std::move(plan), limit, "paper_join", &join_steps, spawn, "the join could not be started");
}

// ---- the commands ----

namespace {

// The immediate answer of all three commands: it says that the job was started, not that it worked
// out.
Json running(const std::string& job_id) { return sorted({{"job_id", job_id}, {"ok", true}, {"state", "running"}}); }

// The command's body: the gate, the runtime, then `rest`; anything thrown becomes `refusal`.
template <typename Rest>
core::Result<Json, Refusal> command(platform::Webshell& shell, const core::Caller& caller, std::string_view refusal,
                                    Rest rest) {
  // Covers the gate, the planning and the start, but not the job itself, whose exceptions run_job
  // handles on its own thread. The text of an exception caught here is dropped in favour of the
  // command's fixed sentence.
  try {
    auto data = editor_multicam::allowed_data_dir(caller);
    if (!data) return core::Err{ours(data.error())};
    auto rt = editor_multicam::runtime_for(shell, *data);
    if (!rt) return core::Err{ours(rt.error())};
    core::Result<std::string, Refusal> started = rest(*data, *rt);
    if (!started) return core::Err{started.error()};
    return running(*started);
  } catch (const std::exception&) {
    return core::Err{refuse("engine_failed", std::nullopt, refusal)};
  }
}

}  // namespace

core::Result<Json, Refusal> editor_paper_edit_units(platform::Webshell& shell, const core::Caller& caller,
                                                    const std::string& project_id,
                                                    const std::vector<std::string>& clips) {
  return command(shell, caller, "the paper edit could not be started",
                 [&](const fs::path& data, const Runtime& rt) -> core::Result<std::string, Refusal> {
                   // The describer is settled before the registry is read.
                   auto sight = app_sight();
                   const auto [state, bytes] = local_model::vision_here();
                   Json record = settled_describer(sight, describer_of(state, bytes));
                   auto entries = editor_multicam::read_registry(data, project_id);
                   if (!entries) return core::Err{ours(entries.error())};
                   auto plan = plan_units(*entries, project_id, clips, editor_multicam::stat);
                   if (!plan) return core::Err{plan.error()};
                   // plan_units fills in the clips and their total length; the describer's parts
                   // are added here, once the plan has held, and units_steps reads them from it.
                   plan->sight = std::move(sight);
                   plan->describer = std::move(record);
                   return start_units(rt, std::move(*plan));
                 });
}

core::Result<Json, Refusal> editor_paper_edit_cut(platform::Webshell& shell, const core::Caller& caller,
                                                  const std::string& project_id, const std::string& units_job,
                                                  const Json& paper) {
  return command(shell, caller, "the paper edit could not be started",
                 [&](const fs::path& data, const Runtime& rt) -> core::Result<std::string, Refusal> {
                   // The registry is read anew for each command, so the plan is checked against
                   // the entries as they stand now, and the files against the disk through
                   // editor_multicam::stat.
                   auto entries = editor_multicam::read_registry(data, project_id);
                   if (!entries) return core::Err{ours(entries.error())};
                   auto plan = plan_cut(data, *entries, project_id, units_job, paper, editor_multicam::stat);
                   if (!plan) return core::Err{plan.error()};
                   return start_cut(rt, std::move(*plan));
                 });
}

core::Result<Json, Refusal> editor_paper_edit_join(platform::Webshell& shell, const core::Caller& caller,
                                                   const std::string& project_id,
                                                   const std::vector<std::string>& clips) {
  return command(shell, caller, "the join could not be started",
                 [&](const fs::path& data, const Runtime& rt) -> core::Result<std::string, Refusal> {
                   auto entries = editor_multicam::read_registry(data, project_id);
                   if (!entries) return core::Err{ours(entries.error())};
                   // A refusal at this point costs nothing to undo: no job has been registered and
                   // no folder made until start_join.
                   auto plan = plan_join(*entries, project_id, clips, editor_multicam::stat);
                   if (!plan) return core::Err{plan.error()};
                   return start_join(rt, std::move(*plan));
                 });
}

}  // namespace marlow::editor_paper_edit
