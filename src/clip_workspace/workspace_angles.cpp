/*
 * Drives node scripts over a list of camera angles and hands back the marked text they print. Both
 * commands check the list first, then pass a blocking part to joined(), which starts the children
 * through a ToolRunner and picks out the answer after a marker. The prescan runs a sync child
 * first and feeds its offsets, if usable, to the scan. The edit either plans in a scratch folder
 * or renders to a hidden file beside a claimed name. That file is mastered for loudness before
 * EditClaim::place() moves it to its final name, and cleanup on early returns rests on the
 * destructors of the scratch and the claim.
 */
#include "clip_workspace/workspace_angles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "core/flags.hpp"
#include "core/text.hpp"
#include "platform/desktop/downloads_folder.hpp"
#include "platform/webshell.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"
#include "clip_workspace/clip_loudness.hpp"
#include "clip_workspace/render_paths.hpp"
#include "clip_workspace/run_scratch.hpp"

namespace marlow::clip_workspace {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
using core::Json;

namespace {

constexpr std::size_t STDERR_LINES = 4;

// The marked answer, refused when missing or when it says "ok":false in so many characters.
core::Result<std::string> answer_text(std::string_view what, const ToolRun& r, std::string_view marker) {
  return marked_answer(what, r, marker, STDERR_LINES, true);
}

// The nearest whole number, halves away from zero; nothing when it does not fit 64 bits.
std::optional<std::int64_t> whole_ms(double v) {
  // NaN and the infinities have no whole number, and casting them to an integer would be undefined
  // behaviour.
  if (!std::isfinite(v)) return std::nullopt;
  // 1033.5 becomes 1034 and -2.5 becomes -3. Rounding comes before the range test so that the
  // value tested is the very one that is cast.
  const double r = std::round(v);
  // 2^63 is exactly representable; anything at or past it does not fit.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) return std::nullopt;
  // The lower bound itself, -2^63, fits and passes, which is why the test above uses < there but
  // >= at the top.
  return static_cast<std::int64_t>(r);
}

}  // namespace

std::uint32_t slice_ms(const std::optional<std::uint32_t>& requested) {
  if (!requested) return SLICE_MS_DEFAULT;
  // 10,000 becomes 30,000 and 60,000 becomes 45,000. A requested 0 counts as a value, so it gives
  // 30,000 and not the default.
  return std::clamp(*requested, SLICE_MS_MIN, SLICE_MS_MAX);
}

// Runs before any child starts or any name is claimed. `too_few` is just the subject of the first
// message; the other messages don't use it.
core::Status check_angles(const std::vector<std::string>& files, std::string_view too_few) {
  if (files.size() < 2) return core::err(fmt::format("{} needs at least 2 angle files", too_few));
  if (files.size() > ANGLES_MAX)
    return core::err(fmt::format("at most {} angle files can be cut together", ANGLES_MAX));
  // The children read the angles as one argument split at commas (and a line break would split
  // the progress lines that quote a path): such a path is refused rather than cut in two.
  for (const auto& f : files)
    if (f.find_first_of(",\n\r") != std::string::npos)
      return core::err("angle path holds a comma or line break: " + core::glance(core::to_valid_utf8(f), 4096));
  // A second pass, so a comma anywhere in the list is reported before the disk is touched. The
  // empty and NUL tests come before regular_file because a C path ends at its first NUL, and a
  // different file would be looked up.
  for (const auto& f : files)
    if (f.empty() || f.find('\0') != std::string::npos || !regular_file(f))
      return core::err("angle not found: " + core::glance(core::to_valid_utf8(f), 4096));
  return {};
}

std::string joined_angles(const std::vector<std::string>& files) {
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Nothing is escaped: {"a.mp4", "b.mp4"} gives "a.mp4,b.mp4". The list can be split again only
    // because check_angles has refused paths with commas.
    if (i) out += ',';
    out += files[i];
  }
  return out;
}

std::optional<std::vector<std::int64_t>> parse_sync_offsets(std::string_view out,
                                                            const std::vector<std::string>& files) {
  auto text = runtime::extract_marked_json(out, SYNC_MARKER);
  if (!text) return std::nullopt;
  auto doc = core::parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Only a boolean false refuses the answer; a missing "ok" or one of another type goes on to the
  // checks below.
  if (auto ok = doc->find("ok"); ok != doc->end() && ok->is_boolean() && !ok->get<bool>()) return std::nullopt;
  auto angles = doc->find("angles");
  // The equal count is what allows the loop to index the answer by the position in `files`.
  if (angles == doc->end() || !angles->is_array() || angles->size() != files.size()) return std::nullopt;
  std::vector<std::int64_t> offsets;
  offsets.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Json& entry = (*angles)[i];
    if (!entry.is_object()) return std::nullopt;
    // "path" is optional, but when it is a string it must match exactly. Offsets in another order
    // would otherwise be given to the wrong cameras.
    if (auto p = entry.find("path"); p != entry.end() && p->is_string() && p->get<std::string>() != files[i])
      return std::nullopt;
    auto ms = entry.find("offset_ms");
    // One bad entry discards the whole list, so a caller gets an offset for each angle or none.
    if (ms == entry.end() || !ms->is_number()) return std::nullopt;
    auto whole = whole_ms(ms->get<double>());
    if (!whole) return std::nullopt;
    offsets.push_back(*whole);
  }
  return offsets;
}

std::vector<std::string> prescan_args(const std::vector<std::string>& files, std::uint32_t slice,
                                      const std::optional<std::vector<std::int64_t>>& offsets) {
  std::vector<std::string> args{"--files", joined_angles(files), "--slice-ms", std::to_string(slice)};
  // A list of another length is left out without an error, and the scan then runs as if there had
  // been no sync.
  if (offsets && offsets->size() == files.size()) {
    std::string list;
    // The offsets keep the order of the files: {0, -120} becomes "0,-120", where the second number
    // belongs to the second path.
    for (std::size_t i = 0; i < offsets->size(); ++i) list += (i ? "," : "") + std::to_string((*offsets)[i]);
    args.push_back("--offsets");
    args.push_back(std::move(list));
  }
  return args;
}

core::Result<std::string> prescan_blocking(const ToolRunner& run, const fs::path& resources,
                                           const std::vector<std::string>& files, std::uint32_t slice) {
  const fs::path script = sidecar_tool(resources, "prescan_multicam.mjs");
  // Tested before the sync step, so that work isn't done for a scan that can't start.
  if (!regular_file(script)) return core::err("prescan sidecar missing: " + core::to_valid_utf8(script.string()));
  const std::string node = runtime::resolve_tool(runtime::NODE_VAR, "node");
  std::optional<std::vector<std::int64_t>> offsets;
  const fs::path sync = sidecar_tool(resources, "sync_angles.mjs");
  // The sync script is optional: when it isn't there, `offsets` stays empty and prescan_args
  // leaves out "--offsets".
  if (regular_file(sync)) {
    core::Command cmd;
    cmd.program = node;
    cmd.args = {sync.string(), "--files", joined_angles(files)};
    // The sync child is given both ffmpeg and ffprobe, while the scan below gets ffprobe alone.
    child_runner::add_tool_env(cmd, child_runner::WITH_FFMPEG | child_runner::WITH_FFPROBE);
    // Without offsets the scan still runs: a failed sync is no failure of the prescan.
    if (auto r = run(std::move(cmd), "sync angles")) offsets = parse_sync_offsets(r->out, files);
  }

  core::Command cmd;
  cmd.program = node;
  cmd.args = {script.string()};
  for (auto& a : prescan_args(files, slice, offsets)) cmd.args.push_back(std::move(a));
  child_runner::add_tool_env(cmd, child_runner::WITH_FFPROBE);
  // Unlike the sync step, a failure here ends the command, as does an answer that answer_text
  // refuses.
  auto r = run_named(run, "prescan", std::move(cmd), "prescan angles");
  if (!r) return core::err(r.error());
  return answer_text("prescan", *r, PRESCAN_MARKER);
}

core::Result<std::string> anglecut_blocking(const ToolRunner& run, const fs::path& resources,
                                            const std::vector<std::string>& files, const AnglecutRun& what) {
  const fs::path script = sidecar_tool(resources, "anglecut.mjs");
  if (!regular_file(script)) return core::err("anglecut orchestrator missing: " + core::to_valid_utf8(script.string()));
  core::Command cmd;
  cmd.program = runtime::resolve_tool(runtime::NODE_VAR, "node");
  cmd.args = {script.string(), "--files", joined_angles(files), "--out", what.out.string()};
  if (what.plan_only) cmd.args.push_back("--plan-only");
  if (what.brief) {
    // A brief of nothing but whitespace is treated as absent. Otherwise the trimmed text travels
    // as one argument of its own, so spaces inside it don't split it.
    const std::string brief(core::trim_unicode(*what.brief));
    if (!brief.empty()) {
      cmd.args.push_back("--brief");
      cmd.args.push_back(brief);
    }
  }
  child_runner::add_tool_env(cmd, child_runner::WITH_FFMPEG | child_runner::WITH_FFPROBE | child_runner::WITH_WHISPER);
  // These three are set after add_tool_env, so they replace entries of the same name it may have
  // made.
  cmd.env[runtime::WHISPER_MODEL_VAR] = what.whisper_model;
  cmd.env["TRIMHALL_SPINE_DIR"] = what.spine_dir;
  cmd.env["PERCEPTION_SPINE"] = what.perception_spine ? "1" : "0";
  auto r = run_named(run, "anglecut", std::move(cmd), "anglecut");
  if (!r) return core::err(r.error());
  auto answer = answer_text("anglecut", *r, ANGLECUT_MARKER);
  if (!answer) return answer;
  // Reached only for a render whose answer was accepted. It works on what.out, which anglecut_in
  // points at the hidden file, so mastering is over before the edit appears under its final name.
  if (!what.plan_only) note_loudness(master_clip_loudness(run, resources, resources / "render", what.out));
  return answer;
}

namespace {

// The rendered edit's name, claimed (an empty file made here) before the child starts, as every
// render claims its name. The child renders into a hidden file named after the claim; that goes
// onto the claim only while the claim is still the empty file made here. A file the person saved
// under the name meanwhile stays, and the edit takes the next free name.
struct EditClaim {
  // Empty until anglecut_in has claimed a name; in plan-only mode it stays empty and the
  // destructor does nothing.
  fs::path path;
  // Device and inode of the claimed file, which tell it from another file later put under the same
  // name.
  desktop::FileIdentity id;
  // Lies in the same folder as `path`, so the rename onto the claim stays within one directory.
  fs::path hidden;
  // True once the render has been renamed onto the claim, which tells the destructor that `path`
  // is now the finished edit.
  bool kept = false;
  desktop::NotedLeftover noted;  // a kill mid-render leaves the claim and parts to the launch sweep

  // Uses lstat so that a symbolic link put at the name is not followed. A file saved over the
  // claim fails on its size, and another empty file that replaced it fails on its inode.
  bool still_empty_claim() const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == id.dev && st.st_ino == id.ino &&
           st.st_size == 0;
  }

  core::Result<fs::path> place() {
    struct stat st {};
    // A child can answer well and still leave no file or an empty one; that must fail here, before
    // the claim is given up.
    if (::lstat(hidden.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
      return core::err(std::string("anglecut produced no program file"));
    // The note was made for `path`, which is about to stop being an empty claim and become the
    // finished edit.
    noted.drop();
    // rename replaces the empty claim in one step, so the name doesn't go missing in between.
    if (still_empty_claim() && ::rename(hidden.c_str(), path.c_str()) == 0) {
      kept = true;
      return path;
    }
    // Reached when the name is no longer our empty claim or the rename failed. `kept` stays false,
    // so the destructor still removes the claim if it is untouched.
    const auto placed = desktop::place_into_downloads(hidden, path.parent_path(), path.filename().string());
    if (!placed.placed) {
      if (placed.all_taken) return core::err(std::string(desktop::ALL_TAKEN));
      return core::err(fmt::format("anglecut could not put the program in place: {}", placed.text()));
    }
    return *placed.placed;
  }

  ~EditClaim() {
    if (path.empty()) return;
    // The identity and size are tested again right before the unlink, so a file the person saved
    // under the name is left alone.
    if (!kept && still_empty_claim()) ::unlink(path.c_str());
    struct stat st {};
    // After a successful rename nothing is left at this path and lstat fails. After a failed run
    // this removes the partial or unplaced render.
    if (::lstat(hidden.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(hidden.c_str());
  }
};

// The answer with "out" naming where the edit landed.
std::string with_out(const std::string& answer, const fs::path& placed) {
  auto parsed = core::parse_json(answer);
  // The edit is already in place by now, so an answer that can't be amended goes back unchanged
  // and is not turned into a failure.
  if (!parsed || !parsed->is_object()) return answer;
  (*parsed)["out"] = core::to_valid_utf8(placed.string());
  return core::dump_compact(*parsed);
}

}  // namespace

core::Result<std::string> anglecut_in(const ToolRunner& run, const fs::path& resources,
                                      const core::Result<fs::path>& downloads, const core::Result<fs::path>& spine,
                                      const std::vector<std::string>& files, const std::string& out_filename,
                                      AnglecutRun what, const std::function<void(const fs::path&)>& reveal) {
  if (auto ok = check_angles(files, "anglecut"); !ok) return core::err(ok.error());
  // The plan's scratch folder lives until this function returns: removed with everything the
  // child put there, before the answer or the rejection goes back.
  std::optional<RunScratch> scratch;
  // Declared out here so that each return below runs its destructor, which clears the claim and
  // hidden file when the edit fails.
  EditClaim claim;
  if (what.plan_only) {
    auto made = RunScratch::make("anglecut-plan");
    if (!made) return core::err(made.error());
    scratch.emplace(std::move(*made));
    what.out = scratch->path("plan.mp4");
  } else {
    // Both folders are checked before claiming, so a missing one leaves no empty file behind.
    if (!downloads) return core::err(downloads.error());
    if (!spine) return core::err(spine.error());
    // The child writes the hidden file through a part of its own named after it, and the
    // loudness pass masters it through another.
    const desktop::SiblingForms siblings{".{name}.anglecut.mp4", "..{name}.anglecut.mp4.part-{n}.mp4",
                                         "..{name}.anglecut.mp4.loudness-{n}.mp4"};
    auto claimed = claim_out_path_in(*downloads, out_filename, siblings);
    if (!claimed) return core::err(claimed.error());
    ::close(claimed->fd);
    claim.path = claimed->path;
    // The descriptor is already closed; from here on the claim is recognised by this identity.
    claim.id = claimed->identity;
    claim.noted = desktop::NotedLeftover(desktop::LeftoverKind::Claim, claim.path, claim.id, siblings);
    // Must match the first sibling form above: "Edit.mp4" gives ".Edit.mp4.anglecut.mp4".
    claim.hidden = claim.path.parent_path() / ("." + claim.path.filename().string() + ".anglecut.mp4");
    what.out = claim.hidden;
  }
  // Matters for plan-only mode, since the render branch has already checked it.
  if (!spine) return core::err(spine.error());
  what.spine_dir = spine->string();
  // The lambda refers to locals of this function, so it must have finished before this function
  // returns.
  auto answer = joined("anglecut", [&] { return anglecut_blocking(run, resources, files, what); });
  if (!answer) return answer;
  if (what.plan_only) return answer;
  auto placed = claim.place();
  if (!placed) return core::err(placed.error());
  if (reveal) reveal(*placed);
  // The child was told the hidden path, so "out" is rewritten to the name where the edit really
  // landed.
  return with_out(*answer, *placed);
}

core::Result<Json> trimhall_multicam_prescan(platform::Webshell& shell, const std::vector<std::string>& files,
                                             const std::optional<std::uint32_t>& slice) {
  if (auto ok = check_angles(files, "the prescan"); !ok) return core::err(ok.error());
  const fs::path resources = resources_root();
  auto answer =
      joined("prescan", [&] { return prescan_blocking(shell_runner(shell), resources, files, slice_ms(slice)); });
  if (!answer) return core::err(answer.error());
  // The answer stays text: the page receives a JSON string holding JSON, not a parsed object.
  return Json(std::move(*answer));
}

core::Result<Json> trimhall_anglecut(platform::Webshell& shell, const std::vector<std::string>& files,
                                     const std::string& out_filename, const std::optional<bool>& plan_only,
                                     const std::optional<std::string>& brief) {
  const runtime::AppDirs app = runtime::AppDirs::current();
  const fs::path resources = runtime::res_base_from(app.resource_dir);
  AnglecutRun what;
  what.plan_only = plan_only.value_or(false);
  what.brief = brief;
  what.whisper_model = runtime::whisper_model(app, resources);
  what.perception_spine = core::env_flag("PERCEPTION_SPINE", true);
  // Begins as an error and stays one in plan-only mode, which does no harm because anglecut_in
  // reads `downloads` only when rendering.
  core::Result<fs::path> downloads = core::err(std::string(platform::desktop::NO_DOWNLOADS_FOLDER));
  if (!what.plan_only)
    if (auto d = platform::desktop::downloads_folder()) downloads = *d;
  auto answer =
      anglecut_in(shell_runner(shell), resources, downloads, cache::cache_root(), files, out_filename, std::move(what),
                  [&shell](const fs::path& p) { platform::desktop::reveal_telling(shell, p, "trimhall"); });
  if (!answer) return core::err(answer.error());
  return Json(std::move(*answer));
}

}  // namespace marlow::clip_workspace
