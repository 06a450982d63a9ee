// pixelprobe: picture facts per frame, answered after __TRIMHALL_PIXELPROBE__.
#include <exception>
#include <string>

#include "frame/frame.hpp"
#include "picture/held_memory.hpp"
#include "picture/text_reader.hpp"
#include "pixelprobe/pixelprobe.hpp"

using namespace marlow;

// Runs one probe and reports through the frame: a returned error and a thrown std::exception both
// end in frame.fail, a finished JSON answer goes to frame.emit.
int main(int argc, char** argv) {
  picture::limit_text_threads(argv);
  picture::hold_freed_memory();
  const frame::Frame frame(frame::PIXELPROBE, argc, argv);
  auto outcome = [&]() -> core::Result<core::Json> {
    try {
      return pixelprobe::run(frame, pixelprobe::real_engines, pixelprobe::reader_count(),
                             pixelprobe::DETECTING_GRABBERS, pixelprobe::DETECTING_HELD_BYTES,
                             pixelprobe::DETECTING_DECODER_THREADS);
    } catch (const std::exception& e) {
      return core::err(std::string("pixelprobe failed: ") + e.what());
    }
  }();
  // This relies on fail not returning: the next line dereferences outcome, which holds no value
  // after an error.
  if (!outcome) frame.fail(outcome.error());
  frame.emit(*outcome);
  return frame::EXIT_DONE;
}
