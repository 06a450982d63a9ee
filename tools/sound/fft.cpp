#include "sound/fft.hpp"

#include <mutex>
#include <new>

#include <fftw3.h>

namespace marlow::sound {
namespace {
std::mutex& planner_lock() {
  static std::mutex m;
  return m;
}
}  // namespace

RealFft::RealFft(std::size_t n) : n_(n) {
  std::lock_guard lock(planner_lock());
  in_ = fftw_alloc_real(n);
  auto* out = fftw_alloc_complex(n / 2 + 1);
  if (!in_ || !out) throw std::bad_alloc();
  out_ = reinterpret_cast<std::complex<double>*>(out);  // fftw_complex is layout-compatible
  // ESTIMATE: planning stays cheap and the plan does not depend on timing runs.
  plan_ = fftw_plan_dft_r2c_1d(static_cast<int>(n), in_, out, FFTW_ESTIMATE);
  for (std::size_t i = 0; i < n; ++i) in_[i] = 0.0;
}

RealFft::~RealFft() {
  std::lock_guard lock(planner_lock());
  fftw_destroy_plan(static_cast<fftw_plan>(plan_));
  fftw_free(in_);
  fftw_free(out_);
}

std::span<const std::complex<double>> RealFft::transform() {
  fftw_execute(static_cast<fftw_plan>(plan_));
  return {out_, n_ / 2 + 1};
}

RealIfft::RealIfft(std::size_t n) : n_(n) {
  std::lock_guard lock(planner_lock());
  auto* in = fftw_alloc_complex(n / 2 + 1);
  out_ = fftw_alloc_real(n);
  if (!in || !out_) throw std::bad_alloc();
  in_ = reinterpret_cast<std::complex<double>*>(in);
  plan_ = fftw_plan_dft_c2r_1d(static_cast<int>(n), in, out_, FFTW_ESTIMATE);
}

RealIfft::~RealIfft() {
  std::lock_guard lock(planner_lock());
  fftw_destroy_plan(static_cast<fftw_plan>(plan_));
  fftw_free(in_);
  fftw_free(out_);
}

std::span<const double> RealIfft::transform() {
  // c2r transforms overwrite their input; callers refill it before every call anyway.
  fftw_execute(static_cast<fftw_plan>(plan_));
  return {out_, n_};
}

}  // namespace marlow::sound
