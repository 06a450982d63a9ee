// The one-shot commands native_export.sh times (not a bench of its own):
//   native_export_tool cut SECONDS SOURCE WAV OUT       the bench's cut through the native renderer
//                                                       (WAV "-": none)
//   native_export_tool cut-args SECONDS SOURCE WAV OUT  the same cut as ffmpeg's trim/concat arguments
//   native_export_tool m4a WAV OUT               a WAV as M4A through the native renderer
//   native_export_tool peak -- PROGRAM ARGS...   runs a program, prints its peak memory in KiB
// The cut of a SECONDS-long source: 20 clips, one every SECONDS/20 (30 s of a 10-minute source),
// each two thirds of that long, the first from a fifteenth of it on, with a black gap of a
// fifteenth after the 5th, 10th and 15th clip; the source's own sound under each clip.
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

#include "export/export_encode.hpp"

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
      graph += fmt::format("color=black:s=1920x1080:r=30:d={}[v{}];aevalsrc=0|0:s=48000:d={}[a{}];", GAP_S, n, GAP_S, n);
      joined += fmt::format("[v{}][a{}]", n, n);
      ++n;
    }
  }
  graph += joined + fmt::format("concat=n={}:v=1:a=1[v][a]", n);
  return {"-nostdin", "-y", "-v", "error", "-i", source, "-filter_complex", graph, "-map", "[v]", "-map", "[a]",
          "-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "48000", "-b:a", "256k",
          "-movflags", "+faststart", out};
}

int peak(char** argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage{};
  if (::wait4(pid, &status, 0, &usage) < 0) return 1;
  std::printf("%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int usage() {
  std::fprintf(stderr, "usage: native_export_tool cut|cut-args SECONDS SOURCE WAV OUT | m4a WAV OUT | peak -- PROGRAM...\n");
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
    const std::optional<std::string> wav = std::strcmp(argv[4], "-") == 0 ? std::nullopt : std::optional<std::string>(argv[4]);
    auto done = export_encode::mux_edl_plan(argv[3], plan(), wav, false,
                                            export_encode::Output{argv[5], true, true});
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
