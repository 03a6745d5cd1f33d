// pyfmt.cpp: a re-implementation of CPython's str.__mod__ for the argument kinds of PyArg.
#include "base/pyfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/pyval.hpp"
#include "base/text.hpp"

namespace core {

namespace {

// Fills a printf-style template from a list of arguments. pyfmt_v scans the template from left to
// right, gathers a conversion into a Spec, takes the next argument and passes both to the matching
// formatter, whose padded text it appends to the output. Numeric conversions read the argument
// through _as_number and lay it out through _layout_number; the text ones start from arg_str or
// arg_repr. The first bad conversion ends the call with PyFmtError, and leftover arguments are
// noticed only after the whole template has been read.
struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  // -1 means no width was given. A negative width from '*' does not stay here: pyfmt_v turns it
  // into left alignment.
  int width = -1;
  // -1 means no precision was given, which differs from 0: floats then use 6 digits, and texts are
  // not cut.
  int prec = -1;
  char conv = 0;
};

using Kind = PyArg::Kind;

std::string_view _type_name(const PyArg& a) {
  switch (a.kind()) {
    case Kind::None: return "NoneType";
    case Kind::Str: return "str";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Bool: return "bool";
    case Kind::Json: return py_type_name(a.json());
  }
  return "object";
}

// The argument as a Python number: an integer (exact) or a float.
struct Num {
  // The flags tell which field to read: d when is_int is false, big when is_big is set, i
  // otherwise. A big value keeps is_int true, so code that reads i must check is_big first.
  bool is_int = true;
  std::int64_t i = 0;
  std::uint64_t big = 0;  // beyond int64 (unsigned JSON values)
  bool is_big = false;
  double d = 0;
};

std::optional<Num> _as_number(const PyArg& a) {
  Num n;
  if (a.kind() == Kind::Int || a.kind() == Kind::Bool) {
    n.i = a.int_value();
    return n;
  }
  if (a.kind() == Kind::Float) {
    n.is_int = false;
    n.d = a.float_value();
    return n;
  }
  if (a.kind() == Kind::Json) {
    const Json* p = &a.json();
    if (p->is_boolean()) {
      n.i = p->get<bool>() ? 1 : 0;
      return n;
    }
    // Must come before the is_number_integer test, which is true for unsigned values as well. In
    // the other order a value above INT64_MAX would be read as a signed one.
    if (p->is_number_unsigned()) {
      const auto u = p->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        n.is_big = true;
        n.big = u;
      } else {
        n.i = static_cast<std::int64_t>(u);
      }
      return n;
    }
    if (p->is_number_integer()) {
      n.i = p->get<std::int64_t>();
      return n;
    }
    if (p->is_number_float()) {
      n.is_int = false;
      n.d = p->get<double>();
      return n;
    }
  }
  return std::nullopt;
}

std::string _pad(std::string body, const Spec& sp) {
  if (sp.width < 0) return body;
  // Code points, not bytes: "%5s" of "да" gets three spaces, although the text is four bytes long.
  const std::size_t len = text::length(body);
  const auto w = static_cast<std::size_t>(sp.width);
  if (len >= w) return body;
  if (sp.left) return body + std::string(w - len, ' ');
  return std::string(w - len, ' ') + body;
}

// Sign, prefix and digits laid out with zero padding between prefix and digits.
std::string _layout_number(bool neg, std::string prefix, std::string digits, const Spec& sp) {
  // '+' wins over ' ' when both flags are given, and a minus sign wins over both.
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  std::string head = sign + prefix;
  // Zeros go between the head and the digits: "%05d" of -42 has a total of 3, so two zeros go in
  // and give "-0042". The text then fills the width and _pad adds nothing. With '-' the zero flag
  // is ignored and _pad adds spaces on the right.
  if (sp.zero && !sp.left && sp.width >= 0) {
    const std::size_t total = head.size() + digits.size();
    if (total < static_cast<std::size_t>(sp.width))
      digits.insert(0, static_cast<std::size_t>(sp.width) - total, '0');
  }
  return _pad(head + digits, sp);
}

std::string _format_int(const PyArg& a, const Spec& sp) {
  const auto n = _as_number(a);
  const char c = sp.conv;
  const bool hexoct = c == 'x' || c == 'X' || c == 'o';
  if (!n) {
    if (hexoct)
      throw PyFmtError(std::string("%") + c + " format: an integer is required, not " + std::string(_type_name(a)));
    throw PyFmtError(std::string("%") + c + " format: a real number is required, not " + std::string(_type_name(a)));
  }
  // Only %x, %X and %o refuse a float; the decimal conversions truncate it below.
  if (!n->is_int && hexoct)
    throw PyFmtError(std::string("%") + c + " format: an integer is required, not float");
  bool neg = false;
  std::uint64_t mag = 0;
  if (n->is_big) {
    mag = n->big;
  } else if (n->is_int) {
    neg = n->i < 0;
    // Negating INT64_MIN directly would overflow. Adding 1 first keeps the negation in range, and
    // the last + 1 in unsigned arithmetic restores the magnitude 9223372036854775808.
    mag = neg ? static_cast<std::uint64_t>(-(n->i + 1)) + 1 : static_cast<std::uint64_t>(n->i);
  } else {
    if (std::isnan(n->d)) throw PyFmtError("cannot convert float NaN to integer");
    if (std::isinf(n->d)) throw PyFmtError("cannot convert float infinity to integer");
    const double t = std::trunc(n->d);
    neg = t < 0;
    // The bound is 2^64, the first value a cast to uint64_t cannot hold, so larger floats are
    // printed as text instead. The largest double has 309 digits, which fit the buffer.
    if (std::fabs(t) >= 18446744073709551616.0) {
      // Beyond 64 bits: the integral value's exact decimal digits.
      char big[400];
      std::snprintf(big, sizeof big, "%.0f", std::fabs(t));
      std::string digits = big;
      if (sp.prec >= 0 && digits.size() < static_cast<std::size_t>(sp.prec))
        digits.insert(0, static_cast<std::size_t>(sp.prec) - digits.size(), '0');
      return _layout_number(neg, "", digits, sp);
    }
    mag = static_cast<std::uint64_t>(std::fabs(t));
  }
  char buf[32];
  const char* f = c == 'x' ? "%llx" : c == 'X' ? "%llX" : c == 'o' ? "%llo" : "%llu";
  std::snprintf(buf, sizeof buf, f, static_cast<unsigned long long>(mag));
  std::string digits = buf;
  // Precision is a minimum count of digits: "%.5d" of 42 gives "00042". It is applied before the
  // width, so the zero fill in _layout_number counts these zeros too.
  if (sp.prec >= 0 && digits.size() < static_cast<std::size_t>(sp.prec))
    digits.insert(0, static_cast<std::size_t>(sp.prec) - digits.size(), '0');
  std::string prefix;
  // The prefix stays apart from the digits so that zero padding lands after it: "%#06x" of 255
  // gives "0x00ff".
  if (sp.alt && hexoct) prefix = c == 'x' ? "0x" : c == 'X' ? "0X" : "0o";
  return _layout_number(neg, prefix, digits, sp);
}

std::string _format_float(const PyArg& a, const Spec& sp) {
  const auto n = _as_number(a);
  if (!n) throw PyFmtError("must be real number, not " + std::string(_type_name(a)));
  const double d = n->is_big ? static_cast<double>(n->big) : n->is_int ? static_cast<double>(n->i) : n->d;
  const bool upper = sp.conv == 'E' || sp.conv == 'F' || sp.conv == 'G';
  // Infinity and NaN skip the precision but still take sign flags and padding. NaN is never given
  // a minus, whatever its sign bit.
  if (!std::isfinite(d)) {
    std::string body = std::isnan(d) ? "nan" : "inf";
    if (upper) body = text::ascii_upper(body);
    return _layout_number(std::isinf(d) && d < 0, "", body, sp);
  }
  const int prec = sp.prec < 0 ? 6 : sp.prec;
  const double mag = std::fabs(d);
  std::string body;
  if (!sp.alt) {
    // std::to_chars rounds exactly like printf in the C locale, without its overhead.
    const char lc = static_cast<char>(sp.conv | 0x20);
    const auto fmt = lc == 'f' ? std::chars_format::fixed : lc == 'e' ? std::chars_format::scientific
                                                                      : std::chars_format::general;
    char small[128];
    // The magnitude is formatted without its sign, because _layout_number has to put padding zeros
    // between the sign and the digits.
    auto r = std::to_chars(small, small + sizeof small, mag, fmt, lc == 'g' && prec == 0 ? 1 : prec);
    if (r.ec == std::errc()) {
      body.assign(small, r.ptr);
    } else {
      std::string big(2000, '\0');
      r = std::to_chars(big.data(), big.data() + big.size(), mag, fmt, prec);
      big.resize(static_cast<std::size_t>(r.ptr - big.data()));
      body = std::move(big);
    }
    if (upper) body = text::ascii_upper(body);
  } else {
    // '#' keeps the decimal point even when no digit follows, so "%#.0f" of 3 gives "3.".
    // std::to_chars has no such mode, hence snprintf here.
    std::string cfmt = "%#.";
    cfmt += std::to_string(prec);
    cfmt += sp.conv;
    char small[128];
    const int len = std::snprintf(small, sizeof small, cfmt.c_str(), mag);
    // snprintf returns the full length without the terminator, so a length equal to the buffer
    // size already means truncated text. The retry asks for one byte more for the terminator and
    // then drops it.
    if (len < static_cast<int>(sizeof small)) {
      body.assign(small, static_cast<std::size_t>(len));
    } else {
      body.resize(static_cast<std::size_t>(len) + 1);
      std::snprintf(body.data(), body.size(), cfmt.c_str(), mag);
      body.resize(static_cast<std::size_t>(len));
    }
  }
  // signbit rather than d < 0, so that -0.0 keeps its minus: "%.1f" gives "-0.0".
  return _layout_number(std::signbit(d), "", body, sp);
}

std::string _format_char(const PyArg& a, const Spec& sp) {
  if (a.kind() == Kind::Str) {
    // One code point, not one byte, so a single Cyrillic letter is accepted; an empty text is not.
    if (text::length(a.str()) != 1) throw PyFmtError("%c requires int or char");
    return _pad(a.str(), sp);
  }
  const auto n = _as_number(a);
  // A float is refused even when it is whole. A bool passes, since _as_number reads it as the
  // integer 0 or 1.
  if (!n || !n->is_int) throw PyFmtError("%c requires int or char");
  // Every integer is a character number to CPython: one past 64 bits is merely out of range.
  if (n->is_big || n->i < 0 || n->i > 0x10FFFF) throw PyFmtError("%c arg not in range(0x110000)");
  return _pad(text::encode_utf8(static_cast<char32_t>(n->i)), sp);
}

// ascii(): repr with every non-ASCII character escaped.
std::string _ascii_escape(std::string_view r) {
  std::string out;
  char buf[16];
  for (char32_t c : text::decode_utf8_replace(r)) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      const char* f = c <= 0xFF ? "\\x%02x" : c <= 0xFFFF ? "\\u%04x" : "\\U%08x";
      std::snprintf(buf, sizeof buf, f, static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

}  // namespace

std::string arg_str(const PyArg& a) {
  switch (a.kind()) {
    case Kind::None: return "None";
    case Kind::Str: return a.str();
    case Kind::Int: return std::to_string(a.int_value());
    case Kind::Float: return py_float_repr(a.float_value());
    case Kind::Bool: return a.bool_value() ? "True" : "False";
    case Kind::Json: return py_str(a.json());
  }
  return {};
}

// Only texts and JSON values have a repr that differs from their str; the other kinds share
// arg_str.
std::string arg_repr(const PyArg& a) {
  if (a.kind() == Kind::Str) return text::repr(a.str());
  if (a.kind() == Kind::Json) return py_repr(a.json());
  return arg_str(a);
}

std::string pyfmt_v(std::string_view t, std::span<const PyArg> args) {
  std::string out;
  out.reserve(t.size() + 16 * args.size());
  std::size_t next = 0;
  // Arguments are handed out strictly in template order, and a '*' takes its own before the value
  // does: "%*d" with 5 and 42 uses 5 as the width and prints "   42".
  auto take = [&]() -> const PyArg& {
    if (next >= args.size()) throw PyFmtError("not enough arguments for format string");
    return args[next++];
  };
  auto take_int = [&]() -> int {
    const PyArg& a = take();
    const auto n = _as_number(a);
    if (!n || !n->is_int || n->is_big) throw PyFmtError("* wants int");
    return static_cast<int>(n->i);
  };
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t pct = t.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(t.substr(i));
      break;
    }
    out.append(t.substr(i, pct - i));
    i = pct + 1;
    if (i >= t.size()) throw PyFmtError("incomplete format");
    if (t[i] == '(') throw PyFmtError("format requires a mapping");  // only positional arguments here
    Spec sp;
    // Flags may come in any order and repeat without effect. A leading 0 is consumed here as a
    // flag, so in "%05d" the width loop sees only the 5.
    for (; i < t.size(); ++i) {
      const char f = t[i];
      if (f == '-') sp.left = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.alt = true;
      else if (f == '0') sp.zero = true;
      else break;
    }
    if (i < t.size() && t[i] == '*') {
      sp.width = take_int();
      // A negative '*' width means left alignment: -5 acts like "%-5".
      if (sp.width < 0) {
        sp.left = true;
        sp.width = -sp.width;
      }
      ++i;
    } else {
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (t[i++] - '0');
    }
    if (i < t.size() && t[i] == '.') {
      ++i;
      // A dot with no digits after it means precision 0, so "%.f" of 2.7 gives "3".
      sp.prec = 0;
      if (i < t.size() && t[i] == '*') {
        // Unlike a width, a negative '*' precision has no meaning of its own and counts as 0.
        sp.prec = std::max(0, take_int());
        ++i;
      } else {
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') sp.prec = sp.prec * 10 + (t[i++] - '0');
      }
    }
    if (i < t.size() && (t[i] == 'h' || t[i] == 'l' || t[i] == 'L')) ++i;  // one length modifier, as CPython
    if (i >= t.size()) throw PyFmtError("incomplete format");
    sp.conv = t[i];
    // Kept because i moves on: it tells a bare "%%" from one with flags and locates the character
    // for the error text.
    const std::size_t conv_at = i;
    ++i;
    // Only "%%" itself is a percent sign: with flags, width or precision it is an unsupported
    // conversion, which (like every conversion) first takes its argument.
    if (sp.conv == '%' && conv_at == pct + 1) {
      out.push_back('%');
      continue;
    }
    switch (sp.conv) {
      case 's':
      case 'r':
      case 'a': {
        const PyArg& a = take();
        std::string body = sp.conv == 's' ? arg_str(a) : arg_repr(a);
        if (sp.conv == 'a') body = _ascii_escape(body);
        // The cut comes before the padding, so "%5.2s" of "abc" gives "ab" behind three spaces.
        // For %r and %a it shortens the quoted or escaped text.
        if (sp.prec >= 0) body = text::cut(body, static_cast<std::size_t>(sp.prec));
        out += _pad(std::move(body), sp);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': out += _format_int(take(), sp); break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': out += _format_float(take(), sp); break;
      case 'c': out += _format_char(take(), sp); break;
      default: {
        take();  // out of arguments, CPython reports that before the character
        // CPython names the code point and its character index, and shows the character
        // itself only when it is printable ASCII (31 included, as its check has it).
        const char32_t cp = text::decode_utf8_replace(t.substr(conv_at, 4))[0];
        const char shown = cp >= 31 && cp <= 126 ? static_cast<char>(cp) : '?';
        char buf[96];
        std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu", shown,
                      static_cast<unsigned>(cp), text::length(t.substr(0, conv_at)));
        throw PyFmtError(buf);
      }
    }
  }
  // Reached only when the whole template was valid, so an error inside the template is reported
  // before surplus arguments are.
  if (next < args.size()) throw PyFmtError("not all arguments converted during string formatting");
  return out;
}

}  // namespace core
