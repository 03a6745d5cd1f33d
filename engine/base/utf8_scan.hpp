// utf8_scan.hpp: the eight-bytes-at-a-time step of UTF-8 checks over mostly Cyrillic text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core::text {

/// The bytes of `w` (eight bytes in memory order, read on a little-endian machine) that are
/// valid UTF-8 when they hold only ASCII and whole two-byte sequences (Latin, Greek,
/// Cyrillic): 8, or 7 when the last byte starts a sequence; 0 for anything else (longer
/// sequences, stray or overlong bytes), which the caller checks another way.
inline std::size_t utf8_run_of_eight(std::uint64_t w) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t high = w & kHigh;
  if (high == 0) return 8;
  // Masks at bit 7 of each byte: leads 110xxxxx, continuations 10xxxxxx, longer leads 111xxxxx.
  const std::uint64_t cont = high & ~(w << 1);
  const std::uint64_t lead = high & (w << 1) & ~(w << 2);
  const std::uint64_t longer = high & (w << 1) & (w << 2);
  const std::uint64_t nonzero = ((w & 0x1E1E1E1E1E1E1E1EULL) + 0x7F7F7F7F7F7F7F7FULL) & kHigh;  // not C0/C1
  const std::uint64_t last = lead & (0x80ULL << 56);
  if (longer != 0 || ((lead & ~last) << 8) != cont || (lead & ~nonzero) != 0) return 0;
  return last ? 7 : 8;
}

}  // namespace core::text
