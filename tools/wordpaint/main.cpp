// wordpaint: one centred word as a transparent PNG, answered as text after __TRIMHALL_WORDPAINT__.
#include "frame/frame.hpp"
#include "wordpaint/wordpaint.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  const frame::Frame frame(frame::WORDPAINT, argc, argv);
  wordpaint::run(frame);
  return frame::EXIT_DONE;
}
