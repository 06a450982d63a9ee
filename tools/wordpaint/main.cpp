// wordpaint: one centred word as a transparent PNG, answered as text after __TRIMHALL_WORDPAINT__.
#include "frame/frame.hpp"
#include "wordpaint/wordpaint.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  const tool_frame::Frame frame(tool_frame::WORDPAINT, argc, argv);
  wordpaint::run(frame);
  return tool_frame::EXIT_DONE;
}
