#include "sonoprobe_fixtures.hpp"

#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "core/child.hpp"
#include "support/testkit.hpp"

namespace marlow::fixtures {
namespace fs = std::filesystem;

fs::path sonoprobe_exe() { return sidecar("sonoprobe"); }

void ffmpeg(const std::vector<std::string>& args) {
  core::Command cmd{.program = "ffmpeg", .args = {"-nostdin", "-v", "error", "-y"}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto r = core::run_capture(cmd);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->status.success()) << r->err;
}

void tone(const fs::path& out, const std::string& expression, double seconds) {
  ffmpeg({"-f", "lavfi", "-i", "aevalsrc='" + expression + "':s=48000:d=" + std::to_string(seconds), "-c:a", "pcm_f32le",
          out.string()});
}

void speech(const fs::path& out, const std::string& text, const std::string& voice) {
  auto r = core::run_capture(core::Command{.program = "espeak-ng", .args = {"-v", voice, "-s", "165", "-w", out.string(), text}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->status.success()) << r->err;
}

std::vector<float> decode_f32(const fs::path& file, int channels) {
  auto r = core::run_capture(core::Command{
      .program = "ffmpeg",
      .args = {"-nostdin", "-v", "error", "-i", file.string(), "-ac", std::to_string(channels), "-ar", "48000", "-f", "f32le", "-"}});
  std::vector<float> out;
  if (!r.ok() || !r->status.success()) {
    ADD_FAILURE() << "decoding " << file << " failed";
    return out;
  }
  out.resize(r->out.size() / 4);
  std::memcpy(out.data(), r->out.data(), out.size() * 4);
  return out;
}

Run run_sonoprobe(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  const std::optional<fs::path>& cwd) {
  return run_tool(sonoprobe_exe(), "__TRIMHALL_SONOPROBE__", args, env, cwd);
}

Run run_tool(const fs::path& exe, std::string_view marker, const std::vector<std::string>& args,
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
  const std::string answer_marker = "\n" + std::string(marker) + " ";
  const std::string progress = "\n__MARLOW_PROGRESS__ ";
  for (std::size_t at = run.out.find(progress); at != std::string::npos; at = run.out.find(progress, at + 1)) {
    const std::size_t start = at + progress.size();
    auto j = core::parse_json(run.out.substr(start, run.out.find('\n', start) - start));
    if (j.ok()) run.progress.push_back(*j);
  }
  std::size_t start = std::string::npos;
  if (const std::size_t at = run.out.rfind(answer_marker); at != std::string::npos) start = at + answer_marker.size();
  else if (run.out.starts_with(answer_marker.substr(1))) start = answer_marker.size() - 1;  // the text-form tools
  if (start != std::string::npos) {
    auto j = core::parse_json(run.out.substr(start, run.out.find('\n', start) - start));
    if (j.ok()) run.answer = *j;
  }
  return run;
}


fs::path sidecar(const std::string& name) { return testkit::stage_dir() / "lib/marlow/resources/trimhall/sidecar" / name; }

}  // namespace marlow::fixtures
