// tone_pitch.hpp: the frequency of a decoded test tone, for the media decoding tests on Linux
// and under Wine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace testsupport {

/// A tone's frequency from its upward swings through a band around zero (a third of the peak
/// either way), timed from the first to the last: the encoders' quiet ringing and padding at
/// the ends count neither as swings nor as time.
inline double tone_pitch(const std::vector<float>& s, int rate) {
  float peak = 0;
  for (float v : s) peak = std::max(peak, std::fabs(v));
  const float band = peak / 3;
  std::size_t first = 0, last = 0, swings = 0;
  bool low = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] < -band) low = true;
    if (low && s[i] > band) {
      low = false;
      if (swings++ == 0) first = i;
      last = i;
    }
  }
  if (swings < 2) return 0.0;
  return static_cast<double>(swings - 1) * rate / static_cast<double>(last - first);
}

}  // namespace testsupport
