// pyval.hpp: Python's view of JSON values: truthiness, str()/repr() texts and the int(),
// float() and str() conversions, with CPython's error texts. Pure and thread-safe.
// Failures: PyTypeError for a value of the wrong kind, PyValueError for text that is not a
// number, PyOverflowError for a value beyond 64-bit integers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace core {

class PyTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class PyValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class PyOverflowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// bool(value): null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& value);
/// Python's type name of the loaded value: NoneType, bool, int, float, str, list, dict.
std::string_view py_type_name(const Json& value);
/// str(value) of the loaded value: a text as it is, everything else as repr.
std::string py_str(const Json& value);
/// repr(value): {'a': 1, 'b': [True, None, 1.5]}.
std::string py_repr(const Json& value);

/// int(value): bool, int, float (truncated) or decimal text with optional sign, blanks
/// around and underscores between digits.
std::int64_t to_int(const Json& value);
/// int(text) for a text.
std::int64_t parse_int(std::string_view text);
/// float(value): numbers, or text as float() reads it ("1.5", " 2 ", "1e3", "inf", "nan").
double to_float(const Json& value);
/// to_int and parse_int that give none instead of throwing.
std::optional<std::int64_t> try_to_int(const Json& value);
std::optional<std::int64_t> try_parse_int(std::string_view text);
double parse_float(std::string_view text);
/// str(value), the same as py_str.
std::string to_text(const Json& value);

}  // namespace core
