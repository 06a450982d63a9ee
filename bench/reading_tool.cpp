// What the reading scripts time. "save DOC OUT": reads the reading document in DOC and saves it to
// OUT the way a reading stores each step (the stored file's "bound" carried over, keys in byte
// order at every depth, compact, written whole and renamed into place). Exits 1 when it could not.
#include <cstdio>
#include <string>
#include <string_view>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "readings/editor_reading.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "save") {
    std::fprintf(stderr, "usage: reading-run save DOC OUT\n");
    return 2;
  }
  auto text = core::read_file(argv[2]);
  if (!text) return std::fprintf(stderr, "%s\n", text.error().c_str()), 1;
  auto doc = core::parse_json(*text);
  if (!doc) return std::fprintf(stderr, "%s\n", doc.error().c_str()), 1;
  auto saved = readings::save_reading(argv[3], std::move(*doc));
  if (!saved) return std::fprintf(stderr, "%s\n", saved.error().c_str()), 1;
  return 0;
}
