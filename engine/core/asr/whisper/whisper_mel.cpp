// whisper_mel.cpp: the 400-point real FFT is a 200-point complex FFT (mixed radix 2/4/5,
// factors of 200) of the even/odd samples plus one split pass, so 30 s of audio costs a few
// milliseconds; the mel projection uses each filter's non-zero span only.
#include "core/asr/whisper/whisper_mel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace core::whisper {

namespace {

// Four frames are transformed at once: each complex value holds one lane per frame (GCC
// vector extension, 16 bytes, so plain SSE2 serves). A plain struct rather than
// std::complex, whose operator* guards infinities through a library call.
typedef float v4 __attribute__((vector_size(16)));
constexpr int kLanes = 4;

template <class F>
struct cx {
  F re, im;
};
template <class F>
inline cx<F> operator+(cx<F> a, cx<F> b) { return {a.re + b.re, a.im + b.im}; }
template <class F>
inline cx<F> operator-(cx<F> a, cx<F> b) { return {a.re - b.re, a.im - b.im}; }
template <class F, class G>
inline cx<F> operator*(cx<F> a, cx<G> b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
template <class F>
inline cx<F> operator*(cx<F> a, float k) { return {a.re * k, a.im * k}; }
template <class F>
inline cx<F> conj(cx<F> a) { return {a.re, -a.im}; }
template <class F>
inline cx<F> minus_i(cx<F> x) { return {x.im, -x.re}; }

using cpx = cx<float>;
using cpx4 = cx<v4>;

constexpr int kHalf = kNFft / 2;  // 200: the complex FFT size

// Mel scale of Slaney's auditory toolbox (librosa's default): linear below 1 kHz, log above.
double hz_to_mel(double hz) {
  constexpr double f_sp = 200.0 / 3.0;
  constexpr double min_log_hz = 1000.0;
  const double min_log_mel = min_log_hz / f_sp;
  const double logstep = std::log(6.4) / 27.0;
  if (hz >= min_log_hz) return min_log_mel + std::log(hz / min_log_hz) / logstep;
  return hz / f_sp;
}

double mel_to_hz(double mel) {
  constexpr double f_sp = 200.0 / 3.0;
  constexpr double min_log_hz = 1000.0;
  const double min_log_mel = min_log_hz / f_sp;
  const double logstep = std::log(6.4) / 27.0;
  if (mel >= min_log_mel) return min_log_hz * std::exp(logstep * (mel - min_log_mel));
  return f_sp * mel;
}

std::vector<float> build_filters(int n_mels) {
  const double fmax = kSampleRate / 2.0;
  std::vector<double> fft_freqs(kFftBins);
  for (int k = 0; k < kFftBins; ++k) fft_freqs[k] = fmax * k / (kFftBins - 1);
  std::vector<double> mel_f(n_mels + 2);
  const double mel_max = hz_to_mel(fmax);
  for (int i = 0; i < n_mels + 2; ++i) mel_f[i] = mel_to_hz(mel_max * i / (n_mels + 1));
  std::vector<float> weights(static_cast<std::size_t>(n_mels) * kFftBins);
  for (int m = 0; m < n_mels; ++m) {
    const double lower_diff = mel_f[m + 1] - mel_f[m];
    const double upper_diff = mel_f[m + 2] - mel_f[m + 1];
    const double enorm = 2.0 / (mel_f[m + 2] - mel_f[m]);
    for (int k = 0; k < kFftBins; ++k) {
      const double lower = (fft_freqs[k] - mel_f[m]) / lower_diff;
      const double upper = (mel_f[m + 2] - fft_freqs[k]) / upper_diff;
      weights[static_cast<std::size_t>(m) * kFftBins + k] =
          static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm);
    }
  }
  return weights;
}

struct FilterSpan {
  int first = 0, last = 0;  // non-zero weights lie in [first, last)
};

struct Bank {
  std::vector<float> weights;
  std::vector<FilterSpan> spans;
  explicit Bank(int n_mels) : weights(build_filters(n_mels)), spans(n_mels) {
    for (int m = 0; m < n_mels; ++m) {
      const float* row = &weights[static_cast<std::size_t>(m) * kFftBins];
      int first = 0, last = kFftBins;
      while (first < kFftBins && row[first] == 0.0f) ++first;
      while (last > first && row[last - 1] == 0.0f) --last;
      spans[m] = {first, last};
    }
  }
};

const Bank& bank(int n_mels) {
  if (n_mels == 80) {
    static const Bank b80(80);
    return b80;
  }
  if (n_mels == 128) {
    static const Bank b128(128);
    return b128;
  }
  throw std::invalid_argument("число мел-полос должно быть 80 или 128, не " + std::to_string(n_mels));
}

// Mixed-radix decimation-in-time FFT of size 200 = 4 * 2 * 5 * 5, tables built once.
struct Fft200 {
  static constexpr std::array<int, 4> kFactors = {4, 2, 5, 5};
  // exp(-2 pi i k / 200) for k < 5 * 200: every index the butterflies form (q k step < 200,
  // q r m step < 5 * 200) is then used as is, with no modulo in the inner loops.
  std::array<cpx, 5 * kHalf> twiddle;
  std::array<cpx, kHalf + 1> split_tw;   // exp(-2 pi i k / 400), for the real-input pass
  std::array<float, kNFft> hann;         // periodic Hann window

  Fft200() {
    for (int k = 0; k < 5 * kHalf; ++k) {
      const double a = -2.0 * std::numbers::pi * (k % kHalf) / kHalf;
      twiddle[k] = cpx{static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
    for (int k = 0; k <= kHalf; ++k) {
      const double a = -2.0 * std::numbers::pi * k / kNFft;
      split_tw[k] = cpx{static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
    for (int n = 0; n < kNFft; ++n)
      hann[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kNFft));
  }

  // out[k] = sum_j in[j * stride] * W_n^(j k), n = kHalf / tw_step.
  void run(const cpx4* in, cpx4* out, int n, int stride, int depth, int tw_step) const {
    const int p = kFactors[depth];
    const int m = n / p;
    if (m == 1) {
      for (int q = 0; q < p; ++q) out[q] = in[q * stride];  // leaves: no recursion
    } else {
      for (int q = 0; q < p; ++q) run(in + q * stride, out + q * m, m, stride * p, depth + 1, tw_step * p);
    }
    std::array<cpx4, 5> t;
    for (int k = 0; k < m; ++k) {
      t[0] = out[k];
      for (int q = 1; q < p; ++q) t[q] = k == 0 ? out[q * m] : out[q * m + k] * twiddle[q * k * tw_step];
      if (p == 2) {
        out[k] = t[0] + t[1];
        out[k + m] = t[0] - t[1];
      } else if (p == 4) {
        const cpx4 a = t[0] + t[2], b = t[0] - t[2], c = t[1] + t[3];
        const cpx4 d = minus_i(t[1] - t[3]);
        out[k] = a + c;
        out[k + m] = b + d;
        out[k + 2 * m] = a - c;
        out[k + 3 * m] = b - d;
      } else {
        // Radix 5 with the real and imaginary parts of W = exp(-2 pi i / 5) as constants.
        const cpx4 a1 = t[1] + t[4], a2 = t[2] + t[3], b1 = t[1] - t[4], b2 = t[2] - t[3];
        const cpx4 base1 = t[0] + a1 * kC1 + a2 * kC2;
        const cpx4 base2 = t[0] + a1 * kC2 + a2 * kC1;
        const cpx4 rot1 = minus_i(b1 * kS1 + b2 * kS2);
        const cpx4 rot2 = minus_i(b1 * kS2 - b2 * kS1);
        out[k] = t[0] + a1 + a2;
        out[k + m] = base1 + rot1;
        out[k + 4 * m] = base1 - rot1;
        out[k + 2 * m] = base2 + rot2;
        out[k + 3 * m] = base2 - rot2;
      }
    }
  }

  static inline const float kC1 = static_cast<float>(std::cos(2.0 * std::numbers::pi / 5));
  static inline const float kC2 = static_cast<float>(std::cos(4.0 * std::numbers::pi / 5));
  static inline const float kS1 = static_cast<float>(std::sin(2.0 * std::numbers::pi / 5));
  static inline const float kS2 = static_cast<float>(std::sin(4.0 * std::numbers::pi / 5));

  // Power spectra |X[k]|^2, k = 0..200, of four windowed 400-sample frames.
  void power(const std::array<const float*, kLanes>& frames, float (*power_out)[kFftBins]) const {
    std::array<cpx4, kHalf> z, spectrum;
    for (int n = 0; n < kHalf; ++n)
      for (int j = 0; j < kLanes; ++j) {
        z[n].re[j] = frames[j][2 * n] * hann[2 * n];
        z[n].im[j] = frames[j][2 * n + 1] * hann[2 * n + 1];
      }
    run(z.data(), spectrum.data(), kHalf, 1, 0, 1);
    for (int k = 0; k <= kHalf; ++k) {
      const cpx4 zk = spectrum[k == kHalf ? 0 : k];
      const cpx4 zc = conj(spectrum[k == 0 ? 0 : kHalf - k]);
      const cpx4 even = (zk + zc) * 0.5f;
      const cpx4 odd = minus_i(zk - zc) * 0.5f;
      const cpx4 x = even + odd * split_tw[k];
      const v4 p = x.re * x.re + x.im * x.im;
      for (int j = 0; j < kLanes; ++j) power_out[j][k] = p[j];
    }
  }
};

const Fft200& fft() {
  static const Fft200 f;
  return f;
}

// numpy's "reflect" padding (edge sample not repeated), folding again for very short input.
float reflect_at(std::span<const float> x, long long i) {
  const long long n = static_cast<long long>(x.size());
  if (n == 1) return x[0];
  const long long period = 2 * (n - 1);
  long long j = i % period;
  if (j < 0) j += period;
  if (j >= n) j = period - j;
  return x[static_cast<std::size_t>(j)];
}

}  // namespace

const std::vector<float>& mel_filters(int n_mels) { return bank(n_mels).weights; }

LogMel log_mel_spectrogram(std::span<const float> audio, int n_mels, std::size_t padding) {
  const Bank& filters = bank(n_mels);
  const std::size_t total = audio.size() + padding;
  LogMel out;
  out.n_mels = n_mels;
  out.n_frames = static_cast<int>(total / kHopLength);
  out.data.assign(static_cast<std::size_t>(n_mels) * out.n_frames, 0.0f);
  if (out.n_frames == 0) return out;

  // The centre-padded signal: 200 reflected samples on each side of audio + zeros.
  constexpr std::size_t half = kNFft / 2;
  std::vector<float> signal(total + kNFft, 0.0f);
  for (std::size_t i = 0; i < audio.size(); ++i) signal[half + i] = audio[i];
  if (total > half) {
    // Only the edges are reflected; the padding zeros are already in place.
    std::span<const float> body(signal.data() + half, total);
    for (std::size_t i = 0; i < half; ++i) {
      signal[i] = reflect_at(body, static_cast<long long>(i) - static_cast<long long>(half));
      signal[half + total + i] = reflect_at(body, static_cast<long long>(total + i));
    }
  } else {
    std::vector<float> body(signal.begin() + half, signal.begin() + half + total);
    for (std::size_t i = 0; i < signal.size(); ++i)
      signal[i] = reflect_at(body, static_cast<long long>(i) - static_cast<long long>(half));
  }

  const Fft200& f = fft();
  float power[kLanes][kFftBins];
  // Frame-major first (each frame's bins are contiguous), transposed once at the end.
  std::vector<float> by_frame(out.data.size());
  float max_log = -std::numeric_limits<float>::infinity();
  for (int t0 = 0; t0 < out.n_frames; t0 += kLanes) {
    std::array<const float*, kLanes> frames;
    for (int j = 0; j < kLanes; ++j)  // past the last frame a lane repeats it; its result is unused
      frames[j] = &signal[static_cast<std::size_t>(std::min(t0 + j, out.n_frames - 1)) * kHopLength];
    f.power(frames, power);
    for (int j = 0; j < kLanes && t0 + j < out.n_frames; ++j) {
      float* dst = &by_frame[static_cast<std::size_t>(t0 + j) * n_mels];
      for (int m = 0; m < n_mels; ++m) {
        const float* row = &filters.weights[static_cast<std::size_t>(m) * kFftBins];
        float sum = 0.0f;
        for (int k = filters.spans[m].first; k < filters.spans[m].last; ++k) sum += row[k] * power[j][k];
        dst[m] = std::max(sum, 1e-10f);
      }
    }
  }
  for (float& v : by_frame) {
    v = std::log10(v);
    max_log = std::max(max_log, v);
  }
  const float floor = max_log - 8.0f;
  for (int t = 0; t < out.n_frames; ++t)
    for (int m = 0; m < n_mels; ++m)
      out.data[static_cast<std::size_t>(m) * out.n_frames + t] =
          (std::max(by_frame[static_cast<std::size_t>(t) * n_mels + m], floor) + 4.0f) / 4.0f;
  return out;
}

LogMel window(const LogMel& mel, int start_frame, int frames) {
  LogMel out;
  out.n_mels = mel.n_mels;
  out.n_frames = frames;
  out.data.assign(static_cast<std::size_t>(mel.n_mels) * frames, 0.0f);
  const int available = std::clamp(mel.n_frames - start_frame, 0, frames);
  if (available == 0 || start_frame < 0) return out;
  for (int m = 0; m < mel.n_mels; ++m)
    std::copy_n(&mel.data[static_cast<std::size_t>(m) * mel.n_frames + start_frame], available,
                &out.data[static_cast<std::size_t>(m) * frames]);
  return out;
}

std::vector<float> pad_or_trim(std::span<const float> audio, std::size_t length) {
  std::vector<float> out(length, 0.0f);
  std::copy_n(audio.begin(), std::min(length, audio.size()), out.begin());
  return out;
}

}  // namespace core::whisper
