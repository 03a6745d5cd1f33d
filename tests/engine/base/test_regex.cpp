#include "base/regex.hpp"

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace {

using core::Regex;

TEST(Regex, SubstitutesLikeRe) {
  struct Case { std::string pattern; unsigned flags; std::string subject, repl, expected; };
  const std::vector<Case> cases{
      {"x*", 0, "abxd", "-", "-a-b--d-"},  // empty matches as re.sub has them
      {"(a)(b)?", 0, "ac ab", "[\\1\\2]", "[a]c [ab]"},
      {"(a)", 0, "a", "\\g<1>\\g<0>", "aa"},
      {"ну", Regex::kIgnoreCase, "Ну НУ ну нУ", "_", "_ _ _ _"},
      {"ё", Regex::kIgnoreCase, "Ё ё е", "x", "x x е"},  // е never matches ё
      {"\\bда\\b", 0, "да,да дада _да", "Y", "Y,Y дада _да"},
      {"\\s+", 0, "a\u00a0\u2028b\u200bc", " ", "a b\u200bc"},  // U+200B is not white space
      {"[\\w-]+", 0, "ну-ка, 2024_г!", "W", "W, W!"},
      {"\\w+", 0, "замо\u0301к", "W", "W\u0301W"},  // a combining mark is no word character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex(c.pattern, c.flags).sub(c.subject, c.repl), c.expected) << c.pattern << " on " << c.subject;
  }
}

// \s and \w must match exactly the kernel's white-space and word sets, code point by code
// point (a Unicode-version drift between PCRE2 and the kernel tables would show here).
TEST(Regex, ClassesAgreeWithTextKernelForEveryCodePoint) {
  std::string all;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    core::text::append_utf8(all, c);
  }
  for (const char* cls : {"\\w", "\\s"}) {
    const bool word = std::string(cls) == "\\w";
    std::vector<bool> hit(0x110000, false);
    for (const auto& m : Regex(cls).find_all(all)) hit[core::text::decode_utf8(m.group())[0]] = true;
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const bool expected = word ? core::text::is_word_char(c) : core::text::is_space(c);
      ASSERT_EQ(hit[c], expected) << cls << " U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(Regex, LookBehindAtStartAndGroups) {
  const Regex r("(?:(?<=^)|(?<=[\\n.]))[ \\t]*(\\w+)");
  const auto all = r.find_all("один.два три\nчетыре");
  std::vector<std::string> words;
  for (const auto& m : all) words.emplace_back(m.group(1));
  EXPECT_EQ(words, (std::vector<std::string>{"один", "два", "четыре"}));
}

TEST(Regex, EscapeMatchesLiterally) {
  const std::string lit = "a.b*c(1)[x] \\ ё?";
  const Regex r(Regex::escape(lit));
  EXPECT_TRUE(r.contains("--" + lit + "--"));
  EXPECT_FALSE(r.contains("a.b*c(1)[x]  \\ ё?"));
}

TEST(Regex, BadPatternAndInvalidUtf8) {
  EXPECT_THROW(Regex("(unclosed"), core::RegexError);
  EXPECT_THROW(Regex("[\\W"), core::RegexError);
  const Regex r("ну");
  EXPECT_EQ(r.sub(std::string("ну\xff ну"), "-"), std::string("-\xff -"));
}

// --- CPython reference table (scripts/gen/kernel_fixtures.py) ----------------------------------

// Classes that hold \W, \S or \D, and the format layer's repeat pattern, against re.finditer.
TEST(RegexCPython, ClassesWithComplementsAgree) {
  const core::Json doc = testsupport::load_fixture("regex/cases.json");
  ASSERT_GT(doc["cases"].size(), 1000u);
  for (const auto& c : doc["cases"]) {
    const std::string pattern = c["pattern"].get<std::string>();
    const std::string subject = c["subject"].get<std::string>();
    SCOPED_TRACE(pattern + (c["ignorecase"].get<bool>() ? " (i) on " : " on ") + core::text::repr(subject));
    const Regex r(pattern, c["ignorecase"].get<bool>() ? Regex::kIgnoreCase : Regex::kNone);
    // Spans in code points, as re gives them; -1 for a group that did not take part.
    auto cp = [&](std::size_t byte) { return static_cast<long long>(core::text::length(subject.substr(0, byte))); };
    core::Json got = core::Json::array();
    for (const auto& m : r.find_all(subject)) {
      core::Json row = {cp(m.start()), cp(m.end())};
      for (std::size_t g = 1; g <= m.group_count(); ++g)
        row.push_back(m.matched(g) ? core::Json::array({cp(m.start(g)), cp(m.end(g))}) : core::Json::array({-1, -1}));
      got.push_back(row);
    }
    EXPECT_EQ(core::dumps(got), core::dumps(c["matches"]));
  }
}

}  // namespace
