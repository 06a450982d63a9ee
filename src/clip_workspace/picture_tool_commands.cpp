/*
 * Runs the prebuilt picture tools as child processes for page commands and returns the JSON text a
 * tool prints behind its marker. A command checks the input path, finds the resources root and,
 * inside joined, calls its blocking function. That function checks that the tool is installed,
 * builds the arguments, starts it through a ToolRunner and lets marked_answer pick the answer out
 * of the output. The runner is a parameter, so the blocking functions need no Webshell;
 * shell_runner makes the one that streams progress to pages. A matte also needs its private
 * scratch folder ready before the tool starts.
 */
#include "clip_workspace/picture_tool_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "analysis/facts_child.hpp"
#include "core/temp_dir.hpp"
#include "core/text.hpp"
#include "platform/webshell.hpp"
#include "runtime/native_events.hpp"
#include "runtime/resources.hpp"

namespace marlow::clip_workspace {

using core::Json;

bool regular_file(const fs::path& p) {
  struct stat st {};
  // A stat failure of any kind, be it a missing file or a folder that may not be searched, reads
  // as false, so callers give one answer for all of them.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string file_not_found(const std::string& path) {
  return "file not found: " + core::glance(core::to_valid_utf8(path), 4096);
}

fs::path resources_root() { return runtime::res_base_from(runtime::AppDirs::current().resource_dir); }

core::Result<ToolRun> run_named(const ToolRunner& run, std::string_view subject, core::Command cmd,
                                std::string_view stage) {
  auto r = run(std::move(cmd), stage);
  if (r) return r;
  const std::string spawn = fmt::format("{} spawn failed: ", stage);
  // Only the runner's own start failure is reworded, from stage to subject: with stage "matte" and
  // subject "figurecut", "matte spawn failed: X" becomes "figurecut spawn failed: X". The prefix
  // must match what the runner writes, and other errors pass through unchanged.
  if (r.error().starts_with(spawn))
    return core::err(fmt::format("{} spawn failed: {}", subject, r.error().substr(spawn.size())));
  return core::err(r.error());
}

core::Result<std::string> marked_answer(std::string_view subject, const ToolRun& run, std::string_view marker,
                                        std::size_t lines, bool refuse_not_ok) {
  auto text = runtime::extract_marked_json(run.out, marker);
  // A missing marker and a refused answer end in the same sentence. The test for a missing text
  // comes first, so the search never reads an empty optional.
  if (!text || (refuse_not_ok && says_not_ok(*text)))
    return core::err(runtime::sidecar_failed(subject, "produced no result", run.err, lines));
  return std::move(*text);
}

bool says_not_ok(std::string_view answer) { return answer.find("\"ok\":false") != std::string_view::npos; }

ToolRunner group_runner(std::function<void(const Json&)> emit) {
  return [emit = std::move(emit)](core::Command cmd, std::string_view stage) -> core::Result<ToolRun> {
    const perception_spine::Observer observer = [&](const Json& v) {
      // Calling an empty std::function throws, so a runner made without an emitter drops its
      // progress values here.
      if (emit) emit(v);
    };
    auto r = perception_spine::run_facts_child(std::move(cmd), stage, observer, [] { return true; });
    if (!r) return core::err(r.error());
    return ToolRun{std::move(r->out), std::move(r->err)};
  };
}

std::function<void(const Json&)> page_emitter(platform::Webshell& shell, const char* event) {
  // The shell is held by reference and the event name by pointer, so both must outlive the
  // returned function and any runner built on it.
  return [&shell, event](const Json& v) {
    // Progress is a side channel: an emit that throws loses that one value instead of breaking off
    // the tool's run.
    try {
      shell.emit(event, v);
    } catch (const std::exception&) {
    }
  };
}

ToolRunner shell_runner(platform::Webshell& shell) {
  return group_runner(page_emitter(shell, native_events::PROGRESS_EVENT));
}

std::string missing_tool(std::string_view name, const fs::path& tool) {
  return fmt::format(
      "{} is missing from this install ({}). The app ships it prebuilt; reinstall Marlow. (Building from source: "
      "run scripts/install-deps, then cmake --build, which stages the tools.)",
      name, core::to_valid_utf8(tool.string()));
}

core::Status tool_present(std::string_view name, const fs::path& tool) {
  if (regular_file(tool)) return {};
  return core::err(missing_tool(name, tool));
}

fs::path sidecar_tool(const fs::path& resources, std::string_view name) {
  // The name must be relative, because joining an absolute path with "/" would discard the
  // resources folder.
  return resources / "sidecar" / std::string(name);
}

std::optional<std::string> shortest_decimal(double value) {
  // to_chars would write "nan" or "inf" as text, which is no decimal number, so these values are
  // turned away first.
  if (!std::isfinite(value)) return std::nullopt;
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest positive one, 5e-324, takes 326 characters ("0.", 323 zeros and a 5). Both fit with a
  // sign.
  char buf[512];
  // The shortest text that reads back the same, in positional notation even for tiny or huge values.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::nullopt;
  std::string out(buf, end);
  // Negative zero is printed with its sign, so it is folded into plain zero.
  if (out == "-0") out = "0";
  return out;
}

std::string scratch_file_name(std::string_view proposed, std::string_view fallback) {
  // Both slash styles separate parts. A proposal that ends in a separator leaves an empty last
  // part and so ends up as the fallback.
  const auto cut = proposed.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? proposed : proposed.substr(cut + 1);
  std::string name;
  // Every byte outside the safe set becomes "_", but a character outside ASCII only once.
  for (std::size_t i = 0; i < last.size(); ++i) {
    const auto c = static_cast<unsigned char>(last[i]);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.') name.push_back(static_cast<char>(c));
    else if ((c & 0xC0) == 0x80) continue;  // continuation byte of the character already replaced
    else name.push_back('_');
  }
  // Dropping leading dots means "." and ".." cannot survive as names and the file is not hidden.
  // For example, "../.été.mov" has the last part ".été.mov", which becomes "._t_.mov" and then
  // "_t_.mov".
  const auto first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first);
  // The fallback is used as given, without the replacement above, so callers must pass a name that
  // is already in the safe set.
  if (name.empty()) name = std::string(fallback);
  return name;
}

std::string with_mp4(std::string name) {
  // The length is tested first because the subtraction would wrap around for a name under four
  // bytes. "Clip.MP4" stays as it is, while "clip.mov" becomes "clip.mov.mp4".
  const bool mp4 = name.size() >= 4 && core::ascii_lower(name.substr(name.size() - 4)) == ".mp4";
  if (!mp4) name += ".mp4";
  return name;
}

std::string matte_name(std::string_view proposed) { return with_mp4(scratch_file_name(proposed, "matte")); }

core::Result<fs::path> own_private_folder(const fs::path& folder, std::string_view what) {
  // EEXIST is not a failure yet: it says only that something has this name, and the checks below
  // decide whether it is acceptable.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return core::err(fmt::format("{}: {}: {}", what, folder.string(), std::strerror(errno)));
  // Only our own private folder is written into: a link, another kind of file, or someone else's
  // folder planted under the name is refused.
  struct stat st {};
  // lstat describes a link itself rather than its target, so a link to a folder fails the S_ISDIR
  // test below.
  if (::lstat(folder.c_str(), &st) != 0)
    return core::err(fmt::format("{}: {}: {}", what, folder.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return core::err(fmt::format("{}: {}: not a folder of this user", what, folder.string()));
  // chmod follows links, so it comes after the kind and owner checks. A folder found as 0755 has
  // 0055 left under the mask and is narrowed to 0700; one without group or other bits is left
  // alone.
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return core::err(fmt::format("{}: {}: {}", what, folder.string(), std::strerror(errno)));
  return folder;
}

core::Result<fs::path> matte_scratch_path_in(const fs::path& temp_root, std::string_view proposed) {
  auto folder = own_private_folder(temp_root / std::string(MATTE_FOLDER), "matte scratch dir");
  if (!folder) return core::err(folder.error());
  // Only the folder is made here; the file is left to the tool that receives this path as its
  // output.
  return *folder / matte_name(proposed);
}

core::Result<fs::path> matte_scratch_path(std::string_view proposed) {
  auto root = core::private_temp_dir();
  if (!root) return core::err("matte scratch dir: " + root.error());
  return matte_scratch_path_in(*root, proposed);
}

core::Result<std::string> track_subject_blocking(const ToolRunner& run, const fs::path& resources,
                                                 const std::string& path, std::int64_t start_ms, std::int64_t end_ms,
                                                 double hz) {
  const fs::path tool = sidecar_tool(resources, "figurefollow");
  if (auto ok = tool_present("figurefollow", tool); !ok) return core::err(ok.error());
  auto rate = shortest_decimal(hz);
  if (!rate) return core::err(std::string("hz must be a finite number"));
  core::Command cmd;
  cmd.program = tool.string();
  // Each value is an argument of its own, so spaces in the path need no quoting. A rate of 6.0 is
  // passed as "6".
  cmd.args = {"--in", path, "--start-ms", std::to_string(start_ms), "--end-ms", std::to_string(end_ms), "--hz", *rate};
  auto r = run_named(run, "figurefollow", std::move(cmd), "track subject");
  if (!r) return core::err(r.error());
  // The tracker's answer goes to the page whatever it says.
  return marked_answer("figurefollow", *r, TRACK_MARKER, 3, false);
}

core::Result<std::string> figurecut_blocking(const ToolRunner& run, const fs::path& resources, const std::string& path,
                                             const std::string& scratch, const std::string& quality) {
  const fs::path tool = sidecar_tool(resources, "figurecut");
  if (auto ok = tool_present("figurecut", tool); !ok) return core::err(ok.error());
  core::Command cmd;
  cmd.program = tool.string();
  cmd.args = {"--in", path, "--out", scratch, "--quality", quality};
  auto r = run_named(run, "figurecut", std::move(cmd), "matte");
  if (!r) return core::err(r.error());
  // Unlike the tracker's, a matte answer holding "ok":false is turned into an error here, so the
  // caller never receives it as a result.
  return marked_answer("figurecut", *r, MATTE_MARKER, 3, true);
}

core::Result<std::string> stylegauge_blocking(const ToolRunner& run, const fs::path& resources, const std::string& path,
                                              std::string_view rate, bool full) {
  const fs::path tool = sidecar_tool(resources, "stylegauge");
  if (auto ok = tool_present("stylegauge", tool); !ok) return core::err(ok.error());
  core::Command cmd;
  cmd.program = tool.string();
  // The rate arrives as finished text and is passed on unchecked, so the caller is responsible for
  // its form.
  cmd.args = {"--in", path, "--hz", std::string(rate)};
  if (full) cmd.args.push_back("--full");
  auto r = run_named(run, "stylegauge", std::move(cmd), "reference style");
  if (!r) return core::err(r.error());
  return marked_answer("stylegauge", *r, GENOME_MARKER, 3, true);
}

core::Result<Json> trimhall_track_subject(platform::Webshell& shell, const std::string& path, std::int64_t start_ms,
                                          std::int64_t end_ms, const std::optional<double>& hz) {
  if (!regular_file(path)) return core::err(file_not_found(path));
  // An empty span is refused too: equal start and end fail before any tool is started.
  if (start_ms >= end_ms) return core::err(std::string("end_ms must be greater than start_ms"));
  const fs::path resources = resources_root();
  auto answer = joined("track", [&] {
    return track_subject_blocking(shell_runner(shell), resources, path, start_ms, end_ms, hz.value_or(6.0));
  });
  if (!answer) return core::err(answer.error());
  return Json(std::move(*answer));
}

core::Result<Json> trimhall_figurecut(platform::Webshell& shell, const std::string& path, const std::string& out_path,
                                      const std::optional<std::string>& quality) {
  if (!regular_file(path)) return core::err(file_not_found(path));
  const fs::path resources = resources_root();
  // Of the page's out_path only the last part counts: "/a/b/Trip.mov" leads to "Trip.mov.mp4" in
  // the private matte folder, never to /a/b.
  auto scratch = matte_scratch_path(out_path);
  if (!scratch) return core::err(scratch.error());
  auto answer = joined("matte", [&] {
    return figurecut_blocking(shell_runner(shell), resources, path, core::to_valid_utf8(scratch->string()),
                              quality.value_or("balanced"));
  });
  if (!answer) return core::err(answer.error());
  return Json(std::move(*answer));
}

core::Result<Json> trimhall_stylegauge(platform::Webshell& shell, const std::string& path) {
  if (!regular_file(path)) return core::err(file_not_found(path));
  const fs::path resources = resources_root();
  auto answer = joined("genome", [&] { return stylegauge_blocking(shell_runner(shell), resources, path, "2", false); });
  if (!answer) return core::err(answer.error());
  return Json(std::move(*answer));
}

}  // namespace marlow::clip_workspace
