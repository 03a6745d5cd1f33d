// plural_ru.cpp: the Russian rule keys on the last two digits; 11–14 are exceptions to the last one.
#include "base/plural_ru.hpp"

#include <cmath>
#include <cstdio>

namespace core {

// Chooses Russian noun forms and prints numbers with a decimal comma; count_ru prints a count and
// asks plural_ru for its noun, while decimal_ru formats a bare number.
std::string_view plural_ru(double n, std::string_view one, std::string_view few, std::string_view many) {
  const double x = std::fabs(n);
  if (!std::isfinite(x)) return many;
  if (x != std::floor(x)) return few;
  // fmod comes before the cast, so a huge count still fits long long. 111 leaves r = 11 and takes
  // many; 121 leaves r = 21, d = 1 and takes one.
  const auto r = static_cast<long long>(std::fmod(x, 100.0));
  const long long d = r % 10;
  if (r >= 11 && r <= 14) return many;
  if (d == 1) return one;
  if (d >= 2 && d <= 4) return few;
  return many;
}

std::string decimal_ru(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  std::string s = buf;
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

std::string count_ru(double n, std::string_view one, std::string_view few, std::string_view many) {
  char buf[64];
  if (std::isfinite(n) && n == std::floor(n) && std::fabs(n) < 1e15) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.15g", n);
  }
  std::string s = buf;
  for (char& c : s)
    if (c == '.') c = ',';
  s += ' ';
  s += plural_ru(n, one, few, many);
  return s;
}

}  // namespace core
