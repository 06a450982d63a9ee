// storyscan: windows of a conversation read by the language model (--plan), or the model's
// warm-up (--warmup).
#include <exception>
#include <string>

#include "frame/frame.hpp"
#include "llm/llm_backend.hpp"
#include "storyscan/storyscan.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  const frame::Frame frame(frame::STORYSCAN, argc, argv);
  try {
    llm::LocalServerBackend backend(llm::config_from_environment());
    storyscan::run(frame, backend);
  } catch (const std::exception& e) {
    frame.fail(std::string("storyscan failed: ") + e.what());
  }
}
