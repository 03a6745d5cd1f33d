// Shared libraries opened at run time: lookups through the set in order, the names a table
// misses, and the loader's reason for a library that cannot be opened.
#include "base/dynlib.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Dynlib, BindsWhatTheLibrariesHaveAndListsWhatTheyLack) {
  const core::Dynlib lib({"libz.so.1", "libm.so.6"});
  EXPECT_NE(lib.symbol("zlibVersion"), nullptr);
  EXPECT_NE(lib.symbol("cos"), nullptr);  // found in the second library
  EXPECT_EQ(lib.symbol("no_such_function_anywhere"), nullptr);

  core::Dynlib table({"libm.so.6"});
  double (*cos_fn)(double) = nullptr;
  int (*absent)(int) = nullptr;
  int (*absent_too)(int) = nullptr;
  table.bind(cos_fn, "cos");
  table.bind(absent, "no_such_a");
  table.bind(absent_too, "no_such_b");
  ASSERT_NE(cos_fn, nullptr);
  EXPECT_EQ(cos_fn(0.0), 1.0);
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(table.missing(), "no_such_a, no_such_b");
}

TEST(Dynlib, AMissingLibraryIsNamedWithTheLoadersReason) {
  try {
    core::Dynlib lib({"libz.so.1", "libquillory-not-installed.so.1"});
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("libquillory-not-installed.so.1: ", 0), 0u) << e.what();
  }
}
