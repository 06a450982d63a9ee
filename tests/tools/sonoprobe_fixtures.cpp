/*
 * Makes the sound files the tests measure and runs the staged tools on them as child processes.
 * Media comes from ffmpeg expressions, espeak-ng, a WAV writer working byte by byte, or a patched
 * copy of an existing file. run_tool captures a tool's output and picks the JSON out of its marked
 * lines. The helpers report trouble as test failures and then return, so the calling test goes on
 * unless it checks for itself.
 */
#include "sonoprobe_fixtures.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "core/child.hpp"
#include "support/testkit.hpp"

namespace marlow::fixtures {
namespace fs = std::filesystem;

fs::path sonoprobe_exe() { return sidecar("sonoprobe"); }

void tone(const fs::path& out, const std::string& expression, double seconds) {
  // The single quotes keep commas inside the expression from ending the filter. Float samples are
  // what patch_samples needs.
  ffmpeg({"-f", "lavfi", "-i", "aevalsrc='" + expression + "':s=48000:d=" + std::to_string(seconds), "-c:a",
          "pcm_f32le", out.string()});
}

void pcm16_wav(const fs::path& out, int channels, std::uint32_t frames, std::uint32_t rate) {
  const auto ch = static_cast<std::uint16_t>(channels);
  std::string data;
  data.reserve(static_cast<std::size_t>(frames) * ch * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The phase ignores `rate`, so files that differ only in their stated rate hold identical
    // samples. 8192 of 32768 is a quarter of full scale, -12 dB.
    const auto v = static_cast<std::int16_t>(std::lround(8192 * std::sin(2 * M_PI * 440.0 * i / 48000)));
    for (int c = 0; c < channels; ++c) data.append(reinterpret_cast<const char*>(&v), 2);
  }
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  // The 16-byte PCM format block: stereo at 48000 Hz gives 192000 bytes a second and 4 bytes a
  // frame.
  const std::string fmt =
      u16(1) + u16(ch) + u32(rate) + u32(rate * ch * 2u) + u16(static_cast<std::uint16_t>(ch * 2)) + u16(16);
  const std::string body = "WAVEfmt " + u32(static_cast<std::uint32_t>(fmt.size())) + fmt + "data" +
                           u32(static_cast<std::uint32_t>(data.size())) + data;
  testkit::write_file(out, "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body);
}

void patch_samples(const fs::path& from, const fs::path& to, const std::map<std::size_t, float>& samples) {
  std::string wav = testkit::read_file(from);
  const std::size_t data = wav.find("data");
  ASSERT_NE(data, std::string::npos);
  for (auto [index, value] : samples) {
    // Samples start 8 bytes after the chunk name, past the name and its size: index 1001 lies at
    // data + 8 + 4004. An index past the end returns before the copy is written.
    const std::size_t at = data + 8 + index * 4;
    ASSERT_LE(at + 4, wav.size());
    std::memcpy(wav.data() + at, &value, 4);
  }
  testkit::write_file(to, wav);
}

void speech(const fs::path& out, const std::string& text, const std::string& voice) {
  auto r = core::run_capture(
      core::Command{.program = "espeak-ng", .args = {"-v", voice, "-s", "165", "-w", out.string(), text}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->status.success()) << r->err;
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
  // A tool that did not exit by itself has no code of its own and reads as -1.
  run.exit_code = r->status.exited ? r->status.code : -1;
  run.out = r->out;
  run.err = r->err;
  const std::string answer_marker = "\n" + std::string(marker) + " ";
  const std::string progress = "\n__MARLOW_PROGRESS__ ";
  // The search resumes at at + 1, not after the line, because the newline ending one progress line
  // also begins the next marker. With no final newline the length is huge and substr stops at the
  // end of the text.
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

fs::path sidecar(const std::string& name) {
  return testkit::stage_dir() / "lib/marlow/resources/trimhall/sidecar" / name;
}

}  // namespace marlow::fixtures
