/*
 * Settles what a rendered cut leaves behind: its measured length and size, the file offered for
 * upload, and the registry entries for the files made. fit_for_upload fills Outputs, asking
 * choose_upload whether the cut fits as it is, needs a smaller copy or cannot go up at all, and
 * runs ffmpeg for the copy. register_outputs then reads the same Outputs, so it has to come after.
 * A copy that fails its checks does not fail the job; it only leaves the cut without an upload
 * file and with a reason.
 */
#include "jobs/outputs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "core/wall_clock.hpp"
#include "av/ffmpeg_input.hpp"
#include "jobs/pick.hpp"
#include "av/ingest_preflight.hpp"

namespace marlow::editor_multicam {
namespace {

using core::Json;

constexpr const char* STEP_FIT = "fit";

struct Named {
  const char* role;
  const char* name;
};
// Registry names by role, in the order made files are entered.
constexpr Named ROLE_NAMES[] = {
    {"render", "Multi-camera cut.mp4"},
    {"upload", "Multi-camera cut (for the editor).mp4"},
    {"premiere", "Multi-camera cut.xml"},
    {"srt", "Multi-camera cut.srt"},
};

// Nothing when the document is not an object, the key is absent or its value is not a number, so
// callers can try the next place.
std::optional<double> number_at(const Json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A regular file of at most `max` bytes, the last component not followed.
bool small_regular_file(const fs::path& path, std::uint64_t max) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max;
}

// The result is ignored on purpose: the file is often not there.
void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// Subtracts the smaller from the larger, since an unsigned difference below zero would wrap to a
// huge number.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::uint64_t verified_ms(const Json& render_answer) {
  std::optional<double> seconds;
  // The measured length under "verify" wins; if it is absent or not a number, the answer's own
  // length is used. 12.3456 s becomes 12346 ms.
  if (render_answer.is_object())
    if (auto v = render_answer.find("verify"); v != render_answer.end()) seconds = number_at(*v, "duration_s");
  if (!seconds) seconds = number_at(render_answer, "duration_s");
  if (!seconds) return 0;
  const double ms = std::round(*seconds * 1000.0);
  // Written as a negation so that a NaN also ends as 0.
  if (!(ms > 0)) return 0;
  // This is the largest double below 2 to the 64th; stopping here keeps the conversion in range,
  // as converting a larger double would be undefined.
  if (ms >= 18446744073709549568.0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(ms);
}

UploadChoice choose_upload(std::uint64_t duration_ms, std::uint64_t bytes, const UploadLimits& limits) {
  // Length is tested before size because a copy at a lower rate is just as long and could not
  // help.
  if (duration_ms > limits.max_duration_ms) return NoUpload{WHY_TOO_LONG};
  if (bytes <= limits.max_bytes) return UseCut{};
  const double seconds = static_cast<double>(duration_ms) / 1000.0;
  // Without a known length no rate can be worked out, so an oversized cut of length 0 gets no
  // copy.
  if (!(seconds > 0)) return NoUpload{WHY_TOO_BIG};
  // The bits per second the whole copy may use. With the default limits a 60 minute cut gets
  // 3019898880 / 3600, floored to 838860; taking off 320000 for sound leaves 518860 for the
  // picture.
  const double total = std::floor(static_cast<double>(limits.budget_bits) / seconds);
  // Also guards the subtraction below, which would wrap if the total were smaller than the sound's
  // share.
  if (total < static_cast<double>(limits.audio_bps) + static_cast<double>(limits.min_video_bps))
    return NoUpload{WHY_TOO_BIG};
  return MakeCopy{static_cast<std::uint64_t>(total) - limits.audio_bps};
}

// The peak rate is 5/4 of the asked rate and the buffer two seconds of it: 518860 gives 648575 and
// 1037720. The "?" in the sound mapping lets a cut without sound through.
std::vector<std::string> fit_args(const fs::path& source, const fs::path& output, std::uint64_t video_bps) {
  // libx264 stands in for the platform's hardware encoder; the rest is the copy's recipe.
  return {"-v",
          "error",
          "-nostdin",
          "-y",
          "-i",
          ffmpeg_input::file_url(source),
          "-map",
          "0:v:0",
          "-map",
          "0:a:0?",
          "-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-b:v",
          std::to_string(video_bps),
          "-maxrate",
          std::to_string(video_bps * 5 / 4),
          "-bufsize",
          std::to_string(video_bps * 2),
          "-pix_fmt",
          "yuv420p",
          "-c:a",
          "copy",
          "-movflags",
          "+faststart",
          ffmpeg_input::file_url(output)};
}

std::optional<std::pair<std::string, Json>> fit_for_upload(const Json& render_answer, const Runtime& rt,
                                                           const JobPaths& paths, std::string_view job_id,
                                                           const JobCtl& ctl,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           Outputs& outputs, const UploadLimits& limits) {
  outputs.render = paths.cut_mp4;
  const auto size_time = stat(paths.cut_mp4);
  outputs.bytes = size_time ? size_time->first : 0;
  outputs.duration_ms = verified_ms(render_answer);
  // Both are cleared first, so a value from an earlier call cannot survive beside the new
  // decision.
  outputs.upload.reset();
  outputs.upload_why.reset();

  const UploadChoice choice = choose_upload(outputs.duration_ms, outputs.bytes, limits);
  if (const auto* none = std::get_if<NoUpload>(&choice)) {
    outputs.upload_why = none->why;
    return std::nullopt;
  }
  if (std::holds_alternative<UseCut>(choice)) {
    outputs.upload = paths.cut_mp4;
    return std::nullopt;
  }
  const std::uint64_t video_bps = std::get<MakeCopy>(choice).video_bps;
  // The copy is written under a partial name and renamed only once accepted, so the upload name
  // never shows a half-written file from this run.
  const fs::path partial = paths.dir / PARTIAL_COPY;
  remove_quietly(partial);  // a leftover of an earlier try is never taken for this one's
  const RunOutcome ran = run_child_as(rt,
                                      ChildSpec{rt.ffmpeg, fit_args(paths.cut_mp4, partial, video_bps), paths.tmp,
                                                std::string(job_id), STEP_FIT, "multicam"},
                                      ctl, deadline);
  // Past this point the child ran to its own end, which is what makes reading the Ran alternative
  // below valid.
  if (auto stop = stopped(ran)) {
    remove_quietly(partial);
    return stop;
  }
  const auto& done = std::get<Ran>(ran);
  // A zero exit code alone is not trusted, because the encoder can miss its rate and the copy must
  // really be under the size limit.
  bool accepted = done.exit_code == 0 && small_regular_file(partial, limits.max_bytes);
  if (accepted) {
    const auto copy_ms = probe_ms(rt.ffprobe, partial.string());
    // Catches a copy cut short: for a 60000 ms cut and the default tolerance, 59900 to 60100 ms is
    // accepted. A length that cannot be probed counts as a refusal.
    accepted = copy_ms && distance(*copy_ms, outputs.duration_ms) <= limits.tolerance_ms;
  }
  if (accepted) accepted = ::rename(partial.c_str(), paths.upload_mp4.c_str()) == 0;
  if (!accepted) {
    remove_quietly(partial);
    outputs.upload_why = WHY_TOO_BIG;
    return std::nullopt;
  }
  outputs.upload = paths.upload_mp4;
  return std::nullopt;
}

core::Result<std::map<std::string, std::string>, Refusal> register_outputs(const fs::path& data_dir,
                                                                           std::string_view project_id,
                                                                           std::string_view job_id,
                                                                           const Outputs& outputs,
                                                                           const std::string& ffprobe) {
  // When the cut itself is the upload, it is entered once as the render and the upload role
  // borrows its token below.
  const bool same_file = outputs.upload && outputs.render && *outputs.upload == *outputs.render;
  // The order must match ROLE_NAMES, as the loop pairs the two by index.
  const std::optional<fs::path> made[] = {outputs.render, same_file ? std::nullopt : outputs.upload, outputs.premiere,
                                          outputs.srt};
  // Sizes, times and verdicts outside the lock: the probes take seconds.
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < std::size(ROLE_NAMES); ++i) {
    if (!made[i]) continue;
    const auto size_time = stat(*made[i]);
    if (!size_time) continue;
    Entry e;
    e.kind = ROLE_NAMES[i].role;
    e.path = made[i]->string();
    e.name = ROLE_NAMES[i].name;
    e.bytes = size_time->first;
    e.mtime_ms = size_time->second;
    // The first two roles are the videos and get probed; the timeline and subtitles carry a plain
    // ok.
    e.facts = i < 2 ? facts_of(ingest_preflight::preflight_path(e.path, ffprobe)) : Json{{"ok", true}};
    e.job_id = std::string(job_id);
    entries.push_back(std::move(e));
  }
  const std::uint64_t now = core::now_ms();
  std::map<std::string, std::string> tokens;
  // Only tokens, times and the appending happen inside the callback, which keeps the registry's
  // lock short.
  auto written = with_registry(data_dir, project_id, [&](std::vector<Entry>& registry) {
    for (Entry& e : entries) {
      e.token = new_id();
      e.created_ms = now;
      tokens[e.kind] = e.token;
      registry.push_back(e);
    }
    return Json(nullptr);
  });
  if (!written) return core::Err{written.error()};
  // The count is checked because a render that was gone from disk has no token, and indexing the
  // map would add an empty one.
  if (same_file && tokens.count("render")) tokens["upload"] = tokens["render"];
  return tokens;
}

}  // namespace marlow::editor_multicam
