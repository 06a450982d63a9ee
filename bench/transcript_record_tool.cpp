// Builds and writes the transcript record of the spine document in the file named first, into
// the file named second, the way a finished transcription stores it (parse, keys sorted at every
// depth, compact text, written whole and renamed into place). Exits 1 when it could not.
#include <cstdio>
#include <string>

#include "core/atomic_write.hpp"
#include "core/file_io.hpp"
#include "analysis/editor_transcript.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: transcript-record-run DOC OUT\n");
    return 2;
  }
  auto doc = core::read_file(argv[1]);
  if (!doc) return std::fprintf(stderr, "%s\n", doc.error().c_str()), 1;
  auto built = editor_transcript::record_from_doc(*doc, "proj_1", "m1", 1'700'000'000'000);
  if (!built) return std::fprintf(stderr, "%s\n", built.error().c_str()), 1;
  auto wrote = core::atomic_write(argv[2], editor_transcript::record_text(built->record));
  if (!wrote) return std::fprintf(stderr, "%s\n", wrote.error().c_str()), 1;
  return 0;
}
