/*
 * Checks the sequence matcher against Python's difflib, first on small inputs that can be followed
 * by hand and then on a file of precomputed cases. The matching blocks are the basis: the opcodes
 * describe how to turn a into b around them, and the ratio measures how much they cover. Positions
 * are half-open ranges, first in a, then in b.
 */
#include "base/seqmatch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using core::seqmatch::Match;
using core::seqmatch::Opcode;
using core::seqmatch::Options;
using core::seqmatch::SequenceMatcher;
using core::seqmatch::Tag;
using Tokens = std::vector<std::string>;

// Names other than the first three are taken as insert.
Tag tag_of(const std::string& name) {
  if (name == "equal") return Tag::equal;
  if (name == "replace") return Tag::replace;
  if (name == "delete") return Tag::del;
  return Tag::insert;
}

// The documented difflib examples over characters.
TEST(SeqMatch, DocumentedCharacterExamples) {
  const std::string a = "qabxcd", b = "abycdf";
  SequenceMatcher<char> sm(a, b);
  // In order: drop "q", keep "ab", turn "x" into "y", keep "cd", and add "f" at the end of a,
  // where the range 6 to 6 is empty.
  const std::vector<Opcode> expected{{Tag::del, 0, 1, 0, 0},     {Tag::equal, 1, 3, 0, 2},
                                     {Tag::replace, 3, 4, 2, 3}, {Tag::equal, 4, 6, 3, 5},
                                     {Tag::insert, 6, 6, 5, 6}};
  EXPECT_EQ(sm.get_opcodes(), expected);

  const std::string x = " abcd", y = "abcd abcd";
  // The full " abcd" is found at position 4 of y. With the blank as junk, a match may not be built
  // on it, so "abcd" at the start of y wins below.
  EXPECT_EQ(SequenceMatcher<char>(x, y).find_longest_match(0, 5, 0, 9), (Match{0, 4, 5}));
  SequenceMatcher<char> junky(x, y, Options{}, [](char c) { return c == ' '; });
  EXPECT_EQ(junky.find_longest_match(0, 5, 0, 9), (Match{1, 0, 4}));

  const std::string p = "abxcd", q = "abcd";
  SequenceMatcher<char> blocks(p, q);
  // "ab" and "cd" match; the last block has length zero and marks the ends of both sequences, 5
  // and 4.
  const std::vector<Match> expected_blocks{{0, 0, 2}, {3, 2, 2}, {5, 4, 0}};
  EXPECT_EQ(blocks.get_matching_blocks(), expected_blocks);
  // Three shared characters, "bcd", count twice over a total length of 8: 6 / 8 = 0.75.
  EXPECT_DOUBLE_EQ(SequenceMatcher<char>(std::string("abcd"), std::string("bcde")).ratio(), 0.75);
}

TEST(SeqMatch, EmptySequences) {
  const Tokens none;
  SequenceMatcher<std::string> sm(none, none);
  // Two empty sequences count as equal, which also avoids dividing by a total length of 0.
  EXPECT_EQ(sm.ratio(), 1.0);
  EXPECT_TRUE(sm.get_opcodes().empty());
  EXPECT_EQ(sm.get_matching_blocks(), (std::vector<Match>{{0, 0, 0}}));
  const Tokens one{"x"};
  EXPECT_EQ(SequenceMatcher<std::string>(none, one).get_opcodes(),
            (std::vector<Opcode>{{Tag::insert, 0, 0, 0, 1}}));
  EXPECT_EQ(SequenceMatcher<std::string>(one, none).get_opcodes(),
            (std::vector<Opcode>{{Tag::del, 0, 1, 0, 0}}));
}

// The earliest longest match wins: "один " + "два" is found before "три".
TEST(SeqMatch, TieBreakPrefersEarliestInBoth) {
  const Tokens a{"один", " ", "два", " ", "три"}, b{"один", " ", "три", " ", "два"};
  SequenceMatcher<std::string> sm(a, b, Options{false});
  // After the first match, "два" and "три" both offer length 1, and "два" comes earlier in a. It
  // sits at 4 in b, so the two tokens before it are inserted, and the rest of a is deleted.
  const std::vector<Opcode> expected{{Tag::equal, 0, 2, 0, 2},
                                     {Tag::insert, 2, 2, 2, 4},
                                     {Tag::equal, 2, 3, 4, 5},
                                     {Tag::del, 3, 5, 5, 5}};
  EXPECT_EQ(sm.get_opcodes(), expected);
}

// Thousands of random token lists whose blocks, opcodes and ratio CPython computed.
TEST(SeqMatch, AgreesWithCPythonOnRandomFixture) {
  std::ifstream in(std::string(QUILLORY_TEST_DATA) + "/seqmatch/cases.jsonl");
  ASSERT_TRUE(in.good());
  std::string line;
  int checked = 0;
  int with_popular = 0;
  while (std::getline(in, line)) {
    const auto c = nlohmann::json::parse(line);
    const auto a = c["a"].get<Tokens>(), b = c["b"].get<Tokens>();
    const auto junk_list = c["junk"].get<Tokens>();
    const std::unordered_set<std::string> junk(junk_list.begin(), junk_list.end());
    SequenceMatcher<std::string>::JunkFn isjunk;
    // The function stays empty when the case has no junk. It refers to the set above, which lives
    // until the end of this round, longer than the matcher.
    if (!junk.empty()) isjunk = [&junk](const std::string& t) { return junk.count(t) > 0; };
    SequenceMatcher<std::string> sm(a, b, Options{c["autojunk"].get<bool>()}, isjunk);

    std::vector<Match> blocks;
    for (const auto& m : c["blocks"]) blocks.push_back({m[0].get<std::size_t>(), m[1].get<std::size_t>(), m[2].get<std::size_t>()});
    std::vector<Opcode> ops;
    for (const auto& o : c["opcodes"]) {
      ops.push_back({tag_of(o[0].get<std::string>()), o[1].get<std::size_t>(), o[2].get<std::size_t>(),
                     o[3].get<std::size_t>(), o[4].get<std::size_t>()});
    }
    // Stops at the first mismatch and prints the start of the case, which is enough to find it in
    // the file.
    ASSERT_EQ(sm.get_matching_blocks(), blocks) << "case " << checked << ": " << line.substr(0, 200);
    ASSERT_EQ(sm.get_opcodes(), ops) << "case " << checked;
    // Compares the doubles exactly, with no tolerance.
    ASSERT_EQ(sm.ratio(), c["ratio"].get<double>()) << "case " << checked;
    // The heuristic applies only when b has at least 200 elements, so shorter cases do not count
    // here.
    if (c["autojunk"].get<bool>() && b.size() >= 200) ++with_popular;
    ++checked;
  }
  // Guards against a cut-off or nearly empty file, with which the loop would pass after checking
  // little.
  EXPECT_GT(checked, 2000);
  EXPECT_GT(with_popular, 10);  // the popularity heuristic is really exercised
}

}  // namespace
