/*
 * Checks the core::text functions in two ways: against small tables written by hand, and against
 * JSON fixtures in which each case holds an input under "s" and the expected results beside it.
 * Strings are UTF-8 bytes throughout, while lengths and slice bounds count code points. For the
 * fixture cases, as_strings turns JSON arrays into string vectors, and find_all runs the regex
 * classes the library builds through PCRE2, so that they are judged by what they match. The tests
 * share no state and can run in any order.
 */
#include "base/text.hpp"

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
  // The emoji takes four bytes and the last entry three, so counting bytes would give 6 and 3
  // where 3 and 1 are wanted.
  const Case cases[] = {{"", 0}, {"abc", 3}, {"Привет", 6}, {"a😀b", 3}, {"\xE2\x80\xA8", 1}};
  for (const auto& c : cases) EXPECT_EQ(text::length(c.s), c.n) << c.s;
}

TEST(Text, CutAndSliceFollowPythonIndices) {
  const std::string s = "Привет😀!";  // 8 code points
  EXPECT_EQ(text::cut(s, 3), "При");
  EXPECT_EQ(text::cut(s, 100), s);
  // A negative bound counts from the end: 8 - 2 = 6, so code points 6 and 7 remain.
  EXPECT_EQ(text::slice(s, -2), "😀!");
  EXPECT_EQ(text::slice(s, 1, -1), "ривет😀");
  EXPECT_EQ(text::slice(s, std::nullopt, 2), "Пр");
  // A start past the stop gives an empty string; the bounds are not swapped. Bounds outside the
  // text are clamped to it, as the next case shows.
  EXPECT_EQ(text::slice(s, 5, 2), "");
  EXPECT_EQ(text::slice(s, -100, 100), s);
  // Six Cyrillic letters of two bytes each put code point 6 at byte 12. The emoji there takes four
  // bytes, so byte 16 is code point 7.
  EXPECT_EQ(text::byte_offset(s, 6), 12u);
  EXPECT_EQ(text::cp_index(s, 16), 7u);
}

TEST(Text, WhiteSpaceIsCPythonsSet) {
  // 0x1C to 0x1F lack Unicode's White_Space property, yet Python's str.isspace accepts them, so a
  // plain property lookup would fail here.
  for (char32_t c : std::initializer_list<char32_t>{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                     0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(text::is_space(c)) << std::hex << static_cast<unsigned>(c);
  // U+200B, U+FEFF and U+180E are invisible but are format characters, not spaces.
  for (char32_t c : {U'\0', U'\b', U'\u200B', U'\uFEFF', U'\u180E', U'a'})
    EXPECT_FALSE(text::is_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, StripAndSplit) {
  EXPECT_EQ(text::strip(" \t\u3000x y\u2028\x1c"), "x y");
  EXPECT_EQ(text::lstrip("  x  "), "x  ");
  EXPECT_EQ(text::rstrip("  x  "), "  x");
  // The second argument is a set of characters, not a prefix or suffix: dots and commas go in
  // whatever order they stand.
  EXPECT_EQ(text::strip("..,x.,", ".,"), "x");
  EXPECT_EQ(text::strip("«цитата»", "«»"), "цитата");
  // Without a separator, runs of white space divide the words and no empty strings appear at the
  // ends.
  EXPECT_EQ(text::split(" a\u2028b\x1c"), (Strings{"a", "b"}));
  // After the one allowed split the rest is kept as it stands, inner and trailing spaces included;
  // only the spaces before it are dropped.
  EXPECT_EQ(text::split("  a b  c  ", 1), (Strings{"a", "b  c  "}));
  EXPECT_EQ(text::split(""), Strings{});
  EXPECT_EQ(text::split("a,,b", ","), (Strings{"a", "", "b"}));
  EXPECT_EQ(text::split("a,b,c", ",", 1), (Strings{"a", "b,c"}));
  // The limit counts from the right here, so the last comma is the one that splits.
  EXPECT_EQ(text::rsplit("a,b,c", ",", 1), (Strings{"a,b", "c"}));
  // With a separator an empty text yields one empty field, while the white-space form above yields
  // none.
  EXPECT_EQ(text::split("", ","), Strings{""});
  EXPECT_THROW(text::split("a", ""), std::invalid_argument);
}

TEST(Text, SplitLines) {
  // The literal is broken after \x1d because the hex escape would otherwise take the following "c"
  // as another digit.
  EXPECT_EQ(text::splitlines("a\r\nb\x1d" "c\u2029"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(text::splitlines("a\r\nb\x1d" "c\u2029", true), (Strings{"a\r\n", "b\x1d", "c\u2029"}));
  EXPECT_EQ(text::splitlines(""), Strings{});
  // A line break ends a line and does not open a new one: two breaks give two empty lines, not
  // three.
  EXPECT_EQ(text::splitlines("\n\n"), (Strings{"", ""}));
  // Only \n, \r and \r\n break lines here, so \x1d stays inside the last line, unlike with
  // splitlines.
  EXPECT_EQ(text::split_lf_cr("a\r\nb\rc\nd\x1d" "e\n"), (Strings{"a", "b", "c", "d\x1d" "e"}));
}

TEST(Text, CaseMappingIsFullUnicode) {
  EXPECT_EQ(text::upper("ß"), "SS");
  EXPECT_EQ(text::lower("İ"), "i\u0307");
  // A sigma that ends a word becomes ς, while one that starts a word becomes σ, so the mapping has
  // to look at the neighbouring letters.
  EXPECT_EQ(text::lower("ΟΔΟΣ ΣΑ"), "οδος σα");
  EXPECT_EQ(text::upper("Привет Мир ёж"), "ПРИВЕТ МИР ЁЖ");
  EXPECT_EQ(text::lower("ABC"), "abc");
  // This letter has separate upper and title forms: upper_first takes the upper one, capitalize
  // the title one.
  EXPECT_EQ(text::upper_first("ǆemal"), "Ǆemal");
  EXPECT_EQ(text::capitalize("ǆemal"), "ǅemal");
  EXPECT_EQ(text::title("caps lock"), "Caps Lock");
  // The rest of the text is left alone: "Мир" keeps its capital.
  EXPECT_EQ(text::upper_first("привет Мир"), "Привет Мир");
}

TEST(Text, ReprQuotesLikeCPython) {
  struct Case {
    std::string in, out;
  };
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
  // An overlong two-byte form of "/".
  EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // surrogate
  // This would decode to U+110000, one past the last code point.
  EXPECT_FALSE(text::is_valid_utf8("\xF4\x90\x80\x80"));
  EXPECT_THROW(text::decode_utf8("ab\xFF"), text::Utf8Error);
  // CPython's "replace": one U+FFFD per maximal invalid subpart.
  EXPECT_EQ(text::to_valid_utf8("a\xE2\x82z\xFF"), "a\uFFFDz\uFFFD");
  EXPECT_EQ(text::encode_utf8(text::decode_utf8("Ж😀")), "Ж😀");
}

TEST(Text, WordChars) {
  // Superscripts, Roman numerals and digits of other scripts count as word characters; a combining
  // accent, below, does not.
  for (char32_t c : {U'a', U'Я', U'_', U'5', U'²', U'Ⅻ', U'٣'}) EXPECT_TRUE(text::is_word_char(c));
  for (char32_t c : {U' ', U'-', U'\u0301', U'.', U'«'}) EXPECT_FALSE(text::is_word_char(c));
}

// --- CPython reference table (scripts/gen/kernel_fixtures.py) ---------------------------------

#include <pcre2.h>

#include "support/fixtures.hpp"

namespace {

Strings as_strings(const core::Json& j) {
  Strings out;
  for (const auto& v : j) out.push_back(v.get<std::string>());
  return out;
}

// re.findall of a PCRE2 pattern in UTF mode.
Strings find_all(const std::string& pattern, const std::string& s) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), PCRE2_UTF, &err,
                                 &off, nullptr);
  EXPECT_NE(re, nullptr) << "pattern error " << err << " at " << off;
  Strings out;
  // EXPECT_NE records the failure but goes on, so a null pattern has to be turned away here.
  if (!re) return out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  PCRE2_SIZE start = 0;
  // The bound is inclusive so that an empty match at the very end can still be found.
  while (start <= s.size()) {
    const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start, 0, md, nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.push_back(s.substr(ov[0], ov[1] - ov[0]));
    // After an empty match the search moves one byte on; starting again at the same offset would
    // find it forever.
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return out;
}

}  // namespace

TEST(TextCPython, EveryCaseAgrees) {
  const core::Json doc = testsupport::load_fixture("text/cases.json");
  // A loop over an empty or cut fixture would pass without checking anything, so the size is
  // checked first.
  ASSERT_GT(doc["cases"].size(), 500u);
  for (const auto& c : doc["cases"]) {
    const std::string s = c["s"].get<std::string>();
    SCOPED_TRACE(text::repr(s));
    EXPECT_EQ(text::length(s), c["len"].get<std::size_t>());
    EXPECT_EQ(text::lower(s), c["lower"].get<std::string>());
    EXPECT_EQ(text::upper(s), c["upper"].get<std::string>());
    EXPECT_EQ(text::capitalize(s), c["capitalize"].get<std::string>());
    EXPECT_EQ(text::title(s), c["title"].get<std::string>());
    EXPECT_EQ(text::repr(s), c["repr"].get<std::string>());
    EXPECT_EQ(text::strip(s), c["strip"].get<std::string>());
    EXPECT_EQ(text::lstrip(s), c["lstrip"].get<std::string>());
    EXPECT_EQ(text::rstrip(s), c["rstrip"].get<std::string>());
    EXPECT_EQ(text::strip(s, "a.,Σ «»"), c["strip_set"].get<std::string>());
    EXPECT_EQ(text::split(s), as_strings(c["split"]));
    EXPECT_EQ(text::split(s, 1), as_strings(c["split1"]));
    EXPECT_EQ(text::splitlines(s), as_strings(c["splitlines"]));
    EXPECT_EQ(text::splitlines(s, true), as_strings(c["splitlines_keep"]));
    EXPECT_EQ(text::split_lf_cr(s), as_strings(c["lf_cr"]));
    EXPECT_EQ(text::is_space(std::string_view(s)), c["isspace"].get<bool>());
    EXPECT_EQ(text::is_alpha(std::string_view(s)), c["isalpha"].get<bool>());
    EXPECT_EQ(text::is_alnum(std::string_view(s)), c["isalnum"].get<bool>());
    EXPECT_EQ(text::is_digit(std::string_view(s)), c["isdigit"].get<bool>());
    EXPECT_EQ(text::is_printable(std::string_view(s)), c["isprintable"].get<bool>());
    EXPECT_EQ(text::is_lower(s), c["islower"].get<bool>());
    EXPECT_EQ(text::is_upper(s), c["isupper"].get<bool>());
    EXPECT_EQ(find_all(text::word_class() + "+", s), as_strings(c["words"]));
    EXPECT_EQ(find_all(text::space_class() + "+", s), as_strings(c["spaces"]));
    EXPECT_EQ(find_all(text::not_word_class() + "+", s), as_strings(c["nonwords"]));
    for (const auto& sl : c["slice"]) {
      // A JSON null stands for an absent bound, like None in a Python slice. Each entry is start,
      // stop, expected text.
      auto bound = [](const core::Json& v) -> std::optional<long long> {
        if (v.is_null()) return std::nullopt;
        return v.get<long long>();
      };
      EXPECT_EQ(text::slice(s, bound(sl[0]), bound(sl[1])), sl[2].get<std::string>());
    }
  }
}

// Longer texts, so that the block-wise mapping of Russian text meets every Cyrillic letter at
// every place of a block, beside ASCII, other scripts and mappings that change the length.
TEST(TextCPython, CaseMappingOfLongerTexts) {
  const core::Json doc = testsupport::load_fixture("text/case_runs.json");
  ASSERT_GT(doc["cases"].size(), 200u);
  for (const auto& c : doc["cases"]) {
    const std::string s = c["s"].get<std::string>();
    SCOPED_TRACE(text::repr(s));
    EXPECT_EQ(text::lower(s), c["lower"].get<std::string>());
    EXPECT_EQ(text::upper(s), c["upper"].get<std::string>());
  }
}

// Broken UTF-8 inside or at the end of Russian text: each maximal invalid part becomes one
// U+FFFD, as CPython's "replace" decoding followed by lower()/upper() gives.
TEST(Text, CaseMappingOfBrokenCyrillic) {
  struct Case {
    std::string in, lower, upper;
  };
  // How many U+FFFD appear depends on where a sequence breaks. \xF0\x9F\x98 is one unfinished
  // character and gives one; \xC0\x80 gives two, as \xC0 can start nothing and \x80 is then a
  // stray byte; \xD0\xE2\x80 gives two, as \xE2 cannot continue \xD0.
  const Case cases[] = {
      {"ПРИВЕТ МИР ДРУЗЬЯ\xD0", "привет мир друзья\uFFFD", "ПРИВЕТ МИР ДРУЗЬЯ\uFFFD"},
      {"Привет\xD0 МИР ДРУЗЬЯ ЁЛКА", "привет\uFFFD мир друзья ёлка", "ПРИВЕТ\uFFFD МИР ДРУЗЬЯ ЁЛКА"},
      {"ОЧЕНЬ ДЛИННЫЙ\x90ТЕКСТ ЁЖ", "очень длинный\uFFFDтекст ёж", "ОЧЕНЬ ДЛИННЫЙ\uFFFDТЕКСТ ЁЖ"},
      {"ЁЛКА ЁЛКА ЁЛКА\xC0\x80ЯЯЯЯ", "ёлка ёлка ёлка\uFFFD\uFFFDяяяя", "ЁЛКА ЁЛКА ЁЛКА\uFFFD\uFFFDЯЯЯЯ"},
      {"ЩИ ДА КАША ПИЩА\xD1" "AЪЬ ЭЮ", "щи да каша пища\uFFFDaъь эю", "ЩИ ДА КАША ПИЩА\uFFFDAЪЬ ЭЮ"},
      {"ПРИВ\xD0\xE2\x80ГДЕ ТЫ ВСЕ ЭТО", "прив\uFFFD\uFFFDгде ты все это", "ПРИВ\uFFFD\uFFFDГДЕ ТЫ ВСЕ ЭТО"},
      {"\xD0\xD0\xD0ЙЦУКЕН ФЫВАПР\xF0\x9F\x98", "\uFFFD\uFFFD\uFFFDйцукен фывапр\uFFFD",
       "\uFFFD\uFFFD\uFFFDЙЦУКЕН ФЫВАПР\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lower(c.in), c.lower) << text::repr(c.in);
    EXPECT_EQ(text::upper(c.in), c.upper) << text::repr(c.in);
  }
}

TEST(TextCPython, WordCountsAreTheLengthsOfSplit) {
  const core::Json doc = testsupport::load_fixture("text/cases.json");
  for (const auto& c : doc["cases"]) {
    const std::string s = c["s"].get<std::string>();
    EXPECT_EQ(text::count_words(s), c["split"].size()) << text::repr(s);
  }
  // Broken UTF-8 counts as split counts it: each bad byte is a character that is no space.
  for (const std::string& s : {std::string("a \xC2 b"), std::string("\xE3\x80"), std::string("x\xF0\x9F\x98 y\x80")})
    EXPECT_EQ(text::count_words(s), text::split(s).size()) << text::repr(s);
}
