/*
 * Pins the text helpers to Python's string behaviour on UTF-8 input: lengths and indices count
 * code points, white space and line breaks follow CPython's sets, and repr output matches its
 * quoting. The tests are mostly tables of literal input and expected output, with no state between
 * them. Several inputs are near misses that a byte-based or ASCII-only version would get wrong.
 */
#include "core/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace text = core::text;
using Strings = std::vector<std::string>;

TEST(Text, LengthCountsCodePoints) {
  struct Case {
    std::string s;
    std::size_t n;
  };
  const Case cases[] = {{"", 0}, {"abc", 3}, {"Привет", 6}, {"a😀b", 3}, {"\xE2\x80\xA8", 1}};
  for (const auto& c : cases) EXPECT_EQ(text::length(c.s), c.n) << c.s;
}

TEST(Text, CutAndSliceFollowPythonIndices) {
  const std::string s = "Привет😀!";  // 8 code points
  EXPECT_EQ(text::cut(s, 3), "При");
  EXPECT_EQ(text::cut(s, 100), s);
  // With 8 code points, -2 means index 6, so the emoji and the exclamation mark remain. Bounds
  // outside the string are clamped, and a start past the end gives an empty result.
  EXPECT_EQ(text::slice(s, -2), "😀!");
  EXPECT_EQ(text::slice(s, 1, -1), "ривет😀");
  EXPECT_EQ(text::slice(s, std::nullopt, 2), "Пр");
  EXPECT_EQ(text::slice(s, 5, 2), "");
  EXPECT_EQ(text::slice(s, -100, 100), s);
}

TEST(Text, WhiteSpaceIsCPythonsSet) {
  for (char32_t c : std::initializer_list<char32_t>{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                     0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(text::is_space(c)) << std::hex << static_cast<unsigned>(c);
  // Zero-width and similar characters look blank but do not count as space.
  for (char32_t c : {U'\0', U'\b', U'\u200B', U'\uFEFF', U'\u180E', U'a'})
    EXPECT_FALSE(text::is_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, StripAndSplit) {
  EXPECT_EQ(text::strip(" \t\u3000x y\u2028\x1c"), "x y");
  EXPECT_EQ(text::lstrip("  x  "), "x  ");
  EXPECT_EQ(text::rstrip("  x  "), "  x");
  EXPECT_EQ(text::strip("..,x.,", ".,"), "x");
  EXPECT_EQ(text::strip("«цитата»", "«»"), "цитата");
  EXPECT_EQ(text::split(" a\u2028b\x1c"), (Strings{"a", "b"}));
  // Once the limit is reached, the rest keeps its inner and trailing spaces.
  EXPECT_EQ(text::split("  a b  c  ", 1), (Strings{"a", "b  c  "}));
  EXPECT_EQ(text::split(""), Strings{});
  EXPECT_EQ(text::split("a,,b", ","), (Strings{"a", "", "b"}));
  EXPECT_EQ(text::split("a,b,c", ",", 1), (Strings{"a", "b,c"}));
  EXPECT_EQ(text::rsplit("a,b,c", ",", 1), (Strings{"a,b", "c"}));
  // With an explicit separator an empty string gives one empty piece; without one it gives none.
  EXPECT_EQ(text::split("", ","), Strings{""});
  EXPECT_THROW(text::split("a", ""), std::invalid_argument);
}

TEST(Text, SplitLines) {
  // The literal is broken after \x1d because the hex escape would otherwise swallow the following
  // c as a digit.
  EXPECT_EQ(text::splitlines("a\r\nb\x1d" "c\u2029"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(text::splitlines("a\r\nb\x1d" "c\u2029", true), (Strings{"a\r\n", "b\x1d", "c\u2029"}));
  EXPECT_EQ(text::splitlines(""), Strings{});
  EXPECT_EQ(text::splitlines("\n\n"), (Strings{"", ""}));
  EXPECT_EQ(text::split_lf_cr("a\r\nb\rc\nd\x1d" "e\n"), (Strings{"a", "b", "c", "d\x1d" "e"}));
}

TEST(Text, CaseMappingIsFullUnicode) {
  EXPECT_EQ(text::upper("ß"), "SS");
  EXPECT_EQ(text::lower("İ"), "i\u0307");
  // Sigma depends on its place: final form at the end of the first word, ordinary form at the
  // start of the second.
  EXPECT_EQ(text::lower("ΟΔΟΣ ΣΑ"), "οδος σα");
  EXPECT_EQ(text::upper("Привет Мир ёж"), "ПРИВЕТ МИР ЁЖ");
  EXPECT_EQ(text::lower("ABC"), "abc");
}

TEST(Text, ReprQuotesLikeCPython) {
  struct Case {
    std::string in, out;
  };
  // Double quotes are chosen only when the text holds a single quote and no double one; with both,
  // the single quote is escaped.
  const Case cases[] = {
      {"it's", "\"it's\""},
      {"a\"b'c", "'a\"b\\'c'"},
      {std::string("x\0\x7f", 3) + "\u0085\u200b😀\U000E0001\\", "'x\\x00\\x7f\\x85\\u200b😀\\U000e0001\\\\'"},
      {"Привет\n\t\r", "'Привет\\n\\t\\r'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::repr(c.in), c.out);
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(text::is_valid_utf8("Привет😀"));
  // An overlong encoding of a slash; the F4 90 sequence further down would lie above U+10FFFF.
  EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xF4\x90\x80\x80"));
  EXPECT_THROW(text::decode_utf8("ab\xFF"), text::Utf8Error);
  // CPython's "replace": one U+FFFD per maximal invalid subpart.
  EXPECT_EQ(text::to_valid_utf8("a\xE2\x82z\xFF"), "a\uFFFDz\uFFFD");
  EXPECT_EQ(text::encode_utf8(text::decode_utf8("Ж😀")), "Ж😀");
}

TEST(Text, WordChars) {
  for (char32_t c : {U'a', U'Я', U'_', U'5', U'²', U'Ⅻ', U'٣'}) EXPECT_TRUE(text::is_word_char(c));
  for (char32_t c : {U' ', U'-', U'\u0301', U'.', U'«'}) EXPECT_FALSE(text::is_word_char(c));
}
