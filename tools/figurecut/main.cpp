// figurecut: the people of a video as a matte or a cut-out movie, answered after
// __TRIMHALL_MATTE__.
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "figurecut/figurecut.hpp"
#include "frame/frame.hpp"
#include "picture/person_segmenter.hpp"

using namespace marlow;

namespace {

// The movie being written, for the signal handler: a stopped run must not leave it behind.
char TEMP_PATH[4096];
volatile std::sig_atomic_t TEMP_SET = 0;

extern "C" void on_stop(int sig) {
  if (TEMP_SET) ::unlink(TEMP_PATH);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void track_temp(const std::string& path) {
  TEMP_SET = 0;
  if (path.empty() || path.size() >= sizeof TEMP_PATH) return;
  std::memcpy(TEMP_PATH, path.c_str(), path.size() + 1);
  TEMP_SET = 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) std::signal(sig, on_stop);
  const frame::Frame frame(frame::FIGURECUT, argc, argv);
  figurecut::Outcome outcome;
  try {
    outcome = figurecut::run(
        frame,
        []() -> core::Result<std::unique_ptr<picture::PersonSegmenter>> {
          std::error_code ec;
          const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
          auto model = picture::load_segmentation_model(ec ? std::filesystem::path() : exe.parent_path());
          if (!model) return core::err(model.error());
          return picture::onnx_person_segmenter(*model);
        },
        track_temp);
  } catch (const std::exception& e) {
    if (TEMP_SET) ::unlink(TEMP_PATH);
    frame.fail(std::string("figurecut failed: ") + e.what());
  }
  frame.finish(outcome.answer, outcome.status);
}
