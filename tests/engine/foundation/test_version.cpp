/*
 * Runs the engine binary with --version and requires the exact line on standard output and a zero
 * exit status.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "core/foundation/version.hpp"

TEST(Version, EngineAnswersVersionFlag) {
  FILE* pipe = popen(QUILLORY_ENGINE_BINARY " --version", "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[128];
  while (fgets(buf, sizeof buf, pipe)) out += buf;
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(out, "Quillory 0.5.0\n");
}
