// The one-shot commands native_export.sh times (not a bench of its own):
//   native_export_tool cut SECONDS SOURCE WAV OUT       the bench's cut through the native renderer
//                                                       (WAV "-": none)
//   native_export_tool cut-args SECONDS SOURCE WAV OUT  the same cut as ffmpeg's trim/concat arguments
//   native_export_tool m4a WAV OUT               a WAV as M4A through the native renderer
//   native_export_tool sequence SECONDS A B WAV OUT       the bench's sequence plan, natively rendered
//   native_export_tool sequence-args SECONDS A B WAV OUT  the same picture as an ffmpeg filtergraph
//   native_export_tool peak -- PROGRAM ARGS...   runs a program, prints its peak memory in KiB
// The cut of a SECONDS-long source: 20 clips, one every SECONDS/20 (30 s of a 10-minute source),
// each two thirds of that long, the first from a fifteenth of it on, with a black gap of a
// fifteenth after the 5th, 10th and 15th clip; the source's own sound under each clip.
// The sequence of a SECONDS-long pair of 9:16 sources A and B (T = SECONDS; 20 s each for a minute):
// layer 0 holds A from 0, B from T/3 and A's last two thirds at double speed from 2T/3; layer 1
// holds B's [T/2, 2T/3] from T/4, faded in and out over T/30 each; layer 0 fades in from black
// over T/60 and out to black over the last T/60. The WAV is the sound.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "export/export_encode.hpp"
#include "sequence_render/sequence_render.hpp"

using namespace marlow;
using export_route::PlacementItem;

namespace {

constexpr int CLIPS = 20;
double EVERY_S = 30;
double CLIP_S = 20;
double FIRST_S = 2;
double GAP_S = 2;

void lay_out(double seconds) {
  EVERY_S = seconds / CLIPS;
  CLIP_S = EVERY_S * 2 / 3;
  FIRST_S = EVERY_S / 15;
  GAP_S = EVERY_S / 15;
}

bool gap_after(int i) { return i == 4 || i == 9 || i == 14; }

std::vector<PlacementItem> plan() {
  std::vector<PlacementItem> items;
  for (int i = 0; i < CLIPS; ++i) {
    const double in = FIRST_S + EVERY_S * i;
    items.push_back(PlacementItem::clip(in, in + CLIP_S));
    if (gap_after(i)) items.push_back(PlacementItem::gap(GAP_S));
  }
  return items;
}

// ffmpeg's own way to the same file: trim/atrim per clip, black and silence made in the graph
// for the gaps, one concat, the renderer's encoder settings.
std::vector<std::string> cut_args(const std::string& source, const std::string& out) {
  std::string graph;
  std::string joined;
  int n = 0;
  for (int i = 0; i < CLIPS; ++i) {
    const double in = FIRST_S + EVERY_S * i;
    graph += fmt::format("[0:v]trim={}:{},setpts=PTS-STARTPTS[v{}];[0:a]atrim={}:{},asetpts=PTS-STARTPTS[a{}];", in,
                         in + CLIP_S, n, in, in + CLIP_S, n);
    joined += fmt::format("[v{}][a{}]", n, n);
    ++n;
    if (gap_after(i)) {
      graph +=
          fmt::format("color=black:s=1920x1080:r=30:d={}[v{}];aevalsrc=0|0:s=48000:d={}[a{}];", GAP_S, n, GAP_S, n);
      joined += fmt::format("[v{}][a{}]", n, n);
      ++n;
    }
  }
  graph += joined + fmt::format("concat=n={}:v=1:a=1[v][a]", n);
  return {"-nostdin", "-y",   "-v",       "error",     "-i",         source, "-filter_complex",
          graph,      "-map", "[v]",      "-map",      "[a]",        "-c:v", "libx264",
          "-crf",     "18",   "-pix_fmt", "yuv420p",   "-c:a",       "aac",  "-ar",
          "48000",    "-b:a", "256k",     "-movflags", "+faststart", out};
}

struct SequenceTimes {
  double t, third, fast_in, top_at, top_in, top_len, top_fade, edge;
  explicit SequenceTimes(double seconds)
      : t(seconds),
        third(seconds / 3),
        fast_in(seconds / 3),
        top_at(seconds / 4),
        top_in(seconds / 2),
        top_len(seconds / 6),
        top_fade(seconds / 30),
        edge(seconds / 60) {}
};

std::string sequence_plan(double seconds, const std::string& a, const std::string& b) {
  const SequenceTimes s(seconds);
  auto segment = [](const std::string& path, double in, double out, double at, double length, int layer) {
    return fmt::format(R"({{"path":{},"srcIn":{},"srcOut":{},"at":{},"length":{},"layer":{}}})",
                       core::Json(path).dump(), in, out, at, length, layer);
  };
  const std::string segments = segment(a, 0, s.third, 0, s.third, 0) + "," +
                               segment(b, 0, s.third, s.third, s.third, 0) + "," +
                               segment(a, s.fast_in, s.t, 2 * s.third, s.third, 0) + "," +
                               segment(b, s.top_in, s.top_in + s.top_len, s.top_at, s.top_len, 1);
  const std::string ramps =
      fmt::format("[0,0,1,0,{}],[0,1,0,{},{}],[1,0,1,{},{}],[1,1,0,{},{}]", s.edge, s.t - s.edge, s.t, s.top_at,
                  s.top_at + s.top_fade, s.top_at + s.top_len - s.top_fade, s.top_at + s.top_len);
  return fmt::format(R"({{"segments":[{}],"ramps":[{}],"duration":{},"aspect":"9:16"}})", segments, ramps, s.t);
}

// ffmpeg's way to the same picture: each piece trimmed, retimed (setpts) and covered onto the
// 1080 x 1920 canvas (scale, crop), layer 0 joined and faded through black, layer 1 faded in its
// alpha and laid over it; the renderer's encoder settings.
std::vector<std::string> sequence_args(double seconds, const std::string& a, const std::string& b,
                                       const std::string& wav, const std::string& out) {
  const SequenceTimes s(seconds);
  const std::string cover = "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,setsar=1";
  std::string graph;
  graph += fmt::format("[0:v]trim=0:{},setpts=PTS-STARTPTS,{}[p0];", s.third, cover);
  graph += fmt::format("[1:v]trim=0:{},setpts=PTS-STARTPTS,{}[p1];", s.third, cover);
  graph += fmt::format("[0:v]trim={}:{},setpts=(PTS-STARTPTS)/2,fps=30,{}[p2];", s.fast_in, s.t, cover);
  graph += fmt::format("[p0][p1][p2]concat=n=3:v=1:a=0,fade=t=in:st=0:d={},fade=t=out:st={}:d={}[base];", s.edge,
                       s.t - s.edge, s.edge);
  graph += fmt::format(
      "[1:v]trim={}:{},setpts=PTS-STARTPTS+{}/TB,{},format=yuva420p,fade=t=in:st={}:d={}:alpha=1,"
      "fade=t=out:st={}:d={}:alpha=1[top];",
      s.top_in, s.top_in + s.top_len, s.top_at, cover, s.top_at, s.top_fade, s.top_at + s.top_len - s.top_fade,
      s.top_fade);
  graph += "[base][top]overlay=eof_action=pass:format=auto,format=yuv420p[v]";
  return {"-nostdin",
          "-y",
          "-v",
          "error",
          "-i",
          a,
          "-i",
          b,
          "-i",
          wav,
          "-filter_complex",
          graph,
          "-map",
          "[v]",
          "-map",
          "2:a",
          "-t",
          fmt::format("{}", s.t),
          "-c:v",
          "libx264",
          "-crf",
          "18",
          "-pix_fmt",
          "yuv420p",
          "-c:a",
          "aac",
          "-ar",
          "48000",
          "-b:a",
          "256k",
          "-movflags",
          "+faststart",
          out};
}

int peak(char** argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) < 0) return 1;
  std::printf("%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: native_export_tool cut|cut-args SECONDS SOURCE WAV OUT | sequence|sequence-args SECONDS A B WAV "
               "OUT | m4a WAV OUT | peak -- PROGRAM...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "peak" && argc >= 4 && std::strcmp(argv[2], "--") == 0) return peak(argv + 3);
  if ((mode == "cut" || mode == "cut-args") && argc == 6) {
    const double seconds = std::atof(argv[2]);
    if (!(seconds > 0)) return usage();
    lay_out(seconds);
  }
  if (mode == "cut" && argc == 6) {
    const std::optional<std::string> wav =
        std::strcmp(argv[4], "-") == 0 ? std::nullopt : std::optional<std::string>(argv[4]);
    auto done = export_encode::mux_edl_plan(argv[3], plan(), wav, false, export_encode::Output{argv[5], true, true});
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "cut-args" && argc == 6) {
    for (const auto& a : cut_args(argv[3], argv[5])) std::printf("%s\n", a.c_str());
    return 0;
  }
  if ((mode == "sequence" || mode == "sequence-args") && argc == 7) {
    const double seconds = std::atof(argv[2]);
    if (!(seconds > 0)) return usage();
    if (mode == "sequence-args") {
      for (const auto& a : sequence_args(seconds, argv[3], argv[4], argv[5], argv[6])) std::printf("%s\n", a.c_str());
      return 0;
    }
    auto plan = sequence_render::read_plan(sequence_plan(seconds, argv[3], argv[4]));
    if (!plan) {
      std::fprintf(stderr, "%s\n", plan.error().c_str());
      return 1;
    }
    auto done = export_encode::mux_sequence_framed(*plan, argv[5], export_encode::Output{argv[6], true, true});
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "m4a" && argc == 4) {
    auto done = export_encode::encode_m4a(argv[2], export_encode::Output{argv[3], true, true});
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}
