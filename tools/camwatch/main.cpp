// camwatch: faces and mouth openness of one camera angle over a span, or with --presence the
// people in it, answered after __TRIMHALL_ACTIVITY__.
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "camwatch/camwatch.hpp"
#include "camwatch/dense.hpp"
#include "camwatch/presence.hpp"
#include "frame/frame.hpp"

using namespace marlow;

namespace {

std::filesystem::path exe_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// The presence engines. One that cannot be loaded is said on standard error; every frame then goes
// unread and the run ends in the mode's detector failure.
camwatch::presence::DetectorsFactory presence_engines(const tool_frame::Frame& frame) {
  auto model = picture::load_segmentation_model(exe_dir());
  if (!model) frame.note(model.error());
  if (auto probe = picture::haar_upper_body_detector(); !probe) frame.note(probe.error());
  if (auto probe = picture::person_evidence(); !probe) frame.note(probe.error());
  std::shared_ptr<const picture::SegmentationModel> shared = model ? *model : nullptr;
  return [shared] {
    auto bodies = picture::haar_upper_body_detector();
    auto evidence = picture::person_evidence();
    return camwatch::presence::detectors_of(shared ? picture::onnx_person_segmenter(shared) : nullptr,
                                            bodies ? std::move(bodies.value()) : nullptr,
                                            evidence ? std::move(evidence.value()) : nullptr);
  };
}

}  // namespace

int main(int argc, char** argv) {
  const tool_frame::Frame frame(tool_frame::CAMWATCH, argc, argv);
  // --dense wins over --presence when both are given.
  if (frame.flag("presence") && !frame.flag("dense")) {
    camwatch::presence::Outcome outcome;
    try {
      outcome = camwatch::presence::run_mode(frame, presence_engines(frame), std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
      outcome = {camwatch::presence::failure_answer(std::string("camwatch failed: ") + e.what()), tool_frame::EXIT_FAILED};
    }
    frame.finish(outcome.answer, outcome.status);
  }
  auto outcome = [&]() -> core::Result<core::Json> {
    const auto dir = exe_dir();
    try {
      return camwatch::run(
          frame,
          [&]() -> core::Result<camwatch::FinderFactory> {
            auto model = picture::load_landmark_model(dir);
            if (!model) return core::err(model.error());
            auto shared = *model;
            return camwatch::FinderFactory([shared] { return picture::dlib_landmark_finder(shared); });
          },
          [&](const camwatch::Options& o) -> core::Result<core::Json> {
            auto model = picture::load_landmark_model(dir);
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
