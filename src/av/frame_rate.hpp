// What counts as a variable-rate picture, and the rate Marlow works at for one: one rule for the
// preflight (ffprobe's packets), the native renderer's probe (the demuxer's packets) and, through
// shared/frame-rate.json (whose numbers these are; tests/media/ingest_preflight_test.cpp holds the two
// equal), the ffmpeg scripts. Pure: no I/O.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

namespace marlow::frame_rate {

inline constexpr std::size_t FIRST_PACKETS = 240;
inline constexpr std::size_t REORDERED = 16;
inline constexpr double LONG_FRAME = 1.2;
inline constexpr std::ptrdiff_t LONG_FRAMES_ALLOWED = 1;
inline constexpr double AVERAGE_DEPARTS = 0.02;
inline constexpr std::array<int, 5> STANDARD_RATES{24, 25, 30, 50, 60};
inline constexpr int UNKNOWN_RATE = 30;

struct Judgement {
  bool variable = false;
  double shortest = 0;  // the shortest frame between two presentation times, in the times' unit; 0 when none
  double usual = 0;     // the frames' mean length over the packets read, in the times' unit; 0 when none
};

// `times`: the presentation times of the first packets read (at most FIRST_PACKETS of them, in
// any order), `per_second` of their units to a second; `average_fps` the stream's average rate and
// `stated_fps` its stated one (0 or less when unknown).
inline Judgement judge(std::vector<double> times, double per_second, double average_fps, double stated_fps) {
  Judgement j;
  std::erase_if(times, [](double t) { return !std::isfinite(t); });
  std::sort(times.begin(), times.end());
  // Read in decode order, the last packets read may be shown after frames not read yet (frames
  // reordered): past the file's end no frame is missing, else the latest few times are left out.
  if (times.size() >= FIRST_PACKETS) times.resize(times.size() - REORDERED);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < times.size(); ++i)
    if (times[i] > times[i - 1]) gaps.push_back(times[i] - times[i - 1]);
  double usual_fps = std::isfinite(stated_fps) && stated_fps > 0 ? stated_fps : 0;
  if (!gaps.empty()) {
    j.shortest = *std::min_element(gaps.begin(), gaps.end());
    const auto long_ones =
        std::count_if(gaps.begin(), gaps.end(), [&](double g) { return g > LONG_FRAME * j.shortest; });
    j.variable = long_ones > LONG_FRAMES_ALLOWED;
    // The rate over the packets read: a time base's rounding and a phone's scatter even out.
    const double span = times.back() - times.front();
    j.usual = span / static_cast<double>(gaps.size());
    usual_fps = std::isfinite(per_second) && per_second > 0 ? static_cast<double>(gaps.size()) * per_second / span : 0;
  }
  if (!j.variable && std::isfinite(average_fps) && average_fps > 0 && std::isfinite(usual_fps) && usual_fps > 0)
    j.variable = std::fabs(average_fps - usual_fps) / std::max(average_fps, usual_fps) > AVERAGE_DEPARTS;
  return j;
}

// The rate a variable-rate picture is worked at: the smallest standard rate at or above its
// average (less the tolerance), so no stretch of it loses frames; the largest above them all.
inline int standard_rate(double average_fps) {
  if (!std::isfinite(average_fps) || !(average_fps > 0)) return UNKNOWN_RATE;
  for (const int r : STANDARD_RATES)
    if (r >= average_fps * (1 - AVERAGE_DEPARTS)) return r;
  return STANDARD_RATES.back();
}

// Whether a picture's frames scatter about their usual length (`usual`, in ticks): its shortest
// frame is more than a tick under it.
inline bool scatters(std::int64_t shortest, double usual) {
  return std::isfinite(usual) && usual >= 1 && static_cast<double>(shortest) + 1 < usual;
}

// The frame a constant-rate picture is laid out on, in its time base's ticks: its shortest frame,
// unless its frames scatter about their usual length (a phone's millisecond or two either way,
// the shortest more than a tick under the mean: a grid of the shortest would run fast); then the
// frame of its average rate (`average_fps`, with `per_second` ticks a second) where that agrees
// with the mean, else the mean. 0 when nothing is known.
inline std::int64_t grid_frame(std::int64_t shortest, double usual, double per_second, double average_fps) {
  if (!scatters(shortest, usual)) return shortest;
  if (std::isfinite(average_fps) && average_fps > 0 && std::isfinite(per_second) && per_second > 0) {
    const double average = per_second / average_fps;
    if (average >= 1 && std::fabs(average - usual) <= AVERAGE_DEPARTS * usual) return std::llround(average);
  }
  return std::llround(usual);
}

// A rate as a fraction, frames per second: num / den.
struct Rate {
  std::int64_t num = 0;
  std::int64_t den = 1;
};

// The rate a picture is worked at where that is not the average it states: a variable-rate
// picture's standard rate, and a constant-rate one laid out on other than its shortest frame
// (`grid`, from grid_frame: its frames scatter), that grid frame's (`grid` ticks of
// `tb_num`/`tb_den` seconds: a phone's 30 is 30, its 29.97 stays 30000/1001). None when its frames
// keep to their length: its own average stands.
inline std::optional<Rate> worked_rate(bool variable, double average_fps, std::int64_t shortest, std::int64_t grid,
                                       int tb_num, int tb_den) {
  if (variable) return Rate{standard_rate(average_fps), 1};
  if (grid == shortest || grid < 1 || grid > INT32_MAX || tb_num < 1 || tb_den < 1) return std::nullopt;
  const std::int64_t num = tb_den, den = grid * tb_num;
  const std::int64_t common = std::gcd(num, den);
  return Rate{num / common, den / common};
}

}  // namespace marlow::frame_rate
