// camwatch: faces and mouth openness of one camera angle over a span, or with --presence the
// people in it, answered after __TRIMHALL_ACTIVITY__.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "camwatch/camwatch.hpp"
#include "camwatch/dense.hpp"
#include "camwatch/presence.hpp"
#include "frame/frame.hpp"
#include "picture/held_memory.hpp"

using namespace marlow;

namespace {

std::filesystem::path exe_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// The presence engines. One that cannot be loaded is said on standard error; every frame then goes
// unread and the run ends in the mode's detector failure.
camwatch::presence::DetectorsFactory presence_engines(const frame::Frame& frame) {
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
  const frame::Frame frame(frame::CAMWATCH, argc, argv);
  // The sampled mode's searches free and make again the same planes sample after sample.
  if (!frame.flag("presence") && !frame.flag("dense")) picture::hold_freed_memory(picture::Arenas::PerThread);
  // --dense wins over --presence when both are given.
  if (frame.flag("presence") && !frame.flag("dense")) {
    camwatch::presence::Outcome outcome;
    try {
      outcome = camwatch::presence::run_mode(frame, presence_engines(frame),
                                             std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
      outcome = {camwatch::presence::failure_answer(std::string("camwatch failed: ") + e.what()), frame::EXIT_FAILED};
    }
    frame.finish(outcome.answer, outcome.status);
  }
  // The landmark model is read where the first face needs it: media without faces never read it.
  // A model that turns out not to load fails the run once the frames are through. The frontal
  // detector every search uses is read (in milliseconds) before the run, so that a damaged file
  // fails it with its sentence at once.
  std::optional<picture::PendingLandmarkModel> model;
  auto ready = [&]() -> core::Status {
    if (auto frontal = picture::frontal_detector_ready(); !frontal) return frontal;
    model = picture::PendingLandmarkModel::on_first_use(exe_dir());
    return {};
  };
  auto outcome = [&]() -> core::Result<core::Json> {
    try {
      return camwatch::run(
          frame,
          [&]() -> core::Result<camwatch::FinderFactory> {
            if (auto ok = ready(); !ok) return core::err(ok.error());
            return camwatch::FinderFactory([model = *model] { return picture::dlib_landmark_finder(model); });
          },
          [&](const camwatch::Options& o) -> core::Result<core::Json> {
            if (auto ok = ready(); !ok) return core::err(ok.error());
            return camwatch::dense::run_dense(
                o,
                [model = *model]() -> std::unique_ptr<picture::FaceTracker> {
                  return picture::dlib_face_tracker(model);
                },
                frame);
          });
    } catch (const std::exception& e) {
      return core::err(std::string("camwatch failed: ") + e.what());
    }
  }();
  if (model)
    if (const auto* read = model->read_if_asked(); read && !*read) outcome = core::err(read->error());
  if (!outcome) frame.fail(outcome.error());
  frame.emit(*outcome);
  return frame::EXIT_DONE;
}
