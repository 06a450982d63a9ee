// The one-shot commands native_export.sh times (not a bench of its own):
//   native_export_tool cut SOURCE WAV OUT        the bench's cut through the native renderer (WAV "-": none)
//   native_export_tool cut-args SOURCE WAV OUT   the same cut as ffmpeg's trim/concat arguments
//   native_export_tool m4a WAV OUT               a WAV as M4A through the native renderer
//   native_export_tool peak -- PROGRAM ARGS...   runs a program, prints its peak memory in KiB
// The cut: 20 clips of 20 s, one every 30 s of the source from 2 s on, with a 2 s black gap
// after the 5th, 10th and 15th clip; the source's own sound under each clip.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "export/export_encode.hpp"

using namespace marlow;
using export_route::PlacementItem;

namespace {

constexpr int CLIPS = 20;
constexpr double CLIP_S = 20;
constexpr double EVERY_S = 30;
constexpr double FIRST_S = 2;
constexpr double GAP_S = 2;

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
  std::fprintf(stderr, "usage: native_export_tool cut|cut-args SOURCE WAV OUT | m4a WAV OUT | peak -- PROGRAM...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "peak" && argc >= 4 && std::strcmp(argv[2], "--") == 0) return peak(argv + 3);
  if (mode == "cut" && argc == 5) {
    const std::optional<std::string> wav = std::strcmp(argv[3], "-") == 0 ? std::nullopt : std::optional<std::string>(argv[3]);
    auto done = export_encode::mux_edl_plan(argv[2], plan(), wav, false,
                                            export_encode::Output{argv[4], true, true});
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "cut-args" && argc == 5) {
    for (const auto& a : cut_args(argv[2], argv[4])) std::printf("%s\n", a.c_str());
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
