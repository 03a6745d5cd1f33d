// json_number.hpp: where a JSON number ends, as CPython's json reader scans it; shared by the
// full reader and the history's in-place line scanner.
#pragma once

#include <cstddef>
#include <string_view>

namespace core {

/// The end of the number that starts at s[i]: an optional minus, digits without a leading
/// zero, then a fraction and an exponent only when digits follow them (otherwise they are not
/// part of the number). npos when no number starts there; `is_float` tells whether it has a
/// fraction or an exponent.
inline std::size_t json_number_end(std::string_view s, std::size_t i, bool& is_float) {
  const auto digit = [&](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  is_float = false;
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return std::string_view::npos;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.' && digit(i + 1)) {
    is_float = true;
    i += 2;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (digit(j)) {
      while (digit(j)) ++j;
      i = j;
      is_float = true;
    }
  }
  return i;
}

}  // namespace core
