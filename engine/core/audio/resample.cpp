// resample.cpp: rational polyphase resampling.
// Output sample k sits at input position k·M/L (L/M the reduced rate ratio); its value is the
// dot product of the input around that position with one row of a precomputed kernel table,
// one row per fractional position. Ratios with very many phases share 4096 rows.
#include "core/audio/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace core {

namespace {

constexpr int kZeroCrossings = 12;   // per side, at the cut-off; ~96 dB Blackman stop band
constexpr double kCutoff = 0.92;     // of the lower Nyquist frequency: room for the transition
constexpr std::int64_t kMaxPhases = 4096;

double _kernel(double d, double fc, double half_width) {
  if (std::fabs(d) >= half_width) return 0.0;
  const double x = std::numbers::pi * fc * d;
  const double sinc = d == 0.0 ? 1.0 : std::sin(x) / x;
  const double r = std::numbers::pi * d / half_width;
  const double window = 0.42 + 0.5 * std::cos(r) + 0.08 * std::cos(2.0 * r);
  return fc * sinc * window;
}

}  // namespace

std::vector<float> resample(std::span<const float> samples, int from_rate, int to_rate) {
  if (from_rate <= 0 || to_rate <= 0) throw std::invalid_argument("resample: rates must be positive");
  if (from_rate == to_rate) return {samples.begin(), samples.end()};
  const std::int64_t g = std::gcd(from_rate, to_rate);
  const std::int64_t up = to_rate / g;      // L
  const std::int64_t down = from_rate / g;  // M
  const std::int64_t n = static_cast<std::int64_t>(samples.size());
  const std::int64_t out_n = (n * up + down - 1) / down;
  if (n == 0) return {};

  // Kernel in input-sample units: cut-off relative to the input's Nyquist frequency.
  const double fc = kCutoff * std::min(1.0, static_cast<double>(up) / static_cast<double>(down));
  const int half_taps = static_cast<int>(std::ceil(kZeroCrossings / fc));
  const int taps = 2 * half_taps;
  const std::int64_t rows = up <= kMaxPhases ? up : kMaxPhases + 1;
  std::vector<float> table(static_cast<std::size_t>(rows * taps));
  for (std::int64_t r = 0; r < rows; ++r) {
    const double frac = up <= kMaxPhases ? static_cast<double>(r) / up : static_cast<double>(r) / kMaxPhases;
    double sum = 0.0;
    std::vector<double> row(static_cast<std::size_t>(taps));
    for (int m = 0; m < taps; ++m) {
      row[m] = _kernel(static_cast<double>(half_taps - 1 - m) + frac, fc, half_taps);
      sum += row[m];
    }
    for (int m = 0; m < taps; ++m) table[static_cast<std::size_t>(r * taps + m)] = static_cast<float>(row[m] / sum);
  }

  std::vector<float> out(static_cast<std::size_t>(out_n));
  for (std::int64_t k = 0; k < out_n; ++k) {
    const std::int64_t pos = k * down;
    const std::int64_t i = pos / up;  // input sample at or before the output position
    const std::int64_t phase = pos % up;
    const std::int64_t row = up <= kMaxPhases ? phase : (phase * kMaxPhases + up / 2) / up;
    const float* h = &table[static_cast<std::size_t>(row * taps)];
    const std::int64_t first = i - half_taps + 1;
    const std::int64_t lo = std::max<std::int64_t>(0, -first);
    const std::int64_t hi = std::min<std::int64_t>(taps, n - first);
    float acc = 0.0f;
    for (std::int64_t m = lo; m < hi; ++m) acc += h[m] * samples[static_cast<std::size_t>(first + m)];
    out[static_cast<std::size_t>(k)] = acc;
  }
  return out;
}

}  // namespace core
