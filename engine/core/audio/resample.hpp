// resample.hpp: band-limited sample-rate conversion of a mono buffer of 32-bit floats.
// A windowed-sinc (Blackman) polyphase filter: the cut-off sits just below the lower of the
// two Nyquist frequencies, so downsampling does not fold high frequencies into speech.
// Pure and thread-safe; never throws for valid rates (both above 0), else std::invalid_argument.
#pragma once

#include <span>
#include <vector>

namespace core {

/// The buffer at `to_rate`, ceil(n × to_rate / from_rate) samples long; a copy when the
/// rates are equal. Samples beyond the ends count as silence.
std::vector<float> resample(std::span<const float> samples, int from_rate, int to_rate);

}  // namespace core
