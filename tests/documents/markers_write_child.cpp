// Test helper: puts captions documents through the store in an endless loop until killed.
// Writes one byte to the given descriptor after its first document. Every version holds n words
// whose start_ms all equal n, so a reader can tell a whole version from a mix.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/wall_clock.hpp"
#include "documents/editor_captions.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: markers_write_child <data folder> <ready fd>\n");
    return 2;
  }
  using marlow::core::Json;
  const std::filesystem::path data = argv[1];
  const int ready = std::atoi(argv[2]);
  for (std::uint64_t seq = 0;; ++seq) {
    const std::size_t n = (seq * 7919) % 40'000 + 1;
    Json words = Json::array();
    for (std::size_t i = 0; i < n; ++i)
      words.push_back({{"id", "w" + std::to_string(i)}, {"text", "word"}, {"start_ms", n}, {"end_ms", n}});
    Json doc = {{"schema", 1},
                {"kind", "captions"},
                {"project_id", "proj-1"},
                {"media_id", "media_A"},
                {"source_sha256", nullptr},
                {"style", {{"preset", "pop"}, {"size", "s"}}},
                {"words", std::move(words)}};
    auto written = marlow::documents::write_doc(marlow::editor_captions::kind(), data, "proj-1", "media_A", doc,
                                                marlow::core::now_ms());
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
    if (seq == 0 && (::write(ready, "r", 1) != 1 || ::close(ready) != 0)) return 1;
  }
}
