#include "dsp/buffer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "av/audio_decode.hpp"

namespace marlow::dsp::buffer {

namespace {

// Rounds half away from zero, as the sample conversions are specified.
std::int64_t round_away(double v) { return static_cast<std::int64_t>(std::round(v)); }

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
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

void AudioBuf::clip_secs(bool has_end, double start_s, double end_s) {
  const std::size_t n = frames();
  if (channels.empty() || n == 0) return;
  const double start = std::isnan(start_s) ? 0.0 : std::max(start_s, 0.0);
  const double s_exact = std::round(start * rate);
  const std::uint64_t s = s_exact >= static_cast<double>(n) ? n : static_cast<std::uint64_t>(s_exact);
  std::uint64_t e = n;
  // A start that is not a number counts as 0 here too, so it cannot void the end.
  if (has_end && end_s > (std::isnan(start_s) ? 0.0 : start_s)) {
    const double e_exact = std::max(0.0, std::round(end_s * rate));
    e = e_exact >= static_cast<double>(n) ? n : static_cast<std::uint64_t>(e_exact);
  }
  if (s >= e) return;
  for (auto& c : channels) {
    c.erase(c.begin() + static_cast<std::ptrdiff_t>(e), c.end());
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(s));
  }
}

core::Result<AudioBuf> decode_input(const std::filesystem::path& path) {
  auto decoder = audio_decode::Decoder::open(path);
  if (!decoder) return core::err(decoder.error());
  const audio_decode::Format& f = decoder->format();
  AudioBuf buf;
  buf.rate = f.sample_rate > 0 ? static_cast<std::uint32_t>(f.sample_rate) : UNSTATED_RATE;
  const std::size_t wanted = f.layout_stated && f.channels > 0 ? static_cast<std::size_t>(f.channels) : 2;
  buf.channels.assign(wanted, {});
  // The stated length sizes the arrays once; a wrong statement only costs regrowth.
  if (f.frames && *f.frames * wanted <= MAX_SAMPLES) {
    for (auto& c : buf.channels) c.reserve(static_cast<std::size_t>(*f.frames));
  }
  std::uint64_t held = 0;
  bool too_long = false;
  auto totals = decoder->run([&](const audio_decode::Piece& p) {
    held += static_cast<std::uint64_t>(p.frames) * wanted;
    if (held > MAX_SAMPLES) {
      too_long = true;
      return false;
    }
    const std::size_t used = std::min(wanted, static_cast<std::size_t>(p.channels));
    const auto stride = static_cast<std::size_t>(p.channels);
    for (std::size_t c = 0; c < used; ++c) {
      auto& out = buf.channels[c];
      const std::size_t at = out.size();
      out.resize(at + p.frames);
      for (std::size_t i = 0; i < p.frames; ++i) out[at + i] = p.samples[i * stride + c];
    }
    return true;
  });
  if (too_long) return core::err(fmt::format("decode: sound too long to hold (over {} samples)", MAX_SAMPLES));
  if (!totals) return core::err(totals.error());
  std::size_t longest = 0;
  for (const auto& c : buf.channels) longest = std::max(longest, c.size());
  for (auto& c : buf.channels) c.resize(longest, 0.0f);
  return buf;
}

std::int16_t to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  const float scaled = clamped * 32767.0f;
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(round_away(scaled), -32768, 32767));
}

core::Status write_wav(const AudioBuf& buf, const std::filesystem::path& path) {
  // Stereo as ensure_channels(2) would make it, read in place rather than copied: mono is
  // written to both sides, channels past the second are left out.
  static const std::vector<float> NONE;
  const std::vector<float>& left = buf.channels.empty() ? NONE : buf.channels[0];
  const std::vector<float>& right = buf.channels.size() > 1 ? buf.channels[1] : left;
  const std::uint64_t frames = left.size();
  const std::uint64_t data_bytes = frames * 4;
  if (data_bytes > 0xFFFFFFFFull - 36) return core::err(std::string("wav create: sound too long for a WAV file"));

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::err(fmt::format("wav create: {}", std::strerror(errno)));
  std::string block;
  put_u32(block, 0x46464952);  // "RIFF"
  put_u32(block, static_cast<std::uint32_t>(36 + data_bytes));
  put_u32(block, 0x45564157);  // "WAVE"
  put_u32(block, 0x20746d66);  // "fmt "
  put_u32(block, 16);
  put_u16(block, 1);  // PCM
  put_u16(block, 2);
  put_u32(block, buf.rate);
  put_u32(block, buf.rate * 4);
  put_u16(block, 4);
  put_u16(block, 16);
  put_u32(block, 0x61746164);  // "data"
  put_u32(block, static_cast<std::uint32_t>(data_bytes));

  if (const int e = core::write_all(fd, block); e != 0) {
    ::close(fd);
    return core::err(fmt::format("wav write: {}", std::strerror(e)));
  }
  // Written in bounded blocks: a long bake never needs a second copy of itself as bytes.
  constexpr std::size_t BLOCK_FRAMES = 65'536;
  std::vector<unsigned char> bytes(BLOCK_FRAMES * 4);
  for (std::uint64_t at = 0; at < frames; at += BLOCK_FRAMES) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_FRAMES, frames - at));
    for (std::size_t i = 0; i < len; ++i) {
      const auto l = static_cast<std::uint16_t>(to_pcm16(left[at + i]));
      const auto r = static_cast<std::uint16_t>(to_pcm16(right[at + i]));
      unsigned char* out = bytes.data() + i * 4;
      out[0] = static_cast<unsigned char>(l & 0xff);
      out[1] = static_cast<unsigned char>(l >> 8);
      out[2] = static_cast<unsigned char>(r & 0xff);
      out[3] = static_cast<unsigned char>(r >> 8);
    }
    const std::string_view chunk(reinterpret_cast<const char*>(bytes.data()), len * 4);
    if (const int e = core::write_all(fd, chunk); e != 0) {
      ::close(fd);
      return core::err(fmt::format("wav write: {}", std::strerror(e)));
    }
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return core::err(fmt::format("wav finalize: {}", std::strerror(errno)));
  return {};
}

}  // namespace marlow::dsp::buffer
