// The clip workspace's browser render: a clip edit list rendered from one source video by the
// renderer in <resources>/render (a hidden WebKitGTK view draws the captions and title card,
// ffmpeg cuts, frames, grades and encodes) into a name claimed in Downloads, its loudness
// mastered, recorded in the export ledger and revealed; and making sure that renderer can draw
// (`trimhall_ensure_browser`). The edit list goes to the renderer as a file in the run's own
// scratch folder; the renderer writes a hidden part file beside the claimed name and renames it
// over the claim only when whole, so a failed render leaves nothing in Downloads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "clip_workspace/picture_tool_commands.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::clip_workspace {

inline constexpr std::string_view EDL_RESULT_MARKER = "__EDL_RESULT__";
inline constexpr std::string_view BROWSER_PROGRESS_MARKER = "__BROWSER_PROGRESS__";
inline constexpr std::string_view BROWSER_DONE_MARKER = "__BROWSER_DONE__";
inline constexpr const char* BROWSER_PROGRESS_EVENT = "trimhall-browser-progress";
inline constexpr const char* RENDER_DIR_VAR = "TRIMHALL_RENDER_DIR";
// The engine label the export ledger keeps for a browser render.
inline constexpr const char* BROWSER_ENGINE = "remotion";
// The rate the edit lists are drawn at; a ledger duration is frames / this.
inline constexpr double EDL_FPS = 30;
// The largest edit list taken (a clip's list with every word as a token is far below this).
inline constexpr std::size_t EDL_MAX_BYTES = 16u << 20;
// Lines of the browser check's output longer than this are skipped whole.
inline constexpr std::size_t BROWSER_LINE_MAX = 64 * 1024;

struct RenderResult {
  std::string out_path;
  std::int64_t width = 0, height = 0, duration_in_frames = 0;
  core::Json to_json() const;
};

struct BrowserStatus {
  bool downloaded = false;
  core::Json to_json() const;
};

// TRIMHALL_RENDER_DIR unchanged when set and valid UTF-8, else <resources>/render.
std::filesystem::path render_dir(const std::filesystem::path& resources);
// "render bundle missing: {entry} (...)" with how to build it here.
std::string bundle_missing(const std::filesystem::path& entry);
// The hidden part file a render writes before renaming it over `out`: ".{name}.part" beside it.
std::filesystem::path part_path(const std::filesystem::path& out);
// The message through helper_log, handed back.
std::string render_err(std::string message);

// The renderer's answer: `ok` must be true, else "render failed: {error or unknown}"; integer
// sizes that fit 64 bits are kept, anything else counts as 0.
core::Result<RenderResult> read_render_answer(const std::string& answer, const std::filesystem::path& out);

// The blocking part of a render into `out` (already claimed): the edit list into the run's
// scratch folder, the wrapper under node, the answer read, the loudness pass.
core::Result<RenderResult> render_clip_blocking(const ToolRunner& run, const std::filesystem::path& resources,
                                                const std::filesystem::path& render, const std::filesystem::path& home,
                                                const std::string& edl_json, const std::string& src,
                                                const std::filesystem::path& out);

struct RenderPlaces {
  std::filesystem::path resources;
  core::Result<std::filesystem::path> downloads = core::err(std::string());
  std::filesystem::path browser_home;
  // Where the children's progress values go (the pages' "native-progress"); the render's own
  // values also move the export's progress.
  std::function<void(const core::Json&)> emit;
  // Called on success when revealing was asked for: the ledger record, then the reveal.
  std::function<void(const std::filesystem::path&, std::optional<double> duration_s)> record;
  std::function<void(const std::filesystem::path&)> reveal;
};

// The whole command with its places given; every failure is logged and, from the export scope
// on, ends the scope not ok and leaves nothing under the claimed name.
core::Result<RenderResult> render_clip_in(const RenderPlaces& places, const std::string& edl_json,
                                          const std::string& src, const std::string& out_filename,
                                          std::optional<bool> reveal);

// The browser check's blocking part: the script's lines read as they come (standard error
// drained meanwhile), progress values to `progress`, the closing line's verdict.
core::Result<BrowserStatus> ensure_browser_blocking(const std::filesystem::path& resources,
                                                    const std::filesystem::path& render,
                                                    const std::filesystem::path& home,
                                                    const std::function<void(const core::Json&)>& progress);
core::Result<BrowserStatus> ensure_browser_in(const std::filesystem::path& resources, const std::filesystem::path& home,
                                              const std::function<void(const core::Json&)>& progress);

core::Result<core::Json> trimhall_render_clip(platform::Webshell& shell, const std::string& edl_json,
                                              const std::string& src_path, const std::string& out_filename,
                                              const std::optional<bool>& reveal);
core::Result<core::Json> trimhall_ensure_browser(platform::Webshell& shell);

}  // namespace marlow::clip_workspace
