// prosody: reactions and half-second energy of a sound file, answered after __TRIMHALL_PROSODY__.
#include <exception>
#include <string>

#include "frame/frame.hpp"
#include "prosody/prosody.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  const frame::Frame frame(frame::PROSODY, argc, argv);
  auto outcome = [&]() -> core::Result<core::Json> {
    try {
      return prosody::run(frame);
    } catch (const std::exception& e) {
      return core::err(std::string("prosody failed: ") + e.what());
    }
  }();
  if (!outcome) frame.fail(outcome.error());
  frame.emit(*outcome);
  return frame::EXIT_DONE;
}
