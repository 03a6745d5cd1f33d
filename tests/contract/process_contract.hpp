// process_contract.hpp: the cases every implementation of the process runner (platform/
// process.hpp) passes, as a typed test suite. An instantiation names an environment type with
//   static std::string child();   // the path (UTF-8) of tests/contract/support/child_main.cpp built
// The POSIX runner runs them in the Linux tests (test_contract_posix.cpp), the Win32 runner
// under Wine (tests/win32/test_contract_win32.cpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/u8path.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "support/cmdline_cases.hpp"

namespace contract {

using cmdline_cases::split_nul;

// Needs no state: the tests use only the static child() of the environment type, reached through
// TypeParam.
template <typename Env>
class ProcessContract : public ::testing::Test {};
TYPED_TEST_SUITE_P(ProcessContract);

// The child writes its arguments back separated by NUL, the one character an argument cannot
// contain, so blanks, quotes and line breaks inside them stay comparable.
TYPED_TEST_P(ProcessContract, EveryArgumentArrivesUnchanged) {
  std::vector<std::string> argv{TypeParam::child(), "args"};
  std::vector<std::string> expected;
  for (const auto& c : cmdline_cases::cases()) {
    argv.push_back(c.arg);
    expected.push_back(c.arg);
  }
  const platform::ProcessResult r = platform::run_process(argv);
  // Checked first and fatally, since the exit code and streams mean nothing for a child that did
  // not start.
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(split_nul(r.out), expected);
}

TYPED_TEST_P(ProcessContract, ExitCodeAndBothStreams) {
  // 255 is the largest exit status POSIX passes on, so all three values can be expected on both
  // systems. The two different texts show that the streams are not swapped or merged.
  for (const int code : {0, 7, 255}) {
    const platform::ProcessResult r = platform::run_process({TypeParam::child(), "streams", std::to_string(code)});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, code);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
  }
}

TYPED_TEST_P(ProcessContract, MoreOutputThanAPipeHoldsOnBothStreams) {
  // The child fills standard error first: a runner that read standard output to its end
  // before looking at standard error would wait for ever.
  const platform::ProcessResult r = platform::run_process({TypeParam::child(), "flood", "1048576"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timed_out) << r.error;
  EXPECT_EQ(r.err.size(), 1048576u);
  EXPECT_EQ(r.out.size(), 1048576u);
}

TYPED_TEST_P(ProcessContract, ExtraEnvironmentEntriesWinAndStayTheChildsOwn) {
  // The variable is set in the parent first, so the extra entry has to replace an inherited value
  // and not merely add a new one.
  ASSERT_TRUE(platform::set_env_value("QUILLORY_CONTRACT_VALUE", "старое", true));
  platform::ProcessOptions opt;
  opt.env = {"QUILLORY_CONTRACT_VALUE=новое", "QUILLORY_CONTRACT_EXTRA=1"};
  platform::ProcessResult r = platform::run_process({TypeParam::child(), "env", "QUILLORY_CONTRACT_VALUE"}, opt);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "новое");
  // The same variable without options shows that the entries of the run before did not leak into
  // the parent or into later children.
  r = platform::run_process({TypeParam::child(), "env", "QUILLORY_CONTRACT_VALUE"});
  EXPECT_EQ(r.out, "старое");  // no extra entries: the engine's own environment
  r = platform::run_process({TypeParam::child(), "env", "QUILLORY_CONTRACT_EXTRA"});
  EXPECT_EQ(r.out, "<unset>");
  // Removes the variable so later tests do not inherit it; the last run confirms that children see
  // the removal too.
  platform::remove_env("QUILLORY_CONTRACT_VALUE");
  r = platform::run_process({TypeParam::child(), "env", "QUILLORY_CONTRACT_VALUE"});
  EXPECT_EQ(r.out, "<unset>");
}

TYPED_TEST_P(ProcessContract, WorkingFolderWithBlanksAndCyrillic) {
  const core::TempDir dir("quillory папка-");
  platform::ProcessOptions opt;
  opt.cwd = core::path_utf8(dir.path());
  const platform::ProcessResult r = platform::run_process({TypeParam::child(), "cwd"}, opt);
  ASSERT_TRUE(r.started) << r.error;
  std::error_code ec;
  // Compares the folders themselves, not their text, because the child may report another spelling
  // of the same path, for example with a link resolved.
  EXPECT_TRUE(std::filesystem::equivalent(core::path_from_utf8(r.out), dir.path(), ec)) << r.out;
}

// The child would sleep for 60 s and the limit is 0.3 s, so returning within 30 s proves it was
// cut short while leaving room for a slow machine. A timed-out run still counts as started.
TYPED_TEST_P(ProcessContract, ATimeOutEndsTheChild) {
  platform::ProcessOptions opt;
  opt.timeout = std::chrono::milliseconds(300);
  const auto t0 = std::chrono::steady_clock::now();
  const platform::ProcessResult r = platform::run_process({TypeParam::child(), "sleep", "60000"}, opt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "");  // killed before it woke
  EXPECT_EQ(r.error.rfind("Command '", 0), 0u) << r.error;
  // The limit appears in seconds: 300 ms must read as "0.3".
  EXPECT_NE(r.error.find("timed out after 0.3 seconds"), std::string::npos) << r.error;
}

TYPED_TEST_P(ProcessContract, AMissingProgramIsNotStarted) {
  // The folder is the child's own and so exists; only the program name in it is missing.
  const std::string missing = core::path_utf8(core::path_from_utf8(TypeParam::child()).parent_path() / "нет-такой-программы");
  // An empty argument list must be refused in the same way, not crash. Error text is required only
  // for the missing program, below.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{missing}, std::vector<std::string>{}}) {
    const platform::ProcessResult r = platform::run_process(argv);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.timed_out);
  }
  EXPECT_FALSE(platform::run_process({missing}).error.empty());
}

// A test added above must be listed here as well, or GoogleTest reports it as unregistered.
REGISTER_TYPED_TEST_SUITE_P(ProcessContract, EveryArgumentArrivesUnchanged, ExitCodeAndBothStreams,
                            MoreOutputThanAPipeHoldsOnBothStreams, ExtraEnvironmentEntriesWinAndStayTheChildsOwn,
                            WorkingFolderWithBlanksAndCyrillic, ATimeOutEndsTheChild, AMissingProgramIsNotStarted);

}  // namespace contract
