/*
 * Runs a tool, captures its output and sorts standard output into progress objects and one answer;
 * a failed capture becomes a test failure and a default Run.
 */
#include "tool_run.hpp"

#include <gtest/gtest.h>

#include "core/child.hpp"
#include "support/testkit.hpp"

namespace marlow::fixtures {
namespace fs = std::filesystem;

fs::path tool_exe(std::string_view name) {
  return testkit::stage_dir() / "lib/marlow/resources/trimhall/sidecar" / std::string(name);
}

Run run_tool(const fs::path& exe, std::string_view marker_word, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::optional<fs::path>& cwd) {
  core::Command cmd{.program = exe.string(), .args = args, .env = env, .cwd = cwd};
  Run run;
  auto r = core::run_capture(cmd);
  if (!r.ok()) {
    ADD_FAILURE() << r.error();
    return run;
  }
  run.exit_code = r->status.exited ? r->status.code : -1;
  run.out = r->out;
  run.err = r->err;
  // The leading line feed ties the marker to a line start, so one that opens the output is not
  // found.
  const std::string marker = "\n" + std::string(marker_word) + " ";
  const std::string progress = "\n__MARLOW_PROGRESS__ ";
  for (std::size_t at = run.out.find(progress); at != std::string::npos; at = run.out.find(progress, at + 1)) {
    const std::size_t start = at + progress.size();
    // Without a closing line feed, npos minus start still covers the remainder and substr stops at
    // the end.
    auto j = core::parse_json(run.out.substr(start, run.out.find('\n', start) - start));
    if (j.ok()) run.progress.push_back(*j);
  }
  // The last marker wins; text after it that does not parse leaves the answer null.
  const std::size_t at = run.out.rfind(marker);
  if (at != std::string::npos) {
    const std::size_t start = at + marker.size();
    auto j = core::parse_json(run.out.substr(start, run.out.find('\n', start) - start));
    if (j.ok()) run.answer = *j;
  }
  return run;
}

}  // namespace marlow::fixtures
