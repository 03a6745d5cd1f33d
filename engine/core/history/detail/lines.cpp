// detail/lines.cpp: line splitting and reading, and the folding behind the search pre-filter.
#include "core/history/detail/lines.hpp"

#include <algorithm>
#include <bit>

#include "base/text.hpp"

namespace core::history_detail {

std::atomic<std::uint64_t> bytes_per_read_part{8 * 1024 * 1024};

std::vector<LineSpan> split_lines(std::string_view bytes) {
  std::vector<LineSpan> out;
  const char* base = bytes.data();
  const std::size_t n = bytes.size();
  const bool has_cr = std::memchr(base, '\r', n) != nullptr;
  std::size_t start = 0;
  while (start < n) {
    std::size_t end;
    if (!has_cr) {
      const void* nl = std::memchr(base + start, '\n', n - start);
      end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : n;
    } else {
      end = start;
      while (end < n && base[end] != '\n' && base[end] != '\r') ++end;
    }
    out.push_back({start, end - start});
    if (end >= n) break;
    start = end + 1;
    if (base[end] == '\r' && start < n && base[start] == '\n') ++start;
  }
  return out;
}

namespace {

// CPython's str.isspace among ASCII characters.
bool _ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); }

}  // namespace

std::optional<Json> parse_line(std::string_view line, bool& bad) {
  bad = line.size() > kMaxLineBytes;
  if (bad) return std::nullopt;
  while (!line.empty() && _ascii_space(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && _ascii_space(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  std::string stripped;
  if (static_cast<unsigned char>(line.front()) >= 0x80 || static_cast<unsigned char>(line.back()) >= 0x80) {
    // Rare: a line that starts or ends outside ASCII, perhaps with Unicode white space.
    if (!text::is_valid_utf8(line)) {
      bad = true;
      return std::nullopt;
    }
    stripped = text::strip(line);
    if (stripped.empty()) return std::nullopt;
    line = stripped;
  }
  try {
    Json v = loads(line);
    if (v.is_object()) return v;
  } catch (const JsonError&) {
  }
  bad = true;
  return std::nullopt;
}

namespace {

/// One byte of the fold, given its neighbours (0 outside the text). Written with masks and
/// no branches, so that the loop over a text is vectorised.
inline unsigned char _fold_at(unsigned char prev, unsigned char c, unsigned char next) {
  using u8 = unsigned char;
  const u8 upper = static_cast<u8>(static_cast<u8>(c - 'A') < 26);
  u8 r = static_cast<u8>(c + (upper << 5));
  // Р-Я (D0 A0..AF) and Ѐ-Џ (D0 80..8F) have small letters with the lead byte D1.
  const u8 next_hi = static_cast<u8>(next & 0xF0);
  const u8 lead = static_cast<u8>((c == 0xD0) & ((next_hi == 0x80) | (next_hi == 0xA0)));
  r = static_cast<u8>(r + lead);
  // The byte after D0: Ѐ-Џ +0x10, А-П +0x20, Р-Я -0x20; а-п stay.
  const u8 hi = static_cast<u8>(c & 0xF0);
  const u8 delta = static_cast<u8>(((hi == 0x80) << 4) + ((hi == 0x90) << 5) - ((hi == 0xA0) << 5));
  const u8 after = static_cast<u8>(-static_cast<int>(prev == 0xD0));  // 0xFF after D0, else 0
  return static_cast<u8>((r & ~after) | (static_cast<u8>(c + delta) & after));
}

}  // namespace

void fold_bytes(std::string_view in, std::string& out) {
  const std::size_t n = in.size();
  out.resize(n);
  if (n == 0) return;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  auto* d = reinterpret_cast<unsigned char*>(out.data());
  if (n == 1) {
    d[0] = _fold_at(0, s[0], 0);
    return;
  }
  d[0] = _fold_at(0, s[0], s[1]);
  // Branch-free over the neighbours, so that the compiler vectorises it.
  for (std::size_t i = 1; i + 1 < n; ++i) d[i] = _fold_at(s[i - 1], s[i], s[i + 1]);
  d[n - 1] = _fold_at(s[n - 2], s[n - 1], 0);
}

bool fold_safe(char32_t c) {
  // Ranges checked against every code point by the tests: nothing else lower-cases into
  // these characters, except capitals that fold to them.
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kSafe[] = {
      {0x21, 0x21},     {0x23, 0x2E},     {0x30, 0x40},      {0x5B, 0x5B},  {0x5D, 0x68},
      {0x6A, 0x6A},     {0x6C, 0xBF},     {0xD7, 0xD7},      {0xF7, 0xF7},  {0x430, 0x45F},
      {0x2000, 0x2125}, {0x3000, 0xA63F}, {0x1F300, 0x1FAFF},
  };
  for (const Range& r : kSafe) {
    if (c < r.lo) return false;
    if (c <= r.hi) return true;
  }
  return false;
}

QueryFilter::QueryFilter(std::string_view query_lower) {
  // A run without the blank lies inside one of the three texts (they are joined by blanks);
  // the longest run of safe characters filters best.
  std::u32string best, run;
  for (char32_t c : text::decode_utf8_replace(query_lower)) {
    if (c != U' ' && fold_safe(c)) {
      run.push_back(c);
      continue;
    }
    if (text::encode_utf8(run).size() > text::encode_utf8(best).size()) best = run;
    run.clear();
  }
  if (text::encode_utf8(run).size() > text::encode_utf8(best).size()) best = run;
  needle_ = text::encode_utf8(best);
  fold_bytes(needle_, folded_needle_);
  if (folded_needle_.empty()) return;
  // The bytes that can fold to b: the fold of a byte depends only on whether the byte before it
  // is D0 and on the high half of the byte after it.
  const auto free_bits = [](unsigned char b) {
    unsigned char free = 0;
    for (unsigned c = 0; c < 256; ++c) {
      for (unsigned char before : {0x00, 0xD0}) {
        for (unsigned char after : {0x00, 0x80, 0xA0}) {
          if (_fold_at(before, static_cast<unsigned char>(c), after) == b) free |= static_cast<unsigned char>(c ^ b);
        }
      }
    }
    return free;
  };
  // Probes that rule out most places: few free bits, and not the lead bytes of Cyrillic,
  // which stand before every other byte of Russian text. One in each half of the needle.
  const auto cost = [&](std::size_t at) {
    const auto b = static_cast<unsigned char>(folded_needle_[at]);
    return std::popcount(free_bits(b)) * 2 + ((b == 0xD0 || b == 0xD1) ? 8 : 0);
  };
  const std::size_t n = folded_needle_.size(), half = (n + 1) / 2;
  for (int k = 0; k < 2; ++k) {
    const std::size_t lo = k == 0 ? 0 : (n == 1 ? 0 : half), hi = k == 0 ? half : n;
    std::size_t best_at = lo;
    for (std::size_t at = lo; at < hi; ++at) {
      if (cost(at) < cost(best_at)) best_at = at;
    }
    probe_at_[k] = best_at;
    probe_free_[k] = free_bits(static_cast<unsigned char>(folded_needle_[best_at]));
  }
}

bool QueryFilter::folds_to_needle_at(std::string_view region, std::size_t at) const {
  const std::size_t n = folded_needle_.size();
  if (at + n > region.size()) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(region.data());
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = at + k;
    // Line breaks around a line fold like the nothing around a lone line.
    const unsigned char before = i > 0 ? s[i - 1] : 0, after = i + 1 < region.size() ? s[i + 1] : 0;
    if (_fold_at(before, s[i], after) != static_cast<unsigned char>(folded_needle_[k])) return false;
  }
  return true;
}

void QueryFilter::matching_lines(std::string_view region, std::vector<LineSpan>& out) const {
  using V = unsigned char __attribute__((vector_size(16)));
  constexpr std::size_t kLanes = sizeof(V);
  const auto* s = reinterpret_cast<const unsigned char*>(region.data());
  const std::size_t size = region.size();
  const std::size_t at0 = probe_at_[0], at1 = probe_at_[1];
  const auto want0 = static_cast<unsigned char>(static_cast<unsigned char>(folded_needle_[at0]) & ~probe_free_[0]);
  const auto want1 = static_cast<unsigned char>(static_cast<unsigned char>(folded_needle_[at1]) & ~probe_free_[1]);
  const auto keep0 = static_cast<unsigned char>(~probe_free_[0]), keep1 = static_cast<unsigned char>(~probe_free_[1]);
  const auto load = [s](std::size_t at) {
    V v;
    std::memcpy(&v, s + at, sizeof v);
    return v;
  };
  // Whether the line around `at` may match (the needle folds there, or an escape starts
  // there); if so it is added and the scan goes on after it.
  std::size_t next = 0;
  const auto check = [&](std::size_t at) {
    const bool escape = s[at] == '\\' && at + 1 < size && s[at + 1] == 'u';
    if (!escape && !folds_to_needle_at(region, at)) return false;
    std::size_t begin = at;
    while (begin > 0 && s[begin - 1] != '\n' && s[begin - 1] != '\r') --begin;
    std::size_t end = at;
    while (end < size && s[end] != '\n' && s[end] != '\r') ++end;
    out.push_back({begin, end - begin});
    next = end;
    return true;
  };
  const std::size_t reach = std::max<std::size_t>(at1, 1) + kLanes;  // bytes a block of places reads
  std::size_t i = 0;
  while (i + reach <= size) {
    const auto hits = (((load(i + at0) & keep0) == want0) & ((load(i + at1) & keep1) == want1)) | (load(i) == '\\');
    std::uint64_t halves[2];
    std::memcpy(halves, &hits, sizeof halves);
    if ((halves[0] | halves[1]) == 0) {
      i += kLanes;
      continue;
    }
    std::size_t k = 0;
    for (; k < kLanes; ++k) {
      if (hits[k] && check(i + k)) break;
    }
    i = k < kLanes ? next : i + kLanes;
  }
  for (; i < size; ++i) {
    if (check(i)) i = next;
  }
}

bool QueryFilter::may_match(std::string_view line, std::string& scratch) const {
  if (needle_.empty()) return true;
  if (line.find("\\u") != std::string_view::npos) return true;  // texts written with escapes
  fold_bytes(line, scratch);
  return contains(scratch, folded_needle_);
}

}  // namespace core::history_detail
