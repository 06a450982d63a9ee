// Where the program's runtime lives and how its children are read: the resources root and its
// runtime bin folder, which program to start for a named tool, the children's search path, the
// model files and the clip renderer's browser home; reading a child's marked answer and wording
// its failure. Lookups read the environment and the disk afresh on every call and never fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "runtime/native_events.hpp"

namespace marlow::runtime {

namespace fs = std::filesystem;

// What the lookups need to know of the running program.
struct AppDirs {
  std::optional<fs::path> resource_dir;  // the install's resource folder (lib/marlow/resources)
  std::optional<fs::path> data_dir;      // the application data folder
  static AppDirs current();
};

// Tool names and the variables that override them; callers pass both.
inline constexpr const char* NODE_VAR = "TRIMHALL_NODE_BIN";
inline constexpr const char* FFMPEG_VAR = "TRIMHALL_FFMPEG_BIN";
inline constexpr const char* FFPROBE_VAR = "TRIMHALL_FFPROBE_BIN";
inline constexpr const char* WHISPER_VAR = "TRIMHALL_WHISPER_BIN";
inline constexpr const char* RES_DIR_VAR = "TRIMHALL_RES_DIR";
inline constexpr const char* WHISPER_MODEL_VAR = "TRIMHALL_WHISPER_MODEL";
inline constexpr const char* BROWSER_HOME_VAR = "TRIMHALL_BROWSER_HOME";

// Where a tool that reads with the language model finds the program's local model server: the
// server's Unix socket and the key of its current start. Set only in the environment of the
// children that need them (momentpick, storyscan), never on a command line, where any user of
// the machine could read the key.
inline constexpr const char* MODEL_SOCKET_VAR = "MARLOW_MODEL_SOCKET";
inline constexpr const char* MODEL_KEY_VAR = "MARLOW_MODEL_KEY";

inline constexpr const char* WHISPER_MODEL_FILE = "ggml-base.en.bin";
// The root used when the install has none, beside the executable.
inline constexpr const char* FALLBACK_ROOT_NAME = "trimhall-desktop";

// Folders searched for a tool that is neither overridden nor shipped, in this order.
const std::vector<fs::path>& standard_tool_dirs();
// Appended to the children's search path before the inherited PATH.
const std::vector<fs::path>& standard_path_dirs();

// --- resources root and runtime ---
fs::path res_base_from(const std::optional<fs::path>& resource_dir);
fs::path res_base(const AppDirs& app);
fs::path runtime_bin(const fs::path& root);
// Fixes the runtime bin folder once for the life of the process; later calls keep the first.
void init_bundled_runtime(const AppDirs& app);
fs::path bundled_bin_dir();
std::optional<std::string> bundled_tool(std::string_view name);

// --- tools ---
struct ToolProbe {
  bool found = false;
  std::string path;
};
// Where a tool is looked for: the runtime bin folder, then the standard folders.
struct ToolPlaces {
  fs::path bin_dir;
  std::vector<fs::path> standard_dirs;
  static ToolPlaces current();
};
std::string resolve_tool(const char* var, std::string_view name);
ToolProbe probe_tool(const char* var, std::string_view name);
std::string resolve_tool_in(const char* var, std::string_view name, const ToolPlaces& places);
ToolProbe probe_tool_in(const char* var, std::string_view name, const ToolPlaces& places);

// The PATH to give a child: the runtime bin folder, the standard folders, then the inherited
// PATH. Only absolute entries are kept, so no child ever looks a program up in its working folder.
std::string augmented_path();
std::string augmented_path_for(const fs::path& bin_dir, const std::optional<std::string>& inherited);

// --- models and the browser home ---
std::optional<fs::path> find_model(const AppDirs& app, std::string_view file);
std::string whisper_model(const AppDirs& app, const fs::path& fallback_root);
fs::path browser_home(const AppDirs& app);

// --- answers and failures of children ---
// The JSON text after `marker` on the first line where it begins with "{".
std::optional<std::string> extract_marked_json(std::string_view text, std::string_view marker);
// "{what} {detail} (stderr: {last n lines of stderr, newest first})", also logged.
// An export's answer marked with the engine that made it: "engine" and "route_reason" set (over
// any value there), "elapsed_ms" added only when absent, written compactly with keys in byte
// order. Text that is not a JSON object comes back unchanged.
std::string stamp_engine(std::string_view answer, std::string_view engine, std::string_view route_reason,
                         std::uint64_t elapsed_ms);
std::string sidecar_failed(std::string_view what, std::string_view detail, std::string_view stderr_bytes,
                           std::size_t lines);
// The child protocol as callers read it: a run that failed before the exit is
// "{what} spawn failed: ...", an answer whose "ok" is false is "{what} failed (stderr: ...)",
// no answer at all is "{what} produced no result (stderr: ...)"; otherwise the answer object.
core::Result<core::Json> answer_of(const core::Result<native_events::RunOutput>& run, std::string_view what,
                                   std::string_view marker, std::size_t stderr_lines);
// "[bridge] trimhall: {message}" to standard error and to the log as a warning.
void helper_log(std::string_view message);

}  // namespace marlow::runtime
