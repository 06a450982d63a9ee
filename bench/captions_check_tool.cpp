// Checks a captions document and writes its stored bytes, as a put does between the page's
// answer and the atomic write: read, parse, check, compact sorted form. For captions_document.sh.
//
//   captions-check-run <document.json> <out>
#include <cstdio>
#include <fstream>

#include "core/file_io.hpp"
#include "core/json.hpp"
#include "documents/editor_captions.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: captions-check-run <document.json> <out>\n");
    return 2;
  }
  auto text = marlow::core::read_file(argv[1]);
  if (!text) return 1;
  auto doc = marlow::core::parse_json(*text);
  if (!doc) return 1;
  const auto& project = (*doc)["project_id"].get_ref<const std::string&>();
  const auto& media = (*doc)["media_id"].get_ref<const std::string&>();
  auto bytes = marlow::editor_captions::checked_bytes(*doc, project, media);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().c_str());
    return 1;
  }
  std::ofstream(argv[2], std::ios::binary) << *bytes;
  return 0;
}
