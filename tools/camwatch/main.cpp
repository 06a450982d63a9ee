// camwatch: faces and mouth openness of one camera angle over a span, answered after
// __TRIMHALL_ACTIVITY__.
#include <exception>
#include <filesystem>
#include <string>

#include "camwatch/camwatch.hpp"
#include "frame/frame.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  const tool_frame::Frame frame(tool_frame::CAMWATCH, argc, argv);
  auto outcome = [&]() -> core::Result<core::Json> {
    try {
      return camwatch::run(frame, []() -> core::Result<camwatch::FinderFactory> {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        auto model = picture::load_landmark_model(ec ? std::filesystem::path() : exe.parent_path());
        if (!model) return core::err(model.error());
        auto shared = *model;
        return camwatch::FinderFactory([shared] { return picture::dlib_landmark_finder(shared); });
      });
    } catch (const std::exception& e) {
      return core::err(std::string("camwatch failed: ") + e.what());
    }
  }();
  if (!outcome) frame.fail(outcome.error());
  frame.emit(*outcome);
  return tool_frame::EXIT_DONE;
}
