// camwatch: faces and mouth openness of one camera angle over a span, answered after
// __TRIMHALL_ACTIVITY__.
#include <exception>
#include <filesystem>
#include <string>

#include "camwatch/camwatch.hpp"
#include "camwatch/dense.hpp"
#include "frame/frame.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  const tool_frame::Frame frame(tool_frame::CAMWATCH, argc, argv);
  auto outcome = [&]() -> core::Result<core::Json> {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto exe_dir = ec ? std::filesystem::path() : exe.parent_path();
    try {
      return camwatch::run(
          frame,
          [&]() -> core::Result<camwatch::FinderFactory> {
            auto model = picture::load_landmark_model(exe_dir);
            if (!model) return core::err(model.error());
            auto shared = *model;
            return camwatch::FinderFactory([shared] { return picture::dlib_landmark_finder(shared); });
          },
          [&](const camwatch::Options& o) -> core::Result<core::Json> {
            auto model = picture::load_landmark_model(exe_dir);
            if (!model) return core::err(model.error());
            auto shared = *model;
            return camwatch::dense::run_dense(o, [shared] { return picture::dlib_face_tracker(shared); }, frame);
          });
    } catch (const std::exception& e) {
      return core::err(std::string("camwatch failed: ") + e.what());
    }
  }();
  if (!outcome) frame.fail(outcome.error());
  frame.emit(*outcome);
  return tool_frame::EXIT_DONE;
}
