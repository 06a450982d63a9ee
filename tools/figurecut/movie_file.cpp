/*
 * Encodes pictures one at a time into a QuickTime file with FFmpeg's libraries. create sets up the
 * encoder, the track, the file and the scaler, and returns an object only when all of them worked.
 * write fills one reused AVFrame, sends it to the encoder and passes the packets that are ready to
 * the muxer. finish flushes the encoder, then writes the trailer and syncs the file. Slots must
 * rise from one write to the next, and finish comes last: destroying the object frees everything
 * but does not complete the movie.
 */
#include "figurecut/movie_file.hpp"

#include "picture/scaled_planes.hpp"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace marlow::figurecut {

namespace {

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

}  // namespace

// Owns every FFmpeg object of one movie. It sits behind a unique_ptr, so moving a MovieFile moves
// one pointer and leaves these addresses unchanged.
struct MovieFile::State {
  MovieSpec spec;
  std::string path;
  AVFormatContext* oc = nullptr;
  AVCodecContext* enc = nullptr;
  AVStream* stream = nullptr;
  SwsContext* sws = nullptr;
  AVFrame* frame = nullptr;
  AVFrame* staging = nullptr;  // the cut-out's RGBA rows on their way to the scaler
  AVPacket* packet = nullptr;
  bool header = false;
  std::string failed;  // the first error; every later call answers it

  // The FFmpeg free calls accept null, so a State that create left half built is released the same
  // way. The file is closed separately because avformat_free_context does not do it; after finish
  // pb is already null and is not closed twice.
  ~State() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_frame_free(&staging);
    av_packet_free(&packet);
    avcodec_free_context(&enc);
    if (oc) {
      if (oc->pb) avio_closep(&oc->pb);
      avformat_free_context(oc);
    }
  }

  // Keeps the first reason and returns it even when a later one is passed in, so the caller sees
  // the cause and not its consequences.
  core::Result<void> fail(std::string why) {
    if (failed.empty()) failed = std::move(why);
    return core::err(failed);
  }

  // Hands every packet the encoder has ready to the muxer.
  core::Result<void> drain() {
    for (;;) {
      const int r = avcodec_receive_packet(enc, packet);
      // EAGAIN means the encoder wants more frames and EOF that it is fully flushed. Both end the
      // loop as success.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return fail("encoding failed: " + av_text(r));
      // The muxer may pick its own time base when the header is written, so packet times are
      // converted from 1/fps. At 30 fps with a track base of 1/15360, slot 2 becomes 1024.
      av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
      packet->stream_index = stream->index;
      const int w = av_interleaved_write_frame(oc, packet);
      av_packet_unref(packet);
      if (w < 0) return fail("writing the movie failed: " + av_text(w));
    }
  }
};

MovieFile::MovieFile(std::unique_ptr<State> s) : s_(std::move(s)) {}
// The moves and the destructor are defaulted here and not in the header, because unique_ptr needs
// the complete State to delete it.
MovieFile::MovieFile(MovieFile&&) noexcept = default;
MovieFile& MovieFile::operator=(MovieFile&&) noexcept = default;
MovieFile::~MovieFile() = default;

core::Result<MovieFile> MovieFile::create(const std::string& path, const MovieSpec& spec) {
  if (spec.width <= 0 || spec.height <= 0 || spec.fps <= 0) return core::err(std::string("bad movie size or rate"));
  auto s = std::make_unique<State>();
  s->spec = spec;
  s->path = path;
  const bool cutout = spec.kind == MovieKind::Cutout;
  const AVCodec* codec = avcodec_find_encoder_by_name(cutout ? "prores_ks" : "libx264");
  if (!codec)
    return core::err(std::string(cutout ? "no ProRes encoder in this FFmpeg" : "no libx264 encoder in this FFmpeg"));
  // The format is named outright, so the ending of the path plays no part in choosing it.
  if (avformat_alloc_output_context2(&s->oc, nullptr, "mov", nullptr) < 0 || !s->oc)
    return core::err(std::string("no QuickTime muxer"));
  s->enc = avcodec_alloc_context3(codec);
  s->frame = av_frame_alloc();
  s->packet = av_packet_alloc();
  if (!s->enc || !s->frame || !s->packet) return core::err(std::string("out of memory"));

  AVCodecContext* e = s->enc;
  e->width = spec.width;
  e->height = spec.height;
  // One tick is one slot, which lets write use the slot number as the timestamp.
  e->time_base = AVRational{1, spec.fps};
  e->framerate = AVRational{spec.fps, 1};
  e->color_primaries = AVCOL_PRI_BT709;
  e->color_trc = AVCOL_TRC_BT709;
  e->colorspace = AVCOL_SPC_BT709;
  // Zero lets FFmpeg choose the number of threads.
  e->thread_count = 0;
  if (cutout) {
    e->pix_fmt = AV_PIX_FMT_YUVA444P10LE;
    e->color_range = AVCOL_RANGE_MPEG;
    e->profile = 4;  // 4444
    av_opt_set(e->priv_data, "vendor", "apl0", 0);
  } else {
    // 4:2:0 needs even sides; an odd-sized source keeps its size in 4:4:4.
    e->pix_fmt = spec.width % 2 == 0 && spec.height % 2 == 0 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P;
    // A matte is a key: its levels run the full 0..255.
    e->color_range = AVCOL_RANGE_JPEG;
  }
  // QuickTime keeps the codec headers in the track description and not in the packets. The flag
  // has to be set before avcodec_open2, which produces those headers.
  if (s->oc->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int r = avcodec_open2(e, codec, nullptr); r < 0)
    return core::err("the encoder refused the movie: " + av_text(r));

  s->stream = avformat_new_stream(s->oc, nullptr);
  // The parameters are copied only after the encoder is open, since its header data does not exist
  // earlier.
  if (!s->stream || avcodec_parameters_from_context(s->stream->codecpar, e) < 0)
    return core::err(std::string("cannot add the movie's track"));
  s->stream->time_base = e->time_base;
  s->stream->avg_frame_rate = e->framerate;

  // The file itself: created here, exclusively, never through a link; FFmpeg writes to its fd.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return core::err("cannot create " + path);
  ::close(fd);
  // The "file:" prefix makes FFmpeg take the rest as a plain path, even when it contains a colon.
  if (const int r = avio_open(&s->oc->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE); r < 0)
    return core::err("cannot open " + path + ": " + av_text(r));
  AVDictionary* mux = nullptr;
  av_dict_set(&mux, "movflags", "+write_colr", 0);
  const int h = avformat_write_header(s->oc, &mux);
  // avformat_write_header leaves the options it did not use in the dictionary, so it is freed
  // before the result is checked.
  av_dict_free(&mux);
  if (h < 0) return core::err("cannot start the movie: " + av_text(h));
  s->header = true;

  const AVPixelFormat src = cutout ? AV_PIX_FMT_RGBA : AV_PIX_FMT_GRAY8;
  s->sws = sws_getContext(spec.width, spec.height, src, spec.width, spec.height, e->pix_fmt, SWS_BICUBIC, nullptr,
                          nullptr, nullptr);
  if (!s->sws) return core::err(std::string("no pixel conversion to the movie's format"));
  // The source is marked full range and the target follows the encoder: limited for the cut-out,
  // full for the matte. The last three values are neutral: brightness 0, and contrast and
  // saturation 1.0 in 16.16 fixed point.
  sws_setColorspaceDetails(s->sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709),
                           e->color_range == AVCOL_RANGE_JPEG ? 1 : 0, 0, 1 << 16, 1 << 16);
  s->frame->format = e->pix_fmt;
  s->frame->width = spec.width;
  s->frame->height = spec.height;
  if (av_frame_get_buffer(s->frame, 0) < 0) return core::err(std::string("out of memory"));
  return MovieFile(std::move(s));
}

core::Result<void> MovieFile::write(const picture::Image& image, std::int64_t slot) {
  State& s = *s_;
  if (!s.failed.empty()) return core::err(s.failed);
  const auto want = s.spec.kind == MovieKind::Cutout ? picture::PixelFormat::Rgba : picture::PixelFormat::Gray;
  // The byte count is checked along with the size, because the row copies below trust it. A wrong
  // picture ends the movie, since fail is remembered.
  if (image.width != s.spec.width || image.height != s.spec.height || image.format != want ||
      image.bytes.size() != static_cast<std::size_t>(image.width) * image.height * image.channels())
    return s.fail("a frame of the wrong size or kind");
  // The encoder may still hold a reference to the buffer of an earlier frame. This gives the frame
  // a buffer of its own in that case; otherwise new rows would overwrite pictures still waiting to
  // be encoded.
  if (av_frame_make_writable(s.frame) < 0) return s.fail("out of memory");
  if (s.spec.kind == MovieKind::Matte) {
    // A full-range grey picture is its own full-range luma with neutral colour: the rows go to the
    // luma plane as they are (what the scaler would compute, without its passes over each pixel).
    const auto* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(s.frame->format));
    // Sides are shifted rounding up: 1920 x 1080 in 4:2:0 has 960 x 540 chroma, and in 4:4:4 the
    // shifts are 0.
    const int chroma_h = AV_CEIL_RSHIFT(image.height, desc->log2_chroma_h),
              chroma_w = AV_CEIL_RSHIFT(image.width, desc->log2_chroma_w);
    // Rows are copied one by one because linesize may be wider than the picture.
    for (int y = 0; y < image.height; ++y)
      std::memcpy(s.frame->data[0] + static_cast<std::ptrdiff_t>(s.frame->linesize[0]) * y,
                  image.bytes.data() + static_cast<std::size_t>(image.width) * y,
                  static_cast<std::size_t>(image.width));
    for (int plane = 1; plane <= 2; ++plane)
      for (int y = 0; y < chroma_h; ++y)
        std::memset(s.frame->data[plane] + static_cast<std::ptrdiff_t>(s.frame->linesize[plane]) * y, 128,
                    static_cast<std::size_t>(chroma_w));
  } else {
    // Made with the first cut-out frame and reused for the rest; a matte never needs it.
    if (!s.staging) s.staging = picture::padded_planes(image.width, image.height, image.format);
    if (!s.staging) return s.fail("out of memory");
    if (!picture::scale_from_image(s.sws, image, s.staging, s.frame)) return s.fail("pixel conversion failed");
  }
  s.frame->pts = slot;
  s.frame->color_range = s.enc->color_range;
  s.frame->color_primaries = s.enc->color_primaries;
  s.frame->color_trc = s.enc->color_trc;
  s.frame->colorspace = s.enc->colorspace;
  if (const int r = avcodec_send_frame(s.enc, s.frame); r < 0) return s.fail("encoding failed: " + av_text(r));
  // Draining after each frame leaves the encoder room to accept the next one.
  return s.drain();
}

core::Result<void> MovieFile::finish() {
  State& s = *s_;
  if (!s.failed.empty()) return core::err(s.failed);
  // A null frame tells the encoder that no more will come, and it then releases the frames it held
  // back. EOF only means that it was told before.
  if (const int r = avcodec_send_frame(s.enc, nullptr); r < 0 && r != AVERROR_EOF)
    return s.fail("encoding failed: " + av_text(r));
  if (auto d = s.drain(); !d) return d;
  if (const int r = av_write_trailer(s.oc); r < 0) return s.fail("finishing the movie failed: " + av_text(r));
  // Closing writes out what is still buffered, so a full disk may show up only here.
  if (const int r = avio_closep(&s.oc->pb); r < 0) return s.fail("closing the movie failed: " + av_text(r));
  // FFmpeg's handle is gone by now, so the file is opened again just to sync it. Success is
  // reported only once the data has been flushed.
  const int fd = ::open(s.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced) return s.fail("the movie could not be flushed to disk");
  return {};
}

}  // namespace marlow::figurecut
