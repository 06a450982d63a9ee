// momentpick: clips of a conversation picked by the language model, answered after __TRIMHALL_SELECT__.
#include <exception>
#include <string>

#include "frame/frame.hpp"
#include "llm/llm_backend.hpp"
#include "momentpick/momentpick.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  const frame::Frame frame(frame::MOMENTPICK, argc, argv);
  try {
    llm::LocalServerBackend backend(llm::config_from_environment());
    momentpick::run(frame, backend);
  } catch (const std::exception& e) {
    frame.fail(std::string("momentpick failed: ") + e.what());
  }
}
