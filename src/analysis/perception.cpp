/*
 * Reduces an audio file to a loudness envelope, onset times and highlight spans, streaming the
 * samples so the decoded audio is not held whole. Two routes, an in-process decoder and a float
 * WAV stream piped from an ffmpeg child, push interleaved samples into MonoMixer, which averages
 * the channels and feeds StreamingRms; describe then turns the RMS frames into the result. The
 * mixer must be finished before the framer's frames are read, because that flushes the tail.
 * audio_energy tries the decoder first, falls back to the child when it fails, and tells its
 * observer about the fallback only.
 */
#include "analysis/perception.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "av/audio_decode.hpp"
#include "av/ffmpeg_input.hpp"
#include "core/runtime.hpp"
#include "runtime/child_runner.hpp"
#include "runtime/resources.hpp"

namespace marlow::perception {

namespace {

constexpr double WINDOW_SECONDS = 0.046;
// Takes over at low rates: at 4000 Hz the 0.046 s window would be 184 samples, so 256 is used
// instead.
constexpr std::size_t MIN_WINDOW = 256;
// Keeps the division by the peak defined for silence: all-zero frames are divided by 1e-9 and stay
// zero.
constexpr float PEAK_FLOOR = 1e-9f;
constexpr float ONSET_LIFT = 0.03f;
constexpr std::ptrdiff_t ONSET_REACH = 8;  // frames either side of the local mean
constexpr double ONSET_GAP_SECONDS = 0.06;
constexpr double HIGHLIGHT_GAP_SECONDS = 0.25;
constexpr double HIGHLIGHT_MIN_SECONDS = 1.0;
// A data chunk with this size has no known length, so its samples are read until the stream ends.
constexpr std::uint32_t UNTIL_END = 0xFFFFFFFFu;
constexpr std::size_t SKIP_PIECE = 4096;

// Rounds halves away from zero to a count (never below zero).
std::int64_t round_frames(double x) { return static_cast<std::int64_t>(std::round(x)); }

// JSON has no NaN or infinity, so those become null. Formatting as a float keeps the short form:
// 0.1f gives 0.1, where widening to double first would give 0.10000000149011612.
void put_float(std::string& out, float v) {
  if (!std::isfinite(v)) out += "null";
  else fmt::format_to(std::back_inserter(out), "{}", v);
}
void put_double(std::string& out, double v) {
  if (!std::isfinite(v)) out += "null";
  else fmt::format_to(std::back_inserter(out), "{}", v);
}

// Single-precision numbers in their total order (negative NaN < -inf < ... < inf < NaN).
std::int32_t total_key(float v) {
  // For a negative value the shift yields 0x7FFFFFFF, which flips all bits but the sign, so a
  // larger magnitude gets a smaller key: -2 maps below -1. Non-negative values are left as they
  // are.
  auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// The caller must make sure that at + 1 is inside the vector.
std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Builds an error whose flag says the stream did not end early; the ffmpeg route kills the child
// on such errors.
WavStreamError other(std::string message) { return WavStreamError{std::move(message), false}; }

}  // namespace

// ---- Frames -----------------------------------------------------------------------------

FrameGeometry frame_geometry(std::uint64_t rate) {
  // A rate of 0 counts as 1 Hz, which keeps the division below defined. At 48000 Hz the window is
  // 2208 samples, the hop 1104 and the hop time 0.023 s.
  const double r = static_cast<double>(std::max<std::uint64_t>(rate, 1));
  const auto window = std::max<std::size_t>(static_cast<std::size_t>(round_frames(r * WINDOW_SECONDS)), MIN_WINDOW);
  const std::size_t hop = window / 2;
  return FrameGeometry{window, hop, static_cast<double>(hop) / r};
}

// The hop must not exceed the window, since push erases that many samples from a full window. A
// hop of 0 is raised to 1 so that finish makes progress.
StreamingRms::StreamingRms(std::size_t window, std::size_t hop)
    : window_(window), hop_(std::max<std::size_t>(hop, 1)) {}

void StreamingRms::emit(std::size_t count) {
  // Summed in double, so that adding thousands of small squares loses little precision. The count
  // must not be zero.
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(pending_[i]) * static_cast<double>(pending_[i]);
  frames_.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(count))));
}

void StreamingRms::push(float sample) {
  pending_.push_back(sample);
  // Dropping one hop leaves window - hop samples as the overlap with the next frame, so frame j
  // starts at sample j * hop. The buffer is below a full window again after each push.
  if (pending_.size() == window_) {
    emit(window_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(hop_));
  }
}

// Emits the shorter frames at the end, each averaged over the samples it really has. With a window
// of 2208 and a hop of 1104, 1500 pending samples give a frame of 1500 and then one of 396.
void StreamingRms::finish() {
  while (!pending_.empty()) {
    emit(pending_.size());
    if (hop_ >= pending_.size()) break;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(hop_));
  }
  pending_.clear();
}

// The mixer keeps a reference to the framer, so the framer must outlive it.
MonoMixer::MonoMixer(StreamingRms& framer, std::uint32_t channels)
    : framer_(framer),
      channels_(std::max<std::uint32_t>(channels, 1)),
      reciprocal_(1.0f / static_cast<float>(channels_)) {}

// Call this between frames only: the partial sum and the count of samples taken are not reset, and
// push closes a frame when that count equals the channel count.
void MonoMixer::set_channels(std::uint32_t channels) {
  channels_ = std::max<std::uint32_t>(channels, 1);
  reciprocal_ = 1.0f / static_cast<float>(channels_);
}

void MonoMixer::end_frame() {
  framer_.push(sum_ * reciprocal_);
  sum_ = 0;
  taken_ = 0;
  ++mono_;
}

void MonoMixer::push(float sample) {
  sum_ += sample;
  if (++taken_ == channels_) end_frame();
}

void MonoMixer::finish() {
  // An incomplete last frame is still scaled by the full channel count, so a lone 0.8 in stereo
  // becomes 0.4. The mixer flushes first because this sample belongs in the framer's tail.
  if (taken_ > 0) end_frame();
  framer_.finish();
}

// ---- Envelope, onsets, highlights -------------------------------------------------------

std::pair<std::vector<float>, std::vector<double>> envelope_and_onsets(std::vector<float> e, double h) {
  std::vector<double> onsets;
  const std::size_t n = e.size();
  if (n == 0) return {std::move(e), std::move(onsets)};
  float peak = 0;
  // The comparison is false for NaN, so a NaN frame cannot become the peak.
  for (float v : e) peak = v > peak ? v : peak;
  peak = std::max(peak, PEAK_FLOOR);
  for (float& v : e) v /= peak;

  std::vector<float> d(n);
  // The first frame counts as a rise from silence, so a sound that starts at once can be an onset.
  // Falls are clamped to zero below.
  d[0] = e[0];
  for (std::size_t i = 1; i < n; ++i) d[i] = std::max(e[i] - e[i - 1], 0.0f);

  const std::int64_t gap = round_frames(ONSET_GAP_SECONDS / h);
  // Starts just far enough back for frame 0 to pass the gap test.
  std::int64_t last = -(gap + 1);
  const auto sn = static_cast<std::ptrdiff_t>(n);
  for (std::ptrdiff_t j = 0; j < sn; ++j) {
    // The mean covers up to 17 frames, this one included, and is divided by the real count near
    // the edges. A lone rise x among zeros must therefore exceed x / 17 + 0.03, or about 0.032.
    const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, j - ONSET_REACH);
    const std::ptrdiff_t to = std::min<std::ptrdiff_t>(sn, j + ONSET_REACH + 1);
    float sum = 0;
    for (std::ptrdiff_t k = from; k < to; ++k) sum += d[static_cast<std::size_t>(k)];
    const float mean = sum / static_cast<float>(to - from);
    const float here = d[static_cast<std::size_t>(j)];
    const float prev = j == 0 ? 0.0f : d[static_cast<std::size_t>(j - 1)];
    const float next = j == sn - 1 ? 0.0f : d[static_cast<std::size_t>(j + 1)];
    // The strict test on the left and the loose one on the right pick the first frame of a flat
    // top. At a hop of 0.023 s the gap is 3 frames, so onsets lie at least 4 frames apart.
    if (here > mean + ONSET_LIFT && here > prev && here >= next && j - last > gap) {
      onsets.push_back(h * static_cast<double>(j));
      last = j;
    }
  }
  return {std::move(e), std::move(onsets)};
}

// Finds spans where the envelope stays at or above its mean plus half a standard deviation,
// bridging short dips, and returns them with the highest mean energy first.
std::vector<Highlight> compute_highlights(const std::vector<float>& e, double h) {
  std::vector<Highlight> out;
  const std::size_t n = e.size();
  if (n == 0 || !(h > 0)) return out;
  float sum = 0;
  for (float v : e) sum += v;
  const float mu = sum / static_cast<float>(n);
  float sq = 0;
  for (float v : e) sq += (v - mu) * (v - mu);
  const float sigma = std::sqrt(sq / static_cast<float>(n));
  // In an all-zero envelope the deviation is 0 and each frame meets the threshold, so a long
  // enough one yields a single span with score 0. A NaN frame makes the threshold NaN, and no span
  // is found.
  const float threshold = mu + 0.5f * sigma;
  // With a hop of 0.023 s, 11 quiet frames in a row are bridged and a span needs 43 frames.
  const std::int64_t quiet_allowed = round_frames(HIGHLIGHT_GAP_SECONDS / h);
  const std::int64_t shortest = round_frames(HIGHLIGHT_MIN_SECONDS / h);

  std::size_t j = 0;
  while (j < n) {
    if (!(e[j] >= threshold)) {
      ++j;
      continue;
    }
    const std::size_t s = j;
    // t is the last loud frame so far. Quiet frames between loud ones stay in the span and lower
    // its score, but those after t are left out.
    std::size_t t = j;
    std::int64_t quiet = 0;
    std::size_t k = j + 1;
    for (; k < n; ++k) {
      if (e[k] >= threshold) {
        t = k;
        quiet = 0;
      } else if (++quiet > quiet_allowed) {
        break;
      }
    }
    if (static_cast<std::int64_t>(t - s + 1) >= shortest) {
      float total = 0;
      for (std::size_t i = s; i <= t; ++i) total += e[i];
      out.push_back(
          Highlight{h * static_cast<double>(s), h * static_cast<double>(t + 1), total / static_cast<float>(t - s + 1)});
    }
    // Frame k is either the quiet one that broke the run or past the end, so the search can resume
    // after it.
    j = k + 1;
  }
  // Comparing by total_key keeps the ordering valid even for NaN scores, and the stable sort
  // leaves equal scores in time order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Highlight& a, const Highlight& b) { return total_key(a.score) > total_key(b.score); });
  return out;
}

AudioPerception describe(std::uint32_t rate, std::uint64_t mono_samples, std::vector<float> frames) {
  AudioPerception p;
  // Recomputed from the rate, so callers must have cut the frames with the geometry of this same
  // rate or the times will be off.
  const FrameGeometry g = frame_geometry(rate);
  p.sample_rate = rate;
  p.duration_s = rate > 0 ? static_cast<double>(mono_samples) / static_cast<double>(rate) : 0.0;
  p.hop_seconds = g.hop_seconds;
  auto [envelope, onsets] = envelope_and_onsets(std::move(frames), g.hop_seconds);
  // Must run before the envelope is moved into the result.
  p.highlights = compute_highlights(envelope, g.hop_seconds);
  p.energy = std::move(envelope);
  p.onsets = std::move(onsets);
  return p;
}

// Written by hand rather than through a JSON value, so that energies and scores are printed as
// single-precision numbers.
std::string AudioPerception::to_text() const {
  std::string out = fmt::format("{{\"sample_rate\":{},\"duration_s\":", sample_rate);
  put_double(out, duration_s);
  out += ",\"hop_seconds\":";
  put_double(out, hop_seconds);
  out += ",\"energy\":[";
  for (std::size_t i = 0; i < energy.size(); ++i) {
    if (i) out += ',';
    put_float(out, energy[i]);
  }
  out += "],\"onsets\":[";
  for (std::size_t i = 0; i < onsets.size(); ++i) {
    if (i) out += ',';
    put_double(out, onsets[i]);
  }
  out += "],\"highlights\":[";
  for (std::size_t i = 0; i < highlights.size(); ++i) {
    if (i) out += ',';
    out += "{\"start\":";
    put_double(out, highlights[i].start);
    out += ",\"end\":";
    put_double(out, highlights[i].end);
    out += ",\"score\":";
    put_float(out, highlights[i].score);
    out += '}';
  }
  out += "]}";
  return out;
}

core::Json AudioPerception::to_json() const {
  // Read back from the text so the page sees each single-precision value in its short form.
  auto parsed = core::parse_json(to_text());
  return parsed ? std::move(*parsed) : core::Json(nullptr);
}

// ---- In process --------------------------------------------------------------------------

core::Result<AudioPerception> audio_perception(const std::filesystem::path& path) {
  // The decoder streams pieces straight into the mixer: holding every channel of an hours-long
  // multichannel file first would take gigabytes for a result of a few megabytes.
  auto decoder = audio_decode::Decoder::open(path);
  if (!decoder) return core::err(decoder.error());
  std::uint32_t rate =
      decoder->format().sample_rate > 0 ? static_cast<std::uint32_t>(decoder->format().sample_rate) : 0;
  std::optional<StreamingRms> framer;
  std::optional<MonoMixer> mixer;
  std::uint32_t channels = 0;
  auto totals = decoder->run([&](const audio_decode::Piece& piece) {
    // The framer is built on the first piece because the format may not give a rate; the piece's
    // rate then fills in. Window and hop stay fixed from here on.
    if (!framer) {
      if (rate == 0) rate = static_cast<std::uint32_t>(std::max(piece.rate, 0));
      const FrameGeometry g = frame_geometry(rate);
      framer.emplace(g.window, g.hop);
      channels = static_cast<std::uint32_t>(std::max(piece.channels, 1));
      mixer.emplace(*framer, channels);
    }
    // The channel count may change between pieces. Each piece feeds whole frames, so the mixer is
    // at a frame boundary here, as set_channels requires.
    if (static_cast<std::uint32_t>(piece.channels) != channels) {
      channels = static_cast<std::uint32_t>(std::max(piece.channels, 1));
      mixer->set_channels(channels);
    }
    const std::size_t count = piece.frames * static_cast<std::size_t>(piece.channels);
    for (std::size_t i = 0; i < count; ++i) mixer->push(piece.samples[i]);
    return true;
  });
  if (!totals) return core::err(totals.error());
  // No piece arrived, so the result has zero duration and empty lists.
  if (!framer) return describe(rate, 0, {});
  mixer->finish();
  return describe(rate, mixer->mono_samples(), std::move(framer->frames()));
}

core::Result<AudioPerception> analyze_audio_perception(const std::string& path) { return audio_perception(path); }

// ---- The float WAV stream -----------------------------------------------------------------

StreamReader::StreamReader(int fd) : fd_(fd), buf_(CAPACITY) {}
// The reader owns its descriptor. Setting the source's to -1 keeps its destructor from closing the
// one that moved here.
StreamReader::StreamReader(StreamReader&& other) noexcept
    : fd_(other.fd_), buf_(std::move(other.buf_)), at_(other.at_), len_(other.len_) {
  other.fd_ = -1;
}
StreamReader::~StreamReader() {
  if (fd_ >= 0) ::close(fd_);
}

// May return fewer bytes than asked for; 0 means the end of the stream, or that max was 0.
// Buffered bytes are handed out before the descriptor is read again, so small and large reads can
// be mixed.
core::Result<std::size_t, std::string> StreamReader::read_some(std::uint8_t* out, std::size_t max) {
  if (max == 0) return std::size_t{0};
  if (at_ == len_) {
    // A large read goes straight to the caller; a small one refills the buffer.
    std::uint8_t* into = max >= buf_.size() ? out : buf_.data();
    const std::size_t room = max >= buf_.size() ? max : buf_.size();
    for (;;) {
      const ssize_t n = ::read(fd_, into, room);
      if (n >= 0) {
        if (into == out) return static_cast<std::size_t>(n);
        at_ = 0;
        len_ = static_cast<std::size_t>(n);
        break;
      }
      if (errno != EINTR) return core::err(std::string(std::strerror(errno)));
    }
    if (len_ == 0) return std::size_t{0};
  }
  const std::size_t take = std::min(max, len_ - at_);
  std::memcpy(out, buf_.data() + at_, take);
  at_ += take;
  return take;
}

// Repeats short reads until n bytes are in. Only the end of the stream sets the early-end flag; a
// failed read does not.
core::Result<std::vector<std::uint8_t>, WavStreamError> wav_read_exact(StreamReader& reader, std::size_t n,
                                                                       const std::string& what) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = reader.read_some(out.data() + got, n - got);
    if (!r) return core::Err{other(fmt::format("reading {}: {}", what, r.error()))};
    if (*r == 0) return core::Err{WavStreamError{fmt::format("the stream ended before {}", what), true}};
    got += *r;
  }
  return out;
}

// Walks the chunks up to the data chunk and leaves the reader at the first sample byte. The fmt
// chunk must come first, since the samples cannot be interpreted without it.
core::Result<WavFormat, WavStreamError> read_float_wav_header(StreamReader& reader) {
  auto riff = wav_read_exact(reader, 12, "the RIFF header");
  if (!riff) return core::Err{riff.error()};
  if (std::memcmp(riff->data(), "RIFF", 4) != 0 || std::memcmp(riff->data() + 8, "WAVE", 4) != 0)
    return core::Err{other("not a RIFF/WAVE stream")};
  WavFormat format;
  bool have_fmt = false;
  // Every turn consumes at least the 8-byte chunk header, so a finite stream ends the walk.
  for (;;) {
    auto head = wav_read_exact(reader, 8, "the data chunk");
    if (!head) return core::Err{head.error()};
    const std::uint32_t size = le32(head->data() + 4);
    // Chunks are padded to an even length: a size of 5 takes 6 bytes. Without the extra byte the
    // next header would be read one byte off.
    const std::uint64_t padded = static_cast<std::uint64_t>(size) + (size % 2);
    if (std::memcmp(head->data(), "fmt ", 4) == 0) {
      // The lower bound makes the fixed offsets up to 15 readable; the upper one keeps a bad size
      // from causing a large allocation.
      if (size < 16 || size > 64) return core::Err{other(fmt::format("a fmt chunk of {} bytes", size))};
      auto body = wav_read_exact(reader, static_cast<std::size_t>(padded), "the end of the fmt chunk");
      if (!body) return core::Err{body.error()};
      const auto& b = *body;
      const std::uint32_t tag = le16(b, 0);
      const std::uint32_t channels = le16(b, 2);
      const std::uint32_t rate = le32(b.data() + 4);
      const std::uint32_t bits = le16(b, 14);
      // The extensible form carries its real tag at offset 24, which is read only if the chunk is
      // at least 40 bytes long.
      const bool float_tag = tag == 3 || (tag == 0xFFFE && size >= 40 && le16(b, 24) == 3);
      if (!float_tag || bits != 32)
        return core::Err{
            other(fmt::format("expected 32-bit float samples, got format 0x{:04x} at {} bits", tag, bits))};
      if (channels == 0 || rate == 0) return core::Err{other(fmt::format("{} channels at {} Hz", channels, rate))};
      format.channels = channels;
      format.rate = rate;
      have_fmt = true;
    } else if (std::memcmp(head->data(), "data", 4) == 0) {
      if (!have_fmt) return core::Err{other("the data chunk came before the fmt chunk")};
      format.data_size = size;
      return format;
    } else {
      // Unknown chunks are read and dropped in small pieces, because a pipe cannot seek and the
      // size may be near 4 GiB.
      for (std::uint64_t left = padded; left > 0;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, SKIP_PIECE));
        auto dropped = wav_read_exact(reader, piece, "the end of a chunk");
        if (!dropped) return core::Err{dropped.error()};
        left -= piece;
      }
    }
  }
}

// Takes the reader by value, so the descriptor is closed by the time the caller goes on, whether
// this succeeds or not.
core::Result<AudioPerception, WavStreamError> audio_perception_from_wav_stream(StreamReader reader) {
  auto header = read_float_wav_header(reader);
  if (!header) return core::Err{header.error()};
  const FrameGeometry g = frame_geometry(header->rate);
  StreamingRms framer(g.window, g.hop);
  MonoMixer mixer(framer, header->channels);
  const bool bounded = header->data_size != UNTIL_END;
  std::uint64_t left = header->data_size;
  // The 3 spare bytes hold the start of a sample that a read cut in two, in front of a full read.
  std::vector<std::uint8_t> buf(StreamReader::CAPACITY + 3);
  std::size_t carried = 0;
  for (;;) {
    std::size_t want = StreamReader::CAPACITY;
    if (bounded) {
      if (left == 0) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
    }
    auto got = reader.read_some(buf.data() + carried, want);
    if (!got) return core::Err{other(fmt::format("reading samples: {}", got.error()))};
    // An end before the announced size is accepted, provided it falls between samples.
    if (*got == 0) break;
    if (bounded) left -= *got;
    const std::size_t have = carried + *got;
    // If 10 bytes arrive, 8 make two samples and 2 move to the front; a next read of 6 lands
    // behind them and completes two more.
    const std::size_t whole = have / 4 * 4;
    for (std::size_t at = 0; at < whole; at += 4) mixer.push(std::bit_cast<float>(le32(buf.data() + at)));
    carried = have - whole;
    std::memmove(buf.data(), buf.data() + whole, carried);
  }
  if (carried > 0) return core::Err{other(fmt::format("the data ends {} bytes into a sample", carried))};
  mixer.finish();
  return describe(header->rate, mixer.mono_samples(), std::move(framer.frames()));
}

}  // namespace marlow::perception

namespace marlow::perception_spine {

namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t STDERR_READ = 4096;
constexpr std::size_t STDERR_KEEP = 16384;

// Bounds how long a stop request can go unnoticed while the child writes nothing.
constexpr int STDERR_POLL_MS = 200;

// Keeps the newest bytes of the child's standard error so it never stalls on a full pipe. Reads
// until no writer holds the pipe, or until a stop (the quit) is requested.
std::string drain_stderr_tail(int fd, const std::stop_token& stop) {
  std::string kept;
  char buf[STDERR_READ];
  for (;;) {
    if (stop.stop_requested()) break;
    pollfd ready{fd, POLLIN, 0};
    const int rc = ::poll(&ready, 1, STDERR_POLL_MS);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) continue;
    if (rc < 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    kept.append(buf, static_cast<std::size_t>(n));
    // Drops the oldest bytes: 16000 kept plus 1000 new is 17000, so the first 616 go.
    if (kept.size() > STDERR_KEEP) kept.erase(0, kept.size() - STDERR_KEEP);
  }
  ::close(fd);
  return kept;
}

}  // namespace

core::Result<perception::AudioPerception> demux_audio_energy_streamed(const std::filesystem::path& source) {
  core::Command cmd;
  cmd.program = runtime::resolve_tool(runtime::FFMPEG_VAR, "ffmpeg");
  // The source's own channels and rate: the framer takes any shape.
  cmd.args = {"-v", "error"};
  const auto input = ffmpeg_input::input_args(source);
  cmd.args.insert(cmd.args.end(), input.begin(), input.end());
  // Drops video and writes 32-bit float WAV to standard output, the one sample format the header
  // reader accepts.
  cmd.args.insert(cmd.args.end(), {"-vn", "-c:a", "pcm_f32le", "-f", "wav", "-"});
  child_runner::add_tool_env(cmd);
  auto spawned = child_runner::start(cmd);
  if (!spawned) return core::err(fmt::format("ffmpeg spawn failed: {}", spawned.error()));
  core::Child child = std::move(*spawned);

  // The reader is a runtime thread: when waiting fails it outlives this call (the pipe may still
  // have a writer), and the quit's stop ends it then.
  auto err_tail = std::make_shared<std::promise<std::string>>();
  auto err_text = err_tail->get_future();
  const int err_fd = child.take_stderr();
  // Has to run before standard output is parsed: a child stuck on a full error pipe would stop
  // writing samples, and both sides would wait. Once started, the thread owns err_fd and closes
  // it.
  const bool reading = core::runtime().spawn_thread("ffmpeg-stderr", [err_tail, err_fd](const std::stop_token& stop) {
    err_tail->set_value(drain_stderr_tail(err_fd, stop));
  });
  if (!reading) {
    ::close(err_fd);
    // Killed and then waited for, so that no running or unreaped child is left behind.
    child.kill(SIGKILL);
    (void)child.wait();
    return core::err("ffmpeg stderr reader failed: no thread could be started");
  }

  auto result = perception::audio_perception_from_wav_stream(perception::StreamReader(child.take_stdout()));
  bool killed = false;
  // After an early end the child is left to exit by itself, as its status and error text explain
  // more. On other errors it may still be running, so it is killed before the wait.
  if (!result && !result.error().ended_early) {
    child.kill(SIGKILL);
    killed = true;
  }
  auto status = child.wait();
  if (!status) {
    // The reader ends once no writer holds the pipe (or at the quit); it is not waited for here.
    return core::err(fmt::format("ffmpeg wait failed: {}", status.error()));
  }
  // Blocks until the reader has seen the end of the error pipe, so the text is complete for the
  // messages below.
  const std::string err_tail_text = err_text.get();
  // Tested before the exit status, which after a kill would only reflect our own signal. A failed
  // exit comes next, even if the samples parsed, and an early end with a clean exit last.
  if (killed) return core::err(fmt::format("after wav demux: {}", result.error().message));
  if (!status->success()) return core::err(fmt::format("wav demux also failed: {}", tail_bytes(err_tail_text)));
  if (!result) return core::err(fmt::format("after wav demux: {}", result.error().message));
  return std::move(*result);
}

core::Result<std::string> audio_energy(const std::filesystem::path& source, const Observer& observer) {
  auto direct = perception::audio_perception(source);
  if (direct) return direct->to_text();
  // Started after the direct attempt, so wall_ms measures the fallback alone.
  const auto t0 = Clock::now();
  observer(Json{{"phase", "start"}, {"stage", "demux audio"}});
  auto streamed = demux_audio_energy_streamed(source);
  const std::int64_t wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  if (!streamed) {
    observer(Json{{"note", streamed.error()},
                  {"ok", false},
                  {"phase", "failed"},
                  {"stage", "demux audio"},
                  {"wall_ms", wall_ms}});
    // Both causes are reported, the decoder's first, since either may explain why the file cannot
    // be read.
    return core::err(fmt::format("audio_energy: {}; {}", direct.error(), streamed.error()));
  }
  observer(Json{{"ok", true}, {"phase", "done"}, {"stage", "demux audio"}, {"wall_ms", wall_ms}});
  return streamed->to_text();
}

}  // namespace marlow::perception_spine
