#include "studio/studio_peaks.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace marlow::studio {

core::Result<audio_cache::PeaksResult> studio_peaks(const std::string& path, std::uint64_t peak_count) {
  const std::filesystem::path p(path);
  if (path.empty() || !p.is_absolute()) return core::err(std::string("the file to draw is not named by a full path"));
  // A FIFO or a device would hold the decoder forever; a folder has no sound.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return core::err(std::string("the file to draw is not there any more"));
  if (!S_ISREG(st.st_mode)) return core::err(std::string("the file to draw is not a regular file"));
  return audio_cache::compute_peaks(p, peak_count);
}

}  // namespace marlow::studio
