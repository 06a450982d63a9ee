// A FLAC file of digital silence written directly, frame by frame: every frame is one constant
// subframe, about a dozen bytes for 4096 samples, so hours of sound make a file of a megabyte or
// two in a moment (an encoder takes many seconds for the same). 16-bit, mono at 48 kHz unless
// asked for another rate (up to 655350 Hz) or two channels. The
// stream header can state the true length or none at all (a stream that does not say how long
// it is, as a piped encoder leaves it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace marlow::testkit {

namespace silent_flac_detail {

inline std::uint8_t crc8(const std::string& bytes, std::size_t from) {
  std::uint8_t crc = 0;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    crc ^= static_cast<std::uint8_t>(bytes[i]);
    for (int b = 0; b < 8; ++b) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

inline std::uint16_t crc16(const std::string& bytes, std::size_t from) {
  std::uint16_t crc = 0;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    crc ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[i]) << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

// The frame number in FLAC's UTF-8-like coding (numbers below 2^21 here).
inline void put_number(std::string& out, std::uint32_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (n >> 6)));
    out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
  } else if (n < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (n >> 12)));
    out.push_back(static_cast<char>(0x80 | ((n >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (n >> 18)));
    out.push_back(static_cast<char>(0x80 | ((n >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((n >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
  }
}

}  // namespace silent_flac_detail

// `seconds` of silence (rounded up to whole 4096-sample frames) at `out`; its path.
inline std::filesystem::path silent_flac(const std::filesystem::path& out, double seconds, bool state_length = true,
                                         std::uint32_t rate = 48000, bool stereo = false) {
  namespace d = silent_flac_detail;
  constexpr std::uint32_t BLOCK = 4096;
  const std::uint32_t RATE = rate;
  const auto frames = static_cast<std::uint32_t>((seconds * RATE + BLOCK - 1) / BLOCK);
  const std::uint64_t total = state_length ? static_cast<std::uint64_t>(frames) * BLOCK : 0;
  std::string f = "fLaC";
  f += std::string("\x80\x00\x00\x22", 4);  // the last metadata block: stream info, 34 bytes
  f += std::string("\x10\x00\x10\x00", 4);  // block sizes 4096..4096
  f += std::string(6, '\0');                // frame sizes unknown
  // 20 bits rate, 3 bits channels - 1, 5 bits bits per sample - 1, 36 bits total samples.
  const std::uint64_t packed =
      (static_cast<std::uint64_t>(RATE) << 44) | (std::uint64_t{stereo} << 41) | (15ull << 36) | total;
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((packed >> (8 * i)) & 0xFF));
  f += std::string(16, '\0');  // no MD5 of the samples
  for (std::uint32_t n = 0; n < frames; ++n) {
    const std::size_t start = f.size();
    f += std::string("\xFF\xF8", 2);  // sync, fixed block size
    // 4096 samples; 48 kHz, or the rate the stream info states.
    f.push_back(static_cast<char>(RATE == 48000 ? 0xCA : 0xC0));
    f.push_back(static_cast<char>(stereo ? 0x18 : 0x08));  // mono or two independent channels, 16 bits
    d::put_number(f, n);
    f.push_back(static_cast<char>(d::crc8(f, start)));
    for (int c = 0; c <= int{stereo}; ++c) f += std::string("\x00\x00\x00", 3);  // a constant subframe of value 0
    const std::uint16_t crc = d::crc16(f, start);
    f.push_back(static_cast<char>(crc >> 8));
    f.push_back(static_cast<char>(crc & 0xFF));
  }
  std::ofstream(out, std::ios::binary) << f;
  return out;
}

}  // namespace marlow::testkit
