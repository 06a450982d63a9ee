// stylegauge's dense pass: the start of the video decoded frame by frame into 64 x 64 luma grids,
// and from them how its shots are joined (hard cuts, and soft joins classed as flash, dip,
// dissolve, whip, zoom or cut) and how often it punches in inside a shot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "picture/video_source.hpp"

namespace marlow::stylegauge {

inline constexpr int G = 64;
inline constexpr std::size_t DENSE_MAX = 3600;

using Grid = std::vector<double>;  // G * G luma cells, rows from the top

struct DFrame {
  Grid l;
  double mean = 0;
  double sharp = 0;
  double t = 0;
};
// mean and sharp filled from l.
DFrame dframe(Grid l, double t);

double gap(const Grid& x, const Grid& y);
Grid scaled(const Grid& l, double s);
struct ZoomFit {
  double ratio = 1;
  double scale = 1;
};
ZoomFit zoom_fit(const Grid& x, const Grid& y);

struct JoinResult {
  double scanned_s = 0;
  double fps = 30;
  std::vector<std::pair<double, std::string>> events;  // time order
  std::vector<double> punch_scales;
  // "transitions" and "zooms"; null when the pass had 2 frames or fewer.
  core::Json transitions;
  core::Json zooms;
};
JoinResult analyze_joins(const std::vector<DFrame>& dense);

// Every frame of the first video track in presentation order, at most DENSE_MAX, reduced to grids;
// frames under 64 pixels wide or high are skipped. Empty when the file gives none.
std::vector<DFrame> dense_frames(const std::string& path);
// The reader's current frame as a grid; nothing for a frame under 64 pixels wide or high or one
// that does not convert.
std::optional<DFrame> dense_frame(const picture::SequentialReader& reader);

}  // namespace marlow::stylegauge
