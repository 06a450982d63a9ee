/*
 * Runs two sidecars, one that turns media into words and one that turns words into clips. Each
 * command passes through three layers: the page's values are gathered, a checked function refuses
 * bad input early, and a blocking function run through joined starts the child. The blocking part
 * makes a scratch folder, builds the environment, runs the script and takes the marked text out of
 * its output. That text travels back up unparsed, and an error at one layer is handed on by the
 * layers above.
 */
#include "clip_workspace/clip_selection.hpp"

#include <fmt/format.h>

#include "analysis/analyzer_runs.hpp"
#include "core/text.hpp"
#include "models/local_planner.hpp"
#include "platform/webshell.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"
#include "clip_workspace/run_scratch.hpp"
#include "clip_workspace/workspace_sidecar.hpp"

namespace marlow::clip_workspace {

using core::Json;

// Takes the words as a file path, not as text. A request with default values gives eight
// arguments, ending in "--top 18 --seed 7"; a path and a model add two each. An absent option
// leaves out its flag as well, so the script never sees a flag without a value.
std::vector<std::string> select_args(const SelectRequest& request, const fs::path& words) {
  std::vector<std::string> args{"--in",      words.string(),
                                "--backend", request.backend,
                                "--top",     std::to_string(request.top),
                                "--seed",    std::to_string(request.seed)};
  if (request.path) {
    args.push_back("--audio");
    args.push_back(*request.path);
  }
  if (request.model) {
    args.push_back("--model");
    args.push_back(*request.model);
  }
  return args;
}

// Success takes three steps: the child has to run, its output has to hold a marked answer, and
// that answer must not report a failure itself. In the last case the whole answer text goes into
// the error, so the script's own reason reaches the caller.
core::Result<std::string> transcribe_blocking(const ToolRunner& run, const fs::path& script, const std::string& path,
                                              const std::string& lang, const std::string& speech_model) {
  // The recogniser's sound copy and its JSON live in this run's scratch, gone with it.
  auto scratch = RunScratch::make("transcribe");
  if (!scratch) return core::err(scratch.error());
  auto env = child_runner::tool_env(child_runner::WITH_FFMPEG | child_runner::WITH_WHISPER);
  // Assigned after tool_env has filled the map, so the model passed in wins over one already set
  // there.
  env[runtime::WHISPER_MODEL_VAR] = speech_model;
  auto r = run_sidecar(run, TRANSCRIBE_FRAME, script, {"--in", path, "--lang", lang}, std::move(env), scratch->dir());
  if (!r) return core::err(r.error());
  auto answer = marked_answer(TRANSCRIBE_FRAME.subject, *r, TRANSCRIBE_FRAME.marker, TRANSCRIBE_FRAME.lines, false);
  if (!answer) return answer;
  if (says_not_ok(*answer)) return core::err("transcription failed: " + *answer);
  return answer;
}

// The checks run from the media to the script to the model, and the first that fails decides the
// message. Without a language the recogniser is told "en".
core::Result<std::string> transcribe_checked(const ToolRunner& run, const fs::path& resources, const std::string& path,
                                             const std::optional<std::string>& lang, const std::string& speech_model) {
  if (!regular_file(path)) return core::err(file_not_found(path));
  const fs::path script = sidecar_script(resources, TRANSCRIBE_FRAME);
  if (!regular_file(script)) return core::err("transcribe sidecar missing: " + core::to_valid_utf8(script.string()));
  // A folder, a FIFO or nothing at all where the model should be: nothing is started.
  if (!regular_file(speech_model))
    return core::err(fmt::format("whisper model missing: {} (call trimhall_ensure_model first)",
                                 core::glance(core::to_valid_utf8(speech_model), 4096)));
  return joined("transcribe",
                [&] { return transcribe_blocking(run, script, path, lang.value_or("en"), speech_model); });
}

core::Result<std::string> select_blocking(const ToolRunner& run, const fs::path& resources,
                                          const SelectRequest& request) {
  // Declared before the scratch folder and so destroyed after it: the hold also covers the early
  // returns and the folder's removal.
  const perception_spine::ReadHold hold;
  // Stops at the first tool that is not present, so if both momentpick and semantics are absent,
  // the error is the one for momentpick.
  for (std::string_view tool : SELECT_TOOLS)
    if (auto present = tool_present(tool, sidecar_tool(resources, tool)); !present) return core::err(present.error());
  auto scratch = RunScratch::make("select");
  if (!scratch) return core::err("write words: " + scratch.error());
  auto words = scratch->write_file(WORDS_FILE, request.words_json);
  if (!words) return core::err("write words: " + words.error());
  const fs::path script = sidecar_script(resources, SELECT_FRAME);
  if (!regular_file(script))
    return core::err("selection orchestrator missing: " + core::to_valid_utf8(script.string()));
  auto env = child_runner::tool_env(child_runner::WITH_FFMPEG);
  // momentpick reaches the local model server only through these, and only while one is loaded.
  if (auto model_env = local_planner::tool_env()) env.insert(model_env->begin(), model_env->end());
  auto r = run_sidecar(run, SELECT_FRAME, script, select_args(request, *words), std::move(env), scratch->dir());
  if (!r) return core::err(r.error());
  return marked_answer(SELECT_FRAME.subject, *r, SELECT_FRAME.marker, SELECT_FRAME.lines, true);
}

// Parsing here only proves that the text is JSON. The parsed value is dropped and its shape is not
// looked at, so "{}" passes too; the blocking part writes the original text to the words file.
core::Result<std::string> select_checked(const ToolRunner& run, const fs::path& resources, SelectRequest request) {
  if (auto parsed = core::parse_json(request.words_json); !parsed)
    return core::err("bad words_json: " + parsed.error());
  return joined("select", [&] { return select_blocking(run, resources, request); });
}

core::Result<Json> trimhall_transcribe(platform::Webshell& shell, const std::string& path,
                                       const std::optional<std::string>& lang) {
  // Resolved once, so the script and the speech model are looked up from the same root.
  const fs::path resources = resources_root();
  auto answer = transcribe_checked(shell_runner(shell), resources, path, lang,
                                   runtime::whisper_model(runtime::AppDirs::current(), resources));
  if (!answer) return core::err(answer.error());
  return Json(std::move(*answer));
}

core::Result<Json> trimhall_select_clips(platform::Webshell& shell, const std::string& words_json,
                                         const std::optional<std::string>& path,
                                         const std::optional<std::string>& backend,
                                         const std::optional<std::string>& model,
                                         const std::optional<std::uint32_t>& top,
                                         const std::optional<std::uint32_t>& seed) {
  SelectRequest request;
  request.words_json = words_json;
  request.path = path;
  // The test is for presence, not for value: an absent top stays 18, while a given 0 is passed on
  // as 0. The path and the model are copied as optionals, because select_args needs to know
  // whether they were given.
  if (backend) request.backend = *backend;
  request.model = model;
  if (top) request.top = *top;
  if (seed) request.seed = *seed;
  auto answer = select_checked(shell_runner(shell), resources_root(), std::move(request));
  if (!answer) return core::err(answer.error());
  return Json(std::move(*answer));
}

}  // namespace marlow::clip_workspace
