// The browser render and the browser check as commands. Built into the shell's library beside
// the export ledger it writes.
#include "clip_workspace/browser_render.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "export/exports.hpp"
#include "platform/desktop/downloads_folder.hpp"
#include "platform/desktop/file_placement.hpp"
#include "platform/webshell.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/export_tracker.hpp"
#include "runtime/native_events.hpp"
#include "runtime/resources.hpp"
#include "clip_workspace/clip_loudness.hpp"
#include "clip_workspace/render_paths.hpp"
#include "clip_workspace/run_scratch.hpp"

namespace marlow::clip_workspace {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::size_t RENDER_STDERR_LINES = 6;
constexpr std::size_t BROWSER_STDERR_LINES = 4;
constexpr std::size_t BROWSER_STDERR_KEEP = 32 * 1024;

// A number of the answer as a whole number that fits 64 bits; anything else is 0.
std::int64_t whole(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return 0;
  // A number written with a fraction, even 1920.0, is not an integer here and gives 0.
  if (it->is_number_integer()) {
    // Tested before the conversion, which would turn a value above INT64_MAX negative.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return it->get<std::int64_t>();
  }
  return 0;
}

// The hidden files written beside a claimed clip: the renderer's part, then the loudness pass's.
platform::desktop::SiblingForms render_siblings() { return {".{name}.part", ".{name}.loudness-{n}.mp4"}; }

// The renderer's part file and the claim, removed unless the render put the clip there (the claim
// only while it is still the empty file claimed here).
struct Claim {
  // `path` and `id` must stay declared before `noted`: members are initialised in this order, and
  // `noted` reads both.
  fs::path path;
  platform::desktop::FileIdentity id;
  bool kept = false;
  // A kill mid-render leaves the claim and the parts named after it to the launch sweep.
  platform::desktop::NotedLeftover noted{platform::desktop::LeftoverKind::Claim, path, id, render_siblings()};
  // The body runs before `noted` is destroyed, so the files are dealt with while the note still
  // stands.
  ~Claim() {
    if (kept || path.empty()) return;
    platform::desktop::remove_claim_if_empty(path, id);
    const fs::path part = part_path(path);
    struct stat st {};
    // `lstat` does not follow a link, so only a regular file under the part's name is removed.
    if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(part.c_str());
  }
};

}  // namespace

Json RenderResult::to_json() const {
  Json doc = Json::object();
  doc["out_path"] = core::to_valid_utf8(out_path);
  doc["width"] = width;
  doc["height"] = height;
  doc["duration_in_frames"] = duration_in_frames;
  return doc;
}

// `ok` is true in every answer built here, because a failure travels as an error instead.
Json BrowserStatus::to_json() const {
  Json doc = Json::object();
  doc["ok"] = true;
  doc["downloaded"] = downloaded;
  return doc;
}

// The variable wins over the bundled folder. A value that is not valid UTF-8 is passed over as if
// it were unset.
fs::path render_dir(const fs::path& resources) {
  const char* v = std::getenv(RENDER_DIR_VAR);
  if (v && core::is_valid_utf8(v)) return fs::path(v);
  return resources / "render";
}

std::string bundle_missing(const fs::path& entry) {
  return fmt::format(
      "render bundle missing: {} (the source is tracked in render/; cmake --build stages it with the compositor)",
      core::to_valid_utf8(entry.string()));
}

// For "a.mp4" this is ".a.mp4.part" in the same folder. It must agree with the first form in
// `render_siblings`, by which the launch sweep knows the file.
fs::path part_path(const fs::path& out) { return out.parent_path() / ("." + out.filename().string() + ".part"); }

// Logs the message and hands it back unchanged, so a failing return can do both in one expression.
std::string render_err(std::string message) {
  runtime::helper_log(message);
  return message;
}

core::Result<RenderResult> read_render_answer(const std::string& answer, const fs::path& out) {
  auto doc = core::parse_json(answer);
  if (!doc || !doc->is_object()) return core::err(std::string("render produced no result"));
  auto ok = doc->find("ok");
  // Success needs a boolean true; a missing `ok` or one of another type counts as a failed render.
  if (ok == doc->end() || !ok->is_boolean() || !ok->get<bool>()) {
    auto e = doc->find("error");
    return core::err(fmt::format("render failed: {}", e != doc->end() && e->is_string()
                                                          ? core::glance(e->get<std::string>(), 4096)
                                                          : std::string("unknown")));
  }
  RenderResult r;
  // The path is the caller's own, not one read from the answer. A size or frame count that is
  // missing or not whole becomes 0.
  r.out_path = out.string();
  r.width = whole(*doc, "width");
  r.height = whole(*doc, "height");
  r.duration_in_frames = whole(*doc, "durationInFrames");
  return r;
}

// Runs the renderer and believes it only after three checks: a marked answer that parses, an `ok`
// in it, and a non-empty file at `out`. Errors are returned without being logged; `render_clip_in`
// does that.
core::Result<RenderResult> render_clip_blocking(const ToolRunner& run, const fs::path& resources,
                                                const fs::path& render, const fs::path& home,
                                                const std::string& edl_json, const std::string& src,
                                                const fs::path& out) {
  // The edit list is this run's own file: two renders at once never read each other's.
  auto scratch = RunScratch::make("render-clip");
  // The scratch stays in scope until the renderer has ended, since the tool is given the edit list
  // by path.
  if (!scratch) return core::err("write edl: " + scratch.error());
  auto edl = scratch->write_file("edl.json", edl_json);
  if (!edl) return core::err("write edl: " + edl.error());
  core::Command cmd;
  cmd.program = runtime::resolve_tool(runtime::NODE_VAR, "node");
  cmd.args = {
      sidecar_tool(resources, "render.mjs").string(), "--edl", edl->string(), "--src", src, "--out", out.string()};
  child_runner::add_tool_env(cmd);
  // Set after `add_tool_env`, so nothing it puts in the environment can replace these two.
  cmd.env[RENDER_DIR_VAR] = render.string();
  cmd.env[runtime::BROWSER_HOME_VAR] = home.string();
  auto r = run_named(run, "render", std::move(cmd), "render");
  if (!r) return core::err(r.error());
  // The tool may print other text as well, so the answer is looked for behind its marker. Without
  // one that parses, the error carries the tool's standard error.
  auto text = runtime::extract_marked_json(r->out, EDL_RESULT_MARKER);
  if (!text || !core::parse_json(*text))
    return core::err(runtime::sidecar_failed("render", "produced no result", r->err, RENDER_STDERR_LINES));
  auto result = read_render_answer(*text, out);
  if (!result) return result;
  // An answer of success over the empty claimed file would hand the user an empty clip.
  struct stat st {};
  if (::lstat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return core::err(std::string("render failed: the renderer answered but wrote no clip"));
  // The loudness pass works on the finished clip, and its outcome is only noted: `result` is
  // returned the same either way.
  note_loudness(master_clip_loudness(run, resources, render, out));
  return result;
}

// Checks the request's own arguments first, then the installed parts, and claims a file name last,
// so a refused request leaves nothing in the downloads folder.
core::Result<RenderResult> render_clip_in(const RenderPlaces& places, const std::string& edl_json,
                                          const std::string& src, const std::string& out_filename,
                                          std::optional<bool> reveal) {
  // A path with a NUL inside would be cut there once it is used as a C string, and so name another
  // file.
  if (src.find('\0') != std::string::npos || !regular_file(src))
    return core::err(render_err("source video not found: " + core::glance(core::to_valid_utf8(src), 4096)));
  // The size is tested before parsing, so an oversized text is never parsed.
  if (edl_json.size() > EDL_MAX_BYTES)
    return core::err(render_err(fmt::format("bad edl_json: the edit list is larger than {} MiB", EDL_MAX_BYTES >> 20)));
  // Parsed only to refuse bad text early; the renderer gets the original text.
  if (auto doc = core::parse_json(edl_json); !doc) return core::err(render_err("bad edl_json: " + doc.error()));

  export_tracker::ExportScope scope;
  const fs::path render = render_dir(places.resources);
  const fs::path wrapper = sidecar_tool(places.resources, "render.mjs");
  if (!regular_file(wrapper))
    return core::err(render_err("render wrapper missing: " + core::to_valid_utf8(wrapper.string())));
  const fs::path entry = render / "render-cli.mjs";
  if (!regular_file(entry)) return core::err(render_err(bundle_missing(entry)));
  if (!places.downloads) return core::err(render_err(places.downloads.error()));
  auto claimed = claim_out_path_in(*places.downloads, out_filename, render_siblings());
  if (!claimed) return core::err(render_err(claimed.error()));
  ::close(claimed->fd);
  // From here on, each early return lets the destructor remove the empty claim and the renderer's
  // part.
  Claim claim{claimed->path, claimed->identity};

  auto result = joined("render", [&] {
    return render_clip_blocking(group_runner([&](const Json& v) {
                                  // The page gets each event as it came. Only those of the
                                  // "render" stage move the export's own progress, where a `pct`
                                  // of 45 becomes 0.45.
                                  if (places.emit) places.emit(v);
                                  if (v.is_object() && v.value("stage", "") == "render")
                                    if (auto pct = v.find("pct"); pct != v.end() && pct->is_number())
                                      scope.progress(static_cast<float>(pct->get<double>() / 100));
                                }),
                                places.resources, render, places.browser_home, edl_json, src, claim.path);
  });
  if (!result) return core::err(render_err(result.error()));
  // Set before the steps that follow, so that leaving this function by any path no longer runs the
  // clean-up.
  claim.kept = true;
  scope.complete();
  runtime::helper_log(fmt::format("render ok: {} ({}x{}, {} frames)", core::to_valid_utf8(result->out_path),
                                  result->width, result->height, result->duration_in_frames));
  // `reveal` governs the export record as well as the showing: with false neither happens, and
  // without a value both do.
  if (reveal.value_or(true)) {
    std::optional<double> seconds;
    // A frame count of 0 may only mean that the answer had no usable number, so the record then
    // gets no length rather than a length of 0.
    if (result->duration_in_frames >= 1) seconds = static_cast<double>(result->duration_in_frames) / EDL_FPS;
    if (places.record) places.record(claim.path, seconds);
    if (places.reveal) places.reveal(claim.path);
  }
  return result;
}

// Runs the script and reads its standard output line by line. Progress lines go to `progress` on
// this thread as they arrive, and the done line decides the result.
core::Result<BrowserStatus> ensure_browser_blocking(const fs::path& resources, const fs::path& render,
                                                    const fs::path& home,
                                                    const std::function<void(const Json&)>& progress) {
  core::Command cmd;
  cmd.program = runtime::resolve_tool(runtime::NODE_VAR, "node");
  cmd.args = {sidecar_tool(resources, "ensure_browser.mjs").string()};
  child_runner::add_tool_env(cmd);
  cmd.env[RENDER_DIR_VAR] = render.string();
  cmd.env[runtime::BROWSER_HOME_VAR] = home.string();
  auto child = child_runner::start(cmd);
  if (!child) return core::err("ensure_browser spawn failed: " + child.error());

  // Standard error is drained on a thread of its own while standard output is read, so a script
  // that writes much there never blocks on a full pipe; only its newest part is kept.
  std::string err;
  // `err` needs no lock: this thread alone touches it until the join below, and it is read only
  // after that.
  std::thread drain([fd = child->stderr_fd(), &err] {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      err.append(buf, static_cast<std::size_t>(n));
      // Cut only once it is past 64 KiB, and then to the newest 32 KiB, so the text is not moved
      // at every read.
      if (err.size() > 2 * BROWSER_STDERR_KEEP) err.erase(0, err.size() - BROWSER_STDERR_KEEP);
    }
  });

  bool done = false, downloaded = false;
  // Stands when the script ends without a readable done line.
  std::string failure = "no result";
  auto line_of = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto rest = [&](std::string_view marker) -> std::optional<std::string_view> {
      // The marker must be followed by a space, so a longer word that merely begins with it is not
      // taken. The length test comes first and keeps the index within the line.
      if (line.size() > marker.size() && line.starts_with(marker) && line[marker.size()] == ' ')
        return core::trim_unicode(line.substr(marker.size() + 1));
      return std::nullopt;
    };
    if (auto r = rest(BROWSER_PROGRESS_MARKER)) {
      auto doc = core::parse_json(*r);
      // A progress line that does not parse is dropped, while one that parses but has no numeric
      // `pct` is reported as 0.
      if (!doc) return;
      double pct = 0;
      if (doc->is_object())
        if (auto p = doc->find("pct"); p != doc->end() && p->is_number()) pct = p->get<double>();
      if (progress) progress(Json{{"pct", pct}});
    } else if (auto r = rest(BROWSER_DONE_MARKER)) {
      auto doc = core::parse_json(*r);
      // A malformed done line changes nothing, so the failure text stays as it was.
      if (!doc || !doc->is_object()) return;
      auto ok = doc->find("ok");
      if (ok != doc->end() && ok->is_boolean() && ok->get<bool>()) {
        done = true;
        auto d = doc->find("downloaded");
        downloaded = d != doc->end() && d->is_boolean() && d->get<bool>();
      } else {
        auto e = doc->find("error");
        failure = e != doc->end() && e->is_string() ? core::glance(e->get<std::string>(), 4096) : "unknown";
      }
    }
  };
  // A read can end in the middle of a line; the piece waits here for the rest.
  std::string pending;
  bool skipping = false;  // inside a line past BROWSER_LINE_MAX
  char buf[8192];
  const int out = child->stdout_fd();
  for (;;) {
    const ssize_t n = ::read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!skipping) line_of(pending);
        pending.clear();
        skipping = false;
      } else if (!skipping) {
        pending.push_back(buf[i]);
        // An overlong line is dropped as a whole, up to its newline, so output without newlines
        // cannot fill the memory.
        if (pending.size() > BROWSER_LINE_MAX) {
          pending.clear();
          skipping = true;
        }
      }
    }
  }
  // The last line may end with the stream instead of a newline, and it can be the done line.
  if (!skipping && !pending.empty()) line_of(pending);
  auto status = child->wait();
  // Must come before every return below: destroying a thread that was not joined ends the program,
  // and the thread writes to a local of this function.
  drain.join();
  // Only a failed wait is an error here. The exit status is not looked at, since the done line has
  // the say.
  if (!status) return core::err("ensure_browser wait: " + status.error());
  if (!done)
    return core::err(runtime::sidecar_failed("ensure_browser", "failed: " + failure, err, BROWSER_STDERR_LINES));
  // Ends the progress at 100 even when the script reported none.
  if (progress) progress(Json{{"pct", 100}});
  return BrowserStatus{downloaded};
}

// Looks for the script and the render bundle before starting anything, so a missing one is named
// in the error instead of showing up as a failed run.
core::Result<BrowserStatus> ensure_browser_in(const fs::path& resources, const fs::path& home,
                                              const std::function<void(const Json&)>& progress) {
  const fs::path render = render_dir(resources);
  const fs::path script = sidecar_tool(resources, "ensure_browser.mjs");
  if (!regular_file(script)) return core::err("ensure_browser helper missing: " + core::to_valid_utf8(script.string()));
  const fs::path entry = render / "render-cli.mjs";
  if (!regular_file(entry)) return core::err(bundle_missing(entry));
  auto status = joined("ensure_browser", [&] { return ensure_browser_blocking(resources, render, home, progress); });
  // An error that starts with these words is returned without this log line.
  if (!status && !status.error().starts_with("ensure_browser join error"))
    core::log_line("marlow_desktop_lib::trimhall", core::Level::Error,
                   "[trimhall] ensure_browser failed: " + status.error());
  return status;
}

core::Result<Json> trimhall_render_clip(platform::Webshell& shell, const std::string& edl_json,
                                        const std::string& src_path, const std::string& out_filename,
                                        const std::optional<bool>& reveal) {
  const runtime::AppDirs app = runtime::AppDirs::current();
  RenderPlaces places;
  places.resources = runtime::res_base_from(app.resource_dir);
  places.downloads = platform::desktop::downloads_folder();
  // Whatever kept the folder from being found, the page gets this one fixed wording.
  // `render_clip_in` returns it only after its checks of the request and the bundle.
  if (!places.downloads) places.downloads = core::err(std::string(platform::desktop::NO_DOWNLOADS_FOLDER));
  places.browser_home = runtime::browser_home(app);
  places.emit = page_emitter(shell, native_events::PROGRESS_EVENT);
  places.record = [](const fs::path& out, std::optional<double> seconds) {
    exports::record("trimhall_render_clip", out, std::string(BROWSER_ENGINE), seconds, false);
  };
  // Holds the shell by reference, which is enough because `render_clip_in` calls it before it
  // returns.
  places.reveal = [&shell](const fs::path& out) { platform::desktop::reveal_telling(shell, out, "trimhall"); };
  auto r = render_clip_in(places, edl_json, src_path, out_filename, reveal);
  if (!r) return core::err(r.error());
  return r->to_json();
}

// Progress goes out under an event name of its own, apart from the one the clip render uses.
core::Result<Json> trimhall_ensure_browser(platform::Webshell& shell) {
  const runtime::AppDirs app = runtime::AppDirs::current();
  auto r = ensure_browser_in(runtime::res_base_from(app.resource_dir), runtime::browser_home(app),
                             page_emitter(shell, BROWSER_PROGRESS_EVENT));
  if (!r) return core::err(r.error());
  return r->to_json();
}

}  // namespace marlow::clip_workspace
