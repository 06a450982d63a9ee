// Frames at evenly spaced times of one video, grabbed by a few grabbers side by side and handed
// back in time order, each exactly what one grabber going through the times would give. They come
// as decoded (DecodedFrame): the caller makes their pictures, on its own threads, so the frames
// held ahead cost their decoded planes only and the grabbers only decode.
//
// Told its coming times, a grabber decodes only the reference frames and the frames asked for,
// and those reference frames form one chain, each waiting for the one before it: one grabber keeps
// little more than a core busy however many threads its decoder has. So the times are cut into
// runs of whole key-frame intervals (by the file's seek index) and each run is grabbed by one of
// the grabbers, which seeks to its key frame and decodes on from there: as many chains at once as
// there are grabbers. A file whose index holds one key frame (or no index) is one run.
//
// Frames grabbed for a later run wait until the runs before it were handed back; their bytes are
// bounded (the grabber of the run being handed back never waits for the others'), as is the
// number of runs cut ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "picture/video_source.hpp"

namespace marlow::picture {

// The times first, first + step, (first + step) + step, ... (each the one before plus the step,
// as a loop adding them makes them) while below `end_s`.
struct Grid {
  double first_s = 0;
  double step_s = 1;
  double end_s = 0;
};

struct GridFrame {
  std::int64_t index = 0;             // the time's place on the grid, from 0
  double t_s = 0;                     // the time asked for
  std::optional<DecodedFrame> frame;  // nothing when no frame answered it
  bool past_end = false;              // the track ended before t_s: nothing is handed back after it
};

// Frames grabbed ahead of the one handed back are held up to about this many bytes.
inline constexpr std::size_t GRID_HELD_BYTES = 96u << 20;
// A run holds at least this many times, then goes on to the next key frame.
inline constexpr std::int64_t GRID_RUN_TIMES = 8;

// The threads each grabber's decoder is given when there are several: the cores shared among them. Frame threads
// pipeline a chain of reference frames only a little (each waits for the rows it refers to), and many of them on a
// cheaply decoded chain cost more than they give.
int grid_decoder_threads(std::size_t grabbers);

class GridGrabs {
 public:
  // `first` is a grabber open on `path`. When the grid is one run (one grabber asked for, or no
  // key frame to cut at) it grabs every time. Otherwise `grabbers` grabbers are opened on the path
  // side by side, each decoder with its share of the cores (grid_decoder_threads); one that does
  // not open, or opens a file that is not the same track, takes `first` instead, or no run.
  GridGrabs(const std::string& path, FrameGrabber first, const Grid& grid, std::size_t grabbers,
            std::size_t held_bytes = GRID_HELD_BYTES);
  GridGrabs(const GridGrabs&) = delete;
  GridGrabs& operator=(const GridGrabs&) = delete;
  // Stops the grabbers (each after the grab it is making) and waits for them.
  ~GridGrabs();

  // The next time's outcome, in grid order; nothing after the last time or after one past the
  // track's end. What a grabber threw is thrown here.
  std::optional<GridFrame> next();
  // How many runs the grid was cut into so far.
  std::size_t runs() const;

 private:
  void stop();
  struct Shared;
  std::unique_ptr<Shared> s_;
};

}  // namespace marlow::picture
