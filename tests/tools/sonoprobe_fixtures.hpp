// Media made by the tests (ffmpeg lavfi sources, espeak-ng speech) and running the staged
// sonoprobe on it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "tool_run.hpp"

namespace marlow::fixtures {

std::filesystem::path sonoprobe_exe();


// Runs ffmpeg with "-v error -y" before the given arguments; fails the test when it fails.
void ffmpeg(const std::vector<std::string>& args);
// A mono 48 kHz WAV from an aevalsrc expression.
void tone(const std::filesystem::path& out, const std::string& expression, double seconds);
// Spoken text from espeak-ng.
void speech(const std::filesystem::path& out, const std::string& text, const std::string& voice = "en-us");
// The file decoded to interleaved floats at 48 kHz.
std::vector<float> decode_f32(const std::filesystem::path& file, int channels);

Run run_sonoprobe(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  const std::optional<std::filesystem::path>& cwd = std::nullopt);

}  // namespace marlow::fixtures
