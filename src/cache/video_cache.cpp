/*
 * Serves one still picture per key from a kept PNG and runs ffmpeg only when no usable file is
 * there. A request passes the caller and path rule, looks for the kept file, checks the video,
 * takes the folder's turn and looks once more before it grabs a frame. The picture is made in a
 * working folder, and its bytes reach the kept name only through an atomic write. The key's folder
 * is the shared state, so the turn must be held while the working folder is cleared and filled.
 */
#include "cache/video_cache.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "cache/folder_turns.hpp"
#include "core/child.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "av/ffmpeg_input.hpp"
#include "av/media_probe.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"

namespace marlow::video_cache {

namespace {

constexpr std::string_view THUMBNAIL = "thumbnail.png";
constexpr std::string_view WORK_DIR = ".thumb-tmp";

// A kept thumbnail: present and not empty. Its length, or nothing.
std::optional<std::uint64_t> kept_length(const fs::path& file) {
  struct stat st {};
  // `stat` follows links, so a link to a regular file counts too. An empty file counts as none,
  // and the picture is made again over it.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// How the tool ended, in the words the page matches: "Some(1)" for an exit status, "None" when a
// signal ended it.
std::string exit_word(const core::ExitStatus& s) { return s.exited ? fmt::format("Some({})", s.code) : "None"; }

}  // namespace

fs::path video_dir(const fs::path& root, std::string_view key) { return root / "videos" / cache::hash_key(key); }

// Out-of-range sizes are pulled to the nearest limit rather than refused: 10 gives 64, 5000 gives
// 2048, and no size gives 512.
std::uint32_t thumb_size(std::optional<std::uint32_t> asked) {
  if (!asked) return THUMB_DEFAULT_PX;
  return std::clamp(*asked, THUMB_MIN_PX, THUMB_MAX_PX);
}

// With `size` 512 a 1920 x 1080 picture becomes 512 x 288 and an upright 1080 x 1920 one 288 x
// 512. Smaller pictures are enlarged to the same box.
std::vector<std::string> grab_args(const fs::path& video, const fs::path& out_png, std::uint32_t size) {
  // The longest side becomes `size`, the other keeps the aspect ratio (even, for the encoders).
  const std::string filter =
      fmt::format("thumbnail={},scale=w={}:h={}:force_original_aspect_ratio=decrease:force_divisible_by=2,setsar=1",
                  THUMB_CANDIDATE_FRAMES, size, size);
  // "-update 1" writes the one picture under its name as given: a "%" in a video's name is no
  // pattern.
  std::vector<std::string> args = {"-nostdin", "-y", "-hide_banner", "-loglevel", "error"};
  // ffmpeg applies options to the next file named, so the input's own arguments must stand before
  // the output's.
  const auto input = ffmpeg_input::input_args(video);
  args.insert(args.end(), input.begin(), input.end());
  // The "file:" prefix keeps ffmpeg from reading a colon in the path as a protocol name.
  args.insert(args.end(), {"-map", "0:v:0", "-vf", filter, "-frames:v", "1", "-update", "1", "-c:v", "png", "-f",
                           "image2", "file:" + out_png.string()});
  return args;
}

core::Result<audio_cache::SourceResult> thumbnail_for(const fs::path& data_dir, const fs::path& ffmpeg,
                                                      const core::Caller& caller, std::string_view key,
                                                      const std::string& video_path,
                                                      std::optional<std::uint32_t> asked) {
  if (auto rule = cache::main_window_media_path(data_dir, caller, video_path); !rule) {
    return core::err(rule.error());
  }
  auto root = cache::cache_root(data_dir);
  if (!root) return core::err(root.error());
  const fs::path dir = video_dir(*root, key);
  const std::uint32_t size = thumb_size(asked);
  if (auto made = cache::ensure_dir(dir); !made) return core::err(made.error());

  const fs::path thumb = dir / THUMBNAIL;
  // The kept file answers whatever size is asked for: after a first request at 512, one at 2048
  // still gets the 512 picture.
  if (auto len = kept_length(thumb)) return audio_cache::SourceResult{core::to_valid_utf8(thumb.string()), true, *len};

  // A FIFO or a device is no video: ffmpeg would wait on it for ever.
  std::error_code ec;
  if (!media_probe::check_regular_file(fs::absolute(video_path, ec))) {
    return core::err(fmt::format("video not found at {}", video_path));
  }
  const std::string name = fs::path(video_path).filename().string();
  // The name becomes part of the working file's name and of the messages. A path that ends in a
  // slash has none.
  if (name.empty() || !core::is_valid_utf8(name)) return core::err(std::string("video has no filename"));

  // Two runs for one key take turns: each clears the working folder first.
  auto turn = folder_turns::take(dir, "thumbnail");
  // Looked at again because the run that held the turn before may just have made the picture.
  if (auto len = kept_length(thumb)) return audio_cache::SourceResult{core::to_valid_utf8(thumb.string()), true, *len};
  const fs::path work = dir / WORK_DIR;
  cache::remove_tree(work);
  if (auto made = cache::ensure_dir(work); !made) return core::err(made.error());

  const fs::path out = work / (name + ".png");
  core::Command cmd;
  cmd.program = ffmpeg.string();
  cmd.args = grab_args(video_path, out, size);
  child_runner::add_tool_env(cmd);
  auto ran = cache::finished_or("ffmpeg join", [&] { return child_runner::capture(cmd); });
  if (!ran) {
    cache::remove_tree(work);
    // A "ffmpeg join" error already says what failed and passes unchanged; other errors get the
    // spawn prefix.
    return core::err(ran.error().rfind("ffmpeg join", 0) == 0 ? ran.error()
                                                              : fmt::format("ffmpeg spawn: {}", ran.error()));
  }
  if (!ran->status.success()) {
    cache::remove_tree(work);
    if (ffmpeg_input::refused(ran->err)) return core::err(ffmpeg_input::not_media(name));
    return core::err(fmt::format("ffmpeg failed (exit {}): {}", exit_word(ran->status), core::to_valid_utf8(ran->err)));
  }
  // An exit status of 0 does not prove that a picture was written, so the file itself is looked
  // for.
  if (!fs::exists(out, ec)) {
    cache::remove_tree(work);
    return core::err(std::string("ffmpeg didn't write expected output"));
  }
  auto bytes = core::read_file(out);
  if (!bytes) {
    cache::remove_tree(work);
    return core::err(fmt::format("read generated: {}", bytes.error()));
  }
  // `kept_length` takes any non-empty file as finished, so a half-written one under this name
  // would be served from then on.
  if (auto w = cache::atomic_write(thumb, *bytes); !w) {
    cache::remove_tree(work);
    return core::err(w.error());
  }
  cache::remove_tree(work);
  return audio_cache::SourceResult{core::to_valid_utf8(thumb.string()), false, bytes->size()};
}

namespace command {

core::Result<audio_cache::SourceResult> cache_get_video_thumbnail(const core::Caller& caller, const std::string& key,
                                                                  const std::string& video_path,
                                                                  std::optional<std::uint32_t> size) {
  return cache::with_data_dir([&](const fs::path& data) {
    const std::string ffmpeg = runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg");
    return thumbnail_for(data, ffmpeg, caller, key, video_path, size);
  });
}

}  // namespace command

}  // namespace marlow::video_cache
