/*
 * Tests the inline diff, which describes a change as eq, ins and del segments, and the measures
 * that compare two texts by shortened words. Fixed examples pin down exact segments, and random
 * pairs then check what must hold for any input. The stem table comes before the ratio table,
 * whose numbers follow from counting such stems.
 */
#include "base/textdiff.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using core::DiffSegment;
using Segs = std::vector<DiffSegment>;

TEST(TextDiff, InlineDiffExamples) {
  struct Case { std::string before, after; Segs expected; };
  // Words with their punctuation and runs of white space are compared as whole units: adding a
  // comma replaces all of "Привет". In a replacement, del comes before ins.
  const std::vector<Case> cases{
      {"", "", {}},
      {"", "abc", {{"ins", "abc"}}},
      {"abc", "", {{"del", "abc"}}},
      {"Привет мир", "Привет мир", {{"eq", "Привет мир"}}},
      {"Привет мир", "Привет, мир", {{"del", "Привет"}, {"ins", "Привет,"}, {"eq", " мир"}}},
      {"a b", "a  b", {{"eq", "a"}, {"del", " "}, {"ins", "  "}, {"eq", "b"}}},
      // The tie-break of the longest match decides this one.
      {"один два три", "один три два", {{"eq", "один "}, {"ins", "три "}, {"eq", "два"}, {"del", " три"}}},
      {"мир", "Мир", {{"del", "мир"}, {"ins", "Мир"}}},
      {"a\u00a0b", "a b", {{"eq", "a"}, {"del", "\u00a0"}, {"ins", " "}, {"eq", "b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::inline_diff(c.before, c.after), c.expected) << c.before << " -> " << c.after;
  }
}

// Whatever the texts, the segments rebuild both sides and never repeat an op.
TEST(TextDiff, SegmentsRebuildBothTexts) {
  // The fixed seed gives the same 300 pairs on every run.
  std::mt19937 rng(11);
  const std::vector<std::string> words{"один", "два", " ", "  ", "\n", "три,", "ёж", "a"};
  for (int round = 0; round < 300; ++round) {
    auto make = [&] {
      std::string s;
      for (unsigned n = rng() % 25; n > 0; --n) s += words[rng() % words.size()];
      return s;
    };
    const std::string before = make(), after = make();
    const auto segs = core::inline_diff(before, after);
    std::string left, right;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      ASSERT_FALSE(segs[i].text.empty());
      if (i > 0) {
        ASSERT_NE(segs[i].op, segs[i - 1].op);
      }
      // An eq segment belongs to both sides, del only to the old text and ins only to the new one.
      if (segs[i].op != "ins") left += segs[i].text;
      if (segs[i].op != "del") right += segs[i].text;
    }
    ASSERT_EQ(left, before);
    ASSERT_EQ(right, after);
  }
}

TEST(TextDiff, Changed) {
  EXPECT_TRUE(core::changed("a", "a "));
  EXPECT_FALSE(core::changed("", ""));
  EXPECT_FALSE(core::changed("ё", "ё"));
}

TEST(TextDiff, ContentStems) {
  struct Case { std::string text; std::vector<std::string> expected; };
  // Words are lowercased and cut to five characters, and those under three are dropped: "проектом"
  // gives "проек", "в" and "19" give nothing. Repeats and order are kept.
  const std::vector<Case> cases{
      {"Это был проект, проектом и проекте!", {"это", "был", "проек", "проек", "проек"}},
      {"COVID-19 в 2024 году: snake_case", {"covid", "2024", "году", "snake"}},
      {"замо\u0301к", {"замо"}},  // a combining mark splits the word
      {"и да", {}},
      {"", {}},
      {"ЁЛКА", {"ёлка"}},
  };
  for (const auto& c : cases) EXPECT_EQ(core::content_stems(c.text), c.expected) << c.text;
  EXPECT_EQ(core::content_stems("я и мы", 1), (std::vector<std::string>{"я", "и", "мы"}));
}

TEST(TextDiff, Ratios) {
  struct Case { std::string src, out; double retained, novelty; };
  // In the first row the source has four stems and three survive: 3 / 4 = 0.75. Without source
  // stems retention is 1, without output stems novelty is 0. Novelty counts repeats: one new stem
  // among three gives 1/3.
  const std::vector<Case> cases{
      {"Я думаю, что проект готов", "я думаю проект готов", 0.75, 0.0},
      {"", "что угодно новое", 1.0, 1.0},
      {"проект", "", 0.0, 0.0},
      {"и да", "и нет", 1.0, 1.0},
      {"проект проект проект", "проект", 1.0, 0.0},
      {"проект", "проект проект новый", 1.0, 1.0 / 3.0},
      {"ёлка", "елка", 0.0, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(core::retained_ratio(c.src, c.out), c.retained) << c.src << " / " << c.out;
    EXPECT_DOUBLE_EQ(core::novelty_ratio(c.src, c.out), c.novelty) << c.src << " / " << c.out;
  }
}

}  // namespace
