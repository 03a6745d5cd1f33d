// json.cpp: a writer and a reader that follow CPython's json module, not nlohmann's own
// dump/parse (which differ in float layout, escapes, NaN handling and error texts).
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "base/json_number.hpp"
#include "base/text.hpp"

namespace core {

// --- Floats ------------------------------------------------------------------------------

std::string py_float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  // Shortest round-trip digits in scientific form, e.g. "1.5e-07" or "-1e+16".
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  // The sign is set aside first so that the digit string and the exponent arithmetic below see
  // only the magnitude. Negative zero keeps its sign this way and comes out as "-0.0".
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e))
    if (ch != '.') digits.push_back(ch);
  int exp10 = 0;
  // from_chars refuses a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int decpt = exp10 + 1;  // value = 0.DIGITS x 10^decpt
  const int nd = static_cast<int>(digits.size());
  // This range selects fixed notation. 0.0001 has exp10 -4 and decpt -3, so it stays fixed;
  // 0.00001 has decpt -4 and goes to the exponent form. At the top, 1e15 has decpt 16 and is
  // written out in full, while 1e16 has decpt 17 and becomes "1e+16".
  if (decpt > -4 && decpt <= 16) {
    // The point stands before all the digits: for 0.0001, decpt -3 puts three zeros between "0."
    // and the digit "1".
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= nd) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt - nd), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 123.45 has digits "12345" and decpt 3, giving "123" +
      // "." + "45".
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  const int ex = decpt - 1;
  // At least two exponent digits are written, so -7 becomes "e-07", while 100 stays "e+100".
  std::snprintf(buf, sizeof buf, "e%c%02d", ex < 0 ? '-' : '+', ex < 0 ? -ex : ex);
  out += buf;
  return out;
}

// Works on decimal text, not by scaling with a power of ten, since multiplying would add a binary
// rounding of its own. Non-negative `ndigits` normally take the short to_chars route; negative
// ones, and results too long for its buffer, are rounded by hand on the full expansion. Throws
// std::overflow_error when the rounded value no longer fits a double.
double round_half_even(double x, int ndigits) {
  // CPython's limits: beyond them the value is returned unchanged or as a signed zero.
  constexpr int kNdigitsMax = static_cast<int>((std::numeric_limits<double>::digits -
                                                std::numeric_limits<double>::min_exponent) * 0.30103);
  // With IEEE doubles the limits work out at 323 and -308: 1074 * 0.30103 is cut to 323, and 1025
  // * 0.30103 to 308.
  constexpr int kNdigitsMin = -static_cast<int>((std::numeric_limits<double>::max_exponent + 1) * 0.30103);
  if (!std::isfinite(x) || x == 0.0) return x;
  if (ndigits > kNdigitsMax) return x;
  // Multiplying, instead of returning a plain 0.0, keeps the sign of a negative `x`.
  if (ndigits < kNdigitsMin) return 0.0 * x;
  if (ndigits >= 0) {
    // to_chars with a precision rounds the exact binary value, ties to even, as CPython does.
    char small[400];
    const auto r = std::to_chars(small, small + sizeof small, std::fabs(x), std::chars_format::fixed, ndigits);
    // to_chars reports an error when the text does not fit: 1e300 with 120 decimals needs 422
    // characters. Such values fall through to the expansion below. Where it fits, 0.125 to two
    // places is an exact tie and gives 0.12, while 2.675 gives 2.67 because its stored value lies
    // just below the tie.
    if (r.ec == std::errc()) {
      double v = 0;
      std::from_chars(small, r.ptr, v);
      return std::copysign(v, x);
    }
  }
  // The exact decimal expansion of the binary value (glibc prints doubles exactly).
  std::vector<char> buf(1500);
  // 1074 decimals are enough for the smallest subnormal, so nothing is rounded here. The longest
  // result is 309 integer digits, the point and 1074 decimals, which fits the 1500 bytes.
  const int n = std::snprintf(buf.data(), buf.size(), "%.1074f", std::fabs(x));
  const std::string_view full(buf.data(), static_cast<std::size_t>(n));
  const std::size_t dot = full.find('.');
  std::string digits(full.substr(0, dot));
  digits += full.substr(dot + 1);
  const long long point = static_cast<long long>(dot);
  // For 1250 and `ndigits` -2, `point` is 4 and `keep` is 2: "12" is kept and the '5' after it
  // decides. A negative `keep` means the rounding unit is more than ten times the leading digit's
  // place, so the result is zero.
  const long long keep = point + ndigits;  // digits kept from the start
  if (keep >= static_cast<long long>(digits.size())) return x;
  std::string kept;
  bool up = false;
  if (keep >= 0) {
    kept = digits.substr(0, static_cast<std::size_t>(keep));
    const char first = digits[static_cast<std::size_t>(keep)];
    if (first > '5') {
      up = true;
    } else if (first == '5') {
      // A '5' is a true tie only if nothing but zeros follow. A tie rounds up only when the last
      // kept digit is odd: 1250 to hundreds stays at "12" and gives 1200, 1350 goes from "13" to
      // "14" and gives 1400. With no kept digit the neighbour below is 0, which is even, so 5 to
      // tens gives 0.
      const bool rest_nonzero = digits.find_first_not_of('0', static_cast<std::size_t>(keep) + 1) != std::string::npos;
      const bool last_odd = !kept.empty() && ((kept.back() - '0') % 2 == 1);
      up = rest_nonzero || last_odd;
    }
  }
  // An empty prefix still needs a digit to carry into: 7 to tens keeps nothing, becomes "0", then
  // "1", and is read back as "1e1".
  if (kept.empty()) kept = "0";
  if (up) {
    // Adds one in the last place and carries through nines. 99 to tens keeps "9", which turns into
    // "0" with a '1' put in front: "10e1" is 100.
    std::size_t i = kept.size();
    while (i > 0) {
      --i;
      if (kept[i] == '9') {
        kept[i] = '0';
        if (i == 0) kept.insert(kept.begin(), '1');
      } else {
        ++kept[i];
        break;
      }
    }
  }
  // parse_double gives inf on overflow (from_chars would leave its output untouched).
  const double r = parse_double(kept + "e" + std::to_string(-ndigits)).value_or(0.0);
  // Reached when rounding up passes the largest double: that value, about 1.797e308, rounded with
  // `ndigits` -308 becomes "2e308".
  if (std::isinf(r)) throw std::overflow_error("rounded value too large to represent");
  return std::copysign(r, x);
}

// Only a literal consumed to its last character counts, so "1.5x" yields nullopt. The rest of the
// function settles what from_chars leaves open when a literal is out of range: whether it was too
// large or too small.
std::optional<double> parse_double(std::string_view lit) {
  if (lit.empty()) return std::nullopt;
  double d = 0;
  const char* b = lit.data();
  const char* e = b + lit.size();
  const auto r = std::from_chars(b, e, d);
  if (r.ptr != e) return std::nullopt;
  if (r.ec == std::errc()) return d;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: overflow when the decimal exponent is positive, else underflow.
  const bool neg = lit.front() == '-';
  // An exponent sign is handled by hand because from_chars would refuse the '+' in "1e+400".
  const std::size_t epos = lit.find_first_of("eE");
  long long exp10 = 0;
  if (epos != std::string_view::npos) {
    std::string_view ex = lit.substr(epos + 1);
    const bool eneg = !ex.empty() && ex.front() == '-';
    if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) ex.remove_prefix(1);
    std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
    if (eneg) exp10 = -exp10;
  }
  const std::string_view mant = lit.substr(0, epos);
  const std::size_t first = mant.find_first_of("123456789");
  const std::size_t dot = mant.find('.');
  const long long int_end = static_cast<long long>(dot == std::string_view::npos ? mant.size() : dot);
  // Position of the first nonzero digit relative to the point, shifted by the exponent. "1e400"
  // gives 400 + 1 - 0 = 401, so infinity; "0.001e-400" gives -400 + 1 - 4 = -403, so zero. A
  // nonzero digit is certain to exist here, as a zero mantissa is never out of range.
  const long long magnitude = exp10 + int_end - static_cast<long long>(first);
  const double v = magnitude > 0 ? HUGE_VAL : 0.0;
  return neg ? -v : v;
}

// --- Writer --------------------------------------------------------------------------------

std::string json_quote(std::string_view s, bool ensure_ascii) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  char buf[16];
  auto escape_unit = [&](unsigned u) {
    std::snprintf(buf, sizeof buf, "\\u%04x", u);
    out += buf;
  };
  // Valid text is walked byte by byte and needs no decoded copy. Only invalid text is decoded as a
  // whole, with replacement characters, so the output is valid UTF-8 either way.
  const bool valid = text::is_valid_utf8(s);
  const std::u32string decoded = valid ? std::u32string() : text::decode_utf8_replace(s);
  auto emit = [&](char32_t c) {
    switch (c) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      default: break;
    }
    // Control characters without a short escape must be escaped whatever `ensure_ascii` says, so
    // this test comes before the one for unescaped output.
    if (c < 0x20) return escape_unit(c);
    if (!ensure_ascii) return text::append_utf8(out, c);
    if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
      return;
    }
    if (c <= 0xFFFF) return escape_unit(c);
    const char32_t v = c - 0x10000;
    escape_unit(0xD800 | (v >> 10));
    escape_unit(0xDC00 | (v & 0x3FF));
  };
  if (valid) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b >= 0x80 && !ensure_ascii) {
        out.push_back(s[i]);  // valid UTF-8 continues unchanged
        continue;
      }
      if (b < 0x80) {
        emit(b);
        continue;
      }
      // Multi-byte sequence, escaped.
      std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      const std::u32string one = text::decode_utf8(s.substr(i, len));
      emit(one[0]);
      // The loop's own ++i takes the remaining step of the sequence.
      i += len - 1;
    }
  } else {
    for (char32_t c : decoded) emit(c);
  }
  out.push_back('"');
  return out;
}

namespace {

// Appends the text of one value tree to `out` by recursion; `level` is the nesting depth and
// matters only for indentation. `opt` is a reference, so the options must outlive the writer.
struct Writer {
  const DumpOptions& opt;
  std::string item_sep;
  std::string key_sep;
  std::string out;

  // Call only when `opt.indent` is set. A negative indent counts as 0: line breaks without spaces.
  void newline(int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(std::max(0, *opt.indent) * level), ' ');
  }

  void number_float(double d) {
    if (!std::isfinite(d)) {
      if (!opt.allow_nan) throw JsonError("Out of range float values are not JSON compliant");
      out += std::isnan(d) ? "NaN" : (d < 0 ? "-Infinity" : "Infinity");
      return;
    }
    out += py_float_repr(d);
  }

  void write(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null: out += "null"; return;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
      case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
      case Json::value_t::number_float: number_float(v.get<double>()); return;
      case Json::value_t::string: out += json_quote(v.get_ref<const std::string&>(), opt.ensure_ascii); return;
      case Json::value_t::array: write_array(v, level); return;
      case Json::value_t::object: write_object(v, level); return;
      // JSON has no form for these two kinds. The exception leaves dumps, so a partly written text
      // never reaches the caller.
      case Json::value_t::binary:
      case Json::value_t::discarded: throw JsonError("Object of type bytes is not JSON serializable");
    }
  }

  void write_array(const Json& v, int level) {
    // An empty array stays "[]" even with an indent, with no line break inside; objects do the
    // same.
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += item_sep;
      first = false;
      if (opt.indent) newline(level + 1);
      write(item, level + 1);
    }
    if (opt.indent) newline(level);
    out.push_back(']');
  }

  void write_object(const Json& v, int level) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    // Pointers into `v` let the members be sorted without copying values or touching the caller's
    // object, which must stay unchanged while they are in use.
    std::vector<std::pair<const std::string*, const Json*>> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
    // std::string compares bytes as unsigned, and for UTF-8 that is the same order as by code
    // point, which is how Python sorts its strings.
    if (opt.sort_keys)
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : items) {
      if (!first) out += item_sep;
      first = false;
      if (opt.indent) newline(level + 1);
      out += json_quote(*key, opt.ensure_ascii);
      out += key_sep;
      write(*value, level + 1);
    }
    if (opt.indent) newline(level);
    out.push_back('}');
  }
};

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  Writer w{options, options.item_separator.value_or(options.indent ? "," : ", "),
            options.key_separator.value_or(": "), {}};
  w.write(value, 0);
  // `out` is a member, not a local variable, so without the move it would be copied.
  return std::move(w.out);
}

// --- Reader --------------------------------------------------------------------------------

namespace {

constexpr int kMaxDepth = 1000;  // about where CPython's recursive decoder gives up

// Recursive descent over `s` with `i` as the one shared cursor. Each parsing method starts with
// `i` on the first character of its item and leaves it just past the last; whitespace around items
// is the caller's to skip. Errors leave through fail(), which throws. `s` must already be valid
// UTF-8, which loads ensures.
struct Reader {
  std::string_view s;
  const LoadOptions& opt;
  std::size_t i = 0;

  [[noreturn]] void fail(const std::string& msg, std::size_t at) const {
    // CPython reports line, column and the character index (code points).
    const std::string_view before = s.substr(0, at);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t nl = before.rfind('\n');
    const std::size_t col_start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::size_t col = 1 + text::length(before.substr(col_start));
    throw JsonError(msg + ": line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
                    std::to_string(text::length(before)) + ")");
  }

  void skip_ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }

  // Matches a prefix only: for "nullx" it succeeds and leaves the x for the caller, which then
  // reports a missing delimiter or extra data. `i` moves only on a match.
  bool literal(std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }

  Json value(int depth) {
    // Bounds the recursion. A container hands its elements a depth one higher than its own, so an
    // element inside 1001 nested containers is refused, while the 1001st container is still
    // accepted if it is empty.
    if (depth > kMaxDepth) fail("Too deeply nested", i);
    if (i >= s.size()) fail("Expecting value", i);
    const char c = s[i];
    if (c == '"') return Json(string());
    if (c == '{') return object(depth + 1);
    if (c == '[') return array(depth + 1);
    if (literal("null")) return Json(nullptr);
    if (literal("true")) return Json(true);
    if (literal("false")) return Json(false);
    // Must come before the number test, since "-Infinity" also starts with a minus. With
    // `allow_nan` off it reaches number(), which finds no digit and fails with "Expecting value".
    if (opt.allow_nan) {
      if (literal("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
      if (literal("Infinity")) return Json(std::numeric_limits<double>::infinity());
      if (literal("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    fail("Expecting value", i);
  }

  Json number() {
    const std::size_t start = i;
    bool is_float = false;
    const std::size_t end = json_number_end(s, i, is_float);
    if (end == std::string_view::npos) fail("Expecting value", start);
    i = end;
    const char* b = s.data() + start;
    const char* e = s.data() + i;
    if (!is_float) {
      std::int64_t v = 0;
      // Signed is tried first, so an integer is stored as unsigned only when it needs to be:
      // 9223372036854775808 is one past the signed maximum and is taken by the second attempt.
      if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return Json(v);
      std::uint64_t u = 0;
      if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return Json(u);
      // Beyond 64 bits: kept as the nearest float.
    }
    return Json(parse_double(std::string_view(b, static_cast<std::size_t>(e - b))).value_or(0.0));
  }

  // `at` is the index of the first digit, so `at - 1` in the errors points to the 'u'. The cursor
  // is not moved; the caller does that, which lets it look at a second escape before accepting it.
  unsigned hex4(std::size_t at) {
    // CPython wants a character after the four digits: digits that end the text are refused
    // here, not later as an unterminated string.
    if (at + 4 >= s.size()) fail("Invalid \\uXXXX escape", at - 1);
    unsigned v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char h = s[k];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
      else fail("Invalid \\uXXXX escape", at - 1);
    }
    return v;
  }

  // Starts on the opening quote and returns the unescaped text with `i` past the closing one.
  // `start` is kept because an unterminated string is reported at its opening quote, not at the
  // end of the text.
  std::string string() {
    const std::size_t start = i;
    ++i;
    std::string out;
    for (;;) {
      if (i >= s.size()) fail("Unterminated string starting at", start);
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at", i);
      if (c != '\\') {
        // Plain bytes are copied a run at a time, not one by one.
        const std::size_t run = i;
        // Bytes from 0x80 up are copied as they are. No byte of a multi-byte UTF-8 sequence can
        // equal a quote, a backslash or a control character, so a run never stops inside a
        // character.
        while (++i < s.size()) {
          const auto d = static_cast<unsigned char>(s[i]);
          if (d == '"' || d == '\\' || d < 0x20) break;
        }
        out.append(s.data() + run, i - run);
        continue;
      }
      if (i + 1 >= s.size()) fail("Unterminated string starting at", start);
      const char esc = s[i + 1];
      switch (esc) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = hex4(i + 2);
          // Six characters are passed: the backslash, the 'u' and four digits. The `continue`
          // below then skips the `i += 2` meant for the short escapes.
          i += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            const unsigned lo = hex4(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            }
          }
          // A lone surrogate has no UTF-8 form: it becomes U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          text::append_utf8(out, cp);
          continue;
        }
        default: fail("Invalid \\escape", i);
      }
      i += 2;
    }
  }

  Json array(int depth) {
    Json arr = Json::array();
    ++i;
    skip_ws();
    // A closing bracket is accepted here only before the first element. After a comma the loop
    // goes straight to value(), so "[1,]" fails with "Expecting value".
    if (i < s.size() && s[i] == ']') {
      ++i;
      return arr;
    }
    for (;;) {
      skip_ws();
      arr.push_back(value(depth));
      skip_ws();
      if (i < s.size() && s[i] == ']') {
        ++i;
        return arr;
      }
      if (i >= s.size() || s[i] != ',') fail("Expecting ',' delimiter", i);
      ++i;
    }
  }

  // Kept out of value(), and its index on the heap, so that deep nesting costs no more stack
  // per level than before.
  [[gnu::noinline]] Json object(int depth) {
    Json obj = Json::object();
    auto& members = obj.get_ref<Json::object_t&>();
    // The object's own lookup scans its members from the start; past a few members the keys
    // are looked up here instead, so that an object of many members reads in linear time.
    constexpr std::size_t kIndexFrom = 16;
    // Maps a key to its position in `members`. Positions stay right when the members move as the
    // storage grows, where pointers would not.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    ++i;
    skip_ws();
    if (i < s.size() && s[i] == '}') {
      ++i;
      return obj;
    }
    for (;;) {
      skip_ws();
      if (i >= s.size() || s[i] != '"') fail("Expecting property name enclosed in double quotes", i);
      std::string key = string();
      skip_ws();
      if (i >= s.size() || s[i] != ':') fail("Expecting ':' delimiter", i);
      ++i;
      skip_ws();
      Json v = value(depth);
      // A repeated key keeps its first position with the last value.
      if (members.size() < kIndexFrom) {
        // emplace_back does not look for an existing key, so this search is what keeps the keys
        // unique.
        const auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
        if (it != members.end()) {
          it->second = std::move(v);
        } else {
          members.emplace_back(std::move(key), std::move(v));
        }
      } else {
        // Built once, when a member arrives and 16 are already stored. The count never shrinks, so
        // from then on every key passes through the index and it stays in step with `members`.
        if (!index) {
          index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
          for (std::size_t k = 0; k < members.size(); ++k) index->emplace(members.begin()[static_cast<std::ptrdiff_t>(k)].first, k);
        }
        // The size before appending is the position the new member will get. The index takes its
        // own copy of the key, because the key is moved into `members` next.
        const auto [it, fresh] = index->try_emplace(key, members.size());
        if (fresh) {
          members.emplace_back(std::move(key), std::move(v));
        } else {
          members.begin()[static_cast<std::ptrdiff_t>(it->second)].second = std::move(v);
        }
      }
      skip_ws();
      if (i < s.size() && s[i] == '}') {
        ++i;
        return obj;
      }
      if (i >= s.size() || s[i] != ',') fail("Expecting ',' delimiter", i);
      ++i;
      skip_ws();
      if (i < s.size() && s[i] == '}') fail("Expecting property name enclosed in double quotes", i);
    }
  }
};

}  // namespace

Json loads(std::string_view text, const LoadOptions& options) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, 3) == kBom) {
    if (!options.skip_bom) throw JsonError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    text.remove_prefix(3);
  }
  // The decoder is called only for the exception that says what is wrong; its result is dropped.
  // Checking the whole text up front lets the reader copy string bytes without examining them
  // again.
  if (!text::is_valid_utf8(text)) {
    try {
      (void)text::decode_utf8(text);
    } catch (const text::Utf8Error& e) {
      throw JsonError(std::string("'utf-8' codec can't decode: ") + e.what());
    }
  }
  Reader r{text, options};
  r.skip_ws();
  // Empty or blank text fails inside value() with "Expecting value". Positions in errors count
  // from after a skipped byte-order mark.
  Json v = r.value(0);
  r.skip_ws();
  // One value must account for the whole text: "1 2" and "01" both stop after the first number and
  // are refused here.
  if (r.i != text.size()) r.fail("Extra data", r.i);
  return v;
}

}  // namespace core
