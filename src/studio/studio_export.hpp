// The Studio's whole-program export and the interchange timelines written beside it.
//
// studio_export renders the page's export EDL into one MP4 inside an export scope (keep-awake,
// progress, background work evicted, ended on every way out). The native route composes the
// plainest program (one source at its own size, no punch-ins, captions or black) with the mixed
// WAV; everything else, and a native attempt that fails, goes to sidecar/export_timeline.mjs
// under node and ffmpeg. Either route writes through a hidden part file beside the target and
// puts it in place when whole (only a path the Save panel confirmed is replaced), records the
// file in the export ledger and shows it in the file manager. The answer names the engine and
// why that route was taken.
//
// studio_export_interchange hands the same EDL and the finished render to
// sidecar/export_interchange.mjs, which writes an FCPXML and an OTIO timeline and the captions as
// SRT beside the render; the files it names are added to the render's ledger record.
//
// Every document handed to a child is created exclusively (0600) in the private temporary
// folder under a name numbered per run, and removed when the child has ended. Every child leads
// a process group of its own, killed at quit and whenever the child ends, and keeps its own
// temporary files in a scratch folder of the run, removed with it. The ffmpeg route is stopped
// past a limit that grows with the program's length.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::studio_export {

namespace fs = std::filesystem;

inline constexpr std::string_view EXPORT_MARKER = "__STUDIO_EXPORT__";
inline constexpr std::string_view INTERCHANGE_MARKER = "__STUDIO_INTERCHANGE__";
inline constexpr const char* KIND = "studio_export";
inline constexpr const char* NATIVE_ENGINE = "avfoundation";
inline constexpr const char* FFMPEG_ENGINE = "ffmpeg";

using Observer = std::function<void(const core::Json&)>;

// What the commands need of the program; tests give their own.
struct Env {
  fs::path res_root;
  Observer observer;
  std::function<void(const fs::path&)> reveal;
  std::optional<std::chrono::milliseconds> pass_limit;  // the ffmpeg route's limit; unset: pass_limit_for
  static Env of(platform::Webshell& shell);
};

// The ffmpeg route's limit: ten times the program's length, at least ten minutes (the renderer
// accepts programs up to six hours).
inline constexpr double MAX_PROGRAM_S = 6 * 3600.0;
inline constexpr double PASS_FLOOR_S = 600;
inline constexpr double PASS_PER_PROGRAM_S = 10;
std::chrono::milliseconds pass_limit_for(double program_s);
// The prefix of each sidecar run's scratch folder in the private temporary folder.
inline constexpr std::string_view SCRATCH_PREFIX = "studio-pass";

// The export: the answer text (a JSON object) or the sentence the page is refused with.
core::Result<std::string> export_in(const Env& env, const std::string& edl_json, const std::string& out_filename,
                                    const std::optional<std::string>& token);
// The interchange: the sidecar's answer text, or {"error": sentence, "ok": false}; refused only
// when its EDL cannot be written.
core::Result<std::string> interchange_in(const Env& env, const std::string& edl_json, const std::string& render_path);

// The native route's number: seconds to hundredths, halves away from zero.
double round_hundredths(double seconds);

// The commands as the dispatcher binds them (on the blocking pool).
core::Result<std::string> studio_export(platform::Webshell& shell, const std::string& edl_json,
                                        const std::string& out_filename, const std::optional<std::string>& token);
core::Result<std::string> studio_export_interchange(platform::Webshell& shell, const std::string& edl_json,
                                                    const std::string& render_path);

}  // namespace marlow::studio_export
