/*
 * Turns a path into a demuxer context with its streams probed, and gives decoding its stream
 * choice, frame times and error texts. The run's deadline is wired into the context, so blocking
 * reads end once it passes, and failures are then reported as the deadline's.
 */
#include "av/compose_decode.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "av/av_open.hpp"

namespace marlow::av_compose {

namespace fs = std::filesystem;

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

int deadline_passed(void* opaque) { return static_cast<const Deadline*>(opaque)->passed() ? 1 : 0; }

// The deadline is asked first: a read it interrupted also comes back as an FFmpeg error, which
// would otherwise hide a timeout or a stop as Failed.
Failure failed(const std::string& detail, const Deadline& deadline) {
  if (deadline.passed()) return deadline.ended();
  return Failure{Failure::Kind::Failed, detail};
}

// O_NONBLOCK lets the checking open return at once on a FIFO without a writer.
core::Result<FormatPtr> open_media(const fs::path& absolute, const Deadline* deadline) {
  // FIFOs, devices and folders never reach the demuxer: a FIFO would hold it for ever.
  const int fd = ::open(absolute.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::err(fmt::format("open: {}", std::strerror(errno)));
  struct stat file_stat {};
  const bool regular = ::fstat(fd, &file_stat) == 0 && S_ISREG(file_stat.st_mode);
  ::close(fd);
  if (!regular) return core::err(std::string("open: not a regular file"));
  AVFormatContext* ctx = avformat_alloc_context();
  if (ctx == nullptr) return core::err(std::string("out of memory"));
  if (deadline != nullptr) {
    ctx->interrupt_callback.callback = deadline_passed;
    // The context keeps this pointer for later reads too, so the deadline must outlive the
    // returned FormatPtr.
    ctx->interrupt_callback.opaque = const_cast<Deadline*>(deadline);
  }
  int rc = av_open::open_input(&ctx, absolute);
  // ctx is already freed and null here, so FormatPtr takes ownership only after success.
  if (rc < 0) return core::err(av_text(rc));
  FormatPtr fmt(ctx);
  rc = avformat_find_stream_info(ctx, nullptr);
  if (rc < 0) return core::err(av_text(rc));
  return fmt;
}

int first_stream(const AVFormatContext* fmt, AVMediaType type) {
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    if (st->codecpar->codec_type != type) continue;
    // Cover art is stored as a video stream; a song with a cover yields -1 here.
    if (type == AVMEDIA_TYPE_VIDEO && (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
    return static_cast<int>(i);
  }
  return -1;
}

// May still be AV_NOPTS_VALUE when neither time is set; callers must test before comparing.
std::int64_t frame_time(const AVFrame* f) {
  return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

}  // namespace marlow::av_compose
