/*
 * Carries a multi-camera cut from the page's request to its recorded end. cut_command checks the
 * caller, builds the runtime and makes the plan on the calling thread; start_job then takes a row
 * in the job table and hands run_job to a thread of its own. run_job wraps run_steps, which goes
 * from links through the engine, the edit document and the render to registered outputs, later
 * steps reading what earlier ones left in the job folder. The child runs share one deadline and
 * one cancel flag. After the steps, run_job cleans up, writes the record and emits the closing
 * event, and finish closes the row.
 */
#include "jobs/cut_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "jobs/cut_result.hpp"
#include "jobs/cut_steps.hpp"
#include "platform/webshell.hpp"
#include "runtime/native_events.hpp"

namespace marlow::editor_multicam {

using core::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view LOG_TARGET = "marlow::editor_multicam";
constexpr const char* PREPARE_FAILED = "The cut could not be prepared on this computer.";

// A path may hold bytes that are not valid UTF-8, which JSON text cannot carry, so paths are
// repaired before they go into arguments, maps or answers.
std::string text_of(const fs::path& p) { return core::to_valid_utf8(p.string()); }

// Every "." at the end of a reason goes, so that the sentence ends in exactly one.
std::string trimmed(std::string reason) {
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  // "disk full.." comes back as "disk full", and the caller's format adds the one full stop.
  return reason;
}

// Null both for a missing member and for one that is not a string, so a caller holding a pointer
// may take the string without a further check.
const Json* text_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? m : nullptr;
}

// Strict on purpose of the answers it reads: 1 or "true" in place of a boolean counts as false.
bool is_true(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_boolean() && m->get<bool>();
}

// The job's folder below the data folder, never through a link; with `create` the job folder and
// its tmp are made private to this user (the children's scratch lies in tmp).
core::DirFd open_job(const fs::path& data_dir, std::string_view project_id, std::string_view job_id, bool create) {
  // An empty descriptor stands for failure throughout, and callers test for it. Without `create`
  // nothing is made, so a folder that has vanished is reported and not replaced.
  if (create && !cache::ensure_dir(data_dir)) return core::DirFd{};
  core::DirFd data = cache::open_dir(data_dir);
  if (!data) return data;
  core::DirFd jobs = core::open_dir_below(data.get(), multicam_rel(project_id) / "jobs", create);
  if (!jobs) return jobs;
  const std::string name(job_id);
  if (create && ::mkdirat(jobs.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return core::DirFd{};
  // The mkdirat above accepts a name that already exists, whatever it is; O_DIRECTORY and
  // O_NOFOLLOW here refuse a file or a link standing in the folder's place.
  core::DirFd job(::openat(jobs.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!job || !create) return job;
  // The mode given to mkdirat is narrowed by the umask and has no effect on a folder that was
  // already there, so it is set again on the open descriptor.
  if (::fchmod(job.get(), 0700) != 0) return core::DirFd{};
  if (::mkdirat(job.get(), "tmp", 0700) != 0 && errno != EEXIST) return core::DirFd{};
  core::DirFd tmp(::openat(job.get(), "tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tmp || ::fchmod(tmp.get(), 0700) != 0) return core::DirFd{};
  return job;
}

bool regular_file(const fs::path& p) {
  struct stat st {};
  // lstat looks at the name itself, so a link to a regular file does not pass.
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Two known refusals get a code and a sentence of their own; everything else becomes
// "engine_failed" with the engine's scrubbed reason. The sync rows and the left-out list are added
// in each case, so the page can still show how the angles lined up.
JobEnd engine_refusal(const CutPlan& plan, const Json& answer, const std::vector<KnownFile>& known) {
  const Json* refused = text_member(answer, "refused");
  std::string code = "engine_failed";
  std::string sentence;
  if (refused && refused->get_ref<const std::string&>() == "invalid-edit") {
    code = "invalid_edit";
    sentence = "The engine made an edit that did not check out, so nothing was rendered.";
  } else if (refused && refused->get_ref<const std::string&>() == "not-synced") {
    code = "not_synced";
    sentence = "Fewer than two cameras lined up, so there is no multi-camera cut to make.";
  } else {
    const Json* error = text_member(answer, "error");
    const std::string reason = error ? error->get<std::string>() : "no reason given";
    sentence = fmt::format("The multi-camera cut stopped: {}.", trimmed(scrub(reason, known)));
  }
  auto end = failed(code, sentence);
  AngleRows rows = sync_rows(plan, answer, known);
  end.second["sync"] = std::move(rows.sync);
  end.second["left_out"] = std::move(rows.left_out);
  return end;
}

// Takes the "error" text first, then the first entry of "problems" when it is a string, and a
// fixed phrase last, so the caller's sentence is never left without a reason.
std::string render_reason(const Json& answer) {
  if (const Json* error = text_member(answer, "error")) return error->get<std::string>();
  if (const Json* problems = member(answer, "problems");
      problems && problems->is_array() && !problems->empty() && problems->front().is_string())
    return problems->front().get<std::string>();
  return "the render printed no result";
}

// A file a child answer names: only inside the job folder, a regular file reached without links.
std::optional<fs::path> named_file(const Json& answer, std::string_view object, std::string_view key,
                                   const JobPaths& paths, bool needs_ok) {
  const Json* o = member(answer, object);
  // The premiere object is asked for with needs_ok and must say "ok": true itself; the interchange
  // object is taken without that.
  if (!o || !o->is_object() || (needs_ok && !is_true(*o, "ok"))) return std::nullopt;
  const Json* named = text_member(*o, key);
  if (!named) return std::nullopt;
  return job_file(paths.dir, named->get_ref<const std::string&>());
}

// A missing object or key becomes null, so the render facts carry the same keys whatever the
// render reported.
Json copied(const Json& value, std::string_view object, std::string_view key) {
  const Json* o = member(value, object);
  const Json* m = o ? member(*o, key) : nullptr;
  return m ? *m : Json(nullptr);
}

// Everything in the job folder but its record (and tmp, which goes anyway), never through a link.
void empty_job_folder(const fs::path& data_dir, const JobPaths& paths) {
  std::error_code ec;
  // The names are gathered before anything is removed, because it is unspecified whether a
  // directory iterator sees changes made to the folder during the walk.
  std::vector<fs::path> names;
  for (fs::directory_iterator it(paths.dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "job.json") names.push_back(it->path());
    // Ends the listing once 100,001 names are held, which bounds the work on an overfull folder.
    if (names.size() > 100'000) break;
  }
  for (const auto& p : names) cache::remove_below(data_dir, p);
}

// Failures to emit are swallowed: run_job emits its start and end events outside its try block,
// and a throw there would leave the thread before finish closes the row.
void emit(const Runtime& rt, const Json& event) {
  if (!rt.emit) return;
  try {
    rt.emit(event);
  } catch (...) {
  }
}

}  // namespace

JobEnd run_steps(const Runtime& rt, const CutPlan& plan, std::string_view job_id, const JobCtl& ctl,
                 const JobPaths& paths, Clock::time_point deadline, const UploadLimits& limits) {
  // 1. The job folder and its scratch.
  if (!open_job(rt.data_dir, plan.project_id, job_id, true)) return failed("save_failed", PREPARE_FAILED);

  // 2, 3. Known files and links, cameras first.
  std::vector<KnownFile> known{{text_of(paths.dir), "the cut's folder"},
                               {text_of(multicam_dir(rt.data_dir, plan.project_id) / "links"), "a picked file"}};
  // From link path to picked path. The engine is given the links, and step 5 uses this map to turn
  // the sources in its edit back into the picked files.
  std::map<std::string, std::string> link_map;
  std::vector<std::string> camera_links, mic_links;
  // Returns nothing when all entries are linked and the job's end at the first that is not; links
  // keeps the order of the entries.
  const auto link_all = [&](const std::vector<Entry>& entries, std::string_view role,
                            std::vector<std::string>& links) -> std::optional<JobEnd> {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto link = ensure_link(rt.data_dir, plan.project_id, entries[i]);
      if (!link) return failed(link.error().code, PREPARE_FAILED);
      const std::string name = fmt::format("{} {}", role, i + 1);
      const std::string link_text = text_of(*link);
      const std::string picked = core::to_valid_utf8(entries[i].path);
      // Link and picked path are both recorded under one name, counted from one: the first
      // camera's two paths are both "camera 1".
      known.emplace_back(link_text, name);
      known.emplace_back(picked, name);
      link_map[link_text] = picked;
      links.push_back(link_text);
    }
    return std::nullopt;
  };
  if (auto stop = link_all(plan.cameras, "camera", camera_links)) return *stop;
  if (auto stop = link_all(plan.mics, "mic", mic_links)) return *stop;

  // Each child gets the same scratch folder, cancel flag and deadline, so time spent by the engine
  // is no longer there for the render.
  const auto run = [&](std::string program, std::vector<std::string> args, std::string step) {
    return run_child_as(rt,
                        ChildSpec{std::move(program), std::move(args), paths.tmp, std::string(job_id), std::move(step),
                                  std::string(CUT_STAGE)},
                        ctl, deadline);
  };

  // 4. The engine.
  const RunOutcome edit_run = run(rt.node, edit_args(plan, rt.sidecar_dir, paths, camera_links, mic_links), "edit");
  // This check has to come before the get below, which throws for any outcome but Ran. The same
  // pair follows the later runs.
  if (auto stop = stopped(edit_run)) return *stop;
  const Ran& edit_ran = std::get<Ran>(edit_run);
  // The answer line decides and the exit code is not consulted, so an engine that refuses and
  // exits with an error still has its refusal read.
  const std::optional<Json> edit = last_marked(edit_ran.stdout_text, EDIT_MARKER);
  if (!edit) {
    // The engine's own words go, scrubbed, to standard error; the page gets a fixed sentence.
    const std::string line = fmt::format("[multicam] edit printed no result: {}\n",
                                         scrub(native_events::tail(edit_ran.stderr_text, 3), known));
    std::fputs(line.c_str(), stderr);
    return failed("engine_failed", "The multi-camera engine stopped without an answer.");
  }
  if (!is_true(*edit, "ok")) return engine_refusal(plan, *edit, known);
  // A sync job ends with the engine's answer: nothing is rendered or registered, hence the null
  // render and the empty outputs.
  if (plan.mode == CutMode::Sync) return {"done", page_result(plan, *edit, Json(nullptr), Outputs{}, known)};

  // 5. The edit document, its sources pointed at the picked files themselves.
  {
    core::DirFd job = open_job(rt.data_dir, plan.project_id, job_id, false);
    // A missing folder, an unreadable file and broken JSON all travel on as failed results, so the
    // one test of document covers the three.
    auto text = job ? core::read_regular_file_at(job.get(), "program.json", MAX_EDIT_DOCUMENT_BYTES)
                    : core::Result<std::string>(core::err("the job folder is gone"));
    auto document = text ? core::parse_json(*text) : core::Result<Json>(core::err("unread"));
    if (!document) return failed("engine_failed", "The edit the engine wrote could not be read.");
    rewrite_sources(*document, link_map);
    // Written through the descriptor the text was read from, so both touch the same folder. It has
    // to be done before the render starts, which works from the job folder.
    if (!job || !cache::atomic_write_at(job.get(), paths.dir, "program.json", core::dump_compact(*document)))
      return failed("save_failed", "The edit could not be saved on this computer.");
  }

  // 6. The render.
  const RunOutcome render_run =
      run(rt.node, render_args(plan.canvas, rt.sidecar_dir, paths, regular_file(paths.captions_json)), "render");
  if (auto stop = stopped(render_run)) return *stop;
  // No answer line becomes null, which fails the "ok" test below and is reported as a render that
  // printed no result.
  const Json render = last_marked(std::get<Ran>(render_run).stdout_text, RENDER_MARKER).value_or(Json(nullptr));
  // The child's word is not enough: the movie must also be there as a regular file.
  if (!is_true(render, "ok") || !regular_file(paths.cut_mp4))
    return failed("render_failed", fmt::format("The cut was made but could not be rendered: {}.",
                                               trimmed(scrub(render_reason(render), known))));

  // 7. The interchange timeline: the render's own when it lies in the job folder, else made here.
  Outputs outputs;
  outputs.premiere = named_file(render, "premiere", "xml", paths, true);
  // A conversion that ran but gave no usable file only leaves the timeline empty and the cut goes
  // on; a cancel, a timeout or a child that could not start ends the whole job, although the movie
  // is already rendered.
  if (!outputs.premiere) {
    const RunOutcome xml_run = run(rt.node, premiere_args(plan.canvas, rt.sidecar_dir, paths), "premiere");
    if (auto stop = stopped(xml_run)) return *stop;
    const auto xml = last_marked(std::get<Ran>(xml_run).stdout_text, PREMIERE_MARKER);
    if (xml && is_true(*xml, "ok") && regular_file(paths.timeline_xml)) outputs.premiere = paths.timeline_xml;
  }

  // 8. Subtitles, under the same rule.
  outputs.srt = named_file(render, "interchange", "srt", paths, false);

  // 9. Verification, the upload copy, registration.
  if (auto stop = fit_for_upload(render, rt, paths, job_id, ctl, deadline, outputs, limits)) return *stop;
  // Reached only when the step above let the job go on, so a cut stopped there is never
  // registered.
  auto tokens = register_outputs(rt.data_dir, plan.project_id, job_id, outputs, rt.ffprobe);
  if (!tokens) return failed(tokens.error().code, "The finished cut could not be saved on this computer.");
  outputs.tokens = std::move(*tokens);

  // 10, 11.
  const Json* tightened = member(*edit, "tightened");
  // Comes from the engine's answer, not the render's, and is null when the engine reported none.
  outputs.tightened = tightened ? *tightened : Json(nullptr);
  outputs.render_facts = Json{{"captions_burned", copied(render, "render", "captions_burned")},
                              {"mix_out_lufs", copied(render, "mix", "out_lufs")}};
  return {"done", page_result(plan, *edit, render, outputs, known)};
}

JobEnd run_job(const Runtime& rt, const CutPlan& plan, std::string_view job_id, const JobCtl& ctl,
               const UploadLimits& limits) {
  const auto started = Clock::now();
  const JobPaths paths = job_paths(rt.data_dir, plan.project_id, job_id);
  const std::string kind(mode_word(plan.mode));
  // Counted from the job's start, so the pruning below also uses up some of the time limit.
  const auto deadline = deadline_after(started, time_limit(plan));
  emit(rt, Json{{"job_id", std::string(job_id)}, {"phase", "start"}, {"stage", CUT_STAGE}, {"step", kind}});
  // Done before run_steps makes this job's folder, so the new folder is not there yet while older
  // ones are pruned.
  if (plan.mode == CutMode::Cut) prune_by(rt.data_dir, plan.project_id, prune_jobs(3, 2));
  else prune_by(rt.data_dir, plan.project_id, prune_jobs(2, 3));

  JobEnd end;
  // An exception leaving here would end the thread body before finish, and the row would stay
  // running. Its text goes scrubbed to the log, while the result carries a fixed sentence.
  try {
    end = run_steps(rt, plan, job_id, ctl, paths, deadline, limits);
  } catch (const std::exception& e) {
    core::log(LOG_TARGET, core::Level::Error, "cut {} stopped: {}", job_id, scrub(e.what(), {}));
    end = failed("engine_failed", "The multi-camera cut stopped: an internal error.");
  }
  // These names refer into end itself, so what is added to result below is part of what the
  // function returns.
  auto& [state, result] = end;
  if (!result.is_object()) result = Json::object();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  result["job_id"] = std::string(job_id);
  result["mode"] = kind;
  // Timings already in the result are kept and only "wall" is set beside them, in seconds to one
  // decimal: 12.34 becomes 123.4, rounds to 123 and is stored as 12.3.
  if (!result.contains("timings_s") || !result["timings_s"].is_object()) result["timings_s"] = Json::object();
  result["timings_s"]["wall"] = std::round(seconds * 10.0) / 10.0;

  cache::remove_below(rt.data_dir, paths.tmp);
  // Only a job that ended "done" keeps its files. Any other end leaves the folder to the record
  // written next, in line with the sentences that say nothing was kept.
  if (state != "done") empty_job_folder(rt.data_dir, paths);
  (void)write_job_record(rt.data_dir, plan.project_id, job_id, kind, state, result);
  // Measured anew after the clean-up and the record, so it can be larger than the "wall" seconds
  // stored in the result.
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  emit(rt, Json{{"job_id", std::string(job_id)},
                {"ok", state == "done"},
                {"phase", state},
                {"stage", CUT_STAGE},
                {"wall_ms", wall_ms < 0 ? 0 : wall_ms}});
  core::log(LOG_TARGET, core::Level::Info, "{} {} ended {}", kind, job_id, state);
  return end;
}

bool job_thread(std::function<void()> body) {
  // The job ends through its cancel flag, which the quit sets before it waits for the threads.
  return core::runtime().spawn_thread("cut-job", [body = std::move(body)](std::stop_token) { body(); });
}

core::Result<std::string, Refusal> start_job(Runtime rt, CutPlan plan, const ThreadStarter& start,
                                             const UploadLimits& limits) {
  // The row is taken before any thread exists, so a refusal from the job table starts nothing.
  auto row = begin_job(plan.project_id, mode_word(plan.mode));
  if (!row) return core::Err{row.error()};
  const std::string job_id = row->first;
  // Everything is captured by value, the limits too although they came by reference, because this
  // function returns while the job is still running.
  const bool started = start([rt = std::move(rt), plan = std::move(plan), job_id, ctl = row->second, limits] {
    auto [state, result] = run_job(rt, plan, job_id, ctl, limits);
    // Last of all, so by the time the row shows the end state, the clean-up and the attempt to
    // write the record are over.
    finish(job_id, state, std::move(result));
  });
  if (!started) {
    // A row left running would refuse every heavy job until the program restarts.
    finish(job_id, "failed", failed("engine_failed", NOT_STARTED).second);
    return core::Err{refuse("engine_failed", std::nullopt, NOT_STARTED)};
  }
  return job_id;
}

core::Result<Json, Refusal> cut_command(const core::Caller& caller, const CutRequest& request,
                                        const RuntimeMaker& make_runtime, const ThreadStarter& start,
                                        const UploadLimits& limits) {
  // The caller is checked before the data folder is touched, and each later step needs the result
  // of the one before. Refusals up to and including the plan come back before a job row is taken.
  auto data_dir = allowed_data_dir(caller);
  if (!data_dir) return core::Err{data_dir.error()};
  try {
    auto rt = make_runtime(*data_dir);
    if (!rt) return core::Err{rt.error()};
    auto entries = read_registry(*data_dir, request.project_id);
    if (!entries) return core::Err{entries.error()};
    auto plan = plan_cut(*entries, request.project_id, request);
    if (!plan) return core::Err{plan.error()};
    auto job = start_job(std::move(*rt), std::move(*plan), start, limits);
    if (!job) return core::Err{job.error()};
    // The state is stated, not looked up: the job runs on its own thread and may already have
    // ended when the page reads this.
    return Json{{"job_id", *job}, {"ok", true}, {"state", std::string(STATE_RUNNING)}};
  } catch (const std::exception&) {
    // An exception from any of the steps above is answered as an ordinary refusal, without its
    // text.
    return core::Err{refuse("engine_failed", std::nullopt, NOT_STARTED)};
  }
}

core::Result<Json, Refusal> editor_multicam_cut(platform::Webshell& shell, const core::Caller& caller,
                                                const std::string& project_id, const std::vector<std::string>& cameras,
                                                const std::optional<std::vector<std::string>>& mics,
                                                const std::optional<Json>& mic_cameras, std::optional<bool> read_faces,
                                                std::optional<bool> read_presence,
                                                const std::optional<std::string>& wide_camera,
                                                const std::optional<std::string>& tighten,
                                                const std::optional<std::string>& mode) {
  CutRequest request;
  request.project_id = project_id;
  request.cameras = cameras;
  // Left-out mics become an empty list, left-out mic_cameras null and left-out flags false;
  // wide_camera, tighten and mode stay optional, so the planning can still tell absent from given.
  request.mics = mics.value_or(std::vector<std::string>{});
  request.mic_cameras = mic_cameras.value_or(Json(nullptr));
  request.read_faces = read_faces.value_or(false);
  request.read_presence = read_presence.value_or(false);
  request.wide_camera = wide_camera;
  request.tighten = tighten;
  request.mode = mode;
  // The runtime is made through a callback because its data folder is known only once cut_command
  // has accepted the caller.
  return cut_command(caller, request, [&shell](const fs::path& data_dir) { return runtime_for(shell, data_dir); });
}

}  // namespace marlow::editor_multicam
