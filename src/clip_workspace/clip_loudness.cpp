/*
 * Runs the loudness script over a finished clip through the caller's runner and reduces each
 * handled outcome to the script's marked text or nothing. The note takes that same optional, so
 * the two calls chain without a test in between.
 */
#include "clip_workspace/clip_loudness.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/text.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"

namespace marlow::clip_workspace {

std::optional<std::string> master_clip_loudness(const ToolRunner& run, const std::filesystem::path& resources,
                                                const std::filesystem::path& render_dir,
                                                const std::filesystem::path& clip) {
  const auto script = sidecar_tool(resources, "normalize_loudness.mjs");
  if (!regular_file(script)) return std::nullopt;
  core::Command cmd;
  cmd.program = runtime::resolve_tool(runtime::NODE_VAR, "node");
  cmd.args = {script.string(), "--in", clip.string()};
  child_runner::add_tool_env(cmd, child_runner::WITH_FFMPEG);
  // Set after add_tool_env, so the caller's folder replaces a value already stored under this
  // name.
  cmd.env["TRIMHALL_RENDER_DIR"] = render_dir.string();
  // The runner can fail by its result or by throwing; both become the same empty answer.
  try {
    auto r = run(std::move(cmd), "master");
    if (!r) return std::nullopt;
    return runtime::extract_marked_json(r->out, LOUDNESS_MARKER);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void note_loudness(const std::optional<std::string>& answer) {
  if (!answer) return;
  fmt::print(stderr, "__TRIMHALL_LOUDNESS_RESULT__ {}\n", *answer);
  std::fflush(stderr);
}

}  // namespace marlow::clip_workspace
