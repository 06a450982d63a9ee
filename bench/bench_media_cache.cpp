// The cache's media work on one input, for bench/media_cache.sh to time beside ffmpeg:
//   media-cache-run peaks FILE COUNT            decode once into COUNT peaks per channel
//   media-cache-run sprites VIDEO SECONDS DIR [coarse]   one sprite pass into DIR
//   media-cache-run bake FILE CHAIN_JSON OUT.wav  one effect-chain bake, bounded as the cache's
//                                                bakes are; "@PATH" reads the chain from a file
// Prints one line: the answer's summary. Exit status 1 on failure.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cache/audio_bakes.hpp"
#include "cache/audio_cache.hpp"
#include "cache/timeline_sprites.hpp"
#include "core/file_io.hpp"
#include "dsp/chain.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "peaks" && argc == 4) {
    auto r = audio_cache::compute_peaks(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (!r) {
      std::fprintf(stderr, "peaks: %s\n", r.error().c_str());
      return 1;
    }
    std::printf("channels %u rate %u duration %.3f\n", r->channels, r->sample_rate, r->duration_s);
    return 0;
  }
  if (mode == "sprites" && (argc == 5 || argc == 6)) {
    const bool coarse = argc == 6 && std::string(argv[5]) == "coarse";
    auto r = timeline_sprites::run_pass("ffmpeg", argv[2], argv[4], coarse, std::strtod(argv[3], nullptr));
    if (!r) {
      std::fprintf(stderr, "sprites: %s\n", r.error().c_str());
      return 1;
    }
    std::size_t sheets = 0;
    for (const auto& t : r->files) sheets += t.size();
    std::printf("tiers %zu sheets %zu\n", r->tiers.size(), sheets);
    return 0;
  }
  if (mode == "bake" && argc == 5) {
    // A long chain does not fit one argument: "@PATH" names a file that holds it.
    std::string chain = argv[3];
    if (chain.starts_with("@")) {
      auto text = core::read_file(chain.substr(1));
      if (!text) {
        std::fprintf(stderr, "bake: %s: %s\n", chain.c_str() + 1, text.error().c_str());
        return 1;
      }
      chain = std::move(*text);
    }
    auto r = dsp::bake_chain_json_trimmed(argv[2], chain, argv[4], std::nullopt, std::nullopt,
                                          {audio_cache::BAKE_MAX_FRAMES, nullptr});
    if (!r) {
      std::fprintf(stderr, "bake: %s\n", r.error().c_str());
      return 1;
    }
    std::printf("baked\n");
    return 0;
  }
  std::fprintf(stderr,
               "usage: media-cache-run peaks FILE COUNT | sprites VIDEO SECONDS DIR [coarse] | bake FILE CHAIN OUT\n");
  return 2;
}
