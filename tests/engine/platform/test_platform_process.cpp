// The POSIX process runner: arguments reach the child untouched (no shell), both output
// streams are drained together, extra environment entries win, a time-out kills the child.
#include "platform/process.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "support/cmdline_cases.hpp"

namespace {

using cmdline_cases::split_nul;

// The doubled backslash in C++ hands printf the two characters \0, which it turns into a NUL byte
// after each argument. Splitting on NUL then gives back the exact list, even for arguments that
// contain newlines, spaces or quotes.
TEST(PosixProcess, ArgumentsArriveUnchanged) {
  std::vector<std::string> argv = {"/usr/bin/printf", "%s\\0"};
  std::vector<std::string> expected;
  for (const auto& c : cmdline_cases::cases()) {
    if (c.arg.empty()) continue;  // printf repeats its format for each argument; "" shows nothing
    argv.push_back(c.arg);
    expected.push_back(c.arg);
  }
  const platform::ProcessResult r = platform::run_process(argv);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(split_nul(r.out), expected);
}

TEST(PosixProcess, ExitCodeBothStreamsAndMoreThanAPipeHolds) {
  platform::ProcessResult r = platform::run_process({"/bin/sh", "-c", "printf out; printf err >&2; exit 7"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "out");
  // The two streams must stay apart: merging them would put "err" into r.out as well.
  EXPECT_EQ(r.err, "err");
  // Standard error first: reading standard output to its end first would hang.
  r = platform::run_process({"/bin/sh", "-c", "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timed_out);
  // The exact sizes also catch a tail lost when the child exits, which a check for a hang alone
  // would miss.
  EXPECT_EQ(r.err.size(), 1048576u);
  EXPECT_EQ(r.out.size(), 1048576u);
}

TEST(PosixProcess, ExtraEnvironmentEntriesReplaceInheritedOnes) {
  // This changes the test process itself, which is what children inherit, so the variable has to
  // be unset again at the end.
  ASSERT_EQ(setenv("QUILLORY_TEST_VALUE", "старое", 1), 0);
  platform::ProcessOptions opt;
  opt.env = {"QUILLORY_TEST_VALUE=новое", "QUILLORY_TEST_EXTRA=1"};
  platform::ProcessResult r = platform::run_process({"/bin/sh", "-c", "printf '%s/%s' \"$QUILLORY_TEST_VALUE\" \"$QUILLORY_TEST_EXTRA\""}, opt);
  EXPECT_EQ(r.out, "новое/1");
  // env prints the whole block, so an old entry left beside the new one would show here; a shell
  // lookup reveals just one of them.
  r = platform::run_process({"/usr/bin/env"}, opt);
  EXPECT_EQ(r.out.find("QUILLORY_TEST_VALUE=старое"), std::string::npos) << r.out;
  // Without options the child sees the old value again, so the extra entries did not leak into the
  // parent.
  r = platform::run_process({"/bin/sh", "-c", "printf %s \"$QUILLORY_TEST_VALUE\""});
  EXPECT_EQ(r.out, "старое");
  unsetenv("QUILLORY_TEST_VALUE");
}

TEST(PosixProcess, ARemovedVariableReachesNoLaterChild) {
  ::setenv("QUILLORY_TEST_SECRET", "s3cret", 1);
  ASSERT_EQ(platform::env_value("QUILLORY_TEST_SECRET"), "s3cret");
  platform::remove_env("QUILLORY_TEST_SECRET");
  EXPECT_EQ(platform::env_value("QUILLORY_TEST_SECRET"), std::nullopt);
  const platform::ProcessResult r = platform::run_process({"/usr/bin/env"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out.find("QUILLORY_TEST_SECRET"), std::string::npos);
}

TEST(PosixProcess, TimeOutAndMissingProgram) {
  platform::ProcessOptions opt;
  opt.timeout = std::chrono::milliseconds(200);
  platform::ProcessResult r = platform::run_process({"/bin/sleep", "60"}, opt);
  // A time-out still counts as started; callers have to look at timed_out to tell it from a launch
  // failure.
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.error, "Command '/bin/sleep' timed out after 0.2 seconds");
  r = platform::run_process({"/nowhere/none"});
  EXPECT_FALSE(r.started);
  // rfind with position 0 is a prefix test. Errno 2 is ENOENT, no such file.
  EXPECT_EQ(r.error.rfind("[Errno 2] ", 0), 0u) << r.error;
  // An empty command has no program to launch and must come back as an ordinary failure.
  EXPECT_FALSE(platform::run_process({}).started);
}

}  // namespace
