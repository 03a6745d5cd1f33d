// fuzzy.hpp: the Indel similarity ratio on a 0-100 scale over code points (as RapidFuzz's
// fuzz.ratio scores it, without preprocessing) and best-match extraction with a score
// cut-off.
//
// ratio(a, b) = 100 * 2 * LCS(a, b) / (len(a) + len(b)), LCS being the longest common
// subsequence of code points; two empty texts score 100. Threshold decisions are made on
// the exact fraction with integers, so a pair scoring exactly the threshold passes whatever
// rounding the floating-point score has. Pure functions; safe from any thread; never throw
// except std::bad_alloc.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::fuzzy {

/// The exact score: 100 * `common2` / `total` (`common2` = 2 * LCS, `total` = summed lengths).
struct Ratio {
  std::size_t common2 = 0;
  std::size_t total = 0;

  double value() const;
  /// score >= threshold, decided exactly.
  bool at_least(int threshold) const;
  /// Exact comparison of two scores: negative, zero or positive.
  int compare(const Ratio& other) const;
};

/// Length of the longest common subsequence (bit-parallel, O(len(a) * len(b) / 64)).
std::size_t lcs_length(std::u32string_view a, std::u32string_view b);

Ratio ratio_exact(std::u32string_view a, std::u32string_view b);
double ratio(std::u32string_view a, std::u32string_view b);
/// UTF-8 texts, compared by code point; invalid bytes count as U+FFFD each.
Ratio ratio_exact(std::string_view a, std::string_view b);
double ratio(std::string_view a, std::string_view b);

struct Extracted {
  std::size_t index = 0;  // position of the choice
  double score = 0.0;
  Ratio exact;
};

/// The choice with the highest ratio to `query` that reaches `score_cutoff` (a score equal
/// to the cut-off counts); of equal scores the earliest choice wins. Absent when no choice
/// reaches the cut-off or there are no choices.
std::optional<Extracted> extract_one(std::u32string_view query, const std::vector<std::u32string>& choices,
                                     int score_cutoff = 0);
std::optional<Extracted> extract_one(std::string_view query, const std::vector<std::string>& choices,
                                     int score_cutoff = 0);

/// A text's code points counted in 32 buckets (saturating at 255): a cheap bound on the
/// ratio. The LCS of two texts is at most the size of their multiset intersection, and
/// folding code points into buckets only raises that bound, so a pair the bags rule out
/// never reaches the threshold.
struct CharBag {
  unsigned char counts[32] = {};
  static CharBag of(std::u32string_view s);
};

/// False only when texts of lengths `n1` and `n2` with these bags cannot score `threshold`
/// (exact: a true answer says nothing, a false one is certain).
bool may_reach(const CharBag& a, std::size_t n1, const CharBag& b, std::size_t n2, int threshold);

}  // namespace core::fuzzy
