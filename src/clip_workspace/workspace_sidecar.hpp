// The clip workspace's node sidecars: which script each command runs, under which progress
// stage, which marker its answer follows and how its failures are named; and one run of a script
// under node, a child in a process group of its own that the quit kill ends, whose temporary
// files live in the run's own scratch folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "clip_workspace/picture_tool_commands.hpp"

namespace marlow::clip_workspace {

struct SidecarFrame {
  std::string_view script;   // the file in the sidecar folder
  std::string_view stage;    // the "native-progress" stage label
  std::string_view marker;   // what the answer line follows
  std::string_view subject;  // "{subject} spawn failed: ...", "{subject} produced no result ..."
  std::size_t lines;         // lines of standard error quoted in a failure
};

inline constexpr SidecarFrame TRANSCRIBE_FRAME{"transcribe.mjs", "transcribe", "__TRIMHALL_TRANSCRIBE__", "transcribe",
                                               4};
inline constexpr SidecarFrame SELECT_FRAME{"analyze_select.mjs", "select clips", "__TRIMHALL_SELECT__", "selection", 4};

// <resources>/sidecar/<script>.
fs::path sidecar_script(const fs::path& resources, const SidecarFrame& frame);

// node (TRIMHALL_NODE_BIN, else found as "node") with the script and `args`, the entries of `env`
// (child_runner::tool_env and the script's own) on top of the inherited environment and `temp` as
// its temporary folder (TMPDIR), under the frame's stage. The exit status is not judged; a start
// failure is "{subject} spawn failed: ...".
core::Result<ToolRun> run_sidecar(const ToolRunner& run, const SidecarFrame& frame, const fs::path& script,
                                  std::vector<std::string> args, std::map<std::string, std::string> env,
                                  const fs::path& temp);

}  // namespace marlow::clip_workspace
