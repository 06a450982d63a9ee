// stylegauge: the visual style of a reference video, answered after __TRIMHALL_GENOME__.
#include <exception>
#include <string>

#include "frame/frame.hpp"
#include "picture/held_memory.hpp"
#include "picture/text_reader.hpp"
#include "stylegauge/stylegauge.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  picture::limit_text_threads(argv);
  picture::hold_freed_memory();
  const frame::Frame frame(frame::STYLEGAUGE, argc, argv);
  // An exception thrown in run() becomes an error result here, so both kinds of failure leave
  // through the one frame.fail() call. That call must not return, because the outcome is
  // dereferenced right after it.
  auto outcome = [&]() -> core::Result<core::Json> {
    try {
      return stylegauge::run(frame, [] { return picture::tesseract_recognizer(picture::TextLevel::Fast); });
    } catch (const std::exception& e) {
      return core::err(std::string("stylegauge failed: ") + e.what());
    }
  }();
  if (!outcome) frame.fail(outcome.error());
  frame.emit(*outcome);
  return frame::EXIT_DONE;
}
