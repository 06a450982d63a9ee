// The native exports: where one export writes its file, the renders (a cut of one source, a
// picture joined with a WAV, the Studio's plan, a WAV as M4A) on the FFmpeg renderer behind the
// media door, and the page commands that run them inside an export scope.
//
// A render never writes under the real name: it goes into a hidden part file beside the target
// and is put in place only when whole. An automatic name is claimed without replacing anything
// (a taken name gets the next free number); only a path the user confirmed in the Save panel
// replaces a file there. A failed, timed-out or lost render removes its part and leaves any
// older file alone. An output that is the same file as one of the inputs is refused first.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "export/export_route.hpp"
#include "platform/webshell.hpp"
#include "runtime/export_tracker.hpp"
#include "sequence_render/sequence_render.hpp"

namespace marlow::export_encode {

struct Output {
  std::string path;          // as text (invalid UTF-8 replaced)
  bool chosen = false;       // the place came from a destination token
  bool may_replace = false;  // the user confirmed this very path in the Save panel
};

// The output place of one export. A token redeemed by exports::take gives its path unchanged
// (chosen; may_replace only when the Save panel confirmed that path), and a failure of take is
// the failure. Without a token: exports::safe_name of the name and extension, made free by
// exports::non_colliding in the Downloads folder itself (never the remembered folder).
core::Result<Output> destination(const std::optional<std::string>& token, std::string_view name, std::string_view ext);

inline constexpr std::string_view FULL_MIX_WITHOUT_WAV =
    "audio_is_full_mix needs the mixed audio file, and none was given";
inline constexpr const char* ENGINE = "avfoundation";

// Writes an MP4 through a hidden part file beside out.path (`write` fills the part it is given)
// and puts it in place when whole, under the rules above: an input under the name is refused
// first, only a confirmed path is replaced, any other name is claimed free. Answers the path the
// file landed at; the part is removed on every failure.
core::Result<std::string> write_via_part(const Output& out, const std::vector<std::string>& inputs,
                                         const std::function<core::Status(const std::filesystem::path& part)>& write);

// ---- renders: each answers the path it wrote (which differs from the asked one only when an
// automatic name was taken meanwhile) or one sentence.

struct Cut {
  std::string path;
  double seconds = 0;
};
// One source cut to a placement: its own sound under each clip unless full_mix, the WAV from the
// start, black for gaps. A variable-rate source is cut at the programme's rate (`programme_fps`).
core::Result<Cut> mux_edl_plan(const std::string& source, const std::vector<export_route::PlacementItem>& items,
                               const std::optional<std::string>& wav, bool full_mix, const Output& out,
                               double programme_fps = 0);
// One video's picture with one WAV's sound (the video's own sound is not used); a variable-rate
// picture comes out at 30 frames a second, each frame the one on screen at its instant.
core::Result<std::string> mux(const std::string& video, const std::string& wav, const Output& out);
// The Studio's native plan: cut on the source's own frame grid (a variable-rate source, which
// has none, at the programme's rate), the WAV as the sound.
core::Result<Cut> mux_plan(const std::string& video, const std::vector<export_route::PlacementItem>& items,
                           const std::string& wav, const Output& out, double programme_fps = 0);
// A sound sequence plan's pictures composed on two layers (layer 1 over layer 0) over black, the
// WAV as the sound: the plan's check, every file present and readable, then one render.
struct Sequence {
  std::string path;
  double seconds = 0;
  int width = 0;
  int height = 0;
  double fps = 0;
};
core::Result<Sequence> mux_sequence_framed(const sequence_render::Plan& plan, const std::string& wav,
                                           const Output& out);
// The same picture rendered into a folder of its own ("marlow-seq-" in the temporary folder,
// removed on every return), then burnt in by the caption pass: node runs `script` with "--edl"
// and "--out" (the output's hidden part file) in its own process group, stopped past
// `pass_limit` (the export's budget when unset). It succeeded only when it exited 0, its answer
// after "__STUDIO_EXPORT__" is an object whose "ok" is not false, and it wrote a file.
inline constexpr std::string_view PASS_MARKER = "__STUDIO_EXPORT__";
core::Result<Sequence> mux_sequence_captioned(const sequence_render::Plan& plan, const std::string& wav,
                                              const Output& out, const std::string& script,
                                              std::optional<std::chrono::milliseconds> pass_limit = std::nullopt);
// A WAV as AAC in an M4A file.
core::Result<std::string> encode_m4a(const std::string& wav, const Output& out);

// ---- the page commands

core::Result<std::string> export_audio_m4a(platform::Webshell& shell, const core::Caller& caller,
                                           const std::string& wav_path, const std::string& out_filename,
                                           const std::optional<std::string>& token);
core::Result<core::Json> export_mux_video_edl(platform::Webshell& shell, const core::Caller& caller,
                                              const std::string& source_video_path, const std::string& clips_json,
                                              const std::optional<std::string>& audio_wav_path,
                                              const std::string& out_filename, const std::optional<std::string>& token,
                                              const std::optional<bool>& audio_is_full_mix,
                                              const std::optional<std::string>& upload_project_id);
// "avfoundation+caption-pass" when the caption pass drew the plan's captions, overlays, look,
// effects or insets.
inline constexpr const char* CAPTION_ENGINE = "avfoundation+caption-pass";
core::Result<std::string> export_mux_sequence(platform::Webshell& shell, const core::Caller& caller,
                                              const std::string& plan_json, const std::string& audio_wav_path,
                                              const std::string& out_filename, const std::optional<std::string>& token);
// Every file a plan reads, in order: each picture's, the WAV, then each inset's "path".
core::Result<std::vector<std::string>> sequence_media(const sequence_render::Plan& plan, const std::string& wav);
core::Result<core::Json> export_mux_video_audio(platform::Webshell& shell, const core::Caller& caller,
                                                const std::string& video_path, const std::string& audio_wav_path,
                                                const std::string& out_filename,
                                                const std::optional<std::string>& token,
                                                const std::optional<std::string>& upload_project_id);

// The frame every native export command shares, inside an export scope the caller opened: the
// command's checks (before any media work), the destination, the render as one guarded job
// ("<join_error><what went wrong>" when it is lost), then the ledger record and the reveal.
struct Exported {
  std::string path;
  std::optional<double> seconds;
  std::string_view engine = ENGINE;
};
struct ExportSteps {
  std::string_view kind;        // the ledger's kind: the command's name
  std::string_view ext;         // the output's extension
  std::string_view join_error;  // "export join error: " or "m4a join error: "
  std::function<core::Status()> checks;
  std::function<core::Result<Exported>(const Output&)> render;
};
core::Result<Exported> run_export(platform::Webshell& shell, export_tracker::ExportScope& scope,
                                  const std::optional<std::string>& token, std::string_view out_filename,
                                  const ExportSteps& steps);

}  // namespace marlow::export_encode
