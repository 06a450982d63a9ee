// camwatch, sampled mode: one still frame every step across a span of one camera angle, and on
// each the faces, the size of the tallest and how open its mouth is. Frames are grabbed on a small
// pool of workers and searched on threads of their own beside the grabbing; every requested time
// is answered exactly once, and the answer lists them in time order. The dense mode is camwatch/dense, the presence
// mode camwatch/presence.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "frame/frame.hpp"
#include "picture/landmarks.hpp"
#include "picture/video_source.hpp"

namespace marlow::camwatch {

inline constexpr std::string_view USAGE = "usage: --in --start-ms --end-ms";
inline constexpr std::string_view BAD_RATE = "--hz must be a positive number";
inline constexpr std::string_view NO_PICTURE = "the file has no picture";
inline constexpr std::string_view NOTHING_DECODED = "no frame of the file could be decoded";
inline constexpr std::string_view DENSE_UNAVAILABLE = "--dense is not available in this build";

inline constexpr std::int64_t STEP_MIN_MS = 60;
// The answer describes frames 256 pixels wide, as thumbnails of the angle. Its sizes and places
// are fractions of the frame, so faces are looked for on a larger grab: the face detector's
// window is 80 pixels, and a 256-pixel thumbnail (searched at twice its size) hides every face
// under about a fifth of the frame height. Grabs no longer than this on their longest side are
// searched at twice their size (picture/face_finder), so faces down to about an eighth of the
// frame's shorter side are found in a landscape or a portrait frame alike.
inline constexpr double THUMB_WIDTH = 256;
inline constexpr double DETECT_LONGEST = 600;
// A span is cut to the media's length, and at most this many samples are taken of it (over five
// hours at the default rate): an end time far past the file must not plan billions of frames.
inline constexpr std::size_t SAMPLES_MAX = 80'000;
inline constexpr unsigned WORKERS_MAX = 4;
// The face searches of the sampled frames run on threads of their own beside the decoding, with
// about this many frames per searcher waiting for them (in whole runs, below).
inline constexpr unsigned SEARCHERS_MAX = 16;
inline constexpr std::size_t SEARCH_AHEAD = 2;
// The samples are searched in runs of this many (one second at the default rate), one run by one
// searcher in time order. The first of a run gets the whole search (faces down to about an eighth
// of the frame). A sample after one with faces follows them: each is looked for only around where
// it was (picture::LandmarkFinder::follow), a small part of the frame, and the sample gets the whole
// search where one of them is not found there. Any other sample is first looked at the grab's own
// size, which finds faces from about a quarter of the frame for a quarter of the work, and gets the
// whole search only where that look finds a face. So a face that moves, turns away or leaves is
// answered at once; a face that comes into view beside faces already followed, or a small one
// after a sample without faces, is found at the next run's first sample, at most SEARCH_RUN - 1
// samples late. On a talking head three searches in four are the following, on frames without
// faces the cheap look.
inline constexpr std::size_t SEARCH_RUN = 4;
// The tool's grabbers: two, each decoding on its own thread. A decoder's frame threads cost more
// CPU than they save wall time here: the grabs leave most frames undecoded and the searches keep
// the other cores busy, and every seek to a key frame made each of a threaded decoder's per-thread
// contexts free and make again (zeroed) its tables and frame pools. On a minute of 1080p talking
// head two decoders of one thread each used about a quarter less CPU and 100 MiB less memory than
// two of a thread per core, for no longer a run under load; three or four such grabbers used 3-15 %
// more CPU than two.
inline constexpr unsigned GRABBERS = 2;
inline constexpr int GRABBER_THREADS = 1;

// A decimal integer: optional "+" or "-", digits only, fitting 64 bits.
std::optional<std::int64_t> parse_ms(std::string_view text);
double r4(double x);
// A requested time as answers report it: minus the offset, held within 64 bits.
std::int64_t shifted_ms(std::int64_t t_ms, std::int64_t offset_ms);

struct Options {
  std::string in;
  std::int64_t start = 0, end = 0;
  double hz = 4;
  std::int64_t offset = 0;
};
// The usage rule first (in every mode), then the rate and the offset. With `any_rate` the rate is
// kept as read (the presence mode makes its own floor of it) instead of refusing one that is not
// positive and finite.
core::Result<Options> read_flags(const frame::Frame& frame, bool any_rate = false);

std::int64_t step_ms(double hz);
// The first time of the grid start, start + step, ... at or after `floor` (start itself when it
// is); saturates at the largest time rather than overflow.
std::int64_t first_on_grid(std::int64_t start, std::int64_t step, std::int64_t floor);
// start, start + step, ... while at or before end, at most `cap` of them; never overflows.
std::vector<std::int64_t> sample_times(std::int64_t start, std::int64_t end, std::int64_t step,
                                       std::size_t cap = SAMPLES_MAX);

struct Sample {
  double openness = 0;
  int face = 0;
  int faces = 0;
  double fsize = 0;
  bool decoded = false;
};
// The tallest face (the first of equals) of a frame `frame_height` pixels high: its height as a
// fraction of the frame, and the spread of its inner-lip points over its own height.
Sample measure(const std::vector<picture::FaceMarks>& faces, int frame_height);

// The answered samples, under one lock, with the progress they make.
class Board {
 public:
  Board(std::size_t planned, std::function<void(const core::Json&)> progress)
      : n_(planned), progress_(std::move(progress)) {}
  void answer(std::int64_t t_ms, const Sample& s);
  std::size_t answered() const;
  std::size_t decoded() const;
  core::Json answer_json(std::int64_t offset) const;

 private:
  mutable std::mutex lock_;
  std::size_t n_;
  std::function<void(const core::Json&)> progress_;
  std::map<std::int64_t, Sample> store_;
  std::size_t done_ = 0, decoded_ = 0;
  int face_frames_ = 0;
  long last_pct_ = -1;
};

using FinderFactory = std::function<std::unique_ptr<picture::LandmarkFinder>()>;
// Samples every time: up to `workers` threads grab the frames, each with its own grabber over a
// contiguous share of the times (whole runs of SEARCH_RUN), and `searchers` threads (as many as
// workers when 0) find the faces on them, a run at a time, each with its own finder, by the
// SEARCH_RUN rule: the answers do not depend on the number of threads or the order the searches
// finish in. Grabs are of the size `grab` gives (the tool's own size unless a bench measures
// another).
core::Result<core::Json> run_sampled(const Options& o, const FinderFactory& finders, const frame::Frame& frame,
                                     unsigned workers, picture::Fit grab = picture::Fit::longest(DETECT_LONGEST),
                                     unsigned searchers = 0);

using FinderSource = std::function<core::Result<FinderFactory>()>;
// The dense mode (camwatch/dense), given the checked span flags.
using DenseRun = std::function<core::Result<core::Json>(const Options&)>;
core::Result<core::Json> run(const frame::Frame& frame, const FinderSource& finders, const DenseRun& dense = {});

}  // namespace marlow::camwatch
