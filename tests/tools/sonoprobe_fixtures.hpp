// Media made by the tests (ffmpeg lavfi sources, espeak-ng speech) and running the staged
// sonoprobe on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "support/testkit.hpp"

namespace marlow::fixtures {

// A staged tool: sidecar/<name> under the resources root of the build tree.
std::filesystem::path sidecar(const std::string& name);
std::filesystem::path sonoprobe_exe();

// For comparing objects by content whatever their key order (the answers are sorted, objects
// built in a test are not).
inline nlohmann::json plain(const core::Json& j) { return nlohmann::json::parse(j.dump()); }

using testkit::ffmpeg;
// A mono 48 kHz WAV from an aevalsrc expression.
void tone(const std::filesystem::path& out, const std::string& expression, double seconds);
// A 16-bit PCM WAV of `channels` channels with no channel mask (ffmpeg writes none past 8
// channels either): `frames` frames of a 440 Hz tone at 48 kHz and -12 dBFS in every channel,
// under a header that states `rate`.
void pcm16_wav(const std::filesystem::path& out, int channels, std::uint32_t frames, std::uint32_t rate = 48000);
// A copy of a 32-bit float WAV with the samples at the given indexes (counted over all channels)
// replaced.
void patch_samples(const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::map<std::size_t, float>& samples);
// Spoken text from espeak-ng.
void speech(const std::filesystem::path& out, const std::string& text, const std::string& voice = "en-us");

struct Run {
  int exit_code = -1;
  std::string out;
  std::string err;
  core::Json answer;                 // the JSON after the last marker (null when none)
  std::vector<core::Json> progress;  // every progress object, in order
};
// Runs a tool and reads its progress lines and its answer after the last "\n" + marker + " " (or,
// for the text-form tools, after a marker at the start of the output).
Run run_tool(const std::filesystem::path& exe, std::string_view marker, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {},
             const std::optional<std::filesystem::path>& cwd = std::nullopt);
Run run_sonoprobe(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  const std::optional<std::filesystem::path>& cwd = std::nullopt);

}  // namespace marlow::fixtures
