/*
 * Builds the path of a node script and runs it once through the given ToolRunner, leaving the
 * frame's marker and line count for the caller to apply to the result.
 */
#include "clip_workspace/workspace_sidecar.hpp"

#include "runtime/resources.hpp"

namespace marlow::clip_workspace {

fs::path sidecar_script(const fs::path& resources, const SidecarFrame& frame) {
  return resources / "sidecar" / std::string(frame.script);
}

core::Result<ToolRun> run_sidecar(const ToolRunner& run, const SidecarFrame& frame, const fs::path& script,
                                  std::vector<std::string> args, std::map<std::string, std::string> env,
                                  const fs::path& temp) {
  core::Command cmd;
  cmd.program = runtime::resolve_tool(runtime::NODE_VAR, "node");
  cmd.args.reserve(args.size() + 1);
  cmd.args.push_back(script.string());
  for (auto& a : args) cmd.args.push_back(std::move(a));
  // Moved in before TMPDIR is set, so the run's scratch folder wins over a TMPDIR among the
  // caller's entries.
  cmd.env = std::move(env);
  // Whatever the script or its tools leave in the temporary folder goes with the run's scratch.
  cmd.env["TMPDIR"] = temp.string();
  return run_named(run, frame.subject, std::move(cmd), frame.stage);
}

}  // namespace marlow::clip_workspace
