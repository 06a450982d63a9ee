/*
 * Reads the duration of a local media file through FFmpeg's libavformat. The path is first opened
 * and checked to be a regular file, and only then given to the demuxer, with whitelists limiting
 * its protocols and formats. A file that cannot be opened is an error, while one that opens
 * without a known positive duration succeeds with an empty optional.
 */
#include "media/media_probe.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
}

namespace marlow::media_probe {

namespace fs = std::filesystem;

core::Status check_regular_file(const fs::path& absolute) {
  // FIFOs, devices and folders are refused before FFmpeg sees them: a FIFO would block the
  // probe for ever and a device has no end.
  const int fd = ::open(absolute.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::err(fmt::format("open: {}", std::strerror(errno)));
  struct stat st{};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return core::err(std::string("open: not a regular file"));
  return {};
}

core::Result<std::optional<double>> duration_s(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return core::err(fmt::format("open: {}", ec.message()));
  if (auto ok = check_regular_file(absolute); !ok) return core::err(ok.error());
  AVFormatContext* ctx = nullptr;
  AVDictionary* dict = nullptr;
  av_dict_set(&dict, "protocol_whitelist", "file", 0);
  av_dict_set(&dict, "format_whitelist", ALLOWED_DEMUXERS, 0);
  // The explicit "file:" prefix keeps a path with a colon in it from being read as another
  // protocol's address.
  const std::string url = "file:" + absolute.string();
  int rc = avformat_open_input(&ctx, url.c_str(), nullptr, &dict);
  av_dict_free(&dict);
  if (rc < 0) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(rc, buf, sizeof buf);
    return core::err(fmt::format("probe: {}", buf));
  }
  rc = avformat_find_stream_info(ctx, nullptr);
  std::optional<double> d;
  // The duration counts AV_TIME_BASE units, a million to the second, so 2,500,000 becomes 2.5.
  if (rc >= 0 && ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
    d = static_cast<double>(ctx->duration) / AV_TIME_BASE;
  }
  avformat_close_input(&ctx);
  return d;
}

}  // namespace marlow::media_probe
