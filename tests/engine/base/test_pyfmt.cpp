/*
 * Compares the printf-style formatter with Python's % operator, in both its results and its error
 * texts. Hand-written cases come first and name the special rules; after them, tables loaded from
 * fixtures run many templates through the same code. There decode_arg turns each stored argument
 * into a PyArg before pyfmt_v fills the template. A case expects either a text or a PyFmtError
 * whose message matches exactly.
 */
#include "base/pyfmt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

using core::Json;
using core::pyfmt;

TEST(PyFmt, FillsLikeThePercentOperator) {
  // %r prefers single quotes and switches to double ones when the text holds an apostrophe.
  EXPECT_EQ(pyfmt("%s %d %r", "абв", 42, "it's"), "абв 42 \"it's\"");
  // 1.25 is exact in binary, and the tie goes to the even digit, 1.2. In the next check 99.5 goes
  // to 100 by the same rule.
  EXPECT_EQ(pyfmt("%.1f c", 1.25), "1.2 c");
  EXPECT_EQ(pyfmt("%.0f%%", 99.5), "100%");
  // The width includes the sign, and the zeros go after it: -3 in five places is -0003.
  EXPECT_EQ(pyfmt("%5d|%-5d|%05d", 3, 3, -3), "    3|3    |-0003");
  // Width and precision count characters, not bytes: "абв" is 6 bytes long but still gets two
  // blanks to fill 5.
  EXPECT_EQ(pyfmt("%5s|%-6s|%.2s", "абв", "ab", "абв"), "  абв|ab    |аб");
  EXPECT_EQ(pyfmt("%s %s %s", 1e16, 0.5, true), "1e+16 0.5 True");
  EXPECT_EQ(pyfmt("%s %r", nullptr, 1.0), "None 1.0");
  // Cuts the fraction off towards zero, so -3.99 gives -3 and not -4.
  EXPECT_EQ(pyfmt("%d %d", 3.99, -3.99), "3 -3");
  EXPECT_EQ(pyfmt("%#x %X %o", 255, 255, 8), "0xff FF 10");
  EXPECT_EQ(pyfmt("%+.2e %g %g", 12345.678, 0.0001, 1e-5), "+1.23e+04 0.0001 1e-05");
  EXPECT_EQ(pyfmt("%5.1f", std::numeric_limits<double>::infinity()), "  inf");
  EXPECT_EQ(pyfmt("%c", 1078), "ж");
  Json j = Json::object();
  j["a"] = Json::array({1, "x", nullptr, true, 1.5});
  EXPECT_EQ(pyfmt("%s", j), "{'a': [1, 'x', None, True, 1.5]}");
  // %s prints a JSON string bare, while strings inside a container, as in the check above, are
  // quoted as %r does.
  EXPECT_EQ(pyfmt("%s|%r", Json("t"), Json("t")), "t|'t'");
  EXPECT_EQ(pyfmt("%s", std::vector<std::string>{"a", "it's"}), "['a', \"it's\"]");
  EXPECT_EQ(pyfmt("%s %s", std::optional<int>(), std::optional<int>(3)), "None 3");
}

TEST(PyFmt, ErrorsCarryCPythonsText) {
  struct Case {
    // The call is wrapped so that it runs, and throws, inside the try block of the loop and not
    // while the table is built.
    std::function<std::string()> call;
    const char* what;
  };
  const Case cases[] = {
      {[] { return pyfmt("%d", "x"); }, "%d format: a real number is required, not str"},
      {[] { return pyfmt("%f", "x"); }, "must be real number, not str"},
      {[] { return pyfmt("%x", 1.5); }, "%x format: an integer is required, not float"},
      {[] { return pyfmt("%q", 1); }, "unsupported format character 'q' (0x71) at index 1"},
      {[] { return pyfmt("%s %s", 1); }, "not enough arguments for format string"},
      {[] { return pyfmt("%s", 1, 2); }, "not all arguments converted during string formatting"},
      {[] { return pyfmt("%", 1); }, "incomplete format"},
      {[] { return pyfmt("%d", nullptr); }, "%d format: a real number is required, not NoneType"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached only when the call returned without throwing.
      ADD_FAILURE() << c.what;
    } catch (const core::PyFmtError& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

// %c over integers at and beyond every width the arguments come in (machine integers,
// unsigned 64-bit ones, JSON numbers); texts and errors as CPython 3.11 gives them for
// '%c' % v.
TEST(PyFmt, CharOfEveryIntegerAsCPython) {
  struct Case {
    core::PyArg arg;
    const char* out;  // nullptr: the range error
  };
  // Several values would look valid if cut to a narrower type: 4294967296 is 0 in its low 32 bits,
  // and 4294967296 or 2147483648 must be rejected before any such cut.
  const Case cases[] = {
      {std::int64_t{0}, "\x00"},
      {std::int64_t{0x41}, "A"},
      {std::int64_t{0x10FFFF}, "\xf4\x8f\xbf\xbf"},
      {true, "\x01"},
      {Json(1078), "ж"},
      {std::int64_t{-1}, nullptr},
      {std::int64_t{-255}, nullptr},
      {std::int64_t{INT32_MIN}, nullptr},
      {std::int64_t{INT64_MIN}, nullptr},
      {std::int64_t{0x110000}, nullptr},
      {std::int64_t{0x110001}, nullptr},
      {std::int64_t{2147483648}, nullptr},
      {std::int64_t{4294967296}, nullptr},
      {std::int64_t{INT64_MAX}, nullptr},
      {std::uint64_t{9223372036854775808ull}, nullptr},
      {std::uint64_t{9223372036854775809ull}, nullptr},
      {std::uint64_t{UINT64_MAX}, nullptr},
      {Json(std::uint64_t{UINT64_MAX}), nullptr},
      {Json(std::int64_t{INT64_MIN}), nullptr},
      {core::loads("18446744073709551615"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::arg_repr(c.arg));
    if (c.out) {
      // strlen stops at once on the NUL character, so its length is given as 1.
      EXPECT_EQ(pyfmt("%c", c.arg), std::string(c.out, c.out[0] ? std::strlen(c.out) : 1));
      continue;
    }
    try {
      // pyfmt runs while the message is still being built, so when it throws as expected, no
      // failure is recorded.
      ADD_FAILURE() << "accepted: " << pyfmt("%c", c.arg);
    } catch (const core::PyFmtError& e) {
      EXPECT_STREQ(e.what(), "%c arg not in range(0x110000)");
    }
  }
}

// --- CPython reference tables (scripts/gen/kernel_fixtures.py) --------------------------------

#include "support/fixtures.hpp"

namespace {

// Reads the type from tag "t" and the value from "v", because plain JSON would blur the types.
// Floats are stored as hex text to keep each bit, and a tag not listed here means "v" holds JSON
// text to be parsed.
core::PyArg decode_arg(const Json& a) {
  const std::string t = a["t"].get<std::string>();
  if (t == "n") return core::PyArg();
  if (t == "b") return core::PyArg(a["v"].get<bool>());
  if (t == "i") {
    // Keeps values above the signed 64-bit maximum, which the signed branch could not hold.
    if (a["v"].is_number_unsigned()) return core::PyArg(a["v"].get<std::uint64_t>());
    return core::PyArg(a["v"].get<std::int64_t>());
  }
  if (t == "f") return core::PyArg(testsupport::from_hex_float(a["v"].get<std::string>()));
  if (t == "s") return core::PyArg(a["v"].get<std::string>());
  return core::PyArg(core::loads(a["v"].get<std::string>()));
}

}  // namespace

TEST(PyFmtCPython, TemplatesAgree) {
  const Json doc = testsupport::load_fixture("pyfmt/cases.json");
  for (const auto& c : doc["cases"]) {
    std::vector<core::PyArg> args;
    for (const auto& a : c["args"]) args.push_back(decode_arg(a));
    const std::string tmpl = c["tmpl"].get<std::string>();
    SCOPED_TRACE(tmpl + " with " + core::dumps(c["args"]));
    if (c.contains("out")) {
      // Turns an unexpected error into a failure of this one case, so the remaining cases still
      // run.
      try {
        EXPECT_EQ(core::pyfmt_v(tmpl, args), c["out"].get<std::string>());
      } catch (const core::PyFmtError& e) {
        ADD_FAILURE() << "raised " << e.what();
      }
      continue;
    }
    try {
      const std::string got = core::pyfmt_v(tmpl, args);
      ADD_FAILURE() << "accepted: " << got;
    } catch (const core::PyFmtError& e) {
      EXPECT_EQ(e.what(), c["error"].get<std::string>());
    }
  }
}

TEST(PyFmtCPython, FloatFormats) {
  const Json doc = testsupport::load_fixture("json/float_cases.json");
  for (const auto& c : doc["cases"]) {
    const double x = testsupport::from_hex_float(c["hex"].get<std::string>());
    // The keys of "fmt" are the templates and the values are the expected texts for the same
    // number.
    for (auto it = c["fmt"].begin(); it != c["fmt"].end(); ++it)
      EXPECT_EQ(core::pyfmt(it.key(), x), it.value().get<std::string>()) << it.key() << " of " << c["repr"];
  }
}
