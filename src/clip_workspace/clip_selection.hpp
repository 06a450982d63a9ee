// Turning a source into words and words into clips: trimhall_transcribe runs the speech
// recogniser's sidecar over one media file with the speech model, trimhall_select_clips hands a
// transcript's words (and optionally the media, for its sound) to the selection sidecar, which
// picks clips with momentpick, places them among the topics of semantics and reads the sound
// with prosody. Both answer the sidecar's marked
// text unchanged, as one JSON string the page parses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "clip_workspace/picture_tool_commands.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::clip_workspace {

inline constexpr const char* WORDS_FILE = "trimhall-words.json";
// The tools the selection sidecar starts itself, tested in this order before it runs.
inline constexpr std::string_view SELECT_TOOLS[] = {"momentpick", "prosody", "semantics"};

struct SelectRequest {
  std::string words_json;           // passed on as the page sent it
  std::optional<std::string> path;  // the media whose sound may be read; not tested here
  std::string backend = "auto";
  std::optional<std::string> model;
  std::uint32_t top = 18;
  std::uint32_t seed = 7;
};

// The node arguments after the script: "--in" words, "--backend", "--top", "--seed", then
// "--audio" and "--model" when given.
std::vector<std::string> select_args(const SelectRequest& request, const fs::path& words);

// The blocking runs. `speech_model` is the model file, already found to be there.
core::Result<std::string> transcribe_blocking(const ToolRunner& run, const fs::path& script, const std::string& path,
                                              const std::string& lang, const std::string& speech_model);
// Raises perception_spine::READS for the whole run; the words live in the run's own scratch
// folder, created exclusively for this user, and go with it.
core::Result<std::string> select_blocking(const ToolRunner& run, const fs::path& resources,
                                          const SelectRequest& request);

// The commands' checks, in order, then the blocking run.
core::Result<std::string> transcribe_checked(const ToolRunner& run, const fs::path& resources, const std::string& path,
                                             const std::optional<std::string>& lang, const std::string& speech_model);
core::Result<std::string> select_checked(const ToolRunner& run, const fs::path& resources, SelectRequest request);

core::Result<core::Json> trimhall_transcribe(platform::Webshell& shell, const std::string& path,
                                             const std::optional<std::string>& lang);
core::Result<core::Json> trimhall_select_clips(platform::Webshell& shell, const std::string& words_json,
                                               const std::optional<std::string>& path,
                                               const std::optional<std::string>& backend,
                                               const std::optional<std::string>& model,
                                               const std::optional<std::uint32_t>& top,
                                               const std::optional<std::uint32_t>& seed);

}  // namespace marlow::clip_workspace
