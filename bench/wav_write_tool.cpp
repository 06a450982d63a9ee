// The effect chain's WAV writer alone, as wav_write.sh times it: MINUTES of a 48 kHz stereo tone
// written into OUT as 16-bit PCM, 8192 frames a block as a bake writes them, then flushed.
//   wav-write-run OUT MINUTES
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dsp/buffer.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: wav-write-run OUT MINUTES\n");
    return 2;
  }
  constexpr std::uint32_t RATE = 48000;
  constexpr std::size_t BLOCK = 8192;
  const std::uint64_t frames = std::strtoull(argv[2], nullptr, 10) * 60 * RATE;
  // One second of tone, repeated: the samples' values cost the same whatever they are.
  std::vector<float> left(RATE + BLOCK), right(RATE + BLOCK);
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i % RATE) / RATE);
    right[i] = 0.4f * std::sin(2.0f * 3.14159265f * 660.0f * static_cast<float>(i % RATE) / RATE);
  }
  dsp::buffer::WavWriter out;
  if (auto ok = out.open(argv[1], RATE); !ok) {
    std::fprintf(stderr, "wav-write-run: %s\n", ok.error().c_str());
    return 1;
  }
  for (std::uint64_t at = 0; at < frames; at += BLOCK) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, frames - at));
    const std::size_t from = static_cast<std::size_t>(at % RATE);
    if (auto ok = out.write(left.data() + from, right.data() + from, n); !ok) {
      std::fprintf(stderr, "wav-write-run: %s\n", ok.error().c_str());
      return 1;
    }
  }
  if (auto ok = out.finish(); !ok) {
    std::fprintf(stderr, "wav-write-run: %s\n", ok.error().c_str());
    return 1;
  }
  return 0;
}
