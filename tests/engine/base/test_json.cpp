/*
 * Holds the JSON reader, the writer and the float helpers to CPython's behaviour. Hand-picked
 * cases come first, then reference tables loaded from fixtures. Parsed values are mostly checked
 * by dumping them again, so a fault in dumps can surface in the loads tests. Rounded values in the
 * tables are compared through py_float_repr, which tells -0.0 from 0.0 and lets NaN match itself.
 */
#include "base/json.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

using core::Json;

TEST(Json, FloatReprMatchesCPython) {
  struct Case {
    double v;
    const char* repr;
  };
  // The rows sit on both sides of the switch to exponents: 0.0001 stays plain while 1e-05 doesn't,
  // and sixteen digits before the point stay plain while 1e16 doesn't. Whole numbers keep their
  // ".0" and exponents have at least two digits.
  const Case cases[] = {{1840.0, "1840.0"},  {1e-05, "1e-05"},     {1e16, "1e+16"},
                        {0.1, "0.1"},        {-0.0, "-0.0"},       {1.5e-07, "1.5e-07"},
                        {123456789012345.0, "123456789012345.0"},  {1234567890123456.0, "1234567890123456.0"},
                        {0.0001, "0.0001"},  {1e22, "1e+22"},      {5e-324, "5e-324"},
                        {1.7976931348623157e308, "1.7976931348623157e+308"}, {2.5, "2.5"}};
  for (const auto& c : cases) EXPECT_EQ(core::py_float_repr(c.v), c.repr);
  EXPECT_EQ(core::py_float_repr(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(core::py_float_repr(std::nan("")), "nan");
}

TEST(Json, DumpsDefaultSeparatorsAndUnescapedText) {
  Json j = Json::object();
  // "b" goes in before "a" so that a writer sorting its keys by default would fail.
  j["b"] = 1;
  j["a"] = Json::array({1.0, "Привет", nullptr, true});
  j["c"] = Json::object();
  EXPECT_EQ(core::dumps(j), R"({"b": 1, "a": [1.0, "Привет", null, true], "c": {}})");
  core::DumpOptions ascii;
  ascii.ensure_ascii = true;
  // U+1F600 lies above U+FFFF and needs two escapes, d83d and de00. The 0x7f byte is escaped in
  // this mode but written raw in the default one.
  EXPECT_EQ(core::dumps(Json("Ж😀\x7f"), ascii), R"("\u0416\ud83d\ude00\u007f")");
  EXPECT_EQ(core::dumps(Json("a\"\\\n\x01\x7f")), "\"a\\\"\\\\\\n\\u0001\x7f\"");
  EXPECT_EQ(core::dumps(j, core::DumpOptions::compact()), R"({"b":1,"a":[1.0,"Привет",null,true],"c":{}})");
}

TEST(Json, DumpsIndentedLikeCPython) {
  Json j = Json::object();
  j["version"] = 1;
  j["added"] = Json::array({"слово"});
  j["removed"] = Json::array();
  // The empty array stays "[]" on its line even when indenting.
  EXPECT_EQ(core::dumps(j, core::DumpOptions::indented(2)),
            "{\n  \"version\": 1,\n  \"added\": [\n    \"слово\"\n  ],\n  \"removed\": []\n}");
  core::DumpOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(core::dumps(j, sorted), R"({"added": ["слово"], "removed": [], "version": 1})");
}

TEST(Json, LoadsKeepsLastDuplicateInFirstPosition) {
  const Json j = core::loads(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(core::dumps(j), R"({"a": 3, "b": 2})");
  // Objects large enough to be read through a key index repeat keys the same way: before
  // and after the index is built, and for the first key and the last.
  for (const int members : {15, 16, 17, 40, 20000}) {
    SCOPED_TRACE(members);
    const auto key = [](int i) { return "\"k" + std::to_string(i) + "\": "; };
    // A set, because the numbers can coincide: with 16 members the last key is 15 itself, and
    // listing it twice would add nothing. Key 0 covers the first position and members - 1 the
    // last.
    const std::set<int> repeated{0, 15, members - 1};
    std::string text = "{", want = "{";
    for (int i = 0; i < members; ++i) {
      text += key(i) + std::to_string(i) + ", ";
      // The expected text holds the new value at the key's original place, since a repeat replaces
      // the value without moving the member.
      want += key(i) + (repeated.count(i) ? "\"again\"" : std::to_string(i)) + ", ";
    }
    if (members <= 15) want += key(15) + "\"again\", ";  // not there before: a new member at the end
    for (const int i : repeated) text += key(i) + "\"again\", ";
    // Both strings end in ", " after the loops, and those two characters go before the closing
    // brace is added.
    text.resize(text.size() - 2);
    want.resize(want.size() - 2);
    EXPECT_EQ(core::dumps(core::loads(text + "}")), want + "}");
  }
}

TEST(Json, LoadsRejectsBadInput) {
  EXPECT_THROW(core::loads("{\"a\": \"\xFF\"}"), core::JsonError);
  // A byte order mark is an error unless the caller asks for it to be skipped.
  EXPECT_THROW(core::loads("\xEF\xBB\xBF{}"), core::JsonError);
  EXPECT_EQ(core::loads("\xEF\xBB\xBF{}", {.skip_bom = true}), Json::object());
  try {
    core::loads("[1,]");
    FAIL();
  } catch (const core::JsonError& e) {
    // Columns count from 1 and characters from 0, so the bracket after the comma is column 4, char
    // 3.
    EXPECT_STREQ(e.what(), "Expecting value: line 1 column 4 (char 3)");
  }
  EXPECT_THROW(core::loads("{} x"), core::JsonError);
  // NaN is not standard JSON, but CPython reads it by default.
  EXPECT_TRUE(std::isnan(core::loads("NaN").get<double>()));
}

TEST(Json, RoundHalfEven) {
  struct Case {
    double x;
    int nd;
    double out;
  };
  // Ties are decided on the exact binary value. 2.675 is stored slightly below its decimal form
  // and goes to 2.67, while 0.125 and 0.375 are true ties and go to the even digits 0.12 and 0.38.
  // Negative digit counts round left of the point: with -2, 1250 gives 1200, 1350 gives 1400 and
  // 50 gives 0.
  const Case cases[] = {{2.675, 2, 2.67}, {0.5, 0, 0.0},  {1.5, 0, 2.0},    {2.5, 0, 2.0},
                        {-0.5, 0, -0.0},  {0.125, 2, 0.12}, {0.375, 2, 0.38}, {1234.5, -1, 1230.0},
                        {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0}, {51.0, -2, 100.0}, {50.0, -2, 0.0}};
  for (const auto& c : cases) EXPECT_EQ(core::round_half_even(c.x, c.nd), c.out) << c.x << " " << c.nd;
  // -0.0 equals 0.0 in the comparisons above, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(core::round_half_even(-0.4, 0)));
}

// --- CPython reference tables (scripts/gen/kernel_fixtures.py) --------------------------------

#include "support/fixtures.hpp"

TEST(JsonCPython, FloatReprJsonAndRounding) {
  const Json doc = testsupport::load_fixture("json/float_cases.json");
  // An empty table would let the loop pass without testing anything.
  ASSERT_GT(doc["cases"].size(), 1000u);
  for (const auto& c : doc["cases"]) {
    // Hex floats carry the exact bits, so the input doesn't depend on decimal parsing.
    const double x = testsupport::from_hex_float(c["hex"].get<std::string>());
    SCOPED_TRACE(c["repr"].get<std::string>());
    EXPECT_EQ(core::py_float_repr(x), c["repr"].get<std::string>());
    EXPECT_EQ(core::dumps(Json(x)), c["json"].get<std::string>());
    for (const auto& r : c["round"]) {
      const int nd = r[0].get<int>();
      EXPECT_EQ(core::py_float_repr(core::round_half_even(x, nd)), r[1].get<std::string>()) << "ndigits " << nd;
    }
  }
}

TEST(JsonCPython, RoundingOfExactTies) {
  const Json doc = testsupport::load_fixture("json/float_cases.json");
  ASSERT_GT(doc["round_ties"].size(), 100u);
  for (const auto& t : doc["round_ties"]) {
    // Each row holds the hex input, the digit count and the expected repr.
    const double x = testsupport::from_hex_float(t[0].get<std::string>());
    EXPECT_EQ(core::py_float_repr(core::round_half_even(x, t[1].get<int>())), t[2].get<std::string>())
        << core::py_float_repr(x) << " to " << t[1];
  }
}

// Near the ends of the double range a rounded value can leave it: CPython raises there.
TEST(JsonCPython, RoundingAtTheEndsOfTheRange) {
  const Json doc = testsupport::load_fixture("json/float_cases.json");
  ASSERT_GT(doc["round_extremes"].size(), 100u);
  for (const auto& t : doc["round_extremes"]) {
    const double x = testsupport::from_hex_float(t[0].get<std::string>());
    const int nd = t[1].get<int>();
    SCOPED_TRACE(core::py_float_repr(x) + " to " + std::to_string(nd));
    // The fourth field is null where rounding succeeds and the third then holds the result.
    // Otherwise it is the text of the overflow error, and returning any value at all is a failure.
    if (t[3].is_null()) {
      EXPECT_EQ(core::py_float_repr(core::round_half_even(x, nd)), t[2].get<std::string>());
      continue;
    }
    try {
      const double got = core::round_half_even(x, nd);
      ADD_FAILURE() << "gave " << core::py_float_repr(got);
    } catch (const std::overflow_error& e) {
      EXPECT_EQ(e.what(), t[3].get<std::string>());
    }
  }
}

TEST(JsonCPython, DumpsLayouts) {
  const Json doc = testsupport::load_fixture("json/cases.json");
  for (const auto& c : doc["dumps"]) {
    // The fixture stores each value as JSON text, so it goes through loads before being written in
    // the six layouts.
    const Json v = core::loads(c["value"].get<std::string>());
    SCOPED_TRACE(c["value"].get<std::string>());
    EXPECT_EQ(core::dumps(v), c["default"].get<std::string>());
    core::DumpOptions ascii;
    ascii.ensure_ascii = true;
    EXPECT_EQ(core::dumps(v, ascii), c["ascii"].get<std::string>());
    EXPECT_EQ(core::dumps(v, core::DumpOptions::compact()), c["compact"].get<std::string>());
    EXPECT_EQ(core::dumps(v, core::DumpOptions::indented(2)), c["indent2"].get<std::string>());
    // Zero indentation is not the same as none: it still breaks lines, without leading spaces.
    EXPECT_EQ(core::dumps(v, core::DumpOptions::indented(0)), c["indent0"].get<std::string>());
    core::DumpOptions sorted;
    sorted.sort_keys = true;
    EXPECT_EQ(core::dumps(v, sorted), c["sorted"].get<std::string>());
  }
}

TEST(JsonCPython, LoadsResultsAndErrors) {
  const Json doc = testsupport::load_fixture("json/cases.json");
  for (const auto& c : doc["loads"]) {
    const std::string text = c["doc"].get<std::string>();
    SCOPED_TRACE(text);
    // Accepted documents are compared by their dump, rejected ones by the full message, position
    // included.
    if (c["ok"].get<bool>()) {
      EXPECT_EQ(core::dumps(core::loads(text)), c["dump"].get<std::string>());
      continue;
    }
    try {
      core::loads(text);
      ADD_FAILURE() << "accepted";
    } catch (const core::JsonError& e) {
      EXPECT_EQ(e.what(), c["error"].get<std::string>());
    }
  }
}
