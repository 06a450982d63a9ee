#include "av/av_compose.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "av/compose_decode.hpp"
#include "av/compose_mux.hpp"
#include "av/compose_picture.hpp"
#include "av/compose_sound.hpp"
#include "av/frame_rate.hpp"
#include "core/cores.hpp"

namespace marlow::av_compose {

namespace fs = std::filesystem;

namespace {

// Packets looked at for a picture stream's frame length and first time.
constexpr int FACT_PACKETS = static_cast<int>(frame_rate::FIRST_PACKETS);

// What stops a render's threads: the first failure (or the deadline, or the caller's stop) stops
// every one of them, and they wait on one another under one lock.
struct Stops {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Failure> failure;
  bool stop = false;

  void fail(Failure f) {
    const std::lock_guard lock(mu);
    if (!failure) failure = std::move(f);
    stop = true;
    cv.notify_all();
  }
  void halt() {
    const std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
};

// The layered render runs as a line of stages over frames: a reader decodes and samples the
// pictures of each output frame in order, composers (one thread each) draw whole frames side by
// side, and the calling thread encodes them in order with the sound. Frames in flight (handed to
// the reader and not yet encoded) are bounded, so memory stays the same whatever the length.
struct Flow : Stops {
  std::deque<FrameWork> todo;             // sampled, waiting for a composer
  bool todo_closed = false;               // the reader has handed over every frame
  std::map<std::int64_t, FramePtr> made;  // composed, waiting for the encoder
  std::vector<FramePtr> spare;            // encoded frames' buffers, for the composers to reuse
  std::int64_t in_flight = 0;
};

// A render's threads, stopped and joined on every way out of it.
struct Crew {
  Stops& flow;
  std::vector<std::thread> threads;
  explicit Crew(Stops& f) : flow(f) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    flow.halt();
    for (auto& t : threads) t.join();
  }
};

// Half the shortest frame a source states (half of 1/60 s when it states none).
double half_frame_s(const MediaFacts& facts) {
  if (facts.min_frame_ticks > 0 && facts.tb_den > 0) {
    return 0.5 * static_cast<double>(facts.min_frame_ticks) * facts.tb_num / facts.tb_den;
  }
  if (facts.nominal_fps > 0) return 0.5 / facts.nominal_fps;
  return 0.5 / 60;
}

// Composing threads: enough to keep the encoder fed, leaving the encoder and the reader cores.
int composer_count() { return static_cast<int>(std::clamp(core::usable_cores() / 2, 1u, 4u)); }

// The decoder threads of the pictures read at once: their frames decode ahead of the thread that
// samples them, on threads of their own, so that the sampling and the encoder's hand-over do not
// wait for a frame to be decoded when cores are scarce (a cut decoded on its one thread was slower
// than ffmpeg's under load); half the cores this process may use, at most four, shared among the
// pictures (a layered render reads two at once).
int decoder_threads(unsigned pictures) {
  const unsigned all = std::clamp(core::usable_cores() / 2, 1u, 4u);
  return static_cast<int>(std::max(1u, all / std::max(1u, pictures)));
}

// Frames a cut's reader may have made ready ahead of the encoder.
constexpr std::size_t CUT_FRAMES_AHEAD = 8;

// A cut's frame as the encoder takes it: the picture at the encoder's size and format, ready to
// encode. `own`: a buffer the reader converted into, which goes back to it once encoded (else the
// decoder's own planes, or the black frame, shared).
struct Ready {
  FramePtr frame;
  bool own = false;
};

// A cut's frames handed from its reader to the encoder in order, at most `depth` waiting.
struct Handoff : Stops {
  explicit Handoff(std::size_t d) : depth(d) {}
  std::deque<Ready> frames;
  std::vector<FramePtr> spare;  // encoded frames' own buffers, for the reader to convert into again
  std::size_t depth;
  bool closed = false;  // the reader has handed over every frame

  // False once the run stopped.
  bool put(Ready ready) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop || frames.size() < depth; });
    if (stop) return false;
    frames.push_back(std::move(ready));
    cv.notify_all();
    return true;
  }
  void close() {
    const std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  // The next frame, waiting for it; the deadline and the caller's stop are looked at while
  // waiting (the reader may be deep in a long decode).
  core::Result<Ready, Failure> take(const Deadline& deadline) {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop || !frames.empty() || closed; })) {
      if (deadline.passed()) {
        if (!failure) failure = deadline.ended();
        stop = true;
        cv.notify_all();
      }
    }
    if (stop) return core::Err{failure ? *failure : deadline.ended()};
    if (frames.empty()) return core::Err{Failure{Failure::Kind::Failed, "the picture ended before the cut"}};
    Ready ready = std::move(frames.front());
    frames.pop_front();
    cv.notify_all();
    return ready;
  }
  void give_back(Ready ready) {
    if (!ready.own) return;
    const std::lock_guard lock(mu);
    spare.push_back(std::move(ready.frame));
  }
  FramePtr reuse() {
    const std::lock_guard lock(mu);
    if (spare.empty()) return nullptr;
    FramePtr f = std::move(spare.back());
    spare.pop_back();
    return f;
  }
};

// A 4:2:0 picture of `w` x `h` with buffers of its own, as the encoder takes it.
core::Result<FramePtr> picture_420(int w, int h) {
  FramePtr f(av_frame_alloc());
  if (!f) return core::err(std::string("out of memory"));
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  if (const int rc = av_frame_get_buffer(f.get(), 0); rc < 0) return core::err(av_text(rc));
  return f;
}

// A frame that shows `src`'s planes and nothing else of it: no picture type, side data or
// timing, which the encoder would read as requests (a key frame where the source had one).
core::Result<FramePtr> bare_view(const AVFrame* src) {
  FramePtr f(av_frame_alloc());
  if (!f) return core::err(std::string("out of memory"));
  f->format = src->format;
  f->width = src->width;
  f->height = src->height;
  for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    f->data[i] = src->data[i];
    f->linesize[i] = src->linesize[i];
    if (src->buf[i] != nullptr) {
      f->buf[i] = av_buffer_ref(src->buf[i]);
      if (f->buf[i] == nullptr) return core::err(std::string("out of memory"));
    }
  }
  return f;
}

core::Result<Rendered, Failure> render_layers(const Job& job, const Deadline& deadline, std::optional<Sound>& mixed,
                                              const std::function<void(double)>& report) {
  const Layers& layers = job.layers;
  const int rate = job.sample_rate > 0 ? job.sample_rate : DEFAULT_RATE;
  if (layers.width < 2 || layers.height < 2 || layers.width > 16384 || layers.height > 16384) {
    return core::Err{Failure{Failure::Kind::Failed,
                             fmt::format("a canvas of {} x {} cannot be drawn", layers.width, layers.height)}};
  }
  MediaFacts canvas_facts;
  canvas_facts.width = layers.width;
  canvas_facts.height = layers.height;
  SourceLook look;
  look.sample_aspect = AVRational{1, 1};
  auto writer = open_writer(job, &canvas_facts, look, deadline);
  if (!writer) return core::Err{writer.error()};
  Writer w = std::move(*writer);
  const int cw = w.venc->width, ch = w.venc->height;

  const double frame_s = static_cast<double>(job.frame_num) / job.frame_den;
  MixedOut sound{&mixed, job.wav_limit_s >= 0 ? static_cast<std::int64_t>(std::llround(job.wav_limit_s * rate)) : -1};
  const int composers = composer_count();
  const std::int64_t max_in_flight = 2 * composers + 2;

  Flow flow;
  Crew crew(flow);

  // The reader: each frame's pictures, sampled in order. Pictures open while they are shown; a
  // picture is read by its own decoder.
  auto read = [&] {
    std::vector<std::unique_ptr<Sampler>> open(layers.pictures.size());
    std::vector<bool> finished(layers.pictures.size(), false);
    const auto sampler = [&](std::size_t i) -> core::Result<Sampler*> {
      if (open[i]) return open[i].get();
      if (finished[i]) return static_cast<Sampler*>(nullptr);
      const LayerPicture& pic = layers.pictures[i];
      auto facts = probe(pic.source);
      if (!facts) return core::err(facts.error());
      auto dec = Decoding::open(pic.source, AVMEDIA_TYPE_VIDEO, &deadline, decoder_threads(2));
      if (!dec) return core::err(fmt::format("{}: {}", pic.source, dec.error()));
      open[i] = std::make_unique<Sampler>(std::move(*dec), half_frame_s(*facts));
      if (auto s = open[i]->start(pic.source_start_s); !s) return core::err(s.error());
      return open[i].get();
    };
    std::size_t next_span = 0;
    std::vector<std::size_t> active;
    for (std::int64_t k = 0; k < layers.frames; ++k) {
      {
        std::unique_lock lock(flow.mu);
        flow.cv.wait(lock, [&] { return flow.stop || flow.in_flight < max_in_flight; });
        if (flow.stop) return;
        ++flow.in_flight;
      }
      if (deadline.passed()) return flow.fail(deadline.ended());
      while (next_span < layers.spans.size() && layers.spans[next_span].first <= k) active.push_back(next_span++);
      std::erase_if(active, [&](std::size_t s) { return layers.spans[s].first + layers.spans[s].frames <= k; });
      // Pictures no span shows any more are closed.
      for (std::size_t i = 0; i < open.size(); ++i) {
        if (open[i] && layers.pictures[i].first + layers.pictures[i].frames <= k) {
          open[i].reset();
          finished[i] = true;
        }
      }
      FrameWork work;
      work.k = k;
      for (const std::size_t s : active) {
        const LayerSpan& span = layers.spans[s];
        if (span.picture >= layers.pictures.size() || span.frames <= 0) continue;
        const LayerPicture& pic = layers.pictures[span.picture];
        const double f = static_cast<double>(k - span.first) / static_cast<double>(span.frames);
        Drawn d;
        if (k >= pic.first && k < pic.first + pic.frames) {
          auto got = sampler(span.picture);
          if (!got) return flow.fail(failed(got.error(), deadline));
          if (*got != nullptr) {
            auto at = (*got)->at(pic.source_start_s + static_cast<double>(k - pic.first) * pic.step_s);
            if (!at) return flow.fail(failed(at.error(), deadline));
            d.shot = std::move(*at);
          }
        }
        d.m = lerp(span.from, span.to, f);
        d.matte = span.matte;
        d.matte_m = lerp(span.matte_from, span.matte_to, f);
        d.alpha = span.opacity_from + (span.opacity_to - span.opacity_from) * f;
        work.drawn.push_back(std::move(d));
      }
      const std::lock_guard lock(flow.mu);
      flow.todo.push_back(std::move(work));
      flow.cv.notify_all();
    }
    const std::lock_guard lock(flow.mu);
    flow.todo_closed = true;
    flow.cv.notify_all();
  };

  // A composer: whole frames, drawn into buffers the encoder gave back (or new ones).
  auto compose = [&] {
    Composer composer(cw, ch);
    for (;;) {
      FrameWork work;
      FramePtr out;
      {
        std::unique_lock lock(flow.mu);
        flow.cv.wait(lock, [&] { return flow.stop || !flow.todo.empty() || flow.todo_closed; });
        if (flow.stop || flow.todo.empty()) return;
        work = std::move(flow.todo.front());
        flow.todo.pop_front();
        if (!flow.spare.empty()) {
          out = std::move(flow.spare.back());
          flow.spare.pop_back();
        }
      }
      // A buffer the encoder still holds is left to it.
      if (out && av_frame_is_writable(out.get()) == 0) out.reset();
      if (!out) {
        auto made = picture_420(cw, ch);
        if (!made) return flow.fail(failed(made.error(), deadline));
        out = std::move(*made);
      }
      if (auto st = composer.compose(work, out.get()); !st) return flow.fail(failed(st.error(), deadline));
      work.drawn.clear();  // the source frames go back to their decoders now
      const std::lock_guard lock(flow.mu);
      flow.made.emplace(work.k, std::move(out));
      flow.cv.notify_all();
    }
  };

  // A stage that throws (out of memory) stops the run like any other failure.
  auto guarded = [&flow](auto stage) {
    return [&flow, stage] {
      try {
        stage();
      } catch (const std::exception& e) {
        flow.fail(Failure{Failure::Kind::Failed, e.what()});
      }
    };
  };
  try {
    crew.threads.emplace_back(guarded(read));
    for (int i = 0; i < composers; ++i) crew.threads.emplace_back(guarded(compose));
  } catch (const std::system_error& e) {
    flow.fail(Failure{Failure::Kind::Session, fmt::format("cannot start the render's threads: {}", e.what())});
  }

  // The encoder: frames in order, each with the sound up to its end.
  const auto stopped = [&]() -> Failure {
    const std::lock_guard lock(flow.mu);
    return flow.failure ? *flow.failure : deadline.ended();
  };
  for (std::int64_t k = 0; k < layers.frames; ++k) {
    FramePtr frame;
    {
      std::unique_lock lock(flow.mu);
      // The deadline and the caller's stop are looked at while waiting too: a stage may be deep
      // in a long decode.
      while (
          !flow.cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return flow.stop || flow.made.contains(k); })) {
        if (deadline.passed()) {
          if (!flow.failure) flow.failure = deadline.ended();
          flow.stop = true;
          flow.cv.notify_all();
        }
      }
      if (flow.stop) {
        lock.unlock();
        return core::Err{stopped()};
      }
      auto node = flow.made.extract(k);
      frame = std::move(node.mapped());
    }
    if (deadline.passed()) {
      flow.fail(deadline.ended());
      return core::Err{stopped()};
    }
    frame->pts = k;
    if (auto st = w.encode(w.venc.get(), w.vst, frame.get()); !st) return core::Err{failed(st.error(), deadline)};
    const auto target = static_cast<std::int64_t>(std::llround(static_cast<double>(k + 1) * frame_s * rate));
    if (auto st = sound.to(w, target); !st) return core::Err{failed(st.error(), deadline)};
    deadline.picture_written();
    {
      const std::lock_guard lock(flow.mu);
      flow.spare.push_back(std::move(frame));
      --flow.in_flight;
      flow.cv.notify_all();
    }
    report(static_cast<double>(k + 1) / static_cast<double>(layers.frames));
  }
  if (auto s = w.encode(w.venc.get(), w.vst, nullptr); !s) return core::Err{failed(s.error(), deadline)};
  if (auto s = w.push_audio(true); !s) return core::Err{failed(s.error(), deadline)};
  if (auto s = w.encode(w.aenc.get(), w.ast, nullptr); !s) return core::Err{failed(s.error(), deadline)};
  const int rc = av_write_trailer(w.out.get());
  if (rc < 0) return core::Err{failed(av_text(rc), deadline)};
  if (job.progress) job.progress(1.0f);
  return Rendered{layers.frames, static_cast<double>(layers.frames) * frame_s};
}

}  // namespace

core::Result<MediaFacts> probe(const fs::path& absolute) {
  auto opened = open_media(absolute, nullptr);
  if (!opened) return core::err(fmt::format("probe: {}", opened.error()));
  AVFormatContext* fmt = opened->get();
  MediaFacts facts;
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
    facts.duration_s = static_cast<double>(fmt->duration) / AV_TIME_BASE;
  const int a = first_stream(fmt, AVMEDIA_TYPE_AUDIO);
  facts.audio = a >= 0;
  if (facts.audio) facts.sample_rate = std::max(0, fmt->streams[a]->codecpar->sample_rate);
  const int v = first_stream(fmt, AVMEDIA_TYPE_VIDEO);
  if (v < 0) return facts;
  const AVStream* st = fmt->streams[v];
  facts.video = st->codecpar->width > 0 && st->codecpar->height > 0;
  facts.width = st->codecpar->width;
  facts.height = st->codecpar->height;
  facts.tb_num = st->time_base.num;
  facts.tb_den = st->time_base.den;
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) facts.nominal_fps = av_q2d(st->avg_frame_rate);
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
    facts.video_s = static_cast<double>(st->duration) * av_q2d(st->time_base);
  std::size_t matrix_size = 0;
  const std::uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
  if (matrix != nullptr && matrix_size >= sizeof facts.display_matrix) {
    std::memcpy(facts.display_matrix.data(), matrix, sizeof facts.display_matrix);
    facts.has_display_matrix = true;
  }
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (static_cast<int>(i) != v) fmt->streams[i]->discard = AVDISCARD_ALL;
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return facts;
  std::vector<std::int64_t> times;
  const double per_second = st->time_base.num > 0 ? static_cast<double>(st->time_base.den) / st->time_base.num : 0;
  for (int n = 0; n < FACT_PACKETS * 4;) {
    if (av_read_frame(fmt, pkt.get()) < 0) break;
    if (pkt->stream_index == v) {
      ++n;
      if (pkt->duration > 0 && (facts.min_frame_ticks == 0 || pkt->duration < facts.min_frame_ticks)) {
        facts.min_frame_ticks = pkt->duration;
      }
      if (pkt->pts != AV_NOPTS_VALUE) times.push_back(pkt->pts);
      if (pkt->pts != AV_NOPTS_VALUE && (!facts.first_pts || pkt->pts < *facts.first_pts)) facts.first_pts = pkt->pts;
      if (n >= FACT_PACKETS) {
        av_packet_unref(pkt.get());
        break;
      }
    }
    av_packet_unref(pkt.get());
  }
  // The frames' own lengths come from their presentation times (a muxer may state every packet a
  // tick long); whether the rate varies is the shared rule's call.
  std::vector<double> ticks(times.begin(), times.end());
  const double stated = st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0 ? av_q2d(st->r_frame_rate) : 0;
  const auto judged = frame_rate::judge(std::move(ticks), per_second, facts.nominal_fps, stated);
  if (judged.shortest >= 1) {
    const auto shortest = static_cast<std::int64_t>(std::llround(judged.shortest));
    if (facts.min_frame_ticks == 0 || 2 * facts.min_frame_ticks < shortest) facts.min_frame_ticks = shortest;
  }
  facts.variable_rate = judged.variable;
  facts.grid_frame_ticks = frame_rate::grid_frame(facts.min_frame_ticks, judged.usual, per_second, facts.nominal_fps);
  return facts;
}

core::Result<Rendered, Failure> render(const Job& job) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  const int rate = job.sample_rate > 0 ? job.sample_rate : DEFAULT_RATE;
  const auto began = SteadyClock::now();
  Deadline deadline{began +
                    std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(job.budget_s, 0.0, 1e7) * 1000))};
  if (job.stall_s > 0) {
    deadline.stall =
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(std::min(job.stall_s, 1e7)));
  }
  deadline.stop = job.stop;
  auto last_report = began - std::chrono::seconds(1);
  auto report = [&](double fraction) {
    const auto now = SteadyClock::now();
    if (!job.progress || now - last_report < std::chrono::milliseconds(100)) return;
    last_report = now;
    job.progress(static_cast<float>(std::clamp(fraction, 0.0, 1.0)));
  };

  if (job.layers.frames > 0) {
    std::optional<Sound> mixed;
    if (!job.wav.empty()) {
      auto s = Decoding::open(job.wav, AVMEDIA_TYPE_AUDIO, &deadline);
      if (!s) return core::Err{failed(s.error(), deadline)};
      mixed.emplace(std::move(*s), rate);
      mixed->start(std::isfinite(job.wav_from_s) ? std::max(job.wav_from_s, -1e6) : 0.0);
    }
    return render_layers(job, deadline, mixed, report);
  }

  // The picture's source, its facts and a second reader for its sound.
  std::optional<Sampler> pictures;
  std::optional<Sound> clip_sound;
  MediaFacts facts;
  SourceLook look;
  AVRational source_tb{1, 1};
  bool any_sound = false;
  for (const Insert& i : job.inserts) any_sound = any_sound || (i.sound && !i.black);
  if (!job.source.empty()) {
    auto f = probe(job.source);
    if (!f) return core::Err{Failure{Failure::Kind::Failed, f.error()}};
    facts = *f;
    auto dec = Decoding::open(job.source, AVMEDIA_TYPE_VIDEO, &deadline, decoder_threads(1));
    if (!dec) return core::Err{failed(dec.error(), deadline)};
    source_tb = dec->st()->time_base;
    look.sample_aspect = dec->st()->codecpar->sample_aspect_ratio;
    std::size_t size = 0;
    const std::uint8_t* matrix = av_stream_get_side_data(dec->st(), AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix != nullptr && size >= 9 * sizeof(std::int32_t)) look.display_matrix.assign(matrix, matrix + size);
    pictures.emplace(std::move(*dec), half_frame_s(facts));
    if (any_sound && facts.audio) {
      auto s = Decoding::open(job.source, AVMEDIA_TYPE_AUDIO, &deadline);
      if (s) clip_sound.emplace(std::move(*s), rate);
    }
  }
  std::optional<Sound> mixed;
  if (!job.wav.empty()) {
    auto s = Decoding::open(job.wav, AVMEDIA_TYPE_AUDIO, &deadline);
    if (!s) return core::Err{failed(s.error(), deadline)};
    mixed.emplace(std::move(*s), rate);
    mixed->start(0);
  }

  if (pictures) {
    auto writer = open_writer(job, &facts, look, deadline);
    if (!writer) return core::Err{writer.error()};
    Writer w = std::move(*writer);

    const double frame_s = static_cast<double>(job.frame_num) / job.frame_den;
    std::int64_t total_frames = 0;
    for (const Insert& i : job.inserts) total_frames += std::max<std::int64_t>(i.frames, 0);
    std::int64_t k = 0;             // output frames written
    std::int64_t samples_done = 0;  // output sound frames written
    std::vector<float> mix;
    const std::int64_t wav_limit =
        job.wav_limit_s >= 0 ? static_cast<std::int64_t>(std::llround(job.wav_limit_s * rate)) : -1;
    std::int64_t wav_done = 0;

    // Sound up to the end of output frame `upto`, with the clip's own sound when it plays.
    auto sound_to = [&](std::int64_t upto, bool clip_plays) -> core::Status {
      const auto target = static_cast<std::int64_t>(std::llround(static_cast<double>(upto) * frame_s * rate));
      while (samples_done < target) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(target - samples_done, 4096));
        mix.assign(n * OUT_CHANNELS, 0.0f);
        if (clip_plays && clip_sound) {
          if (auto s = clip_sound->add_into(mix.data(), n); !s) return core::err(s.error());
        }
        if (mixed && (wav_limit < 0 || wav_done < wav_limit)) {
          const auto m = static_cast<std::size_t>(
              wav_limit < 0 ? static_cast<std::int64_t>(n)
                            : std::min<std::int64_t>(static_cast<std::int64_t>(n), wav_limit - wav_done));
          if (auto s = mixed->add_into(mix.data(), m); !s) return core::err(s.error());
          wav_done += static_cast<std::int64_t>(m);
        }
        if (auto s = w.add_audio(mix.data(), n); !s) return s;
        samples_done += static_cast<std::int64_t>(n);
      }
      return {};
    };

    // The reader: each output frame's picture, decoded, sampled and made ready to encode in order,
    // a few frames ahead of the encoder on a thread of its own, so that the encoder's thread only
    // hands frames to the encoder and the sound: the decoding, the conversion and the encoder's
    // hand-over do not wait for each other frame by frame when cores are scarce. A source frame
    // already in the encoder's size and format is handed over as it is (the encoder copies it in),
    // as the converter would have copied it.
    const int ew = w.venc->width, eh = w.venc->height;
    Handoff handoff(CUT_FRAMES_AHEAD);
    auto read = [&] {
      SwsPtr sws;
      FramePtr black;
      const auto ready = [&](const AVFrame* src) -> core::Result<Ready> {
        if (src == nullptr) {
          if (!black) {
            auto made = picture_420(ew, eh);
            if (!made) return core::err(made.error());
            black = std::move(*made);
            paint_black(black.get());
          }
          auto view = bare_view(black.get());
          if (!view) return core::err(view.error());
          return Ready{std::move(*view), false};
        }
        if (src->format == AV_PIX_FMT_YUV420P && src->width == ew && src->height == eh) {
          auto view = bare_view(src);
          if (!view) return core::err(view.error());
          return Ready{std::move(*view), false};
        }
        FramePtr out = handoff.reuse();
        if (out && av_frame_is_writable(out.get()) == 0) out.reset();
        if (!out) {
          auto made = picture_420(ew, eh);
          if (!made) return core::err(made.error());
          out = std::move(*made);
        }
        sws.reset(sws_getCachedContext(sws.release(), src->width, src->height, static_cast<AVPixelFormat>(src->format),
                                       ew, eh, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!sws) return core::err(std::string("no picture converter for this source"));
        sws_scale(sws.get(), src->data, src->linesize, 0, src->height, out->data, out->linesize);
        return Ready{std::move(out), true};
      };
      for (const Insert& ins : job.inserts) {
        const double start_s = static_cast<double>(ins.start) * job.tb_num / job.tb_den;
        if (!ins.black && ins.frames > 0) {
          if (auto s = pictures->start(start_s); !s) return handoff.fail(failed(s.error(), deadline));
        }
        for (std::int64_t n = 0; n < ins.frames; ++n) {
          if (deadline.passed()) return handoff.fail(deadline.ended());
          // By the source's timestamps, never by counting its frames.
          ShotPtr shot;
          if (!ins.black) {
            auto at = pictures->at(start_s + static_cast<double>(n) * frame_s);
            if (!at) return handoff.fail(failed(at.error(), deadline));
            shot = std::move(*at);
          }
          auto made = ready(shot ? shot->frame() : nullptr);
          if (!made) return handoff.fail(failed(made.error(), deadline));
          if (!handoff.put(std::move(*made))) return;
        }
      }
      handoff.close();
    };
    Crew reader(handoff);
    try {
      reader.threads.emplace_back([&handoff, &read] {
        try {
          read();
        } catch (const std::exception& e) {
          handoff.fail(Failure{Failure::Kind::Failed, e.what()});
        }
      });
    } catch (const std::system_error& e) {
      return core::Err{Failure{Failure::Kind::Session, fmt::format("cannot start the render's threads: {}", e.what())}};
    }

    for (const Insert& ins : job.inserts) {
      if (deadline.passed()) return core::Err{deadline.ended()};
      const bool clip_plays = !ins.black && ins.sound && clip_sound.has_value();
      if (!ins.black && clip_sound && ins.sound) {
        clip_sound->start(static_cast<double>(ins.start) * job.tb_num / job.tb_den);
      }
      for (std::int64_t n = 0; n < ins.frames; ++n) {
        if (deadline.passed()) return core::Err{deadline.ended()};
        auto got = handoff.take(deadline);
        if (!got) return core::Err{got.error()};
        got->frame->pts = k;
        if (auto s = w.encode(w.venc.get(), w.vst, got->frame.get()); !s) return core::Err{failed(s.error(), deadline)};
        ++k;
        handoff.give_back(std::move(*got));
        if (auto s = sound_to(k, clip_plays); !s) return core::Err{failed(s.error(), deadline)};
        report(static_cast<double>(k) / static_cast<double>(std::max<std::int64_t>(1, total_frames)));
      }
    }
    if (k == 0) return core::Err{Failure{Failure::Kind::Failed, "nothing to write"}};
    if (auto s = w.encode(w.venc.get(), w.vst, nullptr); !s) return core::Err{failed(s.error(), deadline)};
    if (auto s = w.push_audio(true); !s) return core::Err{failed(s.error(), deadline)};
    if (auto s = w.encode(w.aenc.get(), w.ast, nullptr); !s) return core::Err{failed(s.error(), deadline)};
    const int rc = av_write_trailer(w.out.get());
    if (rc < 0) return core::Err{failed(av_text(rc), deadline)};
    if (job.progress) job.progress(1.0f);
    return Rendered{k, static_cast<double>(k) * frame_s};
  }

  // Sound only: the WAV, whole or up to its limit.
  if (!mixed) return core::Err{Failure{Failure::Kind::Failed, "nothing to write"}};
  double wav_s = 0;
  if (auto f = probe(job.wav)) wav_s = f->duration_s;
  auto writer = open_writer(job, nullptr, look, deadline);
  if (!writer) return core::Err{writer.error()};
  Writer w = std::move(*writer);
  const std::int64_t limit = job.wav_limit_s >= 0 ? static_cast<std::int64_t>(std::llround(job.wav_limit_s * rate))
                                                  : std::numeric_limits<std::int64_t>::max();
  std::int64_t done = 0;
  std::vector<float> mix;
  while (done < limit && !mixed->exhausted()) {
    if (deadline.passed()) return core::Err{deadline.ended()};
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(4096, limit - done));
    mix.assign(n * OUT_CHANNELS, 0.0f);
    auto got = mixed->add_into(mix.data(), n);
    if (!got) return core::Err{failed(got.error(), deadline)};
    // The file's last piece is shorter: only what it held is written.
    if (auto s = w.add_audio(mix.data(), *got); !s) return core::Err{failed(s.error(), deadline)};
    done += static_cast<std::int64_t>(*got);
    if (wav_s > 0) report(static_cast<double>(done) / (wav_s * rate));
  }
  if (auto s = w.push_audio(true); !s) return core::Err{failed(s.error(), deadline)};
  if (auto s = w.encode(w.aenc.get(), w.ast, nullptr); !s) return core::Err{failed(s.error(), deadline)};
  const int rc = av_write_trailer(w.out.get());
  if (rc < 0) return core::Err{failed(av_text(rc), deadline)};
  if (job.progress) job.progress(1.0f);
  return Rendered{0, static_cast<double>(done) / rate};
}

}  // namespace marlow::av_compose
