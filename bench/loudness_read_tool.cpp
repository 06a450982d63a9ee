// sonoprobe's loudness pass alone, as loudness_read.sh times it beside the ffmpeg meter child the
// tool ran before: the file read in process and measured by libebur128, the "loudness" object
// printed on one line.
//   loudness-read-run FILE
#include <cstdio>
#include <string>

#include "sonoprobe/loudness.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: loudness-read-run FILE\n");
    return 2;
  }
  sonoprobe::LoudnessPass pass(argv[1]);
  const core::Json loudness = pass.wait();
  std::printf("%s\n", loudness.dump().c_str());
  return loudness["integrated_lufs"].is_number() ? 0 : 1;
}
