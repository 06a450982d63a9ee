// camwatch's sampled mode on grabs of a chosen width, for camwatch.sh to time the grab the tool
// uses beside the 256-pixel thumbnail faces were once looked for on. Takes camwatch's span flags
// and "--grab-width N" (0 or absent: the tool's own grab); answers as camwatch does.
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "camwatch/camwatch.hpp"
#include "frame/frame.hpp"

using namespace marlow;

int main(int argc, char** argv) {
  const frame::Frame frame(frame::CAMWATCH, argc, argv);
  const auto o = camwatch::read_flags(frame);
  if (!o) frame.fail(o.error());
  picture::Fit grab = picture::Fit::longest(camwatch::DETECT_LONGEST);
  if (const auto w = frame.arg("grab-width")) {
    const auto px = frame::parse_c_number(*w);
    if (!px || !(*px >= 0 && *px <= 8192)) frame.fail("--grab-width must be a number of pixels from 0 to 8192");
    if (*px > 0) grab = picture::Fit::max_width(*px);
  }
  // The model as the staged tool finds it: <resources>/models beside the sidecar folder, given as
  // MARLOW_SIDECAR_DIR, else Debian's copy.
  const char* sidecar = std::getenv("MARLOW_SIDECAR_DIR");
  auto model = picture::load_landmark_model(sidecar ? std::filesystem::path(sidecar) : std::filesystem::path());
  if (!model) frame.fail(model.error());
  auto shared = *model;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto answer = camwatch::run_sampled(
      *o, [shared] { return picture::dlib_landmark_finder(shared); }, frame, std::min(cores, camwatch::GRABBERS), grab,
      cores);
  if (!answer) frame.fail(answer.error());
  frame.emit(*answer);
  return frame::EXIT_DONE;
}
