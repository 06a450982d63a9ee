// One run's own scratch folder in the private temporary folder: named by its label, the process,
// a process-wide sequence number and the clock, closed to other users, and removed with all it
// holds when the run ends, whatever the outcome. Argument files a child reads (the words, a clip
// description) are created there exclusively and readable by this user only, so that two runs
// never read or overwrite each other's input.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace marlow::clip_workspace {

inline constexpr const char* RUN_SCRATCH_ROOT = "marlow-trimhall-run";
inline constexpr int RUN_SCRATCH_ATTEMPTS = 4;

// Numbers every attempt to make a scratch folder in this process.
extern std::atomic<std::uint64_t> SEQ;

class RunScratch {
 public:
  // A new folder under <private temporary folder>/marlow-trimhall-run; "run scratch root: ..."
  // or "run scratch dir: ..." when it cannot be made.
  static core::Result<RunScratch> make(std::string_view label);
  static core::Result<RunScratch> make_in(const std::filesystem::path& temp_root, std::string_view label);

  RunScratch(RunScratch&& other) noexcept;
  RunScratch& operator=(RunScratch&&) = delete;
  RunScratch(const RunScratch&) = delete;
  RunScratch& operator=(const RunScratch&) = delete;
  ~RunScratch();

  const std::filesystem::path& dir() const { return dir_; }
  // A path in the folder for the name's last part made safe ("scratch" when nothing is left).
  // Only formed; nothing is created.
  std::filesystem::path path(std::string_view name) const;
  // The file `name` (made safe as by path) created exclusively with mode 0600 and holding `bytes`;
  // refused when anything is already there.
  core::Result<std::filesystem::path> write_file(std::string_view name, std::string_view bytes) const;

 private:
  explicit RunScratch(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// The folder name's label part: every character other than an ASCII letter or digit as "-".
std::string run_label(std::string_view label);

}  // namespace marlow::clip_workspace
