// Timeline sprite sheets: rows of 300 x 90 pictures taken from a video at fixed intervals, in
// tiers from one every 30 s down to one every 0.1 s. A pass decodes the video once; its sheets are
// made by groups of tiers whose open sheets together stay under a fixed width (the first group's
// in the decoding run, every later tier's by a thread of the pass that it hands the tiles to as
// it goes, one open sheet each), so that what a pass holds does not grow with the video's length. The
// pass (`run_pass`) is shared with the library's film strips; the page command keeps sets under
// "<cache>/sprites/<hash_key(key)>/" with the manifest "sprites.json" of the last full pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::timeline_sprites {

namespace fs = std::filesystem;

inline constexpr int TILE_WIDTH = 300;
inline constexpr int TILE_HEIGHT = 90;
// A sheet stays about this wide so that image decoders take it.
inline constexpr std::uint64_t SHEET_TARGET_WIDTH = 65'000;
// Tiers (but the 2.5 s one) that would need more tiles than this are left out.
inline constexpr std::uint64_t MAX_TIER_TILES = 20'000;
inline constexpr double MAIN_TIER_S = 2.5;
inline constexpr std::size_t STDERR_SHOWN = 400;
// A page's duration may run past what the container states (it may know better, or the
// container may state none), but not by this much: such a plan only builds an enormous graph.
inline constexpr double DURATION_SLACK_FACTOR = 2.0;
inline constexpr double DURATION_SLACK_S = 60.0;
// A pass makes at most this many sheets.
inline constexpr std::size_t MAX_SHEET_JOBS = 2'000;
// The widest tiles one ffmpeg run holds at once, over all its open sheets.
inline constexpr std::uint64_t MAX_RUN_WIDTH = 2 * SHEET_TARGET_WIDTH;
// The descriptor of the decoding run to which the first later tier's tiles go; the next ones follow.
inline constexpr int FIRST_TILE_FD = 3;
// What a pipe of tiles holds before the decoding run waits for its reader (about 25 tiles).
inline constexpr int TILE_PIPE_BYTES = 1 << 20;
// A pass whose picture stops before some sheets begin is made again on a grid of this rate (the
// finest tier's), its last frame held to the end.
inline constexpr int HOLD_GRID_RATE = 10;
// The decoding run's decoder threads: one fewer than the cores, as many as ffmpeg takes at most.
inline constexpr unsigned MAX_DECODER_THREADS = 16;

inline constexpr double FULL_TIERS[] = {30, 15, 10, 5, 2.5, 1, 0.5, 0.25, 0.1};
inline constexpr double COARSE_TIERS[] = {30, 15, 10, 5};

// One sheet to make.
struct Part {
  double interval = 0;
  std::uint64_t tier_tiles = 0;
  std::uint64_t tier_sheets = 0;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  double start = 0;
  double end = 0;
};

struct Plan {
  std::vector<std::pair<double, std::uint64_t>> tiers;  // kept tiers: interval, sheets
  std::vector<Part> jobs;
};

struct SpriteSet {
  std::string dir;
  std::vector<std::pair<double, std::uint64_t>> tiers;
  std::vector<std::vector<std::string>> files;
  bool complete = false;

  core::Json to_json() const;
  static core::Result<SpriteSet> from_json(const core::Json& j);
  // A kept manifest's text: strictly parsed (a key written twice refuses it), then read as above.
  static core::Result<SpriteSet> from_text(std::string_view text);
};

// 10 digits after the point, trailing zeros and a trailing point removed.
std::string fmt(double value);
std::string filename(std::uint64_t index, std::uint64_t tier_sheets, double interval);
Plan build_jobs(double duration_s, bool coarse);

// One output of a run: a tier's single or last sheet, or the full sheets before the last (made
// one after the other by one tile row, `sheets` of them from `first`).
struct Branch {
  const Part* first = nullptr;
  std::size_t sheets = 1;
  bool sequence = false;
};
// The outputs of whole tiers' jobs, in order.
std::vector<Branch> branches(const std::vector<Part>& jobs);
// The jobs split into runs of whole tiers, each run's open sheets within MAX_RUN_WIDTH together
// (a tier wider than that runs alone).
std::vector<std::vector<Part>> runs(const std::vector<Part>& jobs);
// The graph of the run that decodes the video: each branch picks its frames by time before
// scaling them; the first group of tiers (see `runs`) ends in sheets, the others in tiles.
// `hold_to_end`: the picture put on a grid of HOLD_GRID_RATE and its last frame repeated for the
// whole length after it.
std::string filter_complex(const std::vector<Part>& jobs, double duration_s, bool hold_to_end = false);
// The arguments of the run that decodes the video (without the program), over every job of a pass.
std::vector<std::string> ffmpeg_args(const fs::path& video, const fs::path& scratch, const std::vector<Part>& jobs,
                                     double duration_s, bool coarse, bool hold_to_end = false);
// The branches (positions in `branches(jobs)`) past the first group of tiers: the decoding run
// writes each one's tiles to descriptor FIRST_TILE_FD + its place in this list.
std::vector<std::size_t> streamed(const std::vector<Part>& jobs);

// Makes every tier of one set: one ffmpeg run decodes the video and makes the first group's
// sheets, beside one thread per later branch that makes its sheets from the tiles handed to it. Blocks:
// run it on the blocking pool. Two passes of the same kind must not run at once for one output
// folder.
core::Result<SpriteSet> run_pass(const fs::path& ffmpeg, const fs::path& video, const fs::path& out_dir, bool coarse,
                                 double duration_s);

// The command's body with the data folder and the ffmpeg program given (tests).
core::Result<SpriteSet> sprites_for(const fs::path& data_dir, const fs::path& ffmpeg, const core::Caller& caller,
                                    std::string_view key, const std::string& video_path, double duration_s,
                                    bool coarse);

namespace command {
core::Result<SpriteSet> cache_get_timeline_sprites(const core::Caller& caller, const std::string& key,
                                                   const std::string& video_path, double duration_s, bool coarse);
}  // namespace command

}  // namespace marlow::timeline_sprites
