// The audio perception of one file, as the analyzer computes it, for perception.sh: prints the
// sizes of the result (frames, onsets, highlights) and exits 0, or the decoder's sentence and 1.
#include <cstdio>

#include "analysis/perception.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: perception-probe <media file>\n");
    return 2;
  }
  auto p = marlow::perception::audio_perception(argv[1]);
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().c_str());
    return 1;
  }
  std::printf("frames %zu onsets %zu highlights %zu duration %.3f\n", p->energy.size(), p->onsets.size(),
              p->highlights.size(), p->duration_s);
  return 0;
}
