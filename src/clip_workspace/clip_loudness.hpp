// The loudness pass over a rendered clip: normalize_loudness.mjs measures the file and rewrites
// it in place at the clip target through a temporary file. It never fails its caller: a missing
// script, a child that cannot start or no answer all answer nothing and leave the file as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clip_workspace/picture_tool_commands.hpp"

namespace marlow::clip_workspace {

inline constexpr std::string_view LOUDNESS_MARKER = "__TRIMHALL_LOUDNESS__";

// The pass's marked answer text, or nothing.
std::optional<std::string> master_clip_loudness(const ToolRunner& run, const std::filesystem::path& resources,
                                                const std::filesystem::path& render_dir,
                                                const std::filesystem::path& clip);

// The pass's answer as the line "__TRIMHALL_LOUDNESS_RESULT__ {answer}" on standard error.
void note_loudness(const std::optional<std::string>& answer);

}  // namespace marlow::clip_workspace
