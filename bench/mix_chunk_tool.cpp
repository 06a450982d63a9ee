// The Studio page's mix written as the page sends it: base64 pieces of 6 MiB through the chunk
// writer, the first one writing the file and every later one appending (mix_chunk.sh).
//   mix-chunk-run <folder> <token> <piece.b64>...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "studio/mix_chunk.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: mix-chunk-run <folder> <token> <piece.b64>...\n");
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string b64((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "mix-chunk-run: cannot read %s\n", argv[i]);
      return 1;
    }
    auto wrote = marlow::mix_chunk::write_audio_chunk_in(argv[1], argv[2], b64, i > 3);
    if (!wrote) {
      std::fprintf(stderr, "mix-chunk-run: %s\n", wrote.error().c_str());
      return 1;
    }
  }
  return 0;
}
