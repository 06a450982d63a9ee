// sonoprobe: the sound facts of one media file, answered after __TRIMHALL_SONOPROBE__.
#include <exception>
#include <memory>
#include <string>

#include "frame/frame.hpp"
#include "sound/feature_classifier.hpp"
#include "sonoprobe/sonoprobe.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  const frame::Frame frame(frame::SONOPROBE, argc, argv);
  auto outcome = [&]() -> core::Result<core::Json> {
    try {
      return sonoprobe::run(frame, [] { return std::make_unique<sound::FeatureClassifier>(); });
    } catch (const std::exception& e) {
      // Unwinding has already stopped and reaped the children.
      return core::err(std::string("sonoprobe failed: ") + e.what());
    }
  }();
  if (!outcome) frame.fail(outcome.error());
  frame.emit(*outcome);
  return frame::EXIT_DONE;
}
