// A real-input discrete Fourier transform of one fixed size (FFTW3, double precision), with its
// input and output buffers. Plans are made once, at construction, under one process-wide lock
// because FFTW's planner is not thread-safe.
#pragma once

#include <complex>
#include <cstddef>
#include <span>

namespace marlow::sound {

class RealFft {
 public:
  explicit RealFft(std::size_t n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return n_; }
  // n real inputs; fill (or zero) them before each transform.
  std::span<double> input() { return {in_, n_}; }
  // Runs the transform; bins 0 .. n/2.
  std::span<const std::complex<double>> transform();

 private:
  std::size_t n_;
  double* in_;
  std::complex<double>* out_;
  void* plan_;
};

// The inverse: n/2+1 complex bins in, n real values out (unscaled, as FFTW leaves them).
class RealIfft {
 public:
  explicit RealIfft(std::size_t n);
  ~RealIfft();
  RealIfft(const RealIfft&) = delete;
  RealIfft& operator=(const RealIfft&) = delete;

  std::span<std::complex<double>> input() { return {in_, n_ / 2 + 1}; }
  std::span<const double> transform();

 private:
  std::size_t n_;
  std::complex<double>* in_;
  double* out_;
  void* plan_;
};

}  // namespace marlow::sound
