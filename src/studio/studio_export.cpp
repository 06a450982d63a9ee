// Built into the shell's library: it writes the export ledger and places files through the
// native export's part-file rule, both of which live there.
#include "studio/studio_export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "analysis/facts_child.hpp"
#include "av/av_module.hpp"
#include "core/log.hpp"
#include "core/temp_dir.hpp"
#include "core/text.hpp"
#include "export/export_encode.hpp"
#include "export/export_program.hpp"
#include "export/export_route.hpp"
#include "export/exports.hpp"
#include "export/program_edl.hpp"
#include "platform/desktop/downloads_folder.hpp"
#include "platform/webshell.hpp"
#include "runtime/export_tracker.hpp"
#include "runtime/native_events.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"
#include "studio/episode.hpp"
#include "studio/mix_chunk.hpp"
#include "clip_workspace/render_paths.hpp"

namespace marlow::studio_export {

using core::Json;

namespace {

std::string lossy(const fs::path& p) { return core::to_valid_utf8(p.native()); }

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void say(std::string_view line) {
  std::cerr << line << '\n';
  core::log(exports::LOG_TARGET, core::Level::Info, "{}", line);
}

// A path names an existing regular file, links followed.
bool is_regular(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path is one the export ledger lists, exactly as recorded.
bool exported_here(const std::string& path) {
  const auto folder = exports::root();
  if (!folder) return false;
  for (const exports::Entry& e : exports::read_at(*folder).entries) {
    if (e.path == path) return true;
  }
  return false;
}

// The EDL as the page sent it, in a new 0600 file of the private temporary folder, numbered per
// run so that exports running side by side never share one.
core::Result<fs::path> write_edl(std::string_view stem, const std::string& edl_json) {
  if (edl_json.size() > export_route::MAX_TEXT_BYTES)
    return core::err(fmt::format("edl write: the export list is {} bytes, more than the {} MiB one may hold",
                                 edl_json.size(), export_route::MAX_TEXT_BYTES >> 20));
  auto tmp = core::private_temp_dir();
  if (!tmp) return core::err(fmt::format("edl write: {}", tmp.error()));
  const fs::path file = *tmp / fmt::format("{}-{}-{}.json", stem, ::getpid(), episode::next_seq());
  if (auto w = episode::write_new(file, edl_json); !w) return core::err(fmt::format("edl write: {}", w.error()));
  return file;
}

struct RemoveAfter {
  fs::path path;
  ~RemoveAfter() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// One sidecar run under node, in a process group of its own registered with the quit's kill;
// the whole group ends with the run, and at `limit` the run is stopped. Its temporary files go
// into a scratch folder of its own (TMPDIR), removed when it ends however it ended. `what` names
// it in the spawn sentence ("export", "interchange").
core::Result<perception_spine::FactsRun> run_node(const Env& env, const fs::path& script, std::vector<std::string> args,
                                                  std::string_view stage, std::string_view what, bool with_ffmpeg,
                                                  std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  core::Command cmd;
  cmd.program = runtime::resolve_tool(runtime::NODE_VAR, "node");
  cmd.args.push_back(lossy(script));
  for (auto& a : args) cmd.args.push_back(std::move(a));
  child_runner::add_tool_env(cmd, with_ffmpeg ? child_runner::WITH_FFMPEG | child_runner::WITH_FFPROBE : 0u);
  auto scratch = perception_spine::unique_scratch(SCRATCH_PREFIX);
  if (!scratch) return core::err(fmt::format("{} spawn failed: {}", what, scratch.error()));
  struct Gone {
    fs::path path;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } scratch_gone{*scratch};
  cmd.env["TMPDIR"] = lossy(*scratch);
  const auto until = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  auto run = perception_spine::run_facts_child(std::move(cmd), stage, env.observer,
                                               [&] { return !until || std::chrono::steady_clock::now() < *until; });
  if (!run && limit && run.error() == perception_spine::FACTS_STOPPED)
    return core::err(fmt::format("{} failed: stopped after {} s without finishing", what, limit->count() / 1000));
  if (!run) {
    const std::string prefix = fmt::format("{} spawn failed: ", stage);
    std::string_view why = run.error();
    if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
    return core::err(fmt::format("{} spawn failed: {}", what, why));
  }
  return run;
}

// The ffmpeg route's child: the sidecar's answer text, or the sentence. An answer whose top-level
// "ok" is false fails however it is spaced.
core::Result<std::string> run_export_timeline(const Env& env, const fs::path& edl, const fs::path& out,
                                              std::chrono::milliseconds limit) {
  const fs::path script = env.res_root / "sidecar" / "export_timeline.mjs";
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0) return core::err(fmt::format("export sidecar missing: {}", lossy(script)));
  auto run = run_node(env, script, {"--edl", lossy(edl), "--out", lossy(out)}, "export", "export", true, limit);
  if (!run) return core::err(run.error());
  auto answer = runtime::extract_marked_json(run->out, EXPORT_MARKER);
  if (!answer || episode::answer_failed(*answer))
    return core::err(runtime::sidecar_failed("export", "failed", run->err, 4));
  return *answer;
}

std::optional<double> number_of(const std::string& answer, const char* key) {
  auto parsed = core::parse_json(answer);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find(key);
  if (it == parsed->end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// The answer with "out" naming where the file landed (the part file's name means nothing to the page).
std::string with_out(const std::string& answer, const std::string& placed) {
  auto parsed = core::parse_json(answer);
  if (!parsed || !parsed->is_object()) return answer;
  (*parsed)["out"] = placed;
  return core::dump_compact(*parsed);
}

// The program's length as the renderer takes it: the stated length, else where the segment that
// starts last ends; at most the longest program the renderer accepts.
double program_seconds(const export_route::Edl& edl) {
  double s = std::isfinite(edl.duration_s) && edl.duration_s > 0 ? edl.duration_s : 0;
  if (s == 0)
    for (const auto& seg : edl.video) {
      const double end = seg.t0_s + (seg.src_out_s - seg.src_in_s);
      if (std::isfinite(end)) s = std::max(s, end);
    }
  return std::clamp(s, 0.0, MAX_PROGRAM_S);
}

// A segment that begins at or past its source's end has nothing to show: refused by sentence
// before either engine starts, instead of a frozen picture and silence. Only regular files are
// read (a FIFO would hold the probe), each once, and no more segments than the renderer takes.
constexpr std::size_t MOST_SEGMENTS_CHECKED = 1000;
std::optional<std::string> segment_past_end(const export_route::Edl& edl) {
  auto av = av_module::table();
  if (!av) return std::nullopt;
  std::map<std::string, double> ends;
  for (std::size_t i = 0; i < edl.video.size() && i < MOST_SEGMENTS_CHECKED; ++i) {
    const auto& seg = edl.video[i];
    auto [at, fresh] = ends.try_emplace(seg.path, 0.0);
    if (fresh && is_regular(seg.path)) {
      std::error_code ec;
      const fs::path file = fs::absolute(seg.path, ec);
      auto facts = ec ? core::Result<av_compose::MediaFacts>(core::err(ec.message())) : (*av)->probe_media(file);
      if (facts) at->second = facts->video_s > 0 ? facts->video_s : facts->duration_s;
    }
    const std::vector<export_route::PlacementItem> one{export_route::PlacementItem::clip(seg.src_in_s, seg.src_out_s)};
    if (auto past = export_encode::clip_past_end(one, at->second)) return past;
  }
  return std::nullopt;
}

}  // namespace

std::chrono::milliseconds pass_limit_for(double program_s) {
  const double s = std::isfinite(program_s) ? std::clamp(program_s, 0.0, MAX_PROGRAM_S) : 0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(PASS_FLOOR_S, PASS_PER_PROGRAM_S * s) * 1000));
}

double round_hundredths(double seconds) { return std::round(seconds * 100.0) / 100.0; }

Env Env::of(platform::Webshell& shell) {
  Env env;
  env.res_root = runtime::res_base(runtime::AppDirs::current());
  env.observer = [&shell](const Json& v) {
    try {
      shell.emit(native_events::PROGRESS_EVENT, v);
    } catch (...) {
      // A page that cannot be told does not stop the export.
    }
  };
  env.reveal = [&shell](const fs::path& p) { platform::desktop::reveal_telling(shell, p, "studio"); };
  return env;
}

core::Result<std::string> export_in(const Env& env, const std::string& edl_json, const std::string& out_filename,
                                    const std::optional<std::string>& token) {
  // Opened first and ended on every way out: background work is evicted for its length, and a
  // refusal below is a failed export.
  export_tracker::ExportScope scope;

  export_encode::Output out;
  auto taken = exports::take(token);
  if (!taken) return core::err(taken.error());
  if (*taken) {
    out = {lossy((*taken)->path), true, (*taken)->confirmed};
  } else {
    auto path = clip_workspace::resolve_out_path(out_filename);
    if (!path) return core::err(path.error());
    out = {lossy(*path), false, false};
  }

  std::string reason;
  std::vector<std::string> inputs;
  double program_s = 0;
  auto edl = export_route::read_edl(edl_json);
  // The mix the page sent for this export is not needed once the export ends, however it ends.
  struct MixGone {
    std::optional<std::string> wav;
    ~MixGone() {
      if (wav) mix_chunk::export_ended(*wav);
    }
  } mix_gone{edl ? edl->audio_wav : std::nullopt};
  if (!edl) {
    reason = "unparseable-edl";
  } else {
    program_s = program_seconds(*edl);
    for (const auto& seg : edl->video)
      if (inputs.empty() || inputs.back() != seg.path) inputs.push_back(seg.path);
    if (edl->audio_wav) inputs.push_back(*edl->audio_wav);
    for (const auto& problem : program_edl::from_route_segs(edl->video, edl->fps).validate())
      say(fmt::format("[studio_export] program edl: {}", problem));
    if (auto past = segment_past_end(*edl)) return core::err(*past);
    auto decision = export_route::decide(*edl, export_route::native_enabled(), is_regular);
    if (auto* why = std::get_if<std::string>(&decision)) {
      reason = *why;
    } else {
      const auto& plan = std::get<export_route::NativePlan>(decision);
      const auto began = std::chrono::steady_clock::now();
      core::Result<export_encode::Cut> cut = core::err(std::string());
      try {
        cut = export_encode::mux_plan(plan.video_path, plan.placement, plan.mixed_wav, out, edl->fps);
      } catch (const std::exception& e) {
        return core::err(fmt::format("native export join error: {}", e.what()));
      }
      if (cut) {
        scope.complete();
        exports::record(KIND, cut->path, std::string(NATIVE_ENGINE), cut->seconds, out.chosen);
        if (env.reveal) env.reveal(cut->path);
        Json answer = Json::object();
        answer["captions_burned"] = 0;
        answer["duration_s"] = round_hundredths(cut->seconds);
        answer["elapsed_ms"] = ms_since(began);
        answer["engine"] = NATIVE_ENGINE;
        answer["ok"] = true;
        answer["out"] = cut->path;
        answer["overlaps_trimmed"] = plan.overlaps_trimmed;
        answer["route_reason"] = "plain-cut";
        answer["segments"] = plan.clip_count;
        answer["segments_dropped"] = plan.segments_dropped;
        return core::dump_compact(answer);
      }
      say(fmt::format("[studio_export] native export failed, falling back to ffmpeg: {}", cut.error()));
      reason = fmt::format("native-failed: {}", cut.error());
    }
  }
  if (!reason.starts_with("native-failed: ")) say(fmt::format("[studio_export] engine=ffmpeg reason={}", reason));

  const auto began = std::chrono::steady_clock::now();
  auto edl_file = write_edl("studio-edl", edl_json);
  if (!edl_file) return core::err(edl_file.error());
  RemoveAfter edl_gone{*edl_file};
  std::string answer;
  core::Result<std::string> placed = core::err(std::string());
  try {
    placed = export_encode::write_via_part(out, inputs, [&](const fs::path& part) -> core::Status {
      auto ran = run_export_timeline(env, *edl_file, part, env.pass_limit.value_or(pass_limit_for(program_s)));
      if (!ran) return core::err(ran.error());
      struct stat st {};
      if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return core::err(std::string("export failed: the sidecar answered but wrote no file"));
      answer = std::move(*ran);
      return {};
    });
  } catch (const std::exception& e) {
    return core::err(fmt::format("export join error: {}", e.what()));
  }
  if (!placed) return core::err(placed.error());
  scope.complete();
  exports::record(KIND, *placed, std::string(FFMPEG_ENGINE), number_of(answer, "duration_s"), out.chosen);
  if (env.reveal) env.reveal(*placed);
  return runtime::stamp_engine(with_out(answer, *placed), FFMPEG_ENGINE, reason, ms_since(began));
}

core::Result<std::string> interchange_in(const Env& env, const std::string& edl_json, const std::string& render_path) {
  const auto failed = [](const std::string& sentence) {
    say(fmt::format("[studio_export_interchange] {}", sentence));
    Json doc = Json::object();
    doc["error"] = core::to_valid_utf8(sentence);
    doc["ok"] = false;
    return core::dump_compact(doc);
  };
  // Timelines go beside a finished render only; nothing starts for a name that is none.
  if (!is_regular(render_path))
    return failed(fmt::format("the render {} is not an existing file", core::glance(render_path)));
  // The timelines are written beside the render, so the page may only name a render this program
  // exported: any other existing file would let it put files into any folder (autostart, say).
  if (!exported_here(render_path))
    return failed(fmt::format("the render {} is not one of this program's exports", core::glance(render_path)));
  const fs::path script = env.res_root / "sidecar" / "export_interchange.mjs";
  auto edl_file = write_edl("studio-interchange", edl_json);
  if (!edl_file) return core::err(edl_file.error());
  RemoveAfter edl_gone{*edl_file};
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0) return failed(fmt::format("interchange sidecar missing: {}", lossy(script)));
  core::Result<perception_spine::FactsRun> run = core::err(std::string());
  try {
    run = run_node(env, script, {"--edl", lossy(*edl_file), "--render", render_path}, "timeline beside it",
                   "interchange", false);
  } catch (const std::exception& e) {
    return core::err(fmt::format("interchange join error: {}", e.what()));
  }
  if (!run) return failed(run.error());
  auto answer = runtime::extract_marked_json(run->out, INTERCHANGE_MARKER);
  if (!answer) return failed(runtime::sidecar_failed("interchange", "failed", run->err, 4));
  if (auto parsed = core::parse_json(*answer); parsed && parsed->is_object()) {
    auto ok = parsed->find("ok");
    if (ok != parsed->end() && ok->is_boolean() && ok->get<bool>()) {
      std::vector<std::string> files;
      for (const char* key : {"fcpxml", "otio", "srt"}) {
        auto it = parsed->find(key);
        if (it != parsed->end() && it->is_string()) files.push_back(it->get<std::string>());
      }
      exports::attach_sidecars(render_path, files);
    }
  }
  return *answer;
}

core::Result<std::string> studio_export(platform::Webshell& shell, const std::string& edl_json,
                                        const std::string& out_filename, const std::optional<std::string>& token) {
  return export_in(Env::of(shell), edl_json, out_filename, token);
}

core::Result<std::string> studio_export_interchange(platform::Webshell& shell, const std::string& edl_json,
                                                    const std::string& render_path) {
  return interchange_in(Env::of(shell), edl_json, render_path);
}

}  // namespace marlow::studio_export
