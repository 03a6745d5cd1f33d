// test_resample.cpp: rate conversion keeps speech-band tones and removes what would fold.
#include "core/audio/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace {

// Phase starts at zero with sample 0, so the same formula at the new rate describes the ideal
// resampled tone, and any delay added by the conversion shows up as error.
std::vector<float> tone(double hz, int rate, std::size_t n, double amp = 0.5) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

// Largest difference from the ideal tone at `rate`, away from the edges.
double max_error(const std::vector<float>& got, double hz, int rate, double amp = 0.5) {
  double worst = 0.0;
  // For 16000 samples this covers 1600 to 14399. An empty vector would return 0 and look perfect,
  // which is why the caller checks the size as well.
  for (std::size_t i = got.size() / 10; i < got.size() * 9 / 10; ++i) {
    const double want = amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
    worst = std::max(worst, std::fabs(got[i] - want));
  }
  return worst;
}

double rms_middle(const std::vector<float>& v) {
  double s = 0;
  std::size_t n = 0;
  for (std::size_t i = v.size() / 10; i < v.size() * 9 / 10; ++i, ++n) s += static_cast<double>(v[i]) * v[i];
  // With no samples this is 0/0, a NaN, which fails the EXPECT_LT below.
  return std::sqrt(s / static_cast<double>(n));
}

TEST(Resample, KeepsSpeechBandTones) {
  struct Case {
    int from;
    double hz;
  };
  // The tones lie below half of both rates, so they must survive. 16001 shares no factor with
  // 16000, unlike 48000, which reduces to 3:1.
  const Case cases[] = {{48000, 440}, {48000, 3000}, {44100, 1000}, {22050, 5000}, {8000, 1000}, {32000, 300}, {16001, 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const std::size_t n = static_cast<std::size_t>(c.from);  // one second
    auto out = core::resample(tone(c.hz, c.from, n), c.from, 16000);
    // The length is rounded up; one second gives 16000 at each rate.
    EXPECT_EQ(out.size(), static_cast<std::size_t>((static_cast<long long>(n) * 16000 + c.from - 1) / c.from));
    EXPECT_LT(max_error(out, c.hz, 16000), 5e-3);
  }
}

TEST(Resample, RemovesWhatWouldFoldIntoSpeech) {
  // 12 kHz at 48 kHz would alias to 4 kHz at 16 kHz.
  auto out = core::resample(tone(12000, 48000, 48000), 48000, 16000);
  // Unfiltered, a tone of amplitude 0.5 has an RMS of about 0.354.
  EXPECT_LT(rms_middle(out), 1e-3);
}

TEST(Resample, EqualRatesAndEmptyInput) {
  const std::vector<float> x = {0.1f, -0.2f, 0.3f};
  EXPECT_EQ(core::resample(x, 16000, 16000), x);
  EXPECT_TRUE(core::resample(std::vector<float>{}, 48000, 16000).empty());
  EXPECT_THROW(core::resample(x, 0, 16000), std::invalid_argument);
}

TEST(Resample, SilenceStaysSilentAndDcStaysPut) {
  auto zero = core::resample(std::vector<float>(4800, 0.0f), 48000, 16000);
  for (float v : zero) ASSERT_EQ(v, 0.0f);
  auto dc = core::resample(std::vector<float>(4800, 0.25f), 48000, 16000);
  // 4800 samples become 1600, so 100 to 1499 are checked. The bound is unsigned and needs at least
  // 100 outputs.
  for (std::size_t i = 100; i < dc.size() - 100; ++i) ASSERT_NEAR(dc[i], 0.25f, 1e-5) << i;
}

}  // namespace
