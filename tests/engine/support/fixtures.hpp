// fixtures.hpp: loading the CPython reference tables in tests/engine/data/<module>/.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

#include "base/fsutil.hpp"
#include "base/json.hpp"

namespace testsupport {

inline core::Json load_fixture(std::string_view name) {
  return core::loads(core::read_file(std::string(QUILLORY_TEST_DATA) + "/" + std::string(name)));
}

/// float.hex() text back to the exact double.
inline double from_hex_float(std::string_view s) {
  bool neg = false;
  if (!s.empty() && s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  if (s.substr(0, 2) == "0x") s.remove_prefix(2);
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::hex);
  return neg ? -d : d;
}

}  // namespace testsupport
