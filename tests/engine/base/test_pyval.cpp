/*
 * Checks that JSON values follow Python's rules for truth, int(), float(), str() and repr(). The
 * first tests use chosen values, and the last runs parse_int and parse_float over a fixture table
 * in which each text has either a result or an error message.
 */
#include "base/pyval.hpp"

#include <gtest/gtest.h>

using core::Json;

TEST(PyVal, Truthiness) {
  for (const Json& j : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
    EXPECT_FALSE(core::truthy(j)) << j.dump();
  // Only emptiness counts for text and lists: "0" and [0] are true although the number 0 is false.
  for (const Json& j : {Json(true), Json(-1), Json(0.1), Json("0"), Json::array({0})}) EXPECT_TRUE(core::truthy(j));
}

TEST(PyVal, IntConversion) {
  EXPECT_EQ(core::to_int(Json(" 42 ")), 42);
  // A single underscore between digits is allowed; the doubled one in "1__0" below is an error.
  EXPECT_EQ(core::to_int(Json("-1_000")), -1000);
  EXPECT_EQ(core::to_int(Json(3.99)), 3);
  EXPECT_EQ(core::to_int(Json(true)), 1);
  EXPECT_EQ(core::to_int(Json("١٢")), 12);
  try {
    // The number 3.99 is truncated, but text with a fraction is refused.
    core::to_int(Json("4.5"));
    FAIL();
  } catch (const core::PyValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '4.5'");
  }
  // A value of the wrong type and a text that cannot be parsed raise different errors.
  EXPECT_THROW(core::to_int(Json(nullptr)), core::PyTypeError);
  EXPECT_THROW(core::to_int(Json("1__0")), core::PyValueError);
}

TEST(PyVal, FloatConversion) {
  EXPECT_EQ(core::to_float(Json(" 1.5 ")), 1.5);
  EXPECT_EQ(core::to_float(Json("1e3")), 1000.0);
  EXPECT_EQ(core::to_float(Json(".5")), 0.5);
  EXPECT_TRUE(std::isinf(core::to_float(Json("-Infinity"))));
  EXPECT_THROW(core::to_float(Json("abc")), core::PyValueError);
  EXPECT_THROW(core::to_float(Json::array()), core::PyTypeError);
}

TEST(PyVal, StrAndRepr) {
  Json j = Json::object();
  j["k"] = Json::array({"it's", 1.0, false});
  EXPECT_EQ(core::py_str(j), "{'k': [\"it's\", 1.0, False]}");
  // A string on its own is printed bare; inside a list it is quoted.
  EXPECT_EQ(core::py_str(Json("текст")), "текст");
  EXPECT_EQ(core::py_repr(Json("текст")), "'текст'");
}

// --- CPython reference table (scripts/gen/kernel_fixtures.py) ---------------------------------

#include "support/fixtures.hpp"

TEST(PyValCPython, IntAndFloatOfText) {
  const Json doc = testsupport::load_fixture("pyval/cases.json");
  for (const auto& c : doc["cases"]) {
    const std::string s = c["s"].get<std::string>();
    SCOPED_TRACE(s);
    if (c.contains("int")) {
      EXPECT_EQ(core::parse_int(s), c["int"].get<std::int64_t>());
    } else {
      try {
        core::parse_int(s);
        ADD_FAILURE() << "accepted";
      } catch (const core::PyValueError& e) {
        EXPECT_EQ(e.what(), c["int_error"].get<std::string>());
      }
    }
    if (c.contains("float")) {
      // Compared as repr text, since NaN never equals itself as a number and -0.0 would equal 0.0.
      EXPECT_EQ(core::py_float_repr(core::parse_float(s)), c["float"].get<std::string>());
    } else {
      try {
        core::parse_float(s);
        ADD_FAILURE() << "accepted";
      } catch (const core::PyValueError& e) {
        EXPECT_EQ(e.what(), c["float_error"].get<std::string>());
      }
    }
  }
}
