#include "dsp/buffer.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sndfile.h>

#include "core/file_io.hpp"
#include "av/audio_decode.hpp"

namespace marlow::dsp::buffer {

namespace {

// Rounds half away from zero, as the sample conversions are specified.
std::int64_t round_away(double v) { return static_cast<std::int64_t>(std::round(v)); }

// ---- the WAV reader

std::uint16_t le16_at(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32_at(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The rest of a GUID whose first two bytes are a plain format tag, as the extensible header
// names PCM and float samples.
constexpr unsigned char GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

static_assert(std::endian::native == std::endian::little, "float samples are copied as they are stored");

struct WavLayout {
  bool is_float = false;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint32_t bytes = 0;       // one sample's bytes in the file
  std::uint64_t data_at = 0;     // where the samples start
  std::uint64_t data_bytes = 0;  // as many as the file really holds
};

// What a WAV file holds and where. Nothing when it is a kind of WAV this reader leaves to the
// decoder (RF64 and compressed sound: ADPCM, mu-law, MP3 and the like); an error for a file that
// is no readable WAV at all.
class WavFile {
 public:
  explicit WavFile(int fd) : fd_(fd) {}
  ~WavFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  int fd() const { return fd_; }

  // Reads exactly `n` bytes at `at`; false at the end of the file or on a read error (errno set).
  bool read_at(std::uint64_t at, unsigned char* into, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_, into + done, n - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got == 0) errno = 0;
        return false;
      }
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// Chunks passed over before the samples; a file of countless tiny chunks is no sound file.
constexpr int MAX_WAV_CHUNKS = 4096;

core::Result<std::optional<WavLayout>> wav_layout(const WavFile& file, std::uint64_t file_size) {
  unsigned char head[12];
  if (!file.read_at(0, head, sizeof head))
    return core::err(std::string("wav open: the file is too short for a WAV header"));
  if (std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "BW64", 4) == 0) return std::optional<WavLayout>{};
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
    return core::err(std::string("wav open: not a RIFF WAVE file"));
  }
  WavLayout w;
  bool have_format = false;
  std::uint64_t at = 12;
  for (int chunk = 0;; ++chunk) {
    if (chunk >= MAX_WAV_CHUNKS)
      return core::err(fmt::format("wav open: more than {} chunks before the samples", MAX_WAV_CHUNKS));
    unsigned char ch[8];
    if (!file.read_at(at, ch, sizeof ch)) {
      if (errno != 0) return core::err(fmt::format("wav open: {}", std::strerror(errno)));
      return core::err(std::string(have_format ? "wav open: no data chunk" : "wav open: no fmt chunk"));
    }
    const std::uint64_t size = le32_at(ch + 4);
    const std::uint64_t body = at + 8;
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (size < 16) return core::err(fmt::format("wav open: a fmt chunk of {} bytes", size));
      unsigned char f[40] = {};
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof f));
      if (!file.read_at(body, f, want)) return core::err(std::string("wav open: the fmt chunk is cut short"));
      std::uint16_t tag = le16_at(f);
      w.channels = le16_at(f + 2);
      w.rate = le32_at(f + 4);
      const std::uint16_t bits = le16_at(f + 14);
      if (tag == 0xFFFE) {
        if (want < 40 || le16_at(f + 16) < 22)
          return core::err(std::string("wav open: the extensible fmt chunk is too short"));
        if (std::memcmp(f + 26, GUID_TAIL, sizeof GUID_TAIL) != 0) return std::optional<WavLayout>{};
        tag = le16_at(f + 24);
      }
      if (tag != 1 && tag != 3) return std::optional<WavLayout>{};
      if (w.channels == 0) return core::err(std::string("wav open: no channels"));
      if (w.rate == 0) return core::err(std::string("wav open: a sample rate of 0"));
      w.is_float = tag == 3;
      if (bits == 0 || bits > 64) return core::err(fmt::format("wav open: {}-bit samples", bits));
      w.bytes = (bits + 7u) / 8u;
      if (!w.is_float && w.bytes > 4) return core::err(fmt::format("wav open: {}-bit integer samples", bits));
      have_format = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!have_format) return core::err(std::string("wav open: the samples come before the fmt chunk"));
      w.data_at = body;
      const std::uint64_t held = file_size > body ? file_size - body : 0;
      // A length of 0 or 0xFFFFFFFF is what a writer that never came back to the header leaves:
      // the samples run to the end of the file. So do those of a file cut short.
      w.data_bytes = (size == 0 || size == 0xFFFFFFFFull) ? held : std::min(size, held);
      return std::optional<WavLayout>{w};
    }
    at = body + size + (size & 1);
  }
}

float wav_sample(const unsigned char* p, std::uint32_t bytes) {
  switch (bytes) {
    case 1: return static_cast<float>(static_cast<int>(p[0]) - 0x80) * (1.0f / 128.0f);
    case 2: return static_cast<float>(static_cast<std::int16_t>(le16_at(p))) * (1.0f / 32768.0f);
    case 3: {
      const auto v =
          static_cast<std::int32_t>((static_cast<std::uint32_t>(p[0]) << 8) | (static_cast<std::uint32_t>(p[1]) << 16) |
                                    (static_cast<std::uint32_t>(p[2]) << 24));
      return static_cast<float>(v) * (1.0f / 2147483648.0f);
    }
    default: return static_cast<float>(static_cast<std::int32_t>(le32_at(p))) * (1.0f / 2147483648.0f);
  }
}

std::string too_long_to_bake(std::uint64_t max_frames, std::uint32_t rate) {
  return fmt::format("decode: sound too long to bake (over {} frames, {:.0f} min at {} Hz)", max_frames,
                     static_cast<double>(max_frames) / rate / 60.0, rate);
}

// Reads a .wav file piece by piece: integer samples of 8 to 32 bits and 32-bit floats, the
// channels as the header says. False when the file is a kind of WAV the decoder reads instead.
core::Result<bool> stream_wav(const std::filesystem::path& path, const DecodeLimits& limits, const FormatSink& format,
                              const PieceSink& piece) {
  // Not blocking on open: a FIFO under the name is refused below, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::err(fmt::format("wav open: {}", std::strerror(errno)));
  const WavFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::err(fmt::format("wav open: {}", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return core::err(std::string("wav open: not a regular file"));
  auto layout = wav_layout(file, static_cast<std::uint64_t>(st.st_size));
  if (!layout) return core::err(layout.error());
  if (!*layout) return false;
  const WavLayout& w = **layout;
  if (w.is_float && w.bytes != 4) {
    return core::err(fmt::format("wav sample: {}-bit float samples are not read, only 32-bit", w.bytes * 8));
  }
  // Whole frames only: the bytes of a last, partial frame are no sound.
  const std::uint64_t frame_bytes = static_cast<std::uint64_t>(w.bytes) * w.channels;
  const std::uint64_t frames = w.data_bytes / frame_bytes;
  // The header states the length exactly, so a bake's bound is judged before a sample is read.
  if (limits.max_frames > 0 && frames > limits.max_frames)
    return core::err(too_long_to_bake(limits.max_frames, w.rate));
  if (frames * w.channels > MAX_SAMPLES) {
    return core::err(fmt::format("wav sample: sound too long to hold (over {} samples)", MAX_SAMPLES));
  }
  const std::size_t kept =
      limits.max_channels > 0 ? std::min<std::size_t>(w.channels, limits.max_channels) : w.channels;
  if (!format({w.rate, kept, frames, true})) return true;

  const std::uint64_t per_block = std::max<std::uint64_t>(1, (1u << 20) / frame_bytes);
  const auto block_frames = static_cast<std::size_t>(std::min(per_block, std::max<std::uint64_t>(frames, 1)));
  std::vector<unsigned char> block(static_cast<std::size_t>(block_frames * frame_bytes));
  std::vector<std::vector<float>> out(kept, std::vector<float>(block_frames));
  std::vector<const float*> at(kept);
  for (std::size_t c = 0; c < kept; ++c) at[c] = out[c].data();
  for (std::uint64_t done = 0; done < frames;) {
    if (limits.cancel && limits.cancel->load()) return core::err(std::string("cancelled"));
    const std::uint64_t n = std::min(per_block, frames - done);
    if (!file.read_at(w.data_at + done * frame_bytes, block.data(), static_cast<std::size_t>(n * frame_bytes))) {
      return core::err(fmt::format("wav sample: {}", errno != 0 ? std::strerror(errno) : "the file ended early"));
    }
    const unsigned char* p = block.data();
    for (std::uint64_t i = 0; i < n; ++i) {
      for (std::uint16_t c = 0; c < w.channels; ++c, p += w.bytes) {
        if (c >= kept) continue;
        float v;
        if (w.is_float) std::memcpy(&v, p, 4);
        else v = wav_sample(p, w.bytes);
        out[c][static_cast<std::size_t>(i)] = v;
      }
    }
    done += n;
    if (!piece(at.data(), static_cast<std::size_t>(n))) return true;
  }
  return true;
}

bool named_wav(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".wav";
}

}  // namespace

void AudioBuf::ensure_channels(std::size_t n) {
  if (channels.empty()) {
    channels.assign(n, {});
    return;
  }
  while (channels.size() < n) channels.push_back(channels.front());
  channels.resize(std::max<std::size_t>(n, 1));
}

Window trim_window(std::uint64_t n, std::uint32_t rate, bool has_end, double start_s, double end_s) {
  if (n == 0) return {0, 0};
  const double start = std::isnan(start_s) ? 0.0 : std::max(start_s, 0.0);
  const double s_exact = std::round(start * rate);
  const std::uint64_t s = s_exact >= static_cast<double>(n) ? n : static_cast<std::uint64_t>(s_exact);
  std::uint64_t e = n;
  // A start that is not a number counts as 0 here too, so it cannot void the end.
  if (has_end && end_s > (std::isnan(start_s) ? 0.0 : start_s)) {
    const double e_exact = std::max(0.0, std::round(end_s * rate));
    e = e_exact >= static_cast<double>(n) ? n : static_cast<std::uint64_t>(e_exact);
  }
  if (s >= e) return {0, n};
  return {s, e};
}

void AudioBuf::clip_secs(bool has_end, double start_s, double end_s) {
  const std::size_t n = frames();
  if (channels.empty() || n == 0) return;
  const Window keep = trim_window(n, rate, has_end, start_s, end_s);
  for (auto& c : channels) {
    c.erase(c.begin() + static_cast<std::ptrdiff_t>(keep.end), c.end());
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(keep.start));
  }
}

core::Status stream_input(const std::filesystem::path& path, const DecodeLimits& limits, const FormatSink& format,
                          const PieceSink& piece) {
  if (named_wav(path)) {
    auto wav = stream_wav(path, limits, format, piece);
    if (!wav) return core::err(wav.error());
    if (*wav) return {};
  }
  audio_decode::Options options;
  options.cancel = limits.cancel;
  auto decoder = audio_decode::Decoder::open(path, options);
  if (!decoder) return core::err(decoder.error());
  const audio_decode::Format& f = decoder->format();
  const std::uint32_t rate = f.sample_rate > 0 ? static_cast<std::uint32_t>(f.sample_rate) : UNSTATED_RATE;
  std::size_t wanted = f.layout_stated && f.channels > 0 ? static_cast<std::size_t>(f.channels) : 2;
  if (limits.max_channels > 0) wanted = std::min(wanted, limits.max_channels);
  const std::uint64_t max_frames = limits.max_frames > 0 ? limits.max_frames : MAX_SAMPLES / wanted;
  const auto too_long = [&] {
    if (limits.max_frames == 0) return fmt::format("decode: sound too long to hold (over {} samples)", MAX_SAMPLES);
    return too_long_to_bake(max_frames, rate);
  };
  // What the file states is judged before anything is decoded: a small file can hold hours.
  if (f.frames && *f.frames > max_frames) return core::err(too_long());
  if (!f.frames && f.duration_s && std::isfinite(*f.duration_s) &&
      *f.duration_s * rate > static_cast<double>(max_frames))
    return core::err(too_long());
  if (!format({rate, wanted, f.frames, false})) return {};
  std::vector<std::vector<float>> out(wanted);
  std::vector<const float*> at(wanted);
  std::uint64_t held = 0;
  bool over = false;
  bool stopped = false;
  auto totals = decoder->run([&](const audio_decode::Piece& p) {
    held += static_cast<std::uint64_t>(p.frames);
    if (held > max_frames) {
      over = true;
      return false;
    }
    // A piece of fewer channels than the stream stated leaves the others silent.
    const std::size_t used = std::min(wanted, static_cast<std::size_t>(p.channels));
    const auto stride = static_cast<std::size_t>(p.channels);
    for (std::size_t c = 0; c < wanted; ++c) {
      auto& o = out[c];
      o.resize(p.frames);
      if (c >= used) std::fill(o.begin(), o.end(), 0.0f);
      else
        for (std::size_t i = 0; i < p.frames; ++i) o[i] = p.samples[i * stride + c];
      at[c] = o.data();
    }
    if (!piece(at.data(), p.frames)) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (over) return core::err(too_long());
  if (stopped) return {};
  if (!totals) return core::err(totals.error());
  return {};
}

core::Result<AudioBuf> decode_input(const std::filesystem::path& path, const DecodeLimits& limits) {
  AudioBuf buf;
  auto read = stream_input(
      path, limits,
      [&](const StreamFormat& f) {
        buf.rate = f.rate;
        buf.channels.assign(f.channels, {});
        // The stated length sizes the arrays once; a wrong statement only costs regrowth.
        if (f.frames)
          for (auto& c : buf.channels) c.reserve(static_cast<std::size_t>(*f.frames));
        return true;
      },
      [&](const float* const* channels, std::size_t frames) {
        for (std::size_t c = 0; c < buf.channels.size(); ++c)
          buf.channels[c].insert(buf.channels[c].end(), channels[c], channels[c] + frames);
        return true;
      });
  if (!read) return core::err(read.error());
  return buf;
}

std::int16_t to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  const float scaled = clamped * 32767.0f;
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(round_away(scaled), -32768, 32767));
}

namespace {

// The most sample bytes a RIFF WAV's 32-bit lengths can state beside its 36 header bytes.
constexpr std::uint64_t MAX_WAV_DATA = 0xFFFFFFFFull - 36;

}  // namespace

WavWriter::~WavWriter() {
  // An unfinished file is the caller's to remove; its header is brought up to date on the way.
  if (sf_) sf_close(sf_);
  if (fd_ >= 0) ::close(fd_);
}

core::Status WavWriter::open(const std::filesystem::path& path, std::uint32_t rate) {
  if (sf_) sf_close(sf_);
  sf_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  frames_ = 0;
  // Opened here rather than by libsndfile, so the file gets the mode the umask gives and the
  // failure says the system's own words.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return core::err(fmt::format("wav create: {}", std::strerror(errno)));
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // libsndfile writes the header now and its lengths again on close.
  sf_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
  if (!sf_) return core::err(fmt::format("wav write: {}", sf_strerror(nullptr)));
  return {};
}

core::Status WavWriter::write(const float* left, const float* right, std::size_t n) {
  if ((frames_ + n) * 4 > MAX_WAV_DATA) return core::err(std::string("wav create: sound too long for a WAV file"));
  if (!sf_) return core::err(std::string("wav write: the file is not open"));
  // Our own rounding (half away from zero, symmetric), so the samples are what to_pcm16 says.
  samples_.resize(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    samples_[2 * i] = to_pcm16(left[i]);
    samples_[2 * i + 1] = to_pcm16(right[i]);
  }
  const sf_count_t put = sf_writef_short(sf_, samples_.data(), static_cast<sf_count_t>(n));
  if (put != static_cast<sf_count_t>(n)) return core::err(fmt::format("wav write: {}", sf_strerror(sf_)));
  frames_ += n;
  return {};
}

core::Status WavWriter::finish() {
  if (!sf_) return core::err(std::string("wav write: the file is not open"));
  SNDFILE* sf = sf_;
  sf_ = nullptr;
  const int fd = fd_;
  fd_ = -1;
  if (const int e = sf_close(sf); e != SF_ERR_NO_ERROR) {
    ::close(fd);
    return core::err(fmt::format("wav write: {}", sf_error_number(e)));
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return core::err(fmt::format("wav finalize: {}", std::strerror(e)));
  }
  if (::close(fd) != 0) return core::err(fmt::format("wav finalize: {}", std::strerror(errno)));
  return {};
}

core::Status write_wav(const AudioBuf& buf, const std::filesystem::path& path, const std::atomic<bool>* cancel) {
  // Stereo as ensure_channels(2) would make it, read in place rather than copied: mono is
  // written to both sides, channels past the second are left out.
  static const std::vector<float> NONE;
  const std::vector<float>& left = buf.channels.empty() ? NONE : buf.channels[0];
  const std::vector<float>& right = buf.channels.size() > 1 ? buf.channels[1] : left;
  const std::uint64_t frames = left.size();
  if (frames * 4 > MAX_WAV_DATA) return core::err(std::string("wav create: sound too long for a WAV file"));
  WavWriter out;
  if (auto opened = out.open(path, buf.rate); !opened) return opened;
  // Written in bounded blocks: a long sound never needs a second copy of itself as bytes.
  constexpr std::size_t BLOCK_FRAMES = 65'536;
  for (std::uint64_t at = 0; at < frames; at += BLOCK_FRAMES) {
    if (cancel && cancel->load()) return core::err(std::string("cancelled"));
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_FRAMES, frames - at));
    if (auto put = out.write(left.data() + at, right.data() + at, len); !put) return put;
  }
  return out.finish();
}

}  // namespace marlow::dsp::buffer
