// The native clip render: one pass of the export renderer over a single picture whose transform
// follows the framing plan, with the source's own sound under it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "av/av_module.hpp"
#include "clip_geometry/clip_geometry.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/desktop/file_placement.hpp"
#include "clip_workspace/native_clip.hpp"

namespace marlow::native_clip {

namespace fs = std::filesystem;
using core::Json;

namespace {

// A window longer than this is never rendered, whatever the source claims to hold.
constexpr double MAX_WINDOW_S = 24 * 3600;
constexpr const char* OUTSIDE = "clip window falls outside the source";

av_compose::Affine6 six(const clip_geometry::Affine& t) { return {t.a, t.b, t.c, t.d, t.tx, t.ty}; }

// The source's rate as a frame duration: a rate of 1000/1001 kind keeps its exact form.
struct FrameRate {
  int num = 1;
  int den = 30;
  double fps() const { return static_cast<double>(den) / num; }
};
FrameRate frame_rate_of(double nominal) {
  if (!std::isfinite(nominal) || nominal <= 1 || nominal >= 240) return {};
  const double whole = std::round(nominal);
  if (std::abs(nominal - whole) < 1e-3) return {1, static_cast<int>(whole)};
  const double ntsc = std::round(nominal * 1.001);
  if (std::abs(nominal * 1.001 - ntsc) < 1e-3) return {1001, static_cast<int>(ntsc) * 1000};
  return {1000, static_cast<int>(std::lround(nominal * 1000))};
}

// The rate a source is worked at (a variable-rate one's standard rate, a constant-rate one's
// grid when its frames scatter about it), else its average.
FrameRate frame_rate_of(const av_compose::MediaFacts& facts) {
  const auto rate = av_compose::worked_rate(facts);
  if (!rate || rate->num < 1 || rate->den < 1 || rate->num > 240 * rate->den || rate->num <= rate->den ||
      rate->num > INT32_MAX || rate->den > INT32_MAX)
    return frame_rate_of(facts.nominal_fps);
  return {static_cast<int>(rate->den), static_cast<int>(rate->num)};
}

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
};

std::string failure_text(const av_compose::Failure& f) {
  switch (f.kind) {
    case av_compose::Failure::Kind::TimedOut: return "native export timed out";
    case av_compose::Failure::Kind::Cancelled: return "native export cancelled";
    default: return "native export failed: " + (f.detail.empty() ? std::string("unknown error") : f.detail);
  }
}

// The spans that show the plan over `frames` output frames: one transform per keyframe held
// until the next (stepping), or a ramp from each keyframe to the next and the last one held.
std::vector<av_compose::LayerSpan> spans_of(const std::vector<clip_geometry::Part>& plan, bool step,
                                            std::int64_t frames, double fps) {
  const auto frame_at = [&](double t_ms) {
    if (!std::isfinite(t_ms) || t_ms <= 0) return std::int64_t{0};
    return std::min<std::int64_t>(frames, std::llround(std::min(t_ms / 1000 * fps, 1e15)));
  };
  std::vector<av_compose::LayerSpan> spans;
  const auto add = [&](std::int64_t first, std::int64_t end, const clip_geometry::Affine& from,
                       const clip_geometry::Affine& to) {
    if (end <= first) return;
    av_compose::LayerSpan s;
    s.first = first;
    s.frames = end - first;
    s.from = six(from);
    s.to = six(to);
    spans.push_back(s);
  };
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::int64_t first = i == 0 ? 0 : frame_at(plan[i].t_ms);
    const bool last = i + 1 == plan.size();
    const std::int64_t end = last ? frames : frame_at(plan[i + 1].t_ms);
    add(first, end, plan[i].transform, step || last ? plan[i].transform : plan[i + 1].transform);
  }
  return spans;
}

// The hidden file a render writes beside its output, removed unless it was put in place.
struct PartFile {
  fs::path path;
  platform::desktop::FileIdentity id;
  bool placed = false;
  platform::desktop::NotedLeftover noted;  // a kill mid-render leaves it to the launch sweep
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (!placed && !path.empty()) platform::desktop::remove_if_ours(path, id);
  }
};

core::Status make_part(PartFile& part, const fs::path& out) {
  std::string pattern = (out.parent_path() / ".marlow-clip-XXXXXX.part").string();
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0)
    return core::err(
        fmt::format("cannot write in {}: {}", core::to_valid_utf8(out.parent_path().string()), std::strerror(errno)));
  // mkstemps makes it 0600; the clip gets the mode a new file of the person's has.
  platform::desktop::give_new_file_mode(fd);
  struct stat made {};
  ::fstat(fd, &made);
  ::close(fd);
  part.path = pattern;
  part.id = platform::desktop::FileIdentity{made.st_dev, made.st_ino};
  part.noted = platform::desktop::NotedLeftover(platform::desktop::LeftoverKind::Part, part.path, part.id);
  return {};
}

}  // namespace

namespace {
std::atomic<bool>& quitting() {
  static std::atomic<bool> flag{false};
  return flag;
}
}  // namespace

void stop_renders() { quitting().store(true); }

core::Result<RenderOutcome> render_native(const FastClipRequest& request, const Canvas& canvas, const fs::path& out_arg,
                                          const std::function<void(float)>& progress, const std::atomic<bool>* stop) {
  std::error_code ec;
  const fs::path src = fs::absolute(request.src_path, ec);
  if (ec) return core::err("source video not found: " + core::glance(core::to_valid_utf8(request.src_path), 4096));
  const fs::path out = fs::absolute(out_arg, ec);
  if (ec || !out.has_filename())
    return core::err(
        fmt::format("the output {} is not a file path", core::glance(core::to_valid_utf8(out_arg.string()))));
  // Refused before anything is written: the source read while it is rewritten would be lost, and
  // a folder, FIFO or device under the output's name is nothing to replace.
  struct stat there {};
  if (::stat(out.c_str(), &there) == 0) {
    if (!S_ISREG(there.st_mode))
      return core::err(fmt::format("{} is not a regular file, and a render does not replace it",
                                   core::glance(core::to_valid_utf8(out.string()))));
    struct stat source {};
    if (::stat(src.c_str(), &source) == 0 && source.st_dev == there.st_dev && source.st_ino == there.st_ino)
      return core::err(
          std::string("the output is the source video itself, and a render does not overwrite its source"));
  }

  auto av = av_module::table();
  if (!av) return core::err("native export failed: " + av.error());
  auto facts = (*av)->probe_media(src);
  if (!facts || !facts->video || facts->width <= 0 || facts->height <= 0)
    return core::err(std::string("source has no video track"));

  const FrameRate rate = frame_rate_of(*facts);
  const double fps = rate.fps();

  // The window on the clip's own clock, starting on a frame of the source so that picture and
  // sound come from the same source instant all through: a start before the source's first
  // instant keeps the window's length, and that lead is black and silent. The end is cut at the
  // source's end.
  const double asked = std::isfinite(request.start_ms) ? request.start_ms / 1000 : 0.0;
  const double start = std::round(std::clamp(asked, -MAX_WINDOW_S, MAX_WINDOW_S) * fps) / fps;
  const double lead = std::max(-start, 0.0);
  double end = start + (request.end_ms / 1000 - asked);
  const double known = facts->video_s > 0 ? facts->video_s : facts->duration_s;
  if (std::isfinite(known) && known > 0) end = std::min(end, known);
  // What of the source the window shows: none, or too little to render, is no clip.
  if (!(end - std::max(start, 0.0) > 0.05)) return core::err(std::string(OUTSIDE));
  const double length = std::min(end - start, MAX_WINDOW_S);
  const std::int64_t frames = std::max<std::int64_t>(1, std::llround(length * fps));
  // Output frame k shows the source at start + k frames: the lead's frames are black.
  const std::int64_t lead_frames = std::min<std::int64_t>(frames - 1, std::llround(lead * fps));

  clip_geometry::Affine preferred;
  if (facts->has_display_matrix) preferred = clip_geometry::from_display_matrix(facts->display_matrix);
  std::vector<clip_geometry::Focus> keys;
  keys.reserve(request.track.size());
  for (const TrackPoint& p : request.track) keys.push_back(clip_geometry::Focus{p.t_ms, p.focus_x, p.focus_y});
  const auto plan = clip_geometry::plan_transforms(keys, preferred, MAX_KEYFRAMES, length * 1000, facts->width,
                                                   facts->height, canvas.width, canvas.height);

  av_compose::Job job;
  job.layers.width = canvas.width;
  job.layers.height = canvas.height;
  job.layers.frames = frames;
  job.layers.pictures.push_back(av_compose::LayerPicture{src.string(), lead_frames, frames - lead_frames,
                                                         std::max(start + static_cast<double>(lead_frames) / fps, 0.0),
                                                         1.0 / fps});
  job.layers.spans = spans_of(plan, request.motion && *request.motion == "step", frames, fps);
  job.frame_num = rate.num;
  job.frame_den = rate.den;
  job.budget_s = 1e7;  // no wall-time budget: a long window takes its time, a stall is stopped
  job.stall_s = STALL_LIMIT_S;
  job.progress = progress;
  job.x264_preset = QUICK_PRESET;
  job.stop = stop != nullptr ? stop : &quitting();

  PartFile part;
  if (auto made = make_part(part, out); !made) return core::err(made.error());
  job.output = part.path.string();
  auto rendered = core::Result<av_compose::Rendered, av_compose::Failure>(core::Err{av_compose::Failure{}});
  if (facts->audio) {
    job.wav = src.string();
    job.wav_from_s = start;
    job.wav_limit_s = length;
    rendered = (*av)->compose(job);
    // Sound that cannot be read drops the sound, never the clip.
    if (!rendered && rendered.error().kind == av_compose::Failure::Kind::Failed) {
      job.wav.clear();
      rendered = (*av)->compose(job);
    }
  } else {
    // A source without sound gives a clip without a sound track, not a silent one.
    job.sound_track = false;
    rendered = (*av)->compose(job);
  }
  if (!rendered) return core::err(failure_text(rendered.error()));
  fs::rename(part.path, out, ec);
  if (ec) return core::err(fmt::format("could not put the clip in place: {}", ec.message()));
  part.placed = true;
  return RenderOutcome{canvas.width, canvas.height, std::llround(length * 1000), plan.size()};
}

int cli_render_clip(const std::vector<std::string>& args) {
  const auto answer = [](const Json& doc, int status) {
    const std::string line =
        "\n" + std::string(CLI_MARKER) + " " + doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return status;
  };
  const auto failure = [&](const std::string& sentence) {
    Json doc = Json::object();
    doc["error"] = core::to_valid_utf8(sentence);
    doc["ok"] = false;
    return answer(doc, 1);
  };
  auto cli = read_cli_args(args);
  if (!cli) return failure(cli.error());
  auto canvas = check_request(cli->request);
  if (!canvas) return failure(canvas.error());
  const auto began = std::chrono::steady_clock::now();
  auto done = render_native(cli->request, *canvas, cli->out);
  if (!done) return failure(done.error());
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  std::error_code ec;
  const auto bytes = fs::file_size(cli->out, ec);
  Json doc = Json::object();
  doc["bytes"] = ec ? std::uintmax_t{0} : bytes;
  doc["captions"] = false;
  doc["duration_ms"] = done->duration_ms;
  doc["engine"] = ENGINE;
  doc["height"] = done->height;
  doc["keyframes"] = done->keyframes;
  doc["ms"] = static_cast<std::uint64_t>(ms);
  doc["ok"] = true;
  doc["out"] = core::to_valid_utf8(cli->out);
  doc["width"] = done->width;
  return answer(doc, 0);
}

}  // namespace marlow::native_clip
