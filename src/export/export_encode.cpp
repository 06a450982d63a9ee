/*
 * Turns an edited programme, a sequence, a finished video with a new mix, or a WAV into an MP4 or
 * M4A, and puts it where the person chose or in Downloads. The export commands near the end each
 * hand run_export a checks step and a render step; it runs the checks, settles the destination,
 * renders, then records and reveals the result. A render step probes its inputs, builds an
 * av_compose::Job and sends it through write_through_part, so the target's name only ever receives
 * a finished file. The checks fill locals that the render step reads, so that order has to hold.
 * Failures travel as the user's own text in core::Result.
 */
#include "export/export_encode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "core/child.hpp"
#include "core/log.hpp"
#include "core/temp_dir.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/wall_clock.hpp"
#include "export/export_program.hpp"
#include "export/exports.hpp"
#include "sequence_render/sequence_layers.hpp"
#include "av/av_module.hpp"
#include "media/editor_local.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"
#include "platform/desktop/downloads_folder.hpp"
#include "platform/desktop/file_placement.hpp"

namespace marlow::export_encode {

namespace fs = std::filesystem;
using av_compose::Failure;

// Takes the token's answer if there is one: the path is then used exactly as chosen, and may
// replace a file only when the person confirmed that. Without a chosen path the file goes to
// Downloads under a cleaned name, neither chosen nor allowed to replace anything.
core::Result<Output> destination(const std::optional<std::string>& token, std::string_view name, std::string_view ext) {
  auto taken = exports::take(token);
  if (!taken) return core::err(taken.error());
  if (*taken) {
    return Output{core::to_valid_utf8((*taken)->path.string()), true, (*taken)->confirmed};
  }
  auto downloads = platform::desktop::downloads_folder();
  if (!downloads) return core::err(std::string(exports::NO_DOWNLOADS));
  // The name is free now but may be taken by the time the render ends, so write_through_part
  // claims a free one again when it places the file.
  const auto path = exports::non_colliding(*downloads, exports::safe_name(name, ext));
  return Output{core::to_valid_utf8(path.string()), false, false};
}

namespace {

// How a render's failures read for the user.
struct Texts {
  // Shown when the renderer cannot start; the technical reason goes to the log instead.
  std::string_view no_session;
  // A prefix, its colon and space included, so a detail can follow directly.
  std::string_view failed;
  std::string_view cancelled;
  // True makes failure_text word a timeout from the budget that ran out; false uses the fixed
  // timed_out sentence.
  bool timeout_in_minutes;
  std::string_view timed_out;  // when not in minutes
};
constexpr Texts MP4_TEXTS{"could not create export session", "export failed: ", "export cancelled", true, ""};
constexpr Texts M4A_TEXTS{"could not create m4a export session", "m4a export failed: ", "m4a export cancelled", false,
                          "m4a export timed out"};

// Session, timeout and cancel each have a whole sentence of their own. Only a plain failure leaves
// the switch and gets the prefix with its detail, so an empty detail reads "export failed: unknown
// error".
std::string failure_text(const Failure& f, const Texts& texts, const Budget& budget) {
  switch (f.kind) {
    case Failure::Kind::Session:
      core::log(exports::LOG_TARGET, core::Level::Warn, "[export] no session: {}", f.detail);
      return std::string(texts.no_session);
    case Failure::Kind::TimedOut:
      return texts.timeout_in_minutes ? timed_out_text(budget) : std::string(texts.timed_out);
    case Failure::Kind::Cancelled: return std::string(texts.cancelled);
    case Failure::Kind::Failed: break;
  }
  return fmt::format("{}{}", texts.failed, f.detail.empty() ? "unknown error" : f.detail);
}

// "<what> not found: <path>" unless the path names a regular file (links followed).
core::Status existing_file(const std::string& path, std::string_view what) {
  // The error_code form keeps status from throwing. A path that cannot be looked up for another
  // reason, such as a folder that may not be searched, is also reported as not found.
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (path.empty() || ec || st.type() == fs::file_type::not_found)
    return core::err(fmt::format("{} not found: {}", what, path));
  // A folder, FIFO or device exists but cannot serve as an input; opening a FIFO could wait for a
  // writer for ever.
  if (st.type() != fs::file_type::regular) return core::err(fmt::format("{} is not a regular file: {}", what, path));
  return {};
}

// Makes the path independent of the working folder, which matters for the caption pass because its
// child runs in another one. Links are not resolved, and the text comes back unchanged if the
// working folder cannot be read.
std::string absolute_text(const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.string();
}

// Gives the media module's function table, or the no_session text when the module is unavailable.
// The real reason is only logged, so look there when a user reports that sentence.
core::Result<const av_module::Table*> door(const Texts& texts) {
  auto table = av_module::table();
  if (!table) {
    core::log(exports::LOG_TARGET, core::Level::Error, "[export] {}", table.error());
    return core::err(std::string(texts.no_session));
  }
  return *table;
}

// Device and inode together name one file whatever path leads to it, so a hard link or a symlink
// to an input is still recognised as that input.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
};
// Follows links. Nothing comes back when the path cannot be looked up, and the overwrite check
// then passes over that input.
std::optional<Identity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// Writes through a hidden part file beside the target (`write` fills it) and puts it in place
// when whole.
core::Result<std::string> write_through_part(const Output& out, const std::vector<std::string>& inputs,
                                             const Texts& texts,
                                             const std::function<core::Status(const fs::path& part)>& write) {
  // The part file is made in the target's folder, so that folder has to be known: "movie.mp4" is
  // refused for being relative, "/home/a/" for naming no file.
  const fs::path target(out.path);
  if (!target.is_absolute() || !target.has_filename()) {
    return core::err(fmt::format("{}the destination {} is not a full file path", texts.failed, out.path));
  }
  // Refused before anything is written: an output that is one of the inputs would be read while
  // it is rewritten, and a folder, FIFO or device under the name is nothing to replace.
  struct stat there {};
  // A failing stat is taken to mean that nothing stands under the name yet, and both refusals are
  // skipped.
  if (::stat(out.path.c_str(), &there) == 0) {
    if (!S_ISREG(there.st_mode)) {
      return core::err(
          fmt::format("{}{} is not a regular file, and an export does not replace it", texts.failed, out.path));
    }
    // Compared by identity rather than by text, since two different paths can lead to the same
    // file.
    for (const auto& input : inputs) {
      const auto id = identity_of(input);
      if (id && id->dev == there.st_dev && id->ino == there.st_ino) {
        return core::err(fmt::format("{}the export would overwrite its own input {}", texts.failed, input));
      }
    }
  }
  const fs::path folder = target.parent_path();
  // Placed beside the target so that the later rename stays on one filesystem; a rename across
  // filesystems fails.
  std::string pattern = (folder / ".marlow-export-XXXXXX.part").string();
  // The 5 is the length of ".part", which mkstemps must leave alone while it replaces the six X's.
  // It writes the chosen name back into pattern, so pattern is the real path from here on.
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0)
    return core::err(fmt::format("{}cannot write in {}: {}", texts.failed, folder.string(), std::strerror(errno)));
  // mkstemps makes it 0600; the export gets the mode a new file of the person's has, also when it
  // replaces one.
  platform::desktop::give_new_file_mode(fd);
  // The identity is read from the open descriptor, so it belongs to the file just created and not
  // to whatever may later stand under that name. The descriptor is then closed because the writer
  // opens the part by path.
  struct stat made {};
  ::fstat(fd, &made);
  ::close(fd);
  const fs::path part(pattern);
  const platform::desktop::FileIdentity part_id{made.st_dev, made.st_ino};
  // Clears the part away on every return that does not set keep, including a failed write and an
  // exception. The order of the members matters: noted is initialised from path and id, so it has
  // to come after them.
  struct PartGuard {
    fs::path path;
    platform::desktop::FileIdentity id;
    bool keep = false;
    // A kill mid-export leaves the part to the launch sweep.
    platform::desktop::NotedLeftover noted{platform::desktop::LeftoverKind::Part, path, id};
    // This body runs before noted is destroyed, so the part is dealt with while its note still
    // stands.
    ~PartGuard() {
      if (!keep) platform::desktop::remove_if_ours(path, id);
    }
  } guard{part, part_id};

  // The writer's error is passed on as it is, without another prefix; the guard removes the
  // half-written part.
  if (auto written = write(part); !written) return core::err(written.error());

  if (out.may_replace) {
    std::error_code ec;
    // The rename replaces an existing target in one step, so a reader sees the old file or the
    // whole new one.
    fs::rename(part, target, ec);
    if (ec) return core::err(fmt::format("{}could not put the file in place: {}", texts.failed, ec.message()));
    // The part's name is gone after the rename, so the guard has nothing left to remove.
    guard.keep = true;
    return core::to_valid_utf8(target.string());
  }
  // An automatic or unconfirmed name never replaces a file: the first free name is claimed.
  const auto placed = platform::desktop::place_into_downloads(part, folder, platform::desktop::file_name_of(target));
  // keep stays false on this path, so the guard still runs on the part's old name whether or not
  // the placing worked.
  if (!placed.placed) {
    if (placed.all_taken) return core::err(fmt::format("{}{}", texts.failed, platform::desktop::ALL_TAKEN));
    return core::err(fmt::format("{}could not put the file in place: {}", texts.failed, placed.text()));
  }
  // The claimed name can differ from out.path, so callers have to report this returned path and
  // not the one they asked for.
  return core::to_valid_utf8(placed.placed->string());
}

// Renders into a hidden part file beside the target and puts it in place when whole.
core::Result<std::string> render_into(const Output& out, const std::vector<std::string>& inputs, const Texts& texts,
                                      const Budget& budget, av_compose::Job job, const av_module::Table& av) {
  // The job arrives without an output because the part's name is known only here. The lambda fills
  // in the local copy of the job, and the renderer's typed failure becomes the user's text before
  // write_through_part sees it.
  return write_through_part(out, inputs, texts, [&](const fs::path& part) -> core::Status {
    job.output = part.string();
    job.budget_s = budget.seconds();
    // Feeds the shared tracker, which is why each command holds an ExportScope while it renders.
    job.progress = [](float fraction) { export_tracker::export_progress(fraction); };
    auto rendered = av.compose(job);
    if (!rendered) return core::err(failure_text(rendered.error(), texts, budget));
    return {};
  });
}

// The facts of a video input: its reading error named after what the caller calls the file
// ("source video", "video file"), and a refusal when it holds no picture.
core::Result<av_compose::MediaFacts> probe_video(const av_module::Table& av, const std::string& path,
                                                 std::string_view what) {
  auto facts = av.probe_media(path);
  if (!facts) return core::err(fmt::format("{} cannot be read: {}", what, facts.error()));
  // A file can be readable and still hold only sound; callers rely on the picture's facts being
  // there once this returns.
  if (!facts->video) return core::err(std::string("source video has no video track"));
  return facts;
}

// A mixed WAV must be readable and hold sound.
core::Status probe_wav(const av_module::Table& av, const std::string& path) {
  auto sound = av.probe_media(path);
  if (!sound) return core::err(fmt::format("mixed-audio file cannot be read: {}", sound.error()));
  if (!sound->audio) return core::err(std::string("mixed audio file has no audio track"));
  return {};
}

// The renderer's picture from a frame plan.
void take_frames(av_compose::Job& job, const FramePlan& plan) {
  // Copies rather than moves, because the callers still read plan->seconds afterwards for the
  // budget and the result.
  job.inserts = plan.inserts;
  job.tb_num = plan.tb_num;
  job.tb_den = plan.tb_den;
  job.frame_num = plan.frame_num;
  job.frame_den = plan.frame_den;
}

}  // namespace

// Lets other writers use the same part-file handling; errors that arise in the placing carry the
// MP4 wording, "export failed: ".
core::Result<std::string> write_via_part(const Output& out, const std::vector<std::string>& inputs,
                                         const std::function<core::Status(const std::filesystem::path& part)>& write) {
  return write_through_part(out, inputs, MP4_TEXTS, write);
}

// Renders a cut of one source video, with an optional WAV. The cheap refusals come first, then the
// media module is opened, then the files are probed, and only then is a frame plan made and
// rendered.
core::Result<Cut> mux_edl_plan(const std::string& source, const std::vector<export_route::PlacementItem>& items,
                               const std::optional<std::string>& wav, bool full_mix, const Output& out,
                               double programme_fps) {
  // An empty path counts as no WAV, the same as an absent one.
  const bool with_wav = wav && !wav->empty();
  if (full_mix && !with_wav) return core::err(std::string(FULL_MIX_WITHOUT_WAV));
  if (auto ok = existing_file(source, "source video"); !ok) return core::err(ok.error());
  if (with_wav) {
    if (auto ok = existing_file(*wav, "mixed-audio file"); !ok) return core::err(ok.error());
  }
  auto av = door(MP4_TEXTS);
  if (!av) return core::err(av.error());
  const std::string src = absolute_text(source);
  auto facts = probe_video(**av, src, "source video");
  if (!facts) return core::err(facts.error());
  // The picture's own length is preferred, since a file's sound can run on after its last frame. A
  // video_s of 0 means it is not stated: with video_s 0 and duration_s 12.5 the clips are held to
  // 12.5 s.
  if (auto past = clip_past_end(items, facts->video_s > 0 ? facts->video_s : facts->duration_s))
    return core::err(*past);
  auto plan = frames_for_cut(items, steady_fps(*facts), !full_mix, facts->variable_rate, programme_fps);
  if (!plan) return core::err(plan.error());
  av_compose::Job job;
  job.source = src;
  // Collects what the job reads, so that write_through_part can refuse a target that is one of
  // these files.
  std::vector<std::string> inputs{src};
  if (with_wav) {
    job.wav = absolute_text(*wav);
    if (auto ok = probe_wav(**av, job.wav); !ok) return core::err(ok.error());
    inputs.push_back(job.wav);
  }
  take_frames(job, *plan);
  // Allows time by the length of the finished cut, not of the source: one minute cut from a
  // two-hour recording gets a one-minute film's budget.
  const Budget budget = export_budget(plan->seconds);
  auto written = render_into(out, inputs, MP4_TEXTS, budget, std::move(job), **av);
  if (!written) return core::err(written.error());
  return Cut{*written, plan->seconds};
}

// Puts a finished mix under a whole video. Unlike mux_edl_plan it needs the WAV and takes no clip
// list, so it makes its own frame plan from the file's length.
core::Result<std::string> mux(const std::string& video, const std::string& wav, const Output& out) {
  if (auto ok = existing_file(video, "video file"); !ok) return core::err(ok.error());
  if (auto ok = existing_file(wav, "mixed-audio file"); !ok) return core::err(ok.error());
  auto av = door(MP4_TEXTS);
  if (!av) return core::err(av.error());
  av_compose::Job job;
  job.source = absolute_text(video);
  job.wav = absolute_text(wav);
  auto facts = probe_video(**av, job.source, "video file");
  if (!facts) return core::err(facts.error());
  if (auto ok = probe_wav(**av, job.wav); !ok) return core::err(ok.error());
  // The whole picture at the stream's own rate (a variable-rate one's frames found by their
  // timestamps on a grid of variable_source_fps); the WAV no longer than the picture.
  const double length = facts->video_s > 0 ? facts->video_s : facts->duration_s;
  if (length > MAX_PROGRAM_S) return core::err(std::string(TOO_LONG));
  // Written as a negation so that NaN is refused too: NaN passes the comparison with MAX_PROGRAM_S
  // above, but it is not greater than 0.
  if (!(length > 0)) return core::err(fmt::format("export failed: {} states no length", video));
  // Treats the whole file as a cut with a single clip: a length of 12.5 s becomes one clip from 0
  // to 12.5, so the same planner serves both cases.
  auto plan =
      frames_for_cut({export_route::PlacementItem::clip(0, length)}, steady_fps(*facts), false, facts->variable_rate);
  if (!plan) return core::err(plan.error());
  take_frames(job, *plan);
  return render_into(out, {job.source, job.wav}, MP4_TEXTS, export_budget(length), std::move(job), **av);
}

// Takes a clip list as mux_edl_plan does, but the WAV is required and the frames come from
// frames_for_plan, which is given all the facts of the file.
core::Result<Cut> mux_plan(const std::string& video, const std::vector<export_route::PlacementItem>& items,
                           const std::string& wav, const Output& out, double programme_fps) {
  if (auto ok = existing_file(video, "source video"); !ok) return core::err(ok.error());
  if (auto ok = existing_file(wav, "mixed-audio file"); !ok) return core::err(ok.error());
  auto av = door(MP4_TEXTS);
  if (!av) return core::err(av.error());
  av_compose::Job job;
  job.source = absolute_text(video);
  job.wav = absolute_text(wav);
  auto facts = probe_video(**av, job.source, "source video");
  if (!facts) return core::err(facts.error());
  if (auto ok = probe_wav(**av, job.wav); !ok) return core::err(ok.error());
  if (auto past = clip_past_end(items, facts->video_s > 0 ? facts->video_s : facts->duration_s))
    return core::err(*past);
  auto plan = frames_for_plan(items, *facts, programme_fps);
  if (!plan) return core::err(plan.error());
  take_frames(job, *plan);
  auto written = render_into(out, {job.source, job.wav}, MP4_TEXTS, export_budget(plan->seconds), std::move(job), **av);
  if (!written) return core::err(written.error());
  return Cut{*written, plan->seconds};
}

// Renders a sequence of clips from several files over one mixed WAV, without the caption pass.
// Each file is probed, lay_out turns the segments and those facts into layers, and the size and
// frame rate that result are returned for the caption pass to use.
core::Result<Sequence> mux_sequence_framed(const sequence_render::Plan& plan, const std::string& wav,
                                           const Output& out) {
  if (auto problem = sequence_render::validate(plan)) return core::err(*problem);
  if (plan.duration > MAX_PROGRAM_S) return core::err(std::string(TOO_LONG));
  for (const auto& g : plan.segments) {
    if (auto ok = existing_file(g.path, "a clip's video"); !ok) {
      // Depends on the wording of existing_file: if " not found: " changes there, this friendlier
      // sentence is no longer chosen.
      if (ok.error().find(" not found: ") != std::string::npos)
        return core::err(fmt::format("a clip's video is not on this computer: {}", g.path));
      return core::err(ok.error());
    }
  }
  if (auto ok = existing_file(wav, "mixed-audio file"); !ok) return core::err(ok.error());
  auto av = door(MP4_TEXTS);
  if (!av) return core::err(av.error());
  // Each file once, in plan order, as the renderer will open it.
  sequence_render::Plan absolute = plan;
  // Keyed by the absolute path, the same text that the segments of the copied plan hold, so that
  // lookups by g.path find their entry.
  std::map<std::string, sequence_render::SourceFacts> sources;
  std::vector<std::string> inputs;
  for (auto& g : absolute.segments) {
    g.path = absolute_text(g.path);
    // A file used by three segments is probed once and listed once among the inputs.
    if (sources.count(g.path)) continue;
    auto facts = (*av)->probe_media(g.path);
    if (!facts || !facts->video) return core::err(fmt::format("no picture in {}", g.path));
    sequence_render::SourceFacts f;
    f.width = facts->width;
    f.height = facts->height;
    // Without a display matrix the field keeps its default.
    if (facts->has_display_matrix) f.preferred = clip_geometry::from_display_matrix(facts->display_matrix);
    // A variable-rate file has no grid of its own: the sequence then runs at 30 frames a second.
    f.nominal_fps = facts->variable_rate ? 0 : steady_fps(*facts);
    f.video_s = facts->video_s > 0 ? facts->video_s : facts->duration_s;
    sources.emplace(g.path, f);
    inputs.push_back(g.path);
  }
  for (const auto& g : absolute.segments) {
    // Zero means that neither length was stated, and then nothing can be refused here. Otherwise
    // the end itself already counts as outside: in a recording of 12.0 s a start at 12.0 is
    // refused and one at 11.9 passes.
    const double ends = sources.at(g.path).video_s;
    if (ends > 0 && g.src_in >= ends) {
      return core::err(fmt::format(
          "a clip starts at {:.3f} s of {}, which ends at {:.3f} s, so it has no picture to show; trim it to the "
          "recording or take it out of the sequence",
          g.src_in, g.path, ends));
    }
  }
  av_compose::Job job;
  job.wav = absolute_text(wav);
  if (auto ok = probe_wav(**av, job.wav); !ok) return core::err(ok.error());
  inputs.push_back(job.wav);
  auto layout = sequence_render::lay_out(absolute, sources);
  if (!layout) return core::err(layout.error());
  job.layers = std::move(layout->layers);
  // A frame is stated as 1000 over the layout's timescale, so a timescale of 30000 gives
  // 1000/30000, which reduces to 1/30.
  job.frame_num = 1000;
  job.frame_den = layout->timescale;
  // The layout's length, not the plan's duration, bounds the sound, so the WAV is held to the
  // pictures actually laid out.
  job.wav_limit_s = layout->seconds;
  // Read now because the job is moved into render_into below, and its layers must not be read
  // after that.
  const int width = job.layers.width, height = job.layers.height;
  auto written = render_into(out, inputs, MP4_TEXTS, export_budget(layout->seconds), std::move(job), **av);
  if (!written) return core::err(written.error());
  return Sequence{*written, plan.duration, width, height, layout->fps};
}

// Works in two passes: the picture and sound are first rendered to a temporary file, then a Node
// script reads that file with a JSON list and writes the captioned result into the part file. Both
// passes finish before the target is touched.
core::Result<Sequence> mux_sequence_captioned(const sequence_render::Plan& plan, const std::string& wav,
                                              const Output& out, const std::string& script,
                                              std::optional<std::chrono::milliseconds> pass_limit) {
  std::error_code ec;
  // With the error_code form, a script that cannot be looked up counts as missing instead of
  // throwing.
  if (script.empty() || !fs::is_regular_file(script, ec))
    return core::err(fmt::format("the caption pass is missing: {}", script));
  // Captions past the pass's bounds are refused before any picture is rendered.
  if (auto problem = sequence_render::caption_bounds_problem(plan)) return core::err(*problem);
  auto folder = core::make_temp_subdir("marlow-seq-");
  if (!folder) return core::err(fmt::format("{}{}", MP4_TEXTS.failed, folder.error()));
  // Declared before anything is written to the folder, so it is destroyed after the child has
  // ended and every later return clears the folder. Errors are ignored because a destructor must
  // not throw.
  struct FolderGuard {
    fs::path path;
    ~FolderGuard() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } guard{*folder};

  const fs::path picture = *folder / "picture.mp4";
  // Replacing is allowed in this private folder, so the picture keeps exactly this name instead of
  // going through the search for a free one. The second pass lists the same path among its inputs.
  auto framed = mux_sequence_framed(plan, wav, Output{picture.string(), true, true});
  if (!framed) return core::err(framed.error());
  const fs::path edl_path = *folder / "caption-pass.json";
  // Takes width, height and rate from the rendered picture and not from the plan, so that the
  // captions match the frames they are drawn on.
  const core::Json edl = sequence_render::caption_pass_edl(plan, framed->path, absolute_text(wav), framed->width,
                                                           framed->height, framed->fps);
  {
    // The stream lives in its own block and is flushed and checked, so a full disk is reported
    // here and the child finds a complete, closed file.
    std::ofstream file(edl_path, std::ios::binary | std::ios::trunc);
    file << core::dump_compact(edl);
    if (!file.flush()) return core::err(fmt::format("caption pass list: cannot write {}", edl_path.string()));
  }

  // The second pass gets a full budget of its own and does not share what the first one left over.
  // A pass_limit from the caller overrides it; otherwise seconds become whole milliseconds, so
  // 90.5 s is 90500 ms.
  const Budget budget = export_budget(framed->seconds);
  const auto limit = pass_limit.value_or(std::chrono::milliseconds(static_cast<std::int64_t>(budget.seconds() * 1000)));
  auto written = write_through_part(
      out, {picture.string(), absolute_text(wav)}, MP4_TEXTS, [&](const fs::path& part) -> core::Status {
        core::Command cmd;
        cmd.program = runtime::resolve_tool("TRIMHALL_NODE_BIN", "node");
        // The script and the WAV are made absolute because the child starts in the temporary
        // folder, where relative paths would point elsewhere.
        cmd.args = {absolute_text(script), "--edl", edl_path.string(), "--out", part.string()};
        child_runner::add_tool_env(cmd, child_runner::WITH_FFMPEG | child_runner::WITH_FFPROBE);
        cmd.cwd = *folder;
        // Its temporary files in the folder removed on every way out, whatever ends the pass; its
        // group ends with it (and past the limit).
        cmd.env["TMPDIR"] = folder->string();
        cmd.new_process_group = true;
        core::CaptureLimits bounds;
        bounds.deadline = limit;
        // 64 shifted by 20 bits is 64 × 1,048,576 = 67,108,864 bytes. The overflow message below
        // names 64 MB, so the two have to change together.
        bounds.max_bytes = 64u << 20;
        auto ran = child_runner::capture(cmd, bounds);
        if (!ran) return core::err(fmt::format("caption pass could not start: {}", ran.error()));
        // Picks the end of the child's standard error for the user: the last four lines that are
        // not blank, joined with " | ". Six lines a to f give "c | d | e | f", and no lines at all
        // give the exit status. It runs only when the pass has failed.
        const auto tail = [&] {
          std::vector<std::string> lines;
          std::string_view rest = ran->err;
          while (!rest.empty()) {
            const auto cut = rest.find('\n');
            // On a last line without a line break cut is npos, so substr takes all the rest, and
            // rest is emptied below to end the loop.
            const std::string_view line = rest.substr(0, cut);
            if (!core::trim_unicode(line).empty())
              lines.emplace_back(core::to_valid_utf8(std::string(core::trim_unicode(line))));
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
          }
          if (lines.size() > 4) lines.erase(lines.begin(), lines.end() - 4);
          std::string joined;
          for (const auto& line : lines) joined += (joined.empty() ? "" : " | ") + line;
          return joined.empty() ? ran->status.describe() : joined;
        };
        // The timeout and the overflow are tested before the exit status, because a child stopped
        // for either would otherwise be reported as an ordinary failure. The division drops
        // fractions: 90500 ms reads as 90 s.
        if (ran->timed_out)
          return core::err(
              fmt::format("the caption pass failed: stopped after {} s without finishing", limit.count() / 1000));
        if (ran->overflowed)
          return core::err(
              std::string("the caption pass failed: it wrote more than 64 MB of messages and was stopped"));
        const auto answer = runtime::extract_marked_json(ran->out, PASS_MARKER);
        const auto parsed =
            answer ? core::parse_json(*answer) : core::Result<core::Json>(core::err(std::string("no answer")));
        // No answer, an answer that is not a JSON object, or "ok" set to false counts as refused.
        // An object without "ok" does not, and the exit status and file size then decide.
        const bool refused = !parsed || !parsed->is_object() || (parsed->contains("ok") && (*parsed)["ok"] == false);
        std::error_code size_ec;
        // The part already exists, empty, from mkstemps, so its presence proves nothing; only a
        // size above zero shows that the pass wrote something.
        const auto size = fs::file_size(part, size_ec);
        if (refused || !ran->status.success() || size_ec || size == 0)
          return core::err(fmt::format("the caption pass failed: {}", tail()));
        return {};
      });
  if (!written) return core::err(written.error());
  return Sequence{*written, plan.duration, framed->width, framed->height, framed->fps};
}

// Encodes a WAV alone, so there is no frame plan, and the time limit is the fixed M4A_BUDGET
// rather than one worked out from the length.
core::Result<std::string> encode_m4a(const std::string& wav, const Output& out) {
  if (auto ok = existing_file(wav, "audio file"); !ok) return core::err(ok.error());
  auto av = door(M4A_TEXTS);
  if (!av) return core::err(av.error());
  av_compose::Job job;
  job.container = av_compose::Container::M4a;
  job.wav = absolute_text(wav);
  auto sound = (*av)->probe_media(job.wav);
  if (!sound) return core::err(fmt::format("m4a export failed: {}", sound.error()));
  if (!sound->audio) return core::err(fmt::format("m4a export failed: {} holds no sound", wav));
  // The sound keeps its own rate where AAC has one for it.
  constexpr int AAC_RATES[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};
  // A rate of 44100 is kept; one that is not in the list, such as 192000, leaves the job's default
  // sample rate in place.
  if (std::find(std::begin(AAC_RATES), std::end(AAC_RATES), sound->sample_rate) != std::end(AAC_RATES)) {
    job.sample_rate = sound->sample_rate;
  }
  return render_into(out, {job.wav}, M4A_TEXTS, M4A_BUDGET, std::move(job), **av);
}

// ---- the commands

namespace {

// The program's own problems on standard error, one per line, in one write: they come before
// the refusal or render they lead to, and no other line lands between them.
void print_problems(const std::vector<std::string>& problems) {
  std::string block;
  for (const auto& problem : problems) {
    // Control characters become spaces, so "a\nb" prints as "a b". The cast matters: where char is
    // signed, the bytes of accented letters are negative and would all count as below 0x20.
    std::string line = core::to_valid_utf8(problem);
    // A page-given id holding a line break stays on its own line.
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    block += fmt::format("[export_mux_video_edl] program edl: {}\n", line);
  }
  // Log lines still waiting go out first, since the write below goes straight to the descriptor
  // and would otherwise overtake them.
  core::flush_log();
  // write may take only part of the block, so the loop goes on with the rest and retries after a
  // signal. Any other failure gives up quietly, because an unusable standard error should not stop
  // an export. An empty list writes nothing.
  for (std::string_view rest = block; !rest.empty();) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The commands pass their input paths through here before opening them. If the app's data folder
// is unknown, the cache check receives an empty folder path.
core::Status cached(const core::Caller& caller, const std::string& path) {
  const fs::path data = core::app_data_dir().value_or(fs::path());
  return cache::main_window_media_path(data, caller, path);
}

}  // namespace

// Shared by the export commands. The checks run before destination, because that takes the token,
// and a refusal should leave it usable for another try. Recording and revealing happen only once a
// finished file exists.
core::Result<Exported> run_export(platform::Webshell& shell, export_tracker::ExportScope& scope,
                                  const std::optional<std::string>& token, std::string_view out_filename,
                                  const ExportSteps& steps) {
  if (auto ok = steps.checks(); !ok) return core::err(ok.error());
  auto out = destination(token, out_filename, steps.ext);
  if (!out) return core::err(out.error());
  // Needs some value before the try block; the empty error is never returned, since the render
  // overwrites it or a catch returns its own text.
  core::Result<Exported> rendered = core::err(std::string());
  // An exception from the render step becomes an ordinary error, so the command still answers with
  // a sentence.
  try {
    rendered = steps.render(*out);
  } catch (const std::exception& e) {
    return core::err(fmt::format("{}{}", steps.join_error, e.what()));
  } catch (...) {
    return core::err(fmt::format("{}the render stopped before it finished", steps.join_error));
  }
  if (!rendered) return rendered;
  // Reached only on success; after a failed render the scope ends without being marked complete.
  scope.complete();
  exports::record(steps.kind, rendered->path, std::string(rendered->engine), rendered->seconds, out->chosen);
  platform::desktop::reveal(shell, rendered->path);
  return rendered;
}

core::Result<std::string> export_audio_m4a(platform::Webshell& shell, const core::Caller& caller,
                                           const std::string& wav_path, const std::string& out_filename,
                                           const std::optional<std::string>& token) {
  // Created first and kept for the whole command, so the scope also covers the checks.
  export_tracker::ExportScope scope;
  ExportSteps steps{"export_audio_m4a", "m4a", "m4a join error: ",
                    [&]() -> core::Status {
                      if (auto ok = cached(caller, wav_path); !ok) return ok;
                      return existing_file(wav_path, "audio file");
                    },
                    [&](const Output& out) -> core::Result<Exported> {
                      auto path = encode_m4a(wav_path, out);
                      if (!path) return core::err(path.error());
                      // No length is passed on, because encode_m4a returns only a path.
                      return Exported{*path, std::nullopt};
                    }};
  auto done = run_export(shell, scope, token, out_filename, steps);
  if (!done) return core::err(done.error());
  return done->path;
}

// Exports the page's clip list as an MP4. The checks read the list into program and placement, and
// the render step uses both by reference, which works because run_export never renders unless the
// checks succeeded.
core::Result<core::Json> export_mux_video_edl(platform::Webshell& shell, const core::Caller& caller,
                                              const std::string& source_video_path, const std::string& clips_json,
                                              const std::optional<std::string>& audio_wav_path,
                                              const std::string& out_filename, const std::optional<std::string>& token,
                                              const std::optional<bool>& audio_is_full_mix,
                                              const std::optional<std::string>& upload_project_id) {
  export_tracker::ExportScope scope;
  // Taken before the checks, so the answer at the end can count from the moment the command began.
  const std::uint64_t started = core::now_ms();
  const bool full_mix = audio_is_full_mix.value_or(false);
  // An empty path from the page becomes no value, so the checks below can simply ask whether wav
  // is set.
  const std::optional<std::string> wav =
      audio_wav_path && !audio_wav_path->empty() ? audio_wav_path : std::optional<std::string>();
  ReadProgram program;
  std::vector<export_route::PlacementItem> placement;
  auto checks = [&]() -> core::Status {
    if (wav) {
      if (auto ok = cached(caller, *wav); !ok) return ok;
    }
    if (full_mix && !wav) return core::err(std::string(FULL_MIX_WITHOUT_WAV));
    // print_problems is handed in as a callback, so the reader can report what it finds even when
    // it then refuses the list.
    auto read = read_program(clips_json, source_video_path, print_problems);
    if (!read) return core::err(read.error());
    program = std::move(*read);
    // Checks the path the program settled on, not the argument the page sent, because this is the
    // one that gets rendered.
    if (auto ok = cached(caller, program.video_path); !ok) return ok;
    // A name that is no file (gone, a FIFO, a folder) is refused while the token is still good.
    if (auto ok = existing_file(program.video_path, "source video"); !ok) return ok;
    if (wav) {
      if (auto ok = existing_file(*wav, "mixed-audio file"); !ok) return ok;
    }
    // What the native renderer cannot carry is only noted on standard error, as in "a, b"; the
    // export goes on without it.
    if (!program.dropped.empty()) {
      std::string names;
      for (const auto& d : program.dropped) names += (names.empty() ? "" : ", ") + d;
      std::cerr << "[export_mux_video_edl] the native shape could not carry: " << names << "\n";
    }
    placement = plan_native(program);
    // Placement items need not be clips, so a list that is not empty can still hold nothing to
    // show, and it is refused here.
    const bool any = std::any_of(placement.begin(), placement.end(), [](const auto& i) { return i.is_clip(); });
    if (!any) return core::err(std::string(NO_CLIPS));
    return {};
  };
  ExportSteps steps{"export_mux_video_edl", "mp4", "export join error: ", checks,
                    [&](const Output& out) -> core::Result<Exported> {
                      auto cut = mux_edl_plan(program.video_path, placement, wav, full_mix, out, program.fps);
                      if (!cut) return core::err(cut.error());
                      return Exported{cut->path, cut->seconds};
                    }};
  auto done = run_export(shell, scope, token, out_filename, steps);
  if (!done) return core::err(done.error());
  return editor_local::export_answer_for(upload_project_id, caller, done->path, started);
}

// Lists the files a sequence names (segments, WAV, insets) so that the command can check each of
// them. A malformed inset is an error and is not skipped, since skipping it would let its file go
// unchecked. Insets that are not an array count as none.
core::Result<std::vector<std::string>> sequence_media(const sequence_render::Plan& plan, const std::string& wav) {
  std::vector<std::string> files;
  for (const auto& g : plan.segments) files.push_back(g.path);
  files.push_back(wav);
  if (plan.insets.is_array()) {
    for (const auto& inset : plan.insets) {
      if (!inset.is_object() || !inset.contains("path") || !inset["path"].is_string()) {
        return core::err(std::string("an inset has no clip file"));
      }
      files.push_back(inset["path"].get<std::string>());
    }
  }
  return files;
}

// Exports a multi-clip sequence. The checks parse and validate the plan and test every file it
// names; the render step then takes the caption route only for plans that need it.
core::Result<std::string> export_mux_sequence(platform::Webshell& shell, const core::Caller& caller,
                                              const std::string& plan_json, const std::string& audio_wav_path,
                                              const std::string& out_filename,
                                              const std::optional<std::string>& token) {
  export_tracker::ExportScope scope;
  // Empty until the checks have passed, and filled as their last act. The render step dereferences
  // it without a test, which rests on run_export's order.
  std::optional<sequence_render::Plan> plan;
  ExportSteps steps{"export_mux_sequence", "mp4", "export join error: ",
                    [&]() -> core::Status {
                      auto read = sequence_render::read_plan(plan_json);
                      if (!read) return core::err(fmt::format("bad sequence plan: {}", read.error()));
                      if (auto problem = sequence_render::validate(*read)) return core::err(*problem);
                      auto files = sequence_media(*read, audio_wav_path);
                      if (!files) return core::err(files.error());
                      for (const auto& file : *files)
                        if (auto ok = cached(caller, file); !ok) return ok;
                      plan = std::move(*read);
                      return {};
                    },
                    [&](const Output& out) -> core::Result<Exported> {
                      // A plan without need of captions avoids the second pass, and with it Node
                      // and the script. The captioned route records its own engine name, the other
                      // keeps the default of Exported.
                      if (sequence_render::needs_caption_pass(*plan)) {
                        const fs::path script =
                            runtime::res_base_from(core::resource_dir()) / "sidecar" / "export_timeline.mjs";
                        auto done = mux_sequence_captioned(*plan, audio_wav_path, out, script.string());
                        if (!done) return core::err(done.error());
                        return Exported{done->path, done->seconds, CAPTION_ENGINE};
                      }
                      auto done = mux_sequence_framed(*plan, audio_wav_path, out);
                      if (!done) return core::err(done.error());
                      return Exported{done->path, done->seconds};
                    }};
  auto done = run_export(shell, scope, token, out_filename, steps);
  if (!done) return core::err(done.error());
  return done->path;
}

// Exports a whole video with its finished mix. Both files are checked before the token is taken,
// and mux checks them again at render time, when they may have changed.
core::Result<core::Json> export_mux_video_audio(platform::Webshell& shell, const core::Caller& caller,
                                                const std::string& video_path, const std::string& audio_wav_path,
                                                const std::string& out_filename,
                                                const std::optional<std::string>& token,
                                                const std::optional<std::string>& upload_project_id) {
  export_tracker::ExportScope scope;
  const std::uint64_t started = core::now_ms();
  ExportSteps steps{"export_mux_video_audio", "mp4", "export join error: ",
                    [&]() -> core::Status {
                      if (auto ok = cached(caller, video_path); !ok) return ok;
                      if (auto ok = cached(caller, audio_wav_path); !ok) return ok;
                      if (auto ok = existing_file(video_path, "video file"); !ok) return ok;
                      return existing_file(audio_wav_path, "mixed-audio file");
                    },
                    [&](const Output& out) -> core::Result<Exported> {
                      auto path = mux(video_path, audio_wav_path, out);
                      if (!path) return core::err(path.error());
                      // mux returns only a path, so no length is recorded for this export.
                      return Exported{*path, std::nullopt};
                    }};
  auto done = run_export(shell, scope, token, out_filename, steps);
  if (!done) return core::err(done.error());
  return editor_local::export_answer_for(upload_project_id, caller, done->path, started);
}

}  // namespace marlow::export_encode
