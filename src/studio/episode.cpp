/*
 * Runs the finish, mix and master-measure passes, each as a Node child process fed by a JSON file
 * in a private temporary folder. A pass takes a sequence number, names its files with it, writes
 * the input, runs the child and turns the marked JSON in the child's output into an answer or an
 * error sentence. The finish pass also has time limits, a scratch folder and a hold that evicts
 * prewarmed reads while it runs. Mix and measure share one runner and differ only in a small
 * record of names.
 */
#include "studio/episode.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "analysis/facts_child.hpp"
#include "analysis/read_prewarm.hpp"
#include "core/flags.hpp"
#include "core/temp_dir.hpp"
#include "core/text.hpp"
#include "platform/webshell.hpp"
#include "runtime/native_events.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"

namespace marlow::episode {

using core::Json;

namespace {

// Shared by all passes in the process; together with the process id it keeps the file names of
// simultaneous passes apart.
std::atomic<std::uint64_t> SEQ{0};

std::string errno_text(int e) { return std::strerror(e); }

// The plan read as an object with its keys sorted at every level, or the sentence.
core::Result<nlohmann::json> plan_object(std::string_view text, std::string_view what) {
  // The size is checked before parsing so an oversized plan costs no parse. Shifting by 20 turns
  // bytes into MiB for the message.
  if (text.size() > MAX_DOCUMENT_BYTES)
    return core::err(fmt::format("{} plan is not JSON: it is {} bytes, more than the {} MiB a plan may hold", what,
                                 text.size(), MAX_DOCUMENT_BYTES >> 20));
  auto parsed = core::parse_json(text);
  if (!parsed) return core::err(fmt::format("{} plan is not JSON: {}", what, parsed.error()));
  if (!parsed->is_object()) return core::err(fmt::format("{} plan must be a JSON object", what));
  // Sorted at every level; a number no double holds (1e400) was refused by the parser.
  return nlohmann::json(*parsed);
}

// The replace handler substitutes invalid UTF-8 in strings instead of throwing; whatever still
// throws becomes an error result.
core::Result<std::string> encode(const nlohmann::json& v, std::string_view what) {
  try {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return core::err(fmt::format("{} plan re-encode: {}", what, e.what()));
  }
}

std::string lossy(const fs::path& p) { return core::to_valid_utf8(p.native()); }

// The error_code overload does not throw for a file that is missing or cannot be removed, which
// lets cleanup code call this without checking first.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);  // links inside are removed, never followed
}

std::string stderr_tail(std::string_view err) { return native_events::tail(core::to_valid_utf8(err), 4); }

// "{what} produced no result (stderr: ...)", "{what} failed: {error}" or the answer.
core::Result<std::string> read_answer(std::string_view out, std::string_view err, std::string_view marker,
                                      std::string_view no_result, std::string_view failed) {
  // The child's exit status plays no part here. No marked JSON is one error, an answer that
  // reports failure is another, and anything else is handed back as text.
  auto answer = runtime::extract_marked_json(core::to_valid_utf8(out), marker);
  if (!answer) return core::err(fmt::format("{} (stderr: {})", no_result, stderr_tail(err)));
  if (answer_failed(*answer)) return core::err(fmt::format("{}: {}", failed, sidecar_error(*answer)));
  return *answer;
}

// Stem "studio-mix", process 4100, sequence 7 and ".json" give "studio-mix-4100-7.json".
std::string name_in(std::string_view stem, std::uint64_t seq, std::string_view ext) {
  return fmt::format("{}-{}-{}{}", stem, ::getpid(), seq, ext);
}

}  // namespace

std::uint64_t next_seq() { return SEQ.fetch_add(1); }

core::Status write_new(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes an existing name, even a link, an error rather than something to overwrite. Mode
  // 0600 keeps the file to its owner, and O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::err(errno_text(errno));
  std::size_t done = 0;
  // One write may take only part of the data: if 4096 of 10000 bytes go through, the next call
  // starts at byte 4096.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO stands in. The code is saved first because
      // close and unlink may change errno.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return core::err(errno_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so a failure here also removes the
  // file, and a caller never goes on with a partial one.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return core::err(errno_text(e));
  }
  return {};
}

core::Result<std::string> strip_plan_outputs(std::string_view plan) {
  auto obj = plan_object(plan, "finish");
  if (!obj) return core::err(obj.error());
  // Where the output goes is decided by the command line built in FinishJob::command, not by the
  // caller's plan. Erasing a key that is absent does nothing.
  for (const char* key : {"out_path", "raw_path", "out_dir", "keep_raw"}) obj->erase(key);
  return encode(*obj, "finish");
}

core::Result<std::string> force_mix_outputs(std::string_view plan, const fs::path& wav) {
  auto obj = plan_object(plan, "mix");
  if (!obj) return core::err(obj.error());
  // Whatever paths the caller's plan held are overwritten, so the mixer is told to write to the
  // pass's own wav, with its raw file beside it.
  const std::string out = lossy(wav);
  (*obj)["out_path"] = out;
  (*obj)["raw_path"] = out + ".raw";
  obj->erase("keep_raw");
  return encode(*obj, "mix");
}

finish_watch::Limits finish_limits(bool ab, std::optional<double> region_start, std::optional<double> region_s,
                                   std::string_view plan) {
  std::optional<double> duration;
  // A plan that is too large or unreadable only leaves the duration unknown here; finish_pass
  // reports the error when it strips the plan next.
  if (plan.size() <= MAX_DOCUMENT_BYTES) {
    auto parsed = core::parse_json(plan);
    if (parsed && parsed->is_object()) {
      auto it = parsed->find("duration_s");
      if (it != parsed->end() && it->is_number()) duration = it->get<double>();
    }
  }
  if (!ab) return finish_watch::Limits::for_program(duration);
  // An A/B run is limited by the shorter of region and programme: a 30 s region of an 1800 s
  // programme gives 30, a 60 s region of a 45 s one gives 45. Without both region values and a
  // duration, the length is passed as unknown.
  if (region_start && region_s && duration && std::isfinite(*region_s))
    return finish_watch::Limits::for_program(std::min(*region_s, *duration));
  return finish_watch::Limits::for_program(std::nullopt);
}

std::string number_text(double value) {
  // Fixed notation never uses an exponent, so 1e21 is written out as 22 digits. The largest double
  // needs 309 digits, well within the buffer.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, r.ptr);
}

bool answer_failed(std::string_view answer) {
  auto parsed = core::parse_json(answer);
  // Text that does not parse, such as an answer cut short, is still a failure if it contains this
  // exact sequence.
  if (!parsed) return answer.find("\"ok\":false") != std::string_view::npos;
  if (!parsed->is_object()) return false;
  auto it = parsed->find("ok");
  // A missing "ok", or one that is not a boolean, does not count as failure.
  return it != parsed->end() && it->is_boolean() && !it->get<bool>();
}

std::string sidecar_error(std::string_view answer) {
  // The whole answer is the fallback; a string under "error" replaces it when there is one.
  std::string text(answer);
  if (auto parsed = core::parse_json(answer); parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string()) text = it->get<std::string>();
  }
  text = core::to_valid_utf8(text);
  for (char& c : text)
    if (c == '\n') c = ' ';
  std::string trimmed(core::trim_unicode(text));
  // The length is counted in code points, so the cut cannot split a multi-byte character.
  auto points = core::utf8_code_points(trimmed);
  if (!points || points->size() <= SIDECAR_ERROR_CHARS) return trimmed;
  std::string out;
  for (std::size_t i = 0; i < SIDECAR_ERROR_CHARS; ++i) core::append_utf8(out, (*points)[i]);
  return out;
}

core::Command FinishJob::command() const {
  core::Command cmd;
  cmd.program = runtime::resolve_tool(runtime::NODE_VAR, "node");
  cmd.args = {lossy(script), "--plan", lossy(plan), "--mode", ab ? "ab" : "finish"};
  if (ab) {
    cmd.args.insert(cmd.args.end(), {"--out", lossy(ab_dir)});
    // The region is passed only as a pair; one value alone is dropped and the child gets no region
    // arguments.
    if (region_start && region_s)
      cmd.args.insert(cmd.args.end(),
                      {"--region-start", number_text(*region_start), "--region-s", number_text(*region_s)});
  } else {
    cmd.args.insert(cmd.args.end(), {"--out-wav", lossy(wav)});
  }
  child_runner::add_tool_env(cmd, child_runner::WITH_FFMPEG | child_runner::WITH_FFPROBE);
  // Temporary files the child places by TMPDIR land in the scratch folder, which is watched during
  // the run and removed after it.
  cmd.env["TMPDIR"] = lossy(scratch);
  return cmd;
}

finish_watch::Words FinishJob::words() const {
  if (ab) return {"rendering the A and the B", "Try again."};
  return {"room tone, a chain per voice, then the master", "Try again, or switch Finish off."};
}

// The suffixes are appended to the full name: "a.wav" gives "a.wav.raw" and "a.wav.raw.lim". This
// must stay in step with the raw_path set in force_mix_outputs.
std::array<fs::path, 2> FinishJob::mixer_working_files(const fs::path& wav) {
  fs::path raw = wav;
  raw += ".raw";
  fs::path lim = raw;
  lim += ".lim";
  return {raw, lim};
}

// Lists the outputs of both modes whichever one runs, so some of these paths may not exist.
std::vector<fs::path> FinishJob::watched() const {
  auto [raw, lim] = mixer_working_files(wav);
  return {scratch, wav, ab_dir, raw, lim};
}

core::Result<std::string> finish_outcome(const FinishJob& job, const finish_watch::Output& output) {
  const std::string out = core::to_valid_utf8(output.out);
  if (!output.status.success()) {
    auto answer = runtime::extract_marked_json(out, FINISH_MARKER);
    const bool readable = answer && core::parse_json(*answer).ok();
    // A child that was stopped but still left a parseable answer is judged by that answer. Only
    // without one does the stop reason become the error, and then the partial outputs are deleted.
    if (!readable && output.stop_reason) {
      remove_quietly(job.wav);
      for (const auto& p : FinishJob::mixer_working_files(job.wav)) remove_quietly(p);
      if (job.ab) remove_tree_quietly(job.ab_dir);
      return core::err(*output.stop_reason);
    }
  }
  return read_answer(out, output.err, FINISH_MARKER, "finish pass produced no result", "finish pass failed");
}

core::Result<std::string> run_finish_studio(const FinishJob& job, const finish_watch::Limits& limits,
                                            const Observer& observer) {
  struct stat st {};
  if (::stat(job.script.c_str(), &st) != 0)
    return core::err(fmt::format("finish_studio sidecar missing: {}", lossy(job.script)));
  // mkdir fails if the name is already taken, so the child starts with a new, empty folder.
  // Checking the script first means a missing script leaves no folder behind.
  if (::mkdir(job.scratch.c_str(), 0700) != 0) return core::err(fmt::format("finish scratch: {}", errno_text(errno)));
  auto run = finish_watch::run(job.command(), "finish", observer, job.watched(), limits, job.words());
  if (!run) return core::err(fmt::format("finish_studio spawn failed: {}", run.error()));
  return finish_outcome(job, *run);
}

// Mix and measure run through the same code; these records supply the script, flag, marker and
// wording that differ.
const SidecarPass MIX_PASS{"mix_timeline.mjs", "mix_timeline",           "--plan",    "mix",
                           MIX_MARKER,         "mix produced no result", "mix failed"};
const SidecarPass MEASURE_PASS{"master_measure.mjs",
                               "master_measure",
                               "--program",
                               "measure",
                               MEASURE_MARKER,
                               "master measure produced no result",
                               "master measure failed"};

core::Result<std::string> run_sidecar_pass(const SidecarPass& pass, const fs::path& res_root, const fs::path& input,
                                           const Observer& observer) {
  const fs::path script = res_root / "sidecar" / std::string(pass.script);
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0)
    return core::err(fmt::format("{} sidecar missing: {}", pass.name, lossy(script)));
  core::Command cmd;
  cmd.program = runtime::resolve_tool(runtime::NODE_VAR, "node");
  cmd.args = {lossy(script), std::string(pass.flag), lossy(input)};
  child_runner::add_tool_env(cmd, child_runner::WITH_FFMPEG | child_runner::WITH_FFPROBE);
  // The child leads a group of its own, registered with the quit's kill until it is reaped.
  auto run = perception_spine::run_facts_child(std::move(cmd), pass.stage, observer, [] { return true; });
  if (!run) {
    // The runner's error may already start with "mix spawn failed: ". Removing that prefix lets
    // the message say it once, under the pass's own name: "mix_timeline spawn failed: ...".
    const std::string prefix = fmt::format("{} spawn failed: ", pass.stage);
    std::string_view why = run.error();
    if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
    return core::err(fmt::format("{} spawn failed: {}", pass.name, why));
  }
  return read_answer(run->out, run->err, pass.marker, pass.no_result, pass.failed);
}

EvictHooks EvictHooks::read_prewarm() { return {read_prewarm::evict_for_export, read_prewarm::release_after_export}; }

// Evicts on construction and releases on destruction, so an early return or exception still
// releases. Either hook may be empty.
EvictionHold::EvictionHold(const EvictHooks& hooks) : release_(hooks.release) {
  if (hooks.evict) hooks.evict();
}

EvictionHold::~EvictionHold() { release(); }

void EvictionHold::release() {
  if (!held_) return;
  // Cleared before the hook is called, so an explicit release followed by the destructor calls the
  // hook once.
  held_ = false;
  if (release_) release_();
}

PassEnv PassEnv::of(platform::Webshell& shell) {
  PassEnv env;
  env.res_root = runtime::res_base(runtime::AppDirs::current());
  // The observer holds a reference to the shell, so a PassEnv must not outlive the shell it was
  // made from.
  env.observer = [&shell](const Json& v) {
    try {
      shell.emit(native_events::PROGRESS_EVENT, v);
    } catch (...) {
      // A page that cannot be told does not stop the pass.
    }
  };
  env.hooks = EvictHooks::read_prewarm();
  return env;
}

core::Result<std::string> finish_pass(const PassEnv& env, const std::string& plan_json,
                                      const std::optional<std::string>& mode, std::optional<double> region_start,
                                      std::optional<double> region_s) {
  const bool ab = mode && *mode == "ab";
  // A region that is not a finite number is no region.
  if (region_start && !std::isfinite(*region_start)) region_start.reset();
  if (region_s && !std::isfinite(*region_s)) region_s.reset();
  const std::uint64_t seq = next_seq();
  // Limits are worked out from the caller's original plan, and any limits set in the environment
  // take precedence.
  const auto limits = env.limits.value_or(finish_limits(ab, region_start, region_s, plan_json));
  auto plan = strip_plan_outputs(plan_json);
  if (!plan) return core::err(plan.error());
  auto tmp = core::private_temp_dir();
  if (!tmp) return core::err(fmt::format("plan write: {}", tmp.error()));
  // A region given outside A/B mode is dropped here, so the job carries one only when the command
  // can use it.
  FinishJob job{.region_start = ab ? region_start : std::nullopt,
                .region_s = ab ? region_s : std::nullopt,
                .script = env.res_root / "sidecar" / "finish_studio.mjs",
                .plan = *tmp / name_in("studio-finish", seq, ".json"),
                .wav = *tmp / name_in("marlow-finished", seq, ".wav"),
                .ab_dir = *tmp / name_in("marlow-finish-ab", seq, ""),
                .scratch = *tmp / name_in("marlow-finish-scratch", seq, ""),
                .ab = ab};
  if (auto w = write_new(job.plan, *plan); !w) return core::err(fmt::format("plan write: {}", w.error()));
  core::Result<std::string> outcome = core::err(std::string());
  {
    // Locals are destroyed in reverse order: the plan and scratch are removed first, then the hold
    // is released, all before the outcome is returned.
    EvictionHold hold(env.hooks);
    struct Cleanup {
      const FinishJob& job;
      ~Cleanup() {
        // The wav and the A/B folder are left alone, since they are the result the caller asked
        // for.
        remove_quietly(job.plan);
        // Only a folder is the pass's scratch: a link planted at its name is someone else's.
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(job.scratch, ec))) remove_tree_quietly(job.scratch);
      }
    } cleanup{job};
    try {
      outcome = run_finish_studio(job, limits, env.observer);
    } catch (const std::exception& e) {
      // An exception becomes an ordinary error result, so callers have one failure path to handle.
      outcome = core::err(fmt::format("finish pass join error: {}", e.what()));
    }
  }
  return outcome;
}

namespace {

// Takes over the input file: it is deleted once the child is done, whether the pass succeeded,
// failed or threw.
core::Result<std::string> twin_pass(const PassEnv& env, const SidecarPass& pass, const fs::path& input,
                                    std::string_view join_what) {
  core::Result<std::string> outcome = core::err(std::string());
  try {
    outcome = run_sidecar_pass(pass, env.res_root, input, env.observer);
  } catch (const std::exception& e) {
    outcome = core::err(fmt::format("{} join error: {}", join_what, e.what()));
  }
  remove_quietly(input);
  return outcome;
}

}  // namespace

core::Result<std::string> mix_timeline(const PassEnv& env, const std::string& plan_json) {
  const std::uint64_t seq = next_seq();
  auto tmp = core::private_temp_dir();
  if (!tmp) return core::err(fmt::format("plan write: {}", tmp.error()));
  const fs::path plan_file = *tmp / name_in("studio-mix", seq, ".json");
  const fs::path wav = *tmp / name_in("marlow-mix", seq, ".wav");
  // The wav's name has to be chosen before this step because its path is written into the plan.
  // Nothing is on disk yet, so a bad plan leaves no file to remove.
  auto plan = force_mix_outputs(plan_json, wav);
  if (!plan) return core::err(plan.error());
  if (auto w = write_new(plan_file, *plan); !w) return core::err(fmt::format("plan write: {}", w.error()));
  return twin_pass(env, MIX_PASS, plan_file, "mix");
}

core::Result<std::string> master_measure(const PassEnv& env, const std::string& program_json) {
  const std::uint64_t seq = next_seq();
  // Unlike a plan, the programme is not parsed or rewritten here; only its size is checked, and
  // the bytes go to the file as given.
  if (program_json.size() > MAX_DOCUMENT_BYTES)
    return core::err(fmt::format("program write: it is {} bytes, more than the {} MiB a programme may hold",
                                 program_json.size(), MAX_DOCUMENT_BYTES >> 20));
  auto tmp = core::private_temp_dir();
  if (!tmp) return core::err(fmt::format("program write: {}", tmp.error()));
  const fs::path file = *tmp / name_in("studio-master", seq, ".json");
  if (auto w = write_new(file, program_json); !w) return core::err(fmt::format("program write: {}", w.error()));
  return twin_pass(env, MEASURE_PASS, file, "master measure");
}

// The environment is built anew for each call and lives until the pass returns, which covers the
// observer's use of the shell.
core::Result<std::string> studio_finish_pass(platform::Webshell& shell, const std::string& plan_json,
                                             const std::optional<std::string>& mode, std::optional<double> region_start,
                                             std::optional<double> region_s) {
  return finish_pass(PassEnv::of(shell), plan_json, mode, region_start, region_s);
}

core::Result<std::string> studio_mix_timeline(platform::Webshell& shell, const std::string& plan_json) {
  return mix_timeline(PassEnv::of(shell), plan_json);
}

core::Result<std::string> studio_master_measure(platform::Webshell& shell, const std::string& program_json) {
  return master_measure(PassEnv::of(shell), program_json);
}

// Doubled braces are literal ones in the format string, and booleans print as true or false, so
// the result is valid JSON: with both flags off, {"episode_recipe":false,"trimhall_basic":false}.
std::string desktop_feature_flags() {
  // Both pages' extras stay off until a person turns them on.
  return fmt::format(R"({{"episode_recipe":{},"trimhall_basic":{}}})", core::env_flag("EPISODE_RECIPE", false),
                     core::env_flag("TRIMHALL_BASIC", false));
}

// On unless the environment turns it off, the opposite default to the two flags above.
bool perception_spine_enabled() { return core::env_flag("PERCEPTION_SPINE", true); }

}  // namespace marlow::episode
