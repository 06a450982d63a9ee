#include "sound/signal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace marlow::sound {
namespace {

struct Section {
  double b0, b1, b2, a1, a2;
};

// Butterworth band-pass 1000-8000 Hz at 48000 Hz, order 4, bilinear transform; the overall gain
// sits in the first section. a0 is 1 in every section.
constexpr std::array<Section, 4> BAND_SOS{{
    {0.01693903467592623, 0.03387806935185246, 0.01693903467592623, -0.7719007870033912, 0.20370487436207013},
    {1, 2, 1, -0.8167156960094127, 0.5803566687480372},
    {1, -2, 1, -1.733585640489789, 0.7564511576958871},
    {1, -2, 1, -1.9032964246320652, 0.9204843086193049},
}};

}  // namespace

double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; term > sum * 1e-17; ++k) {
    const double f = x / (2.0 * k);
    term *= f * f;
    sum += term;
  }
  return sum;
}

std::vector<double> firwin(int n, double cutoff, std::optional<double> beta) {
  std::vector<double> h(static_cast<std::size_t>(n));
  const double c = n - 1;
  const double i0_beta = beta ? bessel_i0(*beta) : 1.0;
  for (int i = 0; i < n; ++i) {
    const double x = cutoff * (i - c / 2.0);
    const double s = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    double w;
    if (!beta) {
      w = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / c);
    } else {
      const double r = 2.0 * i / c - 1.0;
      w = bessel_i0(*beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
    }
    h[static_cast<std::size_t>(i)] = cutoff * s * w;
  }
  double sum = 0;
  for (double v : h) sum += v;
  for (double& v : h) v /= sum;
  return h;
}

Decimator::Decimator(int q, std::vector<double> taps)
    : h_(std::move(taps)),
      h_rev_(h_.rbegin(), h_.rend()),
      q_(q),
      half_((static_cast<std::int64_t>(h_.size()) - 1) / 2) {}

namespace {

using Doubles4 = double __attribute__((vector_size(32)));

// The sum of h[j] * x[j] over j < n from four partial sums, lane j % 4 (the tail's into lane 0),
// added as (0 + 1) + (2 + 3). The four lanes are one vector (one register with AVX2) and the sum
// the same bits as from four scalar ones (no fused multiply-add: each product is rounded).
[[gnu::always_inline]] inline double finish_four(Doubles4 a, const double* h, const double* x, std::int64_t j,
                                                 std::int64_t n) {
  double a0 = a[0];
  for (; j < n; ++j) a0 += h[j] * x[j];
  return (a0 + a[1]) + (a[2] + a[3]);
}

__attribute__((target_clones("avx2", "default"))) double dot_in_four(const double* h, const double* x, std::int64_t n) {
  Doubles4 a = {};
  std::int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    Doubles4 hv, xv;
    std::memcpy(&hv, h + j, sizeof hv);
    std::memcpy(&xv, x + j, sizeof xv);
    a += hv * xv;
  }
  return finish_four(a, h, x, j, n);
}

// dot_in_four of four inputs `stride` apart against the same taps, side by side: four independent
// chains of sums that the processor overlaps and that share the loads of the taps, each the same
// bits as its own call.
__attribute__((target_clones("avx2", "default"))) void dot_in_four_times_four(const double* h, const double* x,
                                                                              std::int64_t stride, std::int64_t n,
                                                                              double* out) {
  const double* x1 = x + stride;
  const double* x2 = x1 + stride;
  const double* x3 = x2 + stride;
  Doubles4 a = {}, b = {}, c = {}, d = {};
  std::int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    Doubles4 hv, v;
    std::memcpy(&hv, h + j, sizeof hv);
    std::memcpy(&v, x + j, sizeof v);
    a += hv * v;
    std::memcpy(&v, x1 + j, sizeof v);
    b += hv * v;
    std::memcpy(&v, x2 + j, sizeof v);
    c += hv * v;
    std::memcpy(&v, x3 + j, sizeof v);
    d += hv * v;
  }
  out[0] = finish_four(a, h, x, j, n);
  out[1] = finish_four(b, h, x1, j, n);
  out[2] = finish_four(c, h, x2, j, n);
  out[3] = finish_four(d, h, x3, j, n);
}

}  // namespace

float Decimator::output_at(std::int64_t centre) const {
  // X(k) is zero before the stream and after its end; only k in [max(0, base), total) is held.
  const std::int64_t taps = static_cast<std::int64_t>(h_.size());
  const std::int64_t k_hi = std::min(centre, total_ - 1);
  const std::int64_t k_lo = std::max<std::int64_t>(centre - taps + 1, 0);
  if (k_hi < k_lo) return 0.0f;
  // Taps reversed so both arrays run forwards. The result depends only on the position, never on
  // how the stream was split into pushes.
  const double* h = h_rev_.data() + (taps - 1 - centre + k_lo);
  const double* x = buf_.data() + (k_lo - base_);
  return static_cast<float>(dot_in_four(h, x, k_hi - k_lo + 1));
}

std::vector<float> Decimator::push(std::span<const float> samples) {
  buf_.insert(buf_.end(), samples.begin(), samples.end());  // widened once here, not once per tap
  total_ += static_cast<std::int64_t>(samples.size());
  std::vector<float> out;
  for (;;) {
    const std::int64_t centre = next_ * q_ + half_;
    if (centre >= total_) {
      const std::int64_t keep = next_ * q_ - half_;
      if (base_ < keep) {
        const auto drop =
            static_cast<std::size_t>(std::min<std::int64_t>(keep - base_, static_cast<std::int64_t>(buf_.size())));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
        base_ = keep;
      }
      return out;
    }
    const std::int64_t taps = static_cast<std::int64_t>(h_.size());
    if (centre - taps + 1 >= 0 && centre + 3 * q_ < total_) {
      // This output and the next three read whole windows inside the stream: taken together.
      const double* x = buf_.data() + (centre - taps + 1 - base_);
      double four[4];
      dot_in_four_times_four(h_rev_.data(), x, q_, taps, four);
      for (double v : four) out.push_back(static_cast<float>(v));
      next_ += 4;
      continue;
    }
    out.push_back(output_at(centre));
    ++next_;
  }
}

std::vector<float> Decimator::finish() {
  std::vector<float> out;
  const std::int64_t count = (total_ + q_ - 1) / q_;
  while (next_ < count) {
    out.push_back(output_at(next_ * q_ + half_));
    ++next_;
  }
  return out;
}

std::vector<double> Bandpass::filter(std::span<const float> block) {
  // Every section on each sample in turn: each section's arithmetic is the same as run section by
  // section over the block, but the four recursions are independent chains the processor overlaps.
  std::vector<double> out(block.size());
  auto z = z_;
  for (std::size_t i = 0; i < block.size(); ++i) {
    double v = block[i];
    for (std::size_t s = 0; s < BAND_SOS.size(); ++s) {
      const Section& c = BAND_SOS[s];
      auto& [z1, z2] = z[s];
      const double y = c.b0 * v + z1;
      z1 = c.b1 * v - c.a1 * y + z2;
      z2 = c.b2 * v - c.a2 * y;
      v = y;
    }
    out[i] = v;
  }
  z_ = z;
  return out;
}

template <typename T>
std::vector<double> frames(std::span<const T> samples) {
  const std::size_t n = samples.size() / HOP;
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    double sum = 0;
    for (std::size_t i = k * HOP; i < (k + 1) * HOP; ++i) {
      const double v = samples[i];
      sum += v * v;
    }
    out.push_back(10.0 * std::log10(std::max(sum / HOP, 1e-20)));
  }
  return out;
}
template std::vector<double> frames<float>(std::span<const float>);
template std::vector<double> frames<double>(std::span<const double>);

std::vector<std::pair<int, int>> runs(const std::vector<bool>& flags, int min_len) {
  std::vector<std::pair<int, int>> out;
  int start = -1;
  const int n = static_cast<int>(flags.size());
  for (int i = 0; i <= n; ++i) {
    const bool on = i < n && flags[static_cast<std::size_t>(i)];
    if (on && start < 0) start = i;
    if (!on && start >= 0) {
      if (i - start >= min_len) out.emplace_back(start, i);
      start = -1;
    }
  }
  return out;
}

std::optional<double> percentile(std::vector<double> v, double p) {
  if (v.empty()) return std::nullopt;
  std::stable_sort(v.begin(), v.end());
  const double r = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto i = static_cast<std::size_t>(std::floor(r));
  const std::size_t j = std::min(v.size() - 1, i + 1);
  return v[i] + (r - static_cast<double>(i)) * (v[j] - v[i]);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double db(double x) { return 10.0 * std::log10(std::max(x, 1e-20)); }
// Adding 0.0 turns a rounded -0 into 0: a measure of nothing has no sign.
double r1(double x) { return std::round(x * 10.0) / 10.0 + 0.0; }
double r3(double x) { return std::round(x * 1000.0) / 1000.0 + 0.0; }
std::int64_t round_ms(double x) { return static_cast<std::int64_t>(std::llround(x)); }

}  // namespace marlow::sound
