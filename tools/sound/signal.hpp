// The small signal routines the sound tools share (sonoprobe's measures, the feature classifier): FIR design, the
// streaming decimator, the 1-8 kHz band-pass, 50 ms level frames, runs of flagged frames, order statistics and
// rounding. Plain computations on numbers; no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace marlow::sound {

inline constexpr int SR = 48000;     // decode rate, Hz
inline constexpr int BLOCK = 96000;  // samples per block (2 s)
inline constexpr int HOP = 2400;     // samples per level frame (50 ms)
inline constexpr int HOP_MS = HOP * 1000 / SR;

// Windowed-sinc low-pass, unit gain at 0 Hz. cutoff is a fraction of Nyquist; no beta means a
// Hamming window, a beta a Kaiser window.
std::vector<double> firwin(int taps, double cutoff, std::optional<double> kaiser_beta = std::nullopt);
double bessel_i0(double x);

// Streaming decimation by q: over a whole stream it yields ceil(total/q) samples, output n being
// the centred (zero-delay) filtered value at input n*q, with zeros before the start and after the
// end. Holds at most one pushed block plus the filter length.
class Decimator {
 public:
  Decimator(int q, std::vector<double> taps);
  std::vector<float> push(std::span<const float> samples);
  std::vector<float> finish();

 private:
  float output_at(std::int64_t centre) const;

  std::vector<double> h_;
  std::vector<double> h_rev_;
  std::int64_t q_;
  std::int64_t half_;
  std::vector<double> buf_;  // the samples held, as doubles
  std::int64_t base_ = 0;
  std::int64_t total_ = 0;
  std::int64_t next_ = 0;
};

// Cuts a stream into frames of `length` samples starting every `hop` samples from its first
// sample; samples not yet inside a whole frame wait for the next push. Nothing is padded.
class Framer {
 public:
  Framer(std::size_t length, std::size_t hop) : length_(length), hop_(hop) {}
  template <typename OnFrame>
  void push(std::span<const float> samples, OnFrame&& on_frame) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::size_t at = 0;
    for (; pending_.size() >= at + length_; at += hop_) on_frame(std::span<const float>(pending_).subspan(at, length_));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

 private:
  std::size_t length_, hop_;
  std::vector<float> pending_;
};

// The fourth-order Butterworth band-pass 1-8 kHz at 48 kHz, as four second-order sections whose
// state runs on from block to block.
class Bandpass {
 public:
  std::vector<double> filter(std::span<const float> block);

 private:
  std::array<std::pair<double, double>, 4> z_{};
};

// Level in dB of each whole HOP of samples (a trailing part gives no frame).
template <typename T>
std::vector<double> frames(std::span<const T> samples);

// Runs of true flags at least min_len long, as (start, end) with end exclusive.
std::vector<std::pair<int, int>> runs(const std::vector<bool>& flags, int min_len);

// Linear interpolation between closest ranks; nothing for an empty list.
std::optional<double> percentile(std::vector<double> values, double p);
double median(std::vector<double> values);

double db(double x);
// Rounded to 1 or 3 decimals, halves away from zero.
double r1(double x);
double r3(double x);
// Rounded to an integer, halves away from zero.
std::int64_t round_ms(double x);

}  // namespace marlow::sound
