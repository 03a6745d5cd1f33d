// json.hpp: JSON text exactly as CPython's json module writes and reads it.
// `Json` keeps member order. `dumps` produces the bytes json.dumps would (separators,
// indentation, escaping, float layout); `loads` reads strict UTF-8 and keeps the last value
// of a duplicate key in the key's first position, as a CPython dict does.
// Pure functions, thread-safe. Failures: loads throws JsonError with a readable message.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core {

using Json = nlohmann::ordered_json;

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DumpOptions {
  /// Spaces per level; nullopt writes one line. With an indent the item separator is ","
  /// (no trailing blanks), as CPython does.
  std::optional<int> indent;
  /// Escape non-ASCII as \uXXXX (surrogate pairs above U+FFFF). The engine's stores write
  /// text unescaped, so the default is false (CPython's default is true).
  bool ensure_ascii = false;
  bool sort_keys = false;
  /// Separators; nullopt picks CPython's default for the indent setting.
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
  /// Write NaN/Infinity for non-finite floats (CPython's allow_nan); false throws JsonError.
  bool allow_nan = true;

  static DumpOptions compact() {
    DumpOptions o;
    o.item_separator = ",";
    o.key_separator = ":";
    return o;
  }
  static DumpOptions indented(int spaces = 2) {
    DumpOptions o;
    o.indent = spaces;
    return o;
  }
};

/// json.dumps(value, ...) byte for byte.
std::string dumps(const Json& value, const DumpOptions& options = {});

struct LoadOptions {
  /// A leading UTF-8 byte-order mark: refused (CPython's json.loads on str) or skipped.
  bool skip_bom = false;
  /// Accept NaN, Infinity and -Infinity as CPython does.
  bool allow_nan = true;
};

/// json.loads(text). Throws JsonError for invalid UTF-8, a refused BOM or bad JSON.
Json loads(std::string_view text, const LoadOptions& options = {});

/// repr(float) of CPython: shortest round-trip digits; fixed notation for exponents
/// -4 <= e < 16 with ".0" for integral values, else d.ddde+XX ("1e-05", "1e+16");
/// "inf", "-inf", "nan".
std::string py_float_repr(double x);

/// round(x, ndigits) of CPython: the decimal nearest to the exact binary value, ties to even.
double round_half_even(double x, int ndigits);

/// A decimal literal read independently of the locale (the form std::from_chars takes:
/// no leading '+'); overflow gives +-inf, underflow a signed zero; nullopt if not a number
/// or not consumed whole.
std::optional<double> parse_double(std::string_view literal);

/// A JSON string literal of `s` as json.dumps writes it.
std::string json_quote(std::string_view s, bool ensure_ascii = false);

}  // namespace core
