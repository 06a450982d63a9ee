// titlepaint: caption images, answered as text after __TRIMHALL_CAPTION__.
#include "frame/frame.hpp"
#include "titlepaint/titlepaint.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  const frame::Frame frame(frame::TITLEPAINT, argc, argv);
  const auto outcome = titlepaint::run(frame);
  if (!outcome.answer) frame.fail(outcome.error);
  frame.emit_text(*outcome.answer);
  return frame::EXIT_DONE;
}
