#include "base/fuzzy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using core::fuzzy::extract_one;
using core::fuzzy::lcs_length;
using core::fuzzy::ratio;
using core::fuzzy::ratio_exact;

std::size_t lcs_dp(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// The bit-parallel LCS against the textbook table, across the 64-character word seams.
TEST(Fuzz, LcsAgreesWithDynamicProgramming) {
  std::mt19937 rng(7);
  const std::u32string alphabet = U"abcdабвгё ";
  for (int round = 0; round < 600; ++round) {
    auto make = [&](std::size_t n) {
      std::u32string s;
      for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % (round % 2 ? 3 : alphabet.size())];
      return s;
    };
    const std::u32string a = make(rng() % 200), b = make(rng() % 200);
    ASSERT_EQ(lcs_length(a, b), lcs_dp(a, b)) << round;
  }
}

TEST(Fuzz, RatioExamples) {
  struct Case { std::string a, b; double expected; };
  const std::vector<Case> cases{
      {"мая почта", "моя почта", 800.0 / 9.0},
      {"моя почта уже устарела", "моя почта", 100.0 * 18 / 31},
      {"", "", 100.0},
      {"abc", "", 0.0},
      {"abc", "abc", 100.0},
      {"abcd", "abce", 75.0},
      {"ёлка", "елка", 75.0},  // ё is not е
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(ratio(c.a, c.b), c.expected, 1e-9) << c.a << " / " << c.b;
    EXPECT_NEAR(ratio(c.b, c.a), c.expected, 1e-9) << "symmetric: " << c.a;
  }
}

// 20 + 20 characters with 9 in common score exactly 45, which the floating-point
// formula prints as 44.999...; the threshold decision must still pass at 45.
TEST(Fuzz, ExactThresholdIsDecidedExactly) {
  const std::string a = "abcdefghijklmnopqrst", b = "abcdefghiXXXXXXXXXXX";
  const auto r = ratio_exact(a, b);
  EXPECT_EQ(r.common2, 18u);
  EXPECT_EQ(r.total, 40u);
  EXPECT_LT(r.value(), 45.0);
  EXPECT_TRUE(r.at_least(45));
  EXPECT_FALSE(r.at_least(46));
  const auto hit = extract_one(a, std::vector<std::string>{b}, 45);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->index, 0u);
  EXPECT_FALSE(extract_one(a, std::vector<std::string>{b}, 46).has_value());
}

TEST(Fuzz, ExtractOnePicksBestEarliestAboveCutoff) {
  const std::vector<std::string> choices{"abxx", "abcx", "abcy", "abcd"};
  struct Case { std::string query; int cutoff; int expected; };  // -1: no match
  const std::vector<Case> cases{
      {"abcd", 0, 3},    // exact beats everything
      {"abcz", 0, 1},    // "abcx" and "abcy" tie at 75: the earlier one
      {"abcz", 75, 1},   // equal to the cut-off counts
      {"abcz", 76, -1},
      {"zzzz", 0, 0},    // everything scores 0: the first choice reaches a cut-off of 0
      {"zzzz", 1, -1},
  };
  for (const auto& c : cases) {
    const auto hit = extract_one(c.query, choices, c.cutoff);
    if (c.expected < 0) {
      EXPECT_FALSE(hit.has_value()) << c.query << " @" << c.cutoff;
    } else {
      ASSERT_TRUE(hit.has_value()) << c.query << " @" << c.cutoff;
      EXPECT_EQ(hit->index, static_cast<std::size_t>(c.expected)) << c.query << " @" << c.cutoff;
    }
  }
  EXPECT_FALSE(extract_one("abc", std::vector<std::string>{}, 0).has_value());
}

// The character-bag bound never rules out a pair that reaches the threshold, and on short
// words from a small alphabet (the glossary's case) it rules out most that do not.
TEST(Fuzz, CharBagBoundIsExact) {
  using core::fuzzy::CharBag;
  using core::fuzzy::may_reach;
  std::mt19937 rng(11);
  const std::u32string alphabet = U"абвгдеклмнопрстxyz ";
  long long pruned = 0, below = 0;
  for (int round = 0; round < 20000; ++round) {
    auto make = [&](std::size_t n) {
      std::u32string s;
      for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
      return s;
    };
    const std::u32string a = make(rng() % 12), b = round % 3 ? make(rng() % 12) : a.substr(0, a.size() / 2) + make(2);
    for (int threshold : {0, 50, 80, 88, 100}) {
      const bool reaches = ratio_exact(a, b).at_least(threshold);
      const bool may = may_reach(CharBag::of(a), a.size(), CharBag::of(b), b.size(), threshold);
      ASSERT_TRUE(may || !reaches) << round << " " << threshold;
      if (threshold == 88 && !reaches) {
        ++below;
        pruned += !may;
      }
    }
  }
  EXPECT_GT(pruned * 10, below * 8);  // at least 80 % of the hopeless pairs are never scored
  // Two empty texts score 100; a long run of one letter saturates its bucket and stays exact.
  EXPECT_TRUE(may_reach(CharBag{}, 0, CharBag{}, 0, 100));
  const std::u32string run(600, U'а');
  EXPECT_TRUE(may_reach(CharBag::of(run), run.size(), CharBag::of(run), run.size(), 100));
}

}  // namespace
