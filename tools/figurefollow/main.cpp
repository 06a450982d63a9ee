// figurefollow: reframing keyframes that follow the speaking subject over a span, answered after
// __TRIMHALL_TRACK__.
#include <exception>
#include <filesystem>
#include <string>

#include "figurefollow/figurefollow.hpp"
#include "frame/frame.hpp"
#include "frame/media_input.hpp"

using namespace marlow;

// The work runs inside one lambda, so bad flags, a refused input, a model that does not load and a
// failed run all come back as an error to a single place. Flags are read first, then the input is
// checked, the landmark model loaded and both lookers handed to the run, whose JSON becomes the
// answer.
int main(int argc, char** argv) {
  const frame::Frame frame(frame::FIGUREFOLLOW, argc, argv);
  auto outcome = [&]() -> core::Result<core::Json> {
    const auto o = figurefollow::read_flags(frame);
    if (!o) return core::err(o.error());
    // A place that holds no media is refused before the landmark model is loaded (seconds).
    if (auto why = frame::media_input_refusal(o->in)) return core::err(*why);
    try {
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      // The directory of the running executable is passed, not the working directory; if the link
      // cannot be read, an empty path goes in instead.
      auto model = picture::load_landmark_model(ec ? std::filesystem::path() : exe.parent_path());
      if (!model) return core::err(model.error());
      figurefollow::Lookers lookers{picture::dlib_landmark_finder(*model),
                                    [](const picture::Image& img) -> std::optional<picture::FramePoint> {
                                      const auto map = picture::spectral_saliency(img);
                                      return map ? picture::saliency_centroid(*map) : std::nullopt;
                                    }};
      return figurefollow::run(*o, lookers, frame);
    } catch (const std::exception& e) {
      return core::err(std::string("figurefollow failed: ") + e.what());
    }
  }();
  // fail ends the process, so the dereference below is reached only with a value.
  if (!outcome) frame.fail(outcome.error());
  frame.emit(*outcome);
  return frame::EXIT_DONE;
}
