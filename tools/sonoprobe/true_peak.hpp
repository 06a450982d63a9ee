// The true peak of a stream of interleaved float frames: each channel oversampled by a polyphase
// FIR (a 49-tap Hann-windowed sinc, 4x below 96 kHz, 2x below 192 kHz, none above) and the largest
// magnitude of the oversampled signal or of the samples themselves kept. The filter, its
// coefficients and the order of every sum are libebur128's, so the peak is the very number its
// true-peak mode reads, bit for bit; the work is done a channel at a time over whole blocks, so
// the sums of many frames run side by side in vector registers, and stretches too quiet to pass
// the peak so far are not oversampled at all.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace marlow::sonoprobe {

class TruePeakMeter {
 public:
  // `channels` and `rate` must be positive (the caller bounds them).
  TruePeakMeter(int channels, int rate);

  // Takes frames of channels() samples each; the samples must be finite.
  void add(std::span<const float> interleaved);
  int channels() const { return channels_; }
  int factor() const { return factor_; }
  // The channel's peak so far, linear (0 for silence).
  double peak(int channel) const;

 private:
  // One output phase of the filter: its taps' coefficients and their delays in input frames.
  struct Phase {
    std::vector<double> coeffs;
    std::vector<std::size_t> delays;
    double gain = 0;  // the sum of the coefficients' magnitudes
  };

  int channels_;
  int factor_;
  std::size_t history_;  // frames each channel keeps from the block before
  std::vector<Phase> phases_;
  std::vector<std::vector<float>> lines_;  // per channel: history_ frames, then the block
  std::vector<double> true_peak_, sample_peak_;
};

}  // namespace marlow::sonoprobe
