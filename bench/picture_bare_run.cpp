// A picture tool's own run with engines that find nothing, for the picture benches to tell the
// detectors' share of a run from the rest (decoding, conversions, the run's plumbing and its
// writing): picture-bare-run TOOL [the tool's flags], TOOL one of camwatch (sampled or --dense),
// figurecut, pixelprobe, stylegauge. Answers as the tool does.
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "camwatch/camwatch.hpp"
#include "camwatch/dense.hpp"
#include "figurecut/figurecut.hpp"
#include "frame/frame.hpp"
#include "pixelprobe/pixelprobe.hpp"
#include "stylegauge/stylegauge.hpp"

using namespace marlow;

namespace {

// Runs one picture tool through its usual entry point with stub detectors in place of real ones.
// Each stub ignores its input and answers at once with an empty result, so decoding and output
// still run but detection costs next to nothing. main takes the tool's name off the arguments,
// builds the tool's Frame from the rest, and passes the run a factory that makes the stub.
struct NoBoxes final : picture::FaceFinder {
  std::vector<picture::FaceBox> find(const picture::Image&) override { return {}; }
  std::string engine() const override { return "none"; }
};
struct NoMarks final : picture::LandmarkFinder {
  std::vector<picture::FaceMarks> find(const picture::Image&) override { return {}; }
  std::string engine() const override { return "none"; }
};
struct NoTracks final : picture::FaceTracker {
  std::vector<picture::TrackedFace> track(const picture::Image&,
                                          const std::optional<std::vector<picture::FrameBox>>&) override {
    return {};
  }
};
struct NoText final : picture::TextRecognizer {
  std::vector<picture::TextLine> read(const picture::Image&) override { return {}; }
  std::string engine() const override { return "none"; }
};
struct NoPeople final : picture::PersonSegmenter {
  // No person is reported as nullopt, not as a blank mask, so no mask is allocated here.
  std::optional<picture::Mask> segment(const picture::Image&) override { return std::nullopt; }
};

int usage() {
  std::fputs("picture-bare-run camwatch|figurecut|pixelprobe|stylegauge [the tool's flags]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Copied before the shift below overwrites argv[1].
  const std::string tool = argv[1];
  // Drops the tool name but keeps the program name in front: "prog camwatch --dense" with argc 3
  // becomes "prog --dense" with argc 2, the layout Frame is given.
  argv[1] = argv[0];
  --argc;
  ++argv;
  if (tool == "camwatch") {
    // hardware_concurrency may return 0 when the count is unknown, so at least one core is
    // assumed.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const frame::Frame frame(frame::CAMWATCH, argc, argv);
    const auto o = camwatch::read_flags(frame);
    // The lines below dereference o, so this relies on fail ending the process.
    if (!o) frame.fail(o.error());
    // The dense run takes a face tracker, the sampled one a landmark finder. Sampled grabbers are
    // capped at GRABBERS, while the last argument gets the full core count.
    auto answer = frame.flag("dense")
                      ? camwatch::dense::run_dense(
                            *o, [] { return std::make_unique<NoTracks>(); }, frame)
                      : camwatch::run_sampled(
                            *o, [] { return std::make_unique<NoMarks>(); }, frame, std::min(cores, camwatch::GRABBERS),
                            picture::Fit::longest(camwatch::DETECT_LONGEST), cores);
    if (!answer) frame.fail(answer.error());
    frame.emit(*answer);
    return frame::EXIT_DONE;
  }
  if (tool == "figurecut") {
    const frame::Frame frame(frame::FIGURECUT, argc, argv);
    auto outcome = figurecut::run(
        frame,
        []() -> core::Result<std::unique_ptr<picture::PersonSegmenter>> {
          // Converted to the base pointer explicitly, since the Result is declared over
          // PersonSegmenter.
          return std::unique_ptr<picture::PersonSegmenter>(std::make_unique<NoPeople>());
        },
        [](const std::string&) {});
    // The outcome carries its own status, so there is no separate fail branch as in the other
    // tools.
    frame.finish(outcome.answer, outcome.status);
  }
  if (tool == "pixelprobe") {
    const frame::Frame frame(frame::PIXELPROBE, argc, argv);
    auto answer = pixelprobe::run(frame, []() -> core::Result<pixelprobe::Engines> {
      return pixelprobe::Engines{std::make_unique<NoText>(), std::make_unique<NoBoxes>()};
    });
    if (!answer) frame.fail(answer.error());
    frame.emit(*answer);
    return frame::EXIT_DONE;
  }
  if (tool == "stylegauge") {
    const frame::Frame frame(frame::STYLEGAUGE, argc, argv);
    auto answer = stylegauge::run(frame, []() -> core::Result<std::unique_ptr<picture::TextRecognizer>> {
      return std::unique_ptr<picture::TextRecognizer>(std::make_unique<NoText>());
    });
    if (!answer) frame.fail(answer.error());
    frame.emit(*answer);
    return frame::EXIT_DONE;
  }
  // An unknown tool name ends with the same usage text and status 2 as a missing one.
  return usage();
}
