/*
 * Builds a ready-to-feed output file: a muxer context, an H.264 encoder when there is a picture,
 * an AAC encoder with its FIFO when there is sound, then the opened file with its header written.
 * Each encoder is opened before its stream copies the parameters, and the streams must exist
 * before the header. Frames later go through the Writer's encode and drain, which use the stream
 * pointers and time bases set here.
 */
#include "av/compose_mux.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace marlow::av_compose {

std::string session_text(std::string_view what, int rc) { return fmt::format("{}: {}", what, av_text(rc)); }

// A null picture gives a file without a video stream. The deadline's address is kept in the
// muxer's interrupt callback, so the deadline must outlive the returned Writer.
core::Result<Writer, Failure> open_writer(const Job& job, const MediaFacts* picture, const SourceLook& look,
                                          const Deadline& deadline) {
  Writer w;
  const char* format = job.container == Container::M4a ? "ipod" : "mp4";
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, format, nullptr);
  if (rc < 0 || raw == nullptr) return core::Err{Failure{Failure::Kind::Session, session_text("muxer", rc)}};
  // Owned by the Writer from here on, so each early return below closes and frees it through the
  // destructor.
  w.out.reset(raw);
  w.out->interrupt_callback.callback = deadline_passed;
  w.out->interrupt_callback.opaque = const_cast<Deadline*>(&deadline);
  const bool global = (w.out->oformat->flags & AVFMT_GLOBALHEADER) != 0;

  if (picture != nullptr) {
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    if (x264 == nullptr) return core::Err{Failure{Failure::Kind::Session, "no H.264 encoder (libx264)"}};
    w.venc.reset(avcodec_alloc_context3(x264));
    if (!w.venc) return core::Err{Failure{Failure::Kind::Session, "out of memory"}};
    // 4:2:0 chroma halves both sides, so odd sizes are rounded down to even: 1081 becomes 1080,
    // and 1 becomes 0, then is raised to 2.
    w.venc->width = std::max(2, picture->width & ~1);
    w.venc->height = std::max(2, picture->height & ~1);
    w.venc->pix_fmt = AV_PIX_FMT_YUV420P;
    AVRational tb{job.frame_num, job.frame_den};
    // One tick lasts one frame. 2/60 reduces to 1/30, and the frame rate is its reciprocal, 30/1.
    av_reduce(&tb.num, &tb.den, tb.num, tb.den, std::numeric_limits<int>::max());
    w.venc->time_base = tb;
    w.venc->framerate = AVRational{tb.den, tb.num};
    w.venc->color_range = AVCOL_RANGE_MPEG;
    w.venc->sample_aspect_ratio = look.sample_aspect;
    // Must be set before the encoder is opened, which is when it puts its parameter sets in
    // extradata instead of in the packets.
    if (global) w.venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(w.venc->priv_data, "crf", "18", 0);
    if (!job.x264_preset.empty()) av_opt_set(w.venc->priv_data, "preset", job.x264_preset.c_str(), 0);
    rc = avcodec_open2(w.venc.get(), x264, nullptr);
    if (rc < 0) return core::Err{Failure{Failure::Kind::Session, session_text("H.264 encoder", rc)}};
    w.vst = avformat_new_stream(w.out.get(), nullptr);
    if (w.vst == nullptr) return core::Err{Failure{Failure::Kind::Session, "out of memory"}};
    avcodec_parameters_from_context(w.vst->codecpar, w.venc.get());
    // Only a request: the muxer may choose another time base when the header is written, so drain
    // rescales each packet.
    w.vst->time_base = w.venc->time_base;
    w.vst->avg_frame_rate = w.venc->framerate;
    // The source's display matrix: a phone's upright recording stays upright.
    if (!look.display_matrix.empty()) {
      std::uint8_t* copy = av_stream_new_side_data(w.vst, AV_PKT_DATA_DISPLAYMATRIX, look.display_matrix.size());
      if (copy != nullptr) std::memcpy(copy, look.display_matrix.data(), look.display_matrix.size());
    }
  }

  if (job.sound_track) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (aac == nullptr) return core::Err{Failure{Failure::Kind::Session, "no AAC encoder"}};
    w.aenc.reset(avcodec_alloc_context3(aac));
    if (!w.aenc) return core::Err{Failure{Failure::Kind::Session, "out of memory"}};
    w.aenc->sample_rate = job.sample_rate > 0 ? job.sample_rate : DEFAULT_RATE;
    w.aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&w.aenc->ch_layout, OUT_CHANNELS);
    w.aenc->bit_rate = AUDIO_BIT_RATE;
    w.aenc->time_base = AVRational{1, w.aenc->sample_rate};
    if (global) w.aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = avcodec_open2(w.aenc.get(), aac, nullptr);
    if (rc < 0) return core::Err{Failure{Failure::Kind::Session, session_text("AAC encoder", rc)}};
    w.ast = avformat_new_stream(w.out.get(), nullptr);
    if (w.ast == nullptr) return core::Err{Failure{Failure::Kind::Session, "out of memory"}};
    avcodec_parameters_from_context(w.ast->codecpar, w.aenc.get());
    w.ast->time_base = w.aenc->time_base;
    w.aframe.reset(av_frame_alloc());
    // 4096 samples per channel is only the starting size, as the FIFO grows when written to. Its
    // planar float layout must match the two planes add_audio passes.
    w.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, OUT_CHANNELS, 4096));
    if (!w.aframe || !w.fifo || !w.pkt) return core::Err{Failure{Failure::Kind::Session, "out of memory"}};
  }

  AVIOInterruptCB cb{deadline_passed, const_cast<Deadline*>(&deadline)};
  AVDictionary* io = nullptr;
  av_dict_set(&io, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + job.output;
  // +faststart opens the file again by the context's own address, through the file protocol only.
  w.out->url = av_strdup(url.c_str());
  // Allocated with av_strdup because the context frees this string itself.
  w.out->protocol_whitelist = av_strdup("file");
  if (w.out->url == nullptr || w.out->protocol_whitelist == nullptr) {
    return core::Err{Failure{Failure::Kind::Session, "out of memory"}};
  }
  rc = avio_open2(&w.out->pb, url.c_str(), AVIO_FLAG_WRITE, &cb, &io);
  av_dict_free(&io);
  if (rc < 0) return core::Err{failed(av_text(rc), deadline)};
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "movflags", "+faststart", 0);
  rc = avformat_write_header(w.out.get(), &opts);
  av_dict_free(&opts);
  if (rc < 0) return core::Err{failed(av_text(rc), deadline)};
  // libavformat allows a trailer only after a header was written successfully.
  w.header = true;
  return w;
}

}  // namespace marlow::av_compose
