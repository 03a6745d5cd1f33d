// fuzzy.cpp: LCS by the bit-parallel method of Hyyrö (one 64-bit word per 64 characters of
// the shorter text), which is what makes the Indel ratio cheap enough for per-word fuzzy
// lookups over a whole glossary.
#include "base/fuzzy.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.hpp"

namespace core::fuzzy {

namespace {

using Word = std::uint64_t;
constexpr std::size_t kWordBits = 64;

/// Match masks of the pattern: for each character, the bit set of its positions.
class PatternMasks {
 public:
  explicit PatternMasks(std::u32string_view pattern) : words_((pattern.size() + kWordBits - 1) / kWordBits) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      auto [it, fresh] = index_.try_emplace(pattern[i], masks_.size());
      if (fresh) masks_.resize(masks_.size() + words_, 0);
      masks_[it->second + i / kWordBits] |= Word{1} << (i % kWordBits);
    }
  }
  std::size_t words() const { return words_; }
  /// The mask words of `c`, or null when the pattern does not contain it.
  const Word* find(char32_t c) const {
    auto it = index_.find(c);
    return it == index_.end() ? nullptr : masks_.data() + it->second;
  }

 private:
  std::size_t words_;
  std::unordered_map<char32_t, std::size_t> index_;
  std::vector<Word> masks_;
};

}  // namespace

std::size_t lcs_length(std::u32string_view a, std::u32string_view b) {
  if (a.size() > b.size()) std::swap(a, b);  // the pattern is the shorter text
  if (a.empty()) return 0;
  const PatternMasks pm(a);
  const std::size_t n = pm.words();
  std::vector<Word> v(n, ~Word{0});
  for (char32_t c : b) {
    const Word* m = pm.find(c);
    if (m == nullptr) continue;  // u = 0 leaves v unchanged
    Word carry = 0;
    for (std::size_t w = 0; w < n; ++w) {
      const Word u = v[w] & m[w];
      const Word sum1 = v[w] + u;
      const Word c1 = sum1 < v[w] ? 1 : 0;
      const Word sum = sum1 + carry;
      const Word c2 = sum < sum1 ? 1 : 0;
      carry = c1 | c2;
      v[w] = sum | (v[w] & ~u);
    }
  }
  std::size_t ones = 0;
  for (std::size_t w = 0; w < n; ++w) {
    Word word = v[w];
    const std::size_t bits_here = std::min(kWordBits, a.size() - w * kWordBits);
    if (bits_here < kWordBits) word &= (Word{1} << bits_here) - 1;
    ones += static_cast<std::size_t>(std::popcount(word));
  }
  return a.size() - ones;
}

double Ratio::value() const {
  if (total == 0) return 100.0;
  // As RapidFuzz derives it: 1 - normalised Indel distance, scaled to 100.
  const double distance = static_cast<double>(total - common2);
  return (1.0 - distance / static_cast<double>(total)) * 100.0;
}

bool Ratio::at_least(int threshold) const {
  if (total == 0) return threshold <= 100;
  return 100 * static_cast<long long>(common2) >= static_cast<long long>(threshold) * static_cast<long long>(total);
}

int Ratio::compare(const Ratio& other) const {
  // Two empty texts score 100, i.e. 1/1.
  const unsigned long long n1 = total == 0 ? 1 : common2, d1 = total == 0 ? 1 : total;
  const unsigned long long n2 = other.total == 0 ? 1 : other.common2, d2 = other.total == 0 ? 1 : other.total;
  const unsigned long long lhs = n1 * d2, rhs = n2 * d1;
  return lhs < rhs ? -1 : (lhs > rhs ? 1 : 0);
}

Ratio ratio_exact(std::u32string_view a, std::u32string_view b) {
  return {2 * lcs_length(a, b), a.size() + b.size()};
}

double ratio(std::u32string_view a, std::u32string_view b) { return ratio_exact(a, b).value(); }

Ratio ratio_exact(std::string_view a, std::string_view b) {
  return ratio_exact(text::decode_utf8_replace(a), text::decode_utf8_replace(b));
}

double ratio(std::string_view a, std::string_view b) { return ratio_exact(a, b).value(); }

namespace {

template <class Choice, class Decode>
std::optional<Extracted> extract_impl(std::u32string_view query, const std::vector<Choice>& choices,
                                      int score_cutoff, Decode decode) {
  std::optional<Extracted> best;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const Ratio r = ratio_exact(query, decode(choices[i]));
    if (!r.at_least(score_cutoff)) continue;
    if (best && r.compare(best->exact) <= 0) continue;  // ties keep the earliest choice
    best = Extracted{i, r.value(), r};
    if (r.compare(Ratio{1, 1}) == 0) break;  // nothing beats 100
  }
  return best;
}

}  // namespace

std::optional<Extracted> extract_one(std::u32string_view query, const std::vector<std::u32string>& choices,
                                     int score_cutoff) {
  return extract_impl(query, choices, score_cutoff, [](const std::u32string& c) -> std::u32string_view { return c; });
}

std::optional<Extracted> extract_one(std::string_view query, const std::vector<std::string>& choices,
                                     int score_cutoff) {
  const std::u32string q = text::decode_utf8_replace(query);
  return extract_impl(q, choices, score_cutoff, [](const std::string& c) { return text::decode_utf8_replace(c); });
}

CharBag CharBag::of(std::u32string_view s) {
  CharBag bag;
  for (char32_t c : s) {
    unsigned char& n = bag.counts[(static_cast<std::uint32_t>(c) * 2654435761u) >> 27];
    if (n < 255) ++n;
  }
  return bag;
}

bool may_reach(const CharBag& a, std::size_t n1, const CharBag& b, std::size_t n2, int threshold) {
  // LCS <= sum of min(a, b) = (n1 + n2 - sum |a - b|) / 2, so the ratio is at most
  // 100 * (n1 + n2 - L1) / (n1 + n2). Saturated buckets only shrink the L1 distance.
  std::size_t l1 = 0;
#if defined(__SSE2__)
  // Sums of absolute byte differences, sixteen buckets per instruction.
  for (int half = 0; half < 32; half += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.counts + half));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.counts + half));
    const __m128i sad = _mm_sad_epu8(x, y);
    l1 += static_cast<std::size_t>(_mm_cvtsi128_si32(sad)) + static_cast<std::size_t>(_mm_extract_epi16(sad, 4));
  }
#else
  for (int i = 0; i < 32; ++i) l1 += static_cast<std::size_t>(a.counts[i] > b.counts[i] ? a.counts[i] - b.counts[i]
                                                                                          : b.counts[i] - a.counts[i]);
#endif
  const std::size_t total = n1 + n2;
  if (l1 >= total) return total == 0 || threshold <= 0;
  return 100 * (total - l1) >= static_cast<std::size_t>(std::max(threshold, 0)) * total;
}

}  // namespace core::fuzzy
