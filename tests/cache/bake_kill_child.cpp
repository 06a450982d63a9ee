// Replaces one key's bake over and over, alternately with a page-rendered sound and a native
// render, until it is killed. The bake tests kill it at random moments and read what is left.
#include <cstdio>
#include <string>

#include "cache/audio_bakes.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bake_kill_child ROOT KEY SOURCE CHAIN\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::string key = argv[2];
  const std::filesystem::path target = audio_cache::bake_dir(root, key) / "baked.wav";
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    if (!audio_cache::put_baked_in(root, key, "OLD SOUND FROM THE PAGE")) return 1;
    if (!audio_cache::bake_to(argv[3], argv[4], target, std::nullopt, std::nullopt)) return 1;
  }
}
