// text.cpp: UTF-8 walking and the CPython-derived character tables.
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "base/utf8_scan.hpp"

namespace core::text {

namespace {

struct CpRange {
  char32_t lo;
  char32_t hi;
};

struct CaseMap {
  char32_t cp;
  char32_t out[3];
  std::uint8_t n;
};

#include "base/generated/text_tables.inc"

template <std::size_t N>
bool _in_ranges(const CpRange (&table)[N], char32_t c) {
  const CpRange* end = table + N;
  const CpRange* it = std::upper_bound(table, end, c, [](char32_t v, const CpRange& r) { return v < r.lo; });
  if (it == table) return false;
  --it;
  return c <= it->hi;
}

template <std::size_t N>
const CaseMap* _find_case(const CaseMap (&table)[N], char32_t c) {
  const CaseMap* end = table + N;
  const CaseMap* it = std::lower_bound(table, end, c, [](const CaseMap& m, char32_t v) { return m.cp < v; });
  if (it == end || it->cp != c) return nullptr;
  return it;
}

constexpr char32_t kReplacement = 0xFFFD;

// One decoding step at s[i]. Returns the code point and sets `len` to the bytes consumed;
// on an invalid sequence returns -1 and `len` is the maximal invalid subpart (>= 1).
long _decode_one(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    len = 1;
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      len = k;
      return -1;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      len = k;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  len = static_cast<std::size_t>(need) + 1;
  return static_cast<long>(cp);
}

// Decoder that never fails: invalid subparts come back as U+FFFD.
char32_t _next(std::string_view s, std::size_t& i) {
  std::size_t len = 1;
  const long cp = _decode_one(s, i, len);
  i += len;
  return cp < 0 ? kReplacement : static_cast<char32_t>(cp);
}

template <typename Pred>
bool _all_chars(std::string_view s, Pred pred) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    if (!pred(_next(s, i))) return false;
  }
  return true;
}

std::string _make_class(std::string_view open, std::string_view body) {
  std::string out(open);
  out += body;
  out += ']';
  return out;
}

}  // namespace

const std::string_view kSpaceClassBody{k_space_class_body, sizeof k_space_class_body - 1};
const std::string_view kWordClassBody{k_word_class_body, sizeof k_word_class_body - 1};
const std::string& space_class() {
  static const std::string c = _make_class("[", kSpaceClassBody);
  return c;
}
const std::string& word_class() {
  static const std::string c = _make_class("[", kWordClassBody);
  return c;
}
const std::string& not_space_class() {
  static const std::string c = _make_class("[^", kSpaceClassBody);
  return c;
}
const std::string& not_word_class() {
  static const std::string c = _make_class("[^", kWordClassBody);
  return c;
}

// --- UTF-8 -------------------------------------------------------------------------------

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight bytes at a time while they are ASCII or whole two-byte sequences.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      if (const std::size_t step = utf8_run_of_eight(w)) {
        i += step;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
    } else {
      std::size_t len = 1;
      if (_decode_one(s, i, len) < 0) return false;
      i += len;
    }
  }
  return true;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const long cp = _decode_one(s, i, len);
    if (cp < 0) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "invalid UTF-8 byte 0x%02x at offset %zu",
                    static_cast<unsigned char>(s[i]), i);
      throw Utf8Error(buf, i);
    }
    out.push_back(static_cast<char32_t>(cp));
    i += len;
  }
  return out;
}

std::u32string decode_utf8_replace(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(_next(s, i));
  return out;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  return encode_utf8(decode_utf8_replace(s));
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    append_utf8(out, kReplacement);
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string encode_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// --- Length, cut, slice --------------------------------------------------------------------

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) _next(s, i);
  return n;
}

std::size_t byte_offset(std::string_view s, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < index && i < s.size(); ++k) _next(s, i);
  return i;
}

std::size_t cp_index(std::string_view s, std::size_t byte_pos) { return length(s.substr(0, byte_pos)); }

std::string cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, byte_offset(s, n))); }

std::string slice(std::string_view s, std::optional<long long> start, std::optional<long long> stop) {
  const auto len = static_cast<long long>(length(s));
  auto norm = [len](std::optional<long long> v, long long dflt) {
    if (!v) return dflt;
    long long x = *v;
    if (x < 0) x += len;
    return std::clamp(x, 0LL, len);
  };
  const long long a = norm(start, 0);
  const long long b = norm(stop, len);
  if (a >= b) return {};
  const std::size_t from = byte_offset(s, static_cast<std::size_t>(a));
  const std::size_t to = from + byte_offset(s.substr(from), static_cast<std::size_t>(b - a));
  return std::string(s.substr(from, to - from));
}

// --- Character classes ---------------------------------------------------------------------

bool is_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return _in_ranges(k_space_ranges, c);
}
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  return _in_ranges(k_word_ranges, c);
}
bool is_printable(char32_t c) { return _in_ranges(k_printable_ranges, c); }
bool is_alpha(char32_t c) { return _in_ranges(k_alpha_ranges, c); }
bool is_decimal(char32_t c) { return _in_ranges(k_decimal_ranges, c); }
bool is_digit(char32_t c) { return _in_ranges(k_digit_ranges, c); }
bool is_numeric(char32_t c) { return _in_ranges(k_numeric_ranges, c); }
bool is_alnum(char32_t c) { return is_alpha(c) || is_decimal(c) || is_digit(c) || is_numeric(c); }
bool is_lower_char(char32_t c) { return _in_ranges(k_lower_ranges, c); }
bool is_upper_char(char32_t c) { return _in_ranges(k_upper_ranges, c); }
bool is_cased(char32_t c) { return _in_ranges(k_cased_ranges, c); }

int decimal_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  const auto* end = std::end(k_decimal_ranges);
  const auto* it = std::upper_bound(std::begin(k_decimal_ranges), end, c,
                                    [](char32_t v, const CpRange& r) { return v < r.lo; });
  if (it == std::begin(k_decimal_ranges)) return -1;
  --it;
  if (c > it->hi) return -1;
  return static_cast<int>((c - it->lo) % 10);  // digit runs are ten long and start at zero
}

namespace {
bool _is_case_ignorable(char32_t c) { return _in_ranges(k_case_ignorable_ranges, c); }
}  // namespace

bool is_space(std::string_view s) { return _all_chars(s, [](char32_t c) { return is_space(c); }); }
bool is_alpha(std::string_view s) { return _all_chars(s, [](char32_t c) { return is_alpha(c); }); }
bool is_digit(std::string_view s) { return _all_chars(s, [](char32_t c) { return is_digit(c); }); }
bool is_decimal(std::string_view s) { return _all_chars(s, [](char32_t c) { return is_decimal(c); }); }
bool is_alnum(std::string_view s) { return _all_chars(s, [](char32_t c) { return is_alnum(c); }); }
bool is_printable(std::string_view s) {
  return s.empty() || _all_chars(s, [](char32_t c) { return is_printable(c); });
}

// str.islower: at least one cased character and no cased character that is upper or title.
bool is_lower(std::string_view s) {
  bool cased = false;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = _next(s, i);
    if (is_upper_char(c) || (is_cased(c) && !is_lower_char(c))) return false;
    if (!cased && is_lower_char(c)) cased = true;
  }
  return cased;
}

bool is_upper(std::string_view s) {
  bool cased = false;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = _next(s, i);
    if (is_lower_char(c) || (is_cased(c) && !is_upper_char(c))) return false;
    if (!cased && is_upper_char(c)) cased = true;
  }
  return cased;
}

// --- Strip and split -----------------------------------------------------------------------

namespace {

template <typename Pred>
std::string_view _strip_view(std::string_view s, bool left, bool right, Pred drop) {
  std::size_t from = 0;
  if (left) {
    while (from < s.size()) {
      std::size_t i = from;
      if (!drop(_next(s, i))) break;
      from = i;
    }
  }
  std::size_t to = s.size();
  if (right) {
    // Walk forward, remembering where the trailing run of dropped characters began.
    std::size_t run_start = to;
    bool in_run = false;
    for (std::size_t i = from; i < s.size();) {
      const std::size_t at = i;
      if (drop(_next(s, i))) {
        if (!in_run) run_start = at;
        in_run = true;
      } else {
        in_run = false;
      }
    }
    if (in_run) to = run_start;
  }
  return s.substr(from, to - from);
}

struct InSet {
  std::u32string set;
  bool operator()(char32_t c) const { return set.find(c) != std::u32string::npos; }
};

}  // namespace

std::string strip(std::string_view s) {
  return std::string(_strip_view(s, true, true, [](char32_t c) { return is_space(c); }));
}
std::string lstrip(std::string_view s) {
  return std::string(_strip_view(s, true, false, [](char32_t c) { return is_space(c); }));
}
std::string rstrip(std::string_view s) {
  return std::string(_strip_view(s, false, true, [](char32_t c) { return is_space(c); }));
}
std::string strip(std::string_view s, std::string_view chars) {
  return std::string(_strip_view(s, true, true, InSet{decode_utf8_replace(chars)}));
}
std::string lstrip(std::string_view s, std::string_view chars) {
  return std::string(_strip_view(s, true, false, InSet{decode_utf8_replace(chars)}));
}
std::string rstrip(std::string_view s, std::string_view chars) {
  return std::string(_strip_view(s, false, true, InSet{decode_utf8_replace(chars)}));
}

namespace {

/// Words of a text as str.split() separates them. Outside ASCII, white space is U+0085,
/// U+00A0 and characters from U+1680 on (lead bytes E1..E3), so most letters are skipped
/// by their lead byte alone. A sequence cut short is one character that is no space (as its
/// U+FFFD would be), and the bytes after it are read on their own.
std::size_t _count_words_by_character(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const auto continued = [&](std::size_t i, std::size_t len) {
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((p[i + k] & 0xC0u) != 0x80u) return false;
    return true;
  };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    bool space = false;
    std::size_t len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len > 1 && !continued(i, len)) len = 1;
    if (c < 0x80) {
      space = c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
    } else if (len == 2) {
      space = c == 0xC2 && (p[i + 1] == 0x85 || p[i + 1] == 0xA0);
    } else if (len == 3) {
      space = c >= 0xE1 && c <= 0xE3 &&
              is_space(((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu));
    }  // else: a stray byte, or beyond the BMP where there is no white space
    if (space) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
    i += len;
  }
  return words;
}

/// One byte of the byte-parallel count: whether a word starts at byte c (given the two bytes
/// before it and the one after, 0 outside the text), and whether the text leaves the
/// one- and two-byte characters that this count is exact for.
inline void _word_byte(unsigned char before2, unsigned char before, unsigned char c, unsigned char after,
                       unsigned& words, unsigned& other) {
  const auto ascii_space = [](unsigned char b) {
    return static_cast<unsigned>((b == ' ') | (static_cast<unsigned char>(b - '\t') <= '\r' - '\t') |
                                 (static_cast<unsigned char>(b - 0x1C) <= 3));
  };
  const auto c2_space_tail = [](unsigned char b) { return static_cast<unsigned>((b == 0x85) | (b == 0xA0)); };
  const unsigned lead2 = (c & 0xE0u) == 0xC0u, tail = (c & 0xC0u) == 0x80u;
  // U+0085 and U+00A0 are the two-byte white space (C2 85, C2 A0).
  const unsigned space = ascii_space(c) | ((c == 0xC2) & c2_space_tail(after));
  const unsigned space_before = ascii_space(before) | ((before2 == 0xC2) & c2_space_tail(before));
  words += (1u - tail) & (1u - space) & space_before;
  other |= static_cast<unsigned>(c >= 0xE0) | (lead2 & ((after & 0xC0u) != 0x80u)) |
           (tail & ((before & 0xE0u) != 0xC0u));
}

}  // namespace

// Texts of one- and two-byte characters (Latin, Cyrillic, Greek…) are counted byte by byte
// without branches, which the compiler vectorises; any other text (three- and four-byte
// characters, where the rest of the white space lives, or broken UTF-8) is counted character
// by character. Long histories count every entry's words, so this is on the statistics' path.
std::size_t count_words(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned words = 0, other = 0;
  // Outside the text: a blank before it (so a word may start at 0), nothing after it.
  const auto at = [&](std::size_t i, std::size_t back) -> unsigned char {
    if (i < back) return back - i == 1 ? ' ' : 0;
    return i - back < n ? p[i - back] : 0;
  };
  const std::size_t inner_end = n >= 1 ? n - 1 : 0;
  std::size_t i = 0;
  for (; i < std::min<std::size_t>(2, n); ++i) _word_byte(at(i, 2), at(i, 1), p[i], at(i + 1, 0), words, other);
  for (; i < inner_end; ++i) _word_byte(p[i - 2], p[i - 1], p[i], p[i + 1], words, other);
  for (; i < n; ++i) _word_byte(at(i, 2), at(i, 1), p[i], at(i + 1, 0), words, other);
  if (other) return _count_words_by_character(s);
  return words;
}

namespace {

/// The length of the white-space character at s[i], or 0; the bytes of white space are
/// checked without decoding (ASCII, C2 85/A0, and three-byte forms from E1 to E3 only).
std::size_t _space_at(const unsigned char* p, std::size_t n, std::size_t i) {
  const unsigned char c = p[i];
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F) ? 1 : 0;
  if (c == 0xC2) return i + 1 < n && (p[i + 1] == 0x85 || p[i + 1] == 0xA0) ? 2 : 0;
  if (c < 0xE1 || c > 0xE3 || i + 2 >= n) return 0;
  if ((p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return 0;
  return is_space(((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu)) ? 3 : 0;
}

}  // namespace

std::vector<std::string> split(std::string_view s, int maxsplit) {
  // White space is found byte-wise; a character that is not white space is stepped over a
  // byte at a time, since no byte of a longer character starts a white-space form.
  std::vector<std::string> out;
  out.reserve(maxsplit < 0 ? count_words(s) : 0);  // one allocation for the list
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    for (std::size_t len; i < n && (len = _space_at(p, n, i)) != 0;) i += len;
    if (i >= n) break;
    if (maxsplit >= 0 && static_cast<int>(out.size()) >= maxsplit) {
      out.emplace_back(s.substr(i));
      return out;
    }
    std::size_t end = i;
    while (end < n && _space_at(p, n, end) == 0) ++end;
    out.emplace_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> out;
  std::size_t from = 0;
  while (maxsplit < 0 || static_cast<int>(out.size()) < maxsplit) {
    const std::size_t at = s.find(sep, from);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(from, at - from));
    from = at + sep.size();
  }
  out.emplace_back(s.substr(from));
  return out;
}

std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> out;
  std::size_t to = s.size();
  while (maxsplit < 0 || static_cast<int>(out.size()) < maxsplit) {
    if (to < sep.size()) break;
    const std::size_t at = s.rfind(sep, to - sep.size());
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(at + sep.size(), to - at - sep.size()));
    to = at;
  }
  out.emplace_back(s.substr(0, to));
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = _next(s, i);
    const bool brk = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
                     c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!brk) continue;
    if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
    out.emplace_back(s.substr(start, (keepends ? i : at) - start));
    start = i;
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> split_lf_cr(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n' && s[i] != '\r') continue;
    out.emplace_back(s.substr(start, i - start));
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string replace_all(std::string_view s, std::string_view old, std::string_view repl) {
  if (old.empty()) return std::string(s);
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = s.find(old, from);
    if (at == std::string_view::npos) break;
    out.append(s.substr(from, at - from));
    out.append(repl);
    from = at + old.size();
  }
  out.append(s.substr(from));
  return out;
}

// --- Case ----------------------------------------------------------------------------------

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

namespace {

// CPython's rule for U+03A3: final form when preceded by a cased character (case-ignorable
// ones skipped) and not followed by one.
char32_t _sigma_lower(const std::u32string& t, std::size_t i) {
  std::size_t j = i;
  char32_t c = 0;
  bool found = false;
  while (j > 0) {
    c = t[--j];
    if (!_is_case_ignorable(c)) {
      found = true;
      break;
    }
  }
  bool final_sigma = found && is_cased(c);
  if (final_sigma && i + 1 < t.size()) {
    std::size_t k = i + 1;
    for (; k < t.size(); ++k) {
      c = t[k];
      if (!_is_case_ignorable(c)) break;
    }
    final_sigma = k == t.size() || !is_cased(c);
  }
  return final_sigma ? 0x3C2 : 0x3C3;
}

template <std::size_t N>
void _append_mapped(std::string& out, const CaseMap (&table)[N], char32_t c) {
  const CaseMap* m = _find_case(table, c);
  if (!m) return append_utf8(out, c);
  for (std::uint8_t k = 0; k < m->n; ++k) append_utf8(out, m->out[k]);
}

// lower() of one character in its text (the capital sigma looks at its neighbours).
void _append_lower_at(std::string& out, const std::u32string& t, std::size_t i) {
  if (t[i] == 0x3A3) return append_utf8(out, _sigma_lower(t, i));
  _append_mapped(out, k_lower_map, t[i]);
}

// --- Case mapping of Cyrillic text, sixteen bytes at a time --------------------------------
// The Russian alphabet and the letters around it (U+0400-U+045F) are written with the lead
// bytes D0 and D1, and their lower and upper case forms are as long as they are:
//   Ѐ-Џ D0 80-8F <-> ѐ-џ D1 90-9F,  А-П D0 90-9F <-> а-п D0 B0-BF,  Р-Я D0 A0-AF <-> р-я D1 80-8F.
// So a block of only ASCII and those letters maps byte for byte, by adding to each byte a
// difference chosen by itself and its neighbours.

using Bytes16 = unsigned char __attribute__((vector_size(16)));

inline bool _any16(Bytes16 m) {
  std::uint64_t halves[2];
  std::memcpy(halves, &m, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

/// `value` in the lanes where `mask` (a comparison's result) is set, 0 elsewhere.
template <typename Mask>
inline Bytes16 _where(Mask mask, unsigned char value) {
  return std::bit_cast<Bytes16>(mask) & value;
}

/// Lower (or upper) case of the 16 bytes at p into d when they hold only ASCII and letters
/// U+0400-U+045F. Returns the bytes done: 16, or 15 when the last byte starts a letter (its
/// lane is written unmapped and is the next block's first); 0, with nothing written, for a
/// block that holds anything else (other letters, broken UTF-8), which the caller maps
/// another way.
template <bool Lower>
std::size_t _cyrillic_block(const unsigned char* p, unsigned char* d) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  const Bytes16 zero = {};
  // The byte before each lane (0 before the first) and the byte after (0 after the last).
  const Bytes16 prev = __builtin_shuffle(zero, v, Bytes16{0, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30});
  const Bytes16 next = __builtin_shuffle(v, zero, Bytes16{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  const auto ascii = v < 0x80;
  const auto lead = (v == 0xD0) | (v == 0xD1);
  const auto tail = (v & 0xC0) == 0x80;
  const auto after_d0 = tail & (prev == 0xD0);
  const auto after_d1 = tail & (prev == 0xD1) & (v < 0xA0);  // D1 A0-BF: U+0460 on, other rules
  const Bytes16 last_lane = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  const Bytes16 ok = _where(ascii | (lead & ((next & 0xC0) == 0x80)) | after_d0 | after_d1, 0xFF) |
                     (_where(lead, 0xFF) & last_lane);
  if (_any16(~ok)) return 0;
  const bool lead_last = (p[15] & 0xFE) == 0xD0;
  const Bytes16 high = v & 0xF0;
  Bytes16 delta;
  if constexpr (Lower) {
    delta = _where(ascii & (static_cast<Bytes16>(v - 'A') < 26), 0x20) |
            _where(after_d0 & (high == 0x80), 0x10) | _where(after_d0 & (high == 0x90), 0x20) |
            _where(after_d0 & (high == 0xA0), 0xE0) |                   // -0x20
            _where((v == 0xD0) & ((next & 0xD0) == 0x80), 0x01);        // D0 before 80-8F, A0-AF: D1
  } else {
    delta = _where(ascii & (static_cast<Bytes16>(v - 'a') < 26), 0xE0) |  // -0x20
            _where(after_d0 & (high == 0xB0), 0xE0) | _where(after_d1 & (high == 0x80), 0x20) |
            _where(after_d1 & (high == 0x90), 0xF0) |  // -0x10
            _where(v == 0xD1, 0xFF);                   // -1: every letter after D1 here goes to D0
  }
  const Bytes16 out = v + delta;
  std::memcpy(d, &out, sizeof out);
  return lead_last ? 15 : 16;
}

/// A two-level lookup of the simple case mapping of the Basic Multilingual Plane, built once
/// from a case table: the high byte of a code point picks a block of 256, the low byte its
/// value. kSlow marks characters that map to several (ß -> ss) or depend on their
/// neighbours (the capital sigma in lower case). Beside it, the mappings that keep a
/// character's length are kept as bytes (ASCII, and two-byte characters to two bytes), so
/// that a run of them is mapped without decoding.
class DirectCase {
 public:
  static constexpr char32_t kSlow = 0xFFFFFFFF;

  template <std::size_t N>
  DirectCase(const CaseMap (&table)[N], bool lower) : lower_(lower) {
    std::array<char32_t, 256> block{};
    for (unsigned hi = 0; hi < 256; ++hi) {
      for (unsigned lo = 0; lo < 256; ++lo) {
        const char32_t c = static_cast<char32_t>(hi << 8 | lo);
        const CaseMap* m = _find_case(table, c);
        block[lo] = (lower && c == 0x3A3) || (m && m->n != 1) ? kSlow : m ? m->out[0] : c;
      }
      // Most blocks map to themselves or repeat one seen before.
      std::size_t at = 0;
      while (at < blocks_.size() && blocks_[at] != block) ++at;
      if (at == blocks_.size()) blocks_.push_back(block);
      index_[hi] = static_cast<std::uint16_t>(at);
    }
    for (char32_t c = 0; c < kSmall; ++c) small_[c] = blocks_[index_[c >> 8]][c & 0xFF];
    for (char32_t c = 0; c < 0x80; ++c) ascii_[c] = static_cast<unsigned char>(small_[c]);  // ASCII stays ASCII
    // Code points below 0x80 have no two-byte form (C0 and C1 leads are overlong): left {0, 0}.
    for (char32_t c = 0x80; c < kSmall; ++c) {
      const char32_t m = small_[c];
      if (m >= 0x80 && m < 0x800) pairs_[c] = {static_cast<unsigned char>(0xC0 | (m >> 6)),
                                              static_cast<unsigned char>(0x80 | (m & 0x3F))};
    }
  }

  char32_t operator()(char32_t c) const { return c < kSmall ? small_[c] : blocks_[index_[c >> 8]][c & 0xFF]; }

  /// Maps the characters from p[i] on whose mapping is as long as they are (ASCII, two-byte
  /// characters mapped to two bytes) into d[o...], advancing both by the same count, and
  /// stops before the first other character. d must have room for the n - i bytes left.
  /// `by_character_to` (0 at the start of a text, kept between calls) is where a block of
  /// other characters seen before ends: up to there they are walked one at a time.
  void map_same_length(const unsigned char* p, std::size_t n, std::size_t& i, unsigned char* d, std::size_t& o,
                       std::size_t& by_character_to) const {
    if (lower_) return _map_same_length<true>(p, n, i, d, o, by_character_to);
    return _map_same_length<false>(p, n, i, d, o, by_character_to);
  }

 private:
  template <bool Lower>
  void _map_same_length(const unsigned char* p, std::size_t n, std::size_t& i, unsigned char* d, std::size_t& o,
                        std::size_t& by_character_to) const {
    // Blocks of Russian text and ASCII; a block that holds anything else is walked one
    // character at a time up to its end, then blocks again.
    while (i < n) {
      if (i >= by_character_to && i + 16 <= n) {
        if (const std::size_t done = _cyrillic_block<Lower>(p + i, d + o)) {
          i += done;
          o += done;
          continue;
        }
        by_character_to = i + 16;
      }
      const unsigned char b = p[i];
      if (b < 0x80) {
        d[o++] = ascii_[b];
        ++i;
        continue;
      }
      if (i + 1 >= n || (b & 0xE0) != 0xC0 || (p[i + 1] & 0xC0) != 0x80) return;
      const auto& m = pairs_[(b & 0x1Fu) << 6 | (p[i + 1] & 0x3Fu)];
      if (m[0] == 0) return;
      d[o] = m[0];
      d[o + 1] = m[1];
      i += 2;
      o += 2;
    }
  }

  // Characters of one or two bytes (Latin, Greek, Cyrillic) skip the first level.
  static constexpr char32_t kSmall = 0x800;
  std::uint16_t index_[256] = {};
  std::vector<std::array<char32_t, 256>> blocks_;
  char32_t small_[kSmall] = {};
  bool lower_;
  unsigned char ascii_[0x80] = {};
  std::array<unsigned char, 2> pairs_[kSmall] = {};  // {0, 0}: not two bytes to two bytes
};

template <std::size_t N>
std::string _map_case_by_character(std::string_view s, const CaseMap (&table)[N], bool lower);

/// Lower or upper case through the direct tables, written straight into the result: runs of
/// characters that keep their length byte for byte, the others by one lookup each; a text
/// with a character of another kind (several in its mapping, beyond the BMP) is mapped in
/// full.
template <std::size_t N>
std::string _map_case(std::string_view s, const DirectCase& map, const CaseMap (&table)[N], bool lower) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::string out;
  out.resize(n + 16);
  auto* d = reinterpret_cast<unsigned char*>(out.data());
  // Kept in locals: the byte stores below may alias anything, the string's own size included.
  std::size_t o = 0, i = 0, cap = out.size(), by_character_to = 0;
  while (i < n) {
    // Room for the rest at its own length, and for one character that grows (U+FFFD for a
    // stray byte, a two-byte character mapped to three).
    if (o + (n - i) + 8 > cap) {
      out.resize(std::max(cap * 2, o + (n - i) + 16));
      cap = out.size();
      d = reinterpret_cast<unsigned char*>(out.data());
    }
    map.map_same_length(p, n, i, d, o, by_character_to);
    if (i >= n) break;
    const unsigned char b = p[i];
    char32_t c;
    if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      c = static_cast<char32_t>((b & 0x1F) << 6 | (p[i + 1] & 0x3F));
      i += 2;
    } else {
      c = _next(s, i);
      if (c >= 0x10000) return _map_case_by_character(s, table, lower);
    }
    const char32_t m = map(c);
    if (m < 0x80) {
      d[o++] = static_cast<unsigned char>(m);
    } else if (m < 0x800) {
      d[o++] = static_cast<unsigned char>(0xC0 | (m >> 6));
      d[o++] = static_cast<unsigned char>(0x80 | (m & 0x3F));
    } else if (m < 0x10000) {
      d[o++] = static_cast<unsigned char>(0xE0 | (m >> 12));
      d[o++] = static_cast<unsigned char>(0x80 | ((m >> 6) & 0x3F));
      d[o++] = static_cast<unsigned char>(0x80 | (m & 0x3F));
    } else {
      return _map_case_by_character(s, table, lower);  // kSlow, or a mapping beyond the BMP
    }
  }
  out.resize(o);
  return out;
}

template <std::size_t N>
std::string _map_case_by_character(std::string_view s, const CaseMap (&table)[N], bool lower) {
  const std::u32string t = decode_utf8_replace(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char32_t c = t[i];
    if (lower && c == 0x3A3) {
      append_utf8(out, _sigma_lower(t, i));
      continue;
    }
    const CaseMap* m = _find_case(table, c);
    if (!m) {
      append_utf8(out, c);
      continue;
    }
    for (std::uint8_t k = 0; k < m->n; ++k) append_utf8(out, m->out[k]);
  }
  return out;
}

}  // namespace

std::string lower(std::string_view s) {
  static const DirectCase direct(k_lower_map, true);
  return _map_case(s, direct, k_lower_map, true);
}

std::string upper(std::string_view s) {
  static const DirectCase direct(k_upper_map, false);
  return _map_case(s, direct, k_upper_map, false);
}

std::string capitalize(std::string_view s) {
  const std::u32string t = decode_utf8_replace(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 0) _append_mapped(out, k_title_map, t[0]);
    else _append_lower_at(out, t, i);
  }
  return out;
}

std::string title(std::string_view s) {
  const std::u32string t = decode_utf8_replace(s);
  std::string out;
  out.reserve(s.size());
  bool previous_cased = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (previous_cased) _append_lower_at(out, t, i);
    else _append_mapped(out, k_title_map, t[i]);
    previous_cased = is_cased(t[i]);
  }
  return out;
}

std::string upper_first(std::string_view s) {
  if (s.empty()) return {};
  std::size_t i = 0;
  _next(s, i);
  return upper(s.substr(0, i)) + std::string(s.substr(i));
}

// --- Quoting ---------------------------------------------------------------------------------

std::string repr(std::string_view s) {
  const std::u32string t = decode_utf8_replace(s);
  const bool has_single = t.find(U'\'') != std::u32string::npos;
  const bool has_double = t.find(U'"') != std::u32string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  char buf[16];
  for (char32_t c : t) {
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (is_printable(c)) {
      append_utf8(out, c);
    } else if (c <= 0xFF) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (c <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out.push_back(quote);
  return out;
}

}  // namespace core::text
