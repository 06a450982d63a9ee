// The movie figurecut writes, encoded in process with FFmpeg's libraries into a QuickTime file:
// the matte as H.264 (grey, full range) and the cut-out as ProRes 4444 with its alpha, both
// tagged BT.709. Frame j of the movie shows at j / fps exactly (time base 1/fps); a slot that was
// skipped leaves a gap rather than moving the frames after it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "picture/image.hpp"

namespace marlow::figurecut {

enum class MovieKind {
  Matte,   // grey frames, light where a person is
  Cutout,  // RGBA frames, straight alpha
};

struct MovieSpec {
  int width = 0;
  int height = 0;
  int fps = 30;
  MovieKind kind = MovieKind::Matte;
};

class MovieFile {
 public:
  // Opens the encoder and the file at `path` (created, never followed through a link).
  static core::Result<MovieFile> create(const std::string& path, const MovieSpec& spec);
  MovieFile(MovieFile&&) noexcept;
  MovieFile& operator=(MovieFile&&) noexcept;
  ~MovieFile();

  // Frame for slot `slot` (its presentation time is slot / fps): a Gray picture for the matte, an
  // RGBA one for the cut-out, of the movie's size. An error ends the movie: later calls fail too.
  core::Result<void> write(const picture::Image& frame, std::int64_t slot);
  // Drains the encoder, writes the index and flushes the file to disk.
  core::Result<void> finish();

 private:
  struct State;
  explicit MovieFile(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace marlow::figurecut
