// pyval.cpp: the conversions follow CPython's int(), float() and str() on the loaded value.
#include "base/pyval.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace core {

// Gives JSON values the truth, type names, texts and numeric conversions they would have in
// Python. A switch on the JSON type picks the rule; py_repr recurses through arrays and objects,
// and py_str departs from it only for a text at the top level. to_int and to_float convert numbers
// directly and send texts to parse_int and parse_float, which normalise digits and blanks before
// they check the grammar. Failures are thrown, and the two try_ functions turn them into nullopt.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    // NaN compares unequal to 0.0 and so counts as true, as in Python; -0.0 counts as false.
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

std::string_view py_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "bytes";
  }
}

std::string py_repr(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return py_float_repr(v.get<double>());
    case Json::value_t::string: return text::repr(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        // Recursing through py_repr, not py_str, keeps the quotes around nested texts: ["a"]
        // prints as ['a'].
        out += py_repr(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += text::repr(it.key());
        out += ": ";
        out += py_repr(it.value());
      }
      return out + "}";
    }
    default: return "b''";
  }
}

std::string py_str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return py_repr(v);
}

std::string to_text(const Json& v) { return py_str(v); }

namespace {

// The digits of a numeric literal with CPython's underscore rule (single underscores
// between digits only); empty on a violation.
std::string _strip_underscores(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      out.push_back(s[i]);
      continue;
    }
    const bool digit_before = i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9';
    const bool digit_after = i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9';
    // The empty result signals the error, and parse_int rejects it just like a text without
    // digits. "1_000" becomes "1000"; "1__0" fails because its first underscore has no digit after
    // it.
    if (!digit_before || !digit_after) return {};
  }
  return out;
}

// Unicode decimal digits (Arabic-Indic and others) read as ASCII ones, as int() does.
std::string _ascii_digits(std::string_view s) {
  std::string out;
  for (char32_t c : text::decode_utf8_replace(s)) {
    if (c >= 0x80 && text::is_decimal(c)) {
      const int d = text::decimal_value(c);
      out.push_back(static_cast<char>('0' + d));
    } else if (c >= 0x80 && text::is_space(c)) {
      // A non-ASCII blank becomes a plain space so that it can be stripped at the ends. One
      // between digits survives and later makes the number invalid.
      out.push_back(' ');
    } else {
      text::append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace

std::int64_t parse_int(std::string_view raw) {
  // Quotes the raw text, not the normalised one, so the message shows what the caller passed.
  const auto bad = [&] { return PyValueError("invalid literal for int() with base 10: " + text::repr(raw)); };
  std::string s = text::strip(_ascii_digits(raw));
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string digits = _strip_underscores(body);
  // from_chars stops quietly at the first non-digit and would read "12ab" as 12, so the whole text
  // is checked beforehand. This also refuses a second sign, as in "+-5".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) throw bad();
  std::uint64_t u = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus.
  if (r.ec == std::errc::result_out_of_range || u > kMax + (neg ? 1 : 0))
    throw PyOverflowError("int too large: " + text::repr(raw));
  // That one extra magnitude does not fit a positive int64_t, so the minimum is returned directly
  // instead of by negation.
  if (neg) return u == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
  return static_cast<std::int64_t>(u);
}

std::int64_t to_int(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw PyOverflowError("int too large: " + std::to_string(u));
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // NaN has to be caught before the range test, where both comparisons would be false for it
      // and let it through to the cast.
      if (std::isnan(d)) throw PyValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw PyOverflowError("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      // The bounds are -2^63, which fits, and 2^63, the first value that does not, hence < on one
      // side and >= on the other. INT64_MAX has no exact double, so it could not serve as the
      // limit. The test precedes the cast because casting an out-of-range double is undefined.
      if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
        throw PyOverflowError("int too large: " + py_float_repr(d));
      return static_cast<std::int64_t>(t);
    }
    case Json::value_t::string: return parse_int(v.get_ref<const std::string&>());
    // null, arrays and objects end up here: unlike a text that is no number, they are an error of
    // type.
    default:
      throw PyTypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                        std::string(py_type_name(v)) + "'");
  }
}

double parse_float(std::string_view raw) {
  const auto bad = [&] { return PyValueError("could not convert string to float: " + text::repr(raw)); };
  const std::string s = text::strip(_ascii_digits(raw));
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The named values are matched in any letter case and after an optional sign, so "-Infinity"
  // works. They are handled first because the grammar below knows only decimal literals.
  const std::string low = text::ascii_lower(body);
  if (low == "inf" || low == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (low == "nan") return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  // Underscores are allowed only between digits; the rest is the decimal literal grammar.
  std::string digits;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '_') {
      // Neighbours are looked up in body, which still has its underscores: "1_0.5" passes as 10.5,
      // while "1_.5" and "1__0" fail.
      const bool ok = i > 0 && i + 1 < body.size() && std::isdigit(static_cast<unsigned char>(body[i - 1])) &&
                      std::isdigit(static_cast<unsigned char>(body[i + 1]));
      if (!ok) throw bad();
      continue;
    }
    digits.push_back(c);
  }
  // Grammar: digits [. digits] | . digits, then optional exponent.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < digits.size() && std::isdigit(static_cast<unsigned char>(digits[i]))) ++i, ++int_digits;
  if (i < digits.size() && digits[i] == '.') {
    ++i;
    while (i < digits.size() && std::isdigit(static_cast<unsigned char>(digits[i]))) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) throw bad();
  if (i < digits.size() && (digits[i] == 'e' || digits[i] == 'E')) {
    ++i;
    if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < digits.size() && std::isdigit(static_cast<unsigned char>(digits[i]))) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (exp_digits == 0) throw bad();
  }
  // Whatever the grammar did not consume makes the text invalid, such as the x in "1.5x" or an
  // inner space.
  if (i != digits.size()) throw bad();
  const std::optional<double> d = parse_double(digits);
  if (!d) throw bad();
  // The sign was removed before the grammar check and is applied last, which also lets "-0" give
  // -0.0.
  return neg ? -*d : *d;
}

double to_float(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    // Integers beyond 2^53 may be rounded here, since a double cannot hold all of them.
    case Json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return parse_float(v.get_ref<const std::string&>());
    default:
      throw PyTypeError("float() argument must be a string or a real number, not '" +
                        std::string(py_type_name(v)) + "'");
  }
}

std::optional<std::int64_t> try_to_int(const Json& value) {
  try {
    return to_int(value);
  } catch (const std::exception&) {
    // A wrong type, bad text and an overflow all give nullopt, so the caller cannot tell them
    // apart.
    return std::nullopt;
  }
}

std::optional<std::int64_t> try_parse_int(std::string_view text) {
  try {
    return parse_int(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace core
